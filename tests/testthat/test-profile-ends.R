# The ends of profile intervals: Newton steps with the slope of the profile,
# the boundary-adjusted critical values of the likelihood-ratio statistic
# against simulation of its local model, and the adjusted intervals against
# OpenMx's mxCI(boundAdj = TRUE).

test_that("Newton steps with the profile's slope find the ends in fewer refits", {
  zc <- sqrt(qchisq(0.95, 1))
  # the profile log-likelihood of a normal variance with n = 30, SS = 45:
  # ll(s) = -n/2 log s - SS / (2 s), slope -n / (2 s) + SS / (2 s^2)
  n <- 30; SS <- 45
  ll <- function(s) -n / 2 * log(s) - SS / (2 * s)
  est <- SS / n; se <- est * sqrt(2 / n)
  with_slope <- function(v, from) list(loglik = ll(v), slope = -n / (2 * v) + SS / (2 * v^2))
  without <- function(v, from) list(loglik = ll(v))
  ref <- c(uniroot(function(s) ll(est) - ll(s) - zc^2 / 2, c(1e-3, est), tol = 1e-12)$root,
           uniroot(function(s) ll(est) - ll(s) - zc^2 / 2, c(est, 100), tol = 1e-12)$root)
  for (dir in c(-1, 1)) {
    bound <- if (dir < 0) 0 else Inf
    a <- kinlik:::profile_end(with_slope, est, ll(est), dir, zc, zc * se, bound)
    b <- kinlik:::profile_end(without, est, ll(est), dir, zc, zc * se, bound)
    # a relative tolerance of 1e-5 on the signed root: ends to ~1e-5 se
    expect_equal(a$value, ref[(dir + 3) / 2], tolerance = 1e-5, info = dir)
    expect_lt(nrow(a$points), nrow(b$points))
    expect_lte(nrow(a$points) - 1L, 4L)
  }
  # a slope of the wrong sign (a refit that did not reach the maximum) falls
  # back to the secant and still finds the end
  wrong <- function(v, from) list(loglik = ll(v), slope = n / (2 * v))
  w <- kinlik:::profile_end(wrong, est, ll(est), 1, zc, zc * se, Inf)
  expect_equal(w$value, ref[2], tolerance = 1e-5)
})

test_that("boundary-adjusted critical values keep the level of the local model", {
  # the local model: the unbounded estimate Z ~ N(delta, 1), the estimate
  # max(Z, 0), the statistic of the true value delta; 2e5 draws per delta
  # give the acceptance rate to SE 5e-4, so 2e-3 is four of them
  set.seed(3)
  for (level in c(0.95, 0.9)) for (delta in c(0, 0.3, 0.8, 1.5, 2.5)) {
    z <- rnorm(2e5, delta)
    m <- pmax(z, 0)
    stat <- (z - delta)^2 - (z - m)^2
    c <- kinlik:::boundary_crit(delta, level)
    expect_equal(mean(stat <= c), level, tolerance = 2e-3,
                 info = sprintf("level %g delta %g", level, delta))
  }
  expect_equal(kinlik:::boundary_crit(0, 0.95), qchisq(0.9, 1))
  expect_equal(kinlik:::boundary_crit(5, 0.95), qchisq(0.95, 1))
  cs <- vapply(seq(0, 2.5, by = 0.1), kinlik:::boundary_crit, 0, level = 0.95)
  expect_true(all(diff(cs) >= -1e-9) && all(cs <= qchisq(0.95, 1) + 1e-12))
})

test_that("adjusted profile intervals: at a bound the mixture's value, far from bounds the default", {
  tw <- sim_twins(300, 300, A = 0.7, C = 0, E = 0.3, seed = 17)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  ci <- confint(fit, c("C", "prop:C", "A", "h2"))
  ad <- confint(fit, c("C", "prop:C", "A", "h2"), method = "adjusted")
  expect_identical(attr(ad, "method"), "adjusted")
  expect_output(print(ad), "Boundary-adjusted profile-likelihood intervals")
  # the ends of A and h2 are more than qnorm(0.975) standard errors from
  # their bounds, where the critical value is 3.84 again: the same interval
  # (the refits agree to their convergence, 1e-8)
  for (nm in c("A", "h2")) {
    q <- kinlik:::parse_parm(fit, nm)[[1]]
    s <- kinlik:::full_info_se(fit, q)
    expect_gt(min(ci[nm, 1], if (nm == "h2") 1 - ci[nm, 2] else Inf) / s, qnorm(0.975))
  }
  expect_equal(unname(ad[c("A", "h2"), ]), unname(ci[c("A", "h2"), ]), tolerance = 1e-8)
  # C: held at zero; the upper end is where the statistic reaches the
  # critical value at its distance from the bound (a refit checks it, to
  # 1e-4 in the statistic)
  if (fit$boundary[["C"]]) {
    expect_identical(unname(ad[c("C", "prop:C"), 1]), c(0, 0))
    expect_true(all(ad[c("C", "prop:C"), 2] < ci[c("C", "prop:C"), 2]))
    for (nm in c("C", "prop:C")) {
      q <- kinlik:::parse_parm(fit, nm)[[1]]
      v <- ad[nm, 2]
      zc <- kinlik:::adjusted_zcrit(fit, q, kinlik:::quantity(fit, q), 0.95)
      r <- kinlik:::profile_point(fit, q, v)
      expect_abs(2 * (fit$loglik - r$loglik), zc(v)^2, 1e-4, info = nm)
      expect_gt(zc(v)^2, qchisq(0.9, 1) - 1e-8)
    }
  }
})

