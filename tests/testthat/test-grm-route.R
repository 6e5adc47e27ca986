# The relationship-matrix route: one cluster with a genomic relationship
# matrix and the identity, reduced once to band form and evaluated with band
# solves, for one and two traits; its derivatives, its restricted
# likelihood, the shared decomposition and the predictions on it.

test_that("fits on the band route equal the dense route, one and two traits", {
  cases <- list(
    list(label = "one trait, regular G", n = 150, m = 400, T = 1L),
    list(label = "one trait, singular G (fewer markers than persons)", n = 150, m = 60, T = 1L),
    list(label = "two traits", n = 90, m = 300, T = 2L),
    list(label = "two traits, singular G", n = 90, m = 40, T = 2L))
  for (cs in cases) {
    G <- sim_grm(cs$n, cs$m, seed = cs$n + cs$m)
    SA <- if (cs$T == 1L) matrix(0.6) else matrix(c(0.6, 0.2, 0.2, 0.5), 2)
    SE <- if (cs$T == 1L) matrix(0.4) else matrix(c(0.4, 0.1, 0.1, 0.5), 2)
    d <- sim_grm_data(G, SA, SE, seed = cs$m)
    if (cs$T == 1L) d$y1[c(4, 9)] <- NA else d[c(4, 9), c("y1", "y2")] <- NA
    f <- if (cs$T == 1L) y1 ~ x else cbind(y1, y2) ~ x
    kd <- kinData(f, data = d, id = "fam", relationship = G, person = "id",
                  components = c("A", "E"))
    band <- kinFit(kd)
    dense <- kinFit(kd, control = kinControl(rotate = FALSE))
    expect_false(is.null(band$pack$groups[[1]]$band), info = cs$label)
    # both at the maximum to tol = 1e-10 in log-likelihood: the estimates
    # agree to about sqrt(1e-10) of their standard errors and the
    # log-likelihoods to round-off of an orthogonal rotation, 1e-12 relative
    expect_equal(band$loglik, dense$loglik, tolerance = 1e-10, info = cs$label)
    expect_equal(coef(band), coef(dense), tolerance = 1e-5, info = cs$label)
    expect_equal(sqrt(diag(vcov(band))), sqrt(diag(vcov(dense))), tolerance = 1e-4,
                 info = cs$label)
  }
})

