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

# Packed groups (the layout the fitter evaluates) straight from a twin or
# grouped data frame, for any number of traits: observations of a cluster
# trait-major, kernels A (1 within MZ pairs, 1/2 within DZ pairs), C (ones)
# and E (same person), clusters grouped by zygosity and pattern of values.
pack_frame <- function(d, traits, covs = character(0), comps = c("A", "C", "E"),
                       id = "pair", zyg = "zygosity", mz = "MZ") {
  X <- cbind(`(Intercept)` = 1, as.matrix(d[covs]))
  ids <- unique(d[[id]])
  rows <- split(seq_len(nrow(d)), factor(d[[id]], ids))
  Y <- as.matrix(d[traits])
  items <- lapply(seq_along(rows), function(k) {
    r <- rows[[k]]
    obs <- which(!is.na(Y[r, , drop = FALSE]), arr.ind = TRUE)
    obs <- obs[order(obs[, 2], obs[, 1]), , drop = FALSE]
    per <- unname(obs[, 1]); tr <- unname(obs[, 2])
    z <- if (is.null(zyg)) "" else as.character(d[[zyg]][r[1]])
    rel <- if (z == mz) 1 else 0.5
    A <- ifelse(outer(per, per, `==`), 1, rel)
    kern <- list(A = A, C = matrix(1, length(per), length(per)),
                 E = 1 * outer(per, per, `==`))[comps]
    list(k = k, y = Y[cbind(r[per], tr)], x = t(X[r[per], , drop = FALSE]), tr = tr,
         per = per, kern = unname(kern),
         key = paste(z, length(r), paste(tr, per, collapse = ";")))
  })
  items <- items[vapply(items, function(it) length(it$y) > 0, logical(1))]
  keys <- vapply(items, `[[`, "", "key")
  groups <- lapply(split(items, factor(keys, unique(keys))), function(its) {
    list(y = do.call(cbind, lapply(its, `[[`, "y")),
         x = do.call(cbind, lapply(its, `[[`, "x")),
         trait = its[[1]]$tr, kern = its[[1]]$kern,
         cluster = vapply(its, `[[`, 1L, "k"), person = its[[1]]$per)
  })
  list(groups = unname(groups), nclusters = length(ids), T = length(traits), p = ncol(X),
       J = length(comps), traits = traits, components = comps, coefNames = colnames(X))
}

# The joint fitter on such a pack.
fit_frame <- function(d, traits, covs = character(0), comps = c("A", "C", "E"),
                      id = "pair", zyg = "zygosity", ...) {
  pk <- pack_frame(d, traits, covs, comps, id, zyg)
  kinlik:::fit_packed(pk, list(type = if (is.null(zyg)) "groups" else "twins"), ...)
}

# Twin pairs with T traits: A, C, E are T x T covariance matrices; columns
# pair, zygosity, x, y1..yT (means mu + slope * x).
sim_twins_T <- function(nMZ, nDZ, A, C, E, mu = 0, slope = 0, seed = 1) {
  set.seed(seed)
  T <- nrow(A)
  root <- function(M) {
    e <- eigen(M, symmetric = TRUE)
    e$vectors %*% diag(sqrt(pmax(e$values, 0)), T)
  }
  draw <- function(n, M) matrix(rnorm(n * T), n, T) %*% t(root(M))
  np <- nMZ + nDZ
  mz <- rep(c(TRUE, FALSE), c(nMZ, nDZ))
  a0 <- draw(np, A)
  a1 <- a2 <- a0
  a1[!mz, ] <- sqrt(0.5) * a0[!mz, ] + draw(nDZ, A / 2)
  a2[!mz, ] <- sqrt(0.5) * a0[!mz, ] + draw(nDZ, A / 2)
  cc <- draw(np, C)
  x <- rnorm(2 * np)
  Y <- rbind(a1 + cc + draw(np, E), a2 + cc + draw(np, E))
  ord <- as.vector(rbind(seq_len(np), np + seq_len(np)))
  Y <- Y[ord, , drop = FALSE]
  Y <- sweep(Y, 2, rep_len(mu, T), `+`) + outer(x, rep_len(slope, T))
  d <- data.frame(pair = rep(seq_len(np), each = 2), zygosity = rep(ifelse(mz, "MZ", "DZ"), each = 2),
                  x = x)
  for (t in seq_len(T)) d[[paste0("y", t)]] <- Y[, t]
  d
}

