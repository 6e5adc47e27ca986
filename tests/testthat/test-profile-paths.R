# Profile intervals where the path of constrained maxima runs along the
# boundary of the semi-definite matrices: ends checked against maxima that
# another optimiser finds in another parametrisation (helper-profile.R),
# the same intervals from every start and with workers.

# Each end of the profile intervals of `cases` (name, component, kind of
# twotrait_max(), trait of a variance) that is not a bound is where the
# independent maximum with the quantity held there has dropped by
# qchisq(0.95, 1) / 2; BFGS stops within ~1e-5 of the maximum, so 1e-3 in
# the statistic.
check_ends <- function(fit, cases) {
  ci <- confint(fit, vapply(cases, `[[`, "", 1))
  for (cs in cases) for (side in 1:2) {
    if (attr(ci, "atBound")[cs[[1]], side]) next
    m <- twotrait_max(fit, cs[[2]], cs[[3]], ci[cs[[1]], side], s = cs[[4]])
    expect_abs(2 * (fit$loglik - m), qchisq(0.95, 1), 1e-3,
               info = paste(cs[[1]], c("lower", "upper")[side]))
  }
}

test_that("two traits with a singular component: ends where an independent maximum has dropped", {
  skip_if_not_installed("OpenMx")
  # older twinData pairs, BMI and height: C is estimated at zero, and the
  # ends of A's elements and correlation are reached along singular C
  long <- twin_long(twin_data_bmi("older"), c("bmi", "ht"), covs = NULL)
  fit <- kinFit(cbind(bmi, ht) ~ 1, data = long, id = "pair", zygosity = "zygosity")
  check_ends(fit, list(list("cor:A[bmi,ht]", 1, "cor", 1), list("A[bmi,bmi]", 1, "var", 1),
                       list("A[ht,ht]", 1, "var", 2), list("A[bmi,ht]", 1, "cov", 1),
                       list("C[bmi,ht]", 2, "cov", 1)))
})

test_that("simulated two-trait fits: element and correlation ends against an independent maximum", {
  # C rank one and small: a path of warm starts can end on a lesser maximum
  # where C is singular, which the escapes and the check from the estimate
  # must avoid
  tw <- simTwins(nMZ = 300, nDZ = 300, A = matrix(c(0.15, -0.24, -0.24, 1.1), 2),
                 C = matrix(c(0.01, 0.08, 0.08, 0.7), 2), E = matrix(c(0.6, 0.18, 0.18, 0.4), 2),
                 seed = 33)
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  check_ends(fit, list(list("C[y1,y1]", 2, "var", 1), list("C[y1,y2]", 2, "cov", 1),
                       list("cor:A[y1,y2]", 1, "cor", 1), list("E[y2,y2]", 3, "var", 2)))
})

test_that("three traits: the profile of a variance of a singular component is monotone (slow)", {
  skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
  set.seed(31)
  M <- matrix(rnorm(9), 3); A <- crossprod(M) / 3 * 0.5 + diag(3) * 0.1
  M <- matrix(rnorm(9), 3); E <- crossprod(M) / 3 * 0.4 + diag(3) * 0.2
  tw <- simTwins(nMZ = 300, nDZ = 300, A = A, C = diag(0, 3), E = E, seed = 31)
  fit <- kinFit(cbind(y1, y2, y3) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  for (nm in c("A[y2,y2]", "A[y1,y2]", "prop:A[y2]", "cor:A[y1,y3]")) {
    ci <- confint(fit, nm)
    q <- kinlik:::parse_parm(fit, nm)[[1]]
    est <- kinlik:::quantity(fit, q)$value
    # refits from the estimate on a grid: the statistic rises away from the
    # estimate (up to 1e-6, the refits' convergence) and is 3.84 at the ends
    for (side in 1:2) {
      if (attr(ci, "atBound")[1, side]) next
      grid <- seq(est, ci[1, side], length.out = 6)[-1]
      st <- vapply(grid, function(v) 2 * (fit$loglik - kinlik:::profile_point(fit, q, v)$loglik), 0)
      expect_true(all(diff(st) > -1e-6), info = paste(nm, side))
      expect_abs(st[5], qchisq(0.95, 1), 1e-3, info = paste(nm, side))
    }
  }
})

test_that("the same intervals with workers, and names of one quantity profiled once", {
  skip_if_not_installed("parallel")
  fit <- kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair", zygosity = "zygosity")
  parm <- c("h2[y1]", "prop:A[y1]", "cor:A[y1,y2]", "A[y1,y2]", "y2:x")
  seq_ci <- confint(fit, parm)
  expect_identical(seq_ci["h2[y1]", ], seq_ci["prop:A[y1]", ])
  cl <- local_workers(2)
  on.exit(parallel::stopCluster(cl))
  # (a cluster is still taken, as a plan over its workers, with a warning)
  expect_warning(par_ci <- confint(fit, parm, cl = cl), "future::plan")
  expect_identical(unclass(par_ci), unclass(seq_ci))
})
