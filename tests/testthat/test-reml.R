# REML = TRUE: the restricted likelihood maximised on every route, against
# lme4 (random intercepts), gaston (a genomic relationship matrix) and a
# plain-R restricted likelihood with numerical derivatives (twins ACE, two
# traits); logLik, vcov, intervals and the refusals of comparisons across
# fixed effects.

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

test_that("random intercepts: lme4's REML estimates, logLik and vcov", {
  skip_if_not_installed("lme4")
  cases <- list(
    list(info = "intercept only", f = y ~ 1, mean = 1),
    list(info = "covariate", f = y ~ x, mean = 1),
    list(info = "covariate and factor, outcomes of mean 1e4", f = y ~ x + g, mean = 1e4))
  for (cs in cases) {
    d <- ri_data(mean = cs$mean)
    lm4 <- lmer_reml(update(cs$f, . ~ . + (1 | fam)), d)
    k <- kinFit(cs$f, data = d, id = "fam", components = c("C", "E"), REML = TRUE,
                control = kinControl(tol = 1e-14))
    expect_true(k$converged, info = cs$info)
    vc <- as.data.frame(lme4::VarCorr(lm4))$vcov
    # lme4's optimum, polished, is good to ~1e-7 in the variance ratio (its
    # deviance is flat there); ours stops at a gradient of ~1e-12: 1e-6
    expect_lt(rel_diff(unname(k$sigma), vc), 1e-6, label = cs$info)
    expect_lt(rel_diff(unname(k$beta), unname(lme4::fixef(lm4))), 1e-6, label = cs$info)
    # the restricted log-likelihood at the two optima: flat there, ~1e-13
    expect_lt(abs(as.numeric(logLik(k)) - as.numeric(logLik(lm4))) / abs(as.numeric(logLik(lm4))),
              1e-10, label = cs$info)
    expect_true(attr(logLik(k), "REML"), info = cs$info)
    # vcov of the coefficients is A^-1 at the estimates, as lme4's
    V4 <- as.matrix(lme4::vcov.merMod(lm4))
    nb <- length(lme4::fixef(lm4))
    expect_lt(rel_diff(unname(vcov(k)[seq_len(nb), seq_len(nb)]), unname(V4)), 1e-5,
              label = cs$info)
  }
})

test_that("a genomic relationship matrix: gaston's REML, on the band and the dense route", {
  skip_if_not_installed("gaston")
  g <- grm_data()
  ref <- suppressWarnings(gaston::lmm.aireml(g$d$y, X = cbind(1, g$d$x), K = g$K,
                                             verbose = FALSE, eps = 1e-12, min_tau = 1e-9))
  for (rot in c(TRUE, FALSE)) {
    k <- kinFit(y ~ x, data = g$d, id = "fam", person = "person", relationship = g$K,
                components = c("A", "E"), REML = TRUE,
                control = kinControl(tol = 1e-14, rotate = rot))
    info <- paste("rotate =", rot)
    expect_identical(kinlik:::is_band_group(k$pack$groups[[1]]), rot, info = info)
    # AI-REML to eps = 1e-12 and our Newton steps on a log-likelihood whose
    # rounding is ~1e-12: the optimum agrees to ~1e-8
    expect_lt(rel_diff(unname(k$sigma), c(ref$tau, ref$sigma2)), 1e-6, label = info)
    expect_lt(rel_diff(unname(k$beta), ref$BLUP_beta), 1e-6, label = info)
    expect_lt(rel_diff(unname(vcov(k)[1:2, 1:2]), ref$varbeta), 1e-5, label = info)
  }
})

test_that("twins ACE and two traits: logLik is the plain-R l_R, its gradient 0, its Hessian", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5,
                 seed = 7)
  tw$y[c(3, 40, 77)] <- NA
  tw2 <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                  C = diag(c(0.2, 0.15)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 8)
  tw2$y2[c(5, 9)] <- NA
  cases <- list(
    list(info = "ACE, one trait", d = tw, f = y ~ x, traits = "y", covs = "x"),
    list(info = "ACE, two traits", d = tw2, f = cbind(y1, y2) ~ 1, traits = c("y1", "y2"),
         covs = character(0)))
  for (cs in cases) {
    k <- kinFit(cs$f, data = cs$d, id = "pair", zygosity = "zygosity", REML = TRUE,
                control = kinControl(tol = 1e-14))
    lay <- k$layout
    sig <- which(lay$par$kind != "coef")
    Sig <- function(th) { v <- k$coefficients; v[sig] <- th; kinlik:::lay_sigma(v, lay, named = TRUE) }
    f <- function(th) ref_reml_twins(Sig(th), cs$d, cs$traits, cs$covs)$reml
    th <- unname(k$coefficients[sig])
    expect_true(all(k$layout$par$status == ""), info = cs$info)
    ref <- ref_reml_twins(Sig(th), cs$d, cs$traits, cs$covs)
    # the same sums in another order: ~1e-14 relative
    expect_lt(abs(k$loglik - ref$reml) / abs(ref$reml), 1e-10, label = cs$info)
    expect_lt(rel_diff(unname(as.vector(k$beta)), ref$beta), 1e-9, label = cs$info)
    # central differences of a function of size ~1e3 with h = 1e-4: ~1e-6
    # absolute in the gradient, ~1e-4 relative in the Hessian
    expect_lt(max(abs(cd_grad(f, th, 1e-4))), 1e-4, label = cs$info)
    Hn <- cd_hess(f, th, 1e-4)
    expect_lt(max(abs(k$hessian[sig, sig] - Hn)) / max(abs(Hn)), 1e-4, label = cs$info)
    # the coefficients' covariance is A^-1 (plain R), nothing across
    nb <- length(k$coefficients) - length(sig)
    expect_lt(rel_diff(unname(vcov(k)[seq_len(nb), seq_len(nb)]), solve(ref$A)), 1e-8,
              label = cs$info)
    expect_true(all(k$hessian[seq_len(nb), sig] == 0), info = cs$info)
  }
})