# Plain-R multivariate twin log-likelihood: theta in the fitter's order (beta
# column-major over traits, then the lower triangle of each component matrix).
ref_twin_llT <- function(theta, d, traits, covs = character(0), comps = c("A", "C", "E")) {
  T <- length(traits); p <- 1 + length(covs); J <- length(comps)
  B <- matrix(theta[seq_len(p * T)], p, T)
  vi <- which(lower.tri(diag(T), diag = TRUE), arr.ind = TRUE)
  vi <- vi[order(vi[, 2], vi[, 1]), , drop = FALSE]
  nth <- nrow(vi)
  S <- lapply(seq_len(J), function(j) {
    M <- matrix(0, T, T); v <- theta[p * T + (j - 1) * nth + seq_len(nth)]
    M[vi] <- v; M[vi[, 2:1, drop = FALSE]] <- v; M
  })
  names(S) <- comps
  X <- cbind(1, as.matrix(d[covs]))
  sum(vapply(split(seq_len(nrow(d)), factor(d$pair, unique(d$pair))), function(i) {
    n <- length(i)
    rel <- if (d$zygosity[i[1]] == "MZ") 1 else 0.5
    K <- list(A = ifelse(diag(n) == 1, 1, rel), C = matrix(1, n, n), E = diag(n))
    V <- Reduce(`+`, lapply(comps, function(cmp) kronecker(S[[cmp]], K[[cmp]])))
    mu <- as.vector(X[i, , drop = FALSE] %*% B)
    y <- as.vector(as.matrix(d[i, traits]))
    o <- !is.na(y)
    ref_dmvn(y[o] - mu[o], V[o, o, drop = FALSE])
  }, numeric(1)))
}

# OpenMx's joint ACE Cholesky model for two or more traits of twin pairs in
# wide form (columns <trait>1, <trait>2), as a twin researcher writes it: an
# MZ and a DZ group, lower-triangular paths a, c, e with A = a a' etc., one
# mean per trait.  Returns the log-likelihood (OpenMx reports -2 log L) and
# the component matrices.
omx_ace <- function(mz, dz, traits, components = c("A", "C", "E")) {
  nv <- length(traits)
  sel <- c(paste0(traits, 1), paste0(traits, 2))
  S <- cov(rbind(as.matrix(mz[paste0(traits, 1)]), as.matrix(dz[paste0(traits, 2)])),
           use = "pairwise.complete.obs")
  st <- t(chol(S / length(components)))
  lab <- function(x) ifelse(lower.tri(diag(nv), diag = TRUE),
                            outer(seq_len(nv), seq_len(nv), function(i, j) paste0(x, i, j)), NA)
  path <- function(x) mxMatrix("Lower", nv, nv, free = x %in% tolower(components),
                               values = if (x %in% tolower(components)) st else 0,
                               labels = lab(x), name = x)
  mu <- colMeans(rbind(as.matrix(mz[paste0(traits, 1)]), as.matrix(dz[paste0(traits, 1)])),
                 na.rm = TRUE)
  pars <- list(path("a"), path("c"), path("e"),
               mxAlgebra(a %*% t(a), name = "A"), mxAlgebra(c %*% t(c), name = "C"),
               mxAlgebra(e %*% t(e), name = "E"), mxAlgebra(A + C + E, name = "V"),
               mxMatrix("Full", 1, 2 * nv, free = TRUE, values = rep(mu, 2),
                        labels = rep(paste0("m", seq_len(nv)), 2), name = "M"),
               mxMatrix("Full", 1, 1, free = FALSE, values = 0.5, name = "h"))
  grp <- function(name, data, cov) {
    mxModel(name, pars, mxData(data[sel], type = "raw"), cov,
            mxExpectationNormal(covariance = "S2", means = "M", dimnames = sel),
            mxFitFunctionML())
  }
  mzm <- grp("MZ", mz, mxAlgebra(rbind(cbind(V, A + C), cbind(A + C, V)), name = "S2"))
  dzm <- grp("DZ", dz, mxAlgebra(rbind(cbind(V, h %x% A + C), cbind(h %x% A + C, V)),
                                 name = "S2"))
  model <- mxModel("ACE", mzm, dzm, mxFitFunctionMultigroup(c("MZ", "DZ")))
  model <- mxOption(model, "Optimality tolerance", 1e-12)
  suppressMessages(utils::capture.output(fit <- mxTryHard(model, silent = TRUE, extraTries = 5)))
  mats <- list(A = mxEval(MZ.A, fit, compute = TRUE), C = mxEval(MZ.C, fit, compute = TRUE),
               E = mxEval(MZ.E, fit, compute = TRUE))
  list(loglik = -fit$output$minimum / 2, A = mats$A, C = mats$C, E = mats$E, fit = fit)
}

