# Plain-R references for the predictors, one cluster at a time from the
# model's formulas (the kernels of each cluster, V, the residuals), without
# kinData(), the packed groups or the package's predictors.

# Twin kernels of one pair from its zygosity labels.
ref_twin_kernels <- function(zyg, comps = c("A", "C", "E"), mz = "MZ") {
  n <- length(zyg)
  A <- matrix(if (zyg[1] %in% mz) 1 else 0.5, n, n); diag(A) <- 1
  list(A = A, C = matrix(1, n, n), E = diag(n))[comps]
}

# BLUPs for every row and trait.  Y: n x T (NA = not observed), X: n x p,
# beta: p x T, Sigma: named list of T x T, clusters: list of row indices,
# kernels: per cluster a named list of kernels over its rows.  Values of a
# cluster are stacked trait-major, so the covariance of component j is
# kronecker(Sigma_j, K_j).  Returns the BLUP and prediction variance of
# every component (n x T x J arrays) and the conditional mean (n x T): the
# mean plus the BLUPs of the non-residual components, plus the residual one's
# where the value is missing, i.e. E[y | observed values of the cluster].
ref_blup <- function(Y, X, beta, Sigma, clusters, kernels, resid = "E") {
  Y <- as.matrix(Y); beta <- as.matrix(beta)
  n <- nrow(Y); T <- ncol(Y); J <- length(Sigma)
  mu <- X %*% beta
  U <- Vv <- array(0, c(n, T, J), dimnames = list(NULL, colnames(Y), names(Sigma)))
  for (k in seq_along(clusters)) {
    r <- clusters[[k]]; m <- length(r)
    G <- Map(function(S, K) kronecker(S, K), Sigma, kernels[[k]][names(Sigma)])
    V <- Reduce(`+`, G)
    y <- as.vector(Y[r, , drop = FALSE]); e <- y - as.vector(mu[r, , drop = FALSE])
    o <- !is.na(y)
    for (j in seq_len(J)) {
      if (any(o)) {
        Co <- G[[j]][, o, drop = FALSE]
        u <- Co %*% solve(V[o, o, drop = FALSE], e[o])
        pv <- diag(G[[j]]) - rowSums(Co * t(solve(V[o, o, drop = FALSE], t(Co))))
      } else {
        u <- rep(0, m * T); pv <- diag(G[[j]])
      }
      U[r, , j] <- matrix(u, m, T); Vv[r, , j] <- matrix(pv, m, T)
    }
  }
  nonres <- setdiff(names(Sigma), resid)
  cond <- mu + apply(U[, , nonres, drop = FALSE], c(1, 2), sum)
  miss <- is.na(Y)
  if (resid %in% names(Sigma)) cond[miss] <- cond[miss] + U[, , resid][miss]
  list(estimate = U, variance = Vv, conditional = cond, marginal = mu)
}

# The same for a twin data frame (columns pair, zygosity, the traits, the
# covariates `covs` after an intercept), rows in the data's order.
ref_blup_twins <- function(d, traits, covs, beta, Sigma, mz = "MZ") {
  X <- cbind(1, as.matrix(d[covs]))
  cl <- split(seq_len(nrow(d)), factor(d$pair, unique(d$pair)))
  kern <- lapply(cl, function(r) ref_twin_kernels(d$zygosity[r], names(Sigma), mz))
  ref_blup(as.matrix(d[traits]), X, beta, Sigma, cl, kern)
}

# Seeded twin data with values missing in both traits (single values,
# whole persons, a whole pair) and a covariate.
predict_twins <- function(T = 1, nMZ = 60, nDZ = 60, seed = 21) {
  if (T == 1) {
    d <- simTwins(nMZ, nDZ, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5,
                  seed = seed)
    d$y[c(2, 7, 8, 31)] <- NA
  } else {
    d <- simTwins(nMZ, nDZ, A = matrix(c(0.5, 0.25, 0.25, 0.6), 2),
                  C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2),
                  intercept = c(1, -1), slope = 0.5, seed = seed)
    d$y1[c(2, 7, 8, 40)] <- NA
    d$y2[c(3, 7, 8, 41)] <- NA
  }
  d
}

# Run an expression and report whether .Random.seed came out as it went in
# (including its absence).
seed_unchanged <- function(expr_fn) {
  genv <- globalenv()
  had <- exists(".Random.seed", envir = genv, inherits = FALSE)
  before <- if (had) get(".Random.seed", envir = genv)
  expr_fn()
  has <- exists(".Random.seed", envir = genv, inherits = FALSE)
  if (!had) return(!has)
  has && identical(before, get(".Random.seed", envir = genv))
}
