# Sizes implied by long lists of shared elements: such lists cost a few
# bytes per element, but the blocks the derivatives keep for every element
# would not fit in memory.  They are refused before the blocks are allocated.
# (Sizes implied by one argument alone are rows of malformed-cases.csv.)

spd_kernel <- function(n) crossprod(matrix(rnorm(n * n), n)) / n + diag(n)

test_that("computeDeriv refuses the blocks of 2000 components sharing one large kernel", {
  set.seed(5)
  K <- 2000; n <- 1100
  expect_error(.Call("computeDeriv", list(rnorm(n)), list(matrix(1, n, 1)),
                     list(rep(list(spd_kernel(n)), K)), list(), list(), list(), list(),
                     matrix(0), rep(list(matrix(1 / K)), K), PACKAGE = "kinlik"),
               paste("^sigmaList has 2000 elements and cluster 1 1100 observations: the derivative",
                     "blocks of the cluster would be 2000 x 1210000, more than 2147483647 values"))
  n1 <- 500; n2 <- 500
  S <- matrix(c(1 / K, 0, 0, 1 / K), 2, 2)
  expect_error(.Call("computeDeriv", list(rnorm(n1)), list(matrix(1, n1, 1)),
                     list(rep(list(spd_kernel(n1)), K)), list(rnorm(n2)), list(matrix(1, n2, 1)),
                     list(rep(list(spd_kernel(n2)), K)), list(rep(list(matrix(0, n1, n2)), K)),
                     matrix(0, 1, 2), rep(list(S), K), PACKAGE = "kinlik"),
               "^sigmaList has 2000 elements and cluster 1 500 \\+ 500 observations: the derivative blocks")
})

