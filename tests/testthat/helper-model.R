# Seeded cluster data and a plain-R rendering of the model, written from the
# formulas with solve() and determinant(), for comparison with the compiled code.

# A random symmetric positive definite n x n kernel.
rand_kernel <- function(n) {
  if (n == 0) return(matrix(0, 0, 0))
  A <- matrix(rnorm(n * n), n, n)
  crossprod(A) / n + diag(n)
}

# The nine cluster-model inputs, in the order the entry points take them.
#   n1, n2: cluster sizes of block 1 and block 2 (n2 = NULL: no block 2)
#   K: number of components; p: rows of beta
make_model <- function(n1, n2 = NULL, K = 2, p = 2, seed = 1) {
  set.seed(seed)
  nK <- length(n1)
  two <- !is.null(n2)
  design <- function(n) if (n == 0) matrix(0, 0, p) else
    cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))[, seq_len(p), drop = FALSE]
  m <- list(yList1 = list(), xList1 = list(), kernList1 = list(),
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list())
  for (k in seq_len(nK)) {
    m$xList1[[k]] <- design(n1[k])
    m$yList1[[k]] <- rnorm(n1[k])
    m$kernList1[[k]] <- lapply(seq_len(K), function(j) rand_kernel(n1[k]))
    if (two) {
      m$xList2[[k]] <- design(n2[k])
      m$yList2[[k]] <- rnorm(n2[k])
      m$kernList2[[k]] <- lapply(seq_len(K), function(j) rand_kernel(n2[k]))
      m$kernList12[[k]] <- lapply(seq_len(K), function(j)
        matrix(runif(n1[k] * n2[k], -0.3, 0.3), n1[k], n2[k]))
    }
  }
  m$beta <- matrix(rnorm(p * (1 + two)), p, 1 + two)
  m$sigmaList <- lapply(seq_len(K), function(j) {
    v <- runif(2, 0.5, 1.5)
    matrix(c(v[1], 0, runif(1, -0.2, 0.2), v[2]), 2, 2)  # (1,0) unused: 0
  })
  if (!two) m$sigmaList <- lapply(m$sigmaList, function(S) S[1, 1, drop = FALSE])
  m
}

# Calls an entry point on a model list.
call_model <- function(entry, m)
  .Call(entry, m$yList1, m$xList1, m$kernList1, m$yList2, m$xList2, m$kernList2,
        m$kernList12, m$beta, m$sigmaList, PACKAGE = "kinlik")
LL <- function(m) call_model("computeLL", m)
DERIV <- function(m) call_model("computeDeriv", m)

# First n values of x read column-major as an nr x nc matrix.
first <- function(x, nr, nc) matrix(as.double(x)[seq_len(nr * nc)], nr, nc)

# Residual, design and covariance of cluster k, from the formulas.
ref_cluster <- function(m, k) {
  p <- nrow(m$beta)
  X1 <- m$xList1[[k]]; n1 <- nrow(X1)
  X1 <- first(X1, n1, p)
  r <- as.double(m$yList1[[k]])[seq_len(n1)] - X1 %*% m$beta[, 1]
  X <- X1
  V <- Reduce(`+`, Map(function(K1, S) S[1, 1] * first(K1, n1, n1),
                       m$kernList1[[k]], m$sigmaList), matrix(0, n1, n1))
  if (length(m$yList2)) {
    X2 <- m$xList2[[k]]; n2 <- nrow(X2)
    X2 <- first(X2, n2, p)
    r <- rbind(r, as.double(m$yList2[[k]])[seq_len(n2)] - X2 %*% m$beta[, 2])
    X <- rbind(cbind(X1, matrix(0, n1, p)), cbind(matrix(0, n2, p), X2))
    V22 <- Reduce(`+`, Map(function(K2, S) S[2, 2] * first(K2, n2, n2),
                           m$kernList2[[k]], m$sigmaList), matrix(0, n2, n2))
    V12 <- Reduce(`+`, Map(function(K12, S) S[1, 2] * first(K12, n1, n2),
                           m$kernList12[[k]], m$sigmaList), matrix(0, n1, n2))
    V <- rbind(cbind(V, V12), cbind(t(V12), V22))
  }
  list(r = r, X = X, V = V)
}

ref_loglik <- function(m) {
  ll <- 0
  for (k in seq_along(m$yList1)) {
    cl <- ref_cluster(m, k)
    n <- length(cl$r)
    if (n == 0) next
    ll <- ll - 0.5 * (as.numeric(determinant(cl$V)$modulus) +
                        sum(cl$r * solve(cl$V, cl$r)) + n * log(2 * pi))
  }
  ll
}
