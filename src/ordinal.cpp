// ordinal.cpp: log-likelihood, gradient, Hessian and per-cluster scores of
// liability-threshold models of binary and ordinal traits over packed
// groups of clusters.
//
// Observation a of a cluster is category y_a of its trait t: its liability
// lies in (tau_t,y-1, tau_t,y], tau_t,0 = -Inf, tau_t,K = Inf.  The
// liabilities of a cluster are normal with mean X beta and covariance
//   V[a, b] = sum_j Sigma_j[t_a, t_b] K_j[a, b],
// the Gaussian model's, and a cluster's likelihood is the probability of its
// rectangle.  All clusters of a group share V.
//
// A probability is computed in standardised limits A = (lo - mu) / sd,
// B = (hi - mu) / sd and correlations R_ab = V_ab / (sd_a sd_b) (the "u"
// variables).  The cell variables q = (mu_a, V_ab, lo_a, hi_a) are linear in
// the parameters theta, so the theta Hessian is J' H_q J, J holding the
// covariates, kernel values and ones: derivatives of log P are taken in u
// (bvn.h), carried to q by the chain rule, and spread to theta.
//
// Clusters of one or two liabilities, and every pair of the pairwise
// (composite) likelihood, are exact to rounding with analytic second
// derivatives.  Larger clusters go through mvn.h: a lattice rule with an
// error estimate (summed into `error` as a bound on |d log L|), an analytic
// gradient made of lower-dimensional probabilities, and, as their Hessian
// contribution, minus the outer product of the cluster's score (so
// `approximate` is set).
#include "kinlik.h"
#include "bvn.h"
#include "dense.h"
#include "mvn.h"
#include "ordinal.h"
#include "readers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kinlik {
namespace ordinal {

using arma::uword;

using namespace readers;

static std::string show_int(int v) { return v == NA_INTEGER ? std::string("NA") : msg(v); }

static void read_parameters(SEXP beta, SEXP sigma, SEXP thresholds, Model& md) {
  R_xlen_t p, T;
  read_beta(beta, p, T);
  need_finite(REAL(beta), XLENGTH(beta), "beta");
  if (TYPEOF(sigma) != VECSXP)
    refuse(msg("sigma is of type ", type_name(sigma), "; a list of J T x T matrices is needed"));
  if (TYPEOF(thresholds) != VECSXP)
    refuse(msg("thresholds is of type ", type_name(thresholds),
               "; a list of T increasing double vectors is needed"));
  if (XLENGTH(thresholds) != T)
    refuse(msg("thresholds has ", XLENGTH(thresholds), " element",
               XLENGTH(thresholds) == 1 ? "" : "s", "; expected T = ", T,
               " (the columns of beta), one vector of thresholds per trait"));
  md.p = p;
  md.T = T;
  md.beta = REAL(beta);
  md.J = XLENGTH(sigma);
  md.nth = md.T * (md.T + 1) / 2;
  md.tau.resize(md.T);
  md.ncat.resize(md.T);
  md.tau_off.resize(md.T);
  double ntau = 0.0;
  for (uword t = 0; t < md.T; ++t) {
    SEXP v = VECTOR_ELT(thresholds, t);
    const std::string name = msg("thresholds[[", t + 1, "]]");
    if (TYPEOF(v) != REALSXP)
      refuse(msg(name, " is of type ", type_name(v), "; a double vector is needed"));
    // an empty vector is a Gaussian trait: refused in read_group() if some
    // group has an ordinal value of it
    const R_xlen_t n = XLENGTH(v);
    const double* tv = REAL(v);
    need_finite(tv, n, name);
    for (R_xlen_t i = 1; i < n; ++i)
      if (!(tv[i] > tv[i - 1]))
        refuse(msg(name, " is not strictly increasing: element ", i + 1, " is ", tv[i],
                   " and element ", i, " is ", tv[i - 1]));
    md.tau[t] = tv;
    md.ncat[t] = static_cast<uword>(n) + 1;
    md.tau_off[t] = static_cast<uword>(ntau);  // shifted by p T + J nth below
    ntau += static_cast<double>(n);
  }
  const double P = static_cast<double>(p) * T + static_cast<double>(md.J) * md.nth + ntau;
  need_room(P, P, [&] {
    return msg("beta is ", p, " x ", T, ", sigma has ", md.J, " elements and there are ",
               static_cast<long long>(ntau), " thresholds: the Hessian");
  });
  md.ntau = static_cast<uword>(ntau);
  md.P = md.p * md.T + md.J * md.nth + md.ntau;
  for (uword t = 0; t < md.T; ++t) md.tau_off[t] += md.p * md.T + md.J * md.nth;
  md.sig.assign(md.J * md.T * md.T, 0.0);
  for (uword j = 0; j < md.J; ++j) {
    SEXP s = VECTOR_ELT(sigma, j);
    const std::string name = msg("sigma[[", j + 1, "]]");
    R_xlen_t nr, nc;
    if (TYPEOF(s) == REALSXP && Rf_getAttrib(s, R_DimSymbol) == R_NilValue && md.T == 1 &&
        XLENGTH(s) == 1) {
      nr = nc = 1;
    } else {
      matrix_dims(s, REALSXP, name, nr, nc);
      need_dims(name, nr, nc, md.T, md.T, "T x T, T = ncol(beta)");
    }
    need_finite(REAL(s), XLENGTH(s), name);
    const double* v = REAL(s);
    double* out = &md.sig[j * md.T * md.T];
    for (uword t = 0; t < md.T; ++t)
      for (uword u = t; u < md.T; ++u) out[u + t * md.T] = out[t + u * md.T] = v[u + t * md.T];
  }
  md.vech.assign(md.T * md.T, 0);
  uword q = 0;
  for (uword t = 0; t < md.T; ++t)
    for (uword u = t; u < md.T; ++u, ++q) md.vech[u + t * md.T] = md.vech[t + u * md.T] = q;
}

// The covariates `name` of group g: a finite double matrix of p rows and
// `cols` columns (`why` says why).
static const double* read_design(SEXP gr, R_xlen_t g, const char* name, R_xlen_t p,
                                 double cols, const char* why) {
  SEXP x = need_elt(gr, g, name);
  R_xlen_t nr, nc;
  matrix_dims(x, REALSXP, group_name(g, name), nr, nc);
  need_dims(group_name(g, name), nr, nc, static_cast<double>(p), cols, why);
  need_finite(REAL(x), XLENGTH(x), group_name(g, name));
  return REAL(x);
}

// The trait numbers `name` of group g: n integers in 1..T (`what` and
// `from` name the size for the message).
static const int* read_traits(SEXP gr, R_xlen_t g, const char* name, R_xlen_t n,
                              const char* what, const char* from, uword T) {
  const int* t = need_ints(gr, g, name, n, what, from);
  for (R_xlen_t a = 0; a < n; ++a)
    if (t[a] < 1 || static_cast<uword>(t[a]) > T)
      refuse(msg(group_name(g, name), "[", a + 1, "] is ", show_int(t[a]), "; traits are 1..",
                 T, " (the columns of beta)"));
  return t;
}

static void read_group(SEXP gr, R_xlen_t g, Model& md, Group& G) {
  if (TYPEOF(gr) != VECSXP)
    refuse(msg("groups[[", g + 1, "]] is of type ", type_name(gr), "; a list is needed"));
  R_xlen_t m, c, nr, nc;
  SEXP y = need_elt(gr, g, "y");
  matrix_dims(y, INTSXP, group_name(g, "y"), m, c);
  G.m = m;
  G.c = c;
  G.y = INTEGER(y);

  G.x = read_design(gr, g, "x", md.p, static_cast<double>(m) * c,
                    "p = nrow(beta) rows, m * c columns for the m x c y");
  G.trait = read_traits(gr, g, "trait", m, "m", ", the rows of y", md.T);
  for (R_xlen_t a = 0; a < m; ++a)
    if (md.ncat[G.trait[a] - 1] < 2)
      refuse(msg("thresholds[[", G.trait[a], "]] is empty; trait ", G.trait[a],
                 " needs at least one threshold (two categories) for its ordinal values (",
                 group_name(g, "trait"), "[", a + 1, "])"));
  for (R_xlen_t i = 0; i < c; ++i)
    for (R_xlen_t a = 0; a < m; ++a) {
      const int v = G.y[a + i * m];
      const uword K = md.ncat[G.trait[a] - 1];
      if (v < 1 || static_cast<uword>(v) > K)
        refuse(msg(group_name(g, "y"), "[", a + 1, ", ", i + 1, "] is ", show_int(v),
                   "; trait ", G.trait[a], " has categories 1..", K,
                   " (one more than its thresholds)"));
    }

  G.cluster = need_ints(gr, g, "cluster", c, "c", ", the columns of y");
  const bool bounded = md.what >= 3 || md.nclusters > 0;
  for (R_xlen_t i = 0; i < c; ++i) {
    const int k = G.cluster[i];
    if (k < 1 || (bounded && k > md.nclusters))
      refuse(msg(group_name(g, "cluster"), "[", i + 1, "] is ", show_int(k), "; clusters are 1..",
                 md.nclusters, " (nclusters)"));
  }

  SEXP w = named(gr, "w");
  if (w != R_NilValue) {
    if (TYPEOF(w) != REALSXP && TYPEOF(w) != INTSXP)
      refuse(msg(group_name(g, "w"), " is of type ", type_name(w),
                 "; a numeric vector of multiplicities is needed"));
    if (XLENGTH(w) != c)
      refuse(msg(group_name(g, "w"), " has length ", XLENGTH(w), "; expected ", c,
                 " (c, the columns of y)"));
    G.w.resize(c);
    for (R_xlen_t i = 0; i < c; ++i) {
      const double v = TYPEOF(w) == REALSXP ? REAL(w)[i]
                       : INTEGER(w)[i] == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN()
                                                     : INTEGER(w)[i];
      if (!std::isfinite(v) || v < 0)
        refuse(msg(group_name(g, "w"), "[", i + 1, "] is ", v,
                   "; multiplicities are finite and >= 0"));
      G.w[i] = v;
    }
  }

  // Gaussian values: yc (mc x c), xc (p x mc c), traitc (mc)
  SEXP yc = named(gr, "yc");
  if (yc != R_NilValue) {
    R_xlen_t mc, cc;
    matrix_dims(yc, REALSXP, group_name(g, "yc"), mc, cc);
    need_dims(group_name(g, "yc"), mc, cc, static_cast<double>(mc), c,
               "mc rows, c = ncol(y) columns");
    need_finite(REAL(yc), XLENGTH(yc), group_name(g, "yc"));
    G.mc = mc;
    G.yc = REAL(yc);
    G.xc = read_design(gr, g, "xc", md.p, static_cast<double>(mc) * c,
                       "p = nrow(beta) rows, mc * c columns for the mc x c yc");
    G.traitc = read_traits(gr, g, "traitc", mc, "mc", ", the rows of yc", md.T);
  }
  const R_xlen_t mk = m + static_cast<R_xlen_t>(G.mc);

  SEXP kern = need_elt(gr, g, "kern");
  if (TYPEOF(kern) != VECSXP)
    refuse(msg(group_name(g, "kern"), " is of type ", type_name(kern),
               "; a list of J = length(sigma) matrices is needed"));
  if (static_cast<uword>(XLENGTH(kern)) != md.J)
    refuse(msg(group_name(g, "kern"), " has ", XLENGTH(kern), " element",
               XLENGTH(kern) == 1 ? "" : "s", "; expected J = ", md.J, " (the length of sigma)"));
  G.kern.resize(md.J);
  for (uword j = 0; j < md.J; ++j) {
    SEXP k = VECTOR_ELT(kern, j);
    const std::string name = msg("groups[[", g + 1, "]]$kern[[", j + 1, "]]");
    matrix_dims(k, REALSXP, name, nr, nc);
    need_dims(name, nr, nc, mk, mk,
               G.mc ? "(mc + m) x (mc + m) for the Gaussian and ordinal values"
                    : "m x m for the m x c y");
    const double* v = REAL(k);
    need_finite(v, XLENGTH(k), name);
    // read as symmetric: each pair is averaged, and an asymmetry beyond
    // round-off (1e-8 of the largest entry) is refused
    double scale = 0.0;
    for (R_xlen_t e = 0; e < mk * mk; ++e) scale = std::max(scale, std::fabs(v[e]));
    for (R_xlen_t b = 0; b < mk; ++b)
      for (R_xlen_t a = b + 1; a < mk; ++a)
        if (std::fabs(v[a + b * mk] - v[b + a * mk]) > 1e-8 * scale)
          refuse(msg(name, " is not symmetric: [", a + 1, ", ", b + 1, "] is ", v[a + b * mk],
                     " and [", b + 1, ", ", a + 1, "] is ", v[b + a * mk]));
    G.kern[j] = v;
  }
}

void group_cov(const Model& md, const Group& G, Cov& cv) {
  const uword m = G.m + G.mc;
  cv.m = m;
  cv.V.assign(m * m, 0.0);
  cv.sd.resize(m);
  cv.first.assign(1, 0);
  cv.terms.clear();
  for (uword b = 0; b < m; ++b)
    for (uword a = b; a < m; ++a) {
      const uword ta = G.trait_of(a), tb = G.trait_of(b);
      double v = 0.0;
      for (uword j = 0; j < md.J; ++j) {
        const double k = 0.5 * (G.kern[j][a + b * m] + G.kern[j][b + a * m]);
        if (k == 0.0) continue;
        v += md.sig[j * md.T * md.T + ta + tb * md.T] * k;
        cv.terms.push_back({md.p * md.T + j * md.nth + md.vech[ta + tb * md.T], k, 0});
      }
      cv.V[a + b * m] = cv.V[b + a * m] = v;
      cv.first.push_back(cv.terms.size());
    }
  for (uword a = 0; a < m; ++a) cv.sd[a] = std::sqrt(cv.V[a + a * m]);
}

Limits limits(const Model& md, const Group& G, uword i, uword a) {
  Limits L;
  const uword t = G.trait[a] - 1, col = i * G.m + a;
  const double* xc = G.x + md.p * col;
  const double* b = md.beta + md.p * t;
  double mu = 0.0;
  for (uword q = 0; q < md.p; ++q) mu += xc[q] * b[q];
  L.mu = mu;
  const uword y = G.y[col], K = md.ncat[t];
  L.lo = y > 1 ? md.tau[t][y - 2] : -bvn::INF;
  L.hi = y < K ? md.tau[t][y - 1] : bvn::INF;
  L.ilo = y > 1 ? md.tau_off[t] + y - 2 : md.P;
  L.ihi = y < K ? md.tau_off[t] + y - 1 : md.P;
  return L;
}

// The theta terms of a cell's means and thresholds, into E (room for
// 2 p + 4): the covariates of mu_a in trait t_a's block of beta, and a one
// for each finite threshold.  Returns their number.
static int cluster_terms(const Model& md, const Group& G, uword i, const uword* co, int n,
                         const Limits* L, Term* E) {
  int ne = 0;
  for (int s = 0; s < n; ++s) {
    const uword a = co[s];
    const double* xc = G.x + md.p * (i * G.m + a);
    const uword off = md.p * (G.trait[a] - 1);
    for (uword q = 0; q < md.p; ++q)
      if (xc[q] != 0.0) E[ne++] = {off + q, xc[q], M1 + s};
    if (L[s].ilo < md.P) E[ne++] = {L[s].ilo, 1.0, s == 0 ? L1 : L2};
    if (L[s].ihi < md.P) E[ne++] = {L[s].ihi, 1.0, s == 0 ? U1 : U2};
  }
  return ne;
}

// The theta terms of a cell's covariance entries: the kernel values, the
// same for every cluster of the group.
static void cov_terms(const Cov& cv, const uword* co, int n, std::vector<Term>& E) {
  E.clear();
  const int vq[3] = {V11, V22, V12};
  const uword ve[3] = {cv.entry(co[0], co[0]), n > 1 ? cv.entry(co[1], co[1]) : 0,
                       n > 1 ? cv.entry(co[0], co[1]) : 0};
  for (int s = 0; s < (n > 1 ? 3 : 1); ++s)
    for (uword e = cv.first[ve[s]]; e < cv.first[ve[s] + 1]; ++e)
      E.push_back({cv.terms[e].idx, cv.terms[e].c, vq[s]});
}

// Adds weight * (gq, Hq) of one cell through its terms; the scores of
// cluster column `sc` (or null) get weight * gq.
static void spread(const Term* E, size_t n, const double* gq, const double (*Hq)[NQ],
                   double weight, int what, double* sc, Result& res) {
  for (size_t e = 0; e < n; ++e) {
    const double v = weight * gq[E[e].q] * E[e].c;
    res.g[E[e].idx] += v;
    if (sc) sc[E[e].idx] += v;
  }
  if (what < 2) return;
  double* H = res.H.memptr();
  const uword P = res.H.n_rows;
  for (size_t e = 0; e < n; ++e) {
    const Term& a = E[e];
    const double* ha = Hq[a.q];
    const double wa = weight * a.c;
    H[a.idx + a.idx * P] += wa * a.c * ha[a.q];
    for (size_t f = e + 1; f < n; ++f) {
      const Term& b = E[f];
      const double v = wa * b.c * ha[b.q];
      if (a.idx == b.idx) H[a.idx + a.idx * P] += 2.0 * v;
      else if (a.idx < b.idx) H[a.idx + b.idx * P] += v;
      else H[b.idx + a.idx * P] += v;
    }
  }
}

// ---------------------------------------------------------------------------
// Cells of one or two liabilities.

Scale cell_scale(const Cov& cv, const uword* co, int n) {
  Scale sc;
  sc.n = n;
  for (int k = 0; k < n; ++k) {
    const double v = cv.V[co[k] + co[k] * cv.m], sd = cv.sd[co[k]];
    sc.is[k] = 1.0 / sd;
    sc.i2v[k] = 0.5 / v;
    sc.i2sv[k] = 0.5 / (sd * v);
    sc.q34v2[k] = 0.75 / (v * v);
  }
  if (n > 1) {
    sc.is12 = sc.is[0] * sc.is[1];
    sc.rho = cv.V[co[0] + co[1] * cv.m] * sc.is12;
  }
  return sc;
}

// log P of a cell of one or two liabilities with limits L, and its gradient
// and Hessian in the cell variables.  False when P is 0.
bool cell(const Scale& sc, const Limits* L, const bvn::Corr& cr, int order, double& logp,
                 double* gq, double (*Hq)[NQ]) {
  const int n = sc.n;
  double A[2], B[2];
  for (int k = 0; k < n; ++k) {
    A[k] = (L[k].lo - L[k].mu) * sc.is[k];
    B[k] = (L[k].hi - L[k].mu) * sc.is[k];
  }
  bvn::Rect r;
  if (n == 1) bvn::add_interval(A[0], B[0], bvn::LO1, bvn::HI1, order, r);
  else r = bvn::rect(A[0], B[0], A[1], B[1], cr, order);
  if (!(r.p > 0.0)) return false;
  logp = std::log(r.p);
  if (order < 1) return true;

  // u variables in use, with their first and second derivatives in q
  struct D1 { int q; double v; };
  struct D2 { int q1, q2; double v; };
  struct U { int u; D1 d1[3]; D2 d2[5]; int n2; };
  U us[5];
  int nu = 0;
  const int Mq[2] = {M1, M2}, Vq[2] = {V11, V22}, Lq[2] = {L1, L2}, Uq[2] = {U1, U2};
  for (int k = 0; k < n; ++k) {
    for (int side = 0; side < 2; ++side) {
      const double z = side == 0 ? A[k] : B[k];
      if (!std::isfinite(z)) continue;
      U& u = us[nu++];
      u.u = 2 * k + side;  // LO1, HI1, LO2, HI2
      const int lim = side == 0 ? Lq[k] : Uq[k];
      // z = (limit - mu) / sd(V)
      u.d1[0] = {Mq[k], -sc.is[k]};
      u.d1[1] = {Vq[k], -z * sc.i2v[k]};
      u.d1[2] = {lim, sc.is[k]};
      u.n2 = 3;
      u.d2[0] = {Mq[k], Vq[k], sc.i2sv[k]};
      u.d2[1] = {Vq[k], Vq[k], z * sc.q34v2[k]};
      u.d2[2] = {lim, Vq[k], -sc.i2sv[k]};
    }
  }
  if (n > 1) {
    // rho = V12 / sqrt(V11 V22)
    U& u = us[nu++];
    u.u = bvn::RHO;
    const double rho = sc.rho;
    u.d1[0] = {V12, sc.is12};
    u.d1[1] = {V11, -rho * sc.i2v[0]};
    u.d1[2] = {V22, -rho * sc.i2v[1]};
    u.n2 = 5;
    u.d2[0] = {V12, V11, -sc.i2v[0] * sc.is12};
    u.d2[1] = {V12, V22, -sc.i2v[1] * sc.is12};
    u.d2[2] = {V11, V11, rho * sc.q34v2[0]};
    u.d2[3] = {V22, V22, rho * sc.q34v2[1]};
    u.d2[4] = {V11, V22, rho * sc.i2v[0] * sc.i2v[1]};
  }
  // gq = D' gu and Hq = D' Hu D + sum_a gu_a d2u_a, D (nu x NQ) the first
  // derivatives, three non-zeros in each row: HD = Hu D by those, then Hq by
  // whole rows of HD
  const double invp = 1.0 / r.p;
  double gu[5];
  for (int a = 0; a < nu; ++a) gu[a] = r.g[us[a].u] * invp;
  std::fill(gq, gq + NQ, 0.0);
  for (int a = 0; a < nu; ++a)
    for (int e = 0; e < 3; ++e) gq[us[a].d1[e].q] += gu[a] * us[a].d1[e].v;
  if (order < 2) return true;
  double HD[5][NQ];
  for (int a = 0; a < nu; ++a) {
    std::fill(HD[a], HD[a] + NQ, 0.0);
    for (int b = 0; b < nu; ++b) {
      const double h = r.H[us[a].u][us[b].u] * invp - gu[a] * gu[b];
      for (int e = 0; e < 3; ++e) HD[a][us[b].d1[e].q] += h * us[b].d1[e].v;
    }
  }
  for (int q = 0; q < NQ; ++q) std::fill(Hq[q], Hq[q] + NQ, 0.0);
  for (int a = 0; a < nu; ++a)
    for (int e = 0; e < 3; ++e) {
      double* row = Hq[us[a].d1[e].q];
      const double v = us[a].d1[e].v;
      for (int q2 = 0; q2 < NQ; ++q2) row[q2] += v * HD[a][q2];
    }
  for (int a = 0; a < nu; ++a)
    for (int e = 0; e < us[a].n2; ++e) {
      const D2& d = us[a].d2[e];
      const double v = gu[a] * d.v;
      Hq[d.q1][d.q2] += v;
      if (d.q1 != d.q2) Hq[d.q2][d.q1] += v;
    }
  return true;
}

// ---------------------------------------------------------------------------
// Clusters of three or more liabilities.

bool mvn_cell(uword m, const Limits* L, const double* V, const double* sd, const double* R,
              bool gradient, mvn::Stream& stream, Interrupts& ints, double& logp, double& err,
              MvnGradient& g) {
  std::vector<double> A(m), B(m);
  for (uword a = 0; a < m; ++a) {
    A[a] = (L[a].lo - L[a].mu) / sd[a];
    B[a] = (L[a].hi - L[a].mu) / sd[a];
  }
  mvn::Gradient gr;
  mvn::evaluate(m, A.data(), B.data(), R, gradient, stream, ints, gr);
  const double P = gr.value.p;
  if (!(P > 0.0)) return false;
  logp = std::log(P);
  err = gr.value.err / P;
  if (!gradient) return true;
  g.mu.assign(m, 0.0);
  g.lo.assign(m, 0.0);
  g.hi.assign(m, 0.0);
  g.V.assign(m * (m + 1) / 2, 0.0);
  auto entry = [m](uword a, uword b) { return a + b * m - b * (b + 1) / 2; };  // a >= b
  for (uword a = 0; a < m; ++a) {
    const double gA = gr.gA[a] / P, gB = gr.gB[a] / P, sa = sd[a];
    g.mu[a] = -(gA + gB) / sa;
    g.lo[a] = gA / sa;
    g.hi[a] = gB / sa;
    double dv = 0.0;
    if (std::isfinite(A[a])) dv -= A[a] * gA;
    if (std::isfinite(B[a])) dv -= B[a] * gB;
    g.V[entry(a, a)] = dv / (2.0 * V[a + a * m]);
  }
  uword k = 0;
  for (uword b = 0; b < m; ++b)
    for (uword a = b + 1; a < m; ++a, ++k) {
      const double gR = gr.gR[k] / P;
      const double rab = R[a + b * m];
      g.V[entry(a, b)] += gR / (sd[a] * sd[b]);
      g.V[entry(a, a)] -= rab * gR / (2.0 * V[a + a * m]);
      g.V[entry(b, b)] -= rab * gR / (2.0 * V[b + b * m]);
    }
  return true;
}

// log P of cluster i of a group by the lattice rule; with what >= 1 its theta
// score in `s` (length P).  False when P is 0.
static bool cluster_mvn(const Model& md, const Group& G, const Cov& cv, uword i, Work& wk,
                        double& logp, double& err) {
  const uword m = G.m;
  std::vector<Limits>& L = wk.L;
  L.resize(m);
  for (uword a = 0; a < m; ++a) L[a] = limits(md, G, i, a);
  MvnGradient& g = wk.mg;
  if (!mvn_cell(m, L.data(), cv.V.data(), cv.sd.data(), wk.R.data(), md.what >= 1, *wk.stream,
                wk.ints, logp, err, g))
    return false;
  if (md.what < 1) return true;
  std::vector<double>& s = wk.s;
  s.assign(md.P, 0.0);
  for (uword a = 0; a < m; ++a) {
    const double* xc = G.x + md.p * (i * m + a);
    const uword off = md.p * (G.trait[a] - 1);
    for (uword q = 0; q < md.p; ++q) s[off + q] += g.mu[a] * xc[q];
    if (L[a].ilo < md.P) s[L[a].ilo] += g.lo[a];
    if (L[a].ihi < md.P) s[L[a].ihi] += g.hi[a];
  }
  for (uword e = 0; e + 1 < cv.first.size(); ++e)
    for (uword t = cv.first[e]; t < cv.first[e + 1]; ++t)
      s[cv.terms[t].idx] += g.V[e] * cv.terms[t].c;
  return true;
}

// ---------------------------------------------------------------------------
// Groups.

// False when the group's V is not positive definite (pairwise: when one of
// its 2 x 2 blocks is not).
static bool group_eval(const Model& md, const Group& G, Work& wk, Result& res) {
  const uword m = G.m, c = G.c;
  if (m == 0 || c == 0) return true;
  if (G.mc > 0) return group_eval_conditional(md, G, wk, res);
  Cov& cv = wk.cv;
  group_cov(md, G, cv);
  for (uword a = 0; a < m; ++a)
    if (!(cv.V[a + a * m] > 0.0)) return false;
  const bool full = m >= 3 && !md.pairwise;
  if (full) {
    arma::mat Lc(cv.V.data(), m, m);
    if (!dense::chol_lower(Lc)) return false;
    wk.R.resize(m * m);
    for (uword b = 0; b < m; ++b)
      for (uword a = 0; a < m; ++a)
        wk.R[a + b * m] = a == b ? 1.0 : cv.V[a + b * m] / (cv.sd[a] * cv.sd[b]);
    if (!wk.stream) wk.stream.reset(new mvn::Stream());
  } else {
    for (uword b = 0; b < m; ++b)
      for (uword a = b + 1; a < m; ++a)
        if (!(cv.V[a + a * m] * cv.V[b + b * m] - cv.V[a + b * m] * cv.V[a + b * m] > 0.0))
          return false;
  }
  if (full) {
    for (uword i = 0; i < c; ++i) {
      const double w = G.w.empty() ? 1.0 : G.w[i];
      if (w == 0.0) continue;
      double logp = 0.0, err = 0.0;
      if (!cluster_mvn(md, G, cv, i, wk, logp, err)) {
        res.zero = true;
        return true;
      }
      res.ll += w * logp;
      res.error += w * err;
      res.approximate = true;
      if (md.what < 1) continue;
      double* sc = md.what >= 3 ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
      const double* s = wk.s.data();
      for (uword k = 0; k < md.P; ++k) {
        if (s[k] == 0.0) continue;
        res.g[k] += w * s[k];
        if (sc) sc[k] += w * s[k];
        if (md.what >= 2)
          for (uword l = k; l < md.P; ++l) res.H(k, l) -= w * s[k] * s[l];
      }
    }
    return true;
  }
  // Cells of one or two liabilities: every pair of the group (or its one
  // liability), pairs outer and clusters inner.  A pair's correlation and
  // covariance terms are the same in every cluster, so the parts of the
  // gradient and Hessian that reach the parameters through V alone are
  // summed over the clusters and spread once.
  const int order = std::min(md.what, 2);
  const uword P = md.P;
  const int vq[3] = {V11, V22, V12};
  double gq[NQ], Hq[NQ][NQ], gV[NQ], HV[NQ][NQ];
  std::vector<double>& HVx = wk.HVx;  // V11, V22, V12 against each theta of the means and limits
  if (md.what >= 2) HVx.resize(3 * P);
  wk.E.resize(2 * md.p + 4);
  Term* E = wk.E.data();
  Limits L[2];
  for (uword b = 0; b < m; ++b)
    for (uword a = m == 1 ? b : b + 1; a < m; ++a) {
      const int n = a == b ? 1 : 2;
      const uword co[2] = {b, a};
      const Scale scale = cell_scale(cv, co, n);
      const bvn::Corr cr(scale.rho);
      cov_terms(cv, co, n, wk.EV);
      std::fill(gV, gV + NQ, 0.0);
      for (int q = 0; q < NQ; ++q) std::fill(HV[q], HV[q] + NQ, 0.0);
      if (md.what >= 2) std::fill(HVx.begin(), HVx.end(), 0.0);
      for (uword i = 0; i < c; ++i) {
        const double w = G.w.empty() ? 1.0 : G.w[i];
        if (w == 0.0) continue;
        L[0] = limits(md, G, i, b);
        if (n > 1) L[1] = limits(md, G, i, a);
        double logp = 0.0;
        if (!cell(scale, L, cr, order, logp, gq, Hq)) {
          res.zero = true;
          return true;
        }
        res.ll += w * logp;
        wk.ints.add(200.0);
        if (md.what < 1) continue;
        double* sc = md.what >= 3 ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
        const int ne = cluster_terms(md, G, i, co, n, L, E);
        spread(E, ne, gq, Hq, w, md.what, sc, res);
        for (int v = 0; v < 3; ++v) gV[vq[v]] += w * gq[vq[v]];
        if (sc)
          for (const Term& t : wk.EV) sc[t.idx] += w * gq[t.q] * t.c;
        if (md.what < 2) continue;
        for (int v = 0; v < 3; ++v) {
          for (int v2 = 0; v2 < 3; ++v2) HV[vq[v]][vq[v2]] += w * Hq[vq[v]][vq[v2]];
          double* hx = &HVx[v * P];
          for (int e = 0; e < ne; ++e) hx[E[e].idx] += w * Hq[vq[v]][E[e].q] * E[e].c;
        }
      }
      if (md.what < 1) continue;
      spread(wk.EV.data(), wk.EV.size(), gV, HV, 1.0, md.what, nullptr, res);
      if (md.what < 2) continue;
      double* H = res.H.memptr();
      for (const Term& t : wk.EV) {
        const double* hx = &HVx[(t.q == V11 ? 0 : t.q == V22 ? 1 : 2) * P];
        for (uword j = 0; j < P; ++j)
          if (hx[j] != 0.0) {
            const uword r = std::min(t.idx, j), k = std::max(t.idx, j);
            H[r + k * P] += t.c * hx[j];
          }
      }
    }
  return true;
}

}  // namespace ordinal
}  // namespace kinlik

