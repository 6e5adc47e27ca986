# Seeded calls of the compiled code whose values were recorded once
# (fixtures/make-recorded-values.R writes fixtures/recorded-values.rds) and
# are compared by test-recorded.R.  The inputs are built here, from a seed and
# base R alone, so that the record does not depend on other helpers.

rec_kernel <- function(n) {
  if (n == 0) return(matrix(0, 0, 0))
  A <- matrix(rnorm(n * n), n, n)
  crossprod(A) / n + diag(n)
}

# The nine inputs of computeLL / computeDeriv: clusters of n1 (and n2) with K
# components and p coefficients; `twins` gives shared twin kernels (A, C, E).
rec_model <- function(n1, n2 = NULL, K = 2, p = 2, seed = 1, twins = FALSE) {
  set.seed(seed)
  two <- !is.null(n2)
  design <- function(n) if (n == 0) matrix(0, 0, p) else
    cbind(1, matrix(rnorm(n * (p - 1)), n, p - 1))[, seq_len(p), drop = FALSE]
  tw <- function(k) list(matrix(c(1, if (k %% 2 == 0) 1 else 0.5)[c(1, 2, 2, 1)], 2, 2),
                         matrix(1, 2, 2), diag(2))
  kern <- function(n, k) if (twins) tw(k)[seq_len(K)] else lapply(seq_len(K), function(j) rec_kernel(n))
  m <- list(yList1 = list(), xList1 = list(), kernList1 = list(),
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list())
  for (k in seq_along(n1)) {
    m$yList1[[k]] <- rnorm(n1[k])
    m$xList1[[k]] <- design(n1[k])
    m$kernList1[[k]] <- kern(n1[k], k)
    if (two) {
      m$yList2[[k]] <- rnorm(n2[k])
      m$xList2[[k]] <- design(n2[k])
      m$kernList2[[k]] <- kern(n2[k], k)
      m$kernList12[[k]] <- if (twins) kern(n1[k], k) else lapply(seq_len(K), function(j)
        matrix(runif(n1[k] * n2[k], -0.3, 0.3), n1[k], n2[k]))
    }
  }
  m$beta <- matrix(rnorm(p * (1 + two)), p, 1 + two)
  m$sigmaList <- lapply(seq_len(K), function(j)
    matrix(c(runif(1, 0.5, 1.5), 0, runif(1, -0.2, 0.2), runif(1, 0.5, 1.5)), 2, 2))
  if (!two) m$sigmaList <- lapply(m$sigmaList, function(S) S[1, 1, drop = FALSE])
  m[c("yList1", "xList1", "kernList1", "yList2", "xList2", "kernList2", "kernList12",
      "beta", "sigmaList")]
}

