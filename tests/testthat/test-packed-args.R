# Arguments of the packed-group evaluator that are not what they claim to be:
# counts of another type are refused by their type before anything reads a
# length, and sequences that R keeps unexpanded are refused by their length
# before anything expands them (1:3e9 would take 24 GB).  The evaluator's
# other refusals are in test-packed.R.

packed_call <- function(groups = list(), beta = matrix(0, 0, 1), sigma = list(matrix(1)),
                        what = 0L, nclusters = 0L)
  .Call("kl_packed_eval", groups, beta, sigma, what, nclusters, PACKAGE = "kinlik")

test_that("count arguments of other types are refused by their type", {
  others <- list(closure = function(x) x, builtin = sum, environment = new.env(),
                 symbol = quote(x), language = quote(f(x)), "NULL" = NULL,
                 list = list(1L), character = "1", logical = TRUE)
  for (arg in c("what", "nclusters"))
    for (type in names(others)) {
      args <- list(what = 0L, nclusters = 0L)
      args[arg] <- list(others[[type]])
      err <- tryCatch(packed_call(what = args$what, nclusters = args$nclusters),
                      error = identity)
      expect_s3_class(err, "error")
      expect_identical(conditionMessage(err),
                       sprintf("%s must be one integer number; found type %s", arg, type),
                       info = paste(arg, type))
    }
})

test_that("long unexpanded sequences are refused before they are read", {
  group <- list(y = matrix(0, 2e9, 0), x = matrix(0, 0, 0), trait = 1:2e9, kern = list(),
                cluster = integer(0))
  cases <- list(
    list(label = "beta as a plain vector", call = function() packed_call(beta = 1:3e9),
         want = "^beta holds 3000000000 double values that R keeps unexpanded \\(ALTREP\\)"),
    list(label = "the traits of a group of 2e9 observations",
         call = function() packed_call(list(group), sigma = list()),
         want = "^groups\\[\\[1\\]\\]\\$trait holds 2000000000 integer values that R keeps unexpanded"),
    list(label = "nclusters", call = function() packed_call(what = 3L, nclusters = 1:3e9),
         want = "^nclusters must be one integer number; found type double of length 3000000000$"))
  for (cs in cases) {
    err <- tryCatch(cs$call(), error = identity)
    expect_s3_class(err, "error")
    if (inherits(err, "error")) expect_match(conditionMessage(err), cs$want, info = cs$label)
  }
  # a short one is read as its values (a double sequence: beyond the integers)
  b <- 2147483648:2147483649
  expect_identical(packed_call(beta = b, what = 1L)$gradient, c(0, 0, 0))
})