# Older male pairs of OpenMx's twinData in long form (one row per twin).
older_males <- function(traits = c("bmi", "ht")) {
  e <- new.env()
  utils::data("twinData", package = "OpenMx", envir = e)
  tw <- e$twinData
  tw <- tw[tw$cohort == "older" & tw$zygosity %in% c("MZMM", "DZMM"), ]
  wide <- tw
  long <- do.call(rbind, lapply(1:2, function(k) {
    d <- data.frame(pair = tw$fam, twin = k, zygosity = ifelse(tw$zygosity == "MZMM", "MZ", "DZ"))
    for (t in traits) d[[t]] <- tw[[paste0(t, k)]]
    d
  }))
  long <- long[order(long$pair, long$twin), ]
  list(wide = wide, long = long)
}

# The older male pairs of twinData, BMI and height: OpenMx's Cholesky ACE
# fit (OpenMx attached) and kinFit's, for tests that compare the two.
older_males_fits <- function() {
  suppressMessages(library(OpenMx))
  om <- older_males()
  w <- om$wide
  list(om = om,
       ref = omx_ace(w[w$zygosity == "MZMM", ], w[w$zygosity == "DZMM", ], c("bmi", "ht")),
       fit = kinFit(cbind(bmi, ht) ~ 1, data = om$long, id = "pair", zygosity = "zygosity"))
}

# Plain-R log-likelihood of complete twin pairs with T traits, vectorised over
# the pairs of each zygosity: theta = (means, lower triangles of the Cholesky
# factors of A, C, E).
chol_ll <- function(par, d, traits) {
  T <- length(traits); nth <- T * (T + 1) / 2
  mu <- par[seq_len(T)]
  L <- lapply(0:2, function(j) {
    M <- matrix(0, T, T); M[lower.tri(M, diag = TRUE)] <- par[T + j * nth + seq_len(nth)]
    tcrossprod(M)
  })
  ll <- 0
  for (z in c("MZ", "DZ")) {
    dz <- d[d$zygosity == z, ]
    y <- cbind(as.matrix(dz[c(TRUE, FALSE), traits]), as.matrix(dz[c(FALSE, TRUE), traits]))
    r <- sweep(y, 2, rep(mu, 2))
    B <- (if (z == "MZ") 1 else 0.5) * L[[1]] + L[[2]]
    V <- rbind(cbind(L[[1]] + L[[2]] + L[[3]], B), cbind(B, L[[1]] + L[[2]] + L[[3]]))
    R <- chol(V)
    ll <- ll - 0.5 * (nrow(r) * (2 * sum(log(diag(R))) + 2 * T * log(2 * pi)) +
                        sum(backsolve(R, t(r), transpose = TRUE)^2))
  }
  ll
}
