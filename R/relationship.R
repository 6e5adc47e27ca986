# The relationship-matrix route: one large cluster whose kernels are one
# relationship matrix K and the identity (a genomic relationship matrix, a
# large pedigree with components A and E), for any number of traits that are
# observed on the same persons.
#
# K is reduced once to band form, K = Q B Q' with B of bandwidth b (the
# compiled kl_band_reduce: all of its O(n^3) work is in matrix products, and
# no eigenvector is formed), together with the eigenvalues of B.  The data
# are rotated once, Q'[Y X]; every evaluation then costs a few band solves,
# O(n b) each (band_eval.cpp).  The decomposition is kept in a small cache
# keyed by the matrix, so the semi-definiteness check of kinData(), the fit,
# update(), kinModels(), profiles and refits with other fixed values share
# one reduction of each matrix.

# Bandwidth of the reduction: wider bands make the products of the
# reduction more efficient, narrower ones the band eigenvalue solver
# (O(n^2 b)) and every evaluation cheaper.
band_width <- function(n) if (n <= 1500L) 16L else 32L

# The decompositions of this session, newest first: each list(key, source
# (the matrix reduced), dec).  The newest are kept up to 8 of them and 3e8
# values of reduced matrices (2.4 GB, a few matrices of 10,000 persons);
# relationship_cache_clear() drops them.
relationship_cache <- new.env(parent = emptyenv())
relationship_cache$entries <- list()
relationship_cache$reductions <- 0L           # reductions made, for the tests

relationship_cache_clear <- function() {
  relationship_cache$entries <- list()
  invisible()
}

# A cheap key of a matrix: its size and a few sums of its entries.  Equal
# keys are confirmed with identical(), which for the same R object costs
# nothing and otherwise one pass over the entries.
matrix_key <- function(K) {
  n <- nrow(K)
  if (!n) return("0")
  pick <- unique(c(seq.int(1L, n * n, by = max(1L, (n * n) %/% 4099L)), n * n))
  sprintf("%d:%.17g:%.17g:%.17g", n, sum(K[seq.int(1L, n * n, by = n + 1L)]), sum(K[, 1L]),
          sum(K[pick] * seq_along(pick)))
}

# Whether two matrices of the same size hold the same values, names aside
# (the same object at once, otherwise one pass over the values).
same_values <- function(a, b)
  identical(a, b) || (identical(dim(a), dim(b)) &&
                        .Call("kl_same_values", a, b, PACKAGE = "kinlik"))

# The band decomposition of the symmetric K (from the cache when K was
# reduced before): list(reduced, tau, band, values, b).
relationship_decomposition <- function(K) {
  if (!is.double(K)) storage.mode(K) <- "double"
  key <- matrix_key(K)
  for (e in relationship_cache$entries)
    if (identical(e$key, key) && same_values(e$source, K)) return(e$dec)
  dec <- .Call("kl_band_reduce", K, band_width(nrow(K)), PACKAGE = "kinlik")
  relationship_cache$reductions <- relationship_cache$reductions + 1L
  ent <- c(list(list(key = key, source = K, dec = dec)), relationship_cache$entries)
  size <- cumsum(vapply(ent, function(e) as.numeric(length(e$dec$reduced)), 0))
  relationship_cache$entries <- ent[seq_along(ent) <= 8L & (size <= 3e8 | seq_along(ent) == 1L)]
  dec
}

# Q' Z (trans) or Q Z for a decomposition.
band_rotate <- function(dec, Z, trans = TRUE)
  .Call("kl_band_apply", dec$reduced, dec$tau, dec$b, Z, trans, PACKAGE = "kinlik")

# The semi-definiteness check of a large relationship matrix by its
# decomposition: the eigenvalues come with it, and a fit of the same matrix
# finds the decomposition in the cache.  NA when the decomposition fails.
relationship_psd <- function(M) {
  ev <- tryCatch(relationship_decomposition(M)$values, error = function(e) NULL)
  if (is.null(ev)) return(NA)
  min(ev) >= -1e-8 * max(abs(ev))
}

# The packed group of the route: the cluster k, whose kernels Kc are the
# relationship matrix and the identity (component ie), observed on `person`
# (rows of the cluster) for all T traits, with outcomes Yo (persons x T) and
# design Xo (persons x p).  The group has the shape of m = T values per
# rotated person ("cluster" i of the group is rotated person i): y is T x n,
# x p x (T n), trait 1..T, person rep(1, T), every element of cluster k; and
# `band` holds what the evaluator reads: the band, the eigenvalues, which
# component scales the band (kj), the decomposition (for predictions and
# draws) and the observed persons.
band_group <- function(Kc, ie, person, Yo, Xo, k) {
  jr <- 3L - ie
  K <- Kc[[jr]]
  if (length(person) != nrow(K) || any(person != seq_len(nrow(K))))
    K <- K[person, person, drop = FALSE]
  dec <- relationship_decomposition(K)
  n <- length(person); T <- ncol(Yo); p <- ncol(Xo)
  Z <- band_rotate(dec, cbind(Yo, Xo))
  Ys <- Z[, seq_len(T), drop = FALSE]
  Xs <- Z[, T + seq_len(p), drop = FALSE]
  x <- t(Xs)[, rep(seq_len(n), each = T), drop = FALSE]
  dimnames(x) <- NULL
  list(y = t(Ys), x = x, trait = seq_len(T), kern = NULL, cluster = rep.int(k, n),
       person = rep.int(1L, T),
       band = list(band = dec$band, values = dec$values, kj = jr, dec = dec, person = person))
}

