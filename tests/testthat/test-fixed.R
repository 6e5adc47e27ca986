# Parameters held at given values (fixed =) against fits of the models
# without them, refits on the packed data of a fit, and refusals.

test_that("a parameter held at a value equals the model without it", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5,
                 seed = 81)
  tw2 <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.2, 0.2, 0.4), 2),
                  C = diag(c(0.2, 0.1)), E = diag(c(0.3, 0.4)), slope = 0.5, seed = 82)
  f <- function(...) kinFit(..., id = "pair", zygosity = "zygosity",
                            control = kinControl(tol = 1e-14))
  cases <- list(
    "C = 0" = list(a = f(y ~ x, data = tw, fixed = c(C = 0)),
                   b = f(y ~ x, data = tw, components = c("A", "E")), drop = "C"),
    "intercept = 1" = list(a = f(y ~ x, data = tw, fixed = c("(Intercept)" = 1)),
                           b = f(I(y - 1) ~ x - 1, data = tw), drop = "(Intercept)"),
    "C matrix = 0" = list(
      a = f(cbind(y1, y2) ~ x, data = tw2,
            fixed = c("C[y1,y1]" = 0, "C[y1,y2]" = 0, "C[y2,y2]" = 0)),
      b = f(cbind(y1, y2) ~ x, data = tw2, components = c("A", "E")),
      drop = c("C[y1,y1]", "C[y1,y2]", "C[y2,y2]")))
  for (nm in names(cases)) {
    a <- cases[[nm]]$a; b <- cases[[nm]]$b; drop <- cases[[nm]]$drop
    keep <- setdiff(names(coef(a)), drop)
    expect_true(a$converged, info = nm)
    # the same likelihood maximised over the same free parameters
    expect_equal(a$loglik, b$loglik, tolerance = 1e-10, info = nm)
    expect_equal(a$df, b$df, info = nm)
    expect_equal(unname(coef(a)[keep]), unname(coef(b)), tolerance = 1e-6, info = nm)
    expect_identical(names(which(a$fixed)), drop, info = nm)
    expect_true(all(is.na(vcov(a)[drop, ])), info = nm)
    expect_equal(unname(vcov(a)[keep, keep]), unname(vcov(b)), tolerance = 1e-6, info = nm)
  }
})

test_that("a held value is kept exactly and the others maximise the plain-R likelihood", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 83)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", fixed = list(A = 0.25),
                control = kinControl(tol = 1e-14))
  expect_identical(fit$sigma[["A"]], 0.25)
  f <- function(th) ref_twin_ll(c(th[1:2], 0.25, th[3:4]), tw)
  th <- unname(coef(fit)[c(1, 2, 4, 5)])
  expect_equal(fit$loglik, f(th), tolerance = 1e-12)
  expect_equal(cd_grad(f, th), rep(0, 4), tolerance = 1e-5)
})

test_that("refits on the packed data: fixed values, warm starts and a map", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.2, E = 0.3, intercept = 1, seed = 84)
  fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  r <- kinlik:::kin_refit(fit, fixed = c(A = 0.3))
  d <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", fixed = c(A = 0.3))
  expect_equal(r$loglik, d$loglik, tolerance = 1e-10)
  expect_equal(coef(r), coef(d), tolerance = 1e-6)
  expect_identical(r$pack, fit$pack)
  # the refit adds to the values the fit held
  r2 <- kinlik:::kin_refit(d, fixed = c(C = 0.1))
  expect_identical(unname(coef(r2)[c("A", "C")]), c(0.3, 0.1))
  expect_equal(r2$df, 2)

  # variance proportions: psi = (mean, total, h2, c2); with h2 held at the
  # estimate the maximum is the full one, with h2 elsewhere it is lower
  phi <- function(psi) c(psi[1], psi[2] * c(psi[3], psi[4], 1 - psi[3] - psi[4]))
  tot <- sum(fit$sigma)
  map <- list(phi = phi, psi0 = c(fit$beta, tot, fit$sigma[1:2] / tot),
              lower = c(-Inf, 0, 0, 0), upper = c(Inf, Inf, 1, 1),
              names = c("mu", "total", "h2", "c2"))
  h2 <- fit$sigma[["A"]] / tot
  held <- function(v) modifyList(map, list(psi0 = replace(map$psi0, 3, v), fixed = "h2"))
  m1 <- kinlik:::kin_refit(fit, map = held(h2))
  expect_equal(m1$loglik, fit$loglik, tolerance = 1e-10)
  expect_equal(coef(m1), coef(fit), tolerance = 1e-6)
  m2 <- kinlik:::kin_refit(fit, map = held(0.3))
  expect_lt(m2$loglik, fit$loglik)
  # under a map, 'fixed' (names of coef()) would mean elements of psi: refused
  expect_error(kinlik:::kin_refit(fit, map = map, fixed = c(h2 = 0.3)), "map\\$fixed")
  expect_equal(m2$psi[["h2"]], 0.3)
  expect_equal(m2$df, 3)
  # equals the fit with A = 0.3 * total at the refitted total, for that total
  expect_equal(m2$sigma[["A"]] / sum(m2$sigma), 0.3, tolerance = 1e-12)
})

