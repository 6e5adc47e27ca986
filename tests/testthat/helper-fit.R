# Seeded twin and family data, and plain-R likelihoods written from the model
# (solve, determinant) straight from a data frame, without kinData() or the
# engine, for comparison with the fitter.

# Log-density of one normal vector, from the formula.
ref_dmvn <- function(r, V) {
  if (!length(r)) return(0)
  -0.5 * (as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)) + length(r) * log(2 * pi))
}

# Twin ACE log-likelihood of a data frame with columns pair, zygosity, trait
# `y` and covariate columns `covs`; rows with a missing trait value dropped.
# theta = (coefficients: intercept and covs, A, C, E); only the components
# named in `comps` are present.
ref_twin_ll <- function(theta, d, y = "y", covs = "x", comps = c("A", "C", "E"),
                        per_pair = FALSE) {
  pairs <- unique(d$pair)        # a pair with no values contributes 0
  d <- d[!is.na(d[[y]]), ]
  p <- 1 + length(covs)
  b <- theta[seq_len(p)]
  s <- stats::setNames(rep(0, 3), c("A", "C", "E"))
  s[comps] <- theta[p + seq_along(comps)]
  X <- cbind(1, as.matrix(d[covs]))
  r_all <- d[[y]] - drop(X %*% b)
  out <- vapply(split(seq_len(nrow(d)), factor(d$pair, pairs)), function(i) {
    n <- length(i)
    if (!n) return(0)
    rel <- if (d$zygosity[i[1]] == "MZ") 1 else 0.5
    A <- matrix(rel, n, n); diag(A) <- 1
    V <- s[["A"]] * A + s[["C"]] * matrix(1, n, n) + s[["E"]] * diag(n)
    ref_dmvn(r_all[i], V)
  }, numeric(1))
  if (per_pair) out else sum(out)
}

# Two-trait twin log-likelihood: intercepts b1, b2, components `comps` with
# variances s1, s2 and cross-covariances s12; traits y1, y2 with missing values dropped.
ref_twin_ll2 <- function(b1, b2, s1, s2, s12, d, per_pair = FALSE, comps = c("A", "C", "E")) {
  out <- vapply(split(seq_len(nrow(d)), factor(d$pair, unique(d$pair))), function(i) {
    n <- length(i)
    rel <- if (d$zygosity[i[1]] == "MZ") 1 else 0.5
    A <- matrix(rel, n, n); diag(A) <- 1
    kern <- list(A = A, C = matrix(1, n, n), E = diag(n))[comps]
    o1 <- !is.na(d$y1[i]); o2 <- !is.na(d$y2[i])
    blk <- function(s, a, b) Reduce(`+`, Map(function(K, v) v * K[a, b, drop = FALSE], kern, s))
    V <- rbind(cbind(blk(s1, o1, o1), blk(s12, o1, o2)),
               cbind(t(blk(s12, o1, o2)), blk(s2, o2, o2)))
    r <- c(d$y1[i][o1] - b1, d$y2[i][o2] - b2)
    ref_dmvn(r, V)
  }, numeric(1))
  if (per_pair) out else sum(out)
}

# Central-difference gradient and Hessian of f at x.
cd_grad <- function(f, x, h = 1e-5) {
  vapply(seq_along(x), function(i) {
    e <- replace(numeric(length(x)), i, h)
    (f(x + e) - f(x - e)) / (2 * h)
  }, numeric(1))
}
cd_hess <- function(f, x, h = 1e-4) {
  n <- length(x)
  H <- matrix(0, n, n)
  for (i in seq_len(n)) for (j in seq_len(i)) {
    ei <- replace(numeric(n), i, h); ej <- replace(numeric(n), j, h)
    H[i, j] <- H[j, i] <- (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) +
                             f(x - ei - ej)) / (4 * h * h)
  }
  H
}

# A small set of nuclear families (two parents, one to three children) with
# a trait simulated under A and E, and their kinship matrices.
sim_families <- function(nfam = 60, A = 0.6, E = 0.4, seed = 11) {
  set.seed(seed)
  rows <- list(); kin <- list()
  for (f in seq_len(nfam)) {
    nk <- 1 + (f %% 3)
    n <- 2 + nk
    phi <- matrix(0.25, n, n)
    phi[1, 2] <- phi[2, 1] <- 0
    diag(phi) <- 0.5
    who <- c("mother", "father", paste0("child", seq_len(nk)))
    dimnames(phi) <- list(who, who)
    V <- A * 2 * phi + E * diag(n)
    age <- c(40, 42, 10 + seq_len(nk))
    y <- 1 + 0.05 * age + drop(t(chol(V)) %*% rnorm(n))
    rows[[f]] <- data.frame(fam = paste0("F", f), who = who, age = age, y = y)
    kin[[paste0("F", f)]] <- phi
  }
  list(data = do.call(rbind, rows), kinship = kin)
}
