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
  arma::mat yy = Y * Y.t(), xy = X * Y.t(), xx = X * X.t();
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
