# Likelihood-ratio tests between nested fits of the same data, with p-values
# corrected for variance components on the boundary, against hand
# computations and OpenMx; refusals of fits that do not compare.

test_that("one component on the boundary: the 50:50 mixture, by hand and against OpenMx", {
  skip_if_not_installed("OpenMx")
  w <- twin_data_bmi()
  long <- twin_long(w)
  ade <- kinFit(bmi ~ age, data = long, id = "pair", zygosity = "zygosity",
                components = c("A", "D", "E"))
  ae <- kinFit(bmi ~ age, data = long, id = "pair", zygosity = "zygosity",
               components = c("A", "E"))
  tab <- anova(ade, ae)
  s <- 2 * (ade$loglik - ae$loglik)
  expect_identical(rownames(tab), c("ae", "ade"))
  expect_equal(tab$Chisq[2], s, tolerance = 1e-12)
  # P = P(chi2_1 > s) / 2 = 1 - pnorm(sqrt(s))
  expect_equal(tab$`Pr(>Chisq)`[2], pnorm(sqrt(s), lower.tail = FALSE), tolerance = 1e-10)
  expect_match(attr(tab, "heading")[3], "50:50 mixture of chi-square(0) and chi-square(1)",
               fixed = TRUE)
  # the statistic against OpenMx's two fits (the likelihoods agree to 1e-6,
  # so the statistic to 4e-6)
  r1 <- omx_run(omx_twin(w, "D", start = c(A = 0.3, S = 0.3, E = 0.2)))
  r0 <- omx_run(omx_twin(w, "D", start = c(A = 0.5, S = 0, E = 0.3), drop = "S"))
  expect_abs(ade$loglik, omx_ll(r1), 1e-6)
  expect_abs(ae$loglik, omx_ll(r0), 1e-6)
  expect_abs(s, 2 * (omx_ll(r1) - omx_ll(r0)), 4e-6)
  # fixed = c(D = 0) in the ADE data is the AE model
  ad0 <- kinFit(bmi ~ age, data = long, id = "pair", zygosity = "zygosity",
                components = c("A", "D", "E"), fixed = c(D = 0))
  expect_abs(ad0$loglik, ae$loglik, 1e-9)
  expect_equal(anova(ade, ad0)$`Pr(>Chisq)`[2], tab$`Pr(>Chisq)`[2], tolerance = 1e-8)
})

test_that("two components on the boundary: weights from the correlation of their estimators", {
  tw <- sim_twins(250, 250, A = 0.1, C = 0.1, E = 0.8, seed = 31)
  ace <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  e <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", components = "E")
  tab <- anova(ace, e)
  s <- 2 * (ace$loglik - e$loglik)
  est <- !ace$fixed
  Vi <- solve(-ace$hessian[est, est])
  rho <- cov2cor(Vi)["A", "C"]
  expect_lt(rho, -0.5)            # A and C estimates compete in twin data
  a <- asin(rho) / (2 * pi)
  p <- 0.5 * pchisq(s, 1, lower.tail = FALSE) + (0.25 + a) * exp(-s / 2)
  expect_equal(tab$`Pr(>Chisq)`[2], p, tolerance = 1e-10)
  expect_match(attr(tab, "heading")[3], "chi-bar-square mixture")
})

test_that("two traits: a genetic covariance fixed at zero is inside the space (chi-square 1)", {
  skip_if_not_installed("OpenMx")
  long <- twin_long(twin_data_bmi("older"), c("bmi", "ht"), covs = NULL)
  full <- kinFit(cbind(bmi, ht) ~ 1, data = long, id = "pair", zygosity = "zygosity")
  r0 <- kinFit(cbind(bmi, ht) ~ 1, data = long, id = "pair", zygosity = "zygosity",
               fixed = c("A[bmi,ht]" = 0))
  tab <- anova(full, r0)
  s <- 2 * (full$loglik - r0$loglik)
  expect_equal(tab$`Pr(>Chisq)`[2], pchisq(s, 1, lower.tail = FALSE), tolerance = 1e-12)
  expect_identical(tab$`Chi Df`[2], 1)
  expect_match(attr(tab, "heading")[3], "p-value from the chi-square(1)\n", fixed = TRUE)
})

test_that("fits that do not compare are refused", {
  tw <- sim_twins(100, 100, A = 0.4, C = 0.2, E = 0.4, seed = 32)
  tw$z <- rnorm(nrow(tw))
  tw$y2 <- rnorm(nrow(tw))
  f <- function(...) kinFit(..., data = tw, id = "pair", zygosity = "zygosity")
  ace <- f(y ~ x)
  shuffled <- tw
  shuffled$y <- sample(shuffled$y)
  cases <- list(
    list(f(y2 ~ x, components = c("A", "E")), "not fitted to the same data: traits"),
    list(kinFit(y ~ x, data = shuffled, id = "pair", zygosity = "zygosity",
                components = c("A", "E")), "different trait values"),
    list(kinFit(y ~ x, data = tw[-(1:2), ], id = "pair", zygosity = "zygosity",
                components = c("A", "E")), "same number of observations"),
    list(f(y ~ z, components = c("A", "E")), "covariates of one model are not among"),
    list(f(y ~ x, components = c("A", "D", "E")), "not nested"))
  for (i in seq_along(cases))
    expect_error(anova(ace, cases[[i]][[1]]), cases[[i]][[2]], info = cases[[i]][[2]])
  ce <- f(y ~ x, components = c("C", "E")); ae <- f(y ~ x, components = c("A", "E"))
  expect_error(anova(ce, ae), "not nested")
  expect_error(anova(ace), "at least two")
  # a covariate dropped is nested: an interior restriction
  tab <- anova(ace, f(y ~ 1))
  expect_equal(tab$`Pr(>Chisq)`[2], pchisq(tab$Chisq[2], 1, lower.tail = FALSE), tolerance = 1e-12)
})

