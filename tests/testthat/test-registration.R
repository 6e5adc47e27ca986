# The entry points are registered with R together with their argument
# counts: a call with the wrong count is R's own error, before any C++ code
# runs, while lookup by name works as it did without registration.

counts <- c(computeLL = 9L, computeDeriv = 9L, getDelta = 2L, computeDelta = 6L,
            computeThetaV = 8L, computeQstar = 8L, computeInterval = 3L,
            kl_packed_eval = 5L)  # the packed-group evaluator of the fitter

test_that("every entry point is registered with its argument count and found by name", {
  dll <- getLoadedDLLs()[["kinlik"]]
  expect_true(unclass(dll)[["dynamicLookup"]], info = "dynamic symbol lookup stays on")
  routines <- getDLLRegisteredRoutines(dll)$.Call
  for (e in names(counts)) {
    expect_true(e %in% names(routines), info = e)
    expect_identical(routines[[e]]$numParameters, counts[[e]], info = e)
    expect_true(is.loaded(e, PACKAGE = "kinlik"), info = e)
    expect_identical(getNativeSymbolInfo(e, "kinlik")$numParameters, counts[[e]], info = e)
  }
})

test_that("wrong argument counts are R's error and leave the session usable", {
  good <- fixture("getDelta")
  before <- call_entry("getDelta", good)
  for (e in names(counts)) {
    n <- counts[[e]]
    for (k in unique(c(0L, 1L, n - 1L, n + 1L, 20L))) {
      if (k == n) next
      args <- rep(list(NULL), k)
      err <- tryCatch(do.call(".Call", c(list(e), args, list(PACKAGE = "kinlik"))),
                      error = function(err) err)
      expect_s3_class(err, "error")
      expect_identical(conditionMessage(err),
                       sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                               k, n, e), info = paste(e, k))
    }
  }
  # by name without PACKAGE, and through the registered routine object, the
  # same check (an object made without registration information carries no
  # count, so R cannot check calls through it)
  expect_error(.Call("getDelta", good$coefMat),
               "Incorrect number of arguments \\(1\\), expecting 2")
  sym <- getNativeSymbolInfo("getDelta", "kinlik", withRegistrationInfo = TRUE)
  expect_error(.Call(sym, good$coefMat), "Incorrect number of arguments \\(1\\), expecting 2")
  expect_identical(.Call(sym, good$coefMat, good$covList), before)
  expect_identical(call_entry("getDelta", good), before)
})
