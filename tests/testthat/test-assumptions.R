# The saturated twin model and the nested steps of equal means and
# variances against the same models written in OpenMx, the tests between
# steps, and the refusals.

test_that("the saturated model and each assumption step equal OpenMx", {
  skip_if_not_installed("OpenMx")
  d <- tw_sex()
  a <- twinAssumptions(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", wide = TRUE,
                       sex = "sex")
  steps <- c("saturated", "order", "zygosity", "opposite", "sex")
  expect_identical(nrow(a$table), length(steps))
  # parameters: 10 means + 10 variances + 5 covariances + age, then each
  # step ties groups of intercepts and variances
  expect_identical(a$table$df, c(26, 18, 14, 10, 8))
  for (i in seq_along(steps)) {
    r <- omx_saturated(d, steps[i])
    # SLSQP stops within about 1e-7 of the maximum
    expect_lt(abs(a$table$logLik[i] - -0.5 * r$output$minimum), 1e-6)
  }
  # each step against the one before: chi-square with the restrictions
  s <- a$table
  expect_equal(s$p[-1], pchisq(s$LRT[-1], s$`Chi Df`[-1], lower.tail = FALSE), tolerance = 1e-12)
  expect_identical(s$`Chi Df`[-1], c(8, 4, 4, 2))
  # the twin correlations: the covariance over the two standard deviations
  S <- a$fits$saturated$Sigma$C
  expect_equal(a$correlations["DZOS", "r"], S["bmi@DZOS.1", "bmi@DZOS.2"] /
                 sqrt(S["bmi@DZOS.1", "bmi@DZOS.1"] * S["bmi@DZOS.2", "bmi@DZOS.2"]),
               tolerance = 1e-12)
  # complete pairs of twinData (the two without an age are dropped)
  both <- !is.na(d$bmi1) & !is.na(d$bmi2)
  expect_identical(a$correlations$pairs, as.vector(table(d$zygosity[both])[rownames(a$correlations)]))
  expect_true(all(a$correlations$lower < a$correlations$r & a$correlations$r < a$correlations$upper))
  expect_output(print(a), "equal across twin order")
})

test_that("without sexes the steps are twin order and zygosity; bad input is refused", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.1, E = 0.4, slope = 0.3, seed = 9)
  a <- twinAssumptions(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  expect_identical(a$table$model, c("saturated", "equal across twin order", "equal across zygosity"))
  expect_identical(a$table$df, c(10, 6, 4) + 1)
  # the last step: one mean and one variance for all, the MZ and DZ twin
  # covariances: the plain-R likelihood of that bivariate model
  f <- a$fits[[3]]
  v <- coef(f)[["var"]]; m <- coef(f)[["(Intercept)"]]; b <- coef(f)[["x"]]
  rz <- c(MZ = coef(f)[["r[MZ.1,MZ.2]"]], DZ = coef(f)[["r[DZ.1,DZ.2]"]])
  ll <- sum(vapply(split(tw, tw$pair), function(p) {
    V <- v * matrix(c(1, rz[[p$zygosity[1]]], rz[[p$zygosity[1]]], 1), 2)
    ref_dmvn(p$y - m - b * p$x, V)
  }, 0))
  expect_equal(f$loglik, ll, tolerance = 1e-10)
  bad <- tw; bad$twin[2] <- 1
  expect_error(twinAssumptions(y ~ x, data = bad, id = "pair", zygosity = "zygosity"),
               "pair '1' has two rows of twin 1")
  bad <- tw; bad$zygosity[1:2] <- "XZ"
  expect_error(twinAssumptions(y ~ x, data = bad, id = "pair", zygosity = "zygosity"),
               "not 'XZ'")
  expect_error(twinAssumptions(y ~ 0 + x, data = tw, id = "pair", zygosity = "zygosity"),
               "needs an intercept")
})