test_that("a covariate missing for some persons: the smaller model on the same persons compares", {
  tw <- sim_twins(100, 100, A = 0.4, C = 0.2, E = 0.4, seed = 33)
  # four persons without x, two of them the whole of pair 7; one more
  # without y (dropped by both models for its trait)
  tw$x[c(3, 13, 14, 150)] <- NA
  tw$y[40] <- NA
  f <- function(...) kinFit(..., id = "pair", zygosity = "zygosity", components = c("A", "E"))
  ae <- f(y ~ x, data = tw)
  a0 <- f(y ~ 1, data = tw[!is.na(tw$x), ])
  a1 <- f(y ~ 1, data = tw, subset = !is.na(x))
  expect_identical(nobs(a0), nobs(ae))
  for (small in list(a0, a1)) {
    tab <- anova(small, ae)
    # one coefficient restricted inside the space: chi-square(1)
    expect_equal(tab$Chisq[2], 2 * (ae$loglik - small$loglik), tolerance = 1e-12)
    expect_equal(tab$`Pr(>Chisq)`[2], pchisq(tab$Chisq[2], 1, lower.tail = FALSE),
                 tolerance = 1e-12)
  }
  # the same model of all the data uses the persons without x as well
  expect_error(anova(f(y ~ 1, data = tw), ae), "same number of observations")
  # the same count of values, but one pair's values exchanged for another's
  sw <- tw[!is.na(tw$x), ]
  i <- which(sw$pair %in% c(1, 2) & !is.na(sw$y))
  sw$y[i] <- sw$y[rev(i)]
  expect_error(anova(f(y ~ 1, data = sw), ae), "different trait values")
})

test_that("a statistic within the fits' convergence of 0 is 0, in anova() and kinModels() alike", {
  # seed 1034: C is estimated at 0, and the ACE and AE fits of that one
  # maximum differ by 1.7e-10 in 2 log L (the AE fit stopped with a
  # predicted gain of 8e-11); seed 1018: C = 0.0014 inside, a small but
  # real statistic of 8.7e-5
  for (seed in c(1034, 1018)) {
    tw <- simTwins(150, 150, A = 0.5, C = 0, E = 0.5, seed = seed)
    ace <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
    ae <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", components = c("A", "E"))
    raw <- 2 * (ace$loglik - ae$loglik)
    tab <- anova(ae, ace)
    m <- kinModels(y ~ x, data = tw, id = "pair", zygosity = "zygosity", ci = "none")
    row <- m$table[m$table$model == "AE", ]
    if (ace$boundary[["C"]]) {
      expect_gt(abs(raw), 0)
      expect_identical(tab$Chisq[2], 0, info = seed)
      expect_identical(tab$`Pr(>Chisq)`[2], 1, info = seed)
      expect_identical(row$LRT, 0, info = seed)
      expect_identical(row$p, 1, info = seed)
    } else {
      expect_gt(raw, 1e-6)
      expect_equal(tab$Chisq[2], raw, tolerance = 1e-12, info = seed)
      # the 50:50 mixture of chi-square(0) and chi-square(1)
      expect_equal(tab$`Pr(>Chisq)`[2], pchisq(raw, 1, lower.tail = FALSE) / 2,
                   tolerance = 1e-10, info = seed)
      expect_equal(row$p, tab$`Pr(>Chisq)`[2], tolerance = 1e-6, info = seed)
    }
  }
})

test_that("the mixture p-value is close to uniform under a null on the boundary (slow)", {
  skip_if_not(Sys.getenv("KINLIK_SLOW_TESTS") == "true", "slow check (KINLIK_SLOW_TESTS=true)")
  # AE truth, C = 0: 400 replicates of 150 + 150 pairs
  p <- vapply(seq_len(400), function(r) {
    tw <- sim_twins(150, 150, A = 0.5, C = 0, E = 0.5, seed = 1000 + r)
    ace <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
    ae <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", fixed = c(C = 0))
    anova(ace, ae)$`Pr(>Chisq)`[2]
  }, numeric(1))
  # about half the replicates have C at 0 and p = 1; the rejection rates at
  # 5%, 10% and 20% are binomial with SE <= 0.02 for 400 replicates: within
  # 0.045 (a bit over two SE); the naive chi-square(1) would be half the level
  for (a in c(0.05, 0.1, 0.2))
    expect_abs(mean(p <= a), a, 0.045, info = paste("level", a))
})
