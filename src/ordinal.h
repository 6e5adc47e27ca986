// ordinal.h: what the liability-threshold evaluator's parts share: the
// model and its packed groups as read from R, the accumulated result, a
// group's covariance with the theta terms of its entries, the limits of a
// liability, and the exact cells of one or two liabilities (ordinal.cpp),
// and the conditional evaluation of groups with Gaussian values too
// (conditional.cpp).
#ifndef KINLIK_ORDINAL_H
#define KINLIK_ORDINAL_H

#include "kinlik.h"
#include "bvn.h"
#include "mvn.h"

#include <memory>
#include <vector>

namespace kinlik {
namespace ordinal {

using arma::uword;

// ---------------------------------------------------------------------------
// The model and its groups.

// A group's m ordinal values per cluster and, in a joint model, its mc
// Gaussian ones; the kernels are over all mc + m values, Gaussian first.
struct Group {
  uword m = 0, c = 0, mc = 0;
  const int* y = nullptr;          // m x c categories
  const double* x = nullptr;       // p x (m c)
  const int* trait = nullptr;      // m, 1-based
  const int* cluster = nullptr;    // c, 1-based
  std::vector<double> w;           // c multiplicities, or empty (all 1)
  std::vector<const double*> kern; // J of (mc + m) x (mc + m)
  const double* yc = nullptr;      // mc x c Gaussian values
  const double* xc = nullptr;      // p x (mc c)
  const int* traitc = nullptr;     // mc, 1-based
  // the trait (0-based) of value a of the kernels' order
  uword trait_of(uword a) const { return a < mc ? traitc[a] - 1 : trait[a - mc] - 1; }
};

struct Model {
  uword p = 0, T = 0, J = 0, nth = 0, ntau = 0, P = 0;
  const double* beta = nullptr;    // p x T
  std::vector<double> sig;         // J of T x T, symmetric from the lower triangle
  std::vector<uword> vech;         // T x T: index of the trait pair in vech order
  std::vector<const double*> tau;  // T increasing vectors
  std::vector<uword> ncat;         // K_t, categories of trait t
  std::vector<uword> tau_off;      // theta index of tau_t,1
  std::vector<Group> groups;
  int what = 0;
  R_xlen_t nclusters = 0;
  bool pairwise = false;
};

// ---------------------------------------------------------------------------
// Accumulation.

struct Result {
  double ll = 0.0, error = 0.0;
  arma::vec g;
  arma::mat H, scores;  // H: the upper triangle is summed, mirrored at the end
  bool singular = false, approximate = false, zero = false;
};

// One theta entry of a cell variable: theta[idx] moves the variable by c.
struct Term {
  uword idx;
  double c;
  int q;
};

// The group's covariance and the theta terms of each of its elements.
struct Cov {
  uword m = 0;
  std::vector<double> V, sd;      // m x m, m
  std::vector<uword> first;       // terms of V_ab (a >= b) at first[e] .. first[e + 1]
  std::vector<Term> terms;
  uword entry(uword a, uword b) const {
    if (a < b) std::swap(a, b);
    return a + b * m - b * (b + 1) / 2;  // column-major lower triangle
  }
};

// The covariance of a group's values (G.mc Gaussian ones first, then the
// ordinal ones) from the model's Sigma_j and the group's kernels.
void group_cov(const Model& md, const Group& G, Cov& cv);

// Cell variables of one or two liabilities, in this order.
enum { M1 = 0, M2, V11, V22, V12, L1, U1, L2, U2, NQ };

// The limits of liability a of cluster i, and the theta index of each finite
// one (or P when infinite).
struct Limits {
  double mu, lo, hi;
  uword ilo, ihi;
};

// The limits of ordinal value a (0 .. G.m - 1) of cluster i, its mean X beta.
Limits limits(const Model& md, const Group& G, uword i, uword a);

// The parts of a cell's chain rule that depend on V alone, the same for
// every cluster of a group.
struct Scale {
  int n = 1;
  double is[2], i2v[2], i2sv[2], q34v2[2];  // 1 / sd, 1 / 2V, 1 / (2 sd V), 3 / (4 V^2)
  double is12 = 0.0, rho = 0.0;             // 1 / (sd1 sd2), the correlation
};

// The scale of the cell of values co[0], co[1] (n of them) of covariance cv.
Scale cell_scale(const Cov& cv, const uword* co, int n);

// log P of a cell of one or two liabilities with limits L, and its gradient
// and Hessian in the cell variables (up to `order`).  False when P is 0.
bool cell(const Scale& sc, const Limits* L, const bvn::Corr& cr, int order, double& logp,
          double* gq, double (*Hq)[NQ]);

// log P of m >= 3 liabilities with limits L (means in L[a].mu) and
// covariance V (m x m, with sd and correlations R) by the lattice rule, the
// relative error estimate, and with `gradient` its derivatives with respect
// to the means, limits and the entries V_ab (a >= b, in Cov::entry order).
struct MvnGradient {
  std::vector<double> mu, lo, hi, V;
};
bool mvn_cell(uword m, const Limits* L, const double* V, const double* sd, const double* R,
              bool gradient, mvn::Stream& stream, Interrupts& ints, double& logp, double& err,
              MvnGradient& g);

struct Work {
  Cov cv, cond;
  std::vector<Term> E, EV;
  std::vector<double> HVx;
  std::vector<Limits> L;
  std::vector<double> R, s;
  MvnGradient mg;
  std::unique_ptr<mvn::Stream> stream;
  Interrupts ints;
};

// A group with Gaussian values: its ordinal values given them
// (conditional.cpp).  False when the covariance is not positive definite.
bool group_eval_conditional(const Model& md, const Group& G, Work& wk, Result& res);

}  // namespace ordinal
}  // namespace kinlik

#endif
