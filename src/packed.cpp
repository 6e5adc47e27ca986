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
//
// A group may also come as its sufficient statistics (sums over its
// clusters of the outer products of outcomes and covariates), from which the
// same values follow at a cost that does not grow with the clusters.
//
// Groups whose clusters share the pattern of observed values but not their
// kernels (a component whose scale moves with a person-level moderator)
// carry the kernels of every cluster (kcol); each cluster then has its own
// V_i and factor, twin-sized ones in fixed-size loops.
//
// The interface, as the R code calls it:
//
// .Call("kl_packed_eval", groups, beta, sigma, what, nclusters)
//
//   groups     list of groups, each a list with
//                y        double m x c, one column per cluster of the group
//                x        double p x (m c): column (i - 1) m + a holds the
//                         covariates of observation a of the i-th cluster
//                trait    integer m, trait (1..T) of each observation
//                cluster  integer c, the cluster (1..nclusters) of each column
//              and the kernels in one of three ways:
//                kern     list of J symmetric double m x m kernels shared by
//                         the c clusters (an asymmetry of round-off size, up
//                         to 1e-8 of the largest entry, is averaged away;
//                         more is refused)
//                kcol     double array m x m x (J c), or m x m x J x c with
//                         the same values: slice J (i - 1) + j is kernel j
//                         of the i-th cluster, so that
//                           V_i[a, b] = sum_j Sigma_j[trait a, trait b] K_ji[a, b];
//                         symmetric like kern; kern is then not read.  A
//                         moderated component with standard deviation
//                         a + b mod gives the three kernels K,
//                         K o (mod 1' + 1 mod') and K o mod mod' with
//                         coefficients a^2, a b, b^2: the caller maps its
//                         paths to those coefficients (chain rule on the
//                         gradient and Hessian).  Clusters of up to 4
//                         observations take a closed-form route.
//                stats    in place of y and x (and of cluster, which is then
//                         optional) for a group with kern: its sufficient
//                         statistics list(n, yy, xy, xx) as kl_group_stats
//                         gives them; the evaluation then costs the same for
//                         any number of clusters.  Not with what = 3.
//                kdiag    only where m = 1: double J x c, the kernel values
//                         of every column (column i has kernels kdiag[, i]);
//                         observations rotated by the eigenvectors of one
//                         relationship matrix, each a "cluster" of size 1,
//                         all of which may carry the index of the one real
//                         cluster, whose score column then sums theirs
//   beta       double p x T (a plain vector is one trait)
//   sigma      list of J double T x T matrices; only their lower triangles
//              are read
//   what       0 log-likelihood, 1 + gradient, 2 + Hessian, 3 + scores;
//              4 the Hessian (as 2, no scores) and the REML terms
//   nclusters  columns of the scores; with what != 3, 0 leaves the cluster
//              indices unbounded
//
// .Call("kl_threads", n) (src/threads.cpp) sets the threads of every later
// evaluation and returns the previous setting: 0 (the default) sums the
// groups in order on the calling thread, as the evaluator always has; n >= 1
// cuts the work into blocks that depend on the data alone (groups, and runs
// of clusters of large groups), sums each alone, shares them among n threads
// and adds their sums in block order, so that every n >= 1 gives the same
// values (equal to those of 0 up to the regrouped sums, ~1e-15 relative).
// A forked child runs one thread; without OpenMP every n runs one.  The R
// layer sets it from getOption("kinlik.threads") or the environment
// variable KINLIK_THREADS, at most 2 when _R_CHECK_LIMIT_CORES_ is set, and
// 1 in its worker processes.
//
// .Call("kl_group_stats", groups) (src/stats.cpp) gives, for every group
// with kern, list(n = c, yy = sum_i y_i y_i' (m x m),
// xy = sum_i x_i y_i' (p m x m), xx = sum_i x_i x_i' (p m x p m)), x_i the
// p m covariates of cluster i (column i of x as a p m x c matrix); NULL for
// groups with kdiag or kcol.  Computed once per data set, it replaces
// y and x: g$stats <- s; g$y <- g$x <- NULL.
//
// Returns list(loglik, gradient (P), hessian (P x P), scores (P x nclusters),
// singular), the parts not asked for NULL.  The parameters, P in all:
// beta by column (q = p T), then for each Sigma_j its lower triangle by
// column (T (T + 1) / 2 each): K = P - q covariance parameters theta.
// With what = 4 the list has three more elements, for
// A = sum_i Z_i' V_i^-1 Z_i (Z_i the m x q design of cluster i) and
// D_r = dV_i / dtheta_r:
//   A     q x q (minus the beta block of the Hessian)
//   dA    q x q x K, dA[, , r] = -sum_i Z_i' V_i^-1 D_r V_i^-1 Z_i
//   d2A   q x q x K x K, d2A[, , r, s] =
//           sum_i Z_i' V_i^-1 (D_r V_i^-1 D_s + D_s V_i^-1 D_r) V_i^-1 Z_i
// from which the restricted log-likelihood
//   l_R(theta) = l(beta_hat, theta) - 1/2 log det A + (q / 2) log(2 pi)
// and its derivatives follow (evaluated at beta = beta_hat(theta), where
// d l / d beta = 0): d l_R / d theta_r = g_r - 1/2 tr(A^-1 dA_r) and
//   d2 l_R = [H_tt - H_tb H_bb^-1 H_bt]_rs
//            - 1/2 [tr(A^-1 d2A_rs) - tr(A^-1 dA_r A^-1 dA_s)];
// beta_hat = A^-1 b with b the beta part of the gradient at beta = 0.
// A V that is not positive definite gives singular = TRUE, loglik = -Inf
// and NaN derivatives (and REML terms).  Every argument is
// checked (types before lengths, sizes, trait and cluster indices, finite
// values) and a malformed one is an error naming the argument, the group and
// element (from 1) and the sizes found and expected.
#include "kinlik.h"
#include "dense.h"
#include "cluster.h"
#include "readers.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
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

// With threads, runs of clusters of one group are cut into blocks of about
// this much work (in the units of block_work, about 0.1 ms for twin pairs).
constexpr double BLOCK_WORK = 131072.0;

// The blocks run in waves, and the master looks for interrupts between
// waves.  A wave holds blocks of this much work in all (some seconds on one
// thread) or, for the memory of their sums, at most WAVE_BLOCKS blocks and
// WAVE_VALUES values.  Each wave ends at a barrier, which costs scheduling
// delays on a busy machine: waves are few.
constexpr double WAVE_WORK = 1e10;
constexpr uword WAVE_BLOCKS = 1024;
constexpr double WAVE_VALUES = 16777216.0;

// An interrupt check, made only outside parallel regions (where the R API
// must not be called).
static inline void poll() {
  if (!threads::in_parallel()) Rcpp::checkUserInterrupt();
}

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
  const double* kcol = nullptr;   // m x m x (J c): kernel j of cluster i at slice j + J i, or null
  std::vector<double> kcol_own;   // kcol with its slices asymmetric by round-off symmetrised
  // sufficient statistics in place of y and x (stats): over the c clusters,
  // yy = sum_i y_i y_i' (m x m), xy = sum_i x_i y_i' (p m x m) and
  // xx = sum_i x_i x_i' (p m x p m), x_i the p m covariates of cluster i
  const double* syy = nullptr;
  const double* sxy = nullptr;
  const double* sxx = nullptr;
};

