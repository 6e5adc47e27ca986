# The compiled packed-group evaluation: against the plain-R reference, numerical
# derivatives, the per-cluster entry points, and its refusals.

# A table of data sets: traits, kernels, covariates, class sizes, clusters,
# share of missing values.  "kdiag" adds groups of size 1 with kernel values
# per cluster.
packed_cases <- list(
  list(label = "T1 J1 pairs and singles", T = 1, J = 1, p = 2, sizes = c(2, 1), n = 40, miss = 0.2),
  list(label = "T1 J3 families, p = 3", T = 1, J = 3, p = 3, sizes = c(3, 5), n = 30, miss = 0.2),
  list(label = "T1 J4 p = 0", T = 1, J = 4, p = 0, sizes = c(2, 4), n = 30, miss = 0.2),
  list(label = "T2 J2 missing", T = 2, J = 2, p = 2, sizes = c(2, 4), n = 30, miss = 0.3),
  list(label = "T2 J4 p = 0", T = 2, J = 4, p = 0, sizes = c(2, 3), n = 25, miss = 0.2),
  list(label = "T3 J3", T = 3, J = 3, p = 1, sizes = c(2, 3), n = 25, miss = 0.25),
  list(label = "T3 J1 p = 3", T = 3, J = 1, p = 3, sizes = c(1, 2), n = 25, miss = 0.2),
  list(label = "groups of one cluster", T = 2, J = 3, p = 2, sizes = c(4, 5, 6), n = 4, miss = 0.3),
  list(label = "m = 60, many clusters", T = 1, J = 3, p = 3, sizes = 60, n = 70, miss = 0),
  list(label = "m = 60, p m beyond the cross-product", T = 2, J = 2, p = 12, sizes = 30, n = 65, miss = 0),
  list(label = "m = 80, few clusters", T = 1, J = 3, p = 2, sizes = 80, n = 3, miss = 0),
  list(label = "m = 140, two traits, few clusters", T = 2, J = 2, p = 2, sizes = 70, n = 2, miss = 0),
  list(label = "kdiag groups", T = 2, J = 2, p = 2, sizes = c(2, 3), n = 20, miss = 0.2, kdiag = TRUE)
)

# Groups of size 1 with kernel values per cluster, one per trait, whose
# clusters repeat the indices of clusters 1 and 2.
kdiag_groups <- function(p, T, J, seed = 9) {
  set.seed(seed)
  lapply(seq_len(T), function(t) {
    c <- 7
    list(y = matrix(rnorm(c), 1), x = matrix(rnorm(p * c), p, c), trait = as.integer(t),
         kdiag = rbind(matrix(runif((J - 1) * c, 0, 2), J - 1, c), 1),
         cluster = rep(1:2, length.out = c), person = 1L)
  })
}

case_data <- function(cs) {
  clus <- sim_clusters(cs$n, cs$sizes, T = cs$T, J = cs$J, p = cs$p, miss = cs$miss,
                       seed = cs$n + cs$T + cs$J)
  groups <- pack_clusters(clus)
  if (isTRUE(cs$kdiag)) groups <- c(groups, kdiag_groups(cs$p, cs$T, cs$J))
  c(list(groups = groups, nK = length(clus), clus = clus), sim_params(cs$p, cs$T, cs$J))
}

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

test_that("packed evaluation equals the plain-R reference on every case and every 'what'", {
  for (cs in packed_cases) {
    d <- case_data(cs)
    ref <- packed_eval_R(d$groups, d$beta, d$sigma, 3L, d$nK)
    if (cs$label == "groups of one cluster") expect_true(all(vapply(d$groups, function(g) ncol(g$y), 0) == 1), info = cs$label)
    for (what in 0:3) {
      info <- paste(cs$label, "what =", what)
      got <- packed_eval(d$groups, d$beta, d$sigma, what, d$nK)
      expect_false(got$singular, info = info)
      # Both evaluate the same formulas in double precision in different orders;
      # V is well conditioned here, so they agree to ~1e-13 relative.  1e-9
      # leaves room for the sums over 70 clusters of 60 observations.
      expect_lt(abs(got$loglik - ref$loglik) / abs(ref$loglik), 1e-9, label = info)
      expect_equal(is.null(got$gradient), what < 1, info = info)
      expect_equal(is.null(got$hessian), what < 2, info = info)
      expect_equal(is.null(got$scores), what < 3, info = info)
      if (what >= 1) expect_lt(rel_err(got$gradient, ref$gradient), 1e-9, label = info)
      if (what >= 2) {
        expect_lt(rel_err(got$hessian, ref$hessian), 1e-9, label = info)
        expect_identical(got$hessian, t(got$hessian), info = info)
      }
      if (what >= 3) {
        expect_equal(dim(got$scores), c(length(got$gradient), d$nK), info = info)
        expect_lt(rel_err(got$scores, ref$scores), 1e-9, label = info)
      }
    }
  }
})

