// groupmap.cpp: the map psi -> theta of models whose components differ by
// group (R/groups.R), with its Jacobian and the second-derivative term of
// the chain rule, evaluated on every step of a group fit.  psi holds the
// coefficients of each group, the variances v (and ratios r) of each
// component per group and the cross-group correlations rho; theta, which the
// evaluator reads, holds the coefficients, the group variances d = v r and
// the cross-group covariances c = rho sqrt(d_g d_h).
//
// The tables (1-based indices into theta and psi, 0 for none):
//   B  pos, psi        a coefficient of theta and its element of psi
//   D  pos, v, r       a group variance d = psi[v] psi[r] (psi[v] = 0 where v
//                      is 0, psi[r] = 1 where r is 0)
//   O  pos, rho, crho, dg, dh
//                      a cross-group covariance: the correlation psi[rho]
//                      (crho where rho is 0) and the rows dg, dh of D
//
// c = r sqrt(a b) (a = d_g, b = d_h) is not differentiable where a variance
// is 0: with b > 0 and a = 0 the derivatives are taken with a raised to
// 1e-12 of the largest variance; with both 0 they are 0, unless a and b are
// one variance scaled by ratios, along which c is smooth (see R/groups.R).
#include "kinlik.h"
#include "readers.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kinlik {
namespace groupmap {

using namespace readers;

struct Tables {
  R_xlen_t nB = 0, nD = 0, nO = 0;
  const int *Bpos = nullptr, *Bpsi = nullptr;
  const int *Dpos = nullptr, *Dv = nullptr, *Dr = nullptr;
  const int *Opos = nullptr, *Orho = nullptr, *Odg = nullptr, *Odh = nullptr;
  const double* Ocrho = nullptr;
};

// Column `name` of table `tab` (a list), an integer vector of length n
// (n < 0: its own length, returned in n) with values in [lo, hi].
static const int* column(SEXP tab, const char* tname, const char* name, R_xlen_t& n, int lo,
                         int hi) {
  SEXP v = named(tab, name);
  const std::string nm = msg(tname, "$", name);
  if (v == R_NilValue) refuse(msg(tname, " has no column '", name, "'"));
  if (TYPEOF(v) != INTSXP)
    refuse(msg(nm, " is of type ", type_name(v), "; an integer vector is needed"));
  if (n < 0) n = XLENGTH(v);
  else if (XLENGTH(v) != n)
    refuse(msg(nm, " has length ", XLENGTH(v), "; expected ", n, " (the rows of ", tname, ")"));
  const int* x = INTEGER(v);
  for (R_xlen_t i = 0; i < n; ++i)
    if (x[i] == NA_INTEGER || x[i] < lo || x[i] > hi)
      refuse(msg(nm, "[", i + 1, "] is ", x[i] == NA_INTEGER ? std::string("NA") : msg(x[i]),
                 "; expected ", lo, " to ", hi));
  return x;
}

static Tables read_tables(SEXP tabs, int P, int Pin) {
  if (TYPEOF(tabs) != VECSXP)
    refuse(msg("tables is of type ", type_name(tabs), "; a list of B, D and O is needed"));
  SEXP B = named(tabs, "B"), D = named(tabs, "D"), O = named(tabs, "O");
  if (TYPEOF(B) != VECSXP || TYPEOF(D) != VECSXP || TYPEOF(O) != VECSXP)
    refuse("tables must hold the lists B, D and O");
  Tables t;
  t.nB = -1;
  t.Bpos = column(B, "B", "pos", t.nB, 1, Pin);
  t.Bpsi = column(B, "B", "psi", t.nB, 1, P);
  t.nD = -1;
  t.Dpos = column(D, "D", "pos", t.nD, 1, Pin);
  t.Dv = column(D, "D", "v", t.nD, 0, P);
  t.Dr = column(D, "D", "r", t.nD, 0, P);
  t.nO = -1;
  t.Opos = column(O, "O", "pos", t.nO, 1, Pin);
  t.Orho = column(O, "O", "rho", t.nO, 0, P);
  const int nd = static_cast<int>(std::min<R_xlen_t>(t.nD, 2147483647));
  t.Odg = column(O, "O", "dg", t.nO, 1, nd);
  t.Odh = column(O, "O", "dh", t.nO, 1, nd);
  SEXP cr = named(O, "crho");
  if (TYPEOF(cr) != REALSXP || XLENGTH(cr) != t.nO)
    refuse(msg("O$crho must be a double vector of length ", t.nO, " (the rows of O)"));
  t.Ocrho = REAL(cr);
  return t;
}

// The local derivatives of c = r sqrt(a b): dc/da, dc/db and the 3 x 3
// second derivatives in (r, a, b), column-major.
struct Local {
  double ca = 0, cb = 0;
  double C[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

static Local local(const Tables& t, R_xlen_t q, const std::vector<double>& d,
                   const std::vector<double>& rr, double r, double eps) {
  Local out;
  const int ig = t.Odg[q] - 1, ih = t.Odh[q] - 1;
  double a = d[ig], b = d[ih];
  if (!(a > 0) && !(b > 0)) {
    // one variance v for both (tied, or scaled by ratios): c = r v
    // sqrt(r_a r_b) is smooth in v, and its derivatives along that ray do not
    // depend on the scale of (a, b)
    if (t.Dv[ig] == t.Dv[ih] && t.Dv[ig] > 0) {
      a = rr[ig];
      b = rr[ih];
    }
    if (!(a > 0) || !(b > 0)) return out;
  }
  a = std::max(a, eps);
  b = std::max(b, eps);
  const double w = std::sqrt(a * b), sba = std::sqrt(b / a) / 2, sab = std::sqrt(a / b) / 2;
  out.ca = r * sba;
  out.cb = r * sab;
  const double C[9] = {0, sba, sab, sba, -r * w / (4 * a * a), r / (4 * w),
                       sab, r / (4 * w), -r * w / (4 * b * b)};
  std::copy(C, C + 9, out.C);
  return out;
}

// Row q of D's derivative in psi, added to e (length P) with weight s.
static void add_dd(const Tables& t, R_xlen_t q, const std::vector<double>& vv,
                   const std::vector<double>& rr, double s, double* e) {
  if (t.Dv[q] > 0) e[t.Dv[q] - 1] += s * rr[q];
  if (t.Dr[q] > 0) e[t.Dr[q] - 1] += s * vv[q];
}

}  // namespace groupmap
}  // namespace kinlik

// kl_group_map(psi, tables, Pin, g, what): theta = phi(psi) (what 0), the
// Jacobian d theta / d psi', Pin x P (what 1), or list(J, H) with H = sum_i
// g_i d2 theta_i / d psi d psi', P x P (what 2; g the gradient in theta).
extern "C" SEXP kl_group_map(SEXP psi_, SEXP tabs, SEXP Pin_, SEXP g_, SEXP what_) {
  using namespace kinlik::groupmap;
  using namespace kinlik;
  using namespace kinlik::readers;
  BEGIN_RCPP
  if (TYPEOF(psi_) != REALSXP)
    refuse(msg("psi is of type ", type_name(psi_), "; a double vector is needed"));
  const R_xlen_t P = XLENGTH(psi_);
  const long long Pin = read_count(Pin_, "Pin");
  const long long what = read_count(what_, "what");
  if (P > 100000 || Pin > 100000)
    refuse(msg("psi has ", P, " and theta ", Pin, " elements; at most 100000 are mapped"));
  const double* psi = REAL(psi_);
  const Tables t = read_tables(tabs, static_cast<int>(P), static_cast<int>(Pin));
  const double* g = nullptr;
  if (what >= 2) {
    if (TYPEOF(g_) != REALSXP || XLENGTH(g_) != Pin)
      refuse(msg("g must be a double vector of length ", Pin, " (the gradient in theta)"));
    g = REAL(g_);
  }
  std::vector<double> vv(t.nD), rr(t.nD), d(t.nD);
  for (R_xlen_t q = 0; q < t.nD; ++q) {
    vv[q] = t.Dv[q] > 0 ? psi[t.Dv[q] - 1] : 0;
    rr[q] = t.Dr[q] > 0 ? psi[t.Dr[q] - 1] : 1;
    d[q] = vv[q] * rr[q];
  }
  std::vector<double> rho(t.nO);
  for (R_xlen_t q = 0; q < t.nO; ++q) rho[q] = t.Orho[q] > 0 ? psi[t.Orho[q] - 1] : t.Ocrho[q];
  if (what == 0) {
    Rcpp::NumericVector th(Pin);
    for (R_xlen_t i = 0; i < t.nB; ++i) th[t.Bpos[i] - 1] = psi[t.Bpsi[i] - 1];
    for (R_xlen_t q = 0; q < t.nD; ++q) th[t.Dpos[q] - 1] = d[q];
    for (R_xlen_t q = 0; q < t.nO; ++q)
      th[t.Opos[q] - 1] =
          rho[q] * std::sqrt(std::max(d[t.Odg[q] - 1], 0.0) * std::max(d[t.Odh[q] - 1], 0.0));
    return th;
  }
  double dmax = 0;
  for (double x : d) dmax = std::max(dmax, std::fabs(x));
  const double eps = 1e-12 * std::max(dmax, 1e-300);
  Rcpp::NumericMatrix J(static_cast<int>(Pin), static_cast<int>(P));
  double* Jm = J.begin();
  auto jrow_add = [&](R_xlen_t row, R_xlen_t col, double v) { Jm[row + col * Pin] += v; };
  for (R_xlen_t i = 0; i < t.nB; ++i) jrow_add(t.Bpos[i] - 1, t.Bpsi[i] - 1, 1);
  for (R_xlen_t q = 0; q < t.nD; ++q) {
    if (t.Dv[q] > 0) jrow_add(t.Dpos[q] - 1, t.Dv[q] - 1, rr[q]);
    if (t.Dr[q] > 0) jrow_add(t.Dpos[q] - 1, t.Dr[q] - 1, vv[q]);
  }
  Rcpp::NumericMatrix H(what >= 2 ? static_cast<int>(P) : 0, what >= 2 ? static_cast<int>(P) : 0);
  double* Hm = H.begin();
  // d2 d / dv dr = 1 for d = v r
  auto cross = [&](R_xlen_t q, double w) {
    const int v = t.Dv[q], r = t.Dr[q];
    if (v > 0 && r > 0) {
      Hm[(v - 1) + (r - 1) * P] += w;
      Hm[(r - 1) + (v - 1) * P] += w;
    }
  };
  if (what >= 2)
    for (R_xlen_t q = 0; q < t.nD; ++q) cross(q, g[t.Dpos[q] - 1]);
  std::vector<double> Z(3 * static_cast<size_t>(P));
  for (R_xlen_t q = 0; q < t.nO; ++q) {
    const Local lc = local(t, q, d, rr, rho[q], eps);
    const R_xlen_t row = t.Opos[q] - 1, ig = t.Odg[q] - 1, ih = t.Odh[q] - 1;
    // the row is set, not added to: a covariance's position is its own
    for (R_xlen_t c = 0; c < P; ++c) Jm[row + c * Pin] = 0;
    std::fill(Z.begin(), Z.end(), 0.0);
    if (t.Orho[q] > 0) Z[3 * (t.Orho[q] - 1)] = 1;
    std::vector<double> e1(P), e2(P);
    add_dd(t, ig, vv, rr, 1, e1.data());
    add_dd(t, ih, vv, rr, 1, e2.data());
    const double s = std::sqrt(std::max(d[ig], 0.0) * std::max(d[ih], 0.0));
    for (R_xlen_t c = 0; c < P; ++c) {
      Z[3 * c + 1] = e1[c];
      Z[3 * c + 2] = e2[c];
      Jm[row + c * Pin] = s * Z[3 * c] + lc.ca * e1[c] + lc.cb * e2[c];
    }
    if (what < 2) continue;
    const double gq = g[row];
    if (gq == 0) continue;
    // H += gq Z' C Z (Z 3 x P, column c at Z[3c..3c+2])
    for (R_xlen_t b = 0; b < P; ++b) {
      double cz[3];
      for (int i = 0; i < 3; ++i)
        cz[i] = lc.C[i] * Z[3 * b] + lc.C[i + 3] * Z[3 * b + 1] + lc.C[i + 6] * Z[3 * b + 2];
      if (cz[0] == 0 && cz[1] == 0 && cz[2] == 0) continue;
      for (R_xlen_t a = 0; a < P; ++a)
        Hm[a + b * P] += gq * (Z[3 * a] * cz[0] + Z[3 * a + 1] * cz[1] + Z[3 * a + 2] * cz[2]);
    }
    cross(ig, gq * lc.ca);
    cross(ih, gq * lc.cb);
  }
  if (what < 2) return J;
  return Rcpp::List::create(Rcpp::Named("J") = J, Rcpp::Named("H") = H);
  END_RCPP
}
