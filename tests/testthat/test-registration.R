# The entry points are registered with R together with their argument
# counts: a call with the wrong count is R's own error, before any C++ code
# runs, while lookup by name works as it did without registration.  Nothing
# else in the library can be reached by name: dynamic symbol lookup is off,
# so the other interfaces and the library's own functions are R's errors.

counts <- c(computeLL = 9L, computeDeriv = 9L, getDelta = 2L, computeDelta = 6L,
            computeThetaV = 8L, computeQstar = 8L, computeInterval = 3L,
            kl_packed_eval = 5L)  # the packed-group evaluator of the fitter

test_that("every entry point is registered with its argument count and found by name", {
  dll <- getLoadedDLLs()[["kinlik"]]
  expect_false(unclass(dll)[["dynamicLookup"]], info = "no dynamic symbol lookup")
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

# Each call in a child R process of its own: one that reaches a function
# with arguments it does not take may well end that process.
unregistered <- c(
  '.C("computeLL", PACKAGE = "kinlik")',
  '.C("computeLL", 1, 2, PACKAGE = "kinlik")',
  '.External("computeLL", PACKAGE = "kinlik")',
  '.External("getDelta", matrix(1), list(1), PACKAGE = "kinlik")',
  '.Fortran("computeInterval", PACKAGE = "kinlik")',
  '.Call("R_init_kinlik", NULL, PACKAGE = "kinlik")',
  '.C("R_init_kinlik", PACKAGE = "kinlik")',
  '.External("kl_packed_eval", PACKAGE = "kinlik")')

test_that("unregistered uses of the library's symbols are R's errors, not crashes", {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep))
  for (call in unregistered) {
    code <- sprintf(paste0('suppressMessages(library(kinlik)); ',
                           'r <- tryCatch({ %s; "returned" }, error = function(e) conditionMessage(e)); ',
                           'cat("OUTCOME", r, "\\n"); ',
                           'cat("AFTER", identical(getDelta(matrix(1), list(diag(1))), matrix(1, 2, 1)), "\\n")'),
                    call)
    out <- suppressWarnings(system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE,
                                    stderr = TRUE, env = env))
    expect_null(attr(out, "status"), info = paste(call, paste(out, collapse = "\n")))
    outcome <- sub("^OUTCOME ", "", grep("^OUTCOME", out, value = TRUE))
    expect_match(outcome, "not available for \\.(C|External|Fortran|Call)\\(\\) for package \"kinlik\"",
                 info = call)
    expect_identical(grep("^AFTER", out, value = TRUE), "AFTER TRUE ", info = call)
  }
})

test_that("the library exports no symbol but its initialisation", {
  skip_on_os(c("windows", "mac"))
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not installed")
  so <- getLoadedDLLs()[["kinlik"]][["path"]]
  syms <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE))
  # functions (T) exported by the library itself; weak template symbols of
  # the C++ runtime (W, V, u) are not its own
  own <- sub("^.* T ", "", grep(" T ", syms, value = TRUE))
  expect_identical(own, "R_init_kinlik")
})
