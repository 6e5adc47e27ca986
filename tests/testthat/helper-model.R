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

# Derivatives from the formulas, cluster by cluster, in the layout computeDeriv
# returns.  D matrices: the kernel pattern of each covariance element.
ref_deriv <- function(m) {
  p <- nrow(m$beta); K <- length(m$sigmaList); nK <- length(m$yList1)
  two <- length(m$yList2) > 0
  dmat <- function(k, j, e) {
    n1 <- nrow(m$xList1[[k]])
    K1 <- first(m$kernList1[[k]][[j]], n1, n1)
    if (!two) return(K1)
    n2 <- nrow(m$xList2[[k]])
    K2 <- first(m$kernList2[[k]][[j]], n2, n2)
    K12 <- first(m$kernList12[[k]][[j]], n1, n2)
    Z11 <- matrix(0, n1, n1); Z22 <- matrix(0, n2, n2); Z12 <- matrix(0, n1, n2)
    switch(e, "11" = rbind(cbind(K1, Z12), cbind(t(Z12), Z22)),
              "22" = rbind(cbind(Z11, Z12), cbind(t(Z12), K2)),
              "12" = rbind(cbind(Z11, K12), cbind(t(K12), Z22)))
  }
  gb <- matrix(0, p, nK); gs <- matrix(0, K, nK)
  Hb <- matrix(0, p, p); Hbs <- matrix(0, p * (1 + two), K); Hs <- matrix(0, K, K)
  H1 <- matrix(0, K, K); H2 <- matrix(0, K, K)
  tr <- function(A) sum(diag(A))
  for (k in seq_len(nK)) {
    cl <- ref_cluster(m, k)
    if (length(cl$r) == 0) next
    Vi <- solve(cl$V); u <- Vi %*% cl$r; X <- cl$X
    D <- lapply(seq_len(K), function(j) dmat(k, j, if (two) "12" else "11"))
    if (!two) { gb[, k] <- t(X) %*% u; Hb <- Hb - t(X) %*% Vi %*% X }
    for (j in seq_len(K)) {
      gs[j, k] <- -0.5 * tr(Vi %*% D[[j]]) + 0.5 * drop(t(u) %*% D[[j]] %*% u)
      Hbs[, j] <- Hbs[, j] - t(X) %*% Vi %*% D[[j]] %*% u
      for (i in seq_len(K))
        Hs[j, i] <- Hs[j, i] + 0.5 * tr(Vi %*% D[[j]] %*% Vi %*% D[[i]]) -
          drop(t(u) %*% D[[j]] %*% Vi %*% D[[i]] %*% u)
      if (two) {
        P <- dmat(k, j, "11"); Q <- dmat(k, j, "22")
        for (i in seq_len(K)) {
          H1[j, i] <- H1[j, i] + 0.5 * tr(Vi %*% P %*% Vi %*% D[[i]]) -
            drop(t(u) %*% P %*% Vi %*% D[[i]] %*% u)
          H2[j, i] <- H2[j, i] + 0.5 * tr(Vi %*% Q %*% Vi %*% D[[i]]) -
            drop(t(u) %*% Q %*% Vi %*% D[[i]] %*% u)
        }
      }
    }
  }
  if (two)
    list(dPar = gs, d2Par = Hs, dP1dS = rbind(Hbs[seq_len(p), , drop = FALSE], H1),
         dP2dS = rbind(Hbs[p + seq_len(p), , drop = FALSE], H2))
  else
    list(dPar = rbind(gb, gs), d2Par = rbind(cbind(Hb, Hbs), cbind(t(Hbs), Hs)),
         dP1dS = matrix(0, 0, 0), dP2dS = matrix(0, 0, 0))
}

# Parameters of the model as (kind, index, element) triples, and a setter.
beta_par <- function(i, col) list(kind = "beta", i = i, col = col)
sigma_par <- function(j, r, c) list(kind = "sigma", j = j, r = r, c = c)
shift_par <- function(m, par, h) {
  if (par$kind == "beta") m$beta[par$i, par$col] <- m$beta[par$i, par$col] + h
  else m$sigmaList[[par$j]][par$r, par$c] <- m$sigmaList[[par$j]][par$r, par$c] + h
  m
}
# Central differences of computeLL: gradient over pars, and the matrix of
# mixed second derivatives between rows and cols.
num_grad <- function(m, pars, h = 1e-5)
  vapply(pars, function(a) (LL(shift_par(m, a, h)) - LL(shift_par(m, a, -h))) / (2 * h), 0)
num_hess <- function(m, rows, cols, h = 1e-4) {
  f <- function(a, b, sa, sb) LL(shift_par(shift_par(m, a, sa * h), b, sb * h))
  outer(seq_along(rows), seq_along(cols), Vectorize(function(i, j) {
    a <- rows[[i]]; b <- cols[[j]]
    (f(a, b, 1, 1) - f(a, b, 1, -1) - f(a, b, -1, 1) + f(a, b, -1, -1)) / (4 * h * h)
  }))
}
