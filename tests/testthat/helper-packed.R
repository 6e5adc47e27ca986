# Plain-R reference of the packed-group likelihood, written from the formulas
# one cluster at a time, and seeded packed data for the tests.

# Straight from the formulas, one cluster at a time: V, P = V^-1 and every
# D_k built as full matrices, derivatives as written.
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
    for (i in seq_len(cc)) {
      kern <- if (is.null(gr$kdiag)) gr$kern else
        lapply(seq_len(J), function(j) matrix(gr$kdiag[j, i], 1, 1))
      D <- vector("list", J * nth)
      V <- matrix(0, m, m)
      for (j in seq_len(J)) for (q in seq_len(nth)) {
        s <- vi[q, 1L]; t <- vi[q, 2L]
        mask <- outer(tr, tr, function(a, b) (a == s & b == t) | (a == t & b == s))
        Dk <- kern[[j]] * mask
        D[[(j - 1L) * nth + q]] <- Dk
        V <- V + sigma[[j]][s, t] * Dk
      }
      R <- tryCatch(chol(V), error = function(e) NULL)
      if (is.null(R)) { singular <- TRUE; next }
      Pm <- chol2inv(R)
      ldet <- 2 * sum(log(diag(R)))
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
    if (!is.null(S)) S[] <- NaN
  }
  list(loglik = ll, gradient = if (what >= 1L) g, hessian = if (what >= 2L) H,
       scores = S, singular = singular)
}

# ---------------------------------------------------------------------------
# Seeded data.  A data set is a list of clusters, each with
#   Y (n x T, NA = not observed), X (n x p), kern (J n x n kernels), class;
# clusters of one class share their kernels.

# J kernels of order n: J - 1 random positive semi-definite ones, then the
# identity, so that V is positive definite for positive variances.
sim_kernels <- function(n, J) {
  c(lapply(seq_len(J - 1L), function(j) {
    A <- matrix(rnorm(n * n), n, n)
    tcrossprod(A) / n
  }), list(diag(n)))
}

# nclus clusters over classes of the given sizes (one class per size),
# T traits, p covariates (first one the intercept), values missing with
# probability miss.
sim_clusters <- function(nclus, sizes, T = 1, J = 3, p = 2, miss = 0.2, seed = 1) {
  set.seed(seed)
  kclass <- lapply(sizes, sim_kernels, J = J)
  cls <- sample(seq_along(sizes), nclus, replace = TRUE)
  lapply(cls, function(k) {
    n <- sizes[k]
    X <- if (p == 0) matrix(0, n, 0) else cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))
    Y <- matrix(rnorm(n * T), n, T)
    Y[runif(n * T) < miss] <- NA
    list(Y = Y, X = X, kern = kclass[[k]], class = k)
  })
}

# Packs clusters into groups: same class and same pattern of observed values.
# Observations trait-major: trait 1 in row order, then trait 2, ...
pack_clusters <- function(clus) {
  key <- vapply(clus, function(cl) paste(cl$class, paste(as.integer(!is.na(cl$Y)), collapse = "")),
                character(1))
  nobs <- vapply(clus, function(cl) sum(!is.na(cl$Y)), numeric(1))
  keep <- which(nobs > 0)
  lapply(split(keep, factor(key[keep], levels = unique(key[keep]))), function(ix) {
    cl1 <- clus[[ix[1]]]
    obs <- which(!is.na(cl1$Y), arr.ind = TRUE)
    obs <- obs[order(obs[, 2L], obs[, 1L]), , drop = FALSE]
    rows <- obs[, 1L]; tr <- obs[, 2L]
    list(y = sapply(clus[ix], function(cl) cl$Y[obs]),
         x = do.call(cbind, lapply(clus[ix], function(cl) t(cl$X[rows, , drop = FALSE]))),
         trait = as.integer(tr),
         kern = lapply(cl1$kern, function(K) K[rows, rows, drop = FALSE]),
         cluster = as.integer(ix), person = as.integer(rows))
  }) |> lapply(function(g) { g$y <- matrix(g$y, nrow = length(g$trait)); g }) |> unname()
}

# The seven per-cluster lists of computeLL / computeDeriv for one or two traits.
cluster_lists <- function(clus) {
  T <- ncol(clus[[1]]$Y)
  blk <- function(cl, t) which(!is.na(cl$Y[, t]))
  L <- list(yList1 = lapply(clus, function(cl) cl$Y[blk(cl, 1), 1]),
            xList1 = lapply(clus, function(cl) cl$X[blk(cl, 1), , drop = FALSE]),
            kernList1 = lapply(clus, function(cl)
              lapply(cl$kern, function(K) K[blk(cl, 1), blk(cl, 1), drop = FALSE])),
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list())
  if (T == 2) {
    L$yList2 <- lapply(clus, function(cl) cl$Y[blk(cl, 2), 2])
    L$xList2 <- lapply(clus, function(cl) cl$X[blk(cl, 2), , drop = FALSE])
    L$kernList2 <- lapply(clus, function(cl)
      lapply(cl$kern, function(K) K[blk(cl, 2), blk(cl, 2), drop = FALSE]))
    L$kernList12 <- lapply(clus, function(cl)
      lapply(cl$kern, function(K) K[blk(cl, 1), blk(cl, 2), drop = FALSE]))
  }
  L
}

