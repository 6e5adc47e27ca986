// packed.cpp: log-likelihood, gradient, Hessian and per-cluster scores of the
// multivariate model over packed groups of clusters.
//
// A group holds c clusters that share their kernels and their pattern of
// observed values, so they share one covariance matrix
//   V[a, b] = sum_j Sigma_j[trait a, trait b] K_j[a, b]
// and one Cholesky factor L.  With R = Y - Z beta (m x c), W = V^-1 R and
// S = W W', the covariance parts of the gradient and Hessian are sums over
// the group of m x m matrices; only the terms with the design need the
// clusters one by one.
//
// The entry point reads every R object once, checks it, and keeps plain
// pointers; the arithmetic below never looks at an R object again.
#include "kinlik.h"
#include "dense.h"
#include "cluster.h"
#include "readers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kinlik {
namespace packed {

using arma::uword;
using cluster::LOG_2PI;
using namespace readers;

// Groups up to this order, or with at least as many clusters as
// observations, go by the explicit inverse: P D_k and S D_k cost m^3 per
// parameter once per group, and each cluster then needs only a few
// m-vector operations.  Larger groups with few clusters (a pedigree) go by
// G_k = L^-1 D_k L^-T, one dsygst per parameter, as the single-cluster
// derivatives do.
constexpr uword EXPLICIT_MAX = 64;

// The design cross-product C = X X' of a group is (p m) x (p m); above this
// order H_bb is summed from L^-1 Z cluster by cluster instead.
constexpr uword CROSS_MAX = 512;

// Up to this order of p m the design cross-products are summed by loops.
constexpr uword CROSS_LOOPS = 16;

// Groups up to this order form W = V^-1 R from the explicit inverse.
constexpr uword TINY = 4;

// Clusters per batch when the design is solved against L cluster by cluster.
constexpr uword BATCH = 256;

// ---------------------------------------------------------------------------
// Reading and checking.

// One group as pointers into R's storage.
struct Group {
  uword m = 0, c = 0;
  const double* y = nullptr;      // m x c
  const double* x = nullptr;      // p x (m c)
  const int* trait = nullptr;     // m, 1-based
  const int* cluster = nullptr;   // c, 1-based
  std::vector<const double*> kern;  // J of m x m
  std::vector<arma::mat> own;       // symmetrised copies of kernels off by round-off
  const double* kdiag = nullptr;  // J x c, or null
};

struct Model {
  uword p = 0, T = 0, J = 0, nth = 0, K = 0, P = 0;
  const double* beta = nullptr;   // p x T
  std::vector<double> sig;        // J of T x T, full symmetric from the lower triangle
  std::vector<Group> groups;
  int what = 0;
  R_xlen_t nclusters = 0;
  std::vector<uword> vech;        // T x T: index of the (unordered) trait pair in vech order
};

static void read_beta_sigma(SEXP beta, SEXP sigma, Model& md) {
  R_xlen_t p, T;
  read_beta(beta, p, T);
  const R_xlen_t J = sigma_length(sigma);
  // every count below is bounded by P, and P^2 by the check
  const double dT = static_cast<double>(T);
  const double P = static_cast<double>(p) * dT + static_cast<double>(J) * dT * (dT + 1) / 2;
  auto what = [&] {
    return msg("beta is ", p, " x ", T, " and sigma has ", J, " elements: the Hessian");
  };
  need_room(P, P, what);
  need_backing(P * P, what);
  need_finite(REAL(beta), XLENGTH(beta), "beta");
  md.p = static_cast<uword>(p);
  md.T = static_cast<uword>(T);
  md.beta = REAL(beta);
  md.J = static_cast<uword>(J);
  md.nth = md.T * (md.T + 1) / 2;
  md.K = md.J * md.nth;
  md.P = md.p * md.T + md.K;
  read_sigma(sigma, md.T, md.sig);
  md.vech = vech_table(md.T);
}

// Kernel j of group g.  Kernels are read as symmetric matrices: asymmetry of
// round-off size (up to 1e-8 of the largest entry, what data preparation
// accepts) is removed by averaging K and K' in a copy; more is refused.  The
// scan for exact symmetry only flags a kernel (a NaN is unequal to itself);
// a flagged one is then examined.  Infinite values in both triangles are
// found after the arithmetic, where they make V singular or the
// log-likelihood non-finite.
static void read_kernel(SEXP k, R_xlen_t g, uword j, const Model& md, Group& G) {
  const std::string name = msg("groups[[", g + 1, "]]$kern[[", j + 1, "]]");
  const R_xlen_t m = static_cast<R_xlen_t>(G.m);
  R_xlen_t nr, nc;
  matrix_dims(k, REALSXP, name, nr, nc);
  need_dims(name, nr, nc, m, m, "m x m for the m x c y");
  const double* v = REAL(k);
  G.kern[j] = v;
  if (cluster::symmetric(v, G.m)) return;
  need_finite(v, XLENGTH(k), name);
  double asym = 0.0, scale = 0.0;
  R_xlen_t ia = 0, ib = 0;
  for (R_xlen_t b = 0; b < m; ++b)
    for (R_xlen_t a = b; a < m; ++a) {
      const double lo = v[a + b * m], up = v[b + a * m];
      const double d = std::fabs(lo - up);
      scale = std::max(scale, std::max(std::fabs(lo), std::fabs(up)));
      if (d > asym) {
        asym = d;
        ia = a;
        ib = b;
      }
    }
  if (asym == 0.0) return;
  if (asym > 1e-8 * scale)
    refuse(msg(name, " is not symmetric: [", ia + 1, ", ", ib + 1, "] is ", v[ia + ib * m],
               " and [", ib + 1, ", ", ia + 1, "] is ", v[ib + ia * m]));
  if (G.own.empty()) G.own.resize(md.J);  // never resized again: kern points into it
  arma::mat& S = G.own[j];
  S.set_size(m, m);
  for (R_xlen_t b = 0; b < m; ++b)
    for (R_xlen_t a = 0; a < m; ++a) S[a + b * m] = 0.5 * (v[a + b * m] + v[b + a * m]);
  G.kern[j] = S.memptr();
}

static void read_group(SEXP gr, R_xlen_t g, Model& md, Group& G) {
  if (TYPEOF(gr) != VECSXP)
    refuse(msg("groups[[", g + 1, "]] is of type ", type_name(gr), "; a list is needed"));
  R_xlen_t m, c, nr, nc;
  SEXP y = need_elt(gr, g, "y");
  matrix_dims(y, REALSXP, group_name(g, "y"), m, c);
  G.m = m;
  G.c = c;
  G.y = REAL(y);

  SEXP x = need_elt(gr, g, "x");
  matrix_dims(x, REALSXP, group_name(g, "x"), nr, nc);
  need_dims(group_name(g, "x"), nr, nc, md.p, static_cast<double>(m) * c,
            "p = nrow(beta) rows, m * c columns for the m x c y");
  G.x = REAL(x);

  G.trait = need_ints(gr, g, "trait", m, "m", " (the rows of y)");
  for (R_xlen_t a = 0; a < m; ++a)
    if (G.trait[a] < 1 || static_cast<uword>(G.trait[a]) > md.T)
      refuse(msg(group_name(g, "trait"), "[", a + 1, "] is ",
                 G.trait[a] == NA_INTEGER ? std::string("NA") : msg(G.trait[a]),
                 "; traits are 1..", md.T, " (the columns of beta)"));

  G.cluster = need_ints(gr, g, "cluster", c, "c", " (the columns of y)");
  // the indices are read only for the scores; otherwise any positive value will do
  const bool bounded = md.what >= 3 || md.nclusters > 0;
  for (R_xlen_t i = 0; i < c; ++i) {
    const int k = G.cluster[i];
    if (k < 1 || (bounded && k > md.nclusters))
      refuse(msg(group_name(g, "cluster"), "[", i + 1, "] is ",
                 k == NA_INTEGER ? std::string("NA") : msg(k), "; clusters are 1..",
                 md.nclusters, " (nclusters)"));
  }

  SEXP kd = named(gr, "kdiag");
  if (kd != R_NilValue) {
    matrix_dims(kd, REALSXP, group_name(g, "kdiag"), nr, nc);
    if (m != 1)
      refuse(msg(group_name(g, "kdiag"), " is given but y has m = ", m,
                 " rows; per-cluster kernel values need m = 1"));
    need_dims(group_name(g, "kdiag"), nr, nc, md.J, c, "J = length(sigma) rows, c columns");
    need_finite(REAL(kd), XLENGTH(kd), group_name(g, "kdiag"));
    G.kdiag = REAL(kd);
    return;
  }
  SEXP kern = need_elt(gr, g, "kern");
  if (TYPEOF(kern) != VECSXP)
    refuse(msg(group_name(g, "kern"), " is of type ", type_name(kern),
               "; a list of J = length(sigma) matrices is needed"));
  if (static_cast<uword>(XLENGTH(kern)) != md.J)
    refuse(msg(group_name(g, "kern"), " has ", XLENGTH(kern), " element",
               XLENGTH(kern) == 1 ? "" : "s", "; expected J = ", md.J, " (the length of sigma)"));
  G.kern.resize(md.J);
  for (uword j = 0; j < md.J; ++j) read_kernel(VECTOR_ELT(kern, j), g, j, md, G);
}

// ---------------------------------------------------------------------------
// Arithmetic.

struct Result {
  double ll = 0.0;
  arma::vec g;
  arma::mat H, scores;
  bool singular = false;
};

// Parameter index of Sigma_j's element for the trait pair (ta, tb), 0-based.
static inline uword sig_index(const Model& md, uword j, uword ta, uword tb) {
  return md.p * md.T + j * md.nth + md.vech[ta + tb * md.T];
}

// R := Y - Z beta; Z holds x's column of each observation in the coefficient
// block of its trait.  y, R and the columns of x share one flat index.
static void residuals(const Model& md, const Group& G, arma::mat& R) {
  const uword m = G.m, c = G.c, p = md.p;
  R.set_size(m, c);
  double* r = R.memptr();
  for (uword i = 0; i < c; ++i)
    for (uword a = 0; a < m; ++a) {
      const uword col = i * m + a;
      r[col] = cluster::residual(G.y[col], G.x + p * col, 1, md.beta + p * (G.trait[a] - 1), p);
    }
}

// D_k of the pair index q of component j: K_j where the traits of (a, b)
// are the pair, 0 elsewhere.
static void pattern(const Group& G, const std::vector<uword>& pk, uword j,
                    uword q, arma::mat& D) {
  const uword m = G.m;
  D.set_size(m, m);
  const double* k = G.kern[j];
  double* d = D.memptr();
  for (uword e = 0; e < m * m; ++e) d[e] = pk[e] == q ? k[e] : 0.0;
}

// g_beta (and the beta part of the scores) from W: sum_i Z_i' w_i.
static void beta_gradient(const Model& md, const Group& G, const arma::mat& W, Result& res) {
  const uword m = G.m, c = G.c, p = md.p;
  if (p == 0) return;
  const double* w = W.memptr();
  double* gb = res.g.memptr();
  const bool sc = md.what >= 3;
  for (uword i = 0; i < c; ++i) {
    double* s = sc ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
    for (uword a = 0; a < m; ++a) {
      const uword col = i * m + a;
      const double* xc = G.x + p * col;
      const uword off = p * (G.trait[a] - 1);
      const double wa = w[col];
      for (uword q = 0; q < p; ++q) gb[off + q] += xc[q] * wa;
      if (sc)
        for (uword q = 0; q < p; ++q) s[off + q] += xc[q] * wa;
    }
  }
}

// Scores of the covariance parameters: 0.5 (w_i' D_k w_i - tr(P D_k)) for
// cluster i, with tr(P D_k) given.  w' D_k w is a sum over the non-zero
// kernel elements of the lower triangle (off-diagonal ones counted twice),
// listed once per group so that the loop over clusters is a short, flat one.
static void sigma_scores(const Model& md, const Group& G, const std::vector<uword>& pk,
                         const arma::mat& W, const std::vector<double>& trPD, Result& res) {
  const uword m = G.m, c = G.c, base = md.p * md.T;
  struct Term { uword k, a, b; double v; };
  std::vector<Term> terms;
  for (uword j = 0; j < md.J; ++j)
    for (uword b = 0; b < m; ++b)
      for (uword a = b; a < m; ++a) {
        const double v = G.kern[j][a + b * m];
        if (v != 0.0) terms.push_back({j * md.nth + pk[a + b * m], a, b, a == b ? 0.5 * v : v});
      }
  std::vector<double> half(md.K);
  for (uword k = 0; k < md.K; ++k) half[k] = 0.5 * trPD[k];
  const Term* t0 = terms.data();
  const Term* t1 = t0 + terms.size();
  for (uword i = 0; i < c; ++i) {
    const double* w = W.colptr(i);
    double* s = res.scores.colptr(G.cluster[i] - 1) + base;
    for (uword k = 0; k < md.K; ++k) s[k] -= half[k];
    for (const Term* t = t0; t != t1; ++t) s[t->k] += t->v * w[t->a] * w[t->b];
  }
}

// H_bb -= sum_i (L^-1 Z_i)' (L^-1 Z_i) and, with the congruence blocks cg
// (z_ik = L^-1 D_k w_i), H_bk -= sum_i (L^-1 Z_i)' z_ik, a batch of clusters
// at a time.
static void beta_blocks_by_cluster(const Model& md, const Group& G, const arma::mat& L,
                                   const cluster::Congruence* cg, Result& res) {
  const uword m = G.m, c = G.c, p = md.p, pT = md.p * md.T, base = pT;
  if (p == 0) return;
  arma::mat Z, Zt;
  // a batch of clusters holds at most 2^24 values (128 MiB)
  const double per = static_cast<double>(m) * pT;
  const uword batch = static_cast<uword>(std::max(1.0, std::min<double>(BATCH, 16777216.0 / per)));
  need_room(per, 1.0, [&] {
    return msg("beta is ", p, " x ", md.T, " and a group has ", m,
               " observations: the design of one cluster");
  });
  for (uword i0 = 0; i0 < c; i0 += batch) {
    const uword nb = std::min<uword>(batch, c - i0);
    Z.zeros(m, pT * nb);
    for (uword i = 0; i < nb; ++i)
      for (uword a = 0; a < m; ++a) {
        const double* xc = G.x + p * ((i0 + i) * m + a);
        const uword off = i * pT + p * (G.trait[a] - 1);
        for (uword q = 0; q < p; ++q) Z(a, off + q) = xc[q];
      }
    dense::solve_lower(L, Z.memptr(), pT * nb, false);
    for (uword i = 0; i < nb; ++i) {
      Zt = Z.cols(i * pT, i * pT + pT - 1);
      res.H.submat(0, 0, pT - 1, pT - 1) -= Zt.t() * Zt;
      if (cg)
        for (uword k = 0; k < md.K; ++k) {
          const arma::vec hb = Zt.t() * cg->Z().col(k * c + i0 + i);
          res.H.submat(0, base + k, pT - 1, base + k) -= hb;
        }
    }
    if (m > EXPLICIT_MAX) Rcpp::checkUserInterrupt();
  }
}

// Covariance parameters of a group by the explicit inverse P.
static void group_explicit(const Model& md, const Group& G, const arma::mat& L,
                           arma::mat& P, const std::vector<uword>& pk, const arma::mat& W,
                           double c, Result& res) {
  const uword m = G.m, p = md.p, pT = p * md.T, base = pT, K = md.K;
  if (P.n_rows != m) dense::inverse_from_chol(L, P);
  // S = sum_i w_i w_i'
  arma::mat S(m, m, arma::fill::zeros);
  if (m <= dense::SMALL) {
    const double* w = W.memptr();
    for (uword i = 0; i < G.c; ++i, w += m)
      for (uword b = 0; b < m; ++b)
        for (uword a = b; a < m; ++a) S(a, b) += w[a] * w[b];
    dense::symmetrise_lower(S);
  } else {
    S = W * W.t();
  }
  // g_k = 0.5 (tr(D_k S) - c tr(P D_k)): element-wise sums over the pattern
  std::vector<double> trPD(K, 0.0);
  for (uword j = 0; j < md.J; ++j) {
    const double* k = G.kern[j];
    for (uword e = 0; e < m * m; ++e) {
      const uword q = j * md.nth + pk[e];
      res.g[base + q] += 0.5 * k[e] * S[e];
      trPD[q] += k[e] * P[e];
    }
  }
  for (uword q = 0; q < K; ++q) res.g[base + q] -= 0.5 * c * trPD[q];
  if (md.what >= 3) sigma_scores(md, G, pk, W, trPD, res);
  if (md.what < 2) return;

  // E_k = P D_k, F_k = S D_k:
  //   tr(P D_k P D_l) = tr(E_k E_l),  sum_i w_i' D_k P D_l w_i = tr(E_l F_k)
  auto what = [&] {
    return msg("sigma has ", md.J, " elements, beta ", md.T, " columns and a group ", m,
               " observations: the derivative blocks of the group");
  };
  need_cells(2.0 * K * m * m, what);
  need_blocks(static_cast<double>(K), 2.0 * m * m, [&] { return distinct(G.kern) * md.nth; },
              what);
  std::vector<arma::mat> E(K), F(K);
  arma::mat D;
  for (uword j = 0; j < md.J; ++j)
    for (uword q = 0; q < md.nth; ++q) {
      pattern(G, pk, j, q, D);
      E[j * md.nth + q] = P * D;
      F[j * md.nth + q] = S * D;
      if (m > EXPLICIT_MAX) Rcpp::checkUserInterrupt();
    }
  for (uword k = 0; k < K; ++k)
    for (uword l = k; l < K; ++l) {
      const double h = 0.5 * c * dense::trace_prod(E[k], E[l]) - dense::trace_prod(E[l], F[k]);
      res.H(base + k, base + l) += h;
      if (l != k) res.H(base + l, base + k) += h;
    }
  if (p == 0) return;

  // H_bk = -sum_i Z_i' E_k w_i = -sum_{a in t} sum_b E_k[a, b] Cxw[q + p a, b],
  // Cxw = sum_i x_i w_i' with x_i the p m values of cluster i
  const uword pm = p * m;
  const arma::mat Xv(const_cast<double*>(G.x), pm, G.c, false, true);
  arma::mat Cxw, C;
  if (pm <= CROSS_LOOPS) {
    // one pass over the clusters for both cross-products; the library calls
    // would stream the design once per column of the result
    const bool cross = md.what >= 2 && pm <= CROSS_MAX;
    Cxw.zeros(pm, m);
    if (cross) C.zeros(pm, pm);
    const double* xi = G.x;
    const double* wi = W.memptr();
    double* cw = Cxw.memptr();
    double* cc = C.memptr();
    for (uword i = 0; i < G.c; ++i, xi += pm, wi += m) {
      for (uword b = 0; b < m; ++b)
        for (uword r = 0; r < pm; ++r) cw[r + b * pm] += xi[r] * wi[b];
      if (cross)
        for (uword s2 = 0; s2 < pm; ++s2)
          for (uword r = s2; r < pm; ++r) cc[r + s2 * pm] += xi[r] * xi[s2];
    }
    if (cross) dense::symmetrise_lower(C);
  } else {
    Cxw = Xv * W.t();
    if (pm <= CROSS_MAX) C = Xv * Xv.t();
  }
  for (uword k = 0; k < K; ++k) {
    const arma::mat& Ek = E[k];
    for (uword b = 0; b < m; ++b)
      for (uword a = 0; a < m; ++a) {
        const double e = Ek(a, b);
        if (e == 0.0) continue;
        const uword off = p * (G.trait[a] - 1);
        const double* cx = Cxw.colptr(b) + p * a;
        for (uword q = 0; q < p; ++q) res.H(off + q, base + k) -= e * cx[q];
      }
  }

  // H_bb = -sum_i Z_i' P Z_i = -sum_{a in t, b in u} P[a, b] C[q + p a, q' + p b]
  if (pm > CROSS_MAX) {
    beta_blocks_by_cluster(md, G, L, nullptr, res);
    return;
  }
  for (uword b = 0; b < m; ++b) {
    const uword offb = p * (G.trait[b] - 1);
    for (uword a = 0; a < m; ++a) {
      const double pab = P(a, b);
      const uword offa = p * (G.trait[a] - 1);
      for (uword q2 = 0; q2 < p; ++q2) {
        const double* cc = C.colptr(q2 + p * b) + p * a;
        double* h = res.H.colptr(offb + q2) + offa;
        for (uword q = 0; q < p; ++q) h[q] -= pab * cc[q];
      }
    }
  }
}

// Covariance parameters of a large group with few clusters, by
// G_k = L^-1 D_k L^-T: tr(P D_k) = tr G_k, tr(P D_k P D_l) = <G_k, G_l>,
// and with z_ik = L^-1 D_k w_i, w_i' D_k P D_l w_i = z_ik' z_il.
static void group_congruence(const Model& md, const Group& G, const arma::mat& L,
                             const std::vector<uword>& pk, const arma::mat& W, double c,
                             Result& res) {
  const uword m = G.m, base = md.p * md.T, K = md.K;
  arma::mat D, DW, P;
  const bool second = md.what >= 2;
  if (!second) dense::inverse_from_chol(L, P);  // traces without the K dsygst calls
  cluster::Congruence cg;
  if (second) {
    auto what = [&] {
      return msg("sigma has ", md.J, " elements, beta ", md.T, " columns and a group ", m,
                 " observations: the derivative blocks of the group");
    };
    need_cells(static_cast<double>(K) * m * (m + G.c), what);
    // kernels that are one shared object back one kernel's blocks
    need_blocks(static_cast<double>(K), static_cast<double>(m) * (m + G.c),
                [&] { return distinct(G.kern) * md.nth; }, what);
    cg.reset(K, m, G.c);
  }
  Interrupts ints;
  for (uword j = 0; j < md.J; ++j)
    for (uword q = 0; q < md.nth; ++q) {
      const uword k = j * md.nth + q;
      // one trait: D_k is the kernel itself, read in place
      const double* dk = G.kern[j];
      if (md.T > 1) {
        pattern(G, pk, j, q, D);
        dk = D.memptr();
      }
      double qsum = 0.0;
      auto quad = [&](uword i, double wdw) {
        qsum += wdw;
        if (md.what >= 3) res.scores(base + k, G.cluster[i] - 1) += 0.5 * wdw;
      };
      double trPD;
      if (second) {
        trPD = cg.add(k, L, dk, W, quad, ints);
        Rcpp::checkUserInterrupt();
      } else {
        cluster::quadratic_forms(dk, W, DW, quad);
        trPD = dense::frob(P, arma::mat(const_cast<double*>(dk), m, m, false, true));
      }
      res.g[base + k] += 0.5 * (qsum - c * trPD);
      if (md.what >= 3)
        for (uword i = 0; i < G.c; ++i)
          res.scores(base + k, G.cluster[i] - 1) -= 0.5 * trPD;
    }
  if (!second) return;
  for (uword k = 0; k < K; ++k)
    for (uword l = k; l < K; ++l) {
      const double h = cg.hessian(k, l, c);
      res.H(base + k, base + l) += h;
      if (l != k) res.H(base + l, base + k) += h;
    }
  beta_blocks_by_cluster(md, G, L, &cg, res);
}

// A group of observations that are clusters of their own (m = 1) with
// kernel values per cluster: v_i = sum_j Sigma_j[t, t] kdiag[j, i].  Only the
// variances of the group's trait t move v_i.
static bool group_diagonal(const Model& md, const Group& G, Result& res) {
  const uword p = md.p, J = md.J, c = G.c;
  const uword t = G.trait[0] - 1;
  const double* b = md.beta + p * t;
  const uword off = p * t;
  std::vector<uword> idx(J);
  std::vector<double> s(J);
  for (uword j = 0; j < J; ++j) {
    idx[j] = sig_index(md, j, t, t);
    s[j] = md.sig[j * md.T * md.T + t + t * md.T];
  }
  double acc = 0.0;
  for (uword i = 0; i < c; ++i) {
    const double* kd = G.kdiag + J * i;
    double v = 0.0;
    for (uword j = 0; j < J; ++j) v += s[j] * kd[j];
    if (!(v > 0.0)) return false;
    const double* xc = G.x + p * i;
    const double r = cluster::residual(G.y[i], xc, 1, b, p), iv = 1.0 / v, w = r * iv;
    acc += std::log(v) + r * w;
    if (md.what < 1) continue;
    double* sc = md.what >= 3 ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
    for (uword q = 0; q < p; ++q) {
      res.g[off + q] += xc[q] * w;
      if (sc) sc[off + q] += xc[q] * w;
    }
    for (uword j = 0; j < J; ++j) {
      const double gj = 0.5 * kd[j] * (w * w - iv);
      res.g[idx[j]] += gj;
      if (sc) sc[idx[j]] += gj;
    }
    if (md.what < 2) continue;
    for (uword q2 = 0; q2 < p; ++q2)
      for (uword q = 0; q < p; ++q) res.H(off + q, off + q2) -= xc[q] * xc[q2] * iv;
    for (uword j = 0; j < J; ++j) {
      const double e = iv * kd[j] * w;
      for (uword q = 0; q < p; ++q) res.H(off + q, idx[j]) -= xc[q] * e;
      for (uword l = 0; l < J; ++l)
        res.H(idx[j], idx[l]) += kd[j] * kd[l] * iv * (0.5 * iv - w * w);
    }
  }
  res.ll -= 0.5 * (static_cast<double>(c) * LOG_2PI + acc);
  return true;
}

// The lower triangle of the group's V (nothing reads the upper one of V or
// of its factor), one block of rows of one trait and columns of one trait
// at a time: a run of consecutive observations of one trait is a block.
static void lower_V(const Model& md, const Group& G, arma::mat& V) {
  const uword m = G.m;
  V.set_size(m, m);
  double* v = V.memptr();
  if (md.T == 1) {
    cluster::kernel_sum(v, m, G.kern, 0, m, md.sig.data(), m, m, true);
    return;
  }
  std::vector<uword> run;  // first observation of every run, then m
  for (uword a = 0; a < m; ++a)
    if (a == 0 || G.trait[a] != G.trait[a - 1]) run.push_back(a);
  run.push_back(m);
  std::vector<double> s(md.J);
  for (size_t B = 0; B + 1 < run.size(); ++B)
    for (size_t A = B; A + 1 < run.size(); ++A) {
      const uword ta = G.trait[run[A]] - 1, tb = G.trait[run[B]] - 1;
      for (uword j = 0; j < md.J; ++j) s[j] = md.sig[j * md.T * md.T + ta + tb * md.T];
      const uword off = run[A] + run[B] * m;
      cluster::kernel_sum(v + off, m, G.kern, off, m, s.data(), run[A + 1] - run[A],
                          run[B + 1] - run[B], A == B);
    }
}

// One group; false when its V is not positive definite.
static bool group_eval(const Model& md, const Group& G, Result& res) {
  const uword m = G.m, c = G.c;
  if (m == 0 || c == 0) return true;
  if (G.kdiag) return group_diagonal(md, G, res);
  const bool explicit_route = m <= EXPLICIT_MAX || c >= m;
  // pair index of the traits of every (a, b); one trait by the congruence
  // route does not need it
  std::vector<uword> pk;
  if (md.T > 1 || explicit_route) {
    pk.resize(m * m);
    for (uword b = 0; b < m; ++b)
      for (uword a = 0; a < m; ++a)
        pk[a + b * m] = md.vech[(G.trait[a] - 1) + (G.trait[b] - 1) * md.T];
  }
  arma::mat L;
  lower_V(md, G, L);
  if (!dense::chol_lower(L)) return false;
  if (m > EXPLICIT_MAX) Rcpp::checkUserInterrupt();
  const double ldet = cluster::log_det_chol(L);
  arma::mat W, P;
  double rr = 0.0;
  if (m <= TINY) {
    // twin-sized V: W = P R by m x m products, and r' V^-1 r = r' w, without
    // the divisions of two triangular solves per cluster
    arma::mat R;
    residuals(md, G, R);
    dense::inverse_from_chol(L, P);
    W.set_size(m, c);
    const double* pp = P.memptr();
    const double* r = R.memptr();
    double* w = W.memptr();
    for (uword i = 0; i < c; ++i, r += m, w += m)
      for (uword a = 0; a < m; ++a) {
        double s = 0.0;
        for (uword b = 0; b < m; ++b) s += pp[a + b * m] * r[b];
        w[a] = s;
        rr += r[a] * s;
      }
  } else {
    residuals(md, G, W);
    dense::solve_lower(L, W.memptr(), c, false);
    rr = arma::dot(W, W);
  }
  const double cd = static_cast<double>(c);
  res.ll -= 0.5 * (cd * static_cast<double>(m) * LOG_2PI + cd * ldet + rr);
  if (md.what < 1) return true;
  if (m > TINY) dense::solve_lower(L, W.memptr(), c, true);  // W = V^-1 R
  beta_gradient(md, G, W, res);
  if (explicit_route)
    group_explicit(md, G, L, P, pk, W, cd, res);
  else
    group_congruence(md, G, L, pk, W, cd, res);
  return true;
}

// Refuses the first non-finite kernel value, for a V that came out
// singular or a log-likelihood that came out non-finite; with `data` also the
// outcomes and covariates.
static void refuse_non_finite(const Model& md, bool data) {
  for (size_t g = 0; g < md.groups.size(); ++g) {
    const Group& G = md.groups[g];
    for (uword j = 0; j < G.kern.size(); ++j)
      need_finite(G.kern[j], G.m * G.m, msg("groups[[", g + 1, "]]$kern[[", j + 1, "]]"));
    if (!data) continue;
    need_finite(G.y, G.m * G.c, group_name(g, "y"));
    need_finite(G.x, md.p * G.m * G.c, group_name(g, "x"));
  }
}

}  // namespace packed
}  // namespace kinlik