test_that("REML differs from ML by the determinant term, and a fixed coefficient is an offset", {
  tw <- simTwins(nMZ = 120, nDZ = 120, A = 0.4, C = 0.1, E = 0.5, intercept = 1, slope = 0.5,
                 seed = 9)
  tw$off <- 0.5 * tw$x
  args <- list(data = tw, id = "pair", zygosity = "zygosity", control = kinControl(tol = 1e-14))
  ml <- do.call(kinFit, c(list(y ~ x), args))
  reml <- do.call(kinFit, c(list(y ~ x, REML = TRUE), args))
  expect_false(isTRUE(ml$REML))
  expect_false(attr(logLik(ml), "REML"))
  # REML variances are larger (fewer degrees of freedom for the residuals)
  expect_gt(sum(reml$sigma), sum(ml$sigma))
  held <- do.call(kinFit, c(list(y ~ x, REML = TRUE, fixed = c(x = 0.5)), args))
  offs <- do.call(kinFit, c(list(y ~ 1 + offset(off), REML = TRUE), args))
  # the same restricted likelihood written two ways: to the fit's precision
  expect_lt(rel_diff(held$sigma, offs$sigma), 1e-8)
  expect_lt(abs(held$loglik - offs$loglik) / abs(offs$loglik), 1e-12)
  expect_equal(unname(held$beta[1]), unname(offs$beta[1]), tolerance = 1e-8)
})

test_that("REML fits: a component at its bound, printing, intervals and refusals", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.6, C = 0, E = 0.4, seed = 12)
  ace <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", REML = TRUE)
  ae <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", components = "AE",
               REML = TRUE)
  if (ace$layout$par$status[ace$layout$par$name == "C"] == "at bound")
    expect_equal(ace$sigma[["C"]], 0)
  expect_output(print(ace), "restricted log-likelihood \\(REML\\)")
  expect_output(print(summary(ace, ci = "Wald")), "restricted log-likelihood \\(REML\\)")
  # the same fixed effects: anova compares restricted likelihoods
  tab <- anova(ace, ae)
  expect_equal(tab$logLik, c(ae$loglik, ace$loglik))
  ml <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  noslope <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", REML = TRUE)
  expect_error(anova(ace, noslope), "different fixed effects: REML comparisons are not meaningful")
  expect_error(anova(ace, ml), "ace is fitted by REML and ml by maximum likelihood")
  expect_error(drop1(ace), "changes the fixed effects of a REML fit")
  # coefficients: Wald intervals from A^-1; components: profiles of l_R
  ci <- confint(ace, c("x", "A"))
  se <- sqrt(diag(vcov(ace)))
  expect_equal(unname(ci["x", ]), unname(ace$coefficients["x"] + c(-1, 1) * qnorm(0.975) * se["x"]))
  expect_lt(ci["A", 1], ace$sigma[["A"]])
  expect_gt(ci["A", 2], ace$sigma[["A"]])
  expect_error(profile(ace, "x"), "coefficient of a REML fit")
  # the profile of A reaches the restricted log-likelihood's drop
  pr <- profile(ace, "A", values = ci["A", ])
  expect_equal(ace$loglik - pr$loglik[c(1, 3)], rep(qchisq(0.95, 1) / 2, 2), tolerance = 1e-3)
  expect_error(kinFit(cbind(y, x) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                      method = "two-step", REML = TRUE), "has no REML form")
  expect_error(kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", REML = NA),
               "'REML' must be TRUE or FALSE")
})

test_that("REML on two threads gives the one-thread fit", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, seed = 13)
  a <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", REML = TRUE,
              control = kinControl(threads = 1))
  b <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", REML = TRUE,
              control = kinControl(threads = 2))
  # the threads' sums are added in a fixed order: the same to the bit
  expect_identical(b$coefficients, a$coefficients)
  expect_identical(b$loglik, a$loglik)
})

test_that("two traits on one relationship matrix: the band route's REML is the plain-R criterion", {
  G <- sim_grm(300, 200, seed = 8)
  d <- sim_grm_data(G, matrix(c(0.5, 0.2, 0.2, 0.4), 2), matrix(c(0.5, 0.1, 0.1, 0.6), 2),
                    seed = 9)
  kd <- kinData(cbind(y1, y2) ~ x, data = d, id = "fam", relationship = G, person = "id",
                components = c("A", "E"))
  fb <- kinFit(kd, REML = TRUE, control = kinControl(tol = 1e-13))
  expect_true(kinlik:::is_band_group(fb$pack$groups[[1]]))
  fd <- kinFit(kd, REML = TRUE, control = kinControl(tol = 1e-13, rotate = FALSE))
  # two routes to one maximum, each converged to a gain of 1e-13: ~1e-10
  expect_equal(coef(fb), coef(fd), tolerance = 1e-8)
  # the criterion from dense 600 x 600 matrices at the estimates: a sum of
  # terms of order 1e3 formed two ways, so 1e-11 relative
  ref <- grm_loglik_R(as.matrix(d[c("y1", "y2")]), cbind(1, d$x), G, fb$Sigma[[1]],
                      fb$Sigma[[2]], reml = TRUE)
  expect_equal(as.numeric(logLik(fb)), ref, tolerance = 1e-11)
  expect_true(attr(logLik(fb), "REML"))
})
