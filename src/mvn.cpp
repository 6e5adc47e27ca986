// mvn.cpp: rectangle probabilities of correlated standard normal variables
// beyond two dimensions, through mvtnorm's lattice rule, and their gradient
// by the density identities (see mvn.h).
#include "kinlik.h"
#include "bvn.h"
#include "mvn.h"

#include <mvtnormAPI.h>

#include <algorithm>
#include <cmath>

namespace kinlik {
namespace mvn {

// The lattice rule's budget: it stops at `rel` relative error or after
// `points` integrand values per dimension, whichever comes first (its error
// estimate then says how far it got).  The probability itself gets 10,000
// per dimension: its error estimates are then 1e-5 to 3e-4 of the
// probability for families of 4 to 8, and its actual errors about ten times
// smaller.  The lower-dimensional probabilities of the gradient get 2,000,
// which keeps the gradient to about 1e-4 of its size (measured against
// 100,000 per dimension) at a tenth of the cost of the first budget: a
// fitter needs the direction, not the digits.
constexpr int POINTS_VALUE = 10000;
constexpr int POINTS_GRADIENT = 2000;
constexpr double REL_VALUE = 1e-6;
constexpr double REL_GRADIENT = 1e-4;

// ---------------------------------------------------------------------------
// The generator state.

static SEXP seed_symbol() {
  static SEXP s = Rf_install(".Random.seed");
  return s;
}

Stream::Stream() {
  saved_ = Rf_findVarInFrame(R_GlobalEnv, seed_symbol());
  had_ = saved_ != R_UnboundValue;
  if (had_) R_PreserveObject(saved_);
  // a fixed generator and seed, whatever the session uses
  Rcpp::Function set_seed("set.seed", R_BaseEnv);
  set_seed(Rcpp::IntegerVector::create(20240611), Rcpp::Named("kind") = "Mersenne-Twister",
           Rcpp::Named("normal.kind") = "Inversion", Rcpp::Named("sample.kind") = "Rejection");
  fixed_ = Rf_findVarInFrame(R_GlobalEnv, seed_symbol());
  R_PreserveObject(fixed_);
}

Stream::~Stream() {
  if (had_) {
    Rf_defineVar(seed_symbol(), saved_, R_GlobalEnv);
    R_ReleaseObject(saved_);
  } else {
    R_removeVarFromFrame(seed_symbol(), R_GlobalEnv);
  }
  R_ReleaseObject(fixed_);
}

// The rule replaces .Random.seed by a new vector when it is done, so the
// fixed one is never written to; a copy is still what it reads, so that
// nothing else can change the fixed seed either.
void Stream::start() { Rf_defineVar(seed_symbol(), Rf_duplicate(fixed_), R_GlobalEnv); }

// ---------------------------------------------------------------------------
// Probabilities.

Prob rect(int d, const double* A, const double* B, const double* R, Stream* stream, double rel,
          int points, Interrupts* ints) {
  Prob out;
  if (d == 0) {
    out.p = 1.0;
  } else if (d == 1) {
    out.p = bvn::interval(A[0], B[0]);
  } else if (d == 2) {
    out.p = bvn::rect(A[0], B[0], A[1], B[1], R[1], 0).p;
  } else {
    std::vector<double> lower(d), upper(d), corr(d * (d - 1) / 2), delta(d, 0.0);
    std::vector<int> infin(d);
    for (int i = 0; i < d; ++i) {
      const bool lo = std::isfinite(A[i]), hi = std::isfinite(B[i]);
      infin[i] = lo && hi ? 2 : lo ? 1 : hi ? 0 : -1;
      lower[i] = lo ? A[i] : 0.0;
      upper[i] = hi ? B[i] : 0.0;
    }
    // strict lower triangle by rows: (i, j), j < i, at j + i (i - 1) / 2
    for (int i = 1; i < d; ++i)
      for (int j = 0; j < i; ++j) corr[j + i * (i - 1) / 2] = R[i + j * d];
    int n = d, nu = 0, maxpts = points * d, inform = 0, rnd = 1;
    double abseps = 0.0, releps = rel, err = 0.0, value = 0.0;
    stream->start();
    mvtnorm_C_mvtdst(&n, &nu, lower.data(), upper.data(), infin.data(), corr.data(),
                     delta.data(), &maxpts, &abseps, &releps, &err, &value, &inform, &rnd);
    // at most maxpts integrand values of about d^2 operations each
    if (ints) ints->add(static_cast<double>(maxpts) * d * d);
    if (inform == 2) refuse(msg("a cluster of ", d, " liabilities is beyond the rule's 1000"));
    if (inform == 3) {
      out.p = std::numeric_limits<double>::quiet_NaN();  // not positive semi-definite
      return out;
    }
    out.p = value;
    out.err = err;
  }
  return out;
}

// The law of the variables outside `S` (1 or 2 indices) given z_S = c:
// standardised limits and correlations of what is left, in `A2`, `B2`, `R2`,
// and its dimension.  A variable left without variance (|R_iS| = 1) is
// either certainly inside its interval, and dropped, or certainly outside,
// and then the probability is 0 (returned as -1).
static int conditional(int d, const double* A, const double* B, const double* R,
                       const int* S, int ns, const double* c, std::vector<double>& A2,
                       std::vector<double>& B2, std::vector<double>& R2) {
  // R_SS^-1
  double inv[4];
  if (ns == 1) {
    inv[0] = 1.0;
  } else {
    const double r = R[S[0] + S[1] * d], det = 1.0 - r * r;
    inv[0] = inv[3] = 1.0 / det;
    inv[1] = inv[2] = -r / det;
  }
  std::vector<int> rest;
  for (int i = 0; i < d; ++i)
    if (i != S[0] && (ns == 1 || i != S[1])) rest.push_back(i);
  const int nr = static_cast<int>(rest.size());
  // regression coefficients b = R_rS R_SS^-1, mean b c, covariance R_rr - b R_Sr
  std::vector<double> b(nr * ns), mean(nr), cov(nr * nr);
  for (int a = 0; a < nr; ++a)
    for (int s = 0; s < ns; ++s) {
      double v = 0.0;
      for (int t = 0; t < ns; ++t) v += R[rest[a] + S[t] * d] * inv[t + s * ns];
      b[a + s * nr] = v;
    }
  for (int a = 0; a < nr; ++a) {
    double m = 0.0;
    for (int s = 0; s < ns; ++s) m += b[a + s * nr] * c[s];
    mean[a] = m;
    for (int e = 0; e < nr; ++e) {
      double v = R[rest[a] + rest[e] * d];
      for (int s = 0; s < ns; ++s) v -= b[a + s * nr] * R[S[s] + rest[e] * d];
      cov[a + e * nr] = v;
    }
  }
  std::vector<int> keep;
  std::vector<double> sd;
  for (int a = 0; a < nr; ++a) {
    const double v = cov[a + a * nr];
    if (v > 1e-13) {
      keep.push_back(a);
      sd.push_back(std::sqrt(v));
    } else if (!(A[rest[a]] < mean[a] && mean[a] <= B[rest[a]])) {
      return -1;
    }
  }
  const int nk = static_cast<int>(keep.size());
  A2.resize(nk);
  B2.resize(nk);
  R2.resize(nk * nk);
  for (int a = 0; a < nk; ++a) {
    const int ia = keep[a];
    A2[a] = (A[rest[ia]] - mean[ia]) / sd[a];
    B2[a] = (B[rest[ia]] - mean[ia]) / sd[a];
    for (int e = 0; e < nk; ++e)
      R2[a + e * nk] = a == e ? 1.0 : cov[ia + keep[e] * nr] / (sd[a] * sd[e]);
  }
  return nk;
}

void evaluate(int d, const double* A, const double* B, const double* R, bool derivatives,
              Stream& stream, Interrupts& ints, Gradient& out) {
  out.value = rect(d, A, B, R, &stream, REL_VALUE, POINTS_VALUE, &ints);
  if (!derivatives) return;
  out.gA.assign(d, 0.0);
  out.gB.assign(d, 0.0);
  out.gR.assign(d * (d - 1) / 2, 0.0);
  std::vector<double> A2, B2, R2;
  for (int i = 0; i < d; ++i)
    for (int side = 0; side < 2; ++side) {
      const double ci = side == 0 ? A[i] : B[i];
      if (!std::isfinite(ci)) continue;
      const int nk = conditional(d, A, B, R, &i, 1, &ci, A2, B2, R2);
      if (nk < 0) continue;
      const double f = bvn::phi(ci) * rect(nk, A2.data(), B2.data(), R2.data(), &stream,
                                           REL_GRADIENT, POINTS_GRADIENT, &ints).p;
      (side == 0 ? out.gA[i] : out.gB[i]) = side == 0 ? -f : f;
    }
  int k = 0;
  for (int j = 0; j < d; ++j)
    for (int i = j + 1; i < d; ++i, ++k) {
      const int S[2] = {i, j};
      const double r = R[i + j * d];
      double g = 0.0;
      for (int si = 0; si < 2; ++si)
        for (int sj = 0; sj < 2; ++sj) {
          const double c[2] = {si == 0 ? A[i] : B[i], sj == 0 ? A[j] : B[j]};
          if (!std::isfinite(c[0]) || !std::isfinite(c[1])) continue;
          const int nk = conditional(d, A, B, R, S, 2, c, A2, B2, R2);
          if (nk < 0) continue;
          const double sign = (si == 0 ? -1.0 : 1.0) * (sj == 0 ? -1.0 : 1.0);
          g += sign * bvn::density(c[0], c[1], r) *
               rect(nk, A2.data(), B2.data(), R2.data(), &stream, REL_GRADIENT,
                    POINTS_GRADIENT, &ints).p;
        }
      out.gR[k] = g;
    }
}

}  // namespace mvn
}  // namespace kinlik
