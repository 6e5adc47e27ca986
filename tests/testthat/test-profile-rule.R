# One rule for the intervals of every output: profile likelihood for any
# number of traits, Wald for a two-step fit, and each output says which.

test_that("every output shows the profile intervals of confint() and says so", {
  fit <- kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity")
  ci <- confint(fit, c("prop:A", "prop:C", "prop:E", "(Intercept)", "x", "A", "C", "E"))
  expect_identical(attr(ci, "method"), "profile")
  s <- summary(fit)
  expect_equal(s$components$lower, unname(ci[c("prop:A", "prop:C", "prop:E"), 1]))
  expect_output(print(s), "profile-likelihood 95% interval")
  h <- heritability(fit)
  expect_equal(c(h$lower, h$upper), unname(ci["prop:A", ]))
  expect_output(print(h), "profile-likelihood 95% interval")
  td <- tidy(fit, conf.int = TRUE)
  expect_identical(attr(td, "conf.method"), "profile")
  expect_equal(td$conf.low, unname(ci[td$term, 1]))
  expect_equal(td$conf.high, unname(ci[td$term, 2]))
  f <- tempfile(fileext = ".png"); grDevices::png(f)
  tab <- plot(fit)
  grDevices::dev.off(); unlink(f)
  expect_equal(tab$conf.low, unname(ci[paste0("prop:", fit$components), 1]))
  m <- kinModels(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity",
                 models = c("ACE", "AE"))
  expect_output(print(m), "its 95% profile-likelihood interval", fixed = TRUE)
  expect_error(confint(fit, "h2", method = "bayes"), "must be one of")
})

test_that("three traits get profile intervals by default; a two-step fit Wald ones", {
  d <- simTwins(nMZ = 150, nDZ = 150, A = diag(3) * 0.5 + 0.1, C = diag(3) * 0.1,
                E = diag(3) * 0.3 + 0.05, seed = 8)
  fit <- kinFit(cbind(y1, y2, y3) ~ 1, data = d, id = "pair", zygosity = "zygosity")
  s <- summary(fit)
  expect_identical(s$ci, "profile")
  ci <- confint(fit, paste0("prop:A[y", 1:3, "]"))
  expect_equal(s$heritability$lower, unname(ci[, 1]))
  expect_output(print(s), "profile-likelihood 95% interval")
  two <- kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair", zygosity = "zygosity",
                method = "two-step")
  expect_identical(attr(confint(two, "h2[y1]"), "method"), "Wald")
  expect_identical(summary(two)$ci, "Wald")
  expect_output(print(heritability(two)), "Wald 95% interval")
  expect_identical(attr(tidy(two, conf.int = TRUE), "conf.method"), "Wald")
})
