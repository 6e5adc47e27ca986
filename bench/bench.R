# Benchmark of computeLL and computeDeriv on the two workloads users have:
# many small families and a few large pedigrees.  Every alternative is timed
# in the same run; ratios are "time of the alternative / time of kinlik",
# except for the floor (R's chol() of the same covariance matrices), where
# the ratio is "time of kinlik / time of chol".
#
#   Rscript bench/bench.R                  all workloads
#   Rscript bench/bench.R W1 W3            some of them
#   Rscript bench/bench.R --record FILE    also write kinlik's times to FILE (csv)
#   Rscript bench/bench.R --compare FILE   show the speed-up over times recorded in FILE
#
# Not run by CI or by the tests.
suppressMessages({
  library(kinlik)
  library(bench)
})
args <- commandArgs(trailingOnly = TRUE)
opt_value <- function(flag) { i <- match(flag, args); if (is.na(i)) NULL else args[i + 1] }
record <- opt_value("--record"); compare <- opt_value("--compare")
which_w <- intersect(args, c("W1", "W2", "W3"))
if (!length(which_w)) which_w <- c("W1", "W2", "W3")
has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# ---- data --------------------------------------------------------------------
# Twin pairs: additive-genetic (1 within MZ, 1/2 within DZ), shared (1), unique (I).
twin_kernels <- function(mz) list(matrix(c(1, if (mz) 1 else 0.5)[c(1, 2, 2, 1)], 2, 2),
                                  matrix(1, 2, 2), diag(2))
# A pedigree-like cluster of n: a dense relationship matrix with unit diagonal,
# households of 4 sharing an environment, and the identity.
pedigree_kernels <- function(n) {
  Z <- matrix(rbinom(n * n / 4, 1, 0.05), n, n / 4)
  A <- tcrossprod(Z) + diag(n); d <- sqrt(diag(A)); A <- A / outer(d, d)
  C <- kronecker(diag(n / 4), matrix(1, 4, 4))
  list(A, C, diag(n))
}
sigma_two <- list(matrix(c(0.5, 0, 0.2, 0.4), 2), matrix(c(0.2, 0, 0.05, 0.3), 2),
                  matrix(c(0.3, 0, 0.1, 0.3), 2))
sigma_one <- lapply(sigma_two, function(S) S[1, 1, drop = FALSE])

# A data set of clusters, each block with kernels `kern` (cross kernels equal to
# the block kernels: both traits are measured on the same people).
make_data <- function(kernels, two) {
  nK <- length(kernels)
  n <- vapply(kernels, function(k) nrow(k[[1]]), 1L)
  d <- list(yList1 = lapply(n, rnorm), xList1 = lapply(n, function(m) cbind(1, rnorm(m))),
            kernList1 = kernels, yList2 = list(), xList2 = list(), kernList2 = list(),
            kernList12 = list(), beta = matrix(c(0.1, 0.2), 2, 1), sigmaList = sigma_one)
  if (two) {
    d$yList2 <- lapply(n, rnorm); d$xList2 <- lapply(n, function(m) cbind(1, rnorm(m)))
    d$kernList2 <- kernels; d$kernList12 <- kernels
    d$beta <- matrix(c(0.1, 0.2, -0.1, 0.3), 2, 2); d$sigmaList <- sigma_two
  }
  d
}
kin <- function(entry, d) .Call(entry, d$yList1, d$xList1, d$kernList1, d$yList2, d$xList2,
                                d$kernList2, d$kernList12, d$beta, d$sigmaList, PACKAGE = "kinlik")