test_that("a negative component with bounds = FALSE, and the bounded fit holds it at zero", {
  # DZ pairs less alike than half the MZ likeness: the C estimate goes below 0
  tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.6, C = 0, E = 0.4, seed = 85)
  dz <- tw$zygosity == "DZ"
  tw$y[dz & tw$twin == 2] <- tw$y[dz & tw$twin == 2] * 0.6 + rnorm(sum(dz) / 2, sd = 0.6)
  free <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", bounds = FALSE,
                 control = kinControl(tol = 1e-14))
  held <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  expect_lt(free$sigma[["C"]], 0)
  expect_false(free$bounds)
  expect_false(any(free$boundary))
  expect_true(all(is.finite(diag(vcov(free)))))
  f <- function(th) ref_twin_ll(th, tw, covs = character(0))
  expect_equal(free$loglik, f(coef(free)), tolerance = 1e-12)
  expect_equal(cd_grad(f, unname(coef(free))), rep(0, 4), tolerance = 1e-5)
  expect_identical(held$sigma[["C"]], 0)
  expect_true(held$boundary[["C"]])
  expect_gt(free$loglik, held$loglik)
})

test_that("fixed values that cannot be used are refused", {
  tw <- simTwins(nMZ = 30, nDZ = 30, A = 0.5, C = 0.2, E = 0.3, seed = 86)
  f <- function(...) kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", ...)
  cases <- list(
    list(fixed = c(D = 0), msg = "'fixed' names 'D', which is not a parameter"),
    list(fixed = c(0.5), msg = "'fixed' must be a named numeric vector"),
    list(fixed = c(A = Inf), msg = "must be finite"),
    list(fixed = c(A = NA_real_), msg = "must be finite"),
    list(fixed = c(A = -0.1), msg = "fixed below 0 while bounds = TRUE"),
    list(fixed = list(A = "a"), msg = "must be one number"),
    list(fixed = c(E = 0), msg = "cannot be evaluated at the starting values"))
  for (cs in cases)
    expect_error(f(fixed = cs$fixed), cs$msg, info = cs$msg)
  expect_error(kinFit(cbind(y, x) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                      method = "two-step", fixed = c("A[y,x]" = 0)), "takes no 'start', 'fixed'")
})

test_that("two-trait refits: a fixed genetic covariance as in a direct fit", {
  tw <- simTwins(nMZ = 200, nDZ = 200, A = matrix(c(0.5, 0.2, 0.2, 0.4), 2),
                 C = matrix(c(0.2, 0.1, 0.1, 0.2), 2), E = diag(c(0.3, 0.4)), seed = 87)
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  for (v in c(0, 0.1, -0.05)) {
    r <- kinlik:::kin_refit(fit, fixed = c("A[y1,y2]" = v))
    d <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                fixed = c("A[y1,y2]" = v))
    expect_true(r$converged, info = v)
    expect_equal(r$loglik, d$loglik, tolerance = 1e-10, info = v)
    expect_identical(r$Sigma$A[1, 2], v, info = v)
    expect_lte(r$loglik, fit$loglik + 1e-10)
    expect_equal(r$df, fit$df - 1, info = v)
  }
})

