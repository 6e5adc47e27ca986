# Maximum-likelihood fitting of the variance-component model.
#
# One trait: the coefficients and the K variance components together, by
# Newton-Raphson on the analytic gradient and Hessian of the engine, with step
# halving and the components kept at or above zero (a component at zero whose
# gradient points below zero is held there while the others move).
#
# Two traits: each trait alone as above, then the K cross-covariances with
# the trait-specific parameters held, each kept within the bounds that make
# its 2 x 2 component matrix positive semi-definite.  Standard errors of that
# two-step estimate come from the sandwich of the stacked per-cluster scores,
# whose Jacobian needs the mixed second derivatives between the two steps.

#' Control settings of the fitter
#'
#' @param maxit the iteration limit (Newton steps).
#' @param tol convergence tolerance: the fit stops when the log-likelihood
#'   gain that the Newton step predicts, \code{t(g) solve(-H) g / 2} over the
#'   parameters not held at a bound, falls below \code{tol}.  The criterion is
#'   in log-likelihood units and does not depend on the scale of the data.
#' @param maxHalving the largest number of step halvings in one iteration.
#' @param trace print the log-likelihood at each iteration.
#' @return A list of the settings.
#' @examples
#' kinControl(tol = 1e-10)
#' @export
kinControl <- function(maxit = 100L, tol = 1e-10, maxHalving = 30L, trace = FALSE) {
  if (!is.numeric(maxit) || length(maxit) != 1L || maxit < 0) stop("'maxit' must be a count")
  if (!is.numeric(tol) || length(tol) != 1L || !(tol > 0)) stop("'tol' must be positive")
  if (!is.numeric(maxHalving) || length(maxHalving) != 1L || maxHalving < 0)
    stop("'maxHalving' must be a count")
  list(maxit = as.integer(maxit), tol = tol, maxHalving = as.integer(maxHalving),
       trace = isTRUE(trace))
}

