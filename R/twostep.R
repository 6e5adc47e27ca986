# The two-step fit of two traits (method = "two-step"): each trait alone by
# Newton-Raphson with its components at or above zero, then the K
# cross-covariances with the trait-specific parameters held, each kept within
# the bounds that make its 2 x 2 component matrix positive semi-definite.
# Standard errors of the two-step estimate come from the sandwich of the
# stacked per-cluster scores, whose Jacobian needs the mixed second
# derivatives between the two steps; the engine's per-cluster entry points
# give all of these (computeLL, computeDeriv over the per-cluster lists).

fit_twostep <- function(kd, cl, control) {
  fits <- lapply(1:2, function(t) twostep_trait(kd, t, cl, control))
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
  ev <- make_evaluator(subset_lists(L, use), cl, control)
  on.exit(ev$close(), add = TRUE)
  sig2 <- function(s12) Map(function(a, b, c) matrix(c(a, 0, c, b), 2L, 2L), s1, s2, s12)
  bound <- sqrt(s1 * s2)
  fn <- function(s12) {
    f <- ev$ll(beta, sig2(s12))
    f$value <- f$value + rest
    f
  }
  dh <- function(s12) {
    d <- ev$deriv(beta, sig2(s12))
    list(g = rowSums(d$dPar), H = d$d2Par, scores = full_scores(d$dPar, use),
         singular = d$singular, d = d)
  }
  s0 <- stats::setNames(rep(0, K), kd$components)
  res <- twostep_newton(s0, fn, dh, lower = -bound, upper = bound, control = control)
  s12 <- res$theta
  last <- res$d
  # The engine prints a line for every singular system it meets; those lines
  # were captured, and one warning per fit says what they meant.
  nsing <- res$nsingular + sum(vapply(fits, `[[`, 0L, "nsingular"))
  if (res$singular || any(vapply(fits, `[[`, TRUE, "singular")))
    warning("a cluster covariance matrix is singular at the estimates", call. = FALSE)
  else if (nsing > 0L)
    warning(sprintf(paste("the engine found a singular cluster covariance matrix at %d trial",
                          "point%s of the fit; %s treated as infeasible"),
                    nsing, plural(nsing), if (nsing == 1L) "it was" else "they were"),
            call. = FALSE)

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
  V <- matrix(NA_real_, length(nm), length(nm), dimnames = list(nm, nm))
  # Equilibrated inverse of the Jacobian: scale rows and columns by the
  # square roots of its diagonal, so the units of the traits do not decide
  # whether it counts as singular.
  Jf <- J[free, free, drop = FALSE]
  dj <- sqrt(abs(diag(Jf)))
  dj[!(dj > 0)] <- 1
  Ji <- tryCatch(solve(Jf / outer(dj, dj)), error = function(e) NULL)
  if (is.null(Ji)) {
    warning("the two-trait information is singular; standard errors are not available",
            call. = FALSE)
  } else {
    Ji <- Ji / outer(dj, dj)
    B <- tcrossprod(S[free, , drop = FALSE])
    V[free, free] <- Ji %*% B %*% t(Ji)
  }
  est <- c(fits[[1L]]$coefficients, fits[[2L]]$coefficients, s12)
  names(est) <- nm

  # Component correlations and their delta-method standard errors; none
  # where the correlation is held at +1 or -1 or a variance at 0.
  cor_tab <- t(vapply(seq_len(K), function(j) {
    if (!(bound[j] > 0)) return(c(NA_real_, NA_real_))
    r <- s12[j] / bound[j]
    pos <- c(p + j, n1 + p + j, 2L * n1 + j)
    gr <- c(-r / (2 * s1[j]), -r / (2 * s2[j]), 1 / bound[j])
    Vp <- V[pos, pos]
    if (anyNA(Vp)) return(c(r, NA_real_))
    c(r, sqrt(max(0, drop(t(gr) %*% Vp %*% gr))))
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
    workers = ev$workers, type = kd$type, method = "two-step", control = control),
    class = "kinFitBivariate")
}

# One trait on the per-cluster lists: the first step of the two-step fit, with
# the per-cluster scores its sandwich needs.
twostep_trait <- function(kd, t, cl, control) {
  L <- modelLists(kd, t)
  p <- length(kd$coefNames); K <- length(kd$components)
  X <- do.call(rbind, L$xList1); y <- unlist(L$yList1)
  q <- qr(X)
  theta0 <- c(qr.coef(q, y), rep(mean(qr.resid(q, y)^2) / K, K))
  use <- lengths(L$yList1) > 0L
  ev <- make_evaluator(subset_lists(L, use), cl, control)
  on.exit(ev$close(), add = TRUE)
  ip <- seq_len(p); is <- p + seq_len(K)
  fn <- function(th) ev$ll(matrix(th[ip], p, 1L), sigma_list(th[is]))
  dh <- function(th) {
    d <- ev$deriv(matrix(th[ip], p, 1L), sigma_list(th[is]))
    list(g = rowSums(d$dPar), H = d$d2Par, scores = full_scores(d$dPar, use),
         singular = d$singular)
  }
  names(theta0) <- c(kd$coefNames, kd$components)
  res <- twostep_newton(theta0, fn, dh, lower = c(rep(-Inf, p), rep(0, K)),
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
    gain = res$gain, tol = control$tol, workers = ev$workers, type = kd$type,
    singular = res$singular, nsingular = res$nsingular),
    class = "kinFit")
}

# The Newton core over fn(theta) -> list(value, singular) and dh(theta) ->
# list(g, H, scores, singular, ...): a singular point is infeasible.
twostep_newton <- function(theta, fn, dh, lower, upper, control) {
  nm <- names(theta)
  nsing <- 0L
  f1 <- function(th, what) {
    f <- fn(th)
    if (!is.finite(f$value) || isTRUE(f$singular)) {
      nsing <<- nsing + 1L
      return(list(value = -Inf, singular = TRUE))
    }
    if (what == 0L) return(list(value = f$value, singular = FALSE))
    d <- dh(th)
    d$value <- f$value
    d
  }
  res <- newton_core(theta, f1, lower, upper, rep(TRUE, length(theta)), control)
  theta <- stats::setNames(res$psi, nm)
  g <- stats::setNames(res$g, nm)
  H <- res$H
  dimnames(H) <- list(nm, nm)
  list(theta = theta, value = res$value, g = g, H = H, scores = res$scores, d = res$d,
       free = !res$held, iterations = res$iterations, converged = res$converged,
       message = res$message, gain = res$gain, singular = isTRUE(res$singular),
       nsingular = nsing)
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
