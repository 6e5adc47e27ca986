# The joint fit of two or more traits against OpenMx's Cholesky ACE model,
# a plain-R likelihood maximised by optim, and simulated truth; positive
# semi-definite boundaries, missing values, the unconstrained method.

corr <- function(M) M[1, 2] / sqrt(M[1, 1] * M[2, 2])

test_that("older male pairs of twinData, BMI and height: the joint maximum of OpenMx", {
  skip_if_not_installed("OpenMx")
  fits <- older_males_fits()
  om <- fits$om; ref <- fits$ref; fit <- fits$fit
  expect_true(fit$converged)
  # both maximise the same likelihood; OpenMx is run to an optimality
  # tolerance of 1e-12, so its maximum is within 1e-6 of the true one
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-6 / abs(ref$loglik))
  for (j in c("A", "C", "E"))
    expect_equal(corr(fit$Sigma[[j]]), corr(ref[[j]]), tolerance = 1e-3, info = j)
  expect_equal(corr(fit$Sigma$A), 0.0725, tolerance = 1e-3)   # the joint ML of the data
  # C of the two traits is perfectly correlated: the maximum is on the
  # semi-definite boundary, and that covariance has no standard error
  expect_identical(names(which(fit$boundary)), "C[bmi,ht]")
  expect_true(all(is.na(vcov(fit)["C[bmi,ht]", ])))
  expect_true(all(is.finite(diag(vcov(fit))[!fit$boundary])))
  # the log-likelihood is the plain-R one at the estimates, and the two-step
  # fit is below it
  expect_equal(fit$loglik, ref_twin_llT(coef(fit), om$long, c("bmi", "ht")), tolerance = 1e-12)
  two <- kinFit(cbind(bmi, ht) ~ 1, data = om$long, id = "pair", zygosity = "zygosity",
                method = "two-step")
  expect_gt(fit$loglik - two$loglik, 0.3)

  # no genetic correlation: A[bmi,ht] fixed at 0 (in OpenMx's Cholesky the
  # path a21 at 0), and the likelihood-ratio statistic against the full model
  fit0 <- kinFit(cbind(bmi, ht) ~ 1, data = om$long, id = "pair", zygosity = "zygosity",
                 fixed = c("A[bmi,ht]" = 0))
  m0 <- omxSetParameters(ref$fit, labels = "a21", free = FALSE, values = 0)
  suppressMessages(utils::capture.output(m0 <- mxTryHard(m0, silent = TRUE, extraTries = 5)))
  expect_equal(fit0$loglik, -m0$output$minimum / 2, tolerance = 1e-6 / abs(ref$loglik))
  expect_equal(fit0$df, fit$df - 1)
  expect_identical(fit0$Sigma$A[1, 2], 0)
  expect_equal(2 * (fit$loglik - fit0$loglik), m0$output$minimum - ref$fit$output$minimum,
               tolerance = 1e-5)
})