#' Fit a family or twin variance-component model by maximum likelihood
#'
#' Fits, for one trait, the coefficients \code{beta} and the variance
#' components \code{sigma_j} of the model in which the trait values of a
#' cluster are normal with mean \code{X beta} and covariance
#' \code{sum_j sigma_j K_j} (see \code{\link{kinData}} for the kernels
#' \code{K_j}).  For two traits it fits each trait alone and then the
#' cross-trait covariances of the components, which give the genetic and
#' environmental correlations.
#'
#' @section Algorithm:
#' Newton-Raphson on the log-likelihood with the analytic gradient and
#' Hessian of \code{\link{computeDeriv}}, starting from the least-squares
#' coefficients and the residual variance split equally among the
#' components.  Each step is halved until the log-likelihood increases
#' enough (an Armijo condition); where the Hessian is not negative definite
#' the step uses its absolute eigenvalues.  Variance components are kept at
#' or above zero: a step that would take one below zero stops it at zero, and
#' a component at zero whose gradient points below zero is held there (it is
#' reported as on the boundary).  The fit has converged when the gain that a
#' full Newton step predicts is below \code{control$tol}; the number of
#' iterations and the reason for stopping are reported.
#'
#' With two traits, the cross-covariance \code{sigma_12,j} of component
#' \code{j} is fitted with the trait-specific coefficients and variances held
#' at their single-trait estimates, within \code{|sigma_12,j| <=
#' sqrt(sigma_1,j sigma_2,j)}.  The correlation of component \code{j} is
#' \code{sigma_12,j / sqrt(sigma_1,j sigma_2,j)} (\code{"A"}: the genetic
#' correlation; \code{"C"}, \code{"E"}: environmental correlations).
#'
#' @section Standard errors:
#' One trait: from the inverse of the negative Hessian at the estimates (the
#' observed information).  Parameters held at a bound are treated as fixed:
#' their rows and columns of \code{vcov} are zero and \code{summary} shows no
#' standard error for them.  Two traits: \code{vcov} is the sandwich
#' (robust) covariance of the whole two-step estimate, from the per-cluster
#' scores of both steps and the Hessians and mixed second derivatives
#' (\code{"dP1dS"}, \code{"dP2dS"}) of \code{\link{computeDeriv}}; the
#' correlations' standard errors follow from it by the delta method.
#'
#' @section Several machines:
#' Clusters are independent, so the log-likelihood and its derivatives are
#' sums over them.  With \code{cl}, a cluster from
#' \code{parallel::makeCluster()} (socket clusters reach other machines), the
#' clusters are split into one chunk per worker, sent once, and every
#' evaluation sums the workers' parts.  The workers must be able to load
#' kinlik; \code{parallel::clusterCall(cl, .libPaths, .libPaths())} gives
#' them this session's library paths.  The result equals the single-process
#' fit up to the order of floating-point sums.
#'
#' @param x a \code{"kinData"} object (\code{\link{kinData}},
#'   \code{\link{kinLists}}), or a formula, in which case \code{x} and
#'   \code{...} are passed to \code{\link{kinData}}.
#' @param ... arguments of \code{\link{kinData}} when \code{x} is a formula.
#' @param start starting values for one trait: a list with \code{beta} and
#'   \code{sigma}, or one vector of both in that order.
#' @param cl optional cluster from \code{parallel::makeCluster()} whose
#'   workers evaluate chunks of clusters.
#' @param control settings from \code{\link{kinControl}}.
#' @return One trait: an object of class \code{"kinFit"} with methods
#'   \code{print}, \code{summary}, \code{coef}, \code{vcov}, \code{logLik}
#'   (and so \code{AIC}, \code{BIC}), \code{nobs}, \code{anova} and
#'   \code{\link{heritability}}.  Its elements include \code{beta},
#'   \code{sigma}, \code{loglik}, \code{iterations}, \code{converged},
#'   \code{message}, \code{boundary} (components held at zero) and
#'   \code{time} (seconds).  A fit that stops before it converges (iteration
#'   limit, or no increase found by step halving) gives a warning.
#'
#'   Two traits: an object of class \code{"kinFitBivariate"} with elements
#'   \code{fits} (the two single-trait \code{"kinFit"} objects),
#'   \code{cross} (the cross-covariances), \code{correlation} (a table of
#'   the component correlations with standard errors), \code{loglik} (the
#'   two-trait log-likelihood at the estimates) and methods \code{print},
#'   \code{summary}, \code{coef}, \code{vcov} and \code{heritability}.
#' @seealso \code{\link{kinData}}, \code{\link{heritability}},
#'   \code{\link{kinPath}}, \code{\link{simTwins}}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3,
#'                intercept = 1, slope = 0.5, seed = 1)
#' fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' fit
#' summary(fit)
#' heritability(fit)
#'
#' # is C needed?  A model without it, compared by a likelihood-ratio test
#' ae <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
#'              components = c("A", "E"))
#' anova(ae, fit)
#' AIC(ae, fit)
#'
#' # two traits: genetic and environmental correlations
#' tw2 <- simTwins(nMZ = 300, nDZ = 300,
#'                 A = matrix(c(0.5, 0.3, 0.3, 0.6), 2), C = diag(c(0.2, 0.1)),
#'                 E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 2)
#' fit2 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity")
#' fit2
#'
#' # the same fit with two worker processes
#' cl <- parallel::makeCluster(2)
#' parallel::clusterCall(cl, .libPaths, .libPaths())
#' fitp <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", cl = cl)
#' parallel::stopCluster(cl)
#' all.equal(coef(fitp), coef(fit))
#' @export
kinFit <- function(x, ..., start = NULL, cl = NULL, control = kinControl()) {
  call <- match.call()
  if (inherits(x, "formula")) x <- kinData(x, ...)
  else if (length(list(...)))
    stop("extra arguments are only used when 'x' is a formula", call. = FALSE)
  if (!inherits(x, "kinData"))
    stop("'x' must be a \"kinData\" object or a formula", call. = FALSE)
  control <- do.call(kinControl, control)
  t0 <- proc.time()[["elapsed"]]
  if (length(x$traits) == 1L) {
    fit <- fit_trait(x, 1L, start, cl, control)
  } else {
    if (!is.null(start)) warning("'start' is ignored for two traits", call. = FALSE)
    fit <- fit_bivariate(x, cl, control)
  }
  fit$call <- call
  fit$time <- proc.time()[["elapsed"]] - t0
  if (!fit$converged)
    warning("the fit did not converge: ", fit$message,
            "; see kinControl() for the iteration limit", call. = FALSE)
  fit
}

