# Independent references for profile intervals: constrained maxima of the
# log-likelihood of two-trait fits found by optim() (BFGS) in a
# parametrisation of their own (log standard deviations and a fixed
# correlation, or Cholesky factors with one element fixed), and the
# statistic of the twin power calculation from its formula.

# Log-likelihood and gradient of a fit's packed data at theta (the
# evaluator is the likelihood; what is independent here is the optimiser
# and the parametrisation).
packed_ll <- function(fit, theta, what = 0L) {
  lay <- fit$layout; pack <- fit$pack
  if (any(!is.finite(theta))) return(list(loglik = -Inf))
  r <- kinlik:::packed_eval(pack$groups, kinlik:::lay_beta(theta, lay),
                            kinlik:::lay_sigma(theta, lay), what, pack$nclusters)
  if (isTRUE(r$singular)) r$loglik <- -Inf
  r
}

# The maximum of the log-likelihood of a two-trait fit with one quantity of
# component j held: kind "cor" (the correlation at v: sd exp(p) and the
# correlation v), "var" (Sigma_j[s, s] = v) or "cov" (Sigma_j[1, 2] = v),
# the other components as L L' with L free.  BFGS from `starts` perturbed
# copies of the fit's estimates (seeded), gradient by the chain rule
# through a central-difference Jacobian of theta(p).
twotrait_max <- function(fit, j, kind, v, s = 1, starts = 3, seed = 1) {
  lay <- fit$layout
  stopifnot(lay$T == 2L)
  p <- lay$p
  vi <- lay$vi
  S0 <- lapply(seq_len(lay$J), function(k) kinlik:::sigma_matrix(fit, k))
  lowc <- function(M) { e <- eigen(M, symmetric = TRUE); t(chol(e$vectors %*% (pmax(e$values, 1e-6 * max(e$values)) * t(e$vectors)))) }
  o <- if (kind == "var" && s == 2) c(2, 1) else c(1, 2)
  theta_of <- function(q) {
    beta <- q[seq_len(2 * p)]; k <- 2 * p
    Sig <- vector("list", lay$J)
    for (m in seq_len(lay$J)) {
      if (m == j) {
        if (kind == "cor") {
          sd <- exp(q[k + 1:2]); k <- k + 2
          Sig[[m]] <- diag(sd) %*% matrix(c(1, v, v, 1), 2) %*% diag(sd)
        } else {
          L <- matrix(0, 2, 2)
          if (kind == "var") L[1, 1] <- sqrt(v) else L[1, 1] <- exp(q[k + 1])
          if (kind == "var") { L[2, 1] <- q[k + 1]; L[2, 2] <- q[k + 2] } else {
            L[2, 1] <- v / L[1, 1]; L[2, 2] <- q[k + 2] }
          k <- k + 2
          M <- tcrossprod(L)
          Sig[[m]] <- M[o, o]
        }
      } else {
        L <- matrix(0, 2, 2); L[vi] <- q[k + 1:3]; k <- k + 3
        Sig[[m]] <- tcrossprod(L)
      }
    }
    kinlik:::lay_theta(beta, Sig, lay)
  }
  q0 <- c(lay_beta_vec <- fit$coefficients[seq_len(2 * p)])
  for (m in seq_len(lay$J)) {
    M <- S0[[m]]
    if (m == j) {
      if (kind == "cor") q0 <- c(q0, 0.5 * log(pmax(diag(M), 1e-8))) else {
        L <- lowc(M[o, o])
        q0 <- c(q0, if (kind == "var") L[2, ] else c(log(max(L[1, 1], 1e-4)), L[2, 2]))
      }
    } else q0 <- c(q0, lowc(M)[vi])
  }
  q0 <- unname(q0)
  f <- function(q) -packed_ll(fit, theta_of(q))$loglik
  gr <- function(q) {
    th <- theta_of(q)
    r <- packed_ll(fit, th, 1L)
    if (!is.finite(r$loglik)) return(rep(0, length(q)))
    Jm <- vapply(seq_along(q), function(i) {
      h <- 1e-7 * max(1, abs(q[i])); e <- replace(numeric(length(q)), i, h)
      (theta_of(q + e) - theta_of(q - e)) / (2 * h)
    }, numeric(length(th)))
    -drop(crossprod(Jm, r$gradient))
  }
  set.seed(seed)
  best <- -Inf
  for (k in seq_len(starts)) {
    qs <- if (k == 1L) q0 else q0 * stats::runif(length(q0), 0.7, 1.3)
    o1 <- stats::optim(qs, f, gr, method = "BFGS", control = list(maxit = 2000, reltol = 1e-15))
    best <- max(best, -o1$value)
  }
  best
}
