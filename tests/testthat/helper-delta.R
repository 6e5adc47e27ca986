# Calls of the delta, fit and interval entry points, seeded path models, and
# plain-R renderings of the same algebra (written from the formulas with
# solve(), svd() and R's own weighted least squares) for comparison.

DELTA <- function(coefMat, covList) .Call("getDelta", coefMat, covList, PACKAGE = "kinlik")

# A path model is a list of the four matrices and, for computeDelta, the two
# covariance lists; for the fits, lists of sets.
PATH_DELTA <- function(mod, inner = mod$innerCovList, outer = mod$outerCovList)
  .Call("computeDelta", mod$innerPath, mod$outerLoad, mod$innerCoef, mod$outerCoef,
        inner, outer, PACKAGE = "kinlik")
fit_call <- function(entry, mod, target, weights,
                     innerSets = mod$innerCovSets, outerSets = mod$outerCovSets)
  .Call(entry, mod$innerPath, mod$outerLoad, mod$innerCoef, mod$outerCoef,
        innerSets, outerSets, target, weights, PACKAGE = "kinlik")
THETAV <- function(mod, target, weights, ...) fit_call("computeThetaV", mod, target, weights, ...)
QSTAR <- function(mod, target, weights, ...) fit_call("computeQstar", mod, target, weights, ...)
INTERVAL <- function(nValues, cutPoints, values)
  .Call("computeInterval", nValues, cutPoints, values, PACKAGE = "kinlik")

# Runs code, returning its value with the console lines it printed.
with_console <- function(code) {
  out <- capture.output(value <- code)
  list(value = value, console = out)
}

# The delta vector from the positions of its entries: block q (from 0) starts
# at q (p + K) + K q (q - 1) / 2 and holds the p coefficients, the K variances
# and, for r < q, the covariance (q, r) of component k at p + K + (q - 1 - r) K + k.
ref_delta <- function(coefMat, covList) {
  m <- nrow(coefMat); p <- ncol(coefMat); K <- length(covList)
  L <- (K + p) * m + K * m * (m - 1) / 2
  out <- rep(NA_real_, L)
  for (q in seq_len(m) - 1) {
    s <- q * (p + K) + K * q * (q - 1) / 2
    for (j in seq_len(p) - 1) out[s + j + 1] <- coefMat[q + 1, j + 1]
    for (k in seq_len(K) - 1) {
      S <- covList[[k + 1]]
      out[s + p + k + 1] <- S[q + 1, q + 1]
      for (r in seq_len(q) - 1) out[s + p + K + (q - 1 - r) * K + k + 1] <- S[q + 1, r + 1]
    }
  }
  matrix(out, L, 1)
}

# Moore-Penrose inverse from the singular value decomposition.
ref_pinv <- function(X) {
  if (!length(X)) return(t(X))
  s <- svd(X)
  tol <- max(dim(X)) * max(s$d) * .Machine$double.eps
  keep <- s$d > tol
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}

# The delta vector of the path model: T = (I - innerPath)^-1 (pseudo-inverse
# when singular), A = outerLoad T, coef = outerCoef + A innerCoef,
# cov_k = A G_k A' + H_k.
ref_path_delta <- function(mod, inner = mod$innerCovList, outer = mod$outerCovList) {
  n <- nrow(mod$innerPath)
  IB <- diag(n) - mod$innerPath
  T <- tryCatch(solve(IB), error = function(e) ref_pinv(IB))
  A <- mod$outerLoad %*% T
  coef <- mod$outerCoef + A %*% mod$innerCoef
  covs <- Map(function(G, H) A %*% G %*% t(A) + H, inner, outer[seq_along(inner)])
  ref_delta(coef, covs)
}

rand_spd <- function(n) {
  X <- matrix(rnorm(n * n), n, n)
  crossprod(X) / n + diag(n)
}

# A random path model with n inner quantities, m responses, p covariates and
# K components, with nSets covariance sets (set 1 the base set).
rand_path_model <- function(n, m, p, K, nSets = 1, seed = 1) {
  set.seed(seed)
  B <- matrix(runif(n * n, -0.3, 0.3), n, n)
  diag(B) <- 0
  mod <- list(innerPath = B, outerLoad = matrix(rnorm(m * n), m, n),
              innerCoef = matrix(rnorm(n * p), n, p), outerCoef = matrix(rnorm(m * p), m, p))
  mod$innerCovSets <- lapply(seq_len(nSets), function(s) lapply(seq_len(K), function(k) rand_spd(n)))
  mod$outerCovSets <- lapply(seq_len(nSets), function(s) lapply(seq_len(K), function(k) rand_spd(m)))
  mod$innerCovList <- mod$innerCovSets[[1]]
  mod$outerCovList <- mod$outerCovSets[[1]]
  mod
}

# Base delta vector and the matrix of changes over the alternative sets.
ref_base_amat <- function(mod) {
  base <- ref_path_delta(mod, mod$innerCovSets[[1]], mod$outerCovSets[[1]])
  J <- length(mod$outerCovSets) - 1
  Amat <- matrix(0, nrow(base), J)
  for (i in seq_len(J))
    Amat[, i] <- ref_path_delta(mod, mod$innerCovSets[[i + 1]], mod$outerCovSets[[i + 1]]) - base
  list(base = base, Amat = Amat)
}

# Weighted normal equations, solved directly.
ref_thetaV <- function(target, w, base, Amat) {
  W <- diag(as.vector(w), length(w))
  solve(t(Amat) %*% W %*% Amat, t(Amat) %*% W %*% (target - base))
}

ref_qstar <- function(target, w, base, Amat, thetaV)
  sum(as.vector(w) * as.vector(target - base - Amat %*% thetaV)^2)

# The interval table from findInterval(): pair k holds the first and last
# position of the values in interval k, for the intervals up to that of the
# last value; interval 0, when empty, is (1, 0) and every other empty one (0, 0).
ref_interval <- function(nValues, cutPoints, values) {
  L <- length(cutPoints)
  out <- matrix(0, 2, L)
  v <- values[seq_len(max(nValues, 0))]
  idx <- findInterval(v, cutPoints)  # number of cut points at or below each value
  c <- if (length(v)) max(idx) else 0
  for (k in 0:c) {
    pos <- which(idx == k)
    if (length(pos)) out[, k + 1] <- range(pos)
    else if (k == 0) out[, 1] <- c(1, if (length(v)) 0 else nValues)
  }
  matrix(as.vector(out), 2 * L, 1)
}

# A model with some of its elements replaced.
with_arg <- function(mod, ...) {
  v <- list(...)
  mod[names(v)] <- v
  mod
}
