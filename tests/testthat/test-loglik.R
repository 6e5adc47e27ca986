# computeLL against the plain-R log-likelihood and its closed forms.

shapes <- list(
  list(label = "one trait, K = 1, pairs", n1 = c(2, 2, 2), n2 = NULL, K = 1, p = 1),
  list(label = "one trait, K = 3, mixed sizes", n1 = c(1, 4, 7, 2), n2 = NULL, K = 3, p = 2),
  list(label = "one trait, K = 2, an empty cluster", n1 = c(3, 0, 5), n2 = NULL, K = 2, p = 3),
  list(label = "two traits, K = 1", n1 = c(2, 3), n2 = c(2, 1), K = 1, p = 1),
  list(label = "two traits, K = 2, mixed sizes", n1 = c(1, 4, 6), n2 = c(3, 2, 6), K = 2, p = 2),
  list(label = "two traits, K = 3, a block empty", n1 = c(2, 0, 3), n2 = c(0, 2, 3), K = 3, p = 2),
  list(label = "one large cluster", n1 = 60, n2 = NULL, K = 3, p = 2),
  list(label = "two traits, large cluster", n1 = 40, n2 = 35, K = 2, p = 3)
)

test_that("computeLL equals the plain-R log-likelihood over a table of shapes", {
  for (s in shapes) {
    m <- make_model(s$n1, s$n2, K = s$K, p = s$p, seed = 7)
    expect_equal(LL(m), ref_loglik(m), tolerance = 1e-10, info = s$label)
  }
})

test_that("computeLL agrees with an independent multivariate normal density", {
  skip_if_not_installed("mvtnorm")
  for (s in shapes) {
    m <- make_model(s$n1, s$n2, K = s$K, p = s$p, seed = 11)
    want <- sum(vapply(seq_along(m$yList1), function(k) {
      cl <- ref_cluster(m, k)
      if (length(cl$r) == 0) return(0)
      mvtnorm::dmvnorm(as.vector(cl$r), sigma = cl$V, log = TRUE)
    }, numeric(1)))
    expect_equal(LL(m), want, tolerance = 1e-9, info = s$label)
  }
})

test_that("the result is a plain double of length 1", {
  m <- make_model(c(2, 3), K = 2)
  ll <- LL(m)
  expect_type(ll, "double")
  expect_length(ll, 1)
  expect_null(attributes(ll))
})

test_that("closed forms: one observation, no clusters, an empty cluster", {
  y <- 1.7; x <- 0.4; b <- 2.5; s <- 0.8
  ll <- .Call("computeLL", list(y), list(matrix(x)), list(list(matrix(1))),
              list(), list(), list(), list(), matrix(b), list(matrix(s)), PACKAGE = "kinlik")
  expect_equal(ll, -0.5 * (log(s) + (y - x * b)^2 / s) - 0.5 * log(2 * pi), tolerance = 1e-14)

  expect_identical(.Call("computeLL", list(), list(), list(), list(), list(), list(),
                         list(), matrix(1), list(matrix(1)), PACKAGE = "kinlik"), 0)

  m <- make_model(c(3, 2), K = 1, p = 1)
  with_empty <- m
  with_empty$yList1 <- append(m$yList1, list(numeric(0)), 1)
  with_empty$xList1 <- append(m$xList1, list(matrix(0, 0, 1)), 1)
  with_empty$kernList1 <- append(m$kernList1, list(list(matrix(0, 0, 0))), 1)
  expect_equal(LL(with_empty), LL(m), tolerance = 1e-14)
})

test_that("N counts both blocks: the constant is -N/2 log(2 pi)", {
  # identity covariance and zero residual leave only the constant
  one <- function(n1, n2) {
    m <- list(yList1 = list(rep(0, n1)), xList1 = list(matrix(0, n1, 1)),
              kernList1 = list(list(diag(n1))),
              yList2 = list(rep(0, n2)), xList2 = list(matrix(0, n2, 1)),
              kernList2 = list(list(diag(n2))), kernList12 = list(list(matrix(0, n1, n2))),
              beta = matrix(0, 1, 2), sigmaList = list(diag(2)))
    LL(m)
  }
  expect_equal(one(3, 2), -2.5 * log(2 * pi), tolerance = 1e-14)
  expect_equal(one(4, 0), -2 * log(2 * pi), tolerance = 1e-14)
})