struct Model {
  uword p = 0, T = 0, J = 0, nth = 0, K = 0, P = 0;
  const double* beta = nullptr;   // p x T
  std::vector<double> sig;        // J of T x T, full symmetric from the lower triangle
  std::vector<Group> groups;
  int what = 0;
  bool scores = false;            // what = 3: per-cluster scores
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

// Kernels are read as symmetric matrices: asymmetry of round-off size (up
// to 1e-8 of the largest entry, what data preparation accepts) is removed by
// averaging K and K' in a copy; more is refused.  The scan for exact
// symmetry only flags a kernel (a NaN is unequal to itself); a flagged one is
// then examined.  Infinite values in both triangles are found after the
// arithmetic, where they make V singular or the log-likelihood non-finite.
// Returns whether the m x m kernel at v is exactly symmetric; `name()`
// names it in a refusal.
template <typename Name>
static bool symmetric_kernel(const double* v, uword m, Name name) {
  if (cluster::symmetric(v, m)) return true;
  need_finite(v, static_cast<R_xlen_t>(m) * m, name());
  double asym = 0.0, scale = 0.0;
  uword ia = 0, ib = 0;
  for (uword b = 0; b < m; ++b)
    for (uword a = b; a < m; ++a) {
      const double lo = v[a + b * m], up = v[b + a * m];
      const double d = std::fabs(lo - up);
      scale = std::max(scale, std::max(std::fabs(lo), std::fabs(up)));
      if (d > asym) {
        asym = d;
        ia = a;
        ib = b;
      }
    }
  if (asym == 0.0) return true;
  if (asym > 1e-8 * scale)
    refuse(msg(name(), " is not symmetric: [", ia + 1, ", ", ib + 1, "] is ", v[ia + ib * m],
               " and [", ib + 1, ", ", ia + 1, "] is ", v[ib + ia * m]));
  return false;
}

// (K + K') / 2 of the m x m kernel at v, into out.
static void symmetric_part(const double* v, uword m, double* out) {
  for (uword b = 0; b < m; ++b)
    for (uword a = 0; a < m; ++a) out[a + b * m] = 0.5 * (v[a + b * m] + v[b + a * m]);
}

// Kernel j of group g.
static void read_kernel(SEXP k, R_xlen_t g, uword j, const Model& md, Group& G) {
  const std::string name = msg("groups[[", g + 1, "]]$kern[[", j + 1, "]]");
  const R_xlen_t m = static_cast<R_xlen_t>(G.m);
  R_xlen_t nr, nc;
  matrix_dims(k, REALSXP, name, nr, nc);
  need_dims(name, nr, nc, m, m, "m x m for the m x c y");
  const double* v = REAL(k);
  G.kern[j] = v;
  if (symmetric_kernel(v, G.m, [&] { return name; })) return;
  if (G.own.empty()) G.own.resize(md.J);  // never resized again: kern points into it
  arma::mat& S = G.own[j];
  S.set_size(m, m);
  symmetric_part(v, G.m, S.memptr());
  G.kern[j] = S.memptr();
}

// The slices s0 .. s1 - 1 of the kcol array v of group G, one at a time.
static void read_kcol_run(const double* v, const std::string& name, uword s0, uword s1,
                          const Model& md, Group& G) {
  const uword mm = G.m * G.m, slices = md.J * G.c;
  for (uword s = s0; s < s1; ++s) {
    const double* k = v + s * mm;
    if (symmetric_kernel(k, G.m, [&] {
          return msg(name, "[, , ", s + 1, "] (column ", s / md.J + 1, " of y, kernel ",
                     s % md.J + 1, ")");
        }))
      continue;
    if (G.kcol_own.empty()) {
      G.kcol_own.assign(v, v + slices * mm);
      G.kcol = G.kcol_own.data();
    }
    symmetric_part(k, G.m, G.kcol_own.data() + s * mm);
  }
}

// The kernels of every cluster of group g: a double array m x m x (J c) or
// m x m x J x c (the same values), kernel j of column i of y at slice
// j + J i (from 0).  Slices asymmetric by round-off are symmetrised in a copy
// of the whole array.
static void read_kcol(SEXP kc, R_xlen_t g, const Model& md, Group& G) {
  const std::string name = group_name(g, "kcol");
  const double m = static_cast<double>(G.m), c = static_cast<double>(G.c);
  const double J = static_cast<double>(md.J);
  if (TYPEOF(kc) != REALSXP)
    refuse(msg(name, " is of type ", type_name(kc), "; a double array m x m x (J c) is needed"));
  check_expansion(kc, [&] { return name; });
  SEXP dim = Rf_getAttrib(kc, R_DimSymbol);
  const R_xlen_t nd = TYPEOF(dim) == INTSXP ? XLENGTH(dim) : 0;
  if (nd != 3 && nd != 4)
    refuse(msg(name, " has no dim of length 3 or 4; a double array m x m x (J c) is needed"));
  const int* d = INTEGER(dim);
  std::ostringstream shape;
  double need = 1.0;
  for (R_xlen_t i = 0; i < nd; ++i) {
    if (d[i] == NA_INTEGER || d[i] < 0)
      refuse(msg(name, " has a negative or NA dimension; dimensions must be non-negative"));
    shape << (i ? " x " : "") << d[i];
    need *= d[i];
  }
  if (need != static_cast<double>(XLENGTH(kc)))
    refuse(msg(name, " has dim ", shape.str(), " but ", XLENGTH(kc),
               " values; the product of the dimensions must equal the length"));
  const bool fits = d[0] == m && d[1] == m &&
                    (nd == 3 ? d[2] == J * c : (d[2] == J && d[3] == c));
  if (!fits)
    refuse(msg(name, " is ", shape.str(), "; expected ", G.m, " x ", G.m, " x ",
               static_cast<long long>(J * c), " (m x m kernels of the J = ", md.J,
               " components, length(sigma), for each of the c = ", G.c, " columns of y)"));
  if (need > max_cells)
    refuse(msg(name, " has ", XLENGTH(kc), " values, more than 2147483647; split the group"));
  const double* v = REAL(kc);
  G.kcol = v;
  const uword n = G.m, mm = n * n, slices = md.J * G.c;
  // a first pass flags runs of 64 slices in which some slice is not exactly
  // symmetric (or holds a NaN on or below the diagonal); only those are read
  // one slice at a time
  constexpr uword RUN = 64;
  for (uword s0 = 0; s0 < slices; s0 += RUN) {
    const uword s1 = std::min(slices, s0 + RUN);
    int bad = 0;
    for (uword s = s0; s < s1; ++s) {
      const double* k = v + s * mm;
      for (uword b = 0; b < n; ++b)
        for (uword a = b; a < n; ++a) bad |= k[a + b * n] != k[b + a * n];
    }
    if (bad) read_kcol_run(v, name, s0, s1, md, G);
  }
}

// The sufficient statistics of group g (made by kl_group_stats): a list of
// n (the number of clusters), yy (m x m), xy (p m x m) and xx (p m x p m),
// yy and xx symmetric.  They serve what <= 2 and what = 4; the scores need
// the clusters one by one.
static void read_stats(SEXP st, R_xlen_t g, const Model& md, Group& G) {
  const std::string name = group_name(g, "stats");
  if (md.scores)
    refuse(msg("groups[[", g + 1, "]] has stats in place of y and x; the scores (what = 3) "
               "need y and x"));
  if (TYPEOF(st) != VECSXP)
    refuse(msg(name, " is of type ", type_name(st),
               "; a list of n, yy, xy and xx (made by kl_group_stats) is needed"));
  auto part = [&](const char* el) {
    SEXP e = named(st, el);
    if (e == R_NilValue) refuse(msg(name, " has no element '", el, "'"));
    return e;
  };
  const std::string nn = name + "$n";
  G.c = static_cast<uword>(read_count(part("n"), nn.c_str()));
  R_xlen_t nr, nc;
  const std::string yn = name + "$yy", xyn = name + "$xy", xxn = name + "$xx";
  SEXP yy = part("yy");
  matrix_dims(yy, REALSXP, yn, nr, nc);
  if (nr != nc) refuse(msg(yn, " is ", nr, " x ", nc, "; a square m x m matrix is needed"));
  G.m = static_cast<uword>(nr);
  const double m = static_cast<double>(nr), pm = static_cast<double>(md.p) * m;
  SEXP xy = part("xy");
  matrix_dims(xy, REALSXP, xyn, nr, nc);
  need_dims(xyn, nr, nc, pm, m, "p m x m, p = nrow(beta), m = nrow(stats$yy)");
  SEXP xx = part("xx");
  matrix_dims(xx, REALSXP, xxn, nr, nc);
  need_dims(xxn, nr, nc, pm, pm, "p m x p m, p = nrow(beta), m = nrow(stats$yy)");
  need_finite(REAL(yy), XLENGTH(yy), yn);
  need_finite(REAL(xy), XLENGTH(xy), xyn);
  need_finite(REAL(xx), XLENGTH(xx), xxn);
  if (!cluster::symmetric(REAL(yy), G.m)) refuse(msg(yn, " is not symmetric"));
  if (!cluster::symmetric(REAL(xx), static_cast<uword>(pm)))
    refuse(msg(xxn, " is not symmetric"));
  G.syy = REAL(yy);
  G.sxy = REAL(xy);
  G.sxx = REAL(xx);
}

static void read_group(SEXP gr, R_xlen_t g, Model& md, Group& G) {
  if (TYPEOF(gr) != VECSXP)
    refuse(msg("groups[[", g + 1, "]] is of type ", type_name(gr), "; a list is needed"));
  R_xlen_t m, c, nr, nc;
  SEXP st = named(gr, "stats");
  const bool stats = st != R_NilValue;
  if (stats) {
    read_stats(st, g, md, G);
    m = G.m;
    c = G.c;
  } else {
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
  }

  G.trait = need_ints(gr, g, "trait", m, "m",
                      stats ? " (the rows of stats$yy)" : " (the rows of y)");
  for (R_xlen_t a = 0; a < m; ++a)
    if (G.trait[a] < 1 || static_cast<uword>(G.trait[a]) > md.T)
      refuse(msg(group_name(g, "trait"), "[", a + 1, "] is ",
                 G.trait[a] == NA_INTEGER ? std::string("NA") : msg(G.trait[a]),
                 "; traits are 1..", md.T, " (the columns of beta)"));

  // a group of statistics needs no cluster indices: it gives no scores
  const bool indexed = !stats || named(gr, "cluster") != R_NilValue;
  if (indexed)
    G.cluster = need_ints(gr, g, "cluster", c, "c", stats ? " (stats$n)" : " (the columns of y)");
  // the indices are read only for the scores; otherwise any positive value will do
  const bool bounded = md.scores || md.nclusters > 0;
  for (R_xlen_t i = 0; i < (indexed ? c : 0); ++i) {
    const int k = G.cluster[i];
    if (k < 1 || (bounded && k > md.nclusters))
      refuse(msg(group_name(g, "cluster"), "[", i + 1, "] is ",
                 k == NA_INTEGER ? std::string("NA") : msg(k), "; clusters are 1..",
                 md.nclusters, " (nclusters)"));
  }

  SEXP kd = named(gr, "kdiag");
  SEXP kc = named(gr, "kcol");
  if (stats && (kd != R_NilValue || kc != R_NilValue))
    refuse(msg("groups[[", g + 1, "]] has stats and ", kd != R_NilValue ? "kdiag" : "kcol",
               "; statistics serve groups whose clusters share V (kern)"));
  if (kd != R_NilValue && kc != R_NilValue)
    refuse(msg("groups[[", g + 1, "]] has both kdiag and kcol; give the kernels one way"));
  if (kc != R_NilValue) {
    read_kcol(kc, g, md, G);
    return;
  }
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
  // with what = 4, for q = p T and the K covariance parameters:
  // dA (q x q x K) and d2A (q x q x K x K, only s >= r filled until the end)
  std::vector<double> dA, d2A;
  bool singular = false;
};

// what = 4: the Hessian and the derivatives of A = sum_i Z_i' V_i^-1 Z_i
constexpr int REML = 4;

// out (leading dimension ld) += f sum_{a, b} M[a, b] C[block a, block b],
// C = sum_i x_i x_i' over the clusters of a group (p m x p m, x_i the p m
// covariates of cluster i): sum_i Z_i' M Z_i for an m x m matrix M that all
// clusters share, each (a, b) landing in the block of its traits.
static void add_design(const Model& md, const Group& G, const arma::mat& C, const double* M,
                       double f, double* out, uword ld) {
  const uword m = G.m, p = md.p;
  for (uword b = 0; b < m; ++b) {
    const uword offb = p * (G.trait[b] - 1);
    for (uword a = 0; a < m; ++a) {
      const double mab = f * M[a + b * m];
      const uword offa = p * (G.trait[a] - 1);
      for (uword q2 = 0; q2 < p; ++q2) {
        const double* cc = C.colptr(q2 + p * b) + p * a;
        double* h = out + (offb + q2) * ld + offa;
        for (uword q = 0; q < p; ++q) h[q] += mab * cc[q];
      }
    }
  }
}

// Slots of dA_r and d2A_rs (r <= s) in the result.
static inline double* dA_slot(const Model& md, Result& res, uword r) {
  const uword q = md.p * md.T;
  return res.dA.data() + q * q * r;
}
static inline double* d2A_slot(const Model& md, Result& res, uword r, uword s) {
  const uword q = md.p * md.T;
  return res.d2A.data() + q * q * (r + s * md.K);
}

// The REML terms of a group whose clusters share V, from the cross-product
// C: dA_r -= sum_i Z_i' P D_r P Z_i and
// d2A_rs += sum_i Z_i' (N_rs + N_rs') Z_i with N_rs = P D_r P D_s P, given
// E_r = P D_r.
static void reml_shared(const Model& md, const Group& G, const arma::mat& P,
                        const std::vector<arma::mat>& E, const arma::mat& C, Result& res) {
  const uword q = md.p * md.T, K = md.K;
  arma::mat M, N;
  for (uword r = 0; r < K; ++r) {
    M = E[r] * P;
    add_design(md, G, C, M.memptr(), -1.0, dA_slot(md, res, r), q);
    for (uword s = r; s < K; ++s) {
      N = E[r] * E[s] * P;
      M = N + N.t();
      add_design(md, G, C, M.memptr(), 1.0, d2A_slot(md, res, r, s), q);
    }
  }
}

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

// The index of the trait pair of every (a, b) of group G, m x m.
static std::vector<uword> pair_pattern(const Model& md, const Group& G) {
  const uword m = G.m;
  std::vector<uword> pk(m * m);
  for (uword b = 0; b < m; ++b)
    for (uword a = 0; a < m; ++a)
      pk[a + b * m] = md.vech[(G.trait[a] - 1) + (G.trait[b] - 1) * md.T];
  return pk;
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
  const bool sc = md.scores;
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

// The REML terms of one cluster from U = L^-1 Z_i (m x q) and the G_k.
static void reml_by_cluster(const Model& md, const std::vector<arma::mat>& Gk,
                            const arma::mat& U, Result& res) {
  const uword q = md.p * md.T, K = md.K;
  std::vector<arma::mat> B(K);
  for (uword r = 0; r < K; ++r) B[r] = Gk[r] * U;
  arma::mat X;
  for (uword r = 0; r < K; ++r) {
    X = U.t() * B[r];
    arma::mat(dA_slot(md, res, r), q, q, false, true) -= X;
    for (uword s = r; s < K; ++s) {
      X = B[r].t() * B[s];
      arma::mat(d2A_slot(md, res, r, s), q, q, false, true) += X + X.t();
    }
  }
}

// H_bb -= sum_i (L^-1 Z_i)' (L^-1 Z_i) and, with the congruence blocks cg
// (z_ik = L^-1 D_k w_i), H_bk -= sum_i (L^-1 Z_i)' z_ik, a batch of clusters
// at a time.  With Gk (G_k = L^-1 D_k L^-T) also the REML terms: with
// U_i = L^-1 Z_i and B_r = G_r U_i,
//   Z_i' P D_r P Z_i = U_i' B_r,   Z_i' P D_r P D_s P Z_i = B_r' B_s.
static void beta_blocks_by_cluster(const Model& md, const Group& G, const arma::mat& L,
                                   const cluster::Congruence* cg,
                                   const std::vector<arma::mat>* Gk, Result& res) {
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
      if (Gk) reml_by_cluster(md, *Gk, Zt, res);
    }
    if (m > EXPLICIT_MAX) poll();
  }
}

