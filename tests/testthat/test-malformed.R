# Every malformed input in malformed-cases.csv ends in an R error matching its
# pattern (or, for inputs marked "value", in a value), no code hidden in the
# arguments runs, and the valid call made after it gives the same result as
# before.

cases <- read_cases()
case_entries <- strsplit(cases$entry, ";", fixed = TRUE)

test_that("the table names known entry points, fixtures, targets and breakers", {
  expect_setequal(names(cases), c("entry", "fixture", "target", "how", "expect"))
  expect_true(all(unlist(case_entries) %in% names(entry_args)))
  whole <- cases$target == ".args"
  expect_true(all(cases$how[!whole] %in% names(breakers)), info = "unknown breaker")
  expect_true(all(cases$how[whole] %in% names(arg_breakers)), info = "unknown argument breaker")
  roots <- vapply(cases$target, function(t) parse_target(t)[1], "")
  for (i in which(!whole))
    for (e in case_entries[[i]])
      expect_true(roots[i] %in% entry_args[[e]], info = paste(e, cases$target[i]))
  # every entry point meets every wrong argument count
  for (e in names(entry_args))
    expect_setequal(cases$how[whole & vapply(case_entries, function(x) e %in% x, NA)],
                    names(arg_breakers))
})

for (entry in names(entry_args)) {
  test_that(sprintf("%s: malformed inputs end in their R error or value", entry), {
    skip_if_not(has_entry(entry), paste(entry, "is not in the library"))
    rows <- entry_rows(cases, entry)
    expect_gt(nrow(rows), 0)
    before <- list()
    for (i in seq_len(nrow(rows))) {
      cs <- rows[i, ]
      info <- sprintf("%s, %s fixture: %s <- %s", entry, cs$fixture, cs$target, cs$how)
      good <- fixture(entry, cs$fixture)
      if (is.null(before[[cs$fixture]])) before[[cs$fixture]] <- call_entry(entry, good)
      bad <- case_args(entry, cs)
      # (R warns where it coerces a double beyond the integer range)
      got <- suppressWarnings(try_entry(entry, bad))
      if (cs$expect == "value") {
        expect_true(got$ok, info = paste(info, if (!got$ok) conditionMessage(got$error)))
        if (got$ok) expect_true(is.numeric(got$value) || is.list(got$value), info = info)
      } else {
        expect_false(got$ok, info = info)
        if (!got$ok) expect_match(conditionMessage(got$error), cs$expect, info = info)
      }
      expect_false(code_has_run(), info = paste(info, "(code in the arguments ran)"))
      code_reset()
      expect_identical(call_entry(entry, good), before[[cs$fixture]],
                       info = paste(info, "(the valid call after it)"))
    }
  })
}