test_that("simulated pairs with C > 0 and missing values: OpenMx's estimates", {
  skip_if_not_installed("OpenMx")
  suppressMessages(library(OpenMx))
  A <- matrix(c(0.5, 0.25, 0.25, 0.4), 2); C <- matrix(c(0.25, 0.1, 0.1, 0.2), 2)
  E <- matrix(c(0.25, 0.05, 0.05, 0.4), 2)
  d <- sim_twins_T(400, 400, A, C, E, mu = c(1, -1), seed = 31)
  set.seed(32)
  d$y2[sample(nrow(d), 150)] <- NA        # missing values of one trait only
  # wide form: column <trait><twin>
  t1 <- d[c(TRUE, FALSE), ]; t2 <- d[c(FALSE, TRUE), ]
  w <- data.frame(zygosity = t1$zygosity, y11 = t1$y1, y12 = t2$y1, y21 = t1$y2, y22 = t2$y2)
  ref <- omx_ace(w[w$zygosity == "MZ", ], w[w$zygosity == "DZ", ], c("y1", "y2"))
  fit <- kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity")
  expect_true(fit$converged)
  expect_identical(fit$route, "free maximum (positive semi-definite)")
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-6 / abs(ref$loglik))
  se <- sqrt(diag(vcov(fit)))
  est_ref <- c(unlist(lapply(ref[c("A", "C", "E")], function(M) M[lower.tri(M, diag = TRUE)])))
  est <- coef(fit)[-(1:2)]
  # OpenMx's optimiser and the Newton steps stop at the same maximum up to
  # their tolerances: a hundredth of a standard error
  expect_lt(max(abs(est - est_ref) / se[-(1:2)]), 0.01)
  for (j in c("A", "C", "E"))
    expect_equal(corr(fit$Sigma[[j]]), corr(ref[[j]]), tolerance = 1e-3, info = j)
  # the maximum of the plain-R likelihood: its value and a zero gradient
  f <- function(th) ref_twin_llT(th, d, c("y1", "y2"))
  expect_equal(fit$loglik, f(coef(fit)), tolerance = 1e-12)
  # the gradient in units of a standard error: the convergence criterion
  # (predicted gain below 1e-10) leaves about sqrt(2e-10) = 1.4e-5 of it
  g <- cd_grad(f, unname(coef(fit)), h = 1e-6)
  expect_lt(max(abs(g) * se), 1e-4)
})

test_that("three traits: the truth is recovered and optim on a plain-R likelihood agrees", {
  A <- matrix(c(0.5, 0.2, 0.1, 0.2, 0.4, 0.15, 0.1, 0.15, 0.3), 3)
  C <- matrix(c(0.2, 0.05, 0, 0.05, 0.15, 0.05, 0, 0.05, 0.1), 3)
  E <- matrix(c(0.3, 0.1, 0.05, 0.1, 0.45, 0.1, 0.05, 0.1, 0.6), 3)
  d <- sim_twins_T(1500, 1500, A, C, E, mu = c(1, 2, 3), seed = 41)
  fit <- kinFit(cbind(y1, y2, y3) ~ 1, data = d, id = "pair", zygosity = "zygosity")
  expect_true(fit$converged)
  expect_identical(dim(fit$beta), c(1L, 3L))
  expect_identical(names(coef(fit))[4:6], c("A[y1,y1]", "A[y1,y2]", "A[y1,y3]"))
  truth <- c(1, 2, 3, unlist(lapply(list(A, C, E), function(M) M[lower.tri(M, diag = TRUE)])))
  z <- (coef(fit) - truth) / sqrt(diag(vcov(fit)))
  expect_lt(max(abs(z)), 4)

  # optim (BFGS, analytic-free) on the plain-R likelihood of a smaller sample,
  # in the Cholesky parametrisation, started from the truth
  small <- d[d$pair <= 150 | (d$pair > 1500 & d$pair <= 1650), ]
  fs <- kinFit(cbind(y1, y2, y3) ~ 1, data = small, id = "pair", zygosity = "zygosity")
  par0 <- c(1, 2, 3, unlist(lapply(list(A, C, E), function(M) {
    L <- t(chol(M + diag(1e-3, 3))); L[lower.tri(L, diag = TRUE)]
  })))
  opt <- optim(par0, function(p) -chol_ll(p, small, c("y1", "y2", "y3")), method = "BFGS",
               control = list(maxit = 2000, reltol = 1e-14))
  # optim can only come up to the maximum; a gap above 1e-6 would be a
  # maximum the Newton fit missed
  expect_gte(fs$loglik, -opt$value - 1e-6)
  expect_lt(fs$loglik - (-opt$value), 1e-3)
  expect_equal(fs$loglik, chol_ll(
    c(fs$beta, unlist(lapply(fs$Sigma, function(M) {
      L <- t(chol(M + diag(1e-300, 3))); L[lower.tri(L, diag = TRUE)] }))),
    small, c("y1", "y2", "y3")), tolerance = 1e-8)
})

