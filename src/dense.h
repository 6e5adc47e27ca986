// dense.h: the dense kernels behind the fast likelihood path.
//
// Everything works on column-major double matrices (arma::mat used as plain
// storage) and reads only the lower triangle of a Cholesky factor.  Small
// matrices - the 2 x 2 and 4 x 4 covariances of twin pairs - are handled by
// plain loops, because a LAPACK call costs more than the arithmetic there;
// larger ones go to the level-3 kernels of blas3.h (R's BLAS or Eigen's,
// whichever is faster on this machine), the largest in blocks with an
// interrupt check between them.
#ifndef KINLIK_DENSE_H
#define KINLIK_DENSE_H

#include "kinlik.h"
#include "blas3.h"

#include <algorithm>
#include <cmath>
#include <limits>

// LAPACK's unblocked routines for the diagonal blocks of the blocked
// algorithms below (the level-3 work between them is in blas3.h).  The
// trailing size_t arguments are the hidden lengths of the character
// arguments in the gfortran calling convention.
extern "C" {
void dsygst_(const int* itype, const char* uplo, const int* n, double* a, const int* lda,
             const double* b, const int* ldb, int* info, size_t);
void dsygs2_(const int* itype, const char* uplo, const int* n, double* a, const int* lda,
             const double* b, const int* ldb, int* info, size_t);
void dtrti2_(const char* uplo, const char* diag, const int* n, double* a, const int* lda,
             int* info, size_t, size_t);
void dlauu2_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
}

