// direct.h: the solves and the log-determinant of the direct route, for
// large clusters, in blocks with an interrupt check between them.
//
// The direct route answers with Armadillo's solve() and log_det(): for one
// cluster of a few thousand, one of those calls is a single LAPACK
// factorisation of several seconds that no interrupt can stop.  For large V
// this file makes the same factorisation itself, in the blocks and with the
// very call sequence of reference LAPACK's dgetrf and dpotrf (as dense.h does
// for the fast route), and the same triangular solves a panel of right-hand
// sides at a time, so that the results are Armadillo's to the last bit.  It
// first takes Armadillo's own decisions: a banded or triangular V, and a
// system whose reciprocal condition falls below machine epsilon (where
// Armadillo warns and turns to an approximate solution), are handed back to
// Armadillo, so that these rare cases keep its output and its warnings -
// and its one uninterruptible call.  One factorisation serves every solve
// with the same V, and the LU factors the log-determinant too.
#ifndef KINLIK_DIRECT_H
#define KINLIK_DIRECT_H

#include "kinlik.h"
#include "dense.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

extern "C" {
void dgetrf2_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dlaswp_(const int* n, double* a, const int* lda, const int* k1, const int* k2,
             const int* ipiv, const int* incx);
}

namespace kinlik {
namespace direct {

using arma::uword;

// Below this order a solve takes a fraction of a second: Armadillo's own.
constexpr uword BLOCKED_MIN = 256;

// LU factors with partial pivoting of the n x n matrix a, in place, in
// reference LAPACK dgetrf's blocks (64 columns, its ilaenv block size) and
// call order.  Returns dgetrf's info.
inline int lu_blocked(double* a, int n, int* ipiv, Interrupts& ints) {
  const int nb = dense::BLOCK;
  const double one = 1.0, mone = -1.0;
  const int inc = 1;
  int info = 0;
  auto at = [a, n](int r, int c) { return a + r + static_cast<uword>(c) * n; };
  for (int j = 0; j < n; j += nb) {
    const int jb = std::min(n - j, nb), rows = n - j;
    int iinfo = 0;
    dgetrf2_(&rows, &jb, at(j, j), &n, ipiv + j, &iinfo);
    if (info == 0 && iinfo > 0) info = iinfo + j;
    for (int i = j; i < std::min(n, j + jb); ++i) ipiv[i] += j;
    const int k1 = j + 1, k2 = j + jb;
    dlaswp_(&j, a, &n, &k1, &k2, ipiv, &inc);
    if (j + jb < n) {
      const int rest = n - j - jb;
      dlaswp_(&rest, at(0, j + jb), &n, &k1, &k2, ipiv, &inc);
      dtrsm_("L", "L", "N", "U", &jb, &rest, &one, at(j, j), &n, at(j, j + jb), &n, 1, 1, 1, 1);
      dgemm_("N", "N", &rest, &rest, &jb, &mone, at(j + jb, j), &n, at(j, j + jb), &n, &one,
             at(j + jb, j + jb), &n, 1, 1);
    }
    ints.add(2.0 * static_cast<double>(n - j) * (n - j) * jb + 1000.0);
  }
  return info;
}

// The solver of the direct route for one V.
class Solver {
 public:
  Solver(const arma::mat& V, Interrupts& ints) : V_(V), ints_(ints) {}

  // out := V^-1 B as Armadillo's solve(V, B) gives it; false where
  // Armadillo itself must answer (a small or special V, a system it calls
  // singular, sizes that do not match).
  bool solve(const arma::mat& B, arma::mat& out) {
    if (!route() || B.n_rows != V_.n_rows) return false;
    if (B.n_cols == 0) {
      out.zeros(V_.n_cols, 0);
      return true;
    }
    if (!(sympd_ ? factor_chol() : factor_lu())) return false;
    if (!(rcond_ >= std::numeric_limits<double>::epsilon())) return false;  // NaN too
    const int n = static_cast<int>(V_.n_rows);
    const double* f = factor_->memptr();
    arma::mat X = B;
    const double one = 1.0;
    const int inc = 1;
    for (uword c = 0; c < X.n_cols; c += dense::BLOCK) {
      const int nb = static_cast<int>(std::min<uword>(dense::BLOCK, X.n_cols - c));
      double* b = X.colptr(c);
      if (sympd_) {  // dpotrs
        dtrsm_("L", "L", "N", "N", &n, &nb, &one, f, &n, b, &n, 1, 1, 1, 1);
        dtrsm_("L", "L", "T", "N", &n, &nb, &one, f, &n, b, &n, 1, 1, 1, 1);
      } else {  // dgetrs
        dlaswp_(&nb, b, &n, &inc, &n, ipiv_.data(), &inc);
        dtrsm_("L", "L", "N", "U", &n, &nb, &one, f, &n, b, &n, 1, 1, 1, 1);
        dtrsm_("L", "U", "N", "N", &n, &nb, &one, f, &n, b, &n, 1, 1, 1, 1);
      }
      ints_.add(2.0 * static_cast<double>(n) * n * nb);
    }
    out.swap(X);
    return true;
  }