# Parameters: beta p x T, J positive definite T x T sigmas (scale s).
sim_params <- function(p, T, J, s = 1, seed = 2) {
  set.seed(seed)
  list(beta = matrix(rnorm(p * T), p, T),
       sigma = lapply(seq_len(J), function(j) {
         A <- matrix(rnorm(T * T, sd = 0.5), T, T)
         s * (tcrossprod(A) + diag(0.5, T))
       }))
}

# theta <-> (beta, sigma) in the packed parameter order.
theta_of <- function(beta, sigma) {
  T <- ncol(beta); vi <- vech_index(T)
  c(as.vector(beta), unlist(lapply(sigma, function(S) S[vi])))
}
params_of <- function(theta, p, T, J) {
  vi <- vech_index(T); nth <- nrow(vi)
  beta <- matrix(theta[seq_len(p * T)], p, T)
  sigma <- lapply(seq_len(J), function(j) {
    S <- matrix(0, T, T)
    S[vi] <- theta[p * T + (j - 1) * nth + seq_len(nth)]
    S[vi[, 2:1, drop = FALSE]] <- S[vi]
    S
  })
  list(beta = beta, sigma = sigma)
}

# Twin pairs, one trait, kernels A, C, E, vectorised for large numbers of
# pairs: MZ and DZ pairs with both values, singletons (one value), pairs
# without values left out.  Also the seven lists of computeLL for the same data
# (lists = TRUE), kernels shared as one R object per kind of pair.
twin_data <- function(npairs, miss = 0.1, p = 2, seed = 1, lists = TRUE) {
  set.seed(seed)
  mz <- runif(npairs) < 0.4
  X1 <- cbind(1, matrix(rnorm(npairs * (p - 1)), npairs, p - 1))
  X2 <- cbind(1, matrix(rnorm(npairs * (p - 1)), npairs, p - 1))
  b <- seq_len(p) / p
  a <- rnorm(npairs); c0 <- rnorm(npairs) * 0.6
  a2 <- ifelse(mz, a, 0.5 * a + sqrt(0.75) * rnorm(npairs))
  y1 <- drop(X1 %*% b) + a + c0 + rnorm(npairs)
  y2 <- drop(X2 %*% b) + a2 + c0 + rnorm(npairs)
  y1[runif(npairs) < miss] <- NA
  y2[runif(npairs) < miss] <- NA
  o1 <- !is.na(y1); o2 <- !is.na(y2)
  Kmz <- list(matrix(1, 2, 2), matrix(1, 2, 2), diag(2))
  Kdz <- list(matrix(c(1, .5, .5, 1), 2, 2), matrix(1, 2, 2), diag(2))
  K1 <- list(matrix(1), matrix(1), matrix(1))
  pair_group <- function(ix, K) {
    x <- matrix(0, p, 2 * length(ix))
    x[, seq(1, by = 2, length.out = length(ix))] <- t(X1[ix, , drop = FALSE])
    x[, seq(2, by = 2, length.out = length(ix))] <- t(X2[ix, , drop = FALSE])
    list(y = rbind(y1[ix], y2[ix]), x = x, trait = c(1L, 1L), kern = K,
         cluster = as.integer(ix), person = 1:2)
  }
  both <- o1 & o2
  s1 <- which(o1 & !o2); s2 <- which(o2 & !o1)
  single <- list(y = matrix(c(y1[s1], y2[s2]), 1),
                 x = t(rbind(X1[s1, , drop = FALSE], X2[s2, , drop = FALSE])),
                 trait = 1L, kern = K1, cluster = as.integer(c(s1, s2)), person = 1L)
  ord <- order(single$cluster)
  single$y <- single$y[, ord, drop = FALSE]; single$x <- single$x[, ord, drop = FALSE]
  single$cluster <- single$cluster[ord]
  groups <- list(pair_group(which(both & mz), Kmz), pair_group(which(both & !mz), Kdz), single)
  out <- list(groups = groups, nclusters = npairs, beta = matrix(b, p, 1),
              sigma = list(matrix(1), matrix(0.36), matrix(1)))
  if (lists) {
    y <- lapply(seq_len(npairs), function(k) c(y1[k], y2[k])[c(o1[k], o2[k])])
    x <- lapply(seq_len(npairs), function(k) rbind(X1[k, ], X2[k, ])[c(o1[k], o2[k]), , drop = FALSE])
    Kmz2 <- Kmz; Kdz2 <- Kdz; K0 <- list(matrix(0, 0, 0), matrix(0, 0, 0), matrix(0, 0, 0))
    kern <- vector("list", npairs)
    kern[both & mz] <- list(Kmz2); kern[both & !mz] <- list(Kdz2)
    kern[xor(o1, o2)] <- list(K1); kern[!o1 & !o2] <- list(K0)
    out$lists <- list(yList1 = y, xList1 = x, kernList1 = kern, yList2 = list(),
                      xList2 = list(), kernList2 = list(), kernList12 = list())
  }
  out
}