# Sizes that numbers alone imply - a count, the dimensions of an empty
# matrix, a covariance with no kernel to sum, a list repeating one object -
# are refused before anything is allocated once they pass 2^26 values
# (512 MiB); what the data hold is not limited this way.
no_lists <- list(list(), list(), list(), list())
path0 <- function(J) {
  # a path model with no responses: an empty delta vector, J alternative sets
  sets <- rep(list(list(matrix(1))), J + 1)
  list(matrix(0), matrix(0, 0, 1), matrix(0, 1, 1), matrix(0, 0, 1), sets,
       rep(list(list(matrix(0, 0, 0))), J + 1), matrix(0, 0, 1))
}
size_cases <- list(
  list(label = "no components: the zero covariance of one cluster of 25,000 (computeLL)",
       call = function() .Call("computeLL", list(rnorm(25000)), list(matrix(1, 25000, 1)),
                               list(list()), list(), list(), list(), list(), matrix(0), list(),
                               PACKAGE = "kinlik"),
       want = "^sigmaList is empty, so the covariance of cluster 1, 25000 x 25000 zeros, would hold 625000000 values"),
  list(label = "no components: computeDeriv",
       call = function() .Call("computeDeriv", list(rnorm(25000)), list(matrix(1, 25000, 1)),
                               list(list()), list(), list(), list(), list(), matrix(0), list(),
                               PACKAGE = "kinlik"),
       want = "^sigmaList is empty, so the covariance of cluster 1, 25000 x 25000 zeros"),
  list(label = "no components: the direct route (block-2 outcomes without kernels)",
       call = function() .Call("computeLL", list(rnorm(25000)), list(matrix(1, 25000, 1)),
                               list(list()), list(numeric(0)), list(matrix(0, 0, 1)), list(),
                               list(), matrix(0, 1, 2), list(), PACKAGE = "kinlik"),
       want = "^sigmaList is empty, so the covariance of cluster 1, 25000 x 25000 zeros"),
  list(label = "packed scores for 1e9 clusters none of which is in a group",
       call = function() .Call("kl_packed_eval", list(), matrix(0, 0, 1), list(matrix(1)), 3L,
                               1e9, PACKAGE = "kinlik"),
       want = "^beta, sigma and nclusters = 1000000000: the scores would hold 1000000000 values"),
  list(label = "packed Hessian of 9,000 components that are one shared matrix",
       call = function() .Call("kl_packed_eval", list(), matrix(0, 0, 1),
                               rep(list(matrix(1)), 9000), 2L, 0L, PACKAGE = "kinlik"),
       want = "^beta is 0 x 1 and sigma has 9000 elements: the Hessian would hold 81000000 values"),
  list(label = "an empty delta vector with weights 0 x 2147483647",
       call = function() do.call(".Call", c(list("computeThetaV"), path0(1),
                                            list(matrix(0, 0, 2^31 - 1), PACKAGE = "kinlik"))),
       want = "^matrix multiplication: incompatible matrix dimensions: 1x2147483647 and 0x1"),
  list(label = "computeQstar, the same weights",
       call = function() do.call(".Call", c(list("computeQstar"), path0(1),
                                            list(matrix(0, 0, 2^31 - 1), PACKAGE = "kinlik"))),
       want = "^matrix multiplication: incompatible matrix dimensions: 1x2147483647 and 0x1"),
  list(label = "the normal matrix of 9,000 sets that are one shared object",
       call = function() do.call(".Call", c(list("computeThetaV"), path0(9000),
                                            list(matrix(0, 0, 1), PACKAGE = "kinlik"))),
       want = "^outerCovSets has 9001 sets: the normal matrix of the fit would hold 81000000 values"),
  list(label = "derivatives of 9,000 coefficients, no cluster",
       call = function() .Call("computeDeriv", list(), list(), list(), list(), list(), list(),
                               list(), matrix(0, 9000, 1), list(matrix(1)), PACKAGE = "kinlik"),
       want = "^beta is 9000 x 1, sigmaList has 1 elements and yList1 0 clusters: the derivatives would hold"),
  list(label = "derivative blocks of 300 components sharing one kernel of 500",
       call = function() .Call("computeDeriv", list(rnorm(500)), list(matrix(1, 500, 1)),
                               list(rep(list(diag(500)), 300)), list(), list(), list(), list(),
                               matrix(0), rep(list(matrix(1 / 300)), 300), PACKAGE = "kinlik"),
       want = "^sigmaList has 300 elements and cluster 1 500 observations: the derivative blocks of the cluster would hold 75000000 values"),
  list(label = "copies of 10,000 covariance matrices that are one shared matrix",
       call = function() .Call("getDelta", matrix(0, 100, 1), rep(list(diag(100)), 10000),
                               PACKAGE = "kinlik"),
       want = "^covList has 10000 elements that are copies of 1: the copies of its covariance matrices would hold 100000000 values"),
  list(label = "covariances of a path model from 2,000 shared outer matrices",
       call = function() .Call("computeDelta", matrix(0), matrix(0, 200, 1), matrix(0, 1, 1),
                               matrix(0, 200, 1), rep(list(matrix(1)), 2000),
                               rep(list(diag(200)), 2000), PACKAGE = "kinlik"),
       want = "^outerCovList has 2000 elements that are copies of 1: the covariance matrices of the delta vector would hold 80000000 values")
)

test_that("sizes that numbers alone imply are refused before they are allocated", {
  for (cs in size_cases) {
    err <- tryCatch({ utils::capture.output(cs$call()); NULL }, error = identity)
    expect_s3_class(err, "error")
    if (inherits(err, "error")) expect_match(conditionMessage(err), cs$want, info = cs$label)
  }
})

test_that("what the data back is not limited that way", {
  skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
  # 200 components, each a kernel of its own: 72 million values of blocks
  set.seed(6)
  n <- 600; K <- 200
  kern <- lapply(seq_len(K), function(j) diag(runif(n, 0.5, 1.5)))
  d <- .Call("computeDeriv", list(rnorm(n)), list(matrix(1, n, 1)), list(kern), list(), list(),
             list(), list(), matrix(0), rep(list(matrix(1 / K)), K), PACKAGE = "kinlik")
  expect_identical(dim(d$d2Par), c(201L, 201L))
})