test_that("a component matrix at the semi-definite boundary", {
  # C of rank one (perfect correlation), a C that is zero for trait 2, and
  # no C at all: the free maxima have an indefinite C
  # (seeds with an estimate on the boundary: about one sample in five of
  # rank1 has its maximum inside)
  cases <- list(rank1 = matrix(c(0.2, 0.2, 0.2, 0.2), 2), zero2 = diag(c(0.3, 0)),
                zero = diag(0, 2))
  seeds <- c(rank1 = 52, zero2 = 51, zero = 52)
  cn <- c("C[y1,y1]", "C[y1,y2]", "C[y2,y2]")
  A <- matrix(c(0.4, 0.1, 0.1, 0.4), 2); E <- matrix(c(0.3, 0.05, 0.05, 0.4), 2)
  for (nm in names(cases)) {
    d <- sim_twins_T(300, 300, A, cases[[nm]], E, seed = seeds[[nm]])
    fit <- kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity")
    free <- kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity",
                   method = "unconstrained")
    ev <- lapply(fit$Sigma, function(M) eigen(M, only.values = TRUE)$values)
    expect_true(all(unlist(ev) >= -1e-12), info = nm)
    expect_gte(free$loglik, fit$loglik - 1e-9)
    expect_identical(fit$route, "Cholesky", info = nm)
    # the estimate is singular, and the elements at a bound (a zero variance
    # and its covariance, or a correlation of +-1) have no standard error
    expect_lt(min(ev$C), 1e-10 * max(ev$C, 1e-300))
    at <- cn[fit$boundary[cn]]
    expect_gt(length(at), 0)
    expect_true(all(is.na(vcov(fit)[at, ])), info = nm)
    expect_true(all(is.finite(diag(vcov(fit))[!fit$boundary])), info = nm)
    # optim over the Cholesky factors from the Newton estimates cannot do better
    par <- c(fit$beta, unlist(lapply(fit$Sigma, function(M) {
      L <- t(chol(M + diag(1e-10, 2))); L[lower.tri(L, diag = TRUE)] })))
    opt <- optim(par, function(p) -chol_ll(p, d, c("y1", "y2")), method = "BFGS",
                 control = list(maxit = 1000, reltol = 1e-14))
    expect_gte(fit$loglik, -opt$value - 1e-6)
  }
})

test_that("unconstrained component matrices: a zero gradient even where one is indefinite", {
  A <- matrix(c(0.5, 0.2, 0.2, 0.5), 2); C <- diag(c(1e-4, 1e-4)); E <- diag(c(0.5, 0.5))
  d <- sim_twins_T(250, 250, A, C, E, seed = 61)
  d$y1[c(2, 9, 30)] <- NA
  fit <- kinFit(cbind(y1, y2) ~ x, data = d, id = "pair", zygosity = "zygosity",
                method = "unconstrained")
  expect_true(fit$converged)
  expect_identical(fit$method, "unconstrained")
  expect_false(any(fit$boundary))
  f <- function(th) ref_twin_llT(th, d, c("y1", "y2"), covs = "x")
  expect_equal(fit$loglik, f(coef(fit)), tolerance = 1e-12)
  se <- sqrt(diag(vcov(fit)))
  expect_lt(max(abs(cd_grad(f, unname(coef(fit)), h = 1e-6)) * se), 1e-4)
  # bounds = FALSE is the same fit
  fb <- kinFit(cbind(y1, y2) ~ x, data = d, id = "pair", zygosity = "zygosity", bounds = FALSE)
  expect_equal(coef(fb), coef(fit), tolerance = 1e-8)
})

