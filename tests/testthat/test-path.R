# Path models fitted to estimated components, against plain-R weighted least
# squares on delta vectors packed from the formulas.

# The delta vector of (coefMat, covList): per response q, its coefficients,
# its K variances, then its covariances with responses q-1, ..., 1.
pack_delta <- function(coefMat, covList) {
  out <- numeric(0)
  for (q in seq_len(nrow(coefMat))) {
    out <- c(out, coefMat[q, ], vapply(covList, function(S) S[q, q], 1))
    for (r in rev(seq_len(q - 1))) out <- c(out, vapply(covList, function(S) S[q, r], 1))
  }
  out
}
path_delta <- function(P, L, B, G, inner, outer) {
  A <- L %*% solve(diag(nrow(P)) - P)
  pack_delta(G + A %*% B, Map(function(Gk, Hk) A %*% Gk %*% t(A) + Hk, inner, outer))
}

test_that("kinDelta packs a fit in the order of coef()", {
  tw <- simTwins(nMZ = 60, nDZ = 60, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                 C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), slope = 1, seed = 61)
  tw$y <- tw$y1
  one <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  two <- kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity",
                method = "two-step")
  joint <- kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity")
  for (f in list(one, two, joint)) {
    d <- kinDelta(f)
    expect_identical(dim(d), c(length(coef(f)), 1L))
    expect_setequal(rownames(d), names(coef(f)))
    expect_equal(setNames(as.vector(d), rownames(d)), coef(f)[rownames(d)])
    expect_equal(attr(d, "variance"), diag(vcov(f))[rownames(d)])
  }
  # a joint fit in the same layout: trait 1, trait 2, then the cross-covariances
  covs <- lapply(joint$Sigma, unname)
  expect_equal(as.vector(kinDelta(joint)), unname(pack_delta(t(joint$beta), covs)))
  # the two-trait layout: trait 1, trait 2, then the cross-covariances
  expect_equal(as.vector(kinDelta(two)), unname(pack_delta(t(two$beta), lapply(two$Sigma, unname))))
})

test_that("kinPath recovers the components when the sets are unit changes", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, intercept = 2, seed = 62)
  fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  z <- matrix(0); one <- matrix(1)
  unit <- function(j) lapply(1:3, function(k) if (k == j) one else z)
  pm <- kinPath(fit, innerPath = z, outerLoad = z, innerCoef = z,
                outerCoef = matrix(coef(fit)[1]), innerCovSets = rep(list(list(z, z, z)), 4),
                outerCovSets = list(base = list(z, z, z), A = unit(1), C = unit(2), E = unit(3)))
  expect_s3_class(pm, "kinPath")
  expect_equal(pm$thetaV, fit$sigma, tolerance = 1e-10)
  expect_equal(pm$Qstar, 0, tolerance = 1e-10)
  expect_equal(pm$weights, 1 / diag(vcov(fit)))
  expect_identical(pm$df, 1L)
  expect_output(print(pm), "Qstar")
})

test_that("kinPath is the weighted least-squares fit of the plain-R delta vectors", {
  set.seed(63)
  P <- matrix(c(0, 0.3, 0, 0), 2); L <- matrix(c(1, 0.5, 0.2, 1), 2)
  B <- matrix(c(1, 2), 2); G <- matrix(c(0.5, -1), 2)
  spd <- function(n) crossprod(matrix(rnorm(n * n), n)) / n + diag(n) / 2
  inner <- replicate(4, list(spd(2), spd(2)), simplify = FALSE)
  outer <- replicate(4, list(diag(runif(2)), diag(runif(2))), simplify = FALSE)
  target <- path_delta(P, L, B, G, inner[[1]], outer[[1]]) + rnorm(8, sd = 0.1)
  w <- runif(8, 0.5, 2)
  pm <- kinPath(target, P, L, B, G, inner, outer, weights = w)
  base <- path_delta(P, L, B, G, inner[[1]], outer[[1]])
  Am <- sapply(2:4, function(s) path_delta(P, L, B, G, inner[[s]], outer[[s]]) - base)
  theta <- solve(t(Am) %*% (w * Am), t(Am) %*% (w * (target - base)))
  expect_equal(unname(pm$base), base, tolerance = 1e-12)
  expect_equal(unname(pm$Amat), Am, tolerance = 1e-12)
  expect_equal(unname(pm$thetaV), drop(theta), tolerance = 1e-10)
  expect_equal(pm$Qstar, sum(w * (target - base - Am %*% theta)^2), tolerance = 1e-10)
  expect_equal(unname(pm$fitted + pm$residuals), target)
  expect_identical(names(pm$thetaV), c("set1", "set2", "set3"))
  names(inner) <- c("b", "", "two", ""); names(outer) <- c("", "one", "", "")
  expect_identical(names(kinPath(target, P, L, B, G, inner, outer, weights = w)$thetaV),
                   c("one", "two", "set3"))
})