// The covariance terms of a group whose c clusters share V, from P = V^-1
// and S = sum_i w_i w_i': the gradient, tr(P D_k) into trPD and, with
// what >= 2, E_k = P D_k and the covariance block of the Hessian.
static void shared_covariance(const Model& md, const Group& G, const arma::mat& P,
                              const std::vector<uword>& pk, const arma::mat& S, double c,
                              std::vector<double>& trPD, std::vector<arma::mat>& E,
                              Result& res) {
  const uword m = G.m, base = md.p * md.T, K = md.K;
  // g_k = 0.5 (tr(D_k S) - c tr(P D_k)): element-wise sums over the pattern
  trPD.assign(K, 0.0);
  for (uword j = 0; j < md.J; ++j) {
    const double* k = G.kern[j];
    for (uword e = 0; e < m * m; ++e) {
      const uword q = j * md.nth + pk[e];
      res.g[base + q] += 0.5 * k[e] * S[e];
      trPD[q] += k[e] * P[e];
    }
  }
  for (uword q = 0; q < K; ++q) res.g[base + q] -= 0.5 * c * trPD[q];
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
  E.resize(K);
  std::vector<arma::mat> F(K);
  arma::mat D;
  for (uword j = 0; j < md.J; ++j)
    for (uword q = 0; q < md.nth; ++q) {
      pattern(G, pk, j, q, D);
      E[j * md.nth + q] = P * D;
      F[j * md.nth + q] = S * D;
      if (m > EXPLICIT_MAX) poll();
    }
  for (uword k = 0; k < K; ++k)
    for (uword l = k; l < K; ++l) {
      const double h = 0.5 * c * dense::trace_prod(E[k], E[l]) - dense::trace_prod(E[l], F[k]);
      res.H(base + k, base + l) += h;
      if (l != k) res.H(base + l, base + k) += h;
    }
}

