# Standard errors at a maximum on the positive semi-definite boundary: taken
# on the matrices of the estimated rank, against OpenMx's Cholesky model
# (whose factor element at 0 is free and decouples) and against a numerical
# Hessian of a plain-R likelihood written in factors of that rank; and what
# print() and summary() say the standard errors are conditional on.

# The covariance of theta from the plain-R likelihood of complete pairs
# (chol_ll) in factors L_j of ranks[j] columns, zero above the diagonal in
# the order of the traits, by a numerical Hessian at the fit's estimates and
# the delta method.
factor_vcov <- function(fit, d, traits, ranks) {
  T <- length(traits)
  factor_of <- function(S, r) {
    L1 <- t(chol(S[seq_len(r), seq_len(r), drop = FALSE]))
    L <- rbind(L1, if (r < T) S[-seq_len(r), seq_len(r), drop = FALSE] %*% t(solve(L1)))
    cbind(L, matrix(0, T, T - r))
  }
  Ls <- Map(factor_of, fit$Sigma[c("A", "C", "E")], ranks)
  lt <- lower.tri(diag(T), diag = TRUE)
  keep <- lapply(ranks, function(r) (col(diag(T)) <= r)[lt])
  u0 <- c(fit$beta, unlist(Map(function(L, k) L[lt][k], Ls, keep)))
  expand <- function(u) {
    out <- u[seq_len(T)]; i <- T
    for (k in keep) {
      v <- numeric(length(k)); v[k] <- u[i + seq_len(sum(k))]; i <- i + sum(k)
      out <- c(out, v)
    }
    out
  }
  theta_of <- function(u) {
    p <- expand(u); out <- p[seq_len(T)]
    for (j in 0:2) {
      L <- matrix(0, T, T); L[lt] <- p[T + j * sum(lt) + seq_len(sum(lt))]
      out <- c(out, tcrossprod(L)[lt])
    }
    out
  }
  s <- abs(u0) + 0.1
  f <- function(z) chol_ll(expand(u0 + z * s), d, traits)
  z0 <- numeric(length(u0))
  # steps of 1e-3 of each parameter's size (plus 1e-4): the truncation error
  # of the second differences is (step / standard error)^2 / 12, below 1e-5,
  # and rounding 1e-16 |ll| / step^2 is below 1e-5 of the entries
  H <- cd_hess(f, z0, h = 1e-3)
  Vu <- solve(-H) * outer(s, s)
  Jt <- vapply(seq_along(u0), function(i) {
    e <- replace(numeric(length(u0)), i, 1e-6 * s[i])
    (theta_of(u0 + e) - theta_of(u0 - e)) / (2e-6 * s[i])
  }, numeric(length(theta_of(u0))))
  list(V = Jt %*% Vu %*% t(Jt), grad = cd_grad(f, z0, h = 1e-5) / s)
}

test_that("at a genetic/shared correlation of -1: OpenMx's Cholesky standard errors", {
  skip_if_not_installed("OpenMx")
  fits <- older_males_fits()
  ref <- fits$ref; fit <- fits$fit
  expect_identical(names(which(fit$boundary)), "C[bmi,ht]")
  se <- sqrt(diag(vcov(fit)))
  # OpenMx's standard errors come from a finite-difference Hessian in the
  # path coefficients; they agree with the analytic ones to a few 1e-4
  tr <- c("bmi", "ht")
  for (cp in c("A", "C", "E")) for (ij in list(c(1, 1), c(2, 1), c(2, 2))) {
    nm <- sprintf("%s[%s,%s]", cp, tr[ij[2]], tr[ij[1]])
    if (fit$boundary[[nm]]) next
    ose <- mxSE(sprintf("MZ.%s[%d,%d]", cp, ij[1], ij[2]), ref$fit, silent = TRUE)
    expect_equal(se[[nm]], c(ose), tolerance = 2e-3, info = nm)
  }
  ose <- c(mxSE(MZ.A[1, 2] / sqrt(MZ.A[1, 1] * MZ.A[2, 2]), ref$fit, silent = TRUE))
  s <- summary(fit, ci = "none")
  expect_equal(s$correlations$rA$se[1, 2], ose, tolerance = 2e-3)
  expect_equal(s$correlations$rA$se[1, 2], 0.1219, tolerance = 1e-3)
  # the held correlation has no standard error, and both outputs say what
  # the others are conditional on
  expect_true(is.na(s$correlations$rC$se[1, 2]))
  expect_output(print(fit), "conditional on rank\\(C\\) = 1, i.e. rC\\[bmi,ht\\] = -1 held")
  expect_output(print(s), "conditional on rank\\(C\\) = 1, i.e. rC\\[bmi,ht\\] = -1 held")
  expect_identical(s$conditions, "rank(C) = 1, i.e. rC[bmi,ht] = -1 held")
})