# Clusters without observations contribute nothing; they are left out of the
# evaluations, and their per-cluster scores are zero.
subset_lists <- function(L, use) lapply(L, function(x) if (length(x)) x[use] else x)
full_scores <- function(S, use) {
  out <- matrix(0, nrow(S), length(use))
  out[, use] <- S
  out
}

# Sigma list of one block from the vector of K variances.
sigma_list <- function(s) lapply(s, function(v) matrix(v, 1L, 1L))

fit_trait <- function(kd, t, start, cl, control) {
  L <- modelLists(kd, t)
  p <- length(kd$coefNames); K <- length(kd$components)
  theta0 <- start_values(L, p, K, start)
  use <- lengths(L$yList1) > 0L
  ev <- make_evaluator(subset_lists(L, use), cl)
  on.exit(ev$close(), add = TRUE)
  ip <- seq_len(p); is <- p + seq_len(K)
  fn <- function(th) ev$ll(matrix(th[ip], p, 1L), sigma_list(th[is]))
  dh <- function(th) {
    d <- ev$deriv(matrix(th[ip], p, 1L), sigma_list(th[is]))
    list(g = rowSums(d$dPar), H = d$d2Par, scores = full_scores(d$dPar, use),
         singular = d$singular)
  }
  names(theta0) <- c(kd$coefNames, kd$components)
  res <- newton_box(theta0, fn, dh, lower = c(rep(-Inf, p), rep(0, K)),
                    upper = rep(Inf, p + K), control = control)
  theta <- res$theta
  held <- !res$free
  V <- information_inverse(res$H, res$free)
  dimnames(V) <- list(names(theta), names(theta))
  structure(list(
    coefficients = theta, beta = theta[ip], sigma = theta[is], vcov = V,
    loglik = res$value, df = p + K, nobs = kd$nobs[[t]], nclusters = length(kd$ids),
    trait = kd$traits[t], components = kd$components, coefNames = kd$coefNames,
    boundary = stats::setNames(held[is], kd$components),
    gradient = res$g, hessian = res$H, scores = res$scores,
    iterations = res$iterations, converged = res$converged, message = res$message,
    gain = res$gain, tol = control$tol, workers = ev$workers, type = kd$type),
    class = "kinFit")
}

# Least-squares coefficients and the residual variance split equally.
start_values <- function(L, p, K, start) {
  if (!is.null(start)) {
    th <- if (is.list(start)) c(start$beta, start$sigma) else start
    if (!is.numeric(th) || length(th) != p + K || anyNA(th))
      stop(sprintf("'start' must give %d coefficient%s and %d variance component%s",
                   p, plural(p), K, plural(K)), call. = FALSE)
    if (any(th[p + seq_len(K)] < 0)) stop("starting variance components must be >= 0",
                                          call. = FALSE)
    return(as.numeric(th))
  }
  X <- do.call(rbind, L$xList1); y <- unlist(L$yList1)
  q <- qr(X)
  b <- qr.coef(q, y)
  v <- mean(qr.resid(q, y)^2)
  c(b, rep(v / K, K))
}

# Inverse of the observed information over the free parameters; rows and
# columns of parameters held at a bound are zero.
information_inverse <- function(H, free) {
  V <- matrix(0, nrow(H), ncol(H))
  if (any(free)) {
    I <- -H[free, free, drop = FALSE]
    Vi <- tryCatch(solve(I), error = function(e) NULL)
    if (is.null(Vi) || any(diag(Vi) < 0)) {
      warning("the information matrix at the estimates is not positive definite; ",
              "standard errors are not available", call. = FALSE)
      Vi <- matrix(NA_real_, sum(free), sum(free))
    }
    V[free, free] <- Vi
  }
  V
}