// The beta blocks of the Hessian of a group whose clusters share V, from
// E_k = P D_k, Cxw = sum_i x_i w_i' and C = sum_i x_i x_i' (x_i the p m
// covariates of cluster i), and with what = 4 the REML terms.  Without C
// (a design beyond CROSS_MAX) H_bb and the REML terms are summed cluster
// by cluster.
static void shared_beta(const Model& md, const Group& G, const arma::mat& L, const arma::mat& P,
                        const std::vector<uword>& pk, const std::vector<arma::mat>& E,
                        const arma::mat& Cxw, const arma::mat* C, Result& res) {
  const uword m = G.m, p = md.p, base = p * md.T, K = md.K;
  // H_bk = -sum_i Z_i' E_k w_i = -sum_{a in t} sum_b E_k[a, b] Cxw[q + p a, b]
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
  if (!C) {
    // the REML terms by cluster need G_k = L^-1 D_k L^-T
    std::vector<arma::mat> Gk;
    if (md.what == REML) {
      arma::mat D;
      Gk.resize(K);
      for (uword j = 0; j < md.J; ++j)
        for (uword q = 0; q < md.nth; ++q) {
          pattern(G, pk, j, q, D);
          dense::congruence(L, D.memptr(), Gk[j * md.nth + q]);
        }
    }
    beta_blocks_by_cluster(md, G, L, nullptr, md.what == REML ? &Gk : nullptr, res);
    return;
  }
  add_design(md, G, *C, P.memptr(), -1.0, res.H.memptr(), md.P);
  if (md.what == REML) reml_shared(md, G, P, E, *C, res);
}

// Covariance parameters of a group by the explicit inverse P.
static void group_explicit(const Model& md, const Group& G, const arma::mat& L,
                           arma::mat& P, const std::vector<uword>& pk, const arma::mat& W,
                           double c, Result& res) {
  const uword m = G.m, p = md.p;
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
  std::vector<double> trPD;
  std::vector<arma::mat> E;
  shared_covariance(md, G, P, pk, S, c, trPD, E, res);
  if (md.scores) sigma_scores(md, G, pk, W, trPD, res);
  if (md.what < 2 || p == 0) return;

  // Cxw = sum_i x_i w_i' and C = sum_i x_i x_i'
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
  shared_beta(md, G, L, P, pk, E, Cxw, pm <= CROSS_MAX ? &C : nullptr, res);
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
        if (md.scores) res.scores(base + k, G.cluster[i] - 1) += 0.5 * wdw;
      };
      double trPD;
      if (second) {
        trPD = cg.add(k, L, dk, W, quad, ints);
        poll();
      } else {
        cluster::quadratic_forms(dk, W, DW, quad);
        trPD = dense::frob(P, arma::mat(const_cast<double*>(dk), m, m, false, true));
      }
      res.g[base + k] += 0.5 * (qsum - c * trPD);
      if (md.scores)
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
  beta_blocks_by_cluster(md, G, L, &cg, md.what == REML ? &cg.G() : nullptr, res);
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
    double* sc = md.scores ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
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
    if (md.what != REML || p == 0) continue;
    // Z' P D_j P Z = kd_j x x' / v^2, Z' P D_j P D_l P Z = kd_j kd_l x x' / v^3
    const uword q = md.p * md.T, base = q;
    for (uword j = 0; j < J; ++j) {
      const double fj = kd[j] * iv * iv;
      double* dj = dA_slot(md, res, idx[j] - base);
      for (uword q2 = 0; q2 < p; ++q2)
        for (uword q1 = 0; q1 < p; ++q1) dj[(off + q1) + (off + q2) * q] -= fj * xc[q1] * xc[q2];
      for (uword l = j; l < J; ++l) {
        const double fl = 2.0 * fj * kd[l] * iv;
        double* djl = d2A_slot(md, res, idx[j] - base, idx[l] - base);
        for (uword q2 = 0; q2 < p; ++q2)
          for (uword q1 = 0; q1 < p; ++q1)
            djl[(off + q1) + (off + q2) * q] += fl * xc[q1] * xc[q2];
      }
    }
  }
  res.ll -= 0.5 * (static_cast<double>(c) * LOG_2PI + acc);
  return true;
}

// ---------------------------------------------------------------------------
// Groups whose clusters have kernels of their own (kcol): the pattern of
// observed values is shared, V_i is not.

// C := A B for M x M matrices.
template <uword M>
static void small_product(const double* A, const double* B, double* C) {
  for (uword b = 0; b < M; ++b)
    for (uword a = 0; a < M; ++a) {
      double t = 0.0;
      for (uword c = 0; c < M; ++c) t += A[a + c * M] * B[c + b * M];
      C[a + b * M] = t;
    }
}