test_that("a fixed covariance beyond the start's variances still gets a feasible start", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.2, 0.2, 0.4), 2),
                 C = diag(c(0.2, 0.1)), E = diag(c(0.3, 0.4)), seed = 88)
  # the default start splits the residual covariance in three, so a genetic
  # covariance of 0.4 is not semi-definite with its variances
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                fixed = c("A[y1,y2]" = 0.4))
  expect_true(fit$converged)
  expect_identical(fit$Sigma$A[1, 2], 0.4)
  expect_gte(min(eigen(fit$Sigma$A, only.values = TRUE)$values), -1e-12)
  # the maximum is on the boundary A[1,1] A[2,2] = 0.4^2 (the Schur complement
  # at 0): the second variance is held by the bound and has no standard error
  expect_equal(det(fit$Sigma$A), 0, tolerance = 1e-10)
  expect_true(fit$boundary[["A[y2,y2]"]])
  expect_true(is.na(vcov(fit)["A[y2,y2]", "A[y2,y2]"]))
  # optim on the plain-R likelihood, over A = L L' with L = [sqrt(u), 0;
  # 0.4 / sqrt(u), w] (so A[1,2] = 0.4 and A[2,2] = 0.16 / u + w^2), u =
  # exp(p3), and Cholesky factors of C and E, from near the estimates, finds
  # nothing higher
  par <- function(p) {
    u <- exp(p[3])
    c(p[1:2], sqrt(u), 0.4 / sqrt(u), p[4], p[5:10])
  }
  Lc <- t(chol(fit$Sigma$C + diag(1e-6, 2))); Le <- t(chol(fit$Sigma$E))
  p0 <- c(fit$beta, log(fit$Sigma$A[1, 1]), 0.05, Lc[c(1, 2, 4)], Le[c(1, 2, 4)]) * 1.05
  o <- optim(p0, function(p) -chol_ll(par(p), tw, c("y1", "y2")), method = "BFGS",
             control = list(reltol = 1e-14, maxit = 500))
  expect_gte(fit$loglik, -o$value - 1e-6)
  # a covariance that no variances allow is refused
  expect_error(kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                      fixed = c("A[y1,y1]" = 0.1, "A[y2,y2]" = 0.1, "A[y1,y2]" = 0.5)),
               "not positive semi-definite")
})

test_that("two traits: held variances keep the component semi-definite by bounds", {
  # (the true genetic covariance, 0.3, is beyond what the held variances
  # allow, so every fit below ends on the semi-definite boundary)
  tw <- simTwins(nMZ = 200, nDZ = 200, A = matrix(c(0.5, 0.3, 0.3, 0.5), 2),
                 C = diag(c(0.1, 0.1)), E = diag(c(0.4, 0.4)), seed = 89)
  f <- function(fixed, data = tw, form = cbind(y1, y2) ~ 1)
    kinFit(form, data = data, id = "pair", zygosity = "zygosity", fixed = fixed)
  # optim on the plain-R likelihood in Cholesky factors, with A's factor
  # L_A = [l11, 0; l21, l22] given by la(p) so that the held values hold
  ref <- function(fit, la, pA) {
    Lc <- t(chol(fit$Sigma$C + diag(1e-6, 2))); Le <- t(chol(fit$Sigma$E))
    p0 <- c(fit$beta, pA, Lc[c(1, 2, 4)], Le[c(1, 2, 4)]) * 1.02
    nA <- length(pA)
    o <- optim(p0, function(p) -chol_ll(c(p[1:2], la(p[2 + seq_len(nA)]), p[-(1:(2 + nA))]),
                                         tw, c("y1", "y2")),
               method = "BFGS", control = list(reltol = 1e-14, maxit = 1000))
    -o$value
  }
  cases <- list(
    "A[y1,y1] = 0.05" = list(
      fixed = c("A[y1,y1]" = 0.05), la = function(q) c(sqrt(0.05), q[1], q[2]),
      pA = function(fit) c(fit$Sigma$A[1, 2] / sqrt(0.05), 0.1)),
    "A[y1,y1] = A[y2,y2] = 0.1" = list(
      fixed = c("A[y1,y1]" = 0.1, "A[y2,y2]" = 0.1),
      la = function(q) c(sqrt(0.1), sqrt(0.1) * sin(q[1]), sqrt(0.1) * cos(q[1])),
      pA = function(fit) asin(min(0.99, fit$Sigma$A[1, 2] / 0.1))),
    "A[y1,y1] = 0" = list(
      fixed = c("A[y1,y1]" = 0), la = function(q) c(0, 0, q[1]),
      pA = function(fit) sqrt(fit$Sigma$A[2, 2])))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- f(cs$fixed)
    expect_true(fit$converged, info = nm)
    # every case has its maximum on the boundary (A singular)
    expect_lt(abs(det(fit$Sigma$A)), 1e-10, label = nm)
    expect_true(any(fit$boundary[c("A[y1,y2]", "A[y2,y2]")]), info = nm)
    expect_gte(min(eigen(fit$Sigma$A, only.values = TRUE)$values), -1e-12)
    expect_equal(unname(coef(fit)[names(cs$fixed)]), unname(cs$fixed), info = nm)
    # the Newton fit is at least as high as optim, and optim reaches it
    r <- ref(fit, cs$la, cs$pA(fit))
    expect_gte(fit$loglik, r - 1e-6)
    expect_lt(fit$loglik - r, 1e-4)
  }
  # the second variance held: the same as the first held with the traits in
  # the other order
  a <- f(c("A[y2,y2]" = 0.05))
  b <- f(c("A[y2,y2]" = 0.05), form = cbind(y2, y1) ~ 1)
  expect_true(a$converged && b$converged)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-10)
  expect_equal(a$Sigma$A, b$Sigma$A[2:1, 2:1], tolerance = 1e-6)
})
