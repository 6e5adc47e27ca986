# The plots draw on a file device; their returned tables are checked
# against the fit.

draw_to_file <- function(expr_fn) {
  f <- tempfile(fileext = ".png")
  grDevices::png(f, width = 700, height = 500)
  on.exit(if (grDevices::dev.cur() > 1) grDevices::dev.off())
  out <- expr_fn()
  grDevices::dev.off()
  expect_gt(file.size(f), 1000)
  unlink(f)
  out
}

test_that("plot() draws the variance proportions of one- and two-trait fits", {
  cases <- list(
    list("one trait", kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity"), 1),
    list("two traits", kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair",
                              zygosity = "zygosity"), 2))
  for (cs in cases) {
    fit <- cs[[2]]
    tab <- draw_to_file(function() plot(fit))
    expect_equal(nrow(tab), cs[[3]] * length(fit$components), info = cs[[1]])
    # proportions of each trait add up to one
    expect_equal(as.vector(tapply(tab$estimate, tab$trait, sum)), rep(1, cs[[3]]),
                 tolerance = 1e-12, info = cs[[1]])
    expect_true(all(tab$conf.low >= 0 & tab$conf.high <= 1, na.rm = TRUE), info = cs[[1]])
    expect_true(all(tab$conf.low <= tab$estimate & tab$estimate <= tab$conf.high, na.rm = TRUE),
                info = cs[[1]])
  }
})

test_that("plot() with profile intervals draws those of confint()", {
  fit <- kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity")
  tab <- draw_to_file(function() plot(fit, interval = "profile", level = 0.9))
  ci <- confint(fit, paste0("prop:", fit$components), level = 0.9)
  expect_equal(tab$conf.low, unname(ci[, 1]))
  expect_equal(tab$conf.high, unname(ci[, 2]))
})

test_that("the variance proportions' standard errors are the delta method's", {
  fit <- kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity")
  tab <- kinlik:::proportion_table(fit)
  is <- length(fit$coefNames) + seq_along(fit$components)
  s <- unname(coef(fit)[is]); V <- vcov(fit)[is, is]
  for (j in seq_along(s)) {
    # central differences of s_j / sum(s): exact for this smooth ratio up
    # to O(h^2) = 1e-10 and rounding
    g <- vapply(seq_along(s), function(i) {
      e <- replace(numeric(length(s)), i, 1e-5)
      ((s + e)[j] / sum(s + e) - (s - e)[j] / sum(s - e)) / 2e-5
    }, 0)
    expect_equal(tab$estimate[j], s[j] / sum(s), tolerance = 1e-12, info = fit$components[j])
    expect_equal(tab$std.error[j], sqrt(drop(t(g) %*% V %*% g)), tolerance = 1e-7,
                 info = fit$components[j])
  }
})

test_that("plot() of a profile marks the cut-off and the interval ends", {
  v <- seq(0, 1, by = 0.001)
  pr <- structure(data.frame(value = v, loglik = -20 * (v - 0.4)^2), parm = "A",
                  estimate = 0.4, loglik = 0, class = c("kinProfile", "data.frame"))
  ends <- draw_to_file(function() plot(pr))
  # the quadratic crosses max - qchisq(0.95, 1) / 2 at 0.4 -+ sqrt(qchisq / 40);
  # linear interpolation on a 0.001 grid errs by under 1e-5
  half <- sqrt(qchisq(0.95, 1) / 40)
  expect_equal(unname(ends), c(0.4 - half, 0.4 + half), tolerance = 1e-5)
  # a profile that does not reach the cut-off on one side
  pr2 <- pr[pr$value >= 0.3, ]
  attributes(pr2)[c("parm", "estimate", "loglik")] <- list("A", 0.4, 0)
  class(pr2) <- class(pr)
  ends2 <- draw_to_file(function() plot(pr2))
  expect_true(is.na(ends2[["lower"]]))
})

test_that("levels outside (0, 1) are refused by plot() and tidy() as by confint()", {
  tw <- simTwins(nMZ = 60, nDZ = 60, A = 0.5, C = 0.2, E = 0.3, seed = 6)
  fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  pr <- structure(data.frame(value = seq(0, 1, 0.1), loglik = -(seq(0, 1, 0.1) - 0.5)^2),
                  parm = "A", estimate = 0.5, loglik = 0, class = c("kinProfile", "data.frame"))
  for (lv in list(7, 0, 1, -0.5, NA_real_, c(0.9, 0.95), "0.95")) {
    info <- paste(format(lv), collapse = ",")
    expect_error(confint(fit, "h2", level = lv, method = "Wald"), "'level' must be one number",
                 info = info)
    expect_error(plot(fit, level = lv), "'level' must be one number", info = info)
    expect_error(plot(pr, level = lv), "'level' must be one number", info = info)
    expect_error(tidy(fit, conf.int = TRUE, conf.level = lv), "'level' must be one number",
                 info = info)
  }
  # without intervals the level is not read; conf.int itself is checked
  expect_s3_class(tidy(fit, conf.level = 7), "data.frame")
  expect_error(tidy(fit, conf.int = NA), "'conf.int' must be TRUE or FALSE")
})
