# Every entry point, on valid and on malformed arguments, gives the same value
# or the same error with gctorture(TRUE) switched on around the call alone, so
# that R collects garbage at every allocation: an R object that the compiled
# code forgets to protect is then freed under it.  The calls run in a child R
# whose whole output is searched for R's "stack imbalance" warning, which a
# PROTECT without its UNPROTECT produces.  Slow: runs with
# KINLIK_SLOW_TESTS=true.

child_script <- '
calls <- readRDS(commandArgs(TRUE)[1])
suppressMessages(library(kinlik))
outcome <- function(entry, args, torture) {
  warned <- character(0)
  res <- withCallingHandlers(tryCatch({
    if (torture) { gctorture(TRUE); on.exit(gctorture(FALSE)) }
    list(ok = TRUE, value = do.call(".Call", c(list(entry), args, list(PACKAGE = "kinlik")),
                                    quote = TRUE))
  }, error = function(e) list(ok = FALSE, message = conditionMessage(e))),
  warning = function(w) { warned <<- c(warned, conditionMessage(w)); invokeRestart("muffleWarning") })
  res$warnings <- warned
  res
}
sink(nullfile())
out <- lapply(calls, function(cl) list(plain = outcome(cl$entry, cl$args, FALSE),
                                       tortured = outcome(cl$entry, cl$args, TRUE)))
sink()
saveRDS(out, commandArgs(TRUE)[2])
cat("child done\n")
'

test_that("gctorture around each call changes no value and no error, and the stack balances", {
  skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
  cases <- read_cases()
  calls <- list()
  for (entry in names(entry_args)) {
    if (!has_entry(entry)) next
    for (nm in names(s <- sample_calls(entry, cases)))
      calls[[paste(entry, nm, sep = ": ")]] <- list(entry = entry, args = unname(s[[nm]]))
  }
  skip_if(length(calls) == 0, "no entry point in the library")
  dir <- tempfile("gctorture"); dir.create(dir); on.exit(unlink(dir, recursive = TRUE))
  writeLines(child_script, file.path(dir, "child.R"))
  saveRDS(calls, file.path(dir, "calls.rds"))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  shQuote(c("--vanilla", file.path(dir, "child.R"),
                                            file.path(dir, "calls.rds"), file.path(dir, "out.rds"))),
                                  stdout = TRUE, stderr = TRUE))
  expect_null(attr(out, "status"), info = paste(out, collapse = "\n"))
  expect_false(any(grepl("imbalance", out)), info = paste(out, collapse = "\n"))
  expect_true("child done" %in% out, info = paste(out, collapse = "\n"))
  res <- readRDS(file.path(dir, "out.rds"))
  expect_named(res, names(calls))
  for (nm in names(res))
    expect_identical(res[[nm]]$tortured, res[[nm]]$plain, info = nm)
})