extern "C" SEXP kl_packed_eval(SEXP groups, SEXP beta, SEXP sigma, SEXP what, SEXP nclusters) {
  BEGIN_RCPP
  using namespace kinlik;
  using namespace kinlik::packed;
  Model md;
  const long long w = read_count(what, "what");
  if (w > 3) refuse(msg("what is ", w, "; 0 (log-likelihood) to 3 (with scores) is needed"));
  md.what = static_cast<int>(w);
  md.nclusters = static_cast<R_xlen_t>(read_count(nclusters, "nclusters"));
  read_beta_sigma(beta, sigma, md);
  if (TYPEOF(groups) != VECSXP)
    refuse(msg("groups is of type ", type_name(groups), "; a list of groups is needed"));
  const R_xlen_t ng = XLENGTH(groups);
  md.groups.resize(ng);
  for (R_xlen_t g = 0; g < ng; ++g) read_group(VECTOR_ELT(groups, g), g, md, md.groups[g]);

  Result res;
  if (md.what >= 1) res.g.zeros(md.P);
  if (md.what >= 2) res.H.zeros(md.P, md.P);
  Rcpp::RObject S = R_NilValue;
  if (md.what >= 3) {
    auto what = [&] { return msg("beta, sigma and nclusters = ", md.nclusters, ": the scores"); };
    need_room(md.P, static_cast<double>(md.nclusters), what);
    // A column per cluster: the clusters of the groups back theirs, and
    // clusters without a value in any group (whose columns stay zero) are
    // allowed as far as numbers alone may go.
    double present = 0.0;
    for (const Group& G : md.groups) present += static_cast<double>(G.c);
    if (static_cast<double>(md.nclusters) > present)
      need_backing(static_cast<double>(md.P) * static_cast<double>(md.nclusters), what);
    // the scores are summed straight into the R matrix that is returned: at
    // one column per cluster it is the largest object of the call
    Rcpp::NumericMatrix Sr(static_cast<int>(md.P), static_cast<int>(md.nclusters));
    S = Sr;
    res.scores = arma::mat(Sr.begin(), md.P, md.nclusters, false, true);
  }
  for (R_xlen_t g = 0; g < ng; ++g) {
    Rcpp::checkUserInterrupt();
    if (!group_eval(md, md.groups[g], res)) {
      res.singular = true;
      break;
    }
  }
  if (res.singular) refuse_non_finite(md, false);
  if (res.singular) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    res.ll = -std::numeric_limits<double>::infinity();
    res.g.fill(nan);
    res.H.fill(nan);
    res.scores.fill(nan);
  } else if (!std::isfinite(res.ll)) {
    refuse_non_finite(md, true);
  }
  Rcpp::RObject g = R_NilValue, H = R_NilValue;
  if (md.what >= 1) g = Rcpp::NumericVector(res.g.begin(), res.g.end());
  if (md.what >= 2) {
    // every route adds the beta-covariance block above the diagonal only, and
    // the other blocks may differ in their last bits across the diagonal
    for (arma::uword k = 0; k < md.P; ++k)
      for (arma::uword r = 0; r < k; ++r) res.H(k, r) = res.H(r, k);
    H = Rcpp::wrap(res.H);
  }
  return Rcpp::List::create(Rcpp::Named("loglik") = res.ll, Rcpp::Named("gradient") = g,
                            Rcpp::Named("hessian") = H, Rcpp::Named("scores") = S,
                            Rcpp::Named("singular") = res.singular);
  END_RCPP
}
