# Seeded data and plain-R references for the evaluator's groups with kernels
# per cluster (kcol), its REML terms and its sufficient statistics.  The
# references build V for every cluster from the formulas (helper-packed.R's
# packed_eval_R does the derivatives).

kl_eval <- function(groups, beta, sigma, what = 2L, nclusters = 0L)
  .Call("kl_packed_eval", groups, beta, sigma, what, nclusters, PACKAGE = "kinlik")

# A kcol group as the groups of one cluster each that packed_eval_R reads:
# cluster i gets the kernels kcol[, , J (i - 1) + 1:J].
kcol_as_groups <- function(g, J) {
  m <- nrow(g$y)
  kc <- array(g$kcol, c(m, m, J * ncol(g$y)))
  lapply(seq_len(ncol(g$y)), function(i)
    list(y = g$y[, i, drop = FALSE], x = g$x[, (i - 1L) * m + seq_len(m), drop = FALSE],
         trait = g$trait,
         kern = lapply(seq_len(J), function(j) matrix(kc[, , J * (i - 1L) + j], m, m)),
         cluster = g$cluster[i]))
}
split_kcol <- function(groups, J)
  unlist(lapply(groups, function(g) if (is.null(g$kcol)) list(g) else kcol_as_groups(g, J)),
         recursive = FALSE)
kcol_eval_R <- function(groups, beta, sigma, what = 2L, nclusters = 0L)
  packed_eval_R(split_kcol(groups, length(sigma)), beta, sigma, what, nclusters)

# A shared-kernel group with its kernels repeated for every cluster as kcol.
as_kcol <- function(g) {
  g$kcol <- array(rep(unlist(g$kern), ncol(g$y)),
                  c(nrow(g$y), nrow(g$y), length(g$kern) * ncol(g$y)))
  g$kern <- NULL
  g
}

# Twin pairs whose A, C and E standard deviations are a_k + b_k mod for a
# person-level moderator mod: component k contributes
#   K_k o (a + b mod)(a + b mod)' = a^2 K + a b K o (mod 1' + 1 mod') + b^2 K o mod mod',
# nine kernels per pair (A, C, E each in the three terms) with coefficients
# sigma = (a^2, a b, b^2) per component.  MZ and DZ pairs with both values
# and singletons are three kcol groups; `mod` and the component
# coefficients are returned for the direct formula.
moderated_twins <- function(npairs, p = 2, miss = 0.1, seed = 1,
                            a = c(0.8, 0.5, 0.7), b = c(0.3, -0.2, 0.15)) {
  set.seed(seed)
  mz <- runif(npairs) < 0.4
  X1 <- cbind(1, matrix(rnorm(npairs * (p - 1)), npairs, p - 1))
  X2 <- cbind(1, matrix(rnorm(npairs * (p - 1)), npairs, p - 1))
  m1 <- rnorm(npairs); m2 <- rnorm(npairs)
  y1 <- rnorm(npairs, drop(X1 %*% seq_len(p)) / p, 1 + 0.3 * abs(m1))
  y2 <- rnorm(npairs, drop(X2 %*% seq_len(p)) / p, 1 + 0.3 * abs(m2))
  y1[runif(npairs) < miss] <- NA; y2[runif(npairs) < miss] <- NA
  o1 <- !is.na(y1); o2 <- !is.na(y2)
  terms <- function(K, m) list(K, K * outer(m, rep(1, length(m))) + K * outer(rep(1, length(m)), m),
                               K * outer(m, m))
  pair_kernels <- function(k, mzk) {
    m <- c(m1[k], m2[k])
    r <- if (mzk) 1 else 0.5
    c(terms(matrix(c(1, r, r, 1), 2), m), terms(matrix(1, 2, 2), m), terms(diag(2), m))
  }
  pairs <- function(ix) {
    x <- matrix(0, p, 2 * length(ix))
    x[, seq(1, by = 2, length.out = length(ix))] <- t(X1[ix, , drop = FALSE])
    x[, seq(2, by = 2, length.out = length(ix))] <- t(X2[ix, , drop = FALSE])
    list(y = rbind(y1[ix], y2[ix]), x = x, trait = c(1L, 1L),
         kcol = array(unlist(lapply(ix, function(k) pair_kernels(k, mz[k]))),
                      c(2, 2, 9 * length(ix))),
         cluster = as.integer(ix))
  }
  both <- o1 & o2
  s1 <- which(o1 & !o2); s2 <- which(o2 & !o1)
  ms <- c(m1[s1], m2[s2])
  single <- list(y = matrix(c(y1[s1], y2[s2]), 1),
                 x = t(rbind(X1[s1, , drop = FALSE], X2[s2, , drop = FALSE])), trait = 1L,
                 kcol = array(unlist(lapply(ms, function(m) rep(c(1, 2 * m, m^2), 3))),
                              c(1, 1, 9 * length(ms))),
                 cluster = as.integer(c(s1, s2)))
  groups <- list(pairs(which(both & mz)), pairs(which(both & !mz)), single)
  list(groups = groups, nclusters = npairs, beta = matrix(seq_len(p) / p, p, 1),
       sigma = lapply(as.vector(rbind(a^2, a * b, b^2)), matrix),
       a = a, b = b, mz = mz, y = cbind(y1, y2), X1 = X1, X2 = X2, mod = cbind(m1, m2))
}

