# The packed evaluator's values on the data sets of
# fixtures/evaluator-values.rds (made by fixtures/make-evaluator-values.R
# before the evaluator took per-cluster kernels, REML terms, sufficient
# statistics and threads) stay the same to the last bit: those additions
# leave the arithmetic of the existing routes as it was.

evaluator_recorded <- readRDS(test_path("fixtures", "evaluator-values.rds"))

test_that("the existing routes give the recorded values bit for bit", {
  rec <- evaluator_recorded
  # another BLAS or LAPACK rounds differently; test-packed.R checks the
  # values against the formulas there
  skip_if_not(identical(basename(extSoftVersion()[["BLAS"]]), rec$blas) &&
                identical(basename(La_library()), rec$lapack),
              paste("values recorded with", rec$blas, "and", rec$lapack))
  use_blas_kernels()
  for (s in rec$sets)
    for (w in 0:3) {
      got <- .Call("kl_packed_eval", s$groups, s$beta, s$sigma, w, s$nclusters,
                   PACKAGE = "kinlik")
      expect_identical(got, s$values[[w + 1]], info = paste(s$label, "what =", w))
    }
})