test_that("rank-deficient components of two and three traits: a plain-R Hessian in factors", {
  A2 <- matrix(c(0.4, 0.1, 0.1, 0.4), 2); E2 <- matrix(c(0.3, 0.05, 0.05, 0.4), 2)
  A3 <- matrix(c(0.4, 0.1, 0.1, 0.1, 0.4, 0.1, 0.1, 0.1, 0.4), 3)
  C3 <- tcrossprod(c(0.3, 0.2, -0.25))
  # seeds whose maximum is on the boundary: C of rank 1 (a correlation of
  # +-1) for two traits; rank 2 (no correlation of +-1) and rank 1 for three
  cases <- list(
    list(label = "2 traits, rank(C) = 1", d = sim_twins_T(300, 300, A2, matrix(0.2, 2, 2), E2,
                                                          seed = 52), rank = 1L,
         says = "rank(C) = 1, i.e. rC[y1,y2] = 1 held"),
    list(label = "3 traits, rank(C) = 2", d = sim_twins_T(300, 300, A3, C3, diag(0.4, 3), seed = 3),
         rank = 2L, says = "rank(C) = 2"),
    list(label = "3 traits, rank(C) = 1", d = sim_twins_T(300, 300, A3, C3, diag(0.4, 3), seed = 1),
         rank = 1L, says = "rank(C) = 1, i.e. rC[y1,y2] = 1, rC[y1,y3] = -1, rC[y2,y3] = -1 held"))
  for (cs in cases) {
    T <- ncol(cs$d) - 3L
    traits <- paste0("y", seq_len(T))
    fit <- kinFit(stats::as.formula(sprintf("cbind(%s) ~ 1", paste(traits, collapse = ", "))),
                  data = cs$d, id = "pair", zygosity = "zygosity")
    expect_identical(fit$route, "Cholesky", info = cs$label)
    ref <- factor_vcov(fit, cs$d, traits, c(T, cs$rank, T))
    # the estimate is a stationary point of the likelihood in the factors
    expect_lt(max(abs(ref$grad) * sqrt(diag(ref$V))[seq_along(ref$grad)]), 1e-3)
    V <- vcov(fit)
    ok <- !fit$boundary
    # numerical second derivatives: agreement to about 1e-5 of each entry
    expect_equal(unname(V[ok, ok]), unname(ref$V[ok, ok]),
                 tolerance = 1e-4, info = cs$label)
    expect_identical(summary(fit, ci = "none")$conditions, cs$says, info = cs$label)
  }
})

test_that("one trait: standard errors conditional on a component held at 0, and said so", {
  tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.6, C = 0, E = 0.4, seed = 3)
  fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  expect_true(fit$boundary[["C"]])
  ae <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", components = c("A", "E"))
  # the convention: the covariance of the model without C (same maximum)
  keep <- c("(Intercept)", "A", "E")
  # the same maximum up to the fits' convergence tolerance
  expect_equal(vcov(fit)[keep, keep], vcov(ae), tolerance = 1e-6)
  expect_output(print(fit), "Standard errors are conditional on C = 0 held")
  expect_output(print(summary(fit, ci = "none")), "Standard errors are conditional on C = 0 held")
  expect_identical(summary(ae, ci = "none")$conditions, character(0))
})
