// cluster.h: the maths of one covariance matrix V that both evaluators use:
// the per-cluster likelihood (likelihood.cpp) and the packed groups, whose
// clusters share one V (packed.cpp).
//
//   V[a, b] = sum_j Sigma_j[trait a, trait b] K_j[a, b],
//
// summed block by block (a block: rows of one trait, columns of one trait),
// residuals y - x' beta, exact symmetry of kernels and of V, the
// log-determinant from the Cholesky factor, and the derivative blocks of the
// congruence route.  Each evaluator keeps only the reading and checking of its
// own inputs and the layout of its own results.
#ifndef KINLIK_CLUSTER_H
#define KINLIK_CLUSTER_H

#include "kinlik.h"
#include "dense.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kinlik {
namespace cluster {

using arma::uword;

constexpr double LOG_2PI = 1.8378770664093453;

// Whether the n x n matrix at a equals its transpose value for value (a NaN
// is unequal to itself, so a matrix holding one is not symmetric).  The
// matrix is compared tile by tile, so that the transposed reads stay in
// cache for large n, and a tile is scanned without a branch per pair.
inline bool symmetric(const double* a, uword n) {
  const uword T = 32;
  for (uword c0 = 0; c0 < n; c0 += T)
    for (uword r0 = c0; r0 < n; r0 += T) {
      const uword c1 = std::min(n, c0 + T), r1 = std::min(n, r0 + T);
      int bad = 0;
      for (uword c = c0; c < c1; ++c)
        for (uword r = std::max(r0, c); r < r1; ++r) bad |= a[r + c * n] != a[c + r * n];
      if (bad) return false;
    }
  return true;
}

// y - x' b for one observation whose p covariates lie `step` values apart.
inline double residual(double y, const double* x, uword step, const double* b, uword p) {
  double fit = 0.0;
  for (uword q = 0; q < p; ++q) fit += x[q * step] * b[q];
  return y - fit;
}

// One block of V: out := sum_j s[j] K_j over nr x nc values, out with leading
// dimension ldv and kernel j read at kern[j] + off with leading dimension
// ldk.  Every element is summed in the order of the kernels,
// 0 + s_0 K_0 + s_1 K_1 + ..., so that both evaluators (and the direct
// route's Armadillo sums) form the same V from the same values.  With
// `lower`, only the rows r >= c of column c are formed (a diagonal block of
// which only the lower triangle is read).
inline void kernel_sum(double* out, uword ldv, const std::vector<const double*>& kern, uword off,
                       uword ldk, const double* s, uword nr, uword nc, bool lower) {
  const size_t J = kern.size();
  for (uword c = 0; c < nc; ++c) {
    double* v = out + c * ldv;
    const uword r0 = lower ? std::min(c, nr) : 0;
    for (uword r = r0; r < nr; ++r) v[r] = 0.0;
    for (size_t j = 0; j < J; ++j) {
      const double* kc = kern[j] + off + c * ldk;
      const double sj = s[j];
      for (uword r = r0; r < nr; ++r) v[r] += kc[r] * sj;
    }
  }
}

// log det V from the lower Cholesky factor L of V.
inline double log_det_chol(const arma::mat& L) {
  double ld = 0.0;
  for (uword i = 0; i < L.n_rows; ++i) ld += std::log(L(i, i));
  return 2.0 * ld;
}

// DW := D W for the m x m derivative matrix D, and quad(i, w_i' D w_i) for
// every column w_i of W.
template <typename Quad>
inline void quadratic_forms(const double* D, const arma::mat& W, arma::mat& DW, Quad quad) {
  const arma::mat Dv(const_cast<double*>(D), W.n_rows, W.n_rows, false, true);
  DW = Dv * W;
  // (the sum arma::dot forms for two columns, without the column objects)
  for (uword i = 0; i < W.n_cols; ++i)
    quad(i, arma::op_dot::direct_dot(W.n_rows, W.colptr(i), DW.colptr(i)));
}

// The derivative blocks of the congruence route, for V = L L', symmetric
// derivative matrices D_k of V and W = V^-1 R with one column w_i per
// cluster that shares V (one for a cluster of its own):
//   G_k = L^-1 D_k L^-T:   tr(V^-1 D_k) = tr G_k,  tr(V^-1 D_k V^-1 D_l) = <G_k, G_l>,
//   Z_k = L^-1 D_k W:      w_i' D_k V^-1 D_l w_i = <z_ik, z_il>,
// so that the covariance block of the Hessian over c clusters is
//   0.5 c <G_k, G_l> - <Z_k, Z_l>.
class Congruence {
 public:
  // Room for K blocks of order m over c clusters; Z() is m x (c K).
  void reset(uword K, uword m, uword c) {
    G_.resize(K);
    Z_.set_size(m, c * K);
    c_ = c;
  }

  // Block k from D_k (m x m, read in place); quad(i, w_i' D_k w_i) for
  // every cluster.  Returns tr(V^-1 D_k).
  template <typename Quad>
  double add(uword k, const arma::mat& L, const double* D, const arma::mat& W, Quad quad,
             Interrupts& ints) {
    dense::congruence(L, D, G_[k], ints);
    arma::mat Zk(Z_.colptr(k * c_), Z_.n_rows, c_, false, true);
    quadratic_forms(D, W, Zk, quad);
    dense::solve_lower(L, Zk.memptr(), c_, false);
    return arma::trace(G_[k]);
  }

  // 0.5 c <G_k, G_l> - <Z_k, Z_l>, c the number of clusters sharing V.
  double hessian(uword k, uword l, double c) const {
    return 0.5 * c * dense::frob(G_[k], G_[l]) -
           arma::op_dot::direct_dot(Z_.n_rows * c_, Z_.colptr(k * c_), Z_.colptr(l * c_));
  }

  // Columns k c ... k c + c - 1 hold Z_k.
  const arma::mat& Z() const { return Z_; }

  // G_0 ... G_{K-1}.
  const std::vector<arma::mat>& G() const { return G_; }

 private:
  std::vector<arma::mat> G_;
  arma::mat Z_;
  uword c_ = 0;
};

}  // namespace cluster
}  // namespace kinlik

#endif