test_that("the band evaluator's gradient and Hessian are the derivatives of its likelihood", {
  G <- sim_grm(70, 200, seed = 5)
  d <- sim_grm_data(G, matrix(c(0.6, 0.2, 0.2, 0.5), 2), matrix(c(0.4, 0.1, 0.1, 0.5), 2))
  kd <- kinData(cbind(y1, y2) ~ x, data = d, id = "fam", relationship = G, person = "id",
                components = c("A", "E"))
  bm <- kinlik:::band_model(kinlik:::pack_data(kd)$groups[[1]])
  Y <- as.matrix(d[, c("y1", "y2")]); X <- cbind(1, d$x)
  th <- c(0.9, 0.4, 1.1, 0.6, 0.55, 0.15, 0.45, 0.35, 0.05, 0.6)
  split <- function(th) list(beta = matrix(th[1:4], 2), S = vech_pair_sigma(th[5:10], 2))
  ml <- function(th) { s <- split(th); grm_loglik_R(Y, X, G, s$S[[1]], s$S[[2]], s$beta) }
  s <- split(th)
  e <- .Call("kl_band_eval", bm, s$beta, s$S, 1L, 2L, 0L, PACKAGE = "kinlik")
  # the rotation and band solves against a dense solve: 1e-12 relative
  expect_equal(e$loglik, ml(th), tolerance = 1e-12)
  # central differences with h = 1e-5 on a log-likelihood of about 250 and
  # curvatures of order 100: truncation ~1e-8, cancellation ~1e-9
  expect_equal(e$gradient, cdiff(ml, th), tolerance = 1e-6)
  gr <- function(t) { s <- split(t); .Call("kl_band_eval", bm, s$beta, s$S, 1L, 1L, 0L,
                                          PACKAGE = "kinlik")$gradient }
  Hn <- vapply(seq_along(th), function(i) cdiff(function(t) gr(t)[i], th), numeric(10))
  expect_equal(e$hessian, Hn, tolerance = 1e-6)
  # the restricted likelihood: value, gradient and Hessian in the variances
  rl <- function(v) { S <- vech_pair_sigma(v, 2); grm_loglik_R(Y, X, G, S[[1]], S[[2]], reml = TRUE) }
  v <- th[5:10]
  r <- kinlik:::band_reml(bm, vech_pair_sigma(v, 2))
  expect_equal(r$loglik, rl(v), tolerance = 1e-12)
  expect_equal(r$gradient, cdiff(rl, v), tolerance = 1e-6)
  rg <- function(t) kinlik:::band_reml(bm, vech_pair_sigma(t, 2), 1L)$gradient
  expect_equal(r$hessian, vapply(1:6, function(i) cdiff(function(t) rg(t)[i], v), numeric(6)),
               tolerance = 1e-6)
  # the coefficients of the restricted fit are the generalised least squares
  V <- kronecker(vech_pair_sigma(v, 2)[[1]], G) + kronecker(vech_pair_sigma(v, 2)[[2]], diag(70))
  XX <- kronecker(diag(2), X)
  gls <- solve(crossprod(XX, solve(V, XX)), crossprod(XX, solve(V, as.vector(Y))))
  expect_equal(as.vector(r$beta), as.vector(gls), tolerance = 1e-10)
  # the REML terms of the packed evaluator (what = 4), assembled as its
  # interface says at beta_hat, give the same restricted likelihood
  t4 <- kinlik:::band_eval(bm, r$beta, vech_pair_sigma(v, 2), 4L, 1L)
  XX <- kronecker(diag(2), X)
  expect_equal(t4$A, crossprod(XX, solve(V, XX)), tolerance = 1e-10)
  K <- 6L; q <- 4L; ib <- 1:4; it <- 4 + 1:6
  Ai <- solve(t4$A)
  lR <- t4$loglik - 0.5 * determinant(t4$A)$modulus[[1]] + q / 2 * log(2 * pi)
  gR <- t4$gradient[it] - 0.5 * vapply(1:K, function(k) sum(Ai * t4$dA[, , k]), 0)
  H <- t4$hessian
  HR <- H[it, it] - H[it, ib] %*% solve(H[ib, ib], H[ib, it]) -
    0.5 * outer(1:K, 1:K, Vectorize(function(a, b)
      sum(Ai * t4$d2A[, , a, b]) - sum(diag(Ai %*% t4$dA[, , a] %*% Ai %*% t4$dA[, , b]))))
  # the same quantities by two routes of round-off (a Schur complement and
  # traces against the projection P): 1e-12 in the value, a little more in
  # the derivatives
  expect_equal(lR, r$loglik, tolerance = 1e-12)
  expect_equal(gR, r$gradient, tolerance = 1e-8)
  expect_equal(HR, r$hessian, tolerance = 1e-8)
  # a covariance that is not positive definite is reported, not evaluated
  bad <- kinlik:::band_reml(bm, list(diag(-1, 2), diag(0.1, 2)))
  expect_true(bad$singular)
  expect_identical(bad$loglik, -Inf)
})

test_that("REML estimates equal gaston's and lme4's", {
  skip_if_not_installed("gaston")
  G <- sim_grm(400, 300, seed = 8)       # singular: 300 markers for 400 persons
  d <- sim_grm_data(G, matrix(0.5), matrix(0.5), seed = 9)
  kd <- kinData(y1 ~ x, data = d, id = "fam", relationship = G, person = "id",
                components = c("A", "E"))
  r <- kinlik:::band_reml_fit(kinlik:::pack_data(kd), control = kinControl(tol = 1e-14))
  expect_true(r$converged)
  g <- gaston::lmm.aireml(d$y1, X = cbind(1, d$x), K = G, verbose = FALSE, eps = 1e-12)
  # both at the REML maximum, gaston to its eps of 1e-12 on the criterion:
  # the estimates agree far inside 1e-6 relative
  expect_equal(c(r$sigma[[1]], r$sigma[[2]]), c(g$tau, g$sigma2), tolerance = 1e-6)
  expect_equal(as.vector(r$beta), as.vector(g$BLUP_beta), tolerance = 1e-6)

  skip_if_not_installed("lme4")
  # a random intercept: K = Z Z' over one cluster of everybody, on the band route
  set.seed(10)
  grp <- rep(1:60, times = sample(3:9, 60, replace = TRUE))
  n <- length(grp)
  x <- rnorm(n)
  y <- 1 + 0.3 * x + rnorm(60)[grp] * 0.8 + rnorm(n)
  Zg <- outer(grp, grp, "==") * 1
  kl <- kinLists(list(y), list(cbind(1, x)), list(list(C = Zg, E = diag(n))))
  r <- kinlik:::band_reml_fit(kinlik:::pack_data(kl), control = kinControl(tol = 1e-14))
  m <- lme4::lmer(y ~ x + (1 | grp), REML = TRUE,
                  control = lme4::lmerControl(optimizer = "bobyqa",
                                              optCtrl = list(rhobeg = 0.1, rhoend = 1e-12)))
  vc <- as.data.frame(lme4::VarCorr(m))$vcov
  # lme4 stops at bobyqa's rhoend on the relative standard deviation
  expect_equal(c(r$sigma[[1]], r$sigma[[2]]), vc, tolerance = 1e-6)
  expect_equal(as.vector(r$beta), unname(lme4::fixef(m)), tolerance = 1e-6)
  expect_equal(r$loglik, as.numeric(logLik(m)), tolerance = 1e-8)
})

