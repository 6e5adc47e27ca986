// interval.cpp: the interval table of an ascending vector of values.
//
// Cut point k closes interval k: interval 0 lies below cutPoints[0] and
// interval k >= 1 is [cutPoints[k-1], cutPoints[k]).  Pair k of the table
// holds the first and last position (from 1) of the values in interval k.
// One merged pass walks the values and the cut points together; the last cut
// point is never crossed, so the scan stays inside both vectors and the table.
// Both vectors are read by their lengths alone; a "dim" attribute, sound or
// not, is never consulted.  A long sequence that R holds unexpanded is
// refused before it is read (kinlik.h).
#include "kinlik.h"

using Rcpp::NumericVector;

namespace kinlik {

// The table of 2L entries for the first nValues values.  Comparisons are
// plain >=, false when either side is NaN: a NaN value stays in the current
// interval, and a NaN cut point is never crossed.
arma::vec interval_table(int nValues, const NumericVector& cutPoints,
                         const NumericVector& values) {
  if (nValues == NA_INTEGER) refuse("nValues is NA");
  const R_xlen_t L = cutPoints.size();
  if (L == 0) refuse("cutPoints is empty; at least one cut point is needed");
  if (nValues > values.size())
    refuse(msg("nValues is ", nValues, " but values has ", values.size(), " element",
               values.size() == 1 ? "" : "s"));
  if (static_cast<unsigned long long>(L) > static_cast<unsigned long long>(ARMA_MAX_UWORD) / 2)
    refuse(msg("cutPoints has ", L, " elements; a table of 2 x ", L, " entries is too large"));

  const arma::uword nPairs = static_cast<arma::uword>(L);
  arma::vec table = arma::zeros(2 * nPairs);
  auto put = [&table](arma::uword k, double start, double end) {
    table(2 * k) = start;
    table(2 * k + 1) = end;
  };
  // Crossing cut point i; the last one may not be crossed.
  auto cross = [&](arma::uword i, int j) {
    if (i + 1 == nPairs)
      refuse(msg("values[", j + 1, "] = ", values[j], " reaches the last cut point, cutPoints[",
                 L, "] = ", cutPoints[L - 1], "; the first nValues = ", nValues,
                 " values must lie below it"));
  };

  arma::uword i = 0;  // next cut point to cross, always < L
  int last = 0;       // position (from 0) of the value at which cut points were last crossed
  for (int j = 0; j < nValues; ++j) {
    const double v = values[j];
    if (v >= cutPoints[i]) {
      cross(i, j);
      put(i, last + 1, j);
      ++i;
      while (v >= cutPoints[i]) {
        cross(i, j);
        put(i, 0, 0);
        ++i;
      }
      last = j;
    }
  }
  put(i, last + 1, nValues);
  return table;
}

}  // namespace kinlik

extern "C" SEXP computeInterval(SEXP nValues, SEXP cutPoints, SEXP values) {
  BEGIN_RCPP
  const int n = Rcpp::as<int>(nValues);
  const NumericVector cuts = kinlik::numeric_vector(cutPoints, kinlik::Label{"cutPoints"});
  const NumericVector vals = kinlik::numeric_vector(values, kinlik::Label{"values"});
  return Rcpp::wrap(kinlik::interval_table(n, cuts, vals));
  END_RCPP
}