test_that("standard errors: the inverse of the numerical Hessian of the plain-R likelihood", {
  A <- matrix(c(0.5, 0.2, 0.2, 0.5), 2); C <- diag(c(0.2, 0.2)); E <- diag(c(0.4, 0.3))
  d <- sim_twins_T(60, 60, A, C, E, slope = c(0.5, -0.5), seed = 71)
  d$y2[c(1, 8, 33, 120)] <- NA
  fit <- kinFit(cbind(y1, y2) ~ x, data = d, id = "pair", zygosity = "zygosity",
                method = "unconstrained", control = kinControl(tol = 1e-14))
  f <- function(th) ref_twin_llT(th, d, c("y1", "y2"), covs = "x")
  # central second differences with h = 1e-4 are good to about 1e-6 relative
  expect_equal(unname(vcov(fit)), solve(-cd_hess(f, unname(coef(fit)))), tolerance = 1e-4)
  expect_equal(unname(fit$hessian), cd_hess(f, unname(coef(fit))), tolerance = 1e-4)
})

test_that("two-trait fits from other starting values reach the same maximum", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                 C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 91)
  f <- function(...) kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity", ...)
  ref <- f()
  starts <- list(
    list_form = list(beta = c(3, -3), sigma = list(A = diag(2), C = diag(2), E = diag(2))),
    by_name = c("A[y1,y2]" = -0.5, "E[y1,y1]" = 5),
    previous = coef(ref) * 1.5)
  for (nm in names(starts)) {
    fit <- f(start = starts[[nm]])
    expect_true(fit$converged, info = nm)
    # both stop with a predicted gain below 1e-10: estimates agree to about
    # 1e-5 of their standard errors
    expect_equal(fit$loglik, ref$loglik, tolerance = 1e-9, info = nm)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-4, info = nm)
  }
  expect_error(f(start = c(1, 2, 3)), "'start' must give 11 values")
  expect_error(f(start = c("A[y2,y1]" = 0)), "'start' names 'A\\[y2,y1\\]', which is not a parameter")
})

test_that("an error in the first stage of a two-trait fit comes out with its own message", {
  A <- matrix(c(0.4, 0.1, 0.1, 0.4), 2); E <- matrix(c(0.3, 0.05, 0.05, 0.4), 2)
  # the free maximum has an indefinite C, so the fit goes on to the factors
  d <- sim_twins_T(300, 300, A, matrix(0.2, 2, 2), E, seed = 52)
  fit2 <- function(...) kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity", ...)
  ref <- fit2()
  expect_identical(ref$route, "Cholesky")
  # the third evaluation (inside the first stage) fails: a fault of the
  # evaluator, as a time limit of the user or a worker that died give one
  ns <- asNamespace("kinlik")
  count <- new.env()
  inject <- function(err) {
    count$n <- 0
    suppressMessages(trace("packed_eval", where = ns, print = FALSE,
                           tracer = bquote({ e <- .(count); e$n <- e$n + 1
                                             if (e$n == 3) stop(.(err)) })))
  }
  plain <- function() if (methods::is(get("packed_eval", envir = ns), "functionWithTrace"))
    suppressMessages(untrace("packed_eval", where = ns))
  on.exit(plain(), add = TRUE)
  inject(simpleError("reached elapsed time limit"))
  expect_error(fit2(), "^reached elapsed time limit$")
  # the end of a route (no finite log-likelihood at its start) is no fault:
  # the fit goes on by the other route to the same maximum
  inject(kinlik:::route_error("the log-likelihood cannot be evaluated at the starting values"))
  fit <- fit2()
  expect_gt(count$n, 3)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-10)
  plain()

  # a worker of a parallel fit whose evaluation fails: its error, not "the
  # workers stopped answering earlier in this fit" from the next stage
  cl <- local_workers(2)
  on.exit(stop_workers(cl), add = TRUE)
  parallel::clusterCall(cl[2], function() {
    assign(".kl_calls", 0, envir = globalenv())
    suppressMessages(trace("packed_eval", where = asNamespace("kinlik"), print = FALSE,
      tracer = quote({
        assign(".kl_calls", get(".kl_calls", envir = globalenv()) + 1, envir = globalenv())
        if (get(".kl_calls", envir = globalenv()) == 3) stop("worker fault")
      })))
    NULL
  })
  err <- tryCatch(fit2(cl = cl), error = conditionMessage)
  expect_match(err, "worker fault")
  expect_no_match(err, "stopped answering earlier")
})