test_that("gradient and Hessian are the central differences of the log-likelihood", {
  for (cs in packed_cases[c(2, 4, 6, 8, 10, 12, 13)]) {
    d <- case_data(cs)
    p <- nrow(d$beta); T <- ncol(d$beta); J <- length(d$sigma)
    th <- theta_of(d$beta, d$sigma)
    ev <- function(th, what) {
      pr <- params_of(th, p, T, J)
      packed_eval(d$groups, pr$beta, pr$sigma, what, d$nK)
    }
    got <- ev(th, 2L)
    h <- 1e-5
    ng <- nh <- NULL
    for (k in seq_along(th)) {
      e <- replace(numeric(length(th)), k, h)
      ng[k] <- (ev(th + e, 0L)$loglik - ev(th - e, 0L)$loglik) / (2 * h)
      nh <- cbind(nh, (ev(th + e, 1L)$gradient - ev(th - e, 1L)$gradient) / (2 * h))
    }
    # Central differences with h = 1e-5: truncation ~h^2 |third derivative| and
    # rounding ~1e-16 |loglik| / h, about 1e-8 relative here; 1e-6 is safe.
    expect_lt(rel_err(got$gradient, ng), 1e-6, label = cs$label)
    expect_lt(rel_err(got$hessian, nh), 1e-6, label = cs$label)
  }
})

test_that("per-cluster scores sum to the gradient and land in their clusters' columns", {
  for (cs in packed_cases[c(1, 4, 6, 11, 13)]) {
    d <- case_data(cs)
    got <- packed_eval(d$groups, d$beta, d$sigma, 3L, d$nK + 2L)
    # sums over up to 70 clusters of values of order 10: rounding ~1e-13
    expect_lt(rel_err(rowSums(got$scores), got$gradient), 1e-10, label = cs$label)
    inany <- sort(unique(unlist(lapply(d$groups, `[[`, "cluster"))))
    expect_true(all(got$scores[, setdiff(seq_len(d$nK + 2L), inany)] == 0), info = cs$label)
    # the score of a cluster is the gradient of that cluster alone
    for (k in head(setdiff(inany, 1:2), 3)) {
      one <- packed_eval(pack_clusters(d$clus[k]), d$beta, d$sigma, 1L)
      expect_lt(rel_err(got$scores[, k], one$gradient), 1e-10,
                label = paste(cs$label, "cluster", k))
    }
  }
})

test_that("kernel values per cluster give the dense result of the rotated relationship matrix", {
  set.seed(11)
  n <- 40; p <- 2
  A <- sim_kernels(n, 2)[[1]]
  X <- cbind(1, rnorm(n)); y <- rnorm(n)
  beta <- matrix(c(0.3, -0.2)); sigma <- list(matrix(0.7), matrix(0.4))
  dense <- list(list(y = matrix(y), x = t(X), trait = rep(1L, n), kern = list(A, diag(n)),
                     cluster = 1L, person = seq_len(n)))
  eg <- eigen(A, symmetric = TRUE)
  U <- eg$vectors
  rot <- list(list(y = matrix(crossprod(U, y), 1), x = t(crossprod(U, X)), trait = 1L,
                   kdiag = rbind(eg$values, 1), cluster = rep(1L, n), person = 1L))
  a <- packed_eval(dense, beta, sigma, 3L, 1L)
  b <- packed_eval(rot, beta, sigma, 3L, 1L)
  # the rotation costs a few ulps times the condition of U (orthogonal: 1) per
  # value; sums of 40 terms stay within ~1e-12 relative
  expect_lt(abs(a$loglik - b$loglik) / abs(a$loglik), 1e-10)
  expect_lt(rel_err(b$gradient, a$gradient), 1e-9)
  expect_lt(rel_err(b$hessian, a$hessian), 1e-9)
  expect_lt(rel_err(b$scores, a$scores), 1e-9)
  # a non-positive variance of a rotated observation is a singular point
  expect_true(packed_eval(rot, beta, list(matrix(0.7), matrix(-0.5)), 0L)$singular)
})

