# The entry-point frame: conversion of arguments and the errors it raises.

base_model <- function() make_model(c(2, 3), K = 2, p = 1, seed = 21)

test_that("NULL and vectors are turned into lists as as.list() does", {
  m <- base_model()
  ll <- LL(m)
  nul <- m; nul$yList2 <- NULL; nul$kernList2 <- NULL; nul$xList2 <- NULL; nul$kernList12 <- NULL
  expect_identical(call_model("computeLL", nul), ll)
  # a numeric vector where a list is expected: a list of its elements
  one <- list(yList1 = c(1.5, -0.5), xList1 = list(matrix(1), matrix(1)),
              kernList1 = list(list(matrix(1)), list(matrix(1))),
              yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list(),
              beta = matrix(0), sigmaList = list(matrix(2)))
  expect_equal(LL(one), sum(dnorm(c(1.5, -0.5), sd = sqrt(2), log = TRUE)), tolerance = 1e-14)
})

conversion_cases <- list(
  list(label = "character outcome", arg = "yList1", value = function(m) { m$yList1[[1]] <- c("a", "b"); m },
       pattern = "Not compatible with requested type"),
  list(label = "data frame design", arg = "xList1", value = function(m) { m$xList1[[1]] <- data.frame(a = 1:2); m },
       pattern = "Not compatible with requested type"),
  list(label = "design without dim", arg = "xList1", value = function(m) { m$xList1[[1]] <- c(1, 1); m },
       pattern = "Not a matrix"),
  list(label = "kernel without dim", arg = "kernList1", value = function(m) { m$kernList1[[1]][[1]] <- rep(1, 4); m },
       pattern = "Not a matrix"),
  list(label = "sigma without dim", arg = "sigmaList", value = function(m) { m$sigmaList[[1]] <- 1; m },
       pattern = "Not a matrix"),
  list(label = "function as sigma", arg = "sigmaList", value = function(m) { m$sigmaList[[1]] <- sum; m },
       pattern = "Not compatible with requested type"),
  list(label = "beta without dim", arg = "beta", value = function(m) { m$beta <- 1; m },
       pattern = "Not a matrix"),
  list(label = "beta a 3-d array", arg = "beta", value = function(m) { m$beta <- array(1, c(1, 1, 1)); m },
       pattern = "Not a matrix"),
  list(label = "beta a character matrix", arg = "beta", value = function(m) { m$beta <- matrix("a"); m },
       pattern = "Not compatible with requested type"),
  list(label = "beta with no columns", arg = "beta", value = function(m) { m$beta <- matrix(0, 1, 0); m },
       pattern = "Mat::col\\(\\): index out of bounds")
)

test_that("malformed arguments end in the conversion errors", {
  for (cs in conversion_cases) {
    m <- cs$value(base_model())
    expect_error(capture.output(LL(m)), cs$pattern, info = cs$label)
  }
})

test_that("the first failing conversion decides: lists 1 to 7, then 9, then 8", {
  m <- base_model()
  m$beta <- "not a matrix"          # argument 8
  m$sigmaList <- quote(undefined)   # argument 9: as.list() fails
  expect_error(LL(m), "undefined")
  m$sigmaList <- list(matrix(1), matrix(1))
  expect_error(LL(m), "Not a matrix")
})

test_that("a standard exception reaches R with its class and message", {
  m <- base_model(); m$xList1[[1]] <- "x"
  cnd <- tryCatch(LL(m), error = identity)
  expect_s3_class(cnd, "Rcpp::not_compatible")
  expect_match(conditionMessage(cnd), "^Not compatible with requested type")
})

test_that("Armadillo prints its error on the console before R reports it", {
  m <- base_model(); m$beta <- matrix(0, 1, 0)
  out <- capture.output(cnd <- tryCatch(LL(m), error = identity))
  expect_identical(out, c("", "error: Mat::col(): index out of bounds"))
  expect_identical(conditionMessage(cnd), "Mat::col(): index out of bounds")
})

test_that("block-2 lists that disagree end in an R error", {
  m <- make_model(c(2, 3), c(2, 2), K = 2, seed = 4)
  m1 <- m; m1$kernList2 <- list(); m1$kernList12 <- list()
  expect_error(capture.output(LL(m1)), "solve\\(\\)")
  m2 <- m; m2$yList2 <- list(); m2$beta <- m$beta[, 1, drop = FALSE]
  # kernels of block 2 are still converted, but n2 = 0: the block-1 likelihood
  m3 <- m2; m3$kernList2 <- list(); m3$kernList12 <- list()
  m3$sigmaList <- lapply(m$sigmaList, function(S) S[1, 1, drop = FALSE])
  expect_equal(LL(m2), LL(m3), tolerance = 1e-14)
})