extern "C" SEXP kl_ordinal_eval(SEXP groups, SEXP beta, SEXP sigma, SEXP thresholds, SEXP what,
                                SEXP nclusters, SEXP pairwise) {
  BEGIN_RCPP
  using namespace kinlik;
  using namespace kinlik::ordinal;
  Model md;
  const long long w = read_count(what, "what");
  if (w > 3) refuse(msg("what is ", w, "; 0 (log-likelihood) to 3 (with scores) is needed"));
  md.what = static_cast<int>(w);
  md.nclusters = static_cast<R_xlen_t>(read_count(nclusters, "nclusters"));
  if (TYPEOF(pairwise) != LGLSXP || XLENGTH(pairwise) != 1 || LOGICAL(pairwise)[0] == NA_LOGICAL)
    refuse(msg("pairwise must be TRUE or FALSE; found type ", type_name(pairwise), " of length ",
               XLENGTH(pairwise)));
  md.pairwise = LOGICAL(pairwise)[0] != 0;
  read_parameters(beta, sigma, thresholds, md);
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
    need_room(md.P, static_cast<double>(md.nclusters), [&] {
      return msg("beta, sigma, thresholds and nclusters = ", md.nclusters, ": the scores");
    });
    Rcpp::NumericMatrix Sr(static_cast<int>(md.P), static_cast<int>(md.nclusters));
    S = Sr;
    res.scores = arma::mat(Sr.begin(), md.P, md.nclusters, false, true);
  }
  {
    Work wk;  // its generator guard, if any, restores R's state on leaving
    for (R_xlen_t g = 0; g < ng && !res.zero; ++g) {
      wk.ints.check();
      if (!group_eval(md, md.groups[g], wk, res)) {
        res.singular = true;
        break;
      }
    }
  }
  if (res.singular || res.zero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    res.ll = -std::numeric_limits<double>::infinity();
    res.g.fill(nan);
    res.H.fill(nan);
    res.scores.fill(nan);
  }
  Rcpp::RObject g = R_NilValue, H = R_NilValue;
  if (md.what >= 1) g = Rcpp::NumericVector(res.g.begin(), res.g.end());
  if (md.what >= 2) {
    for (arma::uword k = 0; k < md.P; ++k)
      for (arma::uword r = 0; r < k; ++r) res.H(k, r) = res.H(r, k);
    H = Rcpp::wrap(res.H);
  }
  return Rcpp::List::create(Rcpp::Named("loglik") = res.ll, Rcpp::Named("gradient") = g,
                            Rcpp::Named("hessian") = H, Rcpp::Named("scores") = S,
                            Rcpp::Named("error") = res.error,
                            Rcpp::Named("singular") = res.singular,
                            Rcpp::Named("approximate") = res.approximate);
  END_RCPP
}

