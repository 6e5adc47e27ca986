// band_reduce.cpp: the reduction of a symmetric matrix K to band form,
// K = Q B Q', and the products of Q and Q' with blocks of vectors.
//
// This is the first stage of the two-stage reduction to tridiagonal form:
// block column k of width b is reduced by a QR factorisation of the part
// below the band, and the trailing matrix is updated from both sides by the
// block reflector, Q_k' A Q_k = A - V W' - W V' with W = A V T - V T' V' A V
// T / 2, a symmetric product and a rank-2b update: all of the O(n^3) work is
// level-3 (blas3.h), where the one-stage reduction to tridiagonal form does
// half of it in matrix-vector products that are limited by memory.  The
// eigenvalues of B (LAPACK's band solver, O(n^2 b)) are those of K.  The
// reflectors stay below the band in the lower triangle of the reduced copy,
// their scalars in tau, as LAPACK's dsytrd keeps its own.  Where eigenvectors
// are needed after all, kl_eigen_full gives them by dsyevd.
#include "kinlik.h"
#include "blas3.h"
#include "band.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
void dgeqrf_(const int* m, const int* n, double* a, const int* lda, double* tau, double* work,
             const int* lwork, int* info);
void dlarft_(const char* direct, const char* storev, const int* n, const int* k, const double* v,
             const int* ldv, const double* tau, double* t, const int* ldt, size_t, size_t);
void dsbev_(const char* jobz, const char* uplo, const int* n, const int* kd, double* ab,
            const int* ldab, double* w, double* z, const int* ldz, double* work, int* info,
            size_t, size_t);
}