// out (leading dimension q) += f Z' M Z for one cluster of M observations
// with covariates x (p x M) and an M x M matrix M.
template <uword M>
static void small_design(const Model& md, const Group& G, const double* x, const double* Mx,
                         double f, double* out) {
  const uword p = md.p, q = p * md.T;
  for (uword b = 0; b < M; ++b) {
    const double* xb = x + p * b;
    const uword offb = p * (G.trait[b] - 1);
    for (uword a = 0; a < M; ++a) {
      const double* xa = x + p * a;
      const uword offa = p * (G.trait[a] - 1);
      const double mab = f * Mx[a + b * M];
      for (uword q2 = 0; q2 < p; ++q2) {
        double* h = out + (offb + q2) * q + offa;
        const double t = mab * xb[q2];
        for (uword q1 = 0; q1 < p; ++q1) h[q1] += t * xa[q1];
      }
    }
  }
}

// The REML terms of one small cluster, with E_k = P D_k at Av + k stride:
// dA_r -= Z' E_r P Z, d2A_rs += Z' (N + N') Z with N = E_r E_s P.
template <uword M>
static void small_reml(const Model& md, const Group& G, const double* x, const double* P,
                       const double* Av, uword stride, Result& res) {
  constexpr uword MM = M * M;
  const uword K = md.K;
  double Mr[MM], Ers[MM], N[MM];
  auto mult = small_product<M>;
  for (uword r = 0; r < K; ++r) {
    const double* Er = Av + r * stride;
    mult(Er, P, Mr);
    small_design<M>(md, G, x, Mr, -1.0, dA_slot(md, res, r));
    for (uword s = r; s < K; ++s) {
      mult(Er, Av + s * stride, Ers);
      mult(Ers, P, N);
      for (uword b = 0; b < M; ++b)
        for (uword a = 0; a < M; ++a) Ers[a + b * M] = N[a + b * M] + N[b + a * M];
      small_design<M>(md, G, x, Ers, 1.0, d2A_slot(md, res, r, s));
    }
  }
}

// Clusters i0 .. i1 - 1 of up to TINY observations, each with its own V_i,
// factored as U D U' (U unit lower triangular) in fixed-size loops, which
// takes no square root and one logarithm per cluster; P = V_i^-1.  The terms
// of a cluster come straight from the formulas, with D_k = dV_i / dtheta_k,
// E_k = P D_k, u_k = D_k w and v_k = E_k w:
//   g_k  = 0.5 (w' u_k - tr E_k),   H_kl = 0.5 tr(E_k E_l) - u_k' v_l,
//   H_bk = -Z' v_k,                 H_bb = -Z' P Z.
// D_k is kernel j of the cluster where the traits of (a, b) are the pair of
// k, so the products run over the kernel values, each landing in its k.
// H_kl is the dot product of a_k = (E_k, u_k) and b_l = (E_l' / 2, -v_l).
// The sums over the range are kept in local arrays and added to res once.
// False when a V_i is not positive definite.
template <uword M, bool ONE>
static bool small_kcol(const Model& md, const Group& G, const uword* pk, uword i0, uword i1,
                       Result& res) {
  constexpr uword MM = M * M, NA = MM + M;
  const uword p = md.p, J = md.J, K = md.K, nth = md.nth, pT = p * md.T, base = pT;
  const bool first = md.what >= 1, second = md.what >= 2, scores = md.scores;
  // sigma of the trait pair of every (a, b), per kernel
  std::vector<double> sab(J * MM);
  for (uword j = 0; j < J; ++j)
    for (uword e = 0; e < MM; ++e)
      sab[j * MM + e] =
          md.sig[j * md.T * md.T + (G.trait[e % M] - 1) + (G.trait[e / M] - 1) * md.T];
  std::vector<uword> kidx(J * MM);  // parameter of every kernel value
  for (uword j = 0; j < J; ++j)
    for (uword e = 0; e < MM; ++e) kidx[j * MM + e] = j * nth + pk[e];
  std::vector<double> ab(second ? 2 * K * NA : 0), gk(K);
  double* Av = ab.data();
  double* Bv = Av + K * NA;
  std::vector<double> gsum(first ? pT + K : 0), hss(second ? K * K : 0),
      hbs(second ? pT * K : 0), hbb(second ? pT * pT : 0);
  double acc = 0.0;
  Interrupts ints;
  for (uword i = i0; i < i1; ++i) {
    const double* kern = G.kcol + J * MM * i;
    const double* ks = sab.data();
    // V_i, lower triangle, summed in the order of the kernels
    double V[MM];
    for (uword e = 0; e < MM; ++e) V[e] = 0.0;
    for (uword j = 0; j < J; ++j)
      for (uword e = 0; e < MM; ++e) V[e] += kern[j * MM + e] * ks[j * MM + e];
    // V = U D U'
    double U[MM], D[M];
    for (uword j = 0; j < M; ++j) {
      double d = V[j + j * M];
      for (uword k = 0; k < j; ++k) d -= U[j + k * M] * U[j + k * M] * D[k];
      if (!(d > 0.0)) return false;  // also for NaN
      D[j] = d;
      for (uword r = j + 1; r < M; ++r) {
        double x = V[r + j * M];
        for (uword k = 0; k < j; ++k) x -= U[r + k * M] * U[j + k * M] * D[k];
        U[r + j * M] = x / d;
      }
    }
    double det = 1.0;
    for (uword j = 0; j < M; ++j) det *= D[j];
    double ldet;
    if (std::isnormal(det)) {
      ldet = std::log(det);
    } else {  // the product under- or overflows: one logarithm per pivot
      ldet = 0.0;
      for (uword j = 0; j < M; ++j) ldet += std::log(D[j]);
    }
    // P = U^-T D^-1 U^-1, with Ui = U^-1 (unit lower)
    double Ui[MM], P[MM], iD[M];
    for (uword j = 0; j < M; ++j) iD[j] = 1.0 / D[j];
    for (uword c = 0; c < M; ++c)
      for (uword r = c; r < M; ++r) {
        double x = r == c ? 1.0 : 0.0;
        for (uword k = c; k < r; ++k) x -= U[r + k * M] * Ui[k + c * M];
        Ui[r + c * M] = x;
      }
    for (uword b = 0; b < M; ++b)
      for (uword a = b; a < M; ++a) {
        double x = 0.0;
        for (uword k = a; k < M; ++k) x += Ui[k + a * M] * Ui[k + b * M] * iD[k];
        P[a + b * M] = P[b + a * M] = x;
      }
    // residuals, w = P r
    const double* y = G.y + M * i;
    const double* x = G.x + p * M * i;
    double r[M], w[M];
    for (uword a = 0; a < M; ++a)
      r[a] = cluster::residual(y[a], x + p * a, 1, md.beta + p * (G.trait[a] - 1), p);
    double rr = 0.0;
    for (uword a = 0; a < M; ++a) {
      double t = 0.0;
      for (uword b = 0; b < M; ++b) t += P[a + b * M] * r[b];
      w[a] = t;
      rr += r[a] * t;
    }
    acc += static_cast<double>(M) * LOG_2PI + ldet + rr;
    if ((i - i0) % 1024 == 1023) ints.add(1024.0 * (50.0 + (second ? 10.0 * K * K : 10.0 * K)));
    if (!first) continue;
    double* sc = scores ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
    double* gs = gsum.data();
    for (uword a = 0; a < M; ++a) {
      const double* xa = x + p * a;
      const uword off = p * (G.trait[a] - 1);
      for (uword q = 0; q < p; ++q) gs[off + q] += xa[q] * w[a];
      if (sc)
        for (uword q = 0; q < p; ++q) sc[off + q] += xa[q] * w[a];
    }
    // g_k = 0.5 sum_ab D_k[a, b] (w_a w_b - P[a, b])
    double ww[MM];
    for (uword e = 0; e < MM; ++e) ww[e] = w[e % M] * w[e / M] - P[e];
    if (ONE) {  // one trait: kernel j is D_j, summed in registers
      for (uword j = 0; j < J; ++j) {
        double t = 0.0;
        for (uword e = 0; e < MM; ++e) t += kern[j * MM + e] * ww[e];
        gk[j] = t;
      }
    } else {
      std::fill(gk.begin(), gk.end(), 0.0);
      for (uword j = 0; j < J; ++j)
        for (uword e = 0; e < MM; ++e) gk[kidx[j * MM + e]] += kern[j * MM + e] * ww[e];
    }
    for (uword k = 0; k < K; ++k) {
      gs[base + k] += 0.5 * gk[k];
      if (sc) sc[base + k] += 0.5 * gk[k];
    }
    if (!second) continue;
    // a_k = (E_k, u_k) in Av, then b_k = (E_k' / 2, -v_k) in Bv
    if (ONE) {
      for (uword j = 0; j < J; ++j) {
        const double* kj = kern + j * MM;
        double* ak = Av + j * NA;
        small_product<M>(P, kj, ak);
        for (uword c = 0; c < M; ++c) {
          double t = 0.0;
          for (uword b = 0; b < M; ++b) t += kj[c + b * M] * w[b];
          ak[MM + c] = t;
        }
      }
    } else {
      std::fill(Av, Av + K * NA, 0.0);
      for (uword j = 0; j < J; ++j)
        for (uword b = 0; b < M; ++b)
          for (uword c = 0; c < M; ++c) {
            const double kv = kern[j * MM + c + b * M];
            double* ak = Av + kidx[j * MM + c + b * M] * NA;
            for (uword a = 0; a < M; ++a) ak[a + b * M] += P[a + c * M] * kv;
            ak[MM + c] += kv * w[b];
          }
    }
    for (uword k = 0; k < K; ++k) {
      const double* ak = Av + k * NA;
      double* bk = Bv + k * NA;
      for (uword b = 0; b < M; ++b)
        for (uword a = 0; a < M; ++a) bk[b + a * M] = 0.5 * ak[a + b * M];
      for (uword a = 0; a < M; ++a) {
        double t = 0.0;
        for (uword b = 0; b < M; ++b) t += ak[a + b * M] * w[b];
        bk[MM + a] = -t;
      }
    }
    // several k at a time: independent sums per read of b_l
    for (uword l = 0; l < K; ++l) {
      const double* bl = Bv + l * NA;
      double* hl = hss.data() + l * K;
      uword k = 0;
      for (; k + 3 <= l; k += 4) {
        const double* ak = Av + k * NA;
        double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
        for (uword e = 0; e < NA; ++e) {
          const double b = bl[e];
          t0 += ak[e] * b;
          t1 += ak[e + NA] * b;
          t2 += ak[e + 2 * NA] * b;
          t3 += ak[e + 3 * NA] * b;
        }
        hl[k] += t0;
        hl[k + 1] += t1;
        hl[k + 2] += t2;
        hl[k + 3] += t3;
      }
      for (; k < l; k += 2) {
        const double* ak = Av + k * NA;
        double t0 = 0.0, t1 = 0.0;
        for (uword e = 0; e < NA; ++e) {
          t0 += ak[e] * bl[e];
          t1 += ak[e + NA] * bl[e];
        }
        hl[k] += t0;
        hl[k + 1] += t1;
      }
      if (k == l) {
        const double* ak = Av + k * NA;
        double t = 0.0;
        for (uword e = 0; e < NA; ++e) t += ak[e] * bl[e];
        hl[k] += t;
      }
    }
    if (p == 0) continue;
    // H_bk -= Z' v_k (v_k is -b_k's tail), H_bb -= Z' P Z
    for (uword k = 0; k < K; ++k) {
      const double* vk = Bv + k * NA + MM;
      double* hk = hbs.data() + k * pT;
      if (ONE) {
        for (uword q = 0; q < p; ++q) {
          double t = 0.0;
          for (uword a = 0; a < M; ++a) t += x[p * a + q] * vk[a];
          hk[q] += t;
        }
        continue;
      }
      for (uword a = 0; a < M; ++a) {
        const double* xa = x + p * a;
        const uword off = p * (G.trait[a] - 1);
        for (uword q = 0; q < p; ++q) hk[off + q] += xa[q] * vk[a];
      }
    }
    small_design<M>(md, G, x, P, -1.0, hbb.data());
    if (md.what == REML) small_reml<M>(md, G, x, P, Av, NA, res);
  }
  res.ll -= 0.5 * acc;
  if (!first) return true;
  for (uword k = 0; k < pT + K; ++k) res.g[k] += gsum[k];
  if (!second) return true;
  for (uword l = 0; l < K; ++l)
    for (uword k = 0; k <= l; ++k) res.H(base + k, base + l) += hss[k + l * K];
  for (uword k = 0; k < K; ++k)
    for (uword q = 0; q < pT; ++q) res.H(q, base + k) += hbs[q + k * pT];
  for (uword b = 0; b < pT; ++b)
    for (uword a = 0; a < pT; ++a) res.H(a, b) += hbb[a + b * pT];
  return true;
}