# ---- alternatives, written from the formulas -----------------------------------
cluster_V <- function(d, k) {
  V <- Reduce(`+`, Map(function(K, S) S[1, 1] * K, d$kernList1[[k]], d$sigmaList))
  if (length(d$yList2)) {
    V22 <- Reduce(`+`, Map(function(K, S) S[2, 2] * K, d$kernList2[[k]], d$sigmaList))
    V12 <- Reduce(`+`, Map(function(K, S) S[1, 2] * K, d$kernList12[[k]], d$sigmaList))
    V <- rbind(cbind(V, V12), cbind(t(V12), V22))
  }
  V
}
cluster_r <- function(d, k) {
  r <- d$yList1[[k]] - d$xList1[[k]] %*% d$beta[, 1]
  if (length(d$yList2)) r <- c(r, d$yList2[[k]] - d$xList2[[k]] %*% d$beta[, 2])
  as.vector(r)
}
plain_ll <- function(d) {
  ll <- 0
  for (k in seq_along(d$yList1)) {
    V <- cluster_V(d, k); r <- cluster_r(d, k)
    ll <- ll - 0.5 * (as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)) +
                        length(r) * log(2 * pi))
  }
  ll
}
density_ll <- function(d, Vs, f) {
  ll <- 0
  for (k in seq_along(Vs)) ll <- ll + f(cluster_r(d, k), Vs[[k]])
  ll
}
# Derivatives as a careful R user would write them from the formulas: one
# inverse per cluster, traces as element-wise sums.
plain_deriv <- function(d) {
  K <- length(d$sigmaList); nK <- length(d$yList1); two <- length(d$yList2) > 0
  p <- nrow(d$beta)
  gb <- matrix(0, p, nK); gs <- matrix(0, K, nK)
  Hb <- matrix(0, p, p); Hbs <- matrix(0, p * (1 + two), K); Hs <- H1 <- H2 <- matrix(0, K, K)
  for (k in seq_len(nK)) {
    V <- cluster_V(d, k); r <- cluster_r(d, k); W <- solve(V); u <- W %*% r
    n1 <- length(d$yList1[[k]]); n2 <- if (two) length(d$yList2[[k]]) else 0
    X <- d$xList1[[k]]
    if (two) X <- rbind(cbind(X, matrix(0, n1, p)), cbind(matrix(0, n2, p), d$xList2[[k]]))
    Z1 <- matrix(0, n1, n1); Z2 <- matrix(0, n2, n2); Z12 <- matrix(0, n1, n2)
    D <- lapply(seq_len(K), function(j) if (!two) d$kernList1[[k]][[j]] else {
      K12 <- d$kernList12[[k]][[j]]; rbind(cbind(Z1, K12), cbind(t(K12), Z2)) })
    A <- lapply(D, function(Dj) W %*% Dj)
    w <- lapply(D, function(Dj) Dj %*% u)
    Ww <- lapply(w, function(wj) W %*% wj)
    if (!two) { gb[, k] <- t(X) %*% u; Hb <- Hb - t(X) %*% W %*% X }
    for (j in seq_len(K)) {
      gs[j, k] <- -0.5 * sum(diag(A[[j]])) + 0.5 * sum(u * w[[j]])
      Hbs[, j] <- Hbs[, j] - t(X) %*% Ww[[j]]
      for (i in seq_len(K))
        Hs[j, i] <- Hs[j, i] + 0.5 * sum(A[[j]] * t(A[[i]])) - sum(w[[j]] * Ww[[i]])
    }
    if (two) for (j in seq_len(K)) {
      P <- rbind(cbind(d$kernList1[[k]][[j]], Z12), cbind(t(Z12), Z2))
      Q <- rbind(cbind(Z1, Z12), cbind(t(Z12), d$kernList2[[k]][[j]]))
      AP <- W %*% P; AQ <- W %*% Q; wP <- P %*% u; wQ <- Q %*% u
      for (i in seq_len(K)) {
        H1[j, i] <- H1[j, i] + 0.5 * sum(AP * t(A[[i]])) - sum(wP * Ww[[i]])
        H2[j, i] <- H2[j, i] + 0.5 * sum(AQ * t(A[[i]])) - sum(wQ * Ww[[i]])
      }
    }
  }
  if (two) list(gs, Hs, rbind(Hbs[1:p, ], H1), rbind(Hbs[p + 1:p, ], H2))
  else list(rbind(gb, gs), rbind(cbind(Hb, Hbs), cbind(t(Hbs), Hs)))
}
chol_floor <- function(Vs) { for (V in Vs) chol(V); invisible(NULL) }

