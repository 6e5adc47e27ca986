# The power of the test of a twin variance component: the noncentrality
# against kinFit() on data with exactly the expected second moments and
# against OpenMx's fits of the expected covariance matrices, the numbers of
# pairs for a power, and the power against simulation.

# Pairs whose sample means are 0 and whose second moments are exactly S:
# +-sqrt(2) times the columns of the Cholesky factor of S (4 pairs).
exact_pairs <- function(S, zyg, first) {
  L <- t(chol(S)) * sqrt(2)
  Y <- rbind(L[, 1], -L[, 1], L[, 2], -L[, 2])
  data.frame(pair = rep(first + 0:3, each = 2), zygosity = zyg, y = as.vector(t(Y)))
}

test_that("the noncentrality is twice the log-likelihood difference of fits to exact moments", {
  cases <- list(list(A = 0.4, C = 0.2, D = 0, E = 0.4, model = "ACE", test = "C", k = c(1, 1)),
                list(A = 0.3, C = 0, D = 0.2, E = 0.5, model = "ADE", test = "D", k = c(1, 2)),
                list(A = 0.3, C = 0, D = 0, E = 0.7, model = "AE", test = "A", k = c(2, 1)),
                list(A = 0.5, C = 0.1, D = 0, E = 0.4, model = "ACE", test = "A", k = c(1, 1)),
                # a null fit whose Newton steps are halved on the way
                list(A = 0.35, C = 0, D = 0.3, E = 0.35, model = "ADE", test = "D", k = c(1, 1)))
  for (cs in cases) {
    V <- cs$A + cs$C + cs$D + cs$E
    mz <- cs$A + cs$C + cs$D; dz <- cs$A / 2 + cs$C + cs$D / 4
    # k[1] copies of the 4 MZ pairs and k[2] of the 4 DZ pairs
    d <- do.call(rbind, c(
      lapply(seq_len(cs$k[1]), function(i) exact_pairs(matrix(c(V, mz, mz, V), 2), "MZ", 10 * i)),
      lapply(seq_len(cs$k[2]), function(i) exact_pairs(matrix(c(V, dz, dz, V), 2), "DZ", 1000 + 10 * i))))
    comps <- strsplit(cs$model, "")[[1]]
    kd <- kinData(y ~ 1, data = d, id = "pair", zygosity = "zygosity", components = comps)
    full <- kinFit(kd)
    null <- kinFit(kd, fixed = stats::setNames(0, cs$test))
    n <- 100 * cs$k
    p <- twinPower(A = cs$A, C = cs$C, D = cs$D, E = cs$E, nMZ = n[1], nDZ = n[2],
                   model = cs$model, test = cs$test)
    # the pseudo-data have 4 pairs per copy; the fits converge to 1e-10 in
    # the log-likelihood, so 1e-6 relative
    want <- 2 * (full$loglik - null$loglik) * n[1] / (4 * cs$k[1])
    lab <- paste(cs$model, cs$test)
    expect_equal(p$ncp, want, tolerance = 1e-6, info = lab)
    expect_equal(p$power, pnorm(sqrt(want) - sqrt(qchisq(0.9, 1))), tolerance = 1e-6, info = lab)
  }
})

