# computeDeriv against the formulas and against numerical derivatives of computeLL.

deriv_shapes <- list(
  list(label = "one trait, K = 1", n1 = c(2, 3, 2), n2 = NULL, K = 1, p = 1),
  list(label = "one trait, K = 2", n1 = c(1, 4, 3), n2 = NULL, K = 2, p = 2),
  list(label = "one trait, K = 3, empty cluster", n1 = c(3, 0, 5, 2), n2 = NULL, K = 3, p = 2),
  list(label = "two traits, K = 1", n1 = c(2, 3), n2 = c(2, 1), K = 1, p = 1),
  list(label = "two traits, K = 2", n1 = c(1, 4, 3), n2 = c(3, 2, 2), K = 2, p = 2),
  list(label = "two traits, K = 3", n1 = c(2, 0, 4), n2 = c(1, 3, 2), K = 3, p = 3),
  list(label = "two traits, a cluster without block 2", n1 = c(3, 2, 4), n2 = c(2, 0, 1), K = 2, p = 1),
  list(label = "one trait, a large cluster", n1 = 40, n2 = NULL, K = 3, p = 2),
  list(label = "two traits, a large cluster", n1 = 25, n2 = 20, K = 2, p = 2)
)

test_that("computeDeriv equals the formulas over a table of shapes", {
  for (s in deriv_shapes) {
    m <- make_model(s$n1, s$n2, K = s$K, p = s$p, seed = 13)
    got <- DERIV(m); want <- ref_deriv(m)
    expect_named(got, c("dPar", "d2Par", "dP1dS", "dP2dS"))
    for (nm in names(want))
      expect_equal(got[[nm]], want[[nm]], tolerance = 1e-10, info = paste(s$label, nm))
  }
})

test_that("one trait: gradient and Hessian match central differences of computeLL", {
  m <- make_model(c(3, 2, 4), K = 3, p = 2, seed = 17)
  pars <- c(lapply(1:2, beta_par, col = 1), lapply(1:3, sigma_par, r = 1, c = 1))
  d <- DERIV(m)
  expect_equal(rowSums(d$dPar), num_grad(m, pars), tolerance = 1e-7)
  expect_equal(d$d2Par, num_hess(m, pars, pars), tolerance = 1e-4)
  # per cluster: column k is the gradient of cluster k alone
  sub <- lapply(m[1:7], function(l) if (length(l)) l[2] else l); sub$beta <- m$beta; sub$sigmaList <- m$sigmaList
  expect_equal(d$dPar[, 2], num_grad(sub, pars), tolerance = 1e-7)
})

test_that("two traits: cross-covariances and mixed blocks match central differences", {
  m <- make_model(c(3, 2), c(2, 3), K = 2, p = 2, seed = 19)
  cross <- lapply(1:2, sigma_par, r = 1, c = 2)
  block1 <- c(lapply(1:2, beta_par, col = 1), lapply(1:2, sigma_par, r = 1, c = 1))
  block2 <- c(lapply(1:2, beta_par, col = 2), lapply(1:2, sigma_par, r = 2, c = 2))
  d <- DERIV(m)
  expect_equal(rowSums(d$dPar), num_grad(m, cross), tolerance = 1e-7)
  # second differences carry errors of about 1e-7; a wrong sign or a missed
  # term is off by far more
  expect_equal(d$d2Par, num_hess(m, cross, cross), tolerance = 1e-4)
  expect_equal(d$dP1dS, num_hess(m, block1, cross), tolerance = 1e-4)
  expect_equal(d$dP2dS, num_hess(m, block2, cross), tolerance = 1e-4)
})

