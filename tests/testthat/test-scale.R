# Units of the data: traits and covariates multiplied by powers of ten far
# from one give the same fit, scaled, with the same standard errors.

test_that("estimates and standard errors follow a rescaling of trait and covariate", {
  tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5,
                 seed = 5)
  ref <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  se0 <- sqrt(diag(vcov(ref)))
  cases <- expand.grid(a = c(1e-30, 1e-8, 1, 1e8, 1e30), b = c(1e-30, 1, 1e30))
  for (i in seq_len(nrow(cases))) {
    a <- cases$a[i]; b <- cases$b[i]
    lab <- sprintf("trait x %g, covariate x %g", a, b)
    fit <- kinFit(y ~ x, data = transform(tw, y = a * y, x = b * x), id = "pair",
                  zygosity = "zygosity")
    D <- c(a, a / b, a^2, a^2, a^2)     # units of intercept, slope, variances
    expect_true(fit$converged, info = lab)
    # the rescaled fit is the same computation up to rounding: 1e-8 relative
    # leaves room for the rounding of multiplying the data by a
    expect_equal(unname(coef(fit) / D), unname(coef(ref)), tolerance = 1e-8, info = lab)
    expect_equal(unname(sqrt(diag(vcov(fit))) / D), unname(se0), tolerance = 1e-8, info = lab)
    expect_equal(fit$loglik, ref$loglik - 800 * log(a), tolerance = 1e-10, info = lab)
    expect_equal(heritability(fit), heritability(ref), tolerance = 1e-8, info = lab)
  }
})

test_that("two traits whose units differ by up to 1e30 keep their standard errors", {
  tw <- simTwins(nMZ = 200, nDZ = 200, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                 C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), slope = 1, seed = 2)
  ref <- kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity")
  for (a in c(1e-30, 1e4, 1e30)) {
    fit <- kinFit(cbind(y1, y2) ~ x, data = transform(tw, y2 = a * y2), id = "pair",
                  zygosity = "zygosity")
    # coefficients of y1, of y2, then (1,1), (1,2), (2,2) of each component
    D <- c(1, 1, a, a, rep(c(1, a, a^2), 3))
    expect_equal(unname(coef(fit) / D), unname(coef(ref)), tolerance = 1e-8, info = a)
    expect_equal(unname(sqrt(diag(vcov(fit))) / D), unname(sqrt(diag(vcov(ref)))),
                 tolerance = 1e-8, info = a)
    expect_equal(cov2cor(fit$Sigma$A), cov2cor(ref$Sigma$A), tolerance = 1e-8, info = a)
  }
})

test_that("traits times 1e100 and 1e200 are fitted, not returned at their start values", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.2, E = 0.3, intercept = 1, seed = 6)
  ref <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  # the variances of the variance estimates (1e400) are out of range
  expect_warning(big <- kinFit(y ~ 1, data = transform(tw, y = 1e100 * y), id = "pair",
                               zygosity = "zygosity"), "variances of the estimates are beyond")
  expect_true(big$converged)
  expect_gt(big$iterations, 1L)
  expect_equal(unname(coef(big) / c(1e100, 1e200, 1e200, 1e200)), unname(coef(ref)),
               tolerance = 1e-8)
  expect_equal(big$loglik, ref$loglik - 600 * log(1e100), tolerance = 1e-10)
  # at 1e200 the variances (1e400) are no longer doubles: the fit is done in
  # rescaled units, the mean and the log-likelihood are right, and the
  # variances that cannot be represented are said to be so
  expect_warning(huge <- kinFit(y ~ 1, data = transform(tw, y = 1e200 * y), id = "pair",
                                zygosity = "zygosity"), "beyond the range of double precision")
  expect_true(huge$converged)
  expect_equal(unname(huge$beta) / 1e200, unname(ref$beta), tolerance = 1e-8)
  expect_equal(huge$loglik, ref$loglik - 600 * log(1e200), tolerance = 1e-10)
})
