// stats.cpp: the sufficient statistics of packed groups whose clusters
// share V.  The log-likelihood, gradient and Hessian of such a group depend
// on its data only through
//   n = c,  yy = sum_i y_i y_i',  xy = sum_i x_i y_i',  xx = sum_i x_i x_i'
// (y_i the m values and x_i the p m covariates of cluster i, in the layout
// of the packed evaluator), so that an evaluation from them costs the same
// for any number of clusters.  kl_packed_eval reads them from a group's
// `stats` element in place of y and x.
#include "kinlik.h"
#include "readers.h"

namespace kinlik {
namespace stats {

using namespace readers;
using arma::uword;

// Loops of a few steps known at compile time unrolled in full.
#if defined(__clang__)
#define KL_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define KL_UNROLL _Pragma("GCC unroll 8")
#else
#define KL_UNROLL
#endif

// yy, xy and xx (lower triangles) of clusters of M values and P covariates
// each, summed cluster by cluster in order, as a product of the matrices
// sums them, but with every sum in a register.
template <int M, int P>
static void small_sums(const arma::mat& Y, const arma::mat& X, arma::mat& yy, arma::mat& xy,
                       arma::mat& xx) {
  constexpr int PM = P * M;
  double syy[M][M] = {}, sxy[M][PM] = {}, sxx[PM][PM] = {};
  const double* yi = Y.memptr();
  const double* xi = X.memptr();
  const uword c = Y.n_cols;
  // (unrolled in full, so that the sums are registers rather than memory)
  for (uword i = 0; i < c; ++i, yi += M, xi += PM) {
    KL_UNROLL
    for (int b = 0; b < M; ++b) {
      KL_UNROLL
      for (int a = b; a < M; ++a) syy[b][a] += yi[a] * yi[b];
      KL_UNROLL
      for (int a = 0; a < PM; ++a) sxy[b][a] += xi[a] * yi[b];
    }
    KL_UNROLL
    for (int b = 0; b < PM; ++b) {
      KL_UNROLL
      for (int a = b; a < PM; ++a) sxx[b][a] += xi[a] * xi[b];
    }
  }
  for (int b = 0; b < M; ++b) {
    for (int a = b; a < M; ++a) yy(a, b) = syy[b][a];
    for (int a = 0; a < PM; ++a) xy(a, b) = sxy[b][a];
  }
  for (int b = 0; b < PM; ++b)
    for (int a = b; a < PM; ++a) xx(a, b) = sxx[b][a];
}

// The statistics of group g, or R_NilValue for a group whose clusters do not
// share V (kdiag, kcol).
static SEXP group_stats(SEXP gr, R_xlen_t g) {
  if (TYPEOF(gr) != VECSXP)
    refuse(msg("groups[[", g + 1, "]] is of type ", type_name(gr), "; a list is needed"));
  if (named(gr, "kdiag") != R_NilValue || named(gr, "kcol") != R_NilValue) return R_NilValue;
  R_xlen_t m, c, p, nc;
  SEXP y = need_elt(gr, g, "y");
  matrix_dims(y, REALSXP, group_name(g, "y"), m, c);
  SEXP x = need_elt(gr, g, "x");
  matrix_dims(x, REALSXP, group_name(g, "x"), p, nc);
  need_dims(group_name(g, "x"), p, nc, static_cast<double>(p), static_cast<double>(m) * c,
            "m * c columns for the m x c y");
  const double pm = static_cast<double>(p) * m;
  auto what = [&] {
    return msg("groups[[", g + 1, "]] has p = ", p, " covariates of m = ", m,
               " observations: the cross-product of its design");
  };
  need_room(pm, pm, what);
  if (pm * pm > static_cast<double>(XLENGTH(x))) need_backing(pm * pm, what);
  need_finite(REAL(y), XLENGTH(y), group_name(g, "y"));
  need_finite(REAL(x), XLENGTH(x), group_name(g, "x"));
  const uword um = static_cast<uword>(m), uc = static_cast<uword>(c);
  const uword upm = static_cast<uword>(pm);
  const arma::mat Y(REAL(y), um, uc, false, true), X(REAL(x), upm, uc, false, true);
  arma::mat yy(um, um, arma::fill::zeros), xy(upm, um, arma::fill::zeros),
      xx(upm, upm, arma::fill::zeros);
  // twin pairs and single twins with a few covariates: sums held in
  // registers; other sizes by the general loop
  const int P = um ? static_cast<int>(upm / um) : 0;
  bool done = false;
  if (um == 1 || um == 2) {
    switch (static_cast<int>(um) * 8 + P) {
      case 9: small_sums<1, 1>(Y, X, yy, xy, xx); done = true; break;
      case 10: small_sums<1, 2>(Y, X, yy, xy, xx); done = true; break;
      case 11: small_sums<1, 3>(Y, X, yy, xy, xx); done = true; break;
      case 12: small_sums<1, 4>(Y, X, yy, xy, xx); done = true; break;
      case 17: small_sums<2, 1>(Y, X, yy, xy, xx); done = true; break;
      case 18: small_sums<2, 2>(Y, X, yy, xy, xx); done = true; break;
      case 19: small_sums<2, 3>(Y, X, yy, xy, xx); done = true; break;
      case 20: small_sums<2, 4>(Y, X, yy, xy, xx); done = true; break;
      default: break;
    }
  }
  if (!done) { yy = Y * Y.t(); xy = X * Y.t(); xx = X * X.t(); }
  // exactly symmetric, as the evaluator requires
  for (uword b = 0; b < um; ++b)
    for (uword a = b + 1; a < um; ++a) yy(b, a) = yy(a, b);
  for (uword b = 0; b < upm; ++b)
    for (uword a = b + 1; a < upm; ++a) xx(b, a) = xx(a, b);
  return Rcpp::List::create(Rcpp::Named("n") = static_cast<int>(c), Rcpp::Named("yy") = yy,
                            Rcpp::Named("xy") = xy, Rcpp::Named("xx") = xx);
}

}  // namespace stats
}  // namespace kinlik

// kl_group_stats(groups): for every group list(n, yy, xy, xx), NULL for
// groups with kdiag or kcol.
extern "C" SEXP kl_group_stats(SEXP groups) {
  BEGIN_RCPP
  using namespace kinlik;
  if (TYPEOF(groups) != VECSXP)
    refuse(msg("groups is of type ", readers::type_name(groups), "; a list of groups is needed"));
  const R_xlen_t ng = XLENGTH(groups);
  Rcpp::List out(ng);
  for (R_xlen_t g = 0; g < ng; ++g) {
    Rcpp::checkUserInterrupt();
    out[g] = stats::group_stats(VECTOR_ELT(groups, g), g);
  }
  return out;
  END_RCPP
}
