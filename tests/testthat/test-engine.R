# The R functions over the entry points pass their arguments through
# unchanged: same results and same errors as .Call by name (the console
# lines of the engine, which they turn into a warning, aside).

test_that("each wrapper returns what .Call returns", {
  m <- make_model(c(2, 3), K = 2, p = 2, seed = 51)
  m2 <- make_model(c(2, 1), n2 = c(1, 2), K = 2, p = 1, seed = 52)
  args <- function(m) unname(m[c("yList1", "xList1", "kernList1", "yList2", "xList2",
                                 "kernList2", "kernList12", "beta", "sigmaList")])
  path <- list(matrix(0.5), matrix(2), matrix(3), matrix(1),
               list(list(matrix(4)), list(matrix(5)), list(matrix(4))),
               list(list(matrix(1)), list(matrix(1)), list(matrix(3))),
               matrix(c(14, 97)), matrix(c(3, 1)))
  cases <- list(
    list(f = computeLL, name = "computeLL", args = args(m)),
    list(f = computeLL, name = "computeLL", args = args(m2)),
    list(f = computeDeriv, name = "computeDeriv", args = args(m)),
    list(f = computeDeriv, name = "computeDeriv", args = args(m2)),
    list(f = getDelta, name = "getDelta",
         args = list(matrix(1:6, 2), list(matrix(c(1, 2, 2, 3), 2), diag(2)))),
    list(f = computeDelta, name = "computeDelta", args = c(path[1:4], path[[5]][1], path[[6]][1])),
    list(f = computeThetaV, name = "computeThetaV", args = path),
    list(f = computeQstar, name = "computeQstar", args = path),
    list(f = computeInterval, name = "computeInterval",
         args = list(5L, c(2, 5, 100), c(1, 2, 3, 6, 7))))
  for (cs in cases) {
    # (the singular third set makes the fits warn; test-console.R checks that)
    expect_identical(suppressWarnings(do.call(cs$f, cs$args)),
                     call_entry(cs$name, cs$args), info = cs$name)
  }
})

test_that("the wrappers' errors are the engine's", {
  m <- make_model(c(2, 3), K = 2, p = 1, seed = 53)
  m$yList1[[2]] <- 1
  expect_error(computeLL(m$yList1, m$xList1, m$kernList1, list(), list(), list(), list(),
                         m$beta, m$sigmaList),
               "yList1\\[\\[2\\]\\] has 1 value; cluster 2 needs 3")
})