namespace kinlik {
namespace band {

namespace {

// The reflectors of the panel that starts at column k, as an explicit unit
// lower trapezoidal m x r matrix V, and their triangular factor T (r x r),
// so that the panel's product of reflectors is I - V T V'.
struct Panel {
  int top = 0, m = 0, r = 0;
  std::vector<double> V, T;
};

bool panel_of(const double* A, int n, int b, int k, const double* tau, Panel& P) {
  P.top = k + b;
  P.m = n - P.top;
  if (P.m <= 1) return false;
  P.r = std::min(P.m, b);
  const int m = P.m, r = P.r;
  P.V.assign(static_cast<size_t>(m) * r, 0.0);
  for (int c = 0; c < r; ++c) {
    const double* src = A + P.top + static_cast<size_t>(k + c) * n;
    double* dst = P.V.data() + static_cast<size_t>(c) * m;
    dst[c] = 1.0;
    for (int i = c + 1; i < m; ++i) dst[i] = src[i];
  }
  P.T.assign(static_cast<size_t>(r) * r, 0.0);
  dlarft_("F", "C", &m, &r, P.V.data(), &m, tau + k, P.T.data(), &r, 1, 1);
  return true;
}

}  // namespace

// Reduces the n x n symmetric A (lower triangle read) in place; tau has n
// elements.
void reduce(double* A, int n, int b, double* tau, Interrupts& ints) {
  std::fill(tau, tau + n, 0.0);
  std::vector<double> work(static_cast<size_t>(b) * 64), X, W, Y, M;
  Panel P;
  for (int k = 0; k + b < n - 1; k += b) {
    const int top = k + b, m = n - top, r = std::min(m, b);
    int info = 0, lwork = static_cast<int>(work.size());
    // all b columns of the panel, with min(m, b) reflectors
    dgeqrf_(&m, &b, A + top + static_cast<size_t>(k) * n, &n, tau + k, work.data(), &lwork,
            &info);
    panel_of(A, n, b, k, tau, P);
    double* A22 = A + top + static_cast<size_t>(top) * n;
    const size_t mr = static_cast<size_t>(m) * r;
    X.assign(mr, 0.0);
    W.assign(mr, 0.0);
    Y.assign(static_cast<size_t>(r) * r, 0.0);
    M.assign(static_cast<size_t>(r) * r, 0.0);
    // X = A22 V T, W = X - V (T' V' X) / 2
    l3::symm('L', m, r, 1.0, A22, n, P.V.data(), m, W.data(), m);
    l3::gemm('N', 'N', m, r, r, 1.0, W.data(), m, P.T.data(), r, 0.0, X.data(), m);
    l3::gemm('T', 'N', r, r, m, 1.0, P.V.data(), m, X.data(), m, 0.0, Y.data(), r);
    l3::gemm('T', 'N', r, r, r, 1.0, P.T.data(), r, Y.data(), r, 0.0, M.data(), r);
    std::copy(X.begin(), X.end(), W.begin());
    l3::gemm('N', 'N', m, r, r, -0.5, P.V.data(), m, M.data(), r, 1.0, W.data(), m);
    l3::syr2k(m, r, -1.0, P.V.data(), m, W.data(), m, A22, n);
    ints.add(4.0 * m * static_cast<double>(m) * r + 1000.0);
  }
}

// Z := Q' Z (trans) or Q Z for the nc columns of Z (n x nc).
void apply_q(const double* A, int n, int b, const double* tau, double* Z, int nc, bool trans,
             Interrupts& ints) {
  if (nc == 0) return;
  std::vector<int> ks;
  for (int k = 0; k + b < n - 1; k += b) ks.push_back(k);
  if (!trans) std::reverse(ks.begin(), ks.end());
  Panel P;
  std::vector<double> Y, Y2;
  for (int k : ks) {
    if (!panel_of(A, n, b, k, tau, P)) continue;
    const int m = P.m, r = P.r;
    double* Zs = Z + P.top;
    Y.assign(static_cast<size_t>(r) * nc, 0.0);
    Y2.assign(static_cast<size_t>(r) * nc, 0.0);
    l3::gemm('T', 'N', r, nc, m, 1.0, P.V.data(), m, Zs, n, 0.0, Y.data(), r);
    l3::gemm(trans ? 'T' : 'N', 'N', r, nc, r, 1.0, P.T.data(), r, Y.data(), r, 0.0, Y2.data(), r);
    l3::gemm('N', 'N', m, nc, r, -1.0, P.V.data(), m, Y2.data(), r, 1.0, Zs, n);
    ints.add(4.0 * m * static_cast<double>(r) * nc + 1000.0);
  }
}

// The band of a reduced A in lower band storage, (b + 1) x n.
void extract_band(const double* A, int n, int b, double* ab) {
  const int ld = b + 1;
  for (int j = 0; j < n; ++j) {
    double* col = ab + static_cast<size_t>(j) * ld;
    std::fill(col, col + ld, 0.0);
    const int last = std::min(n - 1, j + b);
    for (int i = j; i <= last; ++i) col[i - j] = A[i + static_cast<size_t>(j) * n];
  }
}

// Eigenvalues of the band matrix, ascending; false if the solver fails.
bool band_values(const double* ab, int n, int b, double* w) {
  if (n == 0) return true;
  const int ld = b + 1;
  std::vector<double> copy(ab, ab + static_cast<size_t>(ld) * n), work(std::max(1, 3 * n - 2));
  int info = 0, one = 1;
  double z = 0.0;
  dsbev_("N", "L", &n, &b, copy.data(), &ld, w, &z, &one, work.data(), &info, 1, 1);
  return info == 0;
}

}  // namespace band
}  // namespace kinlik

using namespace kinlik;

// kl_band_reduce(K, b): list(reduced = the n x n reduced copy (band and
// reflectors in its lower triangle), tau, band ((b + 1) x n), values (the
// eigenvalues, ascending), b).
extern "C" SEXP kl_band_reduce(SEXP K, SEXP bw) {
  BEGIN_RCPP
  const int n = band::square_order(K, "K");
  if (TYPEOF(bw) != INTSXP || XLENGTH(bw) != 1 || INTEGER(bw)[0] == NA_INTEGER ||
      INTEGER(bw)[0] < 1)
    refuse("b must be one integer >= 1");
  const int b = std::min(INTEGER(bw)[0], std::max(1, n - 1));
  for (R_xlen_t e = 0; e < XLENGTH(K); ++e)
    if (!std::isfinite(REAL(K)[e])) refuse(msg("K has a non-finite value at position ", e + 1));
  Rcpp::NumericMatrix A(n, n);
  std::copy(REAL(K), REAL(K) + XLENGTH(K), A.begin());
  Rcpp::NumericVector tau(n), values(n);
  Rcpp::NumericMatrix ab(b + 1, n);
  Interrupts ints;
  band::reduce(A.begin(), n, b, tau.begin(), ints);
  band::extract_band(A.begin(), n, b, ab.begin());
  if (!band::band_values(ab.begin(), n, b, values.begin()))
    throw std::runtime_error("the eigenvalues of the reduced relationship matrix did not converge");
  return Rcpp::List::create(Rcpp::Named("reduced") = A, Rcpp::Named("tau") = tau,
                            Rcpp::Named("band") = ab, Rcpp::Named("values") = values,
                            Rcpp::Named("b") = b);
  END_RCPP
}

