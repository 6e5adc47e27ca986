# The gradient and Hessian of group models in their parameters (variances
# per group, cross-group correlations, ratios, tied coefficients) against
# numerical derivatives of the plain-R likelihood written from the formulas.

test_that("derivatives of group models equal numerical derivatives of a plain-R likelihood", {
  d <- tw_sex()
  set.seed(3)
  d <- d[sort(sample(nrow(d), 300)), ]
  d$bmi1[c(3, 40)] <- NA
  d$bmi2[c(7, 41)] <- NA
  sx <- c("female", "male")
  # each case: the form, equal =, a point psi, and how psi gives the plain-R
  # parameters
  cases <- list(
    list(form = "general", equal = NULL,
         psi = c(21, 0.02, 21.3, 0.018, 0.6, 0.5, 0.1, 0.05, 0.25, 0.2, 0.6),
         par = function(p) list(b0 = p[c(1, 3)], b1 = p[c(2, 4)], A = p[5:6], C = p[7:8],
                                E = p[9:10], rA = p[11], rC = 1)),
    list(form = "scalar", equal = NULL,
         psi = c(21, 0.02, 21.3, 0.018, 0.6, 0.1, 0.25, 0.8),
         par = function(p) list(b0 = p[c(1, 3)], b1 = p[c(2, 4)], A = p[5] * c(1, p[8]),
                                C = p[6] * c(1, p[8]), E = p[7] * c(1, p[8]), rA = 1, rC = 1)),
    list(form = "general", equal = c("age", "E"),
         psi = c(21, 0.02, 21.3, 0.6, 0.5, 0.1, 0.05, 0.25, -0.3),
         par = function(p) list(b0 = p[c(1, 3)], b1 = p[c(2, 2)], A = p[4:5], C = p[6:7],
                                E = p[c(8, 8)], rA = p[9], rC = 1)),
    list(form = "none", equal = "means", psi = c(21, 0.02, 0.6, 0.1, 0.25),
         par = function(p) list(b0 = p[c(1, 1)], b1 = p[c(2, 2)], A = p[c(3, 3)], C = p[c(4, 4)],
                                E = p[c(5, 5)], rA = 1, rC = 1)))
  for (cs in cases) {
    f <- tw_sex_fit(d, limitation = cs$form, equal = cs$equal)
    expect_length(coef(f), length(cs$psi))
    ref <- function(p) ref_group_ll(lapply(cs$par(p), function(v) stats::setNames(v, sx[seq_along(v)])), d)
    r <- fit_eval_at(f, cs$psi)
    info <- paste(cs$form, paste(cs$equal, collapse = "+"))
    expect_equal(r$value, ref(cs$psi), tolerance = 1e-10, info = info)
    # central differences of a log-likelihood near 1e3 with h = 1e-5: errors
    # about 1e-6 in the gradient, 1e-3 relative in the Hessian
    expect_equal(r$gt, cd_grad(ref, cs$psi, 1e-5), tolerance = 1e-6, info = info)
    expect_equal(r$Ht, cd_hess(ref, cs$psi, 1e-4), tolerance = 1e-4, info = info)
  }
})
