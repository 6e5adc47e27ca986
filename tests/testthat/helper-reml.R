# Plain-R restricted likelihoods written from the formula, straight from a
# data frame of twin pairs (no kinData(), no pack, no engine), and seeded
# data for the REML tests.

# The restricted log-likelihood of twin data d (columns pair, zygosity, the
# traits and the covariates `covs`; an intercept per trait) at the component
# matrices Sigma (a named list A, C, E of T x T matrices, or numbers for one
# trait):
#   l_R = sum_i log N(y_i; Z_i beta_hat, V_i) - 1/2 log det A + (q / 2) log(2 pi),
# A = sum_i Z_i' V_i^-1 Z_i, beta_hat the GLS estimate.  Values missing in a
# trait drop out of that trait only.  Returns list(reml, beta, A).
ref_reml_twins <- function(Sigma, d, traits = "y", covs = character(0)) {
  T <- length(traits)
  Sigma <- lapply(Sigma, as.matrix)
  p <- 1 + length(covs)
  q <- p * T
  cl <- lapply(split(seq_len(nrow(d)), factor(d$pair, unique(d$pair))), function(i) {
    rel <- if (d$zygosity[i[1]] == "MZ") 1 else 0.5
    n <- length(i)
    K <- list(A = { M <- matrix(rel, n, n); diag(M) <- 1; M }, C = matrix(1, n, n), E = diag(n))
    obs <- lapply(traits, function(t) which(!is.na(d[[t]][i])))
    tr <- rep(seq_len(T), lengths(obs)); who <- unlist(obs)
    m <- length(who)
    V <- matrix(0, m, m)
    for (j in names(Sigma))
      V <- V + Sigma[[j]][tr, tr, drop = FALSE] * K[[j]][who, who, drop = FALSE]
    X <- cbind(1, as.matrix(d[i, covs, drop = FALSE]))
    Z <- matrix(0, m, q)
    for (a in seq_len(m)) Z[a, (tr[a] - 1) * p + seq_len(p)] <- X[who[a], ]
    y <- vapply(seq_len(m), function(a) d[[traits[tr[a]]]][i[who[a]]], 0)
    list(y = y, Z = Z, V = V)
  })
  reml_clusters(cl[vapply(cl, function(k) length(k$y) > 0, TRUE)], q)
}

# Clusters of sizes 1 to 5 with a random intercept (C + E) and a covariate;
# `mean` moves the outcomes away from 0.
ri_data <- function(nf = 150, seed = 21, mean = 1) {
  set.seed(seed)
  size <- sample(1:5, nf, replace = TRUE)
  fam <- rep(seq_len(nf), size)
  x <- rnorm(length(fam))
  data.frame(fam = fam, x = x, g = factor(sample(c("a", "b", "c"), length(fam), TRUE)),
             y = mean + 0.5 * x + rnorm(nf, sd = 0.8)[fam] + rnorm(length(fam)))
}

# lme4's REML fit of a random intercept, its optimum polished: the REML
# deviance profiled over sigma is flat near the optimum, so lme4's own stop
# leaves ~1e-7 in the variance ratio; optimize() on its deviance function,
# then a refit from there.
lmer_reml <- function(formula, data) {
  ctrl <- lme4::lmerControl(optimizer = "bobyqa",
                            optCtrl = list(rhobeg = 1e-6, rhoend = 1e-14))
  dev <- lme4::lmer(formula, data = data, REML = TRUE, devFunOnly = TRUE)
  th <- stats::optimize(dev, c(0, 10), tol = 1e-12)$minimum
  lme4::lmer(formula, data = data, REML = TRUE, start = list(theta = th), control = ctrl)
}

# A genomic relationship matrix of n persons from m simulated markers and a
# trait with heritability h2 and a covariate.
grm_data <- function(n = 400, m = 800, h2 = 0.6, seed = 3) {
  set.seed(seed)
  G <- matrix(rbinom(n * m, 2, 0.3), n)
  Z <- scale(G)
  K <- tcrossprod(Z) / m
  ids <- paste0("p", seq_len(n))
  dimnames(K) <- list(ids, ids)
  x <- rnorm(n)
  u <- drop(t(chol(K + 1e-8 * diag(n))) %*% rnorm(n)) * sqrt(h2)
  list(K = K, d = data.frame(fam = 1, person = ids, x = x,
                             y = 2 + 0.3 * x + u + rnorm(n, sd = sqrt(1 - h2))))
}