static bool group_eval(const Model& md, const Group& G, Result& res);

// Clusters i0 .. i1 - 1 of a kcol group one at a time, each as a group of
// one cluster with its own kernels, by the routes of shared-V groups.
static bool kcol_by_cluster(const Model& md, const Group& G, uword i0, uword i1, Result& res) {
  const uword m = G.m, mm = m * m, J = md.J;
  Group C;
  C.m = m;
  C.c = 1;
  C.trait = G.trait;
  C.kern.resize(J);
  for (uword i = i0; i < i1; ++i) {
    C.y = G.y + m * i;
    C.x = G.x + md.p * m * i;
    C.cluster = G.cluster + i;
    for (uword j = 0; j < J; ++j) C.kern[j] = G.kcol + (J * i + j) * mm;
    if (!group_eval(md, C, res)) return false;
  }
  return true;
}

// A kcol group, clusters i0 .. i1 - 1.
static bool group_kcol(const Model& md, const Group& G, uword i0, uword i1, Result& res) {
  const uword m = G.m;
  if (m > TINY) return kcol_by_cluster(md, G, i0, i1, res);
  const std::vector<uword> pk = pair_pattern(md, G);
  // one trait: D_k is kernel k, and the sums of a kernel's values stay in
  // registers rather than in the slot of their parameter
  const bool one = md.T == 1;
  switch (m) {
    case 1: return one ? small_kcol<1, true>(md, G, pk.data(), i0, i1, res)
                       : small_kcol<1, false>(md, G, pk.data(), i0, i1, res);
    case 2: return one ? small_kcol<2, true>(md, G, pk.data(), i0, i1, res)
                       : small_kcol<2, false>(md, G, pk.data(), i0, i1, res);
    case 3: return one ? small_kcol<3, true>(md, G, pk.data(), i0, i1, res)
                       : small_kcol<3, false>(md, G, pk.data(), i0, i1, res);
    default: return one ? small_kcol<4, true>(md, G, pk.data(), i0, i1, res)
                        : small_kcol<4, false>(md, G, pk.data(), i0, i1, res);
  }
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

// A group given by its sufficient statistics: with B the rows of beta of
// each observation's trait,
//   S_xr = sum_i x_i r_i' = xy - xx B,   S_rr = sum_i r_i r_i' = yy - (B' xy)' - B' S_xr
// (column b of B xx-multiplies the block of observation b), and then
// sum_i r_i' P r_i = <P, S_rr>, S = P S_rr P and Cxw = S_xr P: the
// explicit route without the clusters.  Residuals are formed as
// differences of sums, so their squares lose the digits that
// |y|^2 / |r|^2 takes: near 1 for centred outcomes.
static bool group_stats(const Model& md, const Group& G, Result& res) {
  const uword m = G.m, p = md.p, pm = p * m;
  const double c = static_cast<double>(G.c);
  const std::vector<uword> pk = pair_pattern(md, G);
  arma::mat L;
  lower_V(md, G, L);
  if (!dense::chol_lower(L)) return false;
  const double ldet = cluster::log_det_chol(L);
  arma::mat P;
  dense::inverse_from_chol(L, P);
  const arma::mat xx(const_cast<double*>(G.sxx), pm, pm, false, true);
  arma::mat Sxr(const_cast<double*>(G.sxy), pm, m), Srr(m, m);
  for (uword b = 0; b < m; ++b) {
    const double* bb = md.beta + p * (G.trait[b] - 1);
    for (uword q2 = 0; q2 < p; ++q2) {
      const double* col = xx.colptr(q2 + p * b);
      double* s = Sxr.colptr(b);
      for (uword r = 0; r < pm; ++r) s[r] -= col[r] * bb[q2];
    }
  }
  for (uword b = 0; b < m; ++b)
    for (uword a = 0; a < m; ++a) {
      const double* ba = md.beta + p * (G.trait[a] - 1);
      const double* bb = md.beta + p * (G.trait[b] - 1);
      double v = G.syy[a + b * m];
      for (uword q = 0; q < p; ++q)
        v -= bb[q] * G.sxy[q + p * b + a * pm] + ba[q] * Sxr(q + p * a, b);
      Srr(a, b) = v;
    }
  Srr = 0.5 * (Srr + Srr.t());
  const double rr = arma::dot(P, Srr);
  res.ll -= 0.5 * (c * static_cast<double>(m) * LOG_2PI + c * ldet + rr);
  if (md.what < 1) return true;
  const arma::mat Cxw = Sxr * P;
  arma::mat S = P * Srr * P;
  S = 0.5 * (S + S.t());
  for (uword a = 0; a < m; ++a) {
    const uword off = p * (G.trait[a] - 1);
    for (uword q = 0; q < p; ++q) res.g[off + q] += Cxw(q + p * a, a);
  }
  std::vector<double> trPD;
  std::vector<arma::mat> E;
  shared_covariance(md, G, P, pk, S, c, trPD, E, res);
  if (md.what < 2 || p == 0) return true;
  shared_beta(md, G, L, P, pk, E, Cxw, &xx, res);
  return true;
}

// One group; false when its V is not positive definite.
static bool group_eval(const Model& md, const Group& G, Result& res) {
  const uword m = G.m, c = G.c;
  if (m == 0 || c == 0) return true;
  if (G.kdiag) return group_diagonal(md, G, res);
  if (G.kcol) return group_kcol(md, G, 0, c, res);
  if (G.syy) return group_stats(md, G, res);
  const bool explicit_route = m <= EXPLICIT_MAX || c >= m;
  // pair index of the traits of every (a, b); one trait by the congruence
  // route does not need it
  std::vector<uword> pk;
  if (md.T > 1 || explicit_route) pk = pair_pattern(md, G);
  arma::mat L;
  lower_V(md, G, L);
  if (!dense::chol_lower(L)) return false;
  if (m > EXPLICIT_MAX) poll();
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

// ---------------------------------------------------------------------------
// Blocks of work, for threads.  A block is a run of clusters of one group;
// the runs depend only on the data, never on the number of threads.  Every
// sum over clusters is a sum over blocks, each block summed alone into a
// result of its own, and the blocks' results are added in block order.

struct Block {
  uword g, i0, i1;  // group, clusters i0 .. i1 - 1
};

// Clusters per block of group G: all of a group by the congruence route (a
// few large clusters) and of a group of statistics; otherwise runs of about
// BLOCK_WORK, at least 8 K m clusters for a shared V (each block factors
// V again and forms its m x m derivative terms).
static double cluster_units(const Model& md, const Group& G) {
  return 32.0 + static_cast<double>(G.m) * G.m * (md.K + 1.0);
}

static uword block_clusters(const Model& md, const Group& G) {
  const uword m = G.m, c = G.c;
  if (c <= 1 || m == 0 || G.syy) return std::max<uword>(c, 1);
  const bool own_v = G.kdiag || G.kcol;
  if (!own_v && !(m <= EXPLICIT_MAX || c >= m)) return c;
  double b = std::ceil(BLOCK_WORK / cluster_units(md, G));
  if (!own_v) b = std::max(b, 8.0 * md.K * m);
  return static_cast<uword>(std::min<double>(c, std::max(1.0, b)));
}

// Rough work of clusters i0 .. i1 - 1 of G: per cluster, and the
// factorisation and m x m derivative terms of a shared V (per cluster for
// kcol clusters beyond the closed form).
static double block_work(const Model& md, const Group& G, uword i0, uword i1) {
  const double m = static_cast<double>(G.m), n = static_cast<double>(i1 - i0);
  const double shared = m * m * m * (md.K + 1.0);
  if (G.kdiag) return n * cluster_units(md, G);
  if (G.kcol) return n * (cluster_units(md, G) + (G.m > TINY ? shared : 0.0));
  return n * cluster_units(md, G) + shared;
}

static std::vector<Block> make_blocks(const Model& md) {
  std::vector<Block> blocks;
  for (uword g = 0; g < md.groups.size(); ++g) {
    const Group& G = md.groups[g];
    const uword step = block_clusters(md, G);
    for (uword i0 = 0; i0 < std::max<uword>(G.c, 1); i0 += step)
      blocks.push_back({g, i0, std::min(G.c, i0 + step)});
  }
  return blocks;
}

// Clusters i0 .. i1 - 1 of G as a group of their own, with the cluster
// indices cl (those of G where cl is null).  Kernels shared by the clusters,
// and statistics, are G's.
static Group block_view(const Model& md, const Group& G, uword i0, uword i1, const int* cl) {
  Group v;
  v.m = G.m;
  v.c = i1 - i0;
  v.trait = G.trait;
  v.y = G.y ? G.y + G.m * i0 : nullptr;
  v.x = G.x ? G.x + md.p * G.m * i0 : nullptr;
  v.cluster = cl ? cl : (G.cluster ? G.cluster + i0 : nullptr);
  v.kern = G.kern;
  v.kdiag = G.kdiag ? G.kdiag + md.J * i0 : nullptr;
  v.kcol = G.kcol ? G.kcol + md.J * G.m * G.m * i0 : nullptr;
  v.syy = G.syy;
  v.sxy = G.sxy;
  v.sxx = G.sxx;
  return v;
}

// A result of zeros for the sums of one block, with `cols` columns of scores.
static void zero_result(const Model& md, uword cols, Result& r) {
  const uword q = md.p * md.T;
  if (md.what >= 1) r.g.zeros(md.P);
  if (md.what >= 2) r.H.zeros(md.P, md.P);
  if (md.what == REML) {
    r.dA.assign(q * q * md.K, 0.0);
    r.d2A.assign(q * q * md.K * md.K, 0.0);
  }
  if (md.scores) r.scores.zeros(md.P, cols);
}

// tot += the result r of block b; the scores of its clusters (local column
// i is cluster i0 + i of its group) to their columns.
static void add_block(const Model& md, const Block& b, const Result& r, Result& tot) {
  tot.ll += r.ll;
  if (md.what >= 1) tot.g += r.g;
  if (md.what >= 2) tot.H += r.H;
  for (size_t k = 0; k < r.dA.size(); ++k) tot.dA[k] += r.dA[k];
  for (size_t k = 0; k < r.d2A.size(); ++k) tot.d2A[k] += r.d2A[k];
  if (!md.scores) return;
  const int* cl = md.groups[b.g].cluster + b.i0;
  for (uword i = 0; i < b.i1 - b.i0; ++i) {
    double* to = tot.scores.colptr(cl[i] - 1);
    const double* from = r.scores.colptr(i);
    for (uword k = 0; k < md.P; ++k) to[k] += from[k];
  }
}

// The blocks on `nthreads` threads, a wave of blocks at a time (the waves
// depend on the data alone), each wave's results added in block order and
// an interrupt check on the master between waves.  The first block, in
// block order, that is refused or whose V is not positive definite decides
// the outcome: its refusal is raised (an interrupt within a block on one
// thread, too) or false (singular) returned.
static bool eval_blocks(const Model& md, Result& res, int nthreads) {
  const std::vector<Block> blocks = make_blocks(md);
  const uword q = md.p * md.T;
  uword widest = 0;
  for (const Block& b : blocks) widest = std::max(widest, b.i1 - b.i0);
  const double per = 1.0 + md.P + (md.what >= 2 ? static_cast<double>(md.P) * md.P : 0.0) +
                     (md.what == REML ? static_cast<double>(q) * q * md.K * (md.K + 1.0) : 0.0) +
                     (md.scores ? static_cast<double>(md.P) * widest : 0.0);
  const uword most =
      static_cast<uword>(std::max(1.0, std::min<double>(WAVE_BLOCKS, WAVE_VALUES / per)));
  const uword nb = blocks.size();
  for (uword w0 = 0, w1 = 0; w0 < nb; w0 = w1) {
    double work = 0.0;
    while (w1 < nb && w1 - w0 < most && work < WAVE_WORK) {
      const Block& b = blocks[w1++];
      work += block_work(md, md.groups[b.g], b.i0, b.i1);
    }
    const uword n = w1 - w0;
    std::vector<Result> part(n);
    std::vector<std::exception_ptr> err(n);
    std::vector<char> ok(n, 1);
    // after a refusal or a singular V in block k no block after k is
    // started, and every block before the first such one runs whatever the
    // threads
    std::atomic<uword> first(n);
    auto run = [&](uword k) {
      if (k > first.load()) return;
      try {
        const Block& b = blocks[w0 + k];
        const Group& G = md.groups[b.g];
        std::vector<int> local;
        if (md.scores) {
          local.resize(b.i1 - b.i0);
          for (uword i = 0; i < local.size(); ++i) local[i] = static_cast<int>(i) + 1;
        }
        zero_result(md, b.i1 - b.i0, part[k]);
        const Group v = block_view(md, G, b.i0, b.i1, md.scores ? local.data() : nullptr);
        ok[k] = group_eval(md, v, part[k]);
      } catch (...) {
        err[k] = std::current_exception();
      }
      if (err[k] || !ok[k]) {
        uword f = first.load();
        while (k < f && !first.compare_exchange_weak(f, k)) {
        }
      }
    };
    if (nthreads > 1 && n > 1) {
      const long ln = static_cast<long>(n);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads)
#endif
      for (long k = 0; k < ln; ++k) run(static_cast<uword>(k));
    } else {
      // one block at a time on this thread, where a single large one can
      // leave its products to the BLAS's own threads
      for (uword k = 0; k < n; ++k) run(k);
    }
    for (uword k = 0; k < n; ++k) {
      if (err[k]) std::rethrow_exception(err[k]);
      if (!ok[k]) return false;
      add_block(md, blocks[w0 + k], part[k], res);
    }
    Rcpp::checkUserInterrupt();
  }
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
    if (G.kcol) need_finite(G.kcol, G.m * G.m * md.J * G.c, group_name(g, "kcol"));
    if (!data || !G.y) continue;  // statistics were checked when read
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
  if (w > 4)
    refuse(msg("what is ", w,
               "; 0 (log-likelihood) to 3 (with scores), or 4 (Hessian and REML terms) is "
               "needed"));
  md.what = static_cast<int>(w);
  md.scores = w == 3;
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
  const uword q = md.p * md.T, K = md.K;
  if (md.what == REML) {
    auto what = [&] {
      return msg("beta is ", md.p, " x ", md.T, " and sigma has ", md.J,
                 " elements: the second derivatives of A");
    };
    const double n2 = static_cast<double>(q) * q * K * K;
    need_cells(n2, what);
    need_backing(n2, what);
    res.dA.assign(q * q * K, 0.0);
    res.d2A.assign(q * q * K * K, 0.0);
  }
  Rcpp::RObject S = R_NilValue;
  if (md.scores) {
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
  const int nthreads = threads::effective();
  if (nthreads == 0) {
    // the serial sums: every group into the one total, in order
    for (R_xlen_t g = 0; g < ng; ++g) {
      Rcpp::checkUserInterrupt();
      if (!group_eval(md, md.groups[g], res)) {
        res.singular = true;
        break;
      }
    }
  } else {
    res.singular = !eval_blocks(md, res, nthreads);
  }
  if (res.singular) refuse_non_finite(md, false);
  if (res.singular) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    res.ll = -std::numeric_limits<double>::infinity();
    res.g.fill(nan);
    res.H.fill(nan);
    res.scores.fill(nan);
    std::fill(res.dA.begin(), res.dA.end(), nan);
    std::fill(res.d2A.begin(), res.d2A.end(), nan);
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
  if (md.what == REML) {
    // A = -H_bb; d2A_sr = d2A_rs; every q x q slice symmetric from its upper triangle
    Rcpp::NumericMatrix A(static_cast<int>(q), static_cast<int>(q));
    for (uword b = 0; b < q; ++b)
      for (uword a = 0; a < q; ++a) A[a + b * q] = -res.H(a, b);
    for (uword s = 0; s < K; ++s)
      for (uword r = s + 1; r < K; ++r)
        std::copy_n(d2A_slot(md, res, s, r), q * q, d2A_slot(md, res, r, s));
    auto upper = [q](double* x, uword n) {
      for (uword k = 0; k < n; ++k, x += q * q)
        for (uword b = 0; b < q; ++b)
          for (uword a = b + 1; a < q; ++a) x[a + b * q] = x[b + a * q];
    };
    upper(res.dA.data(), K);
    upper(res.d2A.data(), K * K);
    Rcpp::NumericVector dA(res.dA.begin(), res.dA.end()), d2A(res.d2A.begin(), res.d2A.end());
    const int qi = static_cast<int>(q), Ki = static_cast<int>(K);
    dA.attr("dim") = Rcpp::IntegerVector::create(qi, qi, Ki);
    d2A.attr("dim") = Rcpp::IntegerVector::create(qi, qi, Ki, Ki);
    return Rcpp::List::create(Rcpp::Named("loglik") = res.ll, Rcpp::Named("gradient") = g,
                              Rcpp::Named("hessian") = H, Rcpp::Named("scores") = S,
                              Rcpp::Named("singular") = res.singular, Rcpp::Named("A") = A,
                              Rcpp::Named("dA") = dA, Rcpp::Named("d2A") = d2A);
  }
  return Rcpp::List::create(Rcpp::Named("loglik") = res.ll, Rcpp::Named("gradient") = g,
                            Rcpp::Named("hessian") = H, Rcpp::Named("scores") = S,
                            Rcpp::Named("singular") = res.singular);
  END_RCPP
}