test_that("shapes at the edges", {
  shape <- function(d) lapply(d, dim)
  m <- make_model(c(2, 3), K = 2, p = 2)
  m0 <- m; m0$sigmaList <- list(); m0$kernList1 <- lapply(m$kernList1, function(x) list())
  m0$sigmaList <- list()
  # K = 0: no covariance parameters (V = 0 is singular: warnings, still a value)
  capture.output(d <- DERIV(m0))
  expect_identical(shape(d), list(dPar = c(2L, 2L), d2Par = c(2L, 2L), dP1dS = c(0L, 0L),
                                  dP2dS = c(0L, 0L)))
  m2 <- make_model(c(2, 3), c(1, 2), K = 2, p = 2)
  m20 <- m2; m20$sigmaList <- list()
  capture.output(d <- DERIV(m20))
  expect_identical(shape(d), list(dPar = c(0L, 2L), d2Par = c(0L, 0L), dP1dS = c(2L, 0L),
                                  dP2dS = c(2L, 0L)))
  # nK = 0 without block 2: (p + K) x 0 gradient and a zero Hessian
  e <- m; e[1:7] <- list(list()); d <- DERIV(e)
  expect_identical(dim(d$dPar), c(4L, 0L))
  expect_identical(d$d2Par, matrix(0, 4, 4))
  # one cluster: the Hessian of that cluster; K = 1
  one <- make_model(4, K = 1, p = 1, seed = 2)
  expect_equal(DERIV(one)$d2Par, ref_deriv(one)$d2Par, tolerance = 1e-10)
  # no coefficients at all (p = 0) with two traits: empty coefficient rows
  np <- make_model(c(2, 2), c(2, 1), K = 2, p = 1); np$beta <- matrix(0, 0, 2)
  np$xList1 <- lapply(np$xList1, function(x) x[, 0, drop = FALSE])
  np$xList2 <- lapply(np$xList2, function(x) x[, 0, drop = FALSE])
  d <- DERIV(np)
  expect_identical(dim(d$dP1dS), c(2L, 2L))
  expect_equal(d$dP2dS, ref_deriv(np)$dP2dS, tolerance = 1e-10)
})

test_that("a zero residual leaves -1/2 tr(V^-1 D) and no coefficient gradient", {
  m <- make_model(c(3, 2), K = 2, p = 1, seed = 23)
  m$beta[] <- 0; m$yList1 <- lapply(m$yList1, function(y) 0 * y)
  d <- DERIV(m)
  cl <- ref_cluster(m, 1)
  expect_equal(d$dPar[1, ], c(0, 0))
  expect_equal(d$dPar[2, 1], -0.5 * sum(diag(solve(cl$V, m$kernList1[[1]][[1]]))),
               tolerance = 1e-12)
})

test_that("swapping two clusters swaps columns of dPar", {
  for (two in c(FALSE, TRUE)) {
    m <- make_model(c(2, 4, 3), if (two) c(1, 2, 3), K = 2, p = 2, seed = 29)
    swapped <- m
    swapped[1:7] <- lapply(m[1:7], function(l) if (length(l)) l[c(3, 2, 1)] else l)
    a <- DERIV(m); b <- DERIV(swapped)
    expect_equal(b$dPar, a$dPar[, c(3, 2, 1), drop = FALSE], tolerance = 1e-14, info = two)
    expect_equal(b$d2Par, a$d2Par, tolerance = 1e-12, info = two)
  }
})

test_that("a singular V warns and still returns the list", {
  m <- make_model(c(2, 3), K = 2, p = 1, seed = 31)
  m$kernList1[[1]] <- list(matrix(1, 2, 2), matrix(1, 2, 2))  # rank 1 in cluster 1
  out <- capture.output(d <- DERIV(m))
  expect_true(any(grepl("^warning: solve\\(\\): system is", out)))
  expect_named(d, c("dPar", "d2Par", "dP1dS", "dP2dS"))
  expect_true(all(is.finite(d$d2Par)))
})

test_that("errors and refusals: no partial list, same messages as computeLL", {
  m <- make_model(c(2, 3), c(2, 2), K = 2, p = 2, seed = 37)
  cases <- list(
    list(label = "beta one column with block 2", edit = function(m) { m$beta <- m$beta[, 1, drop = FALSE]; m },
         pattern = "Mat::col\\(\\): index out of bounds"),
    list(label = "short cross kernel", edit = function(m) { m$kernList12[[2]][[1]] <- matrix(0, 1, 1); m },
         pattern = "^kernList12\\[\\[2\\]\\]\\[\\[1\\]\\] has 1 value; cluster 2 needs 3 x 2 = 6"),
    list(label = "kernList12 without kernList2", edit = function(m) {
           m$yList2 <- list(); m$kernList2 <- list(); m$beta <- m$beta[, 1, drop = FALSE]; m },
         pattern = "^kernList2 has 0 elements but yList1 has 2 clusters"),
    list(label = "kernList2 without kernList12", edit = function(m) { m$kernList12 <- list(); m },
         pattern = "^kernList12 has 0 elements but yList1 has 2 clusters"),
    list(label = "outcome without kernels of block 2", edit = function(m) {
           m$kernList2 <- list(); m$kernList12 <- list(); m },
         pattern = "solve\\(\\): number of rows"),
    list(label = "character kernel", edit = function(m) { m$kernList1[[1]][[2]] <- matrix("a"); m },
         pattern = "Not compatible with requested type")
  )
  good <- DERIV(m)
  for (cs in cases) {
    expect_error(capture.output(DERIV(cs$edit(m))), cs$pattern, info = cs$label)
    expect_identical(DERIV(m), good, info = cs$label)
  }
})