test_that("a V that is not positive definite gives singular = TRUE, -Inf and NaN", {
  cases <- list(
    list(label = "one trait", cs = packed_cases[[2]], bad = function(s) { s[[3]][] <- -5; s }),
    list(label = "two traits", cs = packed_cases[[4]], bad = function(s) { s[[2]][2, 1] <- s[[2]][1, 2] <- 10; s }),
    list(label = "large group", cs = packed_cases[[11]], bad = function(s) { s[[3]][] <- -50; s }))
  for (x in cases) {
    d <- case_data(x$cs)
    sig <- x$bad(d$sigma)
    ref <- packed_eval_R(d$groups, d$beta, sig, 3L, d$nK)
    expect_true(ref$singular, info = x$label)
    for (what in 0:3) {
      got <- packed_eval(d$groups, d$beta, sig, what, d$nK)
      info <- paste(x$label, "what =", what)
      expect_true(got$singular, info = info)
      expect_identical(got$loglik, -Inf, info = info)
      for (part in c("gradient", "hessian", "scores")[seq_len(what)])
        expect_true(all(is.nan(got[[part]])), info = paste(info, part))
    }
  }
})

test_that("the log-likelihood and derivatives are those of computeLL and computeDeriv", {
  # Twin pairs, one trait (A, C, E), and families of 2 and 3 with two traits.
  td <- twin_data(300, miss = 0.15, p = 2, seed = 5)
  L <- td$lists
  got <- packed_eval(td$groups, td$beta, td$sigma, 3L, td$nclusters)
  ll <- computeLL(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2, L$kernList2,
                  L$kernList12, td$beta, td$sigma)
  dv <- computeDeriv(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2, L$kernList2,
                     L$kernList12, td$beta, td$sigma)
  # the same arithmetic on the same 2 x 2 factors, summed in another order
  expect_lt(abs(got$loglik - ll) / abs(ll), 1e-10)
  expect_lt(rel_err(got$gradient, rowSums(dv$dPar)), 1e-10)
  expect_lt(rel_err(got$hessian, dv$d2Par), 1e-10)
  expect_lt(rel_err(got$scores, dv$dPar), 1e-10)

  clus <- sim_clusters(40, c(2, 3), T = 2, J = 3, p = 2, miss = 0.2, seed = 8)
  pr <- sim_params(2, 2, 3)
  L <- cluster_lists(clus)
  got <- packed_eval(pack_clusters(clus), pr$beta, pr$sigma, 2L, length(clus))
  ll <- computeLL(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2, L$kernList2,
                  L$kernList12, pr$beta, pr$sigma)
  dv <- computeDeriv(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2, L$kernList2,
                     L$kernList12, pr$beta, pr$sigma)
  expect_lt(abs(got$loglik - ll) / abs(ll), 1e-10)
  # parameters: beta[, 1] 1:2, beta[, 2] 3:4, then per component (1,1), (2,1), (2,2)
  cross <- 4 + 3 * (0:2) + 2
  var1 <- c(1:2, 4 + 3 * (0:2) + 1)
  var2 <- c(3:4, 4 + 3 * (0:2) + 3)
  expect_lt(rel_err(got$gradient[cross], rowSums(dv$dPar)), 1e-10)
  expect_lt(rel_err(got$hessian[cross, cross], dv$d2Par), 1e-10)
  expect_lt(rel_err(got$hessian[var1, cross], dv$dP1dS), 1e-10)
  expect_lt(rel_err(got$hessian[var2, cross], dv$dP2dS), 1e-10)
})