is_band_group <- function(g) !is.null(g$band)

# What the compiled evaluator reads of a band group (after any rescaling of
# y and x): the outcomes n x T and the design n x p.
band_model <- function(g) {
  T <- nrow(g$y); n <- ncol(g$y)
  list(band = g$band$band, values = g$band$values, y = t(g$y),
       x = t(g$x[, seq.int(1L, by = T, length.out = n), drop = FALSE]),
       kj = g$band$kj, cluster = g$cluster[1L])
}

# Log-likelihood, gradient and Hessian of a band group in the layout of the
# pack (beta p x T, sigma the J = 2 component matrices), with `what` as for
# packed_eval(): the scores (3) of the one cluster are its gradient, and
# what = 4 adds the REML terms A, dA and d2A, which add up over groups.
band_eval <- function(bm, beta, sigma, what, nclusters) {
  what <- as.integer(what)
  if (what == 4L)
    return(.Call("kl_band_eval", bm, beta, sigma, bm$kj, 2L, 2L, PACKAGE = "kinlik"))
  r <- .Call("kl_band_eval", bm, beta, sigma, bm$kj, min(what, 2L), 0L, PACKAGE = "kinlik")
  if (what == 3L) {
    S <- matrix(0, length(r$gradient), nclusters)
    S[, bm$cluster] <- r$gradient
    r$scores <- S
  }
  r
}

#' Restricted log-likelihood on the relationship-matrix route
#'
#' Internal: the REML criterion of a band group (see \code{band_group}) with
#' the coefficients profiled out, \eqn{l_R = -((nT - pT) \log 2\pi + \log|V|
#' + \log|X'V^{-1}X| + y'Py)/2}, and its gradient and Hessian in the
#' variance parameters (the lower triangles of the two component matrices,
#' in the order of the layout).  Returns \code{list(loglik, gradient,
#' hessian, singular, beta, vcovBeta)} with the generalised least-squares
#' coefficients \code{beta} (p x T) and their covariance.  The same pieces
#' as the packed evaluator's REML terms, so the two add up over groups.
#' @noRd
band_reml <- function(bm, sigma, what = 2L)
  .Call("kl_band_eval", bm, NULL, sigma, bm$kj, as.integer(what), 1L, PACKAGE = "kinlik")

#' Where the level-3 kernels come from
#'
#' Large dense computations (the Cholesky factors and congruences of
#' pedigrees, the reduction of a relationship matrix) use either the BLAS
#' and LAPACK that R is linked with or the blocked kernels of Eigen, whichever
#' is faster on this machine: the first large computation of a session times
#' a blocked Cholesky factorisation of order 512 both ways.  With the reference BLAS
#' Eigen's kernels are several times faster; with a tuned BLAS (OpenBLAS,
#' MKL, Accelerate) the BLAS is.  The environment variable
#' \code{KINLIK_KERNELS} (\code{"blas"} or \code{"eigen"}) fixes the choice
#' before it is made.
#'
#' @param set \code{NULL} to read the choice, \code{"blas"} or \code{"eigen"}
#'   to set it, \code{"measure"} to time both again and keep the faster,
#'   \code{"eigen-base"} for Eigen's kernels compiled for the baseline
#'   instruction set (without AVX2).
#' @return A list with \code{kernels} (the choice) and, after a measurement,
#'   \code{blas} and \code{eigen} (the seconds of the timed factorisation).
#' @noRd
kernel_choice <- function(set = NULL) {
  opts <- c("blas", "eigen", "measure", "eigen-base")
  code <- if (is.null(set)) -1L else match(match.arg(set, opts), opts) - 1L
  .Call("kl_kernels", code, PACKAGE = "kinlik")
}

# V^-1 Z and F Z (F F' = V) in the rotated coordinates of a band group, for
# an n x T block Z; NULL where V is not positive definite.
band_vinv <- function(bm, sigma, Z) .Call("kl_band_vinv", bm, sigma, bm$kj, Z, PACKAGE = "kinlik")
band_root <- function(bm, sigma, Z) .Call("kl_band_root", bm, sigma, bm$kj, Z, PACKAGE = "kinlik")

