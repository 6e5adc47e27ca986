# The fast route (one Cholesky factor per cluster, objects read in chunks)
# against the plain-R formulas, and its hand-over to the direct route.

twin_model <- function(nK, two = FALSE, seed = 1) {
  set.seed(seed)
  kern <- lapply(seq_len(nK), function(k) {
    mz <- k %% 2 == 0
    list(matrix(c(1, if (mz) 1 else 0.5)[c(1, 2, 2, 1)], 2, 2), matrix(1, 2, 2), diag(2))
  })
  m <- list(yList1 = lapply(seq_len(nK), function(k) rnorm(2)),
            xList1 = lapply(seq_len(nK), function(k) cbind(1, rnorm(2))),
            kernList1 = kern, yList2 = list(), xList2 = list(), kernList2 = list(),
            kernList12 = list(), beta = matrix(c(0.2, -0.1)),
            sigmaList = list(matrix(0.5), matrix(0.2), matrix(0.3)))
  if (two) {
    m$yList2 <- lapply(seq_len(nK), function(k) rnorm(2))
    m$xList2 <- lapply(seq_len(nK), function(k) cbind(1, rnorm(2)))
    m$kernList2 <- kern; m$kernList12 <- kern
    m$beta <- cbind(m$beta, c(0.1, 0.3))
    m$sigmaList <- list(matrix(c(0.5, 0, 0.2, 0.4), 2), matrix(c(0.2, 0, 0.05, 0.3), 2),
                        matrix(c(0.3, 0, 0.1, 0.35), 2))
  }
  m
}

# A large cluster with a dense relationship matrix, households and the identity.
pedigree_model <- function(n1, n2 = NULL, seed = 2) {
  set.seed(seed)
  kern <- function(n) {
    Z <- matrix(rbinom(n * 10, 1, 0.3), n, 10)
    A <- tcrossprod(Z) + diag(n); d <- sqrt(diag(A)); A <- A / outer(d, d)
    list(A, kronecker(diag(ceiling(n / 3)), matrix(1, 3, 3))[seq_len(n), seq_len(n)], diag(n))
  }
  m <- make_model(n1, n2, K = 3, p = 2, seed = seed)
  m$kernList1 <- list(kern(n1))
  m$sigmaList <- lapply(m$sigmaList, function(S) { S[1, 1] <- S[1, 1] + 0.5; S })
  if (!is.null(n2)) {
    m$kernList2 <- list(kern(n2))
    # cross kernels: the same people carry both traits where n1 = n2
    m$kernList12 <- list(if (n1 == n2) kern(n1) else
      lapply(1:3, function(j) matrix(runif(n1 * n2, 0, 0.1), n1, n2)))
  }
  m
}

compare <- function(m, label, tol = 1e-10) {
  expect_equal(LL(m), ref_loglik(m), tolerance = tol, info = paste(label, "log-likelihood"))
  got <- DERIV(m); want <- ref_deriv(m)
  for (nm in names(want))
    expect_equal(got[[nm]], want[[nm]], tolerance = tol, info = paste(label, nm))
}

test_that("many small clusters, read in chunks, equal the formulas", {
  compare(twin_model(600), "600 twin pairs, one trait")
  compare(twin_model(300, two = TRUE), "300 twin pairs, two traits")
})

test_that("large clusters equal the formulas", {
  compare(pedigree_model(150), "one pedigree of 150")
  compare(pedigree_model(60, 60), "60 + 60, identity cross kernels")
  compare(pedigree_model(50, 40), "50 + 40, dense cross kernels")
})

test_that("a chunk with an unusual element is read in order and gives the same result", {
  m <- twin_model(400)
  ll <- LL(m); d <- DERIV(m)
  odd <- m
  storage.mode(odd$kernList1[[300]][[3]]) <- "integer"   # coerced, not read in place
  odd$kernList1[[310]] <- as.pairlist(odd$kernList1[[310]])  # turned into a list
  expect_identical(LL(odd), ll)
  expect_identical(DERIV(odd), d)
})

test_that("the first offending cluster is reported, also across chunks", {
  m <- twin_model(600)
  bad <- m
  bad$yList1[[550]] <- "a"
  bad$kernList1[[400]][[2]] <- matrix(1, 1, 1)
  expect_error(LL(bad), "^kernList1\\[\\[400\\]\\]\\[\\[2\\]\\] has 1 value; cluster 400 needs 2 x 2")
  expect_error(DERIV(bad), "^kernList1\\[\\[400\\]\\]\\[\\[2\\]\\] has 1 value")
  bad$kernList1[[400]][[2]] <- matrix(1, 2, 2)
  expect_error(LL(bad), "Not compatible with requested type")
})

test_that("non-symmetric kernels go by the direct route", {
  m <- make_model(c(3, 4), K = 2, p = 1, seed = 41)
  m$kernList1[[2]][[1]][1, 3] <- m$kernList1[[2]][[1]][1, 3] + 0.2
  expect_equal(LL(m), ref_loglik(m), tolerance = 1e-12)
  # one trait, A = V^-1 D formed by solve(), as the entry point's formulas read
  d <- DERIV(m)
  g <- 0; H <- 0
  for (k in 1:2) {
    cl <- ref_cluster(m, k); u <- solve(cl$V, cl$r)
    A <- lapply(1:2, function(j) solve(cl$V, m$kernList1[[k]][[j]]))
    g <- g + vapply(A, function(Aj) 0.5 * sum(cl$r * (Aj %*% u)) - 0.5 * sum(diag(Aj)), 0)
    H <- H + outer(1:2, 1:2, Vectorize(function(j, i)
      0.5 * sum(A[[j]] * t(A[[i]])) - 0.5 * sum(cl$r * ((A[[j]] %*% A[[i]] + A[[i]] %*% A[[j]]) %*% u))))
  }
  expect_equal(rowSums(d$dPar)[2:3], g, tolerance = 1e-10)
  expect_equal(d$d2Par[2:3, 2:3], H, tolerance = 1e-10)
})

test_that("ill-conditioned and indefinite clusters keep the warnings and values of the direct route", {
  m <- twin_model(30)
  # cluster 5: a rank-one covariance (only the shared environment)
  m$kernList1[[5]] <- list(matrix(0, 2, 2), matrix(1, 2, 2), matrix(0, 2, 2))
  out <- capture.output(ll <- LL(m))
  expect_identical(sum(grepl("^warning: solve\\(\\): system is singular", out)), 1L)
  expect_identical(ll, Inf)  # its log-determinant is -Inf
  out <- capture.output(d <- DERIV(m))
  expect_true(length(grep("^warning: solve\\(\\)", out)) > 1)
  expect_true(all(is.finite(d$dPar[, -5])))
  # an indefinite V (negative determinant) is not for Cholesky, but still exact
  m2 <- twin_model(10)
  m2$kernList1[[3]][[1]] <- matrix(c(1, 3, 3, 1), 2, 2)
  expect_equal(LL(m2), ref_loglik(m2), tolerance = 1e-12)
})
