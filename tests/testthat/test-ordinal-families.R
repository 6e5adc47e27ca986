# Binary and ordinal traits in families: the likelihood of each family's
# rectangle by the lattice rule within its reported error bound, the
# pairwise (composite) likelihood with its sandwich covariance, and the
# coverage of heritability intervals in simulations.

test_that("families of four: the log-likelihood equals the plain-R one within the reported error", {
  # without covariates the 300 families are 16 patterns of categories
  fam <- ordfit_families(300, sizes = 4, b = 0, tau = 0.3, seed = 3)
  fit <- kinFit(y ~ 1, data = fam$data, id = "fam", kinship = fam$kinship, person = "who")
  expect_true(fit$converged)
  expect_true(fit$approximate)
  expect_gt(fit$error, 0)
  expect_identical(sum(vapply(fit$pack$ogroups, function(g) ncol(g$y), 1L)), 16L)
  st <- c(coef(fit, scale = "total"), sex = 0)
  ref <- ordfit_family_loglik(fam, st, 2, abseps = 1e-7)
  # measured 3e-3 against a bound of 1.7e-2; the reference's own error is
  # smaller still (attribute "error")
  expect_lt(abs(fit$loglik - ref), fit$error + attr(ref, "error"))
})

test_that("families of four to eight: the log-likelihood within the reported error", {
  skip_if_not(slow_tests(), "families of 4 to 8 by the lattice rule: set KINLIK_SLOW_TESTS=true")
  fam <- ordfit_families(60, sizes = 4:8, b = 0, tau = c(-0.3, 0.6), seed = 4)
  fit <- kinFit(y ~ 1, data = fam$data, id = "fam", kinship = fam$kinship, person = "who")
  expect_true(fit$converged)
  ref <- ordfit_family_loglik(fam, c(coef(fit, scale = "total"), sex = 0), 3, abseps = 1e-7)
  expect_lt(abs(fit$loglik - ref), fit$error + attr(ref, "error"))
})

test_that("the pairwise likelihood of families is the sum of the pairs' and has sandwich errors", {
  for (cs in list(list(label = "three categories, a covariate", b = 0.3, tau = c(-0.3, 0.6)),
                  list(label = "binary, no covariate (merged patterns)", b = 0, tau = 0.3))) {
    fam <- ordfit_families(150, sizes = 4:8, b = cs$b, tau = cs$tau, seed = 5)
    f <- if (cs$b != 0) y ~ sex else y ~ 1
    fit <- kinFit(f, data = fam$data, id = "fam", kinship = fam$kinship, person = "who",
                  control = kinControl(pairwise = TRUE))
    expect_true(fit$converged, info = cs$label)
    expect_false(fit$approximate, info = cs$label)
    K <- length(cs$tau) + 1
    st <- coef(fit, scale = "total")
    if (cs$b == 0) st <- c(st, sex = 0)
    # every pair is exact: the composite log-likelihood to the reference's
    # 1e-13 per pair
    ref <- ordfit_family_loglik(fam, st, K, pairwise = TRUE)
    expect_equal(fit$loglik, as.numeric(ref), tolerance = 1e-10, info = cs$label)
    # the sandwich from each family's own score: H^-1 (sum_i s_i s_i') H^-1
    # over the estimated parameters, on the fitted scale
    th <- coef(fit)
    lay <- fit$layout
    tau <- unname(th[unlist(lay$tau)])
    beta <- if (cs$b != 0) matrix(th[["sex"]]) else matrix(0)
    groups <- ordfit_family_groups(fam)
    if (cs$b == 0) groups <- lapply(groups, function(g) { g$x[] <- 0; g })
    e <- kinlik:::ordinal_eval(groups, beta, list(matrix(th[["A"]]), matrix(th[["C"]]),
                                                  matrix(th[["E"]])), list(tau), 3L,
                               length(groups), TRUE)
    # the evaluator's order: beta, A, C, E, the thresholds
    est <- c(if (cs$b != 0) "sex", "A", "C", names(th)[unlist(lay$tau)])
    ix <- match(est, c("sex", "A", "C", "E", names(th)[unlist(lay$tau)]))
    if (cs$b == 0) ix <- match(est, c("x", "A", "C", "E", names(th)[unlist(lay$tau)]))
    Hi <- solve(-e$hessian[ix, ix])
    S <- e$scores[ix, , drop = FALSE]
    V <- Hi %*% tcrossprod(S) %*% Hi
    expect_equal(unname(vcov(fit)[est, est]), unname(V), tolerance = 1e-6, info = cs$label)
    # and the composite likelihood has no profile intervals
    expect_error(confint(fit, "h2", method = "profile"), "pairwise fit maximises a composite")
    expect_identical(attr(confint(fit, "h2"), "method"), "Wald")
  }
})

test_that("95% profile intervals of heritability in families cover the truth", {
  skip_if_not(study_tests(), "coverage of profile intervals: set KINLIK_STUDY_TESTS=true")
  # 80 replicates of 300 binary nuclear families of four, h2 = 0.4
  cover <- vapply(seq_len(80), function(r) {
    fam <- ordfit_families(300, sizes = 4, A = 0.4, C = 0.2, E = 0.4, b = 0, tau = 0.3,
                           seed = 100 + r)
    fit <- kinFit(y ~ 1, data = fam$data, id = "fam", kinship = fam$kinship, person = "who")
    ci <- suppressWarnings(confint(fit, "h2"))
    ci[1, 1] <= 0.4 && 0.4 <= ci[1, 2]
  }, logical(1))
  # a coverage of 0.95 gives 76 of 80 on average; below 68 has probability 1e-4
  expect_gte(sum(cover), 68)
})