// kl_band_apply(reduced, tau, b, Z, trans): Q' Z (trans TRUE) or Q Z.
extern "C" SEXP kl_band_apply(SEXP reduced, SEXP tau, SEXP bw, SEXP Z, SEXP trans) {
  BEGIN_RCPP
  const int n = band::square_order(reduced, "reduced");
  if (TYPEOF(tau) != REALSXP || TYPEOF(Z) != REALSXP) refuse("tau and Z must be double");
  check_dims(Z, Label{"Z"});
  SEXP dz = Rf_getAttrib(Z, R_DimSymbol);
  if (XLENGTH(tau) != n) refuse(msg("tau has ", XLENGTH(tau), " values; expected ", n));
  if (dz == R_NilValue || XLENGTH(dz) != 2 || INTEGER(dz)[0] != n)
    refuse(msg("Z must be a matrix of ", n, " rows"));
  if (TYPEOF(bw) != INTSXP || XLENGTH(bw) != 1 || INTEGER(bw)[0] == NA_INTEGER ||
      INTEGER(bw)[0] < 1)
    refuse("b must be one integer >= 1");
  if (TYPEOF(trans) != LGLSXP || XLENGTH(trans) != 1 || LOGICAL(trans)[0] == NA_LOGICAL)
    refuse("trans must be TRUE or FALSE");
  const int b = INTEGER(bw)[0], nc = INTEGER(dz)[1];
  Rcpp::NumericMatrix out(n, nc);
  std::copy(REAL(Z), REAL(Z) + XLENGTH(Z), out.begin());
  Interrupts ints;
  band::apply_q(REAL(reduced), n, b, REAL(tau), out.begin(), nc, LOGICAL(trans)[0] != 0, ints);
  return out;
  END_RCPP
}

extern "C" {
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
             double* w, double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             size_t, size_t);
}

// kl_eigen_full(K): list(values (ascending), vectors) of the symmetric K by
// LAPACK's divide-and-conquer dsyevd, for the few computations that need the
// eigenvectors (prediction variances on the relationship-matrix route).
extern "C" SEXP kl_eigen_full(SEXP K) {
  BEGIN_RCPP
  const int n = band::square_order(K, "K");
  Rcpp::NumericMatrix U(n, n);
  std::copy(REAL(K), REAL(K) + XLENGTH(K), U.begin());
  Rcpp::NumericVector w(n);
  if (n > 0) {
    int info = 0, lwork = -1, liwork = -1, iw = 0;
    double wq = 0.0;
    dsyevd_("V", "L", &n, U.begin(), &n, w.begin(), &wq, &lwork, &iw, &liwork, &info, 1, 1);
    lwork = static_cast<int>(wq) + 1;
    liwork = iw;
    std::vector<double> work(lwork);
    std::vector<int> iwork(std::max(1, liwork));
    dsyevd_("V", "L", &n, U.begin(), &n, w.begin(), work.data(), &lwork, iwork.data(), &liwork,
            &info, 1, 1);
    if (info != 0) throw std::runtime_error("the eigendecomposition did not converge");
  }
  return Rcpp::List::create(Rcpp::Named("values") = w, Rcpp::Named("vectors") = U);
  END_RCPP
}

// kl_same_values(a, b): whether two double matrices of the same size hold
// the same values bit for bit (attributes aside), for the cache of
// reductions.
extern "C" SEXP kl_same_values(SEXP a, SEXP b) {
  BEGIN_RCPP
  if (TYPEOF(a) != REALSXP || TYPEOF(b) != REALSXP || XLENGTH(a) != XLENGTH(b))
    return Rf_ScalarLogical(FALSE);
  return Rf_ScalarLogical(std::memcmp(REAL(a), REAL(b), sizeof(double) * XLENGTH(a)) == 0);
  END_RCPP
}