# ---- workloads -------------------------------------------------------------------
set.seed(42)
workloads <- list(
  W1 = list(desc = "20,000 twin pairs, one trait, K = 3",
            data = function() make_data(lapply(rep(c(TRUE, FALSE), 10000), twin_kernels), FALSE)),
  W2 = list(desc = "20,000 twin pairs, two traits (2 + 2), K = 3",
            data = function() make_data(lapply(rep(c(TRUE, FALSE), 10000), twin_kernels), TRUE)),
  W3a = list(desc = "2 pedigrees of 500 + 500 (two traits), K = 3",
             data = function() make_data(lapply(1:2, function(i) pedigree_kernels(500)), TRUE)),
  W3b = list(desc = "1 pedigree of 1,000, one trait, K = 3",
             data = function() make_data(list(pedigree_kernels(1000)), FALSE))
)
keep <- names(workloads)[substr(names(workloads), 1, 2) %in% which_w]

time_of <- function(expr_fun, n) {
  m <- bench::mark(expr_fun(), iterations = n, check = FALSE, memory = FALSE,
                   time_unit = "s", filter_gc = FALSE)
  as.numeric(m$median)
}

rows <- list()
for (w in keep) {
  d <- workloads[[w]]$data()
  Vs <- lapply(seq_along(d$yList1), function(k) cluster_V(d, k))
  small <- length(Vs) > 100
  it_fast <- if (small) 10 else 3
  it_slow <- if (small) 2 else 1
  floor_t <- time_of(function() chol_floor(Vs), it_fast)
  add <- function(entry, method, t, kin_t) rows[[length(rows) + 1]] <<- data.frame(
    workload = w, entry = entry, method = method, seconds = t,
    ratio = if (method == "kinlik") NA else if (method == "floor: chol()") kin_t / t else t / kin_t)
  cat(sprintf("%s: %s\n", w, workloads[[w]]$desc))
  # log-likelihood
  kl <- time_of(function() kin("computeLL", d), it_fast)
  add("computeLL", "kinlik", kl, kl)
  add("computeLL", "plain R (solve, determinant)", time_of(function() plain_ll(d), it_slow), kl)
  if (has("mvnfast"))
    add("computeLL", "mvnfast::dmvn per cluster",
        time_of(function() density_ll(d, Vs, function(r, V) mvnfast::dmvn(r, numeric(length(r)), V, log = TRUE)), it_slow), kl)
  if (has("mvtnorm"))
    add("computeLL", "mvtnorm::dmvnorm per cluster",
        time_of(function() density_ll(d, Vs, function(r, V) mvtnorm::dmvnorm(r, sigma = V, log = TRUE)), it_slow), kl)
  add("computeLL", "floor: chol()", floor_t, kl)
  # derivatives
  kd <- time_of(function() kin("computeDeriv", d), if (small) it_fast else 1)
  add("computeDeriv", "kinlik", kd, kd)
  add("computeDeriv", "plain R (one inverse per cluster)", time_of(function() plain_deriv(d), it_slow), kd)
  add("computeDeriv", "floor: chol()", floor_t, kd)
}
tab <- do.call(rbind, rows)
if (!is.null(compare) && file.exists(compare)) {
  base <- read.csv(compare)
  key <- paste(tab$workload, tab$entry, tab$method)
  old <- base$seconds[match(key, paste(base$workload, base$entry, base$method))]
  tab$speedup_vs_recorded <- ifelse(tab$method == "kinlik", old / tab$seconds, NA)
}
if (!is.null(record)) write.csv(tab[tab$method == "kinlik", c("workload", "entry", "method", "seconds")],
                                record, row.names = FALSE)
fmt <- tab
fmt$seconds <- signif(fmt$seconds, 3)
fmt$ratio <- ifelse(is.na(fmt$ratio), "", sprintf("%.1fx", fmt$ratio))
if (!is.null(fmt$speedup_vs_recorded))
  fmt$speedup_vs_recorded <- ifelse(is.na(fmt$speedup_vs_recorded), "", sprintf("%.0fx", fmt$speedup_vs_recorded))
cat("\n")
options(width = 200)
print(fmt, row.names = FALSE, right = FALSE)
si <- Sys.info()
cat(sprintf("\nR %s, BLAS %s, %s cores, %s\n", getRversion(), basename(extSoftVersion()["BLAS"]),
            parallel::detectCores(), si[["machine"]]))