namespace kinlik {
namespace dense {

// Up to this order the loops below beat the library calls.
constexpr arma::uword SMALL = 24;

// Large factorisations are made one block column at a time, with an
// interrupt check between the blocks.  The blocks are those of LAPACK's own
// blocked routines (64, the block size its ilaenv gives potrf and sygst), and
// each step is the call sequence of those routines, so with the BLAS kernels
// the results are the ones a single LAPACK call would give (with Eigen's they
// differ by round-off).  A step costs at most about 64 n^2 operations.
constexpr int BLOCK = 64;

// Lower Cholesky factor of the leading n x n part of a (leading dimension
// n), in place, in LAPACK dpotrf's left-looking block order.
inline bool chol_blocked(double* a, int n, Interrupts& ints) {
  for (int j = 0; j < n; j += BLOCK) {
    const int jb = std::min(BLOCK, n - j);
    double* ajj = a + j + static_cast<arma::uword>(j) * n;
    l3::syrk('N', jb, j, -1.0, a + j, n, ajj, n);
    if (!l3::potrf(jb, ajj, n)) return false;
    const int rest = n - j - jb;
    if (rest > 0) {
      double* below = a + j + jb + static_cast<arma::uword>(j) * n;
      l3::gemm('N', 'T', rest, jb, j, -1.0, a + j + jb, n, a + j, n, 1.0, below, n);
      l3::trsm('R', 'T', rest, jb, 1.0, ajj, n, below, n);
    }
    ints.add(2.0 * static_cast<double>(n) * j * jb + 1000.0);
  }
  return true;
}

// Lower Cholesky factor of the symmetric matrix A, in place (only the lower
// triangle is read and written).  False when A is not positive definite.
inline bool chol_lower(arma::mat& A, Interrupts& ints) {
  const arma::uword n = A.n_rows;
  if (n > SMALL) {
    if (n > static_cast<arma::uword>(BLOCK)) return chol_blocked(A.memptr(), static_cast<int>(n), ints);
    const int nn = static_cast<int>(n);
    return l3::potrf(nn, A.memptr(), nn);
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
    l3::trsm('L', trans ? 'T' : 'N', nn, mm, 1.0, L.memptr(), nn, B, nn);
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

// The same without a counter of its own caller: a fresh one, so a large
// factorisation still looks for interrupts between its blocks.
inline bool chol_lower(arma::mat& A) {
  Interrupts ints;
  return chol_lower(A, ints);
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

// A := L^-1 A L^-T on the lower triangle of a symmetric A (leading dimension
// n), in LAPACK dsygst's right-looking block order (itype 1, lower).
inline void congruence_blocked(double* a, const double* b, int n, Interrupts& ints) {
  const int itype = 1;
  for (int k = 0; k < n; k += BLOCK) {
    const int kb = std::min(BLOCK, n - k);
    const arma::uword kk = k + static_cast<arma::uword>(k) * n;
    int info = 0;
    dsygs2_(&itype, "L", &kb, a + kk, &n, b + kk, &n, &info, 1);
    const int rest = n - k - kb;
    if (rest > 0) {
      double* ak = a + kk + kb;                        // A(k+kb:n, k:k+kb)
      const double* bk = b + kk + kb;                  // B(k+kb:n, k:k+kb)
      double* arest = a + kk + kb + static_cast<arma::uword>(kb) * n;  // trailing block
      const double* brest = b + kk + kb + static_cast<arma::uword>(kb) * n;
      l3::trsm('R', 'T', rest, kb, 1.0, b + kk, n, ak, n);
      l3::symm('R', rest, kb, -0.5, a + kk, n, bk, n, ak, n);
      l3::syr2k(rest, kb, -1.0, ak, n, bk, n, arest, n);
      l3::symm('R', rest, kb, -0.5, a + kk, n, bk, n, ak, n);
      l3::trsm('L', 'N', rest, kb, 1.0, brest, n, ak, n);
    }
    ints.add(3.0 * static_cast<double>(rest) * rest * kb + 1000.0);
  }
}

// G := L^-1 K L^-T for a symmetric K, into a full symmetric G.
inline void congruence(const arma::mat& L, const double* K, arma::mat& G, Interrupts& ints) {
  const arma::uword n = L.n_rows;
  G.set_size(n, n);
  std::copy(K, K + n * n, G.memptr());
  if (n == 0) return;
  if (n > SMALL) {
    const int itype = 1, nn = static_cast<int>(n);
    if (n > static_cast<arma::uword>(BLOCK)) {
      congruence_blocked(G.memptr(), L.memptr(), nn, ints);
    } else {
      int info = 0;
      dsygst_(&itype, "L", &nn, G.memptr(), &nn, L.memptr(), &nn, &info, 1);
    }
    symmetrise_lower(G);
    return;
  }
  // L^-1 K, then L^-1 (L^-1 K)^T, which is L^-1 K L^-T since K is symmetric
  solve_lower(L, G.memptr(), n, false);
  arma::inplace_trans(G);
  solve_lower(L, G.memptr(), n, false);
}

inline void congruence(const arma::mat& L, const double* K, arma::mat& G) {
  Interrupts ints;
  congruence(L, K, G, ints);
}

// V^-1 = L^-T L^-1 from the lower Cholesky factor in a (leading dimension
// n), in place on the lower triangle, in LAPACK dpotri's order: dtrtri's
// blocks from the last to the first, then dlauum's from the first.
inline void inverse_blocked(double* a, int n, Interrupts& ints) {
  auto at = [a, n](int r, int c) { return a + r + static_cast<arma::uword>(c) * n; };
  int info = 0;
  for (int j = ((n - 1) / BLOCK) * BLOCK; j >= 0; j -= BLOCK) {
    const int jb = std::min(BLOCK, n - j), rest = n - j - jb;
    if (rest > 0) {
      l3::trmm('N', rest, jb, 1.0, at(j + jb, j + jb), n, at(j + jb, j), n);
      l3::trsm('R', 'N', rest, jb, -1.0, at(j, j), n, at(j + jb, j), n);
    }
    dtrti2_("L", "N", &jb, at(j, j), &n, &info, 1, 1);
    ints.add(static_cast<double>(rest) * rest * jb + 1000.0);
  }
  for (int i = 0; i < n; i += BLOCK) {
    const int ib = std::min(BLOCK, n - i), rest = n - i - ib;
    l3::trmm('T', ib, i, 1.0, at(i, i), n, at(i, 0), n);
    dlauu2_("L", &ib, at(i, i), &n, &info, 1);
    if (rest > 0) {
      l3::gemm('T', 'N', ib, i, rest, 1.0, at(i + ib, i), n, at(i + ib, 0), n, 1.0, at(i, 0), n);
      l3::syrk('T', ib, rest, 1.0, at(i + ib, i), n, at(i, i), n);
    }
    ints.add(2.0 * static_cast<double>(n) * i * ib + 1000.0);
  }
}

// C := A * B; a large product is formed in panels of columns of B, with an
// interrupt check between them.  Each column of a product is a sum over the
// same terms in the same order either way.
inline void multiply(const arma::mat& A, const arma::mat& B, arma::mat& C, Interrupts& ints) {
  const double work = 2.0 * A.n_rows * A.n_cols * B.n_cols;
  // (mismatched shapes go to Armadillo too, for its own size error)
  if (work < Interrupts::EVERY || A.n_rows == 0 || A.n_cols == 0 || B.n_cols == 0 ||
      A.n_cols != B.n_rows) {
    C = A * B;
    ints.add(work);
    return;
  }
  const int m = static_cast<int>(A.n_rows), k = static_cast<int>(A.n_cols);
  const int n = static_cast<int>(B.n_cols);
  arma::mat out(m, n);
  for (int c = 0; c < n; c += BLOCK) {
    const int nb = std::min(BLOCK, n - c);
    l3::gemm('N', 'N', m, nb, k, 1.0, A.memptr(), m, B.colptr(c), k, 0.0, out.colptr(c), m);
    ints.add(2.0 * m * k * nb);
  }
  C.swap(out);
}

// W := V^-1 from the Cholesky factor L of V, full symmetric.
inline void inverse_from_chol(const arma::mat& L, arma::mat& W, Interrupts& ints) {
  const arma::uword n = L.n_rows;
  W = L;
  if (n == 0) return;
  if (n > static_cast<arma::uword>(BLOCK)) {
    inverse_blocked(W.memptr(), static_cast<int>(n), ints);
    symmetrise_lower(W);
    return;
  }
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

inline void inverse_from_chol(const arma::mat& L, arma::mat& W) {
  Interrupts ints;
  inverse_from_chol(L, W, ints);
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