  // log |det V| and its sign as Armadillo's log_det() gives them (from the
  // LU factors); false where Armadillo itself must answer.
  bool log_det(double& val, double& sign) {
    const uword n = V_.n_rows;
    if (n < BLOCKED_MIN || !V_.is_square() || V_.is_diagmat() ||
        arma::trimat_helper::is_triu(V_) || arma::trimat_helper::is_tril(V_))
      return false;
    lu();
    const double* d = LU_.memptr();
    const double x0 = d[0];
    int s = x0 < 0.0 ? -1 : +1;
    double v = std::log(x0 < 0.0 ? x0 * -1.0 : x0);
    for (uword i = 1; i < n; ++i) {
      const double x = d[i + i * n];
      s *= x < 0.0 ? -1 : +1;
      v += std::log(x < 0.0 ? x * -1.0 : x);
    }
    for (uword i = 0; i < n; ++i)
      if (static_cast<int>(i) != ipiv_[i] - 1) s *= -1;
    val = v;
    sign = static_cast<double>(s);
    return true;
  }

 private:
  // The solver Armadillo's solve() would choose for V: false for a small,
  // banded or triangular V (left to Armadillo); otherwise sympd_ says
  // whether it tries the Cholesky factor first.
  bool route() {
    if (decided_) return blocked_;
    decided_ = true;
    if (V_.n_rows < BLOCKED_MIN || !V_.is_square()) return blocked_ = false;
    arma::uword KL = 0, KU = 0;
    if (arma::band_helper::is_band(KL, KU, V_, arma::uword(32))) return blocked_ = false;
    if (arma::trimat_helper::is_triu(V_) || arma::trimat_helper::is_tril(V_))
      return blocked_ = false;
    sympd_ = arma::sym_helper::guess_sympd(V_, arma::uword(16));
    return blocked_ = true;
  }

  // Cholesky route (lansy, potrf, pocon on the lower triangle); a V that is
  // not positive definite goes on by the LU route, as Armadillo's does.
  bool factor_chol() {
    if (chol_done_) return true;
    const int n = static_cast<int>(V_.n_rows);
    char norm_id = '1', uplo = 'L';
    arma::blas_int nn = n;
    arma::podarray<double> work(3 * V_.n_rows);
    double* v = const_cast<double*>(V_.memptr());
    const double norm = arma::lapack::lansy(&norm_id, &uplo, &nn, v, &nn, work.memptr());
    C_ = V_;
    if (!dense::chol_blocked(C_.memptr(), n, ints_)) {
      C_.reset();
      sympd_ = false;
      return factor_lu();
    }
    arma::podarray<arma::blas_int> iwork(V_.n_rows);
    arma::blas_int info = 0;
    double rc = 0.0;
    arma::lapack::pocon(&uplo, &nn, C_.memptr(), &nn, &norm, &rc, work.memptr(), iwork.memptr(),
                        &info);
    rcond_ = info == 0 ? rc : 0.0;
    factor_ = &C_;
    chol_done_ = true;
    return true;
  }

  // LU route (lange, getrf, gecon); false for an exactly singular V.
  bool factor_lu() {
    lu();
    if (lu_info_ != 0) return false;
    if (!gecon_done_) {
      char norm_id = '1';
      arma::blas_int nn = static_cast<arma::blas_int>(V_.n_rows), info = 0;
      arma::podarray<double> work(4 * V_.n_rows);
      arma::podarray<arma::blas_int> iwork(V_.n_rows);
      double rc = 0.0;
      arma::lapack::gecon(&norm_id, &nn, LU_.memptr(), &nn, &lu_norm_, &rc, work.memptr(),
                          iwork.memptr(), &info);
      rcond_lu_ = info == 0 ? rc : 0.0;
      gecon_done_ = true;
    }
    rcond_ = rcond_lu_;
    factor_ = &LU_;
    return true;
  }

  // The LU factors and pivots of V, made once.
  void lu() {
    if (lu_done_) return;
    char norm_id = '1';
    arma::blas_int nn = static_cast<arma::blas_int>(V_.n_rows);
    arma::podarray<double> junk(1);
    double* v = const_cast<double*>(V_.memptr());
    lu_norm_ = arma::lapack::lange(&norm_id, &nn, &nn, v, &nn, junk.memptr());
    LU_ = V_;
    ipiv_.assign(V_.n_rows + 2, 0);
    lu_info_ = lu_blocked(LU_.memptr(), static_cast<int>(V_.n_rows), ipiv_.data(), ints_);
    lu_done_ = true;
  }

  const arma::mat& V_;
  Interrupts& ints_;
  bool decided_ = false, blocked_ = false, sympd_ = false;
  bool chol_done_ = false, lu_done_ = false, gecon_done_ = false;
  int lu_info_ = 0;
  double lu_norm_ = 0.0, rcond_ = 0.0, rcond_lu_ = 0.0;
  arma::mat C_, LU_;                 // Cholesky factor, LU factors
  const arma::mat* factor_ = nullptr;  // the one the solves use
  std::vector<int> ipiv_;
};

}  // namespace direct
}  // namespace kinlik

#endif