# An R object whose dim does not account for its length: R refuses to make
# one, so the dim of a serialised matrix is changed in its bytes.
with_bad_dim <- function(x, dim) {
  raw <- serialize(x, NULL, xdr = TRUE)
  old <- writeBin(as.integer(dim(x)), raw(), endian = "big")
  new <- writeBin(as.integer(dim), raw(), endian = "big")
  n <- length(old)
  at <- which(vapply(seq_len(length(raw) - n + 1L), function(i) all(raw[i:(i + n - 1L)] == old),
                     logical(1)))
  at <- at[length(at)]
  raw[at:(at + n - 1L)] <- new
  unserialize(raw)
}

test_that("malformed inputs are refused with errors naming what is wrong", {
  clus <- sim_clusters(12, c(2, 3), T = 2, J = 3, p = 2, miss = 0.2, seed = 4)
  g0 <- pack_clusters(clus)
  pr <- sim_params(2, 2, 3)
  nK <- length(clus)
  base <- packed_eval(g0, pr$beta, pr$sigma, 3L, nK)
  g1 <- function(f) { g <- g0; g[[2]] <- f(g[[2]]); g }
  m2 <- nrow(g0[[2]]$y); c2 <- ncol(g0[[2]]$y)
  bad <- list(
    list("groups not a list", list(groups = 1), "groups is of type double"),
    list("group not a list", list(groups = g1(function(g) 1:3)), "groups[[2]] is of type integer"),
    list("no y", list(groups = g1(function(g) { g$y <- NULL; g })), "groups[[2]] has no element 'y'"),
    list("y integer", list(groups = g1(function(g) { storage.mode(g$y) <- "integer"; g })),
         "groups[[2]]$y is of type integer"),
    list("y without dim", list(groups = g1(function(g) { g$y <- as.vector(g$y); g })),
         "groups[[2]]$y has no dim"),
    list("y dim inconsistent with length",
         list(groups = g1(function(g) { g$y <- with_bad_dim(g$y, c(m2, c2 + 1L)); g })),
         "the product of the dimensions must equal the length"),
    list("x one column short", list(groups = g1(function(g) { g$x <- g$x[, -1, drop = FALSE]; g })),
         sprintf("groups[[2]]$x is 2 x %d; expected 2 x %d", m2 * c2 - 1, m2 * c2)),
    list("x character", list(groups = g1(function(g) { g$x[] <- "a"; g })),
         "groups[[2]]$x is of type character"),
    list("trait double", list(groups = g1(function(g) { g$trait <- as.double(g$trait); g })),
         "groups[[2]]$trait is of type double"),
    list("trait short", list(groups = g1(function(g) { g$trait <- g$trait[-1]; g })),
         sprintf("groups[[2]]$trait has length %d; expected m = %d", m2 - 1, m2)),
    list("trait out of range", list(groups = g1(function(g) { g$trait[1] <- 3L; g })),
         "groups[[2]]$trait[1] is 3; traits are 1..2"),
    list("trait NA", list(groups = g1(function(g) { g$trait[1] <- NA; g })),
         "groups[[2]]$trait[1] is NA"),
    list("cluster beyond nclusters", list(groups = g1(function(g) { g$cluster[1] <- nK + 1L; g })),
         sprintf("groups[[2]]$cluster[1] is %d; clusters are 1..%d", nK + 1L, nK)),
    list("cluster 0", list(groups = g1(function(g) { g$cluster[1] <- 0L; g })),
         "groups[[2]]$cluster[1] is 0"),
    list("cluster short", list(groups = g1(function(g) { g$cluster <- g$cluster[-1]; g })),
         sprintf("groups[[2]]$cluster has length %d; expected c = %d", c2 - 1, c2)),
    list("kern too short", list(groups = g1(function(g) { g$kern <- g$kern[-1]; g })),
         "groups[[2]]$kern has 2 elements; expected J = 3"),
    list("kern not a list", list(groups = g1(function(g) { g$kern <- g$kern[[1]]; g })),
         "groups[[2]]$kern is of type double"),
    list("kernel of the wrong size",
         list(groups = g1(function(g) { g$kern[[2]] <- g$kern[[2]][-1, -1, drop = FALSE]; g })),
         sprintf("groups[[2]]$kern[[2]] is %d x %d; expected %d x %d", m2 - 1, m2 - 1, m2, m2)),
    list("kernel not symmetric",
         list(groups = g1(function(g) { g$kern[[1]][2, 1] <- g$kern[[1]][2, 1] + 1; g })),
         "groups[[2]]$kern[[1]] is not symmetric"),
    list("kernel with NA", list(groups = g1(function(g) { g$kern[[3]][1, 1] <- NA; g })),
         "groups[[2]]$kern[[3]] has a non-finite value"),
    list("kernel with Inf on the diagonal", list(groups = g1(function(g) { g$kern[[3]][1, 1] <- Inf; g })),
         "groups[[2]]$kern[[3]] has a non-finite value at position 1"),
    list("kernel with Inf in both triangles",
         list(groups = g1(function(g) { g$kern[[1]][1, 2] <- g$kern[[1]][2, 1] <- -Inf; g })),
         "groups[[2]]$kern[[1]] has a non-finite value at position 2"),
    list("kdiag where m > 1", list(groups = g1(function(g) { g$kdiag <- matrix(1, 3, ncol(g$y)); g })),
         "per-cluster kernel values need m = 1"),
    list("sigma the wrong size", list(sigma = replace(pr$sigma, 2, list(diag(3)))),
         "sigma[[2]] is 3 x 3; expected 2 x 2"),
    list("sigma not a list", list(sigma = pr$sigma[[1]]), "sigma is of type double"),
    list("sigma with NaN", list(sigma = replace(pr$sigma, 1, list(matrix(NaN, 2, 2)))),
         "sigma[[1]] has a non-finite value"),
    list("beta character", list(beta = matrix("a", 2, 2)), "beta is of type character"),
    list("beta with 3 rows", list(beta = rbind(pr$beta, 1)), "groups[[1]]$x is 2 x"),
    list("beta with 3 columns", list(beta = cbind(pr$beta, 1)), "sigma[[1]] is 2 x 2; expected 3 x 3"),
    list("what 5", list(what = 5L), "what is 5"),
    list("what a fraction", list(what = 1.5), "what is 1.5"),
    list("what character", list(what = "2"), "what must be one integer number"),
    list("nclusters negative", list(nclusters = -1L), "nclusters is -1")
  )
  for (b in bad) {
    a <- list(groups = g0, beta = pr$beta, sigma = pr$sigma, what = 3L, nclusters = nK)
    a[names(b[[2]])] <- b[[2]]
    expect_error(packed_eval(a$groups, a$beta, a$sigma, a$what, a$nclusters), b[[3]],
                 fixed = TRUE, info = b[[1]])
    expect_identical(packed_eval(g0, pr$beta, pr$sigma, 3L, nK), base, info = b[[1]])
  }
  # kdiag of the wrong size, in a group of size 1
  kg <- kdiag_groups(2, 2, 3)
  kg[[1]]$kdiag <- kg[[1]]$kdiag[-1, , drop = FALSE]
  expect_error(packed_eval(kg, pr$beta, pr$sigma, 1L, 2L),
               "groups[[1]]$kdiag is 2 x 7; expected 3 x 7", fixed = TRUE)
})

