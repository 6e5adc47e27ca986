# computeInterval: the interval table of ascending values between cut points.

tab <- function(...) matrix(as.double(c(...)), ncol = 1)

test_that("the worked tables", {
  cases <- list(
    list(label = "three intervals", n = 5L, cuts = c(2, 5, 100), values = c(1, 2, 3, 6, 7),
         want = tab(1, 1, 2, 3, 4, 5)),
    list(label = "a value crossing two cut points", n = 3L, cuts = c(2, 3, 100), values = c(1, 5, 6),
         want = tab(1, 1, 0, 0, 2, 3)),
    list(label = "the first value reaches cutPoints[1]", n = 2L, cuts = c(0, 5, 100), values = c(1, 6),
         want = tab(1, 0, 1, 1, 2, 2)),
    list(label = "one cut point crossed of four", n = 2L, cuts = c(2, 5, 8, 100), values = c(1, 3),
         want = tab(1, 1, 2, 2, 0, 0, 0, 0)),
    list(label = "nValues = 0", n = 0L, cuts = c(2, 5, 100), values = c(1, 2),
         want = tab(1, 0, 0, 0, 0, 0)),
    list(label = "nValues = -2", n = -2L, cuts = c(2, 100), values = numeric(0),
         want = tab(1, -2, 0, 0)),
    list(label = "nValues short of the values", n = 2L, cuts = c(2, 5, 100), values = c(1, 3, 4, 7, 200),
         want = tab(1, 1, 2, 2, 0, 0)),
    list(label = "a value equal to a cut point", n = 1L, cuts = c(2, 100), values = 2,
         want = tab(1, 0, 1, 1)),
    list(label = "a NaN value stays in its interval", n = 4L, cuts = c(2, 5, 100), values = c(1, NaN, 3, 4),
         want = tab(1, 2, 3, 4, 0, 0)),
    list(label = "a NaN cut point is never crossed", n = 3L, cuts = c(2, NaN, 100), values = c(1, 3, 200),
         want = tab(1, 1, 2, 3, 0, 0)),
    list(label = "one cut point", n = 2L, cuts = 10, values = c(1, 2), want = tab(1, 2))
  )
  for (cs in cases) {
    got <- INTERVAL(cs$n, cs$cuts, cs$values)
    expect_identical(got, cs$want, info = cs$label)
  }
})

test_that("random ascending data agree with findInterval()", {
  set.seed(31)
  for (i in 1:40) {
    L <- sample(1:8, 1)
    cuts <- sort(c(sample(round(runif(L - 1, 0, 20)), L - 1, replace = TRUE), 1000))[seq_len(L)]
    values <- sort(round(runif(sample(0:15, 1), -2, 25), 1))
    n <- if (length(values)) sample(0:length(values), 1) else 0L
    label <- paste0("cuts = (", toString(cuts), "), values = (", toString(values), "), n = ", n)
    expect_identical(INTERVAL(as.integer(n), cuts, values), ref_interval(n, cuts, values), info = label)
  }
})

test_that("conversions: nValues from any number, the vectors from any numbers", {
  expect_identical(INTERVAL(2.7, c(2, 100), c(1, 3, 5)), tab(1, 1, 2, 2))
  expect_identical(INTERVAL(TRUE, c(2L, 100L), 1L), tab(1, 1, 0, 0))
  expect_error(INTERVAL(1:2, c(2, 100), 1), "Expecting a single value")
  expect_error(INTERVAL("a", c(2, 100), 1), "Not compatible with requested type")
  expect_error(INTERVAL(1L, c("2", "100"), 1), "Not compatible with requested type")
  expect_error(INTERVAL(1L, c(2, 100), list(1)), "Not compatible with requested type")
})

test_that("calls that would read or write outside the vectors are refused", {
  cases <- list(
    list(label = "nValues NA", n = NA, cuts = c(2, 100), values = 1,
         msg = "^nValues is NA$"),
    list(label = "nValues NA_real_", n = NA_real_, cuts = c(2, 100), values = 1,
         msg = "^nValues is NA$"),
    list(label = "no cut points", n = 1L, cuts = numeric(0), values = 1,
         msg = "^cutPoints is empty; at least one cut point is needed$"),
    list(label = "nValues beyond the values", n = 4L, cuts = c(2, 100), values = c(1, 3, 5),
         msg = "^nValues is 4 but values has 3 elements$"),
    list(label = "a value at the last cut point", n = 3L, cuts = c(2, 5, 100), values = c(1, 3, 100),
         msg = "^values\\[3\\] = 100 reaches the last cut point, cutPoints\\[3\\] = 100; the first nValues = 3 values must lie below it$"),
    list(label = "a value crossing up to and past the last", n = 2L, cuts = c(2, 5), values = c(1, 7),
         msg = "^values\\[2\\] = 7 reaches the last cut point, cutPoints\\[2\\] = 5"),
    list(label = "one cut point reached by the first value", n = 1L, cuts = 1, values = 1,
         msg = "^values\\[1\\] = 1 reaches the last cut point, cutPoints\\[1\\] = 1"),
    list(label = "Inf reaches an infinite last cut point", n = 1L, cuts = c(0, Inf), values = Inf,
         msg = "^values\\[1\\] = inf reaches the last cut point")
  )
  for (cs in cases)
    expect_error(INTERVAL(cs$n, cs$cuts, cs$values), cs$msg, info = cs$label)
  # values below the last cut point after the first nValues are not looked at
  expect_identical(INTERVAL(2L, c(2, 5), c(1, 3, 7)), tab(1, 1, 2, 2))
})