// The log-probability of each column of each group, for predictions: a list
// with one vector per group (-Inf where the column's probability is 0 in
// double precision, NaN where the group's covariance is not positive
// definite).  Each column is evaluated as a group of its own.
extern "C" SEXP kl_ordinal_logp(SEXP groups, SEXP beta, SEXP sigma, SEXP thresholds) {
  BEGIN_RCPP
  using namespace kinlik;
  using namespace kinlik::ordinal;
  Model md;
  md.what = 0;
  read_parameters(beta, sigma, thresholds, md);
  if (TYPEOF(groups) != VECSXP)
    refuse(msg("groups is of type ", type_name(groups), "; a list of groups is needed"));
  const R_xlen_t ng = XLENGTH(groups);
  md.groups.resize(ng);
  for (R_xlen_t g = 0; g < ng; ++g) read_group(VECTOR_ELT(groups, g), g, md, md.groups[g]);
  Rcpp::List out(ng);
  Work wk;
  for (R_xlen_t g = 0; g < ng; ++g) {
    const Group& G = md.groups[g];
    Rcpp::NumericVector lp(static_cast<R_xlen_t>(G.c));
    for (uword i = 0; i < G.c; ++i) {
      Group one = G;
      one.c = 1;
      one.y = G.y + i * G.m;
      one.x = G.x + md.p * G.m * i;
      one.cluster = G.cluster + i;
      one.w.clear();
      if (G.mc) {
        one.yc = G.yc + i * G.mc;
        one.xc = G.xc + md.p * G.mc * i;
      }
      Result res;
      const bool ok = group_eval(md, one, wk, res);
      lp[i] = !ok ? std::numeric_limits<double>::quiet_NaN()
              : res.zero ? -std::numeric_limits<double>::infinity() : res.ll;
      wk.ints.add(1000.0);
    }
    out[g] = lp;
  }
  return out;
  END_RCPP
}