# Newton-Raphson ascent within box bounds.  fn(theta) gives list(value,
# singular); dh(theta) list(g, H, singular, ...).  Returns the estimates, the
# derivatives at them, the free (not held) parameters and how it stopped.
newton_box <- function(theta, fn, dh, lower, upper, control) {
  feasible <- function(f) is.finite(f$value) && !f$singular
  f <- fn(theta)
  if (!feasible(f))
    stop("the log-likelihood cannot be evaluated at the starting values",
         if (f$singular) " (a cluster covariance matrix is singular)", call. = FALSE)
  it <- 0L
  converged <- FALSE
  repeat {
    d <- dh(theta)
    g <- d$g; H <- d$H
    if (any(!is.finite(g)) || any(!is.finite(H)))
      stop("the derivatives are not finite at iteration ", it, call. = FALSE)
    held <- (theta <= lower & g <= 0) | (theta >= upper & g >= 0)
    free <- !held
    step <- numeric(length(theta))
    if (any(free)) step[free] <- ascent_step(g[free], H[free, free, drop = FALSE])
    gain <- sum(g[free] * step[free]) / 2
    if (control$trace)
      cat(sprintf("iteration %d: log-likelihood %.10g, predicted gain %.3g\n", it, f$value, gain))
    if (gain < control$tol) {
      converged <- TRUE
      message <- sprintf("predicted gain %.2g < tol %.2g", gain, control$tol)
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
      cand <- pmin(pmax(theta + t * step, lower), upper)
      fc <- fn(cand)
      if (feasible(fc) && fc$value >= f$value + 1e-4 * max(0, sum(g * (cand - theta)))) {
        accepted <- TRUE
        break
      }
      t <- t / 2
    }
    if (!accepted) {
      message <- sprintf("no increase after %d step halvings (predicted gain %.2g)",
                         control$maxHalving, gain)
      break
    }
    theta <- cand
    f <- fc
  }
  if (d$singular)
    warning("a cluster covariance matrix is singular at the estimates", call. = FALSE)
  names(g) <- names(theta)
  dimnames(H) <- list(names(theta), names(theta))
  list(theta = theta, value = f$value, g = g, H = H, scores = d$scores, free = free,
       iterations = it, converged = converged, message = message, gain = gain)
}

# Newton step for maximising: solve (-H) s = g; where -H is not positive
# definite, use its absolute eigenvalues, which keeps s an ascent direction.
ascent_step <- function(g, H) {
  M <- -(H + t(H)) / 2
  R <- tryCatch(chol(M), error = function(e) NULL)
  if (!is.null(R)) return(backsolve(R, forwardsolve(t(R), g)))
  e <- eigen(M, symmetric = TRUE)
  lam <- pmax(abs(e$values), 1e-8 * max(abs(e$values), 1e-300))
  drop(e$vectors %*% (crossprod(e$vectors, g) / lam))
}

