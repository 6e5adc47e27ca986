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

test_that("the map of a group model: Jacobian and second derivatives against differences of phi", {
  d <- tw_sex()
  set.seed(4)
  d <- d[sort(sample(nrow(d), 200)), ]
  g <- rnorm(13)
  cases <- list(
    list(form = "general", psi = c(21, 0.02, 21.3, 0.018, 0.6, 0.5, 0.1, 0.05, 0.25, 0.2, 0.6)),
    list(form = "general", psi = c(21, 0.02, 21.3, 0.018, 0.6, 0.5, 0.1, 0, 0.25, 0.2, 0.6)),
    list(form = "scalar", psi = c(21, 0.02, 21.3, 0.018, 0.6, 0.1, 0.25, 0.8)))
  for (cs in cases) {
    mp <- kinlik:::fit_layout(tw_sex_fit(d, limitation = cs$form))$map
    info <- paste(cs$form, paste(cs$psi, collapse = " "))
    # phi is a polynomial or a product of square roots of positive values:
    # central differences with h = 1e-6 are good to about 1e-9 here, and the
    # second differences of g'phi with h = 1e-4 to about 1e-6
    J <- vapply(seq_along(cs$psi), function(k) {
      e <- replace(numeric(length(cs$psi)), k, 1e-6)
      (mp$phi(cs$psi + e) - mp$phi(cs$psi - e)) / 2e-6
    }, numeric(13))
    # a variance at 0 (C of men): its one-sided kink is taken with the
    # variance at 1e-12 of the largest, so compare the columns of the others;
    # that floor also moves dc/dC_f of the covariance by r sqrt(1e-12 0.6 /
    # 0.1) / 2, about 1e-6
    ok <- cs$psi != 0
    expect_equal(mp$jac(cs$psi)[, ok], J[, ok], tolerance = if (all(ok)) 1e-8 else 1e-5,
                 info = info)
    if (all(ok))
      expect_equal(mp$d2(g, cs$psi), cd_hess(function(p) sum(g * mp$phi(p)), cs$psi, 1e-4),
                   tolerance = 1e-5, info = info)
    jd <- mp$jd(cs$psi, g)
    expect_identical(jd$J, mp$jac(cs$psi), info = info)
    expect_identical(jd$H, mp$d2(g, cs$psi), info = info)
  }
  # tables the map cannot read are refused, never read past
  tab <- list(B = list(pos = 1L, psi = 1L), D = list(pos = 2L, v = 2L, r = 0L),
              O = list(pos = 3L, rho = 0L, crho = 1, dg = 1L, dh = 1L))
  gm <- function(psi = c(1, 2), tabs = tab, Pin = 3L, g = NULL, what = 0L)
    .Call("kl_group_map", psi, tabs, Pin, g, what, PACKAGE = "kinlik")
  expect_identical(gm(), c(1, 2, 2))
  bad <- function(where, v) { t <- tab; t[[where[1]]][[where[2]]] <- v; t }
  cases <- list(
    list(quote(gm(tabs = bad(c("B", "pos"), 4L))), "^B\\$pos\\[1\\] is 4; expected 1 to 3"),
    list(quote(gm(tabs = bad(c("D", "v"), 3L))), "^D\\$v\\[1\\] is 3; expected 0 to 2"),
    list(quote(gm(tabs = bad(c("O", "dg"), 2L))), "^O\\$dg\\[1\\] is 2; expected 1 to 1"),
    list(quote(gm(tabs = bad(c("O", "dh"), c(1L, 1L)))), "^O\\$dh has length 2; expected 1"),
    list(quote(gm(tabs = bad(c("D", "r"), NA_integer_))), "^D\\$r\\[1\\] is NA"),
    list(quote(gm(tabs = bad(c("B", "psi"), 1))), "^B\\$psi is of type double"),
    list(quote(gm(tabs = bad(c("O", "crho"), 1L))), "^O\\$crho must be a double vector of length 1"),
    list(quote(gm(tabs = tab[c("B", "D")])), "^tables must hold the lists B, D and O"),
    list(quote(gm(what = 2L)), "^g must be a double vector of length 3"),
    list(quote(gm(psi = 1:2)), "^psi is of type integer"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})