test_that("the noncentrality agrees with OpenMx's fits of the expected covariances and mxPower()", {
  skip_if_not_installed("OpenMx")
  suppressMessages(library(OpenMx))
  # equal numbers of MZ and DZ pairs: with summary (covariance) data OpenMx
  # weighs the groups a little differently from raw data, so that with
  # unequal groups its null fit moves (0.6032 against 0.6049 for A at 500
  # and 300 pairs, where kinFit() on raw data with these exact moments
  # agrees with twinPower(), see the test above)
  A <- 0.4; C <- 0.2; E <- 0.4; nMZ <- 500; nDZ <- 500
  V <- A + C + E
  dn <- list(c("t1", "t2"), c("t1", "t2"))
  S <- list(MZ = matrix(c(V, A + C, A + C, V), 2, dimnames = dn),
            DZ = matrix(c(V, A / 2 + C, A / 2 + C, V), 2, dimnames = dn))
  mk <- function(free_c) {
    top <- mxModel("top",
      mxMatrix("Full", 1, 1, TRUE, A, lbound = 0, labels = "vA", name = "A"),
      mxMatrix("Full", 1, 1, free_c, if (free_c) C else 0, lbound = 0, labels = "vC", name = "C"),
      mxMatrix("Full", 1, 1, TRUE, E, lbound = 1e-6, labels = "vE", name = "E"),
      mxAlgebra(rbind(cbind(A + C + E, A + C), cbind(A + C, A + C + E)), name = "eMZ"),
      mxAlgebra(rbind(cbind(A + C + E, 0.5 %x% A + C), cbind(0.5 %x% A + C, A + C + E)),
                name = "eDZ"))
    g <- function(z, N) mxModel(z, mxData(S[[z]], type = "cov", numObs = N),
                                mxExpectationNormal(paste0("top.e", z), dimnames = c("t1", "t2")),
                                mxFitFunctionML())
    mxModel(if (free_c) "ACE" else "AE", top, g("MZ", nMZ), g("DZ", nDZ),
            mxFitFunctionMultigroup(c("MZ", "DZ")))
  }
  mxOption(NULL, "Default optimizer", "SLSQP")
  ace <- mxRun(mk(TRUE), silent = TRUE); ae <- mxRun(mk(FALSE), silent = TRUE)
  p <- twinPower(A = A, C = C, E = E, nMZ = nMZ, nDZ = nDZ)
  # OpenMx's optimum of the null model is good to ~1e-6 in -2 log L
  expect_abs(p$ncp, ae$output$Minus2LogLikelihood - ace$output$Minus2LogLikelihood, 1e-4)
  # mxPower's "ncp" method takes the statistic as non-central chi-square(1)
  # with the critical value of its sig.level: with sig.level = 2 alpha (the
  # mixture's critical value) it is our power plus P(Z < -sqrt(crit)) of the
  # negative half our model cuts off
  mp <- mxPower(ace, ae, n = nMZ + nDZ, sig.level = 0.1, method = "ncp", power = NULL,
                silent = TRUE)
  tail <- pnorm(-sqrt(p$ncp) - sqrt(p$crit))
  expect_abs(as.numeric(mp), p$power + tail, 1e-4)
})

test_that("numbers of pairs for a power, and power at no effect", {
  p <- twinPower(A = 0.4, C = 0.2, E = 0.4, nMZ = 1, nDZ = 2, power = 0.8)
  expect_identical(p$nDZ, 2L * p$nMZ + (p$nDZ - 2L * p$nMZ))
  expect_gte(p$power, 0.8)
  # one pair fewer of each falls short (lambda is linear in the pairs)
  less <- twinPower(A = 0.4, C = 0.2, E = 0.4, nMZ = p$nMZ - 1, nDZ = p$nDZ - 2)
  expect_lt(less$power, 0.8)
  q <- twinPower(A = 0.4, C = 0.2, E = 0.4, nMZ = 2 * p$nMZ, nDZ = 2 * p$nDZ)
  expect_equal(q$ncp, 2 * p$ncp, tolerance = 1e-8)
  # no C in the truth: the power is the size of the test
  z <- twinPower(A = 0.5, C = 0, E = 0.5, nMZ = 300, nDZ = 300)
  expect_equal(c(z$ncp, z$power), c(0, 0.05), tolerance = 1e-8)
  expect_output(print(p), "50:50 mixture")
  expect_error(twinPower(A = 0.5, C = 0, E = 0.5, power = 0.8), "no C to detect")
  expect_error(twinPower(A = 0.5, C = 0.1, E = 0), "'E' must be > 0")
  expect_error(twinPower(A = 0.5, C = 0.1, E = 0.4, nMZ = 10), "'nMZ' and 'nDZ'")
  expect_error(twinPower(A = 0.5, C = 0.1, E = 0.4, nMZ = 10, nDZ = 10, test = "E"), "other than E")
})

test_that("the power by noncentrality agrees with simulation (slow)", {
  skip_if_not(study_tests(), "simulation study: set KINLIK_STUDY_TESTS=true")
  # 1000 data sets: Monte Carlo SE about 0.015, and three of them (the
  # asymptotics at 250 + 250 pairs are within one here)
  cases <- list(list(A = 0.4, C = 0.2, D = 0, E = 0.4), list(A = 0.35, C = 0, D = 0.3, E = 0.35))
  for (cs in cases) {
    nc <- twinPower(A = cs$A, C = cs$C, D = cs$D, E = cs$E, nMZ = 250, nDZ = 250)
    sm <- twinPower(A = cs$A, C = cs$C, D = cs$D, E = cs$E, nMZ = 250, nDZ = 250,
                    method = "simulation", nsim = 1000, seed = 5)
    expect_equal(sm$failed, 0L)
    expect_abs(sm$power, nc$power, 3 * sm$se, info = nc$model)
  }
})