fit_bivariate <- function(kd, cl, control) {
  fits <- lapply(1:2, function(t) fit_trait(kd, t, NULL, cl, control))
  names(fits) <- kd$traits
  p <- length(kd$coefNames); K <- length(kd$components)
  L <- modelLists(kd, 1:2)
  s1 <- fits[[1L]]$sigma; s2 <- fits[[2L]]$sigma
  beta <- cbind(fits[[1L]]$beta, fits[[2L]]$beta)
  # Only clusters with values of both traits depend on the cross-covariances;
  # the others add their single-trait log-likelihood, a constant here.
  n1 <- lengths(L$yList1); n2 <- lengths(L$yList2)
  use <- n1 > 0L & n2 > 0L
  if (!any(use))
    stop("no cluster has values of both traits; the cross-covariances cannot be estimated",
         call. = FALSE)
  only <- function(t, keep) {
    if (!any(keep)) return(0)
    eval_ll(subset_lists(modelLists(kd, t), keep), matrix(beta[, t], ncol = 1L),
            sigma_list(if (t == 1L) s1 else s2))$value
  }
  rest <- only(1L, n1 > 0L & n2 == 0L) + only(2L, n2 > 0L & n1 == 0L)
  ev <- make_evaluator(subset_lists(L, use), cl)
  on.exit(ev$close(), add = TRUE)
  sig2 <- function(s12) Map(function(a, b, c) matrix(c(a, 0, c, b), 2L, 2L), s1, s2, s12)
  bound <- sqrt(s1 * s2)
  fn <- function(s12) {
    f <- ev$ll(beta, sig2(s12))
    f$value <- f$value + rest
    f
  }
  last <- NULL
  dh <- function(s12) {
    d <- ev$deriv(beta, sig2(s12))
    last <<- d
    list(g = rowSums(d$dPar), H = d$d2Par, scores = full_scores(d$dPar, use),
         singular = d$singular)
  }
  s0 <- stats::setNames(rep(0, K), kd$components)
  res <- newton_box(s0, fn, dh, lower = -bound, upper = bound, control = control)
  s12 <- res$theta

  # Sandwich covariance of (beta1, sigma1, beta2, sigma2, sigma12): scores of
  # the three estimating equations per cluster, and their Jacobian, which is
  # block lower-triangular (the single-trait steps do not see sigma12).
  n1 <- p + K                      # parameters of one trait
  idx3 <- 2L * n1 + seq_len(K)
  J <- matrix(0, 2L * n1 + K, 2L * n1 + K)
  J[seq_len(n1), seq_len(n1)] <- fits[[1L]]$hessian
  J[n1 + seq_len(n1), n1 + seq_len(n1)] <- fits[[2L]]$hessian
  J[idx3, seq_len(n1)] <- t(last$dP1dS)
  J[idx3, n1 + seq_len(n1)] <- t(last$dP2dS)
  J[idx3, idx3] <- res$H
  S <- rbind(fits[[1L]]$scores, fits[[2L]]$scores, res$scores)
  free <- c(c(rep(TRUE, p), !fits[[1L]]$boundary), c(rep(TRUE, p), !fits[[2L]]$boundary),
            res$free)
  nm <- c(paste0(kd$traits[1L], ":", names(fits[[1L]]$coefficients)),
          paste0(kd$traits[2L], ":", names(fits[[2L]]$coefficients)),
          paste0("cov:", kd$components))
  V <- matrix(0, length(nm), length(nm), dimnames = list(nm, nm))
  Ji <- tryCatch(solve(J[free, free, drop = FALSE]), error = function(e) NULL)
  if (is.null(Ji)) {
    warning("the two-trait information is singular; standard errors are not available",
            call. = FALSE)
    V[free, free] <- NA_real_
  } else {
    B <- tcrossprod(S[free, , drop = FALSE])
    V[free, free] <- Ji %*% B %*% t(Ji)
  }
  est <- c(fits[[1L]]$coefficients, fits[[2L]]$coefficients, s12)
  names(est) <- nm

  # Component correlations and their delta-method standard errors.
  cor_tab <- t(vapply(seq_len(K), function(j) {
    if (!(bound[j] > 0)) return(c(NA_real_, NA_real_))
    r <- s12[j] / bound[j]
    pos <- c(p + j, n1 + p + j, 2L * n1 + j)
    gr <- c(-r / (2 * s1[j]), -r / (2 * s2[j]), 1 / bound[j])
    c(r, sqrt(max(0, drop(t(gr) %*% V[pos, pos] %*% gr))))
  }, numeric(2)))
  dimnames(cor_tab) <- list(kd$components, c("Estimate", "Std. Error"))
  cor_tab <- as.data.frame(cor_tab)
  cor_tab$Estimate[!is.finite(cor_tab$Estimate)] <- NA_real_
  structure(list(
    fits = fits, cross = s12, correlation = cor_tab, coefficients = est, vcov = V,
    loglik = res$value, traits = kd$traits, components = kd$components,
    coefNames = kd$coefNames, crossBoundary = stats::setNames(!res$free, kd$components),
    iterations = res$iterations, converged = res$converged && all(vapply(fits, `[[`,
                                                                         logical(1), "converged")),
    message = res$message, nobs = sum(kd$nobs), nclusters = length(kd$ids),
    workers = ev$workers, type = kd$type),
    class = "kinFitBivariate")
}
