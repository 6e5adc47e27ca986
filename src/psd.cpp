// psd.cpp: the Cholesky test of semi-definiteness of a user's kernel matrix,
// with the package's blocked factorisation (dense.h), so that it runs on the
// faster of the BLAS and Eigen kernels and looks for interrupts.
#include "kinlik.h"
#include "dense.h"
#include "band.h"

// kl_chol_ok(M, shift): whether M + shift I (lower triangle read) has a
// Cholesky factor.
extern "C" SEXP kl_chol_ok(SEXP M, SEXP shift) {
  BEGIN_RCPP
  const arma::uword n = kinlik::band::square_order(M, "M");
  if (TYPEOF(shift) != REALSXP || XLENGTH(shift) != 1 || !std::isfinite(REAL(shift)[0]))
    kinlik::refuse("shift must be one finite number");
  arma::mat A(REAL(M), n, n);
  A.diag() += REAL(shift)[0];
  return Rcpp::wrap(kinlik::dense::chol_lower(A));
  END_RCPP
}
