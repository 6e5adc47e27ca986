// psd.cpp: the Cholesky test of semi-definiteness of a user's kernel matrix,
// with the package's blocked factorisation (dense.h), so that it runs on the
// faster of the BLAS and Eigen kernels and looks for interrupts.
#include "kinlik.h"
#include "dense.h"

// kl_chol_ok(M, shift): whether M + shift I (lower triangle read) has a
// Cholesky factor.
extern "C" SEXP kl_chol_ok(SEXP M, SEXP shift) {
  BEGIN_RCPP
  if (TYPEOF(M) != REALSXP) kinlik::refuse("M must be a double matrix");
  kinlik::check_dims(M, kinlik::Label{"M"});
  SEXP dim = Rf_getAttrib(M, R_DimSymbol);
  if (dim == R_NilValue || XLENGTH(dim) != 2 || INTEGER(dim)[0] != INTEGER(dim)[1])
    kinlik::refuse("M must be a square matrix");
  if (TYPEOF(shift) != REALSXP || XLENGTH(shift) != 1 || !std::isfinite(REAL(shift)[0]))
    kinlik::refuse("shift must be one finite number");
  const arma::uword n = INTEGER(dim)[0];
  arma::mat A(REAL(M), n, n);
  A.diag() += REAL(shift)[0];
  return Rcpp::wrap(kinlik::dense::chol_lower(A));
  END_RCPP
}
