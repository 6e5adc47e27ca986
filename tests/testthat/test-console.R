# The engine's own console lines (Armadillo's "error: ..." before a caught
# fallback, "warning: ..." for a singular system) come back from the R
# functions as one R warning per call, which suppressWarnings() silences and
# tryCatch(warning =) catches; nothing is printed.  The .Call entry points
# themselves print as before.

one <- matrix(1)
# computeDelta with I - innerPath singular: inv() fails, the pseudo-inverse is used
singular_delta <- list(matrix(1), matrix(2), matrix(3), one, list(matrix(4)), list(one))
# computeLL with every variance 0: V = 0 in both clusters
zero_ll <- local({
  m <- make_model(c(2, 3), K = 2, p = 1, seed = 81)
  m$sigmaList <- list(matrix(0), matrix(0))
  unname(m[entry_args$computeLL])
})

test_that("the .Call entry points still print the engine's lines", {
  out <- utils::capture.output(v <- do.call(.Call, c("computeDelta", singular_delta,
                                                     PACKAGE = "kinlik")))
  expect_true(any(grepl("^error: inv\\(\\)", out)))
  expect_identical(v, matrix(c(1, 1), 2, 1))
})

test_that("the wrappers give one warning with the lines, and print nothing", {
  cases <- list(
    list(label = "computeDelta, singular I - innerPath", f = computeDelta,
         args = singular_delta, lines = "^error: inv\\(\\)", n = 1L),
    list(label = "computeLL, V = 0 in two clusters", f = computeLL, args = zero_ll,
         lines = "^warning: solve\\(\\): system is singular", n = 2L),
    list(label = "computeDeriv, V = 0 in two clusters", f = computeDeriv, args = zero_ll,
         lines = "^warning: solve\\(\\)", n = NA))
  for (cs in cases) {
    got <- list()
    out <- utils::capture.output(
      v <- withCallingHandlers(do.call(cs$f, cs$args), warning = function(w) {
        got[[length(got) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }))
    expect_identical(out, character(0), info = cs$label)
    expect_length(got, 1L)
    w <- got[[1L]]
    expect_s3_class(w, "kinlik_engine_warning")
    expect_true(all(grepl(cs$lines, w$lines)), info = cs$label)
    if (!is.na(cs$n)) expect_length(w$lines, cs$n)
    expect_match(conditionMessage(w), "^the linear-algebra engine reported:", info = cs$label)
    # the value is the entry point's
    expect_identical(v, call_entry(sub(",.*", "", cs$label), cs$args), info = cs$label)
    # and the usual tools work on it
    expect_silent(suppressWarnings(do.call(cs$f, cs$args)))
    expect_identical(tryCatch(do.call(cs$f, cs$args), warning = function(w) "caught"), "caught",
                     info = cs$label)
  }
})

test_that("a failing call gives its error without repeating it as a warning, and restores output", {
  depth <- sink.number()
  out <- utils::capture.output(
    err <- tryCatch(withCallingHandlers(getDelta(matrix(0, 3, 1), list(matrix(1, 2, 2))),
                                        warning = function(w) stop("unexpected warning")),
                    error = function(e) conditionMessage(e)))
  expect_identical(err, "Mat::operator(): index out of bounds")
  expect_identical(out, character(0))
  expect_identical(sink.number(), depth)
})

test_that("kinPath and nested calls give one warning in all, with counts", {
  sets_in <- list(list(matrix(4)), list(matrix(5)))
  sets_out <- list(list(one), list(one))
  ws <- list()
  out <- utils::capture.output(pm <- withCallingHandlers(
    kinPath(c(1, 1), matrix(1), matrix(2), matrix(3), one, sets_in, sets_out),
    warning = function(w) { ws[[length(ws) + 1L]] <<- w; invokeRestart("muffleWarning") }))
  expect_identical(out, character(0))
  expect_length(ws, 1L)
  expect_identical(conditionCall(ws[[1L]])[[1L]], as.name("kinPath"))
  # every computeDelta of the path model falls back: base, one set, and both
  # again inside computeThetaV and computeQstar
  expect_identical(sum(grepl("^error: inv\\(\\)", ws[[1L]]$lines)), 6L)
  expect_match(conditionMessage(ws[[1L]]), "error: inv\\(\\): matrix is singular \\(6 times\\)")
  # engine_quietly itself, for the fitter: nested calls count once
  w <- tryCatch(kinlik:::engine_quietly({
    computeDelta(matrix(1), matrix(2), matrix(3), one, list(matrix(4)), list(one))
    computeDelta(matrix(1), matrix(2), matrix(3), one, list(matrix(4)), list(one))
  }), warning = function(w) w)
  expect_length(w$lines, 2L)
})

test_that("called from the package's own code, the wrappers leave the lines to the caller", {
  f <- function(args) utils::capture.output(do.call(computeDelta, args))
  environment(f) <- asNamespace("kinlik")
  expect_silent(out <- f(singular_delta))
  expect_true(any(grepl("^error: inv\\(\\)", out)))
})
