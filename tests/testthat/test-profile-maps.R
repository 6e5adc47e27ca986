# The reparametrisations behind profiles: their closed-form Jacobians and
# curvature terms against central differences of the map itself, and the
# map of an element of a component matrix of several traits (Cholesky
# factors with the element as a coordinate).

# Central differences of phi: the Jacobian to O(h^2) = 1e-12, the
# curvature term sum_k g_k d2 theta_k by second differences to O(h^2) =
# 1e-8 plus rounding ~1e-16 / h^2 = 1e-8 relative; tolerances 1e-7 and
# 1e-5 (relative to the largest entry) leave room for both.
check_map_derivs <- function(mp, psi, P, label) {
  n <- length(psi)
  h <- 1e-6
  Jn <- vapply(seq_len(n), function(i) {
    e <- replace(numeric(n), i, h)
    (mp$phi(psi + e) - mp$phi(psi - e)) / (2 * h)
  }, numeric(P))
  expect_equal(unname(mp$jac(psi)), unname(Jn), tolerance = 1e-7, info = label)
  set.seed(7)
  g <- rnorm(P)
  q <- function(x) sum(g * mp$phi(x))
  h2 <- 1e-4
  Hn <- matrix(0, n, n)
  for (i in seq_len(n)) for (k in seq_len(i)) {
    ei <- replace(numeric(n), i, h2); ek <- replace(numeric(n), k, h2)
    Hn[i, k] <- Hn[k, i] <- (q(psi + ei + ek) - q(psi + ei - ek) - q(psi - ei + ek) +
                               q(psi - ei - ek)) / (4 * h2^2)
  }
  expect_equal(unname(mp$d2(psi, g)), Hn, tolerance = 1e-5, info = label)
}

# An interior point of psi near psi0: the derivatives are those of a smooth
# map there (at a bound a square root has an infinite slope).
interior <- function(mp, seed) {
  set.seed(seed)
  psi <- mp$psi0 + rnorm(length(mp$psi0), 0, 0.05)
  lo <- ifelse(is.finite(mp$lower), mp$lower + 0.02, -Inf)
  up <- ifelse(is.finite(mp$upper), mp$upper - 0.02, Inf)
  pmin(pmax(psi, lo), up)
}

test_that("closed-form derivatives of the profile maps agree with central differences", {
  S3 <- rand_cov(3, 4)
  fits <- list(
    ACE = fake_fit(1, list(A = 0.5, C = 0.2, E = 0.3)),
    ADE2 = fake_fit(c(1, 2), list(A = 0.5, C = 0.1, E = 0.3), coefNames = c("(Intercept)", "x")),
    T2 = fake_fit(matrix(1:2, 1), list(A = matrix(c(1, 0.3, 0.3, 0.8), 2), C = diag(c(0.2, 0.1)),
                                       E = matrix(c(0.5, 0.1, 0.1, 0.4), 2)), traits = c("a", "b")),
    T3 = fake_fit(matrix(1:3, 1), list(A = S3, E = diag(3) + 0.2), traits = c("a", "b", "c")),
    # fixed elements: a component written in its elements, fixed coordinates inert
    T3fix = fake_fit(matrix(1:3, 1), list(A = S3, C = diag(3) * 0.1, E = diag(3) + 0.2),
                     traits = c("a", "b", "c"), fixed = c("C[a,b]", "C[b,b]")),
    unbounded = fake_fit(1, list(A = 1.1, C = -0.33, E = 0.28), bounds = FALSE),
    unb2 = fake_fit(matrix(1:2, 1), list(A = matrix(c(1, 0.3, 0.3, 0.8), 2), C = diag(c(-0.2, 0.1)),
                                         E = matrix(c(0.5, 0.1, 0.1, 0.4), 2)),
                    traits = c("a", "b"), bounds = FALSE))
  parms <- list(ACE = c("h2", "prop:A+C", "prop:E"), ADE2 = c("prop:C", "h2"),
                T2 = c("h2[b]", "cor:A[a,b]", "cor:C[a,b]", "A[a,b]", "C[b,b]"),
                T3 = c("cor:A[a,c]", "cor:E[b,c]", "prop:A[c]", "A[a,c]", "E[b,b]", "A[b,c]"),
                T3fix = c("cor:A[b,c]", "prop:A[a]", "prop:E[c]", "A[a,b]"),
                unbounded = c("h2", "prop:C", "prop:A+C"), unb2 = c("cor:A[a,b]", "prop:C[a]"))
  for (nm in names(fits)) for (pp in parms[[nm]]) {
    f <- fits[[nm]]
    q <- kinlik:::parse_parm(f, pp)[[1]]
    mp <- kinlik:::profile_map(f, q)
    lab <- paste(nm, pp)
    check_map_derivs(mp, interior(mp, 3), length(f$coefficients), lab)
    # the coordinates of fixed values do not move theta
    if (length(mp$inert)) {
      psi <- interior(mp, 4)
      expect_equal(unname(mp$jac(psi)[, mp$inert]), matrix(0, length(f$coefficients),
                                                           length(mp$inert)), info = lab)
    }
  }
})

test_that("the map of an element holds it as one coordinate over semi-definite matrices", {
  S <- list(A = rand_cov(3, 8), C = diag(c(0.1, 0, 0.2)), E = diag(3) + 0.3)
  # C singular (a zero variance) on purpose: its Cholesky factor has a zero column
  f <- fake_fit(matrix(1:3, 1), S, traits = c("a", "b", "c"))
  for (pp in c("A[b,b]", "A[a,c]", "C[a,c]", "E[c,c]", "C[b,c]")) {
    q <- kinlik:::parse_parm(f, pp)[[1]]
    mp <- kinlik:::element_map(f, q)
    expect_equal(mp$phi(mp$psi0), f$coefficients, tolerance = 1e-10, info = pp)
    expect_equal(unname(mp$psi0[mp$index]), unname(f$coefficients[q$pos]), info = pp)
    # any point of the box with the element held is semi-definite and
    # carries the element's value
    set.seed(11)
    for (r in 1:5) {
      psi <- mp$psi0 + rnorm(length(mp$psi0), 0, 0.3)
      psi <- pmax(psi, mp$lower)
      # a covariance held away from zero needs the pivot's factor L11 > 0
      l11 <- f$layout$sigma[[f$layout$par$component[q$pos]]][1L]
      psi[l11] <- abs(psi[l11]) + 0.1
      psi[mp$index] <- if (q$pos %in% kinlik:::lay_diag(f$layout, 2)) 0.7 else 0.15
      th <- mp$phi(psi)
      expect_equal(unname(th[q$pos]), unname(psi[mp$index]), tolerance = 1e-12, info = pp)
      for (j in 1:3) expect_gt(min(eigen(kinlik:::sigma_matrix(f, j, th))$values), -1e-12)
    }
  }
  # a component whose own elements are fixed has no such map
  g <- fake_fit(matrix(1:2, 1), list(A = diag(2), E = diag(2)), traits = c("a", "b"),
                fixed = "A[a,b]")
  expect_null(kinlik:::element_map(g, kinlik:::parse_parm(g, "A[a,a]")[[1]]))
})
