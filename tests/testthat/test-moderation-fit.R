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
