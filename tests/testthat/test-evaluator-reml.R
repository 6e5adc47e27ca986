# The REML terms of the packed evaluator (what = 4): A = sum_i Z_i' V_i^-1 Z_i
# and its first and second derivatives in the covariance parameters, for
# every kind of group, against numerical derivatives, a plain-R restricted
# likelihood and lme4's REML criterion.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

reml_cases <- function() {
  sims <- function(n, sizes, T, J, p, miss) {
    clus <- sim_clusters(n, sizes, T = T, J = J, p = p, miss = miss, seed = n + T + J)
    c(list(groups = pack_clusters(clus)), sim_params(p, T, J))
  }
  rotated <- local({
    set.seed(11)
    n <- 30
    A <- sim_kernels(n, 2)[[1]]
    eg <- eigen(A, symmetric = TRUE)
    X <- cbind(1, rnorm(n))
    list(groups = list(list(y = matrix(crossprod(eg$vectors, rnorm(n)), 1),
                            x = t(crossprod(eg$vectors, X)), trait = 1L,
                            kdiag = rbind(eg$values, 1), cluster = rep(1L, n))),
         beta = matrix(c(0.3, -0.2)), sigma = list(matrix(0.7), matrix(0.4)))
  })
  fam <- function(c, m, T, J, p, seed)
    c(list(groups = list(kcol_families(c, m, T, J, p, seed))), sim_params(p, T, J, s = 0.6, seed = seed))
  tw <- twin_data(120, p = 2, seed = 4, lists = FALSE)
  mt <- moderated_twins(50, p = 2, seed = 3)
  list(
    "twin pairs and singles (explicit route)" = tw[c("groups", "beta", "sigma")],
    "families of two traits" = sims(30, c(2, 4), 2, 2, 2, 0.3),
    "m = 60, p m beyond the cross-product" = sims(8, 30, 2, 2, 12, 0),
    "m = 80, few clusters (congruence route)" = sims(3, 80, 1, 3, 2, 0),
    "m = 140, two traits, congruence route" = sims(2, 70, 2, 2, 2, 0),
    "rotated relationship matrix (kdiag)" = rotated,
    "moderated twins (kcol, m = 2 and 1)" = mt[c("groups", "beta", "sigma")],
    "kcol m = 3 of three traits" = fam(10, 1, 3, 2, 2, 6),
    "kcol m = 6 of two traits" = fam(6, 3, 2, 3, 2, 7),
    "kcol m = 70" = fam(2, 70, 1, 3, 2, 8))
}

test_that("dA and d2A are the derivatives of A, for every kind of group", {
  cs <- reml_cases()
  for (nm in names(cs)) {
    d <- cs[[nm]]
    p <- nrow(d$beta); T <- ncol(d$beta); J <- length(d$sigma); q <- p * T
    th <- theta_of(d$beta, d$sigma)
    it <- q + seq_len(length(th) - q)
    ev <- function(th) { pr <- params_of(th, p, T, J); kl_eval(d$groups, pr$beta, pr$sigma, 4L) }
    e <- ev(th)
    expect_named(e, c("loglik", "gradient", "hessian", "scores", "singular", "A", "dA", "d2A"),
                 info = nm)
    expect_equal(dim(e$dA), c(q, q, length(it)), info = nm)
    expect_equal(dim(e$d2A), c(q, q, length(it), length(it)), info = nm)
    # A is minus the beta block of the Hessian, to the bit
    expect_identical(e$A, -e$hessian[seq_len(q), seq_len(q)], info = nm)
    w2 <- kl_eval(d$groups, d$beta, d$sigma, 2L)
    expect_identical(e[c("loglik", "gradient", "hessian")], w2[c("loglik", "gradient", "hessian")],
                     info = nm)
    h <- 1e-5
    for (k in seq_along(it)) {
      ek <- replace(numeric(length(th)), it[k], h)
      up <- ev(th + ek); dn <- ev(th - ek)
      # A is smooth in theta: central differences with h = 1e-5 are good to
      # ~1e-9 relative; 1e-6 is safe
      expect_lt(rel_err(e$dA[, , k], (up$A - dn$A) / (2 * h)), 1e-6, label = paste(nm, "dA", k))
      expect_lt(rel_err(e$d2A[, , , k], (up$dA - dn$dA) / (2 * h)), 1e-6,
                label = paste(nm, "d2A", k))
    }
    expect_identical(e$d2A, aperm(e$d2A, c(1, 2, 4, 3)), info = nm)
    expect_identical(e$dA, aperm(e$dA, c(2, 1, 3)), info = nm)
  }
})

