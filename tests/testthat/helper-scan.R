# Seeded twin data with many traits for the scan: a covariate, traits of
# every kind a scan meets (strong A, shared environment, nothing but E,
# components at the bound 0), values missing at random, and the single fits
# of kinFit() that each row of the scan must equal.

# nMZ + nDZ twin pairs (long form, columns pair, zygosity, x) and a matrix
# of `ntraits` traits, one row per person; trait k has its own A, C and E.
scan_twins <- function(nMZ = 150, nDZ = 150, ntraits = 12, miss = 0.1, seed = 21) {
  with_seed(seed, {
    d <- simTwins(nMZ = nMZ, nDZ = nDZ, A = 0.5, C = 0.2, E = 0.3, seed = seed)
    d$x <- rnorm(nrow(d))
    mz <- d$zygosity == "MZ"
    pair <- match(d$pair, unique(d$pair))
    np <- max(pair)
    Y <- vapply(seq_len(ntraits), function(k) {
      A <- c(0.6, 0, 0.3, 0, 0.8, 0.1)[(k - 1L) %% 6L + 1L]
      C <- c(0.1, 0.4, 0, 0, 0.1, 0.2)[(k - 1L) %% 6L + 1L]
      a_shared <- rnorm(np) * sqrt(A)
      # MZ twins share all of A, DZ twins half of it
      a <- ifelse(mz, a_shared[pair], sqrt(0.5) * a_shared[pair] + sqrt(0.5 * A) * rnorm(nrow(d)))
      c <- rnorm(np)[pair] * sqrt(C)
      k * (0.2 * d$x + a + c + rnorm(nrow(d)) * sqrt(1 - A - C + 0.05)) + k
    }, numeric(nrow(d)))
    Y[runif(length(Y)) < miss] <- NA
    colnames(Y) <- paste0("g", seq_len(ntraits))
    list(data = d, Y = Y)
  })
}

# The single fits of trait k: ACE, the fits with C and with A held at 0, and
# the profile interval of h2.
scan_reference <- function(sd, k, rhs = "x", level = 0.95) {
  d <- sd$data
  d$.y <- sd$Y[, k]
  f <- stats::as.formula(paste(".y ~", rhs))
  fit <- kinFit(f, data = d, id = "pair", zygosity = "zygosity")
  noC <- kinFit(f, data = d, id = "pair", zygosity = "zygosity", fixed = c(C = 0))
  noA <- kinFit(f, data = d, id = "pair", zygosity = "zygosity", fixed = c(A = 0))
  list(fit = fit, noC = noC, noA = noA, h2 = heritability(fit, level = level))
}

# Relative difference, with the scale of the larger of the two values (or
# `floor` where both are near 0).
rel_diff <- function(a, b, floor = 1e-8) max(abs(a - b) / pmax(abs(a), abs(b), floor))

# A relationship matrix over n persons in one sample (dense, positive
# definite, as a genomic one) and a matrix of traits on them, some sharing a
# pattern of missing values.
scan_grm <- function(n = 80, ntraits = 4, seed = 31) {
  with_seed(seed, {
    Z <- scale(matrix(stats::rbinom(n * 3 * n, 2, 0.3), n))
    # (centred markers leave G singular along the constant vector, where an
    # intercept makes the likelihood unbounded as E goes to 0: a ridge)
    G <- 0.9 * tcrossprod(Z) / ncol(Z) + 0.1 * diag(n)
    ids <- sprintf("id%03d", seq_len(n))
    dimnames(G) <- list(ids, ids)
    d <- data.frame(person = ids, g = "all", x = rnorm(n))
    L <- t(chol(0.5 * G + 0.5 * diag(n)))
    Y <- vapply(seq_len(ntraits), function(k) 0.3 * d$x + drop(L %*% rnorm(n)), numeric(n))
    Y[c(3, 9), 1:2] <- NA                       # two traits of one pattern
    colnames(Y) <- paste0("t", seq_len(ntraits))
    list(data = d, G = G, Y = Y)
  })
}