test_that("one reduction of a matrix serves the check, the fit, update(), kinModels() and profiles", {
  kinlik:::relationship_cache_clear()
  G <- sim_grm(520, 200, seed = 12)
  d <- sim_grm_data(G, matrix(0.5), matrix(0.5), seed = 13)
  d$z <- rnorm(nrow(d))
  count <- function() kinlik:::relationship_cache$reductions
  n0 <- count()
  kd <- kinData(y1 ~ x, data = d, id = "fam", relationship = G, person = "id",
                components = c("A", "E"))
  expect_identical(count(), n0 + 1L)                       # the check reduced G
  fit <- kinFit(kd)
  fx <- update(fit, fixed = c(A = 0.3))
  fz <- update(fit, . ~ . + z)
  ms <- kinModels(kd, models = c("AE", "E"))
  ci <- confint(fit, "A", method = "profile")
  expect_identical(count(), n0 + 1L)
  expect_equal(fx$coefficients[["A"]], 0.3)
  expect_true(all(is.finite(ci)))
  # a missing value changes the persons, so the matrix, and needs its own
  d$y1[3] <- NA
  kinFit(y1 ~ x, data = d, id = "fam", relationship = G, person = "id", components = c("A", "E"))
  expect_identical(count(), n0 + 2L)
})

test_that("the semi-definiteness check of a large matrix by its reduction", {
  G <- sim_grm(510, 100, seed = 14)                       # rank 99: passes
  d <- sim_grm_data(G, matrix(0.5), matrix(0.5), seed = 15)
  expect_silent(kinData(y1 ~ x, data = d, id = "fam", relationship = G, person = "id",
                        components = c("A", "E")))
  bad <- G - 0.05 * diag(nrow(G))
  for (comps in list(c("A", "E"), c("A", "C", "E")))
    expect_error(kinData(y1 ~ x, data = d, id = "fam", relationship = bad, person = "id",
                         components = comps),
                 "relationship matrix of family 'all' is not positive semi-definite: its smallest eigenvalue is -0.05",
                 fixed = TRUE, info = paste(comps, collapse = ""))
})

test_that("predictions and draws on the band route equal those of the dense route", {
  for (T in 1:2) {
    G <- sim_grm(80, 300, seed = 20 + T)
    SA <- diag(0.6, T); SE <- diag(0.4, T)
    if (T == 2L) SA[1, 2] <- SA[2, 1] <- 0.2
    d <- sim_grm_data(G, SA, SE, seed = 30 + T)
    f <- if (T == 1L) y1 ~ x else cbind(y1, y2) ~ x
    kd <- kinData(f, data = d, id = "fam", relationship = G, person = "id",
                  components = c("A", "E"))
    band <- kinFit(kd)
    dense <- kinFit(kd, control = kinControl(rotate = FALSE))
    # the same point for both: the dense fit's estimates in the band fit
    band$coefficients <- dense$coefficients
    rb <- ranef(band); rd <- ranef(dense)
    # V^-1 r by rotation and band solves, the variances by the
    # eigenvectors, against a dense Cholesky: 1e-10 relative
    expect_equal(rb$estimate, rd$estimate, tolerance = 1e-10, info = paste("T =", T))
    expect_equal(rb$variance, rd$variance, tolerance = 1e-10, info = paste("T =", T))
    expect_equal(fitted(band, type = "conditional"), fitted(dense, type = "conditional"),
                 tolerance = 1e-10)
    # draws: the empirical covariance of 4000 draws of the first person's
    # values follows the fitted one within 5 standard errors
    # (Var(s_st) = (v_ss v_tt + v_st^2) / N for normal draws)
    s <- simulate(band, nsim = 4000, seed = 1)
    v <- if (T == 1L) var(unlist(s[1, ])) else var(t(sapply(s, function(m) m[1, ])))
    want <- band$Sigma$A * G[1, 1] + band$Sigma$E
    se <- sqrt((outer(diag(want), diag(want)) + want^2) / 4000)
    expect_lt(max(abs(v - want) / se), 5)
  }
})

