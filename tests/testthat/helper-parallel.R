# Packed groups built in plain R from per-cluster data (trait matrix with NA,
# design, kernels), seeded twin, family and two-trait data for them, and
# socket clusters for the tests of the parallel route.

# Groups as the fitter evaluates them: the observed values of a cluster,
# trait-major; clusters with equal kernels and pattern of observed values
# share a group.
pack_raw_clusters <- function(Y, X, kern) {
  T <- ncol(Y[[1L]]); p <- ncol(X[[1L]]); J <- length(kern[[1L]])
  one <- lapply(seq_along(Y), function(k) {
    obs <- which(!is.na(Y[[k]]), arr.ind = TRUE)
    obs <- obs[order(obs[, 2L], obs[, 1L]), , drop = FALSE]
    if (!nrow(obs)) return(NULL)
    person <- obs[, 1L]; trait <- obs[, 2L]
    K <- lapply(kern[[k]], function(Kj) Kj[person, person, drop = FALSE])
    list(y = Y[[k]][obs], x = t(X[[k]][person, , drop = FALSE]), trait = trait,
         person = person, kern = K, key = paste(c(trait, unlist(K)), collapse = " "))
  })
  keep <- which(!vapply(one, is.null, logical(1)))
  keys <- vapply(one[keep], `[[`, "", "key")
  groups <- lapply(split(keep, factor(keys, unique(keys))), function(ks) {
    f <- one[[ks[1L]]]
    list(y = do.call(cbind, lapply(one[ks], `[[`, "y")),
         x = do.call(cbind, lapply(one[ks], `[[`, "x")),
         trait = as.integer(f$trait), kern = f$kern, cluster = as.integer(ks),
         person = as.integer(f$person))
  })
  list(groups = unname(groups), nclusters = length(Y), T = T, p = p, J = J)
}

# Runs expr with a seed of its own and leaves the caller's random state alone.
with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}

# Twin pairs (ACE kernels), with some values missing; T traits.
sim_twin_pack <- function(npairs, T = 1L, seed = 1, miss = 0.1) with_seed(seed, {
  mz <- runif(npairs) < 0.5
  Y <- X <- kern <- vector("list", npairs)
  for (k in seq_len(npairs)) {
    A <- if (mz[k]) matrix(1, 2, 2) else matrix(c(1, 0.5, 0.5, 1), 2)
    kern[[k]] <- list(A = A, C = matrix(1, 2, 2), E = diag(2))
    X[[k]] <- cbind(1, rnorm(2))
    Y[[k]] <- matrix(X[[k]][, 2L] * 0.5 + rnorm(2 * T), 2, T)
    Y[[k]][runif(2 * T) < miss] <- NA
  }
  pack_raw_clusters(Y, X, kern)
})

# Additive relationship matrix of a random pedigree of n persons: a few
# founders, then each person a child of two earlier ones.
sim_relationship <- function(n) {
  A <- matrix(0, n, n)
  nf <- min(n, max(2L, n %/% 5L))
  A[seq_len(nf), seq_len(nf)] <- diag(nf)
  if (n <= nf) return(A)
  for (i in (nf + 1L):n) {
    par <- sample.int(i - 1L, 2L)
    a <- (A[par[1L], seq_len(i - 1L)] + A[par[2L], seq_len(i - 1L)]) / 2
    A[i, seq_len(i - 1L)] <- A[seq_len(i - 1L), i] <- a
    A[i, i] <- 1 + A[par[1L], par[2L]] / 2
  }
  A
}

# Families of the given sizes (A and E kernels), some values missing.
sim_family_pack <- function(sizes, T = 1L, seed = 2, miss = 0.1) with_seed(seed, {
  Y <- X <- kern <- vector("list", length(sizes))
  for (k in seq_along(sizes)) {
    n <- sizes[k]
    A <- sim_relationship(n)
    kern[[k]] <- list(A = A, E = diag(n))
    X[[k]] <- cbind(1, rnorm(n))
    L <- t(chol(0.5 * A + 0.5 * diag(n)))
    Y[[k]] <- matrix(X[[k]][, 2L] * 0.3 + L %*% matrix(rnorm(n * T), n, T), n, T)
    Y[[k]][runif(n * T) < miss] <- NA
  }
  pack_raw_clusters(Y, X, kern)
})

# Parameters of a pack at which to evaluate: not the optimum, so that the
# gradient is far from zero and relative comparisons of it are meaningful.
pack_point <- function(pack) {
  T <- pack$T
  S <- matrix(0.2, T, T); diag(S) <- 0.6
  list(beta = matrix(rep(c(0.1, 0.2, rep(0, pack$p))[seq_len(pack$p)], T), pack$p, T),
       sigma = rep(list(S), pack$J))
}

# Most workers a test may start: R CMD check --as-cran allows 2 processes
# (_R_CHECK_LIMIT_CORES_), make test 3, so that some split has more than two.
max_workers <- function() {
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "FALSE")) 2L else 3L
}

# A socket cluster of n local workers that can load the installed kinlik;
# at most max_workers() of them.
local_workers <- function(n) {
  cl <- parallel::makePSOCKcluster(min(n, max_workers()))
  # (a function of the worker: .libPaths itself would carry its own copy
  # of the library list to the worker and set that)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  cl
}

# Stops a cluster some of whose workers may be dead (stopCluster() then
# stops at the first), and closes every connection left open.
stop_workers <- function(cl) {
  for (node in cl) {
    try(serialize(list(type = "DONE"), node$con), silent = TRUE)
    try(close(node$con), silent = TRUE)
  }
}