test_that("adjusted intervals of a variance at its bound agree with OpenMx's mxCI(boundAdj = TRUE)", {
  skip_if_not_installed("OpenMx")
  suppressMessages(library(OpenMx))
  # younger female pairs of twinData: C is estimated at 0 in the ACE model
  e <- new.env()
  utils::data("twinData", package = "OpenMx", envir = e)
  d <- subset(e$twinData, cohort == "younger" & zygosity %in% c("MZFF", "DZFF"))
  fit <- kinFit(bmi ~ 1, data = d, id = "fam", zygosity = "zygosity", mz = "MZFF", dz = "DZFF",
                wide = TRUE)
  expect_true(fit$boundary[["C"]])
  sel <- c("bmi1", "bmi2")
  mk <- function(nm, v) mxMatrix("Full", 1, 1, free = TRUE, values = v, lbound = 0,
                                 labels = paste0("v", nm), name = nm)
  top <- mxModel("top", mk("A", 0.4), mk("C", 0.1), mk("E", 0.3),
                 mxMatrix("Full", 1, 2, free = TRUE, values = 21, labels = "mu", name = "M"),
                 mxAlgebra(A + C + E, name = "V"),
                 mxAlgebra(rbind(cbind(V, A + C), cbind(A + C, V)), name = "eMZ"),
                 mxAlgebra(rbind(cbind(V, 0.5 %x% A + C), cbind(0.5 %x% A + C, V)), name = "eDZ"))
  grp <- function(n, z) mxModel(n, mxData(d[d$zygosity == z, sel], type = "raw"),
                                mxExpectationNormal(paste0("top.e", n), means = "top.M",
                                                    dimnames = sel), mxFitFunctionML())
  omx <- function(adj) {
    m <- mxModel("ace", top, grp("MZ", "MZFF"), grp("DZ", "DZFF"),
                 mxFitFunctionMultigroup(c("MZ", "DZ")), mxCI("top.C", boundAdj = adj))
    mxOption(NULL, "Default optimizer", "SLSQP")
    r <- suppressMessages(mxRun(m, intervals = TRUE, silent = TRUE))
    r$output$confidenceIntervals[1, "ubound"]
  }
  ours <- c(confint(fit, "C")[1, 2], confint(fit, "C", method = "adjusted")[1, 2])
  theirs <- c(omx(FALSE), omx(TRUE))
  # mxCI's ends are good to about 1e-3 of the statistic's drop (see
  # test-inference.R), here 2e-4 in C; the adjusted end is 0.0404 against
  # 0.0522 by the default rule
  expect_abs(ours, theirs, 2e-4)
  expect_lt(ours[2], ours[1] - 0.01)
})

test_that("coverage of adjusted intervals for a component at or near zero (slow)", {
  skip_if_not(study_tests(), "simulation study: set KINLIK_STUDY_TESTS=true")
  # 400 replicates; binomial SE of a 95% rate is 0.011, so 0.035 is three
  # of them.  With C = 0 the default interval of C over-covers (its upper
  # end uses 3.84 where the mixture's 2.71 is due); the adjusted one keeps
  # the level.
  cover <- vapply(seq_len(400), function(r) {
    tw <- sim_twins(150, 150, A = 0.5, C = 0, E = 0.5, seed = 9000 + r)
    fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
    ad <- confint(fit, "C", method = "adjusted")
    ci <- confint(fit, "C")
    c(ad[1, 1] <= 0 && 0 <= ad[1, 2], ci[1, 1] <= 0 && 0 <= ci[1, 2])
  }, logical(2))
  expect_abs(mean(cover[1, ]), 0.95, 0.035)
  expect_gt(mean(cover[2, ]), mean(cover[1, ]))
})

test_that("adjusted intervals of a fit in groups that never meet are those of the separate fits", {
  skip_if_not_installed("OpenMx")
  # female pairs of both cohorts of twinData: C is at 0 in each cohort, and
  # with no pair across cohorts the fit in groups is the sum of the fits of
  # each cohort, so its profiles are theirs
  d <- tw_sex()
  d <- d[d$zygosity %in% c("MZFF", "DZFF"), ]
  d$cohort1 <- d$cohort2 <- d$cohort
  fit <- kinFit(bmi ~ 1, data = d, id = "fam", zygosity = "zygosity", mz = "MZFF", dz = "DZFF",
                wide = TRUE, group = "cohort")
  for (co in c("older", "younger")) {
    parm <- c(paste0("C@", co), sprintf("prop:C[bmi@%s]", co))
    got <- confint(fit, parm, method = "adjusted")
    one <- kinFit(bmi ~ 1, data = d[d$cohort == co, ], id = "fam", zygosity = "zygosity",
                  mz = "MZFF", dz = "DZFF", wide = TRUE)
    want <- confint(one, c("C", "prop:C"), method = "adjusted")
    # the same likelihood in other coordinates: the ends agree to the
    # search's tolerance on the signed root (1e-5), here 1e-4 relative
    expect_equal(unname(got[, 1:2]), unname(want[, 1:2]), tolerance = 1e-4, info = co)
    expect_lt(got[1, 2], confint(fit, parm[1])[1, 2] - 1e-3)
  }
  expect_output(print(summary(fit, ci = "adjusted")), "boundary-adjusted profile-likelihood 95% interval")
})

test_that("asked for adjusted intervals of several traits, the output gives and names the default ones", {
  fit <- kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair", zygosity = "zygosity")
  expect_warning(ad <- confint(fit, "h2[y1]", method = "adjusted"), "default profile-likelihood")
  expect_identical(attr(ad, "method"), "profile")
  expect_identical(unclass(ad), unclass(confint(fit, "h2[y1]")))
  expect_warning(s <- summary(fit, ci = "adjusted"), "default profile-likelihood")
  expect_identical(s$ci, "profile")
})