test_that("malformed calls of the band routines are refused with what was found", {
  G <- sim_grm(30, 50, seed = 40)
  r <- .Call("kl_band_reduce", unname(G), 4L, PACKAGE = "kinlik")
  bm <- list(band = r$band, values = r$values, y = matrix(0, 30, 1), x = matrix(1, 30, 1))
  s <- list(matrix(1), matrix(1))
  cases <- list(
    list(call = quote(.Call("kl_band_reduce", G[, 1:29], 4L, PACKAGE = "kinlik")),
         msg = "K must be a square matrix"),
    list(call = quote(.Call("kl_band_reduce", G, 0L, PACKAGE = "kinlik")),
         msg = "b must be one integer >= 1"),
    list(call = quote(.Call("kl_band_apply", r$reduced, r$tau[-1], r$b, diag(30), TRUE,
                            PACKAGE = "kinlik")),
         msg = "tau has 29 values; expected 30"),
    list(call = quote(.Call("kl_band_apply", r$reduced, r$tau, r$b, diag(29), TRUE,
                            PACKAGE = "kinlik")),
         msg = "Z must be a matrix of 30 rows"),
    list(call = quote(.Call("kl_band_eval", within(bm, values <- values[-1]), matrix(0), s, 1L,
                            0L, 0L, PACKAGE = "kinlik")),
         msg = "values has 29 elements; expected 30"),
    list(call = quote(.Call("kl_band_eval", within(bm, y <- matrix(0, 29, 1)), matrix(0), s, 1L,
                            0L, 0L, PACKAGE = "kinlik")),
         msg = "y is 29 x 1; expected 30 x any"),
    list(call = quote(.Call("kl_band_eval", bm, matrix(0, 2, 1), s, 1L, 0L, 0L,
                            PACKAGE = "kinlik")),
         msg = "beta is 2 x 1; expected 1 x 1"),
    list(call = quote(.Call("kl_band_eval", bm, matrix(0), s[1], 1L, 0L, 0L, PACKAGE = "kinlik")),
         msg = "sigma must be a list of 2 matrices; it has 1 elements"),
    list(call = quote(.Call("kl_band_eval", bm, matrix(0), list(matrix(1), matrix(NA_real_)), 1L,
                            0L, 0L, PACKAGE = "kinlik")),
         msg = "sigma[[2]] has a non-finite value at position 1"),
    list(call = quote(.Call("kl_band_eval", bm, matrix(0), s, 3L, 0L, 0L, PACKAGE = "kinlik")),
         msg = "kj is 3; expected a value from 1 to 2"))
  for (cs in cases) expect_error(eval(cs$call), cs$msg, fixed = TRUE, info = cs$msg)
})

test_that("a fit that ends with E at 0 on the band route is refitted from a second start", {
  # a draw from a fit on 120 persons whose likelihood has two maxima in E: a
  # lower one at the bound (-162.30) and the global one at E = 0.16
  # (-161.93); the default start reaches the first, the second start the
  # other.  The check: the default fit equals the fit started near the
  # global maximum (1e-8 in the log-likelihood, both converged to 1e-10),
  # and the lower maximum is there (the fit with E held at 0 is 0.3 below)
  G <- sim_grm(120, 300, seed = 7)
  d <- sim_grm_data(G, matrix(0.6), matrix(0.4), seed = 8)
  d$y1[c(3, 40)] <- NA
  fit_of <- function(data, ...) kinFit(y1 ~ x, data = data, id = "fam", relationship = G,
                                       person = "id", components = c("A", "E"), ...)
  restore <- kinlik:::rng_keeper()
  on.exit(restore())
  assign(".Random.seed", kinlik:::map_seeds(2, 5)[[2]], envir = globalenv())
  sim <- simulate(fit_of(d))$sim_1
  db <- d
  db$y1[!is.na(d$y1)] <- sim[!is.na(sim)]
  f <- fit_of(db)
  near <- fit_of(db, start = c(0.91, 0.56, A = 0.9, E = 0.16))
  expect_equal(f$loglik, near$loglik, tolerance = 1e-8 / abs(near$loglik))
  expect_gt(coef(f)[["E"]], 0.1)
  at0 <- fit_of(db, fixed = c(E = 0))
  expect_lt(at0$loglik, f$loglik - 0.3)
})
