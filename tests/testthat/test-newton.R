# The Newton core's stopping rules.

test_that("steps that change the log-likelihood only within its rounding end the fit", {
  # a log-likelihood of -5e5 that no step can raise (flat in double
  # precision) with a gradient left of the size of its rounding: the
  # predicted gain 5e-11 sits above tol = 1e-12 for ever, and every step is
  # taken because the value does not fall
  fn <- function(psi, what) list(value = -5e5, g = 1e-5, H = matrix(-1))
  ctl <- list(tol = 1e-12, maxit = 100L, maxHalving = 10L, trace = FALSE)
  res <- kinlik:::newton_core(0, fn, -Inf, Inf, TRUE, ctl)
  expect_true(res$converged)
  expect_lt(res$iterations, 3L)
  expect_match(res$message, "rounding of the log-likelihood")
  # steps that do raise it go on to the iteration limit
  fn2 <- function(psi, what) list(value = -5e5 + psi, g = 1, H = matrix(-1))
  res2 <- kinlik:::newton_core(0, fn2, -Inf, Inf, TRUE, utils::modifyList(ctl, list(maxit = 5L)))
  expect_false(res2$converged)
  expect_match(res2$message, "iteration limit 5")
})

test_that("a failed refit is NULL, but a time limit goes through with its message", {
  expect_null(kinlik:::refit_or_null(stop("a cluster covariance matrix is not positive definite")))
  expect_null(kinlik:::refit_or_null(stop(kinlik:::route_error("no finite log-likelihood"))))
  expect_error(kinlik:::refit_or_null(stop("reached elapsed time limit")), "time limit")
  expect_identical(kinlik:::refit_or_null(2), 2)
})
