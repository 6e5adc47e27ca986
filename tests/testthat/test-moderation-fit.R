# Moderated ACE (paths and means linear in a moderator that differs within
# pairs) against OpenMx with the moderator as a definition variable, against
# the truth of simulated data, and its derivatives against a plain-R
# likelihood.

test_that("moderated ACE equals OpenMx with definition variables and recovers the truth", {
  skip_if_not_installed("OpenMx")
  a <- c(A = 0.7, C = 0.3, E = 0.5); b <- c(A = 0.2, C = -0.1, E = 0.1)
  w <- sim_moderated(1500, a, b, seed = 2)
  f <- kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  r <- omx_moderated(w, c(aA = a[["A"]], bA = b[["A"]], aC = a[["C"]], bC = b[["C"]],
                          aE = a[["E"]], bE = b[["E"]], b0 = 1, b1 = 0.3))
  # SLSQP stops within about 1e-7 of the maximum
  expect_lt(abs(f$loglik - -0.5 * r$output$minimum), 1e-6)
  p <- r$output$estimate
  ref <- c(p[["p_b0"]], p[["p_b1"]], p[["p_aA"]], p[["p_bA"]], p[["p_aC"]], p[["p_bC"]],
           p[["p_aE"]], p[["p_bE"]])
  # OpenMx's paths are free in sign: (a, b) and (-a, -b) are one model
  for (k in 1:3) if (ref[2 * k + 1] < 0) ref[2 * k + 1:2] <- -ref[2 * k + 1:2]
  se <- sqrt(diag(vcov(f)))
  expect_lt(max(abs(coef(f) - ref) / se), 1e-3)
  # the truth within four standard errors
  truth <- c(1, 0.3, a[["A"]], b[["A"]], a[["C"]], b[["C"]], a[["E"]], b[["E"]])
  expect_lt(max(abs(coef(f) - truth) / se), 4)
})

test_that("derivatives of the moderated model equal numerical derivatives of a plain-R likelihood", {
  w <- sim_moderated(150, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 5)
  w$y1[c(4, 9)] <- NA
  f <- kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  for (psi in list(c(1, 0.2, 0.6, 0.15, 0.35, -0.05, 0.5, 0.08),
                   c(0.9, 0.3, 0.5, -0.2, 0.1, 0.3, 0.6, -0.1))) {
    r <- fit_eval_at(f, psi)
    ref <- function(p) ref_moderated_ll(p, w)
    expect_equal(r$value, ref(psi), tolerance = 1e-10)
    # central differences of a log-likelihood near 400 with h = 1e-5 and
    # 1e-4: errors near 1e-7 (gradient) and 1e-4 relative (Hessian)
    expect_equal(r$gt, cd_grad(ref, psi, 1e-5), tolerance = 1e-6)
    expect_equal(r$Ht, cd_hess(ref, psi, 1e-4), tolerance = 1e-4)
  }
})

test_that("the estimates are the maximum of the likelihood with each pair a group of its own", {
  # Each cluster its own group whose shared kernels are built from its
  # moderator values by outer products: a route of evaluation independent of
  # the per-cluster kernel arrays the fit reads.
  w <- sim_moderated(400, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 9)
  w$y1[seq(3, 400, by = 11)] <- NA
  w$s1 <- rnorm(400); w$s2 <- rnorm(400)
  for (mods in list(~ m, ~ m + s)) {
    f <- kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = mods)
    kd <- f$data; M <- kd$moderators$M; L <- ncol(M)
    sq <- which(upper.tri(diag(L), diag = TRUE), arr.ind = TRUE)
    sq <- sq[order(sq[, 1L], sq[, 2L]), , drop = FALSE]
    single <- list()
    for (g in f$pack$groups) for (i in seq_along(g$cluster)) {
      mi <- M[kd$start[g$cluster[i]] + g$person - 1L, , drop = FALSE]
      kern <- list()
      for (K in g$kbase) {
        kern <- c(kern, list(K), lapply(seq_len(L), function(l) K * outer(mi[, l], mi[, l], `+`)))
        kern <- c(kern, lapply(seq_len(nrow(sq)), function(q) {
          P <- outer(mi[, sq[q, 1L]], mi[, sq[q, 2L]])
          K * (if (sq[q, 1L] == sq[q, 2L]) P else P + t(P))
        }))
      }
      single[[length(single) + 1L]] <- list(y = g$y[, i, drop = FALSE],
        x = g$x[, (i - 1L) * nrow(g$y) + seq_len(nrow(g$y)), drop = FALSE],
        trait = g$trait, cluster = g$cluster[i], kern = kern)
    }
    pk <- f$pack; pk$groups <- single
    ev <- function(pack) kinlik:::packed_objective(kinlik:::make_pack_evaluator(pack), f$layout)
    r <- ev(pk)$eval_theta(coef(f), 2L)
    k <- ev(f$pack)$eval_theta(coef(f), 2L)
    # sums of the same terms in another order: round-off near 1e-13 of the
    # log-likelihood (about 1000) and of its terms; the gradient is near 0
    # at the estimates, so compared absolutely
    expect_equal(r$value, f$loglik, tolerance = 1e-12, info = deparse(mods))
    expect_lt(max(abs(k$gt - r$gt)), 1e-9)
    expect_equal(k$Ht, r$Ht, tolerance = 1e-10, info = deparse(mods))
    # the Newton step of each route from the estimates (what is left of the
    # fit's stopping rule, near 1e-6 standard errors): the same to 1e-8 of a
    # standard error, so both routes stop at the same estimates
    se <- sqrt(diag(vcov(f)))
    expect_lt(max(abs(solve(r$Ht, r$gt) - solve(k$Ht, k$gt)) / se), 1e-8)
  }
})

test_that("a fit of many pairs started from its subsample reaches the maximum of a fit started at the truth", {
  # 50,000 pairs: more than four times the subsample, so the default start
  # is the fit of every fifth pair; a start given by the user skips it
  a <- c(A = 0.7, C = 0.3, E = 0.5); b <- c(A = 0.2, C = -0.1, E = 0.1)
  w <- sim_moderated(50000, a, b, seed = 12)
  w$y2[seq(5, 50000, by = 9)] <- NA
  fit <- function(...) kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE,
                              moderator = ~ m, ...)
  f <- fit()
  g <- fit(start = c(1, 0.3, a[["A"]], b[["A"]], a[["C"]], b[["C"]], a[["E"]], b[["E"]]))
  # both stop by the fitter's rule, within about 1e-5 standard errors and
  # 1e-8 of the log-likelihood of the maximum
  expect_equal(f$loglik, g$loglik, tolerance = 1e-12)
  expect_lt(max(abs(coef(f) - coef(g)) / sqrt(diag(vcov(g)))), 1e-4)
})
