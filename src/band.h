// band.h: symmetric band matrices in LAPACK's lower band storage, and the
// few operations that the relationship-matrix route needs on them: the
// product with a block of vectors, the Cholesky factor of a B + g I and the
// solves with it.
//
// A relationship matrix K (n x n) is reduced once to B = Q' K Q, with B of
// bandwidth b and Q orthogonal (band_reduce.cpp).  Every likelihood
// evaluation then works with B and the data Q'[y X]: a covariance
// sum_t (a_t B + g_t I) costs a band factorisation of O(n b^2) instead of a
// dense one of O(n^3).
#ifndef KINLIK_BAND_H
#define KINLIK_BAND_H

#include "kinlik.h"

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
void dpbtrf_(const char* uplo, const int* n, const int* kd, double* ab, const int* ldab,
             int* info, size_t);
void dpbtrs_(const char* uplo, const int* n, const int* kd, const int* nrhs, const double* ab,
             const int* ldab, double* b, const int* ldb, int* info, size_t);
}

namespace kinlik {
namespace band {

// A symmetric band matrix: element (i, j), j <= i <= j + b, at
// ab[(i - j) + j (b + 1)].
struct Band {
  int n = 0, b = 0;
  const double* ab = nullptr;
  int ld() const { return b + 1; }
};

// The order of the square double matrix x, or a refusal naming it (`name`)
// and the sizes found.
inline int square_order(SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP) refuse(msg(name, " must be a double matrix"));
  check_dims(x, Label{name});
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue || XLENGTH(dim) != 2)
    refuse(msg(name, " must be a square matrix; it has no dimensions of length 2"));
  if (INTEGER(dim)[0] != INTEGER(dim)[1])
    refuse(msg(name, " must be a square matrix; it is ", INTEGER(dim)[0], " x ", INTEGER(dim)[1]));
  return INTEGER(dim)[0];
}

// Y := B X for the ncol columns of X and Y (leading dimension n).
inline void multiply(const Band& B, const double* x, double* y, int ncol) {
  const int n = B.n, b = B.b, ld = b + 1;
  for (int c = 0; c < ncol; ++c) {
    const double* xc = x + static_cast<size_t>(c) * n;
    double* yc = y + static_cast<size_t>(c) * n;
    std::fill(yc, yc + n, 0.0);
    for (int j = 0; j < n; ++j) {
      const double* col = B.ab + static_cast<size_t>(j) * ld;
      const int last = std::min(n - 1, j + b);
      double s = col[0] * xc[j];
      const double xj = xc[j];
      for (int i = j + 1; i <= last; ++i) {
        const double v = col[i - j];
        s += v * xc[i];
        yc[i] += v * xj;
      }
      yc[j] += s;
    }
  }
}

// The lower Cholesky factor of a B + g I, in band storage.
class Factor {
 public:
  // False when a B + g I is not positive definite.
  bool factor(const Band& B, double a, double g) {
    n_ = B.n;
    b_ = B.b;
    const size_t len = static_cast<size_t>(b_ + 1) * n_;
    f_.resize(len);
    for (size_t e = 0; e < len; ++e) f_[e] = a * B.ab[e];
    for (int j = 0; j < n_; ++j) f_[static_cast<size_t>(j) * (b_ + 1)] += g;
    int info = 0, ld = b_ + 1;
    if (n_ > 0) dpbtrf_("L", &n_, &b_, f_.data(), &ld, &info, 1);
    ok_ = info == 0;
    return ok_;
  }
  // log det of a B + g I
  double logdet() const {
    double s = 0.0;
    for (int j = 0; j < n_; ++j) s += std::log(f_[static_cast<size_t>(j) * (b_ + 1)]);
    return 2.0 * s;
  }
  // X := (a B + g I)^-1 X for ncol columns of length n
  void solve(double* x, int ncol) const {
    if (n_ == 0 || ncol == 0) return;
    int info = 0, ld = b_ + 1, nn = n_, nc = ncol;
    dpbtrs_("L", &nn, &b_, &nc, f_.data(), &ld, x, &nn, &info, 1);
  }
  // x := L x (the lower factor times one vector), for draws with this
  // covariance
  void lower_times(double* x) const {
    const int ld = b_ + 1;
    for (int i = n_ - 1; i >= 0; --i) {
      double s = 0.0;
      const int first = std::max(0, i - b_);
      for (int j = first; j <= i; ++j) s += f_[(i - j) + static_cast<size_t>(j) * ld] * x[j];
      x[i] = s;
    }
  }

 private:
  int n_ = 0;
  int b_ = 0;
  bool ok_ = false;
  std::vector<double> f_;
};

}  // namespace band
}  // namespace kinlik

#endif
