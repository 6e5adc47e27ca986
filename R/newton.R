# The Newton core every route of the fitter maximises with, and the
# equilibrated inverses of the information.
#
# The core works in a parametrisation psi of its own, theta = phi(psi)
# (identity on free parameters, Cholesky factors of component matrices, or a
# caller's map; param.R): gradient J'g and Hessian J'HJ + sum_k g_k d2phi_k,
# box bounds on psi, step halving and absolute eigenvalues where -H is not
# positive definite.

# fn(psi, what) gives list(value, g, H, ...) with g and H (when what >= 1 and
# >= 2) in psi; value -Inf marks an infeasible point.  `active` marks the
# parameters that are estimated (the others stay at their start).  A parameter
# at a bound whose gradient points outward is held there for the iteration.
# Returns the final point, the evaluation at it (all of fn's fields), which
# parameters were held, and how it stopped.
newton_core <- function(psi, fn, lower, upper, active, control) {
  psi <- pmin(pmax(psi, lower), upper)
  cur <- fn(psi, 2L)
  if (!is.finite(cur$value))
    stop(route_error(paste0("the log-likelihood cannot be evaluated at the starting values",
         if (isTRUE(cur$singular)) " (a cluster covariance matrix is not positive definite)"
         else if (isTRUE(cur$infeasible)) " (a component matrix is not positive semi-definite)")))
  it <- 0L
  rise <- Inf
  converged <- FALSE
  n <- length(psi)
  repeat {
    g <- cur$g; H <- cur$H
    if (any(!is.finite(g)) || any(!is.finite(H)))
      stop(route_error(paste("the derivatives are not finite at iteration", it)))
    held <- !active | (psi <= lower & g <= 0) | (psi >= upper & g >= 0)
    free <- !held
    step <- numeric(n)
    if (any(free)) step[free] <- ascent_step(g[free], H[free, free, drop = FALSE])
    gain <- sum(g[free] * step[free]) / 2
    if (control$trace)
      cat(sprintf("iteration %d: log-likelihood %.12g, predicted gain %.3g\n", it,
                  cur$value, gain))
    if (gain < control$tol) {
      converged <- TRUE
      message <- sprintf("predicted gain %.2g < tol %.2g", gain, control$tol)
      break
    }
    # The last step was taken but changed the log-likelihood by no more than
    # its rounding, and the gain left is of that size too: further steps
    # only move within the noise of the sums (a tol below the rounding of a
    # log-likelihood of -5e5 would otherwise run to the iteration limit).
    if (it > 0L && gain < rounding(cur$value) && rise <= rounding(cur$value)) {
      converged <- TRUE
      message <- sprintf("predicted gain %.2g at the rounding of the log-likelihood", gain)
      break
    }
    if (it >= control$maxit) {
      message <- sprintf("iteration limit %d reached (predicted gain %.2g)", control$maxit, gain)
      break
    }
    it <- it + 1L
    t <- 1
    accepted <- FALSE
    for (h in 0:control$maxHalving) {
      cand <- pmin(pmax(psi + t * step, lower), upper)
      cand[held] <- psi[held]
      fc <- fn(cand, if (h == 0L) 2L else 0L)
      if (is.finite(fc$value) &&
          fc$value >= cur$value + 1e-4 * max(0, sum(g * (cand - psi)))) {
        accepted <- TRUE
        break
      }
      t <- t / 2
    }
    if (!accepted) {
      # A predicted gain within the rounding of the log-likelihood itself
      # cannot be realised: the point is as good as double precision allows.
      if (gain < rounding(cur$value)) {
        converged <- TRUE
        message <- sprintf("predicted gain %.2g at the rounding of the log-likelihood", gain)
      } else {
        message <- sprintf("no increase after %d step halvings (predicted gain %.2g)",
                           control$maxHalving, gain)
      }
      break
    }
    if (is.null(fc$H)) fc <- fn(cand, 2L)
    rise <- fc$value - cur$value
    psi <- cand
    cur <- fc
  }
  c(list(psi = psi, held = held, iterations = it, converged = converged,
         message = message, gain = gain), cur)
}

