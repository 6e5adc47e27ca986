# Seeded data on one genomic relationship matrix, and plain-R references of
# the likelihood and the restricted likelihood of T traits on it, written
# from the formulas with dense matrices.

# G = Z Z' / m from m standardised markers with allele frequencies drawn
# from a uniform; with m < n it is singular.
sim_grm <- function(n, m, seed = 1) {
  set.seed(seed)
  f <- runif(m, 0.05, 0.5)
  Z <- matrix(rbinom(n * m, 2, rep(f, each = n)), n, m)
  Z <- scale(Z)
  Z[is.nan(Z)] <- 0
  G <- tcrossprod(Z) / m
  ids <- sprintf("p%04d", seq_len(n))
  dimnames(G) <- list(ids, ids)
  G
}

# One cluster of n persons on G with T traits, covariance SA (x) G + SE (x) I.
sim_grm_data <- function(G, SA, SE, seed = 2) {
  set.seed(seed)
  n <- nrow(G); T <- nrow(SA)
  V <- kronecker(SA, G) + kronecker(SE, diag(n))
  e <- eigen(V, symmetric = TRUE)
  u <- e$vectors %*% (sqrt(pmax(e$values, 0)) * rnorm(n * T))
  x <- rnorm(n)
  Y <- matrix(1 + 0.5 * x, n, T) + matrix(u, n, T)
  d <- data.frame(fam = "all", id = rownames(G), x = x)
  for (t in seq_len(T)) d[[paste0("y", t)]] <- Y[, t]
  d
}

# Dense log-likelihood (reml = FALSE) or REML criterion of Y (n x T) with
# design X, at SA, SE (and beta for ML), as in band_eval.cpp.
grm_loglik_R <- function(Y, X, G, SA, SE, beta = NULL, reml = FALSE) {
  n <- nrow(Y); T <- ncol(Y)
  V <- kronecker(SA, G) + kronecker(SE, diag(n))
  XX <- kronecker(diag(T), X)
  y <- as.vector(Y)
  Vi <- solve(V)
  ldV <- determinant(V)$modulus[[1]]
  if (!reml) {
    r <- y - XX %*% as.vector(beta)
    return(-0.5 * (n * T * log(2 * pi) + ldV + sum(r * (Vi %*% r))))
  }
  A <- crossprod(XX, Vi %*% XX)
  r <- y - XX %*% solve(A, crossprod(XX, Vi %*% y))
  -0.5 * ((n * T - ncol(XX)) * log(2 * pi) + ldV + determinant(A)$modulus[[1]] +
            sum(r * (Vi %*% r)))
}

# Central differences of f at th.
cdiff <- function(f, th, h = 1e-5)
  vapply(seq_along(th), function(i) {
    a <- b <- th; a[i] <- a[i] + h; b[i] <- b[i] - h
    (f(a) - f(b)) / (2 * h)
  }, numeric(1))

# The two component matrices of T traits from their lower triangles.
vech_pair_sigma <- function(th, T) {
  vi <- which(lower.tri(diag(T), diag = TRUE), arr.ind = TRUE)
  vi <- vi[order(vi[, 2L], vi[, 1L]), , drop = FALSE]
  k <- nrow(vi)
  lapply(1:2, function(j) {
    S <- matrix(0, T, T)
    S[vi] <- th[(j - 1L) * k + seq_len(k)]
    S[vi[, 2:1, drop = FALSE]] <- th[(j - 1L) * k + seq_len(k)]
    S
  })
}
