# The summary of a fit: its tables agree with vcov(), confint(method =
# "Wald") and heritability(), NA wherever no standard error exists; the
# notes about components held at zero; BIC with its stated n.

test_that("summary, vcov, Wald intervals and heritability agree; NA where no SE", {
  # C = 0 in truth and held at its bound in the fit; A and E estimated
  tw <- sim_twins(300, 300, A = 0.6, C = 0, D = 0.15, E = 0.3, seed = 21)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  expect_true(fit$boundary[["C"]])
  s <- summary(fit, ci = "Wald")
  V <- vcov(fit)
  se <- sqrt(diag(V))
  z <- qnorm(0.975)
  h <- heritability(fit, method = "Wald")
  ci <- confint(fit, c("A", "C", "E", "prop:A", "prop:C", "prop:E", "(Intercept)", "x"),
                method = "Wald")
  rows <- list(
    list("x", s$coefficients["x", "Std. Error"], se[["x"]]),
    list("A", s$components["A", "Std. Error"], se[["A"]]),
    list("C", s$components["C", "Std. Error"], NA_real_),
    list("E", s$components["E", "Std. Error"], se[["E"]]),
    list("prop:A", s$components["A", "Prop. SE"], h$se),
    list("prop:C", s$components["C", "Prop. SE"], NA_real_),
    list("prop:E", s$components["E", "Prop. SE"], varProportions(fit)["E", "Std. Error"]))
  for (r in rows) {
    expect_equal(r[[2]], r[[3]], tolerance = 1e-12, info = r[[1]])
    est <- attr(ci, "estimate")[[r[[1]]]]
    # the Wald interval is estimate +- z SE, NA with the SE
    expect_equal(unname(ci[r[[1]], ]), est + c(-1, 1) * z * r[[3]], tolerance = 1e-12,
                 info = r[[1]])
  }
  expect_true(all(is.na(V["C", ])))
  expect_equal(c(h$lower, h$upper), unname(ci["prop:A", ]), tolerance = 1e-12)
  # the delta-method SE of h2 over the estimated A and E only, by hand
  g <- c(A = fit$sigma[["E"]], E = -fit$sigma[["A"]]) / sum(fit$sigma)^2
  expect_equal(h$se, sqrt(drop(t(g) %*% V[c("A", "E"), c("A", "E")] %*% g)), tolerance = 1e-10)
})

test_that("the summary names the model the data point to, and what is negative unbounded", {
  # strong dominance: the ACE fit holds C at 0 with a strongly negative score
  tw <- sim_twins(400, 400, A = 0.2, D = 0.5, E = 0.3, seed = 22)
  ace <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  s <- summary(ace, ci = "none")
  expect_match(s$notes, "data point to dominance: try components = c(\"A\", \"D\", \"E\")",
               fixed = TRUE)
  expect_output(print(s), "Note: C is held at 0")
  free <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", bounds = FALSE)
  expect_lt(free$sigma[["C"]], 0)
  sf <- summary(free, ci = "none")
  expect_match(sf$notes, "negative \\(bounds = FALSE\\): C = -")
  # no note where nothing is held
  expect_length(summary(kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                               components = c("A", "D", "E")), ci = "none")$notes, 0)
})

test_that("broad-sense heritability beside narrow-sense with D; BIC with n observed values", {
  tw <- sim_twins(300, 300, A = 0.3, D = 0.3, E = 0.4, seed = 23)
  tw$y[c(3, 10, 11)] <- NA
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                components = c("A", "D", "E"))
  s <- summary(fit, ci = "Wald")
  expect_identical(rownames(s$components), c("A", "D", "E", "A+D"))
  b <- heritability(fit, c("A", "D"), method = "Wald")
  expect_equal(s$components["A+D", "Proportion"], (fit$sigma[["A"]] + fit$sigma[["D"]]) /
                 sum(fit$sigma), tolerance = 1e-12)
  expect_equal(s$components["A+D", "Prop. SE"], b$se, tolerance = 1e-12)
  n <- nrow(tw) - 3
  expect_identical(nobs(fit), n)
  expect_identical(attr(logLik(fit), "nobs"), n)
  expect_equal(s$BIC, -2 * fit$loglik + log(n) * 5, tolerance = 1e-12)
  expect_output(print(s), sprintf("n = %d observed values", n))
  expect_output(print(fit), "log-likelihood")
})

test_that("two traits: covariance matrices, correlations and proportions with SEs", {
  skip_if_not_installed("OpenMx")
  w <- twin_data_bmi("older")
  long <- twin_long(w, c("bmi", "ht"), covs = NULL)
  fit <- kinFit(cbind(bmi, ht) ~ 1, data = long, id = "pair", zygosity = "zygosity")
  s <- summary(fit, ci = "Wald")
  V <- vcov(fit)
  expect_equal(s$sigma$A$se["bmi", "ht"], sqrt(V["A[bmi,ht]", "A[bmi,ht]"]), tolerance = 1e-12)
  rA <- fit$Sigma$A["bmi", "ht"] / sqrt(fit$Sigma$A["bmi", "bmi"] * fit$Sigma$A["ht", "ht"])
  expect_equal(s$correlations$rA$estimate["bmi", "ht"], rA, tolerance = 1e-12)
  ci <- confint(fit, "cor:A[bmi,ht]", method = "Wald")
  expect_equal(unname(ci[1, ]), rA + c(-1, 1) * qnorm(0.975) * s$correlations$rA$se["bmi", "ht"],
               tolerance = 1e-12)
  # C is at its bound for both traits here: no correlation, no SEs
  expect_true(is.na(s$correlations$rC$estimate["bmi", "ht"]))
  expect_true(all(is.na(s$sigma$C$se)))
  h <- heritability(fit, method = "Wald")
  expect_identical(rownames(h), c("bmi", "ht"))
  expect_equal(h$se, unname(s$proportions$se[, "A"]), tolerance = 1e-12)
  expect_output(print(s), "Component correlations")
})
