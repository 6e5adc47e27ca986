# Designs that do not identify every component: all pairs MZ (only A + C),
# singletons only (only the total), a kinship matrix of zeros (no A).  The
# fit says which components are not identified and gives them and their
# proportions no standard error or interval, while what the data do
# identify keeps its standard error: checked against the smaller model
# that is identified and against the formulas of independent values.

test_that("all pairs MZ: A and C not identified, A + C and E as in the CE model", {
  tw <- simTwins(nMZ = 300, nDZ = 0, A = 0.5, C = 0.2, E = 0.3, seed = 1)
  expect_warning(fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity"),
                 "components A, C are not identified by these data: only A \\+ C is \\(no DZ pair has both twins observed\\)")
  # for MZ pairs the A and C kernels are the same: the CE model is the
  # identified one, with C in the part of A + C
  ce <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", components = c("C", "E"))
  # two fits of one maximum, to the fits' convergence
  expect_equal(fit$loglik, ce$loglik, tolerance = 1e-9)
  expect_equal(fit$sigma[["A"]] + fit$sigma[["C"]], ce$sigma[["C"]], tolerance = 1e-6)
  se <- sqrt(diag(vcov(fit))); se_ce <- sqrt(diag(vcov(ce)))
  expect_equal(se[c("(Intercept)", "E")], se_ce[c("(Intercept)", "E")], tolerance = 1e-6)
  expect_true(all(is.na(se[c("A", "C")])))
  s <- summary(fit)
  expect_true(all(is.na(unlist(s$components[c("A", "C"), c("Proportion", "Prop. SE", "lower", "upper")]))))
  expect_equal(s$components["E", "Proportion"], summary(ce, ci = "none")$components["E", "Proportion"],
               tolerance = 1e-6)
  expect_equal(s$components["E", "Prop. SE"], summary(ce, ci = "none")$components["E", "Prop. SE"],
               tolerance = 1e-6)
  # the proportion of E is identified and has its profile interval
  expect_equal(unname(unlist(s$components["E", c("lower", "upper")])),
               unname(c(confint(ce, "prop:E"))), tolerance = 1e-4)
  h <- heritability(fit)
  expect_true(is.na(h$estimate) && is.na(h$lower) && is.na(h$upper))
  expect_true(all(is.na(confint(fit, c("A", "h2"), method = "Wald"))))
  expect_output(print(s), "Note: the variance components A, C are not identified")
  expect_output(print(fit), "Not identified by these data \\(no standard error\\): A, C")
})

test_that("singletons and a kinship of zeros: the components the data cannot tell apart", {
  tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
  one <- tw[tw$twin == 1, ]
  set.seed(3)
  fam <- data.frame(fam = rep(1:100, each = 3), who = rep(c("a", "b", "c"), 100), y = rnorm(300))
  zero <- lapply(1:100, function(i) matrix(0, 3, 3, dimnames = list(c("a", "b", "c"), c("a", "b", "c"))))
  names(zero) <- 1:100
  cases <- list(
    list(label = "singletons", y = one$y, none = c("A", "C", "E"),
         says = "components A, C, E are not identified by these data: only A \\+ C \\+ E is \\(no pair has both twins observed\\)",
         fit = function() kinFit(y ~ 1, data = one, id = "pair", zygosity = "zygosity")),
    list(label = "zero kinship", y = fam$y, none = "A",
         says = "component A is not identified by these data; it and the proportions",
         fit = function() kinFit(y ~ 1, data = fam, id = "fam", kinship = zero, person = "who",
                                 components = c("A", "E"))))
  for (cs in cases) {
    expect_warning(fit <- cs$fit(), cs$says, info = cs$label)
    expect_identical(kinlik:::not_identified(fit), cs$none, info = cs$label)
    # independent values with one variance: the ML mean, its standard error
    # sqrt(s2 / n) with s2 the ML variance, and the normal log-likelihood
    n <- length(cs$y); m <- mean(cs$y); s2 <- mean((cs$y - m)^2)
    expect_equal(fit$loglik, sum(stats::dnorm(cs$y, m, sqrt(s2), log = TRUE)), tolerance = 1e-9,
                 info = cs$label)
    expect_equal(sqrt(vcov(fit)[1, 1]), sqrt(s2 / n), tolerance = 1e-6, info = cs$label)
    expect_true(all(is.na(summary(fit, ci = "Wald")$components[cs$none, "Proportion"])),
                info = cs$label)
    expect_true(all(is.na(diag(vcov(fit))[cs$none])), info = cs$label)
  }
  # a design that identifies everything has no such note
  ok <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  expect_null(ok$nullspace)
  expect_false(any(grepl("not identified", summary(ok, ci = "none")$notes)))
})
