# Runs the test suite against the installed kinlik and ends with one summary
# line, "tests: N passed, N failed, N skipped"; the exit status is 1 when any
# expectation failed or any test stopped with an error, or when a filter
# selected no file.
suppressMessages(library(testthat))
# report every failure rather than stopping after the first ten
options(testthat.progress.max_fails = Inf)
# KINLIK_TEST_FILTER: a regular expression on the files' names (without
# "test-" and ".R"), e.g. "^(engine|malformed)$"; unset runs every file
filter <- Sys.getenv("KINLIK_TEST_FILTER")
res <- test_dir("tests/testthat", package = "kinlik", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE, filter = if (nzchar(filter)) filter)
df <- as.data.frame(res)
if (!nrow(df)) { cat("\ntests: no test file matched KINLIK_TEST_FILTER\n"); quit(save = "no", status = 1) }
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\ntests: %d passed, %d failed, %d skipped\n",
            sum(df$passed), failed, sum(df$skipped)))
quit(save = "no", status = if (failed > 0) 1 else 0)