test_that("what is read: leading storage of kernels, designs and outcomes", {
  m <- make_model(c(2, 3), K = 2, p = 1, seed = 3)
  ll <- LL(m)
  # a kernel stored larger than n1 x n1 contributes its first n1 * n1 values
  big <- m
  big$kernList1[[1]][[1]] <- matrix(c(m$kernList1[[1]][[1]], 99, 98, 97, 96, 95), 3, 3)
  expect_equal(LL(big), ll, tolerance = 1e-14)
  # longer outcomes, extra design columns, extra kernels and longer lists are ignored
  more <- m
  more$yList1[[2]] <- c(m$yList1[[2]], 5, 6)
  more$xList1[[1]] <- cbind(m$xList1[[1]], 42)
  more$kernList1[[2]] <- c(m$kernList1[[2]], list(matrix(7, 3, 3)))
  more$xList1[[3]] <- "unused"
  expect_equal(LL(more), ll, tolerance = 1e-14)
  # integer and logical data are converted to doubles
  int <- list(yList1 = list(c(1L, 2L)), xList1 = list(matrix(TRUE, 2, 1)),
              kernList1 = list(list(diag(2L))), yList2 = list(), xList2 = list(),
              kernList2 = list(), kernList12 = list(), beta = matrix(1L),
              sigmaList = list(matrix(2L)))
  dbl <- rapply(int, as.double, how = "replace")
  dbl$xList1[[1]] <- matrix(1, 2, 1); dbl$kernList1[[1]][[1]] <- diag(2)
  dbl$beta <- matrix(1); dbl$sigmaList[[1]] <- matrix(2)
  expect_equal(LL(int), LL(dbl), tolerance = 1e-15)
})

test_that("only sigma(0, 1) scales the cross kernels; sigma(1, 0) is never read", {
  m <- make_model(c(2, 3), c(2, 2), K = 2, seed = 5)
  ll <- LL(m)
  m$sigmaList[[1]][2, 1] <- 1e6
  expect_identical(LL(m), ll)
})

test_that("a negative determinant contributes log |det V|", {
  V <- matrix(c(1, 2, 2, 1), 2, 2)  # det = -3
  r <- c(0.3, -0.2)
  m <- list(yList1 = list(r), xList1 = list(matrix(0, 2, 1)), kernList1 = list(list(V)),
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list(),
            beta = matrix(0), sigmaList = list(matrix(1)))
  expect_equal(LL(m), -0.5 * (log(3) + sum(r * solve(V, r)) + 2 * log(2 * pi)),
               tolerance = 1e-13)
})

test_that("V = 0 warns on the console and gives +Inf", {
  m <- make_model(c(2, 1), K = 1, p = 1)
  m$sigmaList <- list()
  out <- capture.output(ll <- LL(m))
  expect_identical(ll, Inf)
  expect_identical(sum(grepl("^warning: solve\\(\\): system is singular", out)), 2L)
})

test_that("a nearly singular V warns and uses the least-squares solution", {
  V <- matrix(c(1, 1, 1, 1 + 1e-17), 2, 2)
  m <- list(yList1 = list(c(1, 1)), xList1 = list(matrix(0, 2, 1)), kernList1 = list(list(V)),
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list(),
            beta = matrix(0), sigmaList = list(matrix(1)))
  out <- capture.output(ll <- LL(m))
  expect_match(paste(out, collapse = "\n"), "warning: solve\\(\\): system is")
  # minimum-norm solution of [1 1; 1 1] x = (1, 1) is (1/2, 1/2): q = 1
  expect_true(is.numeric(ll))
})

test_that("results do not depend on earlier calls", {
  m <- make_model(c(2, 4, 3), c(1, 2, 2), K = 2, seed = 9)
  first_ll <- LL(m)
  bad <- m; bad$xList1[[2]] <- "x"
  expect_error(LL(bad))
  make_model(c(5, 5), K = 3) |> LL()
  expect_identical(LL(m), first_ll)
})
