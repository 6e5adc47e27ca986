# Evaluation of the multivariate log-likelihood and its derivatives over
# packed groups of clusters (see pack_data()): clusters that share their
# kernels and their pattern of observed values share one covariance matrix,
# so one factorisation serves the whole group.
#
# Parameters theta, P = p T + J T (T + 1) / 2 of them: beta column-major
# (coefficients of trait 1, then trait 2, ...), then for every component j
# the lower triangle of Sigma_j, column-major.

# Index pairs (s, t), s >= t, of the lower triangle of a T x T matrix in
# column-major order.
vech_index <- function(T) {
  ix <- which(lower.tri(diag(T), diag = TRUE), arr.ind = TRUE)
  ix[order(ix[, 2L], ix[, 1L]), , drop = FALSE]
}

packed_eval <- function(groups, beta, sigma, what = 2L, nclusters = 0L)
  packed_eval_R(groups, beta, sigma, what, nclusters)

# Straight from the formulas, one cluster at a time.
packed_eval_R <- function(groups, beta, sigma, what = 2L, nclusters = 0L) {
  beta <- as.matrix(beta)
  p <- nrow(beta); T <- ncol(beta); J <- length(sigma)
  vi <- vech_index(T)
  nth <- nrow(vi)
  P <- p * T + J * nth
  ll <- 0
  g <- numeric(P); H <- matrix(0, P, P)
  S <- if (what >= 3L) matrix(0, P, nclusters) else NULL
  singular <- FALSE
  for (gr in groups) {
    m <- nrow(gr$y); cc <- ncol(gr$y); tr <- gr$trait
    D <- vector("list", J * nth)
    V <- matrix(0, m, m)
    for (j in seq_len(J)) for (q in seq_len(nth)) {
      s <- vi[q, 1L]; t <- vi[q, 2L]
      mask <- outer(tr, tr, function(a, b) (a == s & b == t) | (a == t & b == s))
      Dk <- gr$kern[[j]] * mask
      D[[(j - 1L) * nth + q]] <- Dk
      V <- V + sigma[[j]][s, t] * Dk
    }
    R <- tryCatch(chol(V), error = function(e) NULL)
    if (is.null(R)) { singular <- TRUE; next }
    Pm <- chol2inv(R)
    ldet <- 2 * sum(log(diag(R)))
    for (i in seq_len(cc)) {
      xi <- gr$x[, (i - 1L) * m + seq_len(m), drop = FALSE]      # p x m
      Z <- matrix(0, m, p * T)
      for (a in seq_len(m)) Z[a, (tr[a] - 1L) * p + seq_len(p)] <- xi[, a]
      r <- gr$y[, i] - drop(Z %*% as.vector(beta))
      w <- drop(Pm %*% r)
      ll <- ll - 0.5 * (m * log(2 * pi) + ldet + sum(r * w))
      if (what < 1L) next
      gi <- c(drop(crossprod(Z, w)),
              vapply(D, function(Dk) 0.5 * (sum(w * (Dk %*% w)) - sum(Pm * Dk)), numeric(1)))
      g <- g + gi
      if (!is.null(S)) S[, gr$cluster[i]] <- S[, gr$cluster[i]] + gi
      if (what < 2L) next
      ib <- seq_len(p * T); is <- p * T + seq_along(D)
      H[ib, ib] <- H[ib, ib] - crossprod(Z, Pm %*% Z)
      PD <- lapply(D, function(Dk) Pm %*% Dk)
      for (k in seq_along(D)) {
        hbk <- -drop(crossprod(Z, PD[[k]] %*% w))
        H[ib, is[k]] <- H[ib, is[k]] + hbk
        H[is[k], ib] <- H[is[k], ib] + hbk
        for (l in seq_along(D))
          H[is[k], is[l]] <- H[is[k], is[l]] + 0.5 * sum(t(PD[[k]]) * PD[[l]]) -
            sum(w * (D[[k]] %*% (PD[[l]] %*% w)))
      }
    }
  }
  if (singular) {
    ll <- -Inf; g[] <- NaN; H[] <- NaN
  }
  list(loglik = ll, gradient = if (what >= 1L) g, hessian = if (what >= 2L) H,
       scores = S, singular = singular)
}