test_that("kinPath refuses inputs that do not fit together", {
  z <- matrix(0)
  sets <- list(list(z), list(z))
  expect_error(kinPath(c(1, 2, 3), z, z, z, z, sets, sets), "delta vector of length 2 but the target has 3")
  expect_error(kinPath(c(1, 2), z, z, z, z, sets, sets, weights = 1), "'weights' has 1 elements")
  expect_error(kinPath(c(1, 2), z, z, z, z, sets, sets, weights = c(1, -1)), "non-negative")
  expect_error(kinPath(c(1, 2), z, z, z, z, sets, sets[1]), "same, positive length")
  expect_error(kinPath("a", z, z, z, z, sets, sets), "must be a fit or a numeric delta vector")
})

test_that("kinPath names the argument whose shape does not fit, before the engine runs", {
  # two inner quantities, three responses, one covariate, two components
  P <- matrix(0, 2, 2); L <- matrix(1, 3, 2); B <- matrix(1, 2, 1); G <- matrix(1, 3, 1)
  inner <- list(list(diag(2), diag(2)), list(diag(2), 2 * diag(2)))
  outer <- list(list(diag(3), diag(3)), list(diag(3), diag(3)))
  target <- rep(1, (2 + 1) * 3 + 2 * 3)
  cases <- list(
    list(label = "innerPath not square", args = list(innerPath = matrix(0, 2, 3)),
         want = "^'innerPath' is 2 x 3; it must be square"),
    list(label = "innerPath not a matrix", args = list(innerPath = 0),
         want = "^'innerPath' must be a numeric matrix"),
    list(label = "outerLoad with too few columns", args = list(outerLoad = matrix(1, 3, 1)),
         want = "^'outerLoad' is 3 x 1 but 'innerPath' is 2 x 2: outerLoad needs one column per inner quantity \\(2\\)"),
    list(label = "innerCoef with too many rows", args = list(innerCoef = matrix(1, 3, 1)),
         want = "^'innerCoef' is 3 x 1 but 'innerPath' is 2 x 2"),
    list(label = "outerCoef of the wrong shape", args = list(outerCoef = matrix(1, 2, 1)),
         want = "^'outerCoef' is 2 x 1; it must be 3 x 1"),
    list(label = "an inner covariance of the wrong size",
         args = list(innerCovSets = list(inner[[1]], list(diag(2), diag(3)))),
         want = "^innerCovSets\\[\\[2\\]\\]\\[\\[2\\]\\] is 3 x 3; it must be 2 x 2"),
    list(label = "an outer covariance of the wrong size",
         args = list(outerCovSets = list(list(diag(3), diag(2)), outer[[2]])),
         want = "^outerCovSets\\[\\[1\\]\\]\\[\\[2\\]\\] is 2 x 2; it must be 3 x 3"),
    list(label = "a set with fewer components than the base set",
         args = list(innerCovSets = list(inner[[1]], inner[[2]][1])),
         want = "^innerCovSets\\[\\[2\\]\\] has 1 element but the base set innerCovSets\\[\\[1\\]\\] has 2"),
    list(label = "an outer set too short",
         args = list(outerCovSets = list(outer[[1]], outer[[2]][1])),
         want = "^outerCovSets\\[\\[2\\]\\] has 1 element but innerCovSets\\[\\[2\\]\\] has 2"))
  good <- list(target = target, innerPath = P, outerLoad = L, innerCoef = B, outerCoef = G,
               innerCovSets = inner, outerCovSets = outer)
  expect_s3_class(do.call(kinPath, good), "kinPath")
  for (cs in cases) {
    args <- good
    args[names(cs$args)] <- cs$args
    # no console line either: the refusal comes before any product
    out <- utils::capture.output(err <- tryCatch(do.call(kinPath, args), error = identity))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), cs$want, info = cs$label)
    expect_identical(out, character(0), info = cs$label)
  }
})