test_that("the restricted likelihood from the terms is the plain-R one, with its derivatives", {
  cs <- reml_cases()
  for (nm in names(cs)) {
    d <- cs[[nm]]
    p <- nrow(d$beta); T <- ncol(d$beta); J <- length(d$sigma); q <- p * T
    got <- reml_from_terms(d$groups, p, T, d$sigma)
    ref <- reml_R(d$groups, p, T, d$sigma)
    # the same sums in another order on well-conditioned V and A: ~1e-13
    expect_lt(abs(got$reml - ref$reml) / abs(ref$reml), 1e-10, label = nm)
    expect_lt(rel_err(as.vector(got$beta), ref$beta), 1e-9, label = nm)
    th <- theta_of(d$beta, d$sigma)[-seq_len(q)]
    sig <- function(t) params_of(c(numeric(q), t), p, T, J)$sigma
    h <- 1e-5
    ng <- numeric(length(th)); nh <- NULL
    for (k in seq_along(th)) {
      ek <- replace(numeric(length(th)), k, h)
      ng[k] <- (reml_R(d$groups, p, T, sig(th + ek))$reml -
                  reml_R(d$groups, p, T, sig(th - ek))$reml) / (2 * h)
      nh <- cbind(nh, (reml_from_terms(d$groups, p, T, sig(th + ek))$gradient -
                         reml_from_terms(d$groups, p, T, sig(th - ek))$gradient) / (2 * h))
    }
    # central differences, h = 1e-5: ~1e-8 relative
    expect_lt(rel_err(got$gradient, ng), 1e-6, label = paste(nm, "gradient"))
    expect_lt(rel_err(got$hessian, nh), 1e-6, label = paste(nm, "Hessian"))
  }
})

test_that("a singular V gives NaN REML terms", {
  d <- reml_cases()[["families of two traits"]]
  d$sigma[[2]][] <- -5
  e <- kl_eval(d$groups, d$beta, d$sigma, 4L)
  expect_true(e$singular)
  expect_true(all(is.nan(e$A)) && all(is.nan(e$dA)) && all(is.nan(e$d2A)))
})

test_that("a C + E random-intercept model: l_R is lme4's REML log-likelihood", {
  skip_if_not_installed("lme4")
  set.seed(21)
  nf <- 60
  size <- sample(2:5, nf, replace = TRUE)
  fam <- rep(seq_len(nf), size)
  x <- rnorm(length(fam))
  y <- 1 + 0.5 * x + rnorm(nf, sd = 0.8)[fam] + rnorm(length(fam))
  fit <- lme4::lmer(y ~ x + (1 | fam), REML = TRUE)
  vc <- as.data.frame(lme4::VarCorr(fit))$vcov
  # one group per family size: kernels C (all ones) and E (identity)
  groups <- lapply(sort(unique(size)), function(s) {
    ids <- which(size == s)
    rows <- lapply(ids, function(f) which(fam == f))
    list(y = matrix(vapply(rows, function(r) y[r], numeric(s)), s),
         x = do.call(cbind, lapply(rows, function(r) rbind(1, x[r]))),
         trait = rep(1L, s), kern = list(matrix(1, s, s), diag(s)), cluster = ids)
  })
  got <- reml_from_terms(groups, 2L, 1L, list(matrix(vc[1]), matrix(vc[2])))
  # lme4 reports its optimum to ~1e-6 in the variance parameters, where l_R is
  # flat: the log-likelihoods agree to ~1e-12 relative, the gradient is ~0
  expect_lt(abs(got$reml - as.numeric(logLik(fit))) / abs(got$reml), 1e-10)
  expect_lt(rel_err(as.vector(got$beta), unname(lme4::fixef(fit))), 1e-6)
  expect_lt(max(abs(got$gradient)), 1e-3)
  # away from the optimum: lme4's REML deviance function, on the relative
  # standard deviation theta with sigma profiled out, against l_R maximised
  # over the scale of V along the same ratio
  dev <- lme4::lmer(y ~ x + (1 | fam), REML = TRUE, devFunOnly = TRUE)
  for (ratio in c(0.3, 1.2)) {
    prof <- optimize(function(s2) reml_from_terms(groups, 2L, 1L,
                                                  list(matrix(ratio^2 * s2), matrix(s2)))$reml,
                     c(0.2, 5), maximum = TRUE, tol = 1e-10)
    expect_lt(abs(-2 * prof$objective - dev(ratio)) / dev(ratio), 1e-9, label = ratio)
  }
})