# Clusters of m observations of T traits (trait-major), each with J random
# positive semi-definite kernels of its own (the last the identity), as one
# kcol group per (m, T).
kcol_families <- function(c, m, T, J = 3, p = 2, seed = 1) {
  set.seed(seed)
  n <- m * T
  kern1 <- function() {
    c(lapply(seq_len(J - 1L), function(j) {
      A <- matrix(rnorm(m * m), m, m)
      K <- tcrossprod(A) / m
      K[rep(seq_len(m), T), rep(seq_len(m), T)]
    }), list(diag(n)))
  }
  list(y = matrix(rnorm(n * c), n, c),
       x = if (p == 0) matrix(0, 0, n * c) else rbind(1, matrix(rnorm((p - 1) * n * c), p - 1)),
       trait = rep(seq_len(T), each = m),
       kcol = array(unlist(lapply(seq_len(c), function(i) kern1())), c(n, n, J * c)),
       cluster = seq_len(c))
}

# Every cluster of the groups as list(y, Z, V): V from the formula
# V[a, b] = sum_j Sigma_j[t_a, t_b] K_j[a, b] with the cluster's own kernels
# (kern, kcol or kdiag), Z the m x p T design of the evaluator's layout.
cluster_terms <- function(groups, beta, sigma) {
  p <- nrow(as.matrix(beta)); T <- ncol(as.matrix(beta)); J <- length(sigma)
  out <- list()
  for (gr in split_kcol(groups, J)) {
    m <- nrow(gr$y); tr <- gr$trait
    for (i in seq_len(ncol(gr$y))) {
      kern <- if (is.null(gr$kdiag)) gr$kern else
        lapply(seq_len(J), function(j) matrix(gr$kdiag[j, i], 1, 1))
      V <- Reduce(`+`, lapply(seq_len(J), function(j) kern[[j]] * sigma[[j]][tr, tr]))
      xi <- gr$x[, (i - 1L) * m + seq_len(m), drop = FALSE]
      Z <- matrix(0, m, p * T)
      for (a in seq_len(m)) Z[a, (tr[a] - 1L) * p + seq_len(p)] <- xi[, a]
      out[[length(out) + 1L]] <- list(y = gr$y[, i], Z = Z, V = V)
    }
  }
  out
}

# The restricted log-likelihood straight from its formula:
#   l_R = l(beta_hat) - 1/2 log det A + (q / 2) log(2 pi),
#   A = sum_i Z_i' V_i^-1 Z_i, beta_hat = A^-1 sum_i Z_i' V_i^-1 y_i (GLS).
reml_R <- function(groups, p, T, sigma)
  reml_clusters(cluster_terms(groups, matrix(0, p, T), sigma), p * T)

# The same from clusters given as list(y, Z, V), q coefficients.
reml_clusters <- function(cl, q) {
  A <- matrix(0, q, q); b <- numeric(q)
  for (k in cl) {
    Vi <- solve(k$V)
    A <- A + crossprod(k$Z, Vi %*% k$Z)
    b <- b + drop(crossprod(k$Z, Vi %*% k$y))
  }
  bh <- solve(A, b)
  ll <- 0
  for (k in cl) {
    r <- k$y - drop(k$Z %*% bh)
    ll <- ll - 0.5 * (length(r) * log(2 * pi) + determinant(k$V)$modulus + sum(r * solve(k$V, r)))
  }
  list(reml = ll - 0.5 * determinant(A)$modulus[[1]] + q / 2 * log(2 * pi), beta = bh, A = A)
}

# l_R with its gradient and Hessian in the covariance parameters, assembled
# from the evaluator's terms at beta_hat: with what = 4 it gives l, g, H, A,
# dA_r and d2A_rs, and
#   d l_R / d theta_r = g_r - 1/2 tr(A^-1 dA_r),
#   d2 l_R = [H_tt - H_tb H_bb^-1 H_bt]_rs
#            - 1/2 [tr(A^-1 d2A_rs) - tr(A^-1 dA_r A^-1 dA_s)].
# beta_hat = A^-1 b, b the beta gradient at beta = 0.
reml_from_terms <- function(groups, p, T, sigma) {
  q <- p * T
  b <- kl_eval(groups, matrix(0, p, T), sigma, 1L)$gradient[seq_len(q)]
  e0 <- kl_eval(groups, matrix(0, p, T), sigma, 4L)
  bh <- matrix(solve(e0$A, b), p, T)
  e <- kl_eval(groups, bh, sigma, 4L)
  K <- length(e$gradient) - q
  ib <- seq_len(q); it <- q + seq_len(K)
  Ai <- solve(e$A)
  g <- e$gradient[it] - 0.5 * vapply(seq_len(K), function(r) sum(Ai * e$dA[, , r]), 0)
  H <- e$hessian[it, it] - e$hessian[it, ib] %*% solve(e$hessian[ib, ib], e$hessian[ib, it])
  for (r in seq_len(K)) for (s in seq_len(K))
    H[r, s] <- H[r, s] - 0.5 * (sum(Ai * e$d2A[, , r, s]) -
                                  sum((Ai %*% e$dA[, , r]) * t(Ai %*% e$dA[, , s])))
  list(reml = e$loglik - 0.5 * determinant(e$A)$modulus[[1]] + q / 2 * log(2 * pi),
       gradient = g, hessian = H, beta = bh, terms = e)
}