test_that("packed evaluation survives a garbage collection at every allocation", {
  d <- case_data(packed_cases[[4]])
  d$groups <- c(d$groups[1:2], kdiag_groups(2, 2, 2))
  want <- packed_eval(d$groups, d$beta, d$sigma, 3L, d$nK)
  bad <- d$groups; bad[[2]]$trait[1] <- 5L
  gctorture(TRUE)
  got <- packed_eval(d$groups, d$beta, d$sigma, 3L, d$nK)
  err <- tryCatch(packed_eval(bad, d$beta, d$sigma, 3L, d$nK), error = conditionMessage)
  gctorture(FALSE)
  expect_identical(got, want)
  expect_match(err, "groups[[2]]$trait[1] is 5", fixed = TRUE)
})

test_that("groups made by pack_data: reference, engine and the rotated route agree", {
  tw <- simTwins(nMZ = 15, nDZ = 12, A = matrix(c(.5, .2, .2, .4), 2), C = diag(2) * 0.2,
                 E = matrix(c(.3, .1, .1, .3), 2), seed = 9)
  tw$y1[c(1, 4, 7, 20)] <- NA; tw$y2[c(2, 4, 11, 25, 26)] <- NA
  kd <- kinData(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity")
  pk <- pack_data(kd)
  pr <- sim_params(length(kd$coefNames), 2, length(kd$components), s = 0.5)
  got <- packed_eval(pk$groups, pr$beta, pr$sigma, 3L, pk$nclusters)
  ref <- packed_eval_R(pk$groups, pr$beta, pr$sigma, 3L, pk$nclusters)
  # the same formulas in another order on well-conditioned 4 x 4 matrices
  expect_lt(abs(got$loglik - ref$loglik) / abs(ref$loglik), 1e-10)
  expect_lt(rel_err(got$hessian, ref$hessian), 1e-10)
  expect_lt(rel_err(got$scores, ref$scores), 1e-10)
  L <- modelLists(kd, 1:2)
  expect_lt(abs(got$loglik - do.call(computeLL, c(L, list(pr$beta, pr$sigma)))) /
              abs(got$loglik), 1e-10)

  # one pedigree of 80: nuclear families of 4 linked by cousin ties
  set.seed(5)
  n <- 80
  phi <- diag(0.5, n)
  for (f in seq_len(n / 4)) {
    i <- 4 * (f - 1) + 1:4
    phi[i[3:4], i[1:2]] <- phi[i[1:2], i[3:4]] <- 0.25
    phi[i[3], i[4]] <- phi[i[4], i[3]] <- 0.25
    if (f > 1) phi[i[3], i[3] - 4] <- phi[i[3] - 4, i[3]] <- 1 / 16
  }
  who <- paste0("p", seq_len(n))
  dimnames(phi) <- list(who, who)
  d <- data.frame(fam = "F1", who = who, x = rnorm(n), y = rnorm(n))
  d$y[c(3, 17, 40)] <- NA
  kd <- kinData(y ~ x, data = d, id = "fam", kinship = list(F1 = phi), person = "who",
                components = c("A", "E"))
  rot <- pack_data(kd, rotate = TRUE)
  den <- pack_data(kd, rotate = FALSE)
  expect_false(is.null(rot$groups[[1]]$band))
  expect_null(den$groups[[1]]$band)
  J <- length(kd$components)
  beta <- matrix(c(0.2, -0.1)); sigma <- lapply(seq_len(J), function(j) matrix(0.3 + 0.2 * j))
  a <- packed_eval(den$groups, beta, sigma, 3L, 1L)
  b <- kinlik:::make_pack_evaluator(rot)$eval(beta, sigma, 3L)
  # the rotation is orthogonal: differences are round-off of the reflectors
  # and band solves summed over 77 values, ~1e-13 relative
  expect_lt(abs(a$loglik - b$loglik) / abs(a$loglik), 1e-10)
  expect_lt(rel_err(b$gradient, a$gradient), 1e-9)
  expect_lt(rel_err(b$hessian, a$hessian), 1e-9)
  expect_lt(rel_err(b$scores, a$scores), 1e-9)
  L <- modelLists(kd)
  expect_lt(abs(a$loglik - do.call(computeLL, c(L, list(beta, sigma)))) / abs(a$loglik), 1e-10)
})

test_that("kernels asymmetric by round-off are read as their symmetric part", {
  d <- case_data(packed_cases[[4]])
  g <- d$groups
  k <- which(vapply(g, function(x) nrow(x$y), 0) > 1)[1]
  K <- g[[k]]$kern[[1]]
  g[[k]]$kern[[1]][2, 1] <- K[2, 1] + 1e-12 * max(abs(K))
  sym <- g
  sym[[k]]$kern[[1]] <- (g[[k]]$kern[[1]] + t(g[[k]]$kern[[1]])) / 2
  expect_identical(packed_eval(g, d$beta, d$sigma, 3L, d$nK),
                   packed_eval(sym, d$beta, d$sigma, 3L, d$nK))
  g[[k]]$kern[[1]][2, 1] <- K[2, 1] + 1e-6 * max(abs(K))
  expect_error(packed_eval(g, d$beta, d$sigma, 3L, d$nK),
               sprintf("groups[[%d]]$kern[[1]] is not symmetric: [2, 1]", k), fixed = TRUE)
})

test_that("random damage to the inputs gives an error or a result, never a crash", {
  clus <- sim_clusters(10, c(2, 3), T = 2, J = 2, p = 2, miss = 0.2, seed = 6)
  g0 <- c(pack_clusters(clus), kdiag_groups(2, 2, 2))
  pr <- sim_params(2, 2, 2)
  base <- packed_eval(g0, pr$beta, pr$sigma, 3L, length(clus))
  damage <- list(
    function(v) NULL, function(v) as.integer(unlist(v)), function(v) as.character(unlist(v)),
    function(v) if (length(v)) v[-1] else v, function(v) list(v), function(v) c(unlist(v), 1),
    function(v) { if (is.numeric(v) && length(v)) v[1] <- NA; v },
    function(v) { if (is.numeric(v) && length(v)) v[length(v)] <- 1e300; v },
    function(v) { if (length(v) > 1) dim(v) <- c(1L, length(v)); v })
  set.seed(12)
  for (r in 1:300) {
    a <- list(groups = g0, beta = pr$beta, sigma = pr$sigma)
    what <- sample(names(a), 1, prob = c(0.8, 0.1, 0.1))
    f <- damage[[sample(length(damage), 1)]]
    if (what == "groups") {
      g <- sample(length(g0), 1)
      el <- sample(c("y", "x", "trait", "kern", "cluster", "kdiag"), 1)
      a$groups[[g]][el] <- list(f(a$groups[[g]][[el]]))
    } else {
      a[[what]] <- f(a[[what]])
    }
    res <- tryCatch(packed_eval(a$groups, a$beta, a$sigma, 3L, length(clus)),
                    error = function(e) "error")
    expect_true(identical(res, "error") || is.list(res), info = paste("round", r))
  }
  expect_identical(packed_eval(g0, pr$beta, pr$sigma, 3L, length(clus)), base)
})

test_that("thousands of valid and refused packed calls leave memory flat", {
  skip_if_not(Sys.getenv("KINLIK_SLOW_TESTS") == "true", "slow check: set KINLIK_SLOW_TESTS=true")
  rss <- function() {
    st <- readLines("/proc/self/status")
    as.numeric(sub("^VmRSS:\\s*([0-9]+) kB$", "\\1", grep("^VmRSS:", st, value = TRUE)))
  }
  cells <- function() sum(gc(full = TRUE)[, 1])
  clus <- sim_clusters(20, c(2, 3, 70), T = 2, J = 3, p = 2, miss = 0.2, seed = 7)
  g0 <- c(pack_clusters(clus), kdiag_groups(2, 2, 3))
  pr <- sim_params(2, 2, 3)
  bad <- g0; bad[[2]]$kern <- bad[[2]]$kern[-1]
  sing <- lapply(pr$sigma, function(S) -S)
  round_of_calls <- function(n = 100) {
    for (i in seq_len(n)) {
      packed_eval(g0, pr$beta, pr$sigma, 3L, length(clus))
      packed_eval(g0, pr$beta, sing, 3L, length(clus))
      tryCatch(packed_eval(bad, pr$beta, pr$sigma, 2L), error = function(e) NULL)
    }
    invisible(gc(full = TRUE))
  }
  round_of_calls(); round_of_calls()
  c1 <- cells(); r1 <- rss()
  round_of_calls(); round_of_calls()
  c3 <- cells(); r3 <- rss()
  info <- sprintf("cells %g -> %g, VmRSS %g -> %g kB", c1, c3, r1, r3)
  # a few cells of R's own bookkeeping may come and go; 256 kB of resident
  # size is far below one leaked workspace per call (300 calls a round)
  expect_true(abs(c3 - c1) < 200, info = info)
  if (!nzchar(Sys.getenv("ASAN_OPTIONS"))) expect_true(r3 - r1 < 256, info = info)
})