# Best linear unbiased predictions of every component for the rows of the
# band-route cluster k (see blup_rows() in predict.R): u_j = (K_j[, o] V^-1 r)
# Sigma_j with V^-1 r = Q (V_B^-1 (Q' r)), O(n^2).  The prediction variances
# need the eigenvectors U of K over the observed persons (dsyevd, O(n^3), only
# when asked for): with G_j = K_j[, o] U and the T x T blocks M_i = lambda_i
# Sigma_K + Sigma_E of V in that basis, Var(u_j[r, t]) = Sigma_j[t, t]
# K_j[r, r] - sum_i G_j[r, i]^2 Sigma_j[, t]' M_i^-1 Sigma_j[, t].
blup_band <- function(g, kd, k, R, Sigma, T, variances) {
  bd <- g$band; pe <- bd$person
  J <- length(Sigma)
  Kf <- kd$kernels[[kd$kclass[k]]]
  nk <- nrow(Kf[[1L]])
  bm <- band_model(g)
  S <- unname(Sigma)
  r <- R[kd$start[k] + pe - 1L, , drop = FALSE]
  W <- band_vinv(bm, S, band_rotate(bd$dec, r))
  if (is.null(W)) stop("the fitted covariance of the relationship-matrix cluster is singular",
                       call. = FALSE)
  W <- band_rotate(bd$dec, W, trans = FALSE)
  est <- var <- array(0, c(nk, T, J))
  for (j in seq_len(J)) est[, , j] <- (Kf[[j]][, pe, drop = FALSE] %*% W) %*% S[[j]]
  if (!variances) return(list(estimate = est))
  K <- Kf[[bd$kj]]
  if (length(pe) != nrow(K) || any(pe != seq_len(nrow(K)))) K <- K[pe, pe, drop = FALSE]
  e <- .Call("kl_eigen_full", K, PACKAGE = "kinlik")
  lam <- e$values
  SK <- S[[bd$kj]]; SE <- S[[3L - bd$kj]]
  for (j in seq_len(J)) {
    # H[i, t] = Sigma_j[, t]' M_i^-1 Sigma_j[, t]
    H <- t(vapply(lam, function(l) {
      Mi <- solve(l * SK + SE, S[[j]])
      colSums(S[[j]] * Mi)
    }, numeric(T)))
    if (T == 1L) H <- matrix(H, ncol = 1L)
    G <- Kf[[j]][, pe, drop = FALSE] %*% e$vectors
    q <- G^2 %*% H
    var[, , j] <- pmax(outer(diag(Kf[[j]]), diag(S[[j]])) - q, 0)
  }
  list(estimate = est, variance = var)
}

# nsim draws of the band-route cluster's observed values (n x T x nsim),
# around the means mu (n x T): Q F e with F F' = V_B.
simulate_band <- function(g, Sigma, mu, nsim) {
  bm <- band_model(g)
  n <- nrow(mu); T <- ncol(mu)
  D <- vapply(seq_len(nsim), function(s)
    band_root(bm, unname(Sigma), matrix(stats::rnorm(n * T), n, T)), numeric(n * T))
  D <- band_rotate(g$band$dec, matrix(D, n), trans = FALSE)
  array(D, c(n, T, nsim)) + as.vector(mu)
}

# A REML fit of a pack whose one group is on the band route: Newton in the
# variance parameters (the lower triangles of the two component matrices,
# in the layout's order; variances at or above 0) on band_reml().  Returns
# list(sigma (the two matrices), beta, vcovBeta, loglik (the REML criterion
# above), vcov (of the variance parameters), iterations, converged).  The
# fitter's REML = TRUE reads the same pieces; this serves the tests and the
# benchmark against other REML programs.
band_reml_fit <- function(pack, start = NULL, control = kinControl()) {
  band <- vapply(pack$groups, is_band_group, logical(1))
  if (length(band) != 1L || !band)
    stop("band_reml_fit() takes a pack of one group on the relationship-matrix route",
         call. = FALSE)
  bm <- band_model(pack$groups[[1L]])
  T <- ncol(bm$y)
  vi <- vech_index(T)
  nth <- nrow(vi)
  to_sigma <- function(th) lapply(1:2, function(j) {
    S <- matrix(0, T, T)
    S[vi] <- th[(j - 1L) * nth + seq_len(nth)]
    S[vi[, 2:1, drop = FALSE]] <- th[(j - 1L) * nth + seq_len(nth)]
    S
  })
  if (is.null(start)) {
    r <- bm$y - bm$x %*% qr.coef(qr(bm$x), bm$y)
    S0 <- crossprod(r) / nrow(r) / 2
    start <- rep(S0[vi], 2L)
  }
  fn <- function(th, what) {
    e <- band_reml(bm, to_sigma(th), what)
    list(value = e$loglik, g = e$gradient, H = e$hessian, singular = e$singular, e = e)
  }
  isvar <- rep(vi[, 1L] == vi[, 2L], 2L)
  res <- newton_core(start, fn, ifelse(isvar, 0, -Inf), rep(Inf, 2L * nth),
                     rep(TRUE, 2L * nth), control)
  free <- !res$held
  V <- matrix(NA_real_, 2L * nth, 2L * nth)
  if (any(free)) V[free, free] <- solve(-res$H[free, free, drop = FALSE])
  list(sigma = to_sigma(res$psi), beta = res$e$beta, vcovBeta = res$e$vcovBeta,
       loglik = res$value, vcov = V, iterations = res$iterations, converged = res$converged)
}