# The recorded calls: a label, the entry point and its arguments.  Cluster
# models cover one and two traits, the fast route (twin pairs read in chunks,
# clusters beyond the sizes where the loops give way to LAPACK and to its
# blocked steps) and the direct route (asymmetric kernels, a singular and an
# indefinite V, block-2 lists that disagree, an empty cluster).
recorded_calls <- function() {
  calls <- list()
  add <- function(label, entry, args) calls[[label]] <<- list(entry = entry, args = args)
  models <- list(
    "one trait, 600 twin pairs" = rec_model(rep(2, 600), K = 3, seed = 1, twins = TRUE),
    "two traits, 300 twin pairs" = rec_model(rep(2, 300), rep(2, 300), K = 3, seed = 2, twins = TRUE),
    "one trait, mixed sizes, an empty cluster" = rec_model(c(1, 4, 0, 7, 3), K = 3, p = 3, seed = 3),
    "two traits, mixed sizes" = rec_model(c(1, 4, 6, 2), c(3, 2, 6, 0), K = 2, p = 2, seed = 4),
    "one trait, a cluster of 30" = rec_model(30, K = 3, seed = 5),
    "one trait, a cluster of 150" = rec_model(150, K = 3, seed = 6),
    "two traits, 40 + 35" = rec_model(40, 35, K = 2, p = 3, seed = 7),
    "two traits, 70 + 70" = rec_model(70, 70, K = 2, seed = 8))
  asym <- rec_model(c(3, 4, 30), K = 2, p = 1, seed = 9)
  asym$kernList1[[2]][[1]][1, 3] <- asym$kernList1[[2]][[1]][1, 3] + 0.2
  asym$kernList1[[3]][[2]][5, 2] <- asym$kernList1[[3]][[2]][5, 2] + 0.1
  models[["one trait, asymmetric kernels (direct route)"]] <- asym
  sing <- rec_model(rep(2, 30), K = 3, seed = 10, twins = TRUE)
  sing$kernList1[[5]] <- list(matrix(0, 2, 2), matrix(1, 2, 2), matrix(0, 2, 2))
  sing$kernList1[[7]][[1]] <- matrix(c(1, 3, 3, 1), 2, 2)
  models[["one trait, singular and indefinite V (direct route)"]] <- sing
  asym2 <- rec_model(c(3, 2), c(2, 3), K = 2, seed = 11)
  asym2$kernList2[[1]][[2]][1, 2] <- 0.7
  models[["two traits, an asymmetric kernel (direct route)"]] <- asym2
  mixed <- rec_model(c(2, 3), c(2, 1), K = 2, seed = 12)
  mixed$kernList2 <- list()
  mixed$kernList12 <- list()
  mixed$yList2 <- list()
  mixed$xList2 <- list()
  mixed$beta <- cbind(mixed$beta, 0.5)
  models[["block 2 lists absent, beta of two columns (direct route)"]] <- mixed
  # large clusters by the direct route, whose factorisations are made in
  # blocks: V nearly symmetric (Cholesky first), far from symmetric (LU),
  # indefinite (Cholesky fails, then LU), and two traits
  big <- function(n, K, seed, change) {
    m <- rec_model(n, K = K, p = 2, seed = seed)
    m$kernList1[[1]] <- change(m$kernList1[[1]])
    m
  }
  models[["one trait, 300, nearly symmetric V (direct route)"]] <-
    big(300, 2, 14, function(L) { L[[1]][1, 3] <- L[[1]][1, 3] + 1e-12; L })
  models[["one trait, 300, asymmetric V (direct route)"]] <-
    big(300, 2, 15, function(L) { L[[1]][1, 3] <- L[[1]][1, 3] + 5; L })
  models[["one trait, 260, indefinite V (direct route)"]] <-
    big(260, 1, 16, function(L) { L[[1]][1:2, 1:2] <- c(1, 50, 50, 1); L[[1]][1, 3] <- 0.5; L })
  two_big <- rec_model(150, 140, K = 2, seed = 17)
  two_big$kernList2[[1]][[1]][1, 2] <- two_big$kernList2[[1]][[1]][1, 2] + 0.01
  models[["two traits, 150 + 140, an asymmetric kernel (direct route)"]] <- two_big
  for (nm in names(models)) {
    add(paste("computeLL:", nm), "computeLL", models[[nm]])
    add(paste("computeDeriv:", nm), "computeDeriv", models[[nm]])
  }
  set.seed(13)
  add("getDelta", "getDelta", list(matrix(rnorm(6), 3, 2), list(rec_kernel(3), rec_kernel(3))))
  path <- list(matrix(0.5), matrix(2), matrix(3), matrix(1),
               list(list(matrix(4)), list(matrix(5)), list(matrix(4.5))),
               list(list(matrix(1)), list(matrix(1)), list(matrix(3))),
               matrix(c(14, 97)), matrix(c(3, 1)))
  add("computeDelta", "computeDelta", c(path[1:4], path[[5]][1], path[[6]][1]))
  add("computeThetaV", "computeThetaV", path)
  add("computeQstar", "computeQstar", path)
  add("computeInterval", "computeInterval", list(5L, c(2, 5, 100), c(1, 2, 3, 6, 7)))
  calls
}

# The recorded values were made with the dense factorisations of the BLAS and
# LAPACK R is linked with; a session that has chosen Eigen's blocked kernels
# (faster beside the reference BLAS) rounds the same formulas differently in
# the last bits.  Take the BLAS for the rest of the calling test and put the
# session's choice back afterwards.
use_blas_kernels <- function(env = parent.frame()) {
  keep <- kinlik:::kernel_choice()$kernels
  back <- switch(keep, blas = "blas", "eigen-avx2" = "eigen", eigen = "eigen-base")
  kinlik:::kernel_choice("blas")
  withr::defer(kinlik:::kernel_choice(back), envir = env)
  invisible(keep)
}
