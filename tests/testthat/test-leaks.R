# Repeated calls, on the valid path and on error paths, leave memory flat:
# after the first rounds have warmed every cache, further rounds change neither
# the objects R holds (cons and vector cells in use after a full collection,
# which catches R objects kept alive by a forgotten release) nor, outside a
# sanitizer, the resident size of the process (which catches C++ memory that
# is never freed).  Slow: runs with KINLIK_SLOW_TESTS=true; KINLIK_LEAK_ROUNDS
# sets the calls of each kind per round (default 1000).

rss_kb <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(sub("^VmRSS:\\s*([0-9]+) kB$", "\\1", grep("^VmRSS:", st, value = TRUE)))
}
cells_in_use <- function() { g <- gc(full = TRUE); sum(g[, 1]) }
under_sanitizer <- function() nzchar(Sys.getenv("ASAN_OPTIONS"))

for (entry in names(entry_args)) {
  test_that(sprintf("%s: thousands of valid and refused calls leave memory flat", entry), {
    skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
    skip_if_not(has_entry(entry), paste(entry, "is not in the library"))
    # the valid calls and a few refused ones, both the package's own refusals
    # and conversion errors
    calls <- sample_calls(entry, read_cases())
    n <- as.integer(Sys.getenv("KINLIK_LEAK_ROUNDS", "1000"))
    # Each round ends with a full collection, so that R's own heap settles.
    round_of_calls <- function() {
      for (i in seq_len(n))
        for (a in calls)
          tryCatch(do.call(".Call", c(list(entry), unname(a), list(PACKAGE = "kinlik")),
                           quote = TRUE),
                   error = function(e) NULL)
      invisible(gc(full = TRUE))
    }
    # Armadillo's console lines go nowhere while the loops run.
    sink(nullfile()); on.exit(sink(), add = TRUE)
    # Two rounds to warm up (the byte-code compiler, R's heap and the
    # allocator settle once), then two more that must add nothing.
    round_of_calls(); round_of_calls()
    cells1 <- cells_in_use(); rss1 <- rss_kb()
    round_of_calls(); round_of_calls()
    cells3 <- cells_in_use(); rss3 <- rss_kb()
    sink(); on.exit()
    info <- sprintf("%s: %d calls per round; cells %g -> %g, VmRSS %g -> %g kB",
                    entry, n * length(calls), cells1, cells3, rss1, rss3)
    # a few cells of R's own bookkeeping may come and go
    expect_true(abs(cells3 - cells1) < 200, info = info)
    if (!under_sanitizer()) expect_true(rss3 - rss1 < 256, info = info)
    if (nzchar(Sys.getenv("KINLIK_LEAK_REPORT"))) message(info)
  })
}
