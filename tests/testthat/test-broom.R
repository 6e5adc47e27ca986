# tidy(), glance() and augment() in the shapes the broom family expects.

test_that("tidy() has a row per parameter with the broom columns", {
  cases <- list(
    list("one trait", kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity")),
    list("two traits", kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair",
                              zygosity = "zygosity")))
  for (cs in cases) {
    fit <- cs[[2]]; info <- cs[[1]]
    td <- tidy(fit)
    expect_named(td, c("effect", "group", "trait", "term", "estimate", "std.error",
                       "statistic", "p.value"), info = info)
    expect_equal(td$term, names(coef(fit)), info = info)
    expect_equal(td$estimate, unname(coef(fit)), info = info)
    se <- sqrt(diag(vcov(fit)))
    expect_equal(td$std.error, unname(ifelse(is.finite(se), se, NA)), info = info)
    fx <- td$effect == "fixed"
    expect_equal(sum(fx), length(fit$coefNames) * fit$ntraits, info = info)
    expect_true(all(td$effect[!fx] == "ran_pars"), info = info)
    expect_setequal(td$group[!fx], fit$components)
    expect_equal(td$p.value[fx], 2 * pnorm(-abs(td$estimate[fx] / td$std.error[fx])),
                 info = info)
    expect_equal(tidy(fit, effects = "fixed"), td[fx, ], ignore_attr = "row.names", info = info)
    expect_equal(nrow(tidy(fit, effects = "ran_pars")), sum(!fx), info = info)
    ci <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
    expect_true(all(c("conf.low", "conf.high") %in% names(ci)), info = info)
    q <- qnorm(0.95)
    expect_equal(ci$conf.high, ci$estimate + q * ci$std.error, info = info)
    expect_equal(ci$conf.low[fx], ci$estimate[fx] - q * ci$std.error[fx], info = info)
  }
})

test_that("glance() is one row with the model summaries", {
  fit <- kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity")
  g <- glance(fit)
  expect_equal(nrow(g), 1L)
  expect_true(all(c("nobs", "df", "logLik", "AIC", "BIC", "deviance", "df.residual",
                    "sigma", "converged") %in% names(g)))
  expect_equal(g$logLik, as.numeric(logLik(fit)))
  expect_equal(g$AIC, AIC(fit))
  expect_equal(g$BIC, BIC(fit))
  expect_equal(g$nobs, as.integer(nobs(fit)))
  expect_equal(g$sigma, sigma(fit))
})

test_that("augment() adds the fitted values and residuals to the data", {
  d <- predict_twins(1)
  d$x[6] <- NA
  fit <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity",
                na.action = stats::na.exclude)
  a <- augment(fit, data = d)
  expect_equal(nrow(a), nrow(d))
  expect_equal(a$.fitted, unname(fitted(fit)))
  expect_equal(a$.resid, unname(residuals(fit)))
  expect_equal(a$.fitted_cond, unname(fitted(fit, type = "conditional")))
  # the row without x and the persons without y are not observations
  expect_true(all(is.na(a$.fitted[c(6, which(is.na(d$y)))])))
  am <- augment(fit)
  expect_equal(nrow(am), nobs(fit))
  expect_equal(am$.fitted, a$.fitted[!is.na(a$.fitted)])
  # the rows kept for their covariates: the persons without y too, with
  # their conditional predictions from the co-twin
  ak <- augment(fit, data = d[-6, ])
  expect_equal(ak$.fitted_cond, unname(predict(fit, newdata = d, type = "conditional")[-6]),
               tolerance = 1e-12)
  an <- augment(fit, newdata = d[1:4, ])
  expect_equal(an$.fitted_cond, unname(predict(fit, d[1:4, ], type = "conditional")))
  fit2 <- kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair", zygosity = "zygosity")
  a2 <- augment(fit2, data = predict_twins(2))
  expect_true(all(c(".fitted.y1", ".fitted.y2", ".resid.y1", ".fitted_cond.y2") %in% names(a2)))
})