# A refit that may fail where a point is infeasible (profiles, bootstrap
# replicates): NULL for an error of the model, but a time limit (R's or a
# piece's of kin_map()) is the user's and goes through with its message.
refit_or_null <- function(expr)
  tryCatch(suppressWarnings(expr), error = function(e) {
    if (grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
    NULL
  })

# The rounding of a log-likelihood of this size: its sums carry about 1e3
# units in the last place.
rounding <- function(value) 1e3 * .Machine$double.eps * max(1, abs(value))

# The error of a route that cannot go on from where it is (no finite
# log-likelihood at its start, derivatives that are not finite), of class
# "kinlik_route": a fitter with another route may catch it and take that one.
# Any other error (a worker that stopped, a time limit, a fault) is not of
# this class and goes through with its own message.
route_error <- function(message)
  structure(class = c("kinlik_route", "error", "condition"),
            list(message = message, call = NULL))

# Newton step for maximising: solve (-H) s = g; where -H is not positive
# definite, use its absolute eigenvalues, which keeps s an ascent direction.
# The system is equilibrated first so that badly scaled parameters do not
# decide the factorisation.
ascent_step <- function(g, H) {
  M <- -(H + t(H)) / 2
  d <- equilibrate(M)
  Ms <- M / outer(d, d)
  gs <- g / d
  R <- tryCatch(chol(Ms), error = function(e) NULL)
  if (!is.null(R) && min(diag(R))^2 > 1e-14)
    return(backsolve(R, forwardsolve(t(R), gs, upper.tri = FALSE)) / d)
  e <- eigen(Ms, symmetric = TRUE)
  lam <- pmax(abs(e$values), 1e-8 * max(abs(e$values), 1e-300))
  drop(e$vectors %*% (crossprod(e$vectors, gs) / lam)) / d
}

# Equilibration of a square matrix M by the square roots of its diagonal:
# the scaled matrix M / outer(d, d) has unit diagonal, so its conditioning
# reflects the correlations of the parameters and not their units.  d is 1
# where the diagonal is 0.
equilibrate <- function(M) {
  d <- sqrt(abs(diag(M)))
  d[!(d > 0)] <- 1
  d
}

# Inverse of M through its equilibrated form; NULL where that is singular.
equilibrated_inverse <- function(M) {
  d <- equilibrate(M)
  Mi <- tryCatch(solve(M / outer(d, d)), error = function(e) NULL)
  if (is.null(Mi)) NULL else Mi / outer(d, d)
}

# Inverse of the information -H over the free parameters, by the Cholesky
# factor of its equilibrated form.  Rows and columns of other parameters are
# NA.  Where the information is singular: with `pseudo`, the inverse on the
# directions the data inform (the eigenvectors of the equilibrated
# information above 1e-10 of a unit diagonal), with attribute "null", the
# other eigenvectors (P x k, zero for parameters not free; in the
# equilibrated coordinates z = d theta, d attribute "scale"); without, NA
# and a warning.
information_inverse <- function(H, free, pseudo = FALSE) {
  n <- nrow(H)
  V <- matrix(NA_real_, n, n)
  if (!any(free)) return(V)
  I <- -(H[free, free, drop = FALSE] + t(H[free, free, drop = FALSE])) / 2
  R <- NULL
  d <- equilibrate(I)
  if (all(is.finite(diag(I))) && all(diag(I) > 0)) {
    R <- tryCatch(chol(I / outer(d, d)), error = function(e) NULL)
    if (!is.null(R) && min(diag(R))^2 < 1e-14) R <- NULL
  }
  if (is.null(R)) {
    if (pseudo && all(is.finite(I))) return(pseudo_inverse(I, d, free))
    warning("the information matrix at the estimates is singular; ",
            "standard errors are not available", call. = FALSE)
    return(V)
  }
  V[free, free] <- chol2inv(R) / outer(d, d)
  V
}

pseudo_inverse <- function(I, d, free) {
  n <- length(free)
  e <- eigen(I / outer(d, d), symmetric = TRUE)
  null <- e$values < 1e-10
  if (!any(null)) null[length(null)] <- TRUE
  U <- e$vectors[, !null, drop = FALSE]
  V <- matrix(NA_real_, n, n)
  V[free, free] <- (U %*% (t(U) / e$values[!null])) / outer(d, d)
  Z <- matrix(0, n, sum(null))
  Z[free, ] <- e$vectors[, null, drop = FALSE]
  sc <- rep(1, n); sc[free] <- d
  structure(V, null = Z, scale = sc)
}
