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
