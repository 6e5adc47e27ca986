// dense.h: the dense kernels behind the fast likelihood path.
//
// Everything works on column-major double matrices (arma::mat used as plain
// storage) and reads only the lower triangle of a Cholesky factor.  Small
// matrices - the 2 x 2 and 4 x 4 covariances of twin pairs - are handled by
// plain loops, because a LAPACK call costs more than the arithmetic there;
// larger ones go to R's BLAS and LAPACK.
#ifndef KINLIK_DENSE_H
#define KINLIK_DENSE_H

#include "kinlik.h"

#include <cmath>
#include <limits>

// Level-3 BLAS and LAPACK routines that Armadillo does not declare itself.
// The trailing size_t arguments are the hidden lengths of the character
// arguments in the gfortran calling convention.
extern "C" {
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, size_t, size_t, size_t, size_t);
void dsygst_(const int* itype, const char* uplo, const int* n, double* a, const int* lda,
             const double* b, const int* ldb, int* info, size_t);
}

namespace kinlik {
namespace dense {

// Up to this order the loops below beat the library calls.
constexpr arma::uword SMALL = 24;

// Lower Cholesky factor of the symmetric matrix A, in place (only the lower
// triangle is read and written).  False when A is not positive definite.
inline bool chol_lower(arma::mat& A) {
  const arma::uword n = A.n_rows;
  if (n > SMALL) {
    char uplo = 'L';
    arma::blas_int nn = static_cast<arma::blas_int>(n), info = 0;
    arma::lapack::potrf(&uplo, &nn, A.memptr(), &nn, &info);
    return info == 0;
  }
  double* a = A.memptr();
  for (arma::uword j = 0; j < n; ++j) {
    double d = a[j + j * n];
    for (arma::uword k = 0; k < j; ++k) d -= a[j + k * n] * a[j + k * n];
    if (!(d > 0.0)) return false;  // also false for NaN
    const double ljj = std::sqrt(d);
    a[j + j * n] = ljj;
    for (arma::uword i = j + 1; i < n; ++i) {
      double s = a[i + j * n];
      for (arma::uword k = 0; k < j; ++k) s -= a[i + k * n] * a[j + k * n];
      a[i + j * n] = s / ljj;
    }
  }
  return true;
}

// B := L^-1 B (trans = false) or B := L^-T B (trans = true), for the m
// columns of B stored with leading dimension n = order of L.
inline void solve_lower(const arma::mat& L, double* B, arma::uword m, bool trans) {
  const arma::uword n = L.n_rows;
  if (n == 0 || m == 0) return;
  if (n > SMALL) {
    const int nn = static_cast<int>(n), mm = static_cast<int>(m);
    const double one = 1.0;
    dtrsm_("L", "L", trans ? "T" : "N", "N", &nn, &mm, &one, L.memptr(), &nn, B, &nn, 1, 1, 1, 1);
    return;
  }
  const double* l = L.memptr();
  for (arma::uword c = 0; c < m; ++c) {
    double* b = B + c * n;
    if (!trans) {
      for (arma::uword i = 0; i < n; ++i) {
        double s = b[i];
        for (arma::uword k = 0; k < i; ++k) s -= l[i + k * n] * b[k];
        b[i] = s / l[i + i * n];
      }
    } else {
      for (arma::uword i = n; i-- > 0;) {
        double s = b[i];
        for (arma::uword k = i + 1; k < n; ++k) s -= l[k + i * n] * b[k];
        b[i] = s / l[i + i * n];
      }
    }
  }
}

// 1-norm of a square matrix: the largest column sum of absolute values.
inline double norm1(const arma::mat& A) {
  double best = 0.0;
  for (arma::uword c = 0; c < A.n_cols; ++c) {
    const double* a = A.colptr(c);
    double s = 0.0;
    for (arma::uword r = 0; r < A.n_rows; ++r) s += std::fabs(a[r]);
    if (s > best || std::isnan(s)) best = s;
  }
  return best;
}

// Whether the solver that the direct route uses would accept the system
// whose Cholesky factor is L: its reciprocal condition estimate must reach
// machine epsilon.  LAPACK's estimate never falls below the true reciprocal
// condition number, so for small orders a cheap lower bound of the latter,
// 1 / (|V|_1 n |L^-1|_F^2), settles most cases without the estimator.
inline bool well_conditioned(const arma::mat& L, double anorm) {
  const arma::uword n = L.n_rows;
  if (n == 0) return true;
  const double eps = std::numeric_limits<double>::epsilon();
  if (!(anorm > 0.0) || !std::isfinite(anorm)) return false;
  if (n <= 8) {
    // |L^-1|_F^2 from the columns of L^-1, by forward substitution
    const double* l = L.memptr();
    double inv[64];
    double fro = 0.0;
    for (arma::uword c = 0; c < n; ++c) {
      for (arma::uword i = 0; i < n; ++i) {
        double s = (i == c) ? 1.0 : 0.0;
        for (arma::uword k = c; k < i; ++k) s -= l[i + k * n] * inv[k];
        inv[i] = (i < c) ? 0.0 : s / l[i + i * n];
        fro += inv[i] * inv[i];
      }
    }
    if (1.0 / (anorm * static_cast<double>(n) * fro) >= eps) return true;
  }
  char uplo = 'L';
  arma::blas_int nn = static_cast<arma::blas_int>(n), info = 0;
  double rcond = 0.0;
  arma::podarray<double> work(3 * n);
  arma::podarray<arma::blas_int> iwork(n);
  arma::lapack::pocon(&uplo, &nn, L.memptr(), &nn, &anorm, &rcond, work.memptr(),
                      iwork.memptr(), &info);
  return info == 0 && rcond >= eps && !std::isnan(rcond);
}

// Copies the lower triangle of A onto its upper triangle.
inline void symmetrise_lower(arma::mat& A) {
  const arma::uword n = A.n_rows;
  for (arma::uword c = 0; c < n; ++c)
    for (arma::uword r = c + 1; r < n; ++r) A(c, r) = A(r, c);
}

// G := L^-1 K L^-T for a symmetric K, into a full symmetric G.
inline void congruence(const arma::mat& L, const double* K, arma::mat& G) {
  const arma::uword n = L.n_rows;
  G.set_size(n, n);
  std::copy(K, K + n * n, G.memptr());
  if (n == 0) return;
  if (n > SMALL) {
    const int itype = 1, nn = static_cast<int>(n);
    int info = 0;
    dsygst_(&itype, "L", &nn, G.memptr(), &nn, L.memptr(), &nn, &info, 1);
    symmetrise_lower(G);
    return;
  }
  // L^-1 K, then L^-1 (L^-1 K)^T, which is L^-1 K L^-T since K is symmetric
  solve_lower(L, G.memptr(), n, false);
  arma::inplace_trans(G);
  solve_lower(L, G.memptr(), n, false);
}

// W := V^-1 from the Cholesky factor L of V, full symmetric.
inline void inverse_from_chol(const arma::mat& L, arma::mat& W) {
  const arma::uword n = L.n_rows;
  W = L;
  if (n == 0) return;
  if (n > SMALL) {
    char uplo = 'L';
    arma::blas_int nn = static_cast<arma::blas_int>(n), info = 0;
    arma::lapack::potri(&uplo, &nn, W.memptr(), &nn, &info);
    symmetrise_lower(W);
    return;
  }
  W.eye(n, n);
  solve_lower(L, W.memptr(), n, false);
  solve_lower(L, W.memptr(), n, true);
}

// sum_ij A(i,j) B(j,i), that is trace(A B), without forming the product.
inline double trace_prod(const arma::mat& A, const arma::mat& B) {
  double s = 0.0;
  for (arma::uword c = 0; c < A.n_cols; ++c)
    for (arma::uword r = 0; r < A.n_rows; ++r) s += A(r, c) * B(c, r);
  return s;
}

// sum_ij A(i,j) B(i,j).
inline double frob(const arma::mat& A, const arma::mat& B) { return arma::dot(A, B); }

}  // namespace dense
}  // namespace kinlik

#endif
