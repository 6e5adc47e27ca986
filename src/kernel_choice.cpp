// kernel_choice.cpp: reading and setting the source of the level-3 kernels
// (blas3.h) from R.
#include "kinlik.h"
#include "blas3.h"

// kl_kernels(set): set = -1 reads the choice, 0 takes the linked BLAS, 1
// Eigen's kernels (for AVX2 and FMA where the processor has them), 2
// measures again, 3 takes Eigen's kernels for the baseline instruction set.  Returns list(kernels = "blas", "eigen" or "eigen-avx2",
// blas, eigen): the seconds of the factorisation that the measurement times
// (NA when not measured by this call).
extern "C" SEXP kl_kernels(SEXP set) {
  BEGIN_RCPP
  if (TYPEOF(set) != INTSXP || XLENGTH(set) != 1 || INTEGER(set)[0] == NA_INTEGER ||
      INTEGER(set)[0] < -1 || INTEGER(set)[0] > 3)
    kinlik::refuse("set must be one of -1, 0, 1, 2, 3");
  const int s = INTEGER(set)[0];
  const int top = kinlik::avx2::available() ? 2 : 1;
  double tb = NA_REAL, te = NA_REAL;
  std::atomic<int>& state = kinlik::l3::choice_state();
  if (s == 0) {
    state = 0;
  } else if (s == 1) {
    state = top;
  } else if (s == 3) {
    state = 1;
  } else if (s == 2) {
    tb = kinlik::l3::time_product(0);
    te = kinlik::l3::time_product(top);
    state = te < tb ? top : 0;
  }
  const int k = kinlik::l3::kernels();
  return Rcpp::List::create(
      Rcpp::Named("kernels") = k == 0 ? "blas" : (k == 1 ? "eigen" : "eigen-avx2"),
      Rcpp::Named("blas") = tb, Rcpp::Named("eigen") = te);
  END_RCPP
}
