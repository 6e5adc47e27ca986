# The values of the compiled code on a fixed set of calls stay those recorded
# in fixtures/recorded-values.rds (made by fixtures/make-recorded-values.R):
# the seven entry points to the last bit, errors to the letter, and the
# packed-group evaluator to 1e-12 relative (its sums may be regrouped, which
# moves the last bits of a value of order one by about 1e-16 per operation;
# 1e-12 leaves room for the few thousand operations of a Hessian entry and
# is still far below any change of the formulas).

recorded <- readRDS(test_path("fixtures", "recorded-values.rds"))
# Another BLAS or LAPACK rounds differently; the tests against the formulas
# still check the values there.
same_libraries <- function()
  identical(basename(extSoftVersion()[["BLAS"]]), recorded$blas) &&
    identical(basename(La_library()), recorded$lapack)

outcome <- function(entry, args) {
  out <- NULL
  utils::capture.output(out <- tryCatch(
    do.call(".Call", c(list(entry), unname(args), list(PACKAGE = "kinlik"))),
    error = function(e) list(error = conditionMessage(e))))
  out
}

test_that("the entry points give the recorded values bit for bit", {
  skip_if_not(same_libraries(), paste("values recorded with", recorded$blas, "and", recorded$lapack))
  use_blas_kernels()
  calls <- recorded_calls()
  expect_setequal(names(calls), names(recorded$engine))
  for (nm in names(calls))
    expect_identical(outcome(calls[[nm]]$entry, calls[[nm]]$args), recorded$engine[[nm]],
                     info = nm)
})

test_that("the packed evaluator gives the recorded values to 1e-12", {
  skip_if_not(same_libraries(), paste("values recorded with", recorded$blas, "and", recorded$lapack))
  use_blas_kernels()
  rel <- function(a, b) if (length(b) == 0) 0 else max(abs(a - b)) / max(1, max(abs(b)))
  for (cs in recorded$packed) {
    a <- cs$args
    for (w in 0:3) {
      got <- .Call("kl_packed_eval", a$groups, a$beta, a$sigma, w, a$nclusters,
                   PACKAGE = "kinlik")
      want <- cs$values[[w + 1]]
      info <- paste(cs$label, "what =", w)
      expect_named(got, names(want), info = info)
      expect_identical(got$singular, want$singular, info = info)
      for (part in c("loglik", "gradient", "hessian", "scores")) {
        expect_identical(is.null(got[[part]]), is.null(want[[part]]), info = paste(info, part))
        expect_identical(dim(got[[part]]), dim(want[[part]]), info = paste(info, part))
        expect_lt(rel(got[[part]], want[[part]]), 1e-12, label = paste(info, part))
      }
    }
  }
})
