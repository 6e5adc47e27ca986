// readers.h: the checked readers of the arguments of the packed evaluators
// (packed.cpp, ordinal.cpp): counts, named list elements, matrix dimensions,
// integer index vectors, finite values, and the coefficients beta and the
// component covariances sigma.  Each refuses what it cannot read safely with
// an error naming the argument, the group and the element (from 1) and the
// sizes found and expected; none converts or copies an R object except the
// symmetric copies of sigma.
#ifndef KINLIK_READERS_H
#define KINLIK_READERS_H

#include "kinlik.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace kinlik {
namespace readers {

using arma::uword;

inline const char* type_name(SEXP x) { return Rf_type2char(TYPEOF(x)); }

// "groups[[g]]$elem", g from 0.
inline std::string group_name(R_xlen_t g, const char* elem) {
  return msg("groups[[", g + 1, "]]$", elem);
}

// Dimensions of an R matrix; refuses anything that is not a matrix of the
// given type or whose dim does not account for its length.
inline void matrix_dims(SEXP x, int type, const std::string& name, R_xlen_t& nr,
                        R_xlen_t& nc) {
  if (TYPEOF(x) != type)
    refuse(msg(name, " is of type ", type_name(x), "; a ", Rf_type2char(type),
               " matrix is needed"));
  check_expansion(x, [&] { return name; });
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    refuse(msg(name, " has no dim of length 2; a ", Rf_type2char(type), " matrix is needed"));
  const int* d = INTEGER(dim);
  if (d[0] < 0 || d[1] < 0 || d[0] == NA_INTEGER || d[1] == NA_INTEGER)
    refuse(msg(name, " has dim ", d[0], " x ", d[1], "; dimensions must be non-negative"));
  const double need = static_cast<double>(d[0]) * static_cast<double>(d[1]);
  if (need != static_cast<double>(XLENGTH(x)))
    refuse(msg(name, " has dim ", d[0], " x ", d[1], " but ", XLENGTH(x),
               " values; the product of the dimensions must equal the length"));
  // indices into one matrix are formed in Armadillo's 32-bit words
  if (need > max_cells)
    refuse(msg(name, " is ", d[0], " x ", d[1], ", more than 2147483647 values; split it"));
  nr = d[0];
  nc = d[1];
}

// Refuses an nr x nc matrix `name` that is not er x ec (`why` says why).
inline void need_dims(const std::string& name, R_xlen_t nr, R_xlen_t nc, double er, double ec,
                      const char* why) {
  if (static_cast<double>(nr) != er || static_cast<double>(nc) != ec)
    refuse(msg(name, " is ", nr, " x ", nc, "; expected ", static_cast<long long>(er), " x ",
               static_cast<long long>(ec), " (", why, ")"));
}

inline void need_finite(const double* v, R_xlen_t n, const std::string& name) {
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i]))
      refuse(msg(name, " has a non-finite value at position ", i + 1));
}

// A whole number from an integer or double vector of length 1.
inline long long read_count(SEXP x, const char* name) {
  // the type first: only vectors have a length to read
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP)
    refuse(msg(name, " must be one integer number; found type ", type_name(x)));
  if (XLENGTH(x) != 1)
    refuse(msg(name, " must be one integer number; found type ", type_name(x), " of length ",
               XLENGTH(x)));
  const double v = TYPEOF(x) == INTSXP
                       ? (INTEGER(x)[0] == NA_INTEGER ? std::numeric_limits<double>::quiet_NaN()
                                                      : static_cast<double>(INTEGER(x)[0]))
                       : REAL(x)[0];
  if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v > 2147483647.0)
    refuse(msg(name, " is ", v, "; a whole number >= 0 is needed"));
  return static_cast<long long>(v);
}

// Element `name` of a list by its name, or R_NilValue.
inline SEXP named(SEXP list, const char* name) {
  SEXP nms = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(nms) != STRSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(nms);
  for (R_xlen_t i = 0; i < n; ++i)
    if (std::strcmp(CHAR(STRING_ELT(nms, i)), name) == 0) return VECTOR_ELT(list, i);
  return R_NilValue;
}

// Element `name` of group g, which must be there.
inline SEXP need_elt(SEXP group, R_xlen_t g, const char* name) {
  SEXP e = named(group, name);
  if (e == R_NilValue) refuse(msg("groups[[", g + 1, "]] has no element '", name, "'"));
  return e;
}

// The integer vector `name` of group g, of length n (called `what` in the
// message, e.g. "m", with where that size comes from).
inline const int* need_ints(SEXP group, R_xlen_t g, const char* name, R_xlen_t n,
                            const char* what, const char* from) {
  SEXP v = need_elt(group, g, name);
  if (TYPEOF(v) != INTSXP)
    refuse(msg(group_name(g, name), " is of type ", type_name(v),
               "; an integer vector is needed"));
  if (XLENGTH(v) != n)
    refuse(msg(group_name(g, name), " has length ", XLENGTH(v), "; expected ", what, " = ", n,
               from));
  check_expansion(v, [&] { return group_name(g, name); });
  return INTEGER(v);
}

// The dimensions p x T of beta, a double matrix or, for one trait, a plain
// vector; T >= 1.  Its values are not read here.
inline void read_beta(SEXP beta, R_xlen_t& p, R_xlen_t& T) {
  if (TYPEOF(beta) != REALSXP)
    refuse(msg("beta is of type ", type_name(beta), "; a double matrix p x T is needed"));
  if (Rf_getAttrib(beta, R_DimSymbol) == R_NilValue) {
    check_expansion(beta, Label{"beta"});
    p = XLENGTH(beta);  // a plain vector: the coefficients of one trait
    T = 1;
  } else {
    matrix_dims(beta, REALSXP, "beta", p, T);
  }
  if (T < 1) refuse("beta has 0 columns; one column per trait (T >= 1) is needed");
}

// The number J of component covariances in the list sigma.
inline R_xlen_t sigma_length(SEXP sigma) {
  if (TYPEOF(sigma) != VECSXP)
    refuse(msg("sigma is of type ", type_name(sigma), "; a list of J T x T matrices is needed"));
  return XLENGTH(sigma);
}

// The J = length(sigma) T x T matrices of sigma, each made symmetric from its
// lower triangle, one after another in sig (J T^2 values).  For T = 1 a
// plain number serves as a 1 x 1 matrix.
inline void read_sigma(SEXP sigma, uword T, std::vector<double>& sig) {
  const uword J = static_cast<uword>(XLENGTH(sigma));
  sig.assign(J * T * T, 0.0);
  for (uword j = 0; j < J; ++j) {
    SEXP s = VECTOR_ELT(sigma, j);
    const std::string name = msg("sigma[[", j + 1, "]]");
    R_xlen_t nr, nc;
    if (TYPEOF(s) == REALSXP && Rf_getAttrib(s, R_DimSymbol) == R_NilValue && T == 1 &&
        XLENGTH(s) == 1) {
      nr = nc = 1;
    } else {
      matrix_dims(s, REALSXP, name, nr, nc);
      need_dims(name, nr, nc, T, T, "T x T, T = ncol(beta)");
    }
    const double* v = REAL(s);
    need_finite(v, XLENGTH(s), name);
    // only the lower triangle is read: an off-diagonal element is one parameter
    double* out = &sig[j * T * T];
    for (uword t = 0; t < T; ++t)
      for (uword u = t; u < T; ++u) out[u + t * T] = out[t + u * T] = v[u + t * T];
  }
}

// T x T: the index of the (unordered) trait pair (t, u) in vech order
// (1,1), (2,1), ..., (T,1), (2,2), ...
inline std::vector<uword> vech_table(uword T) {
  std::vector<uword> vech(T * T, 0);
  uword q = 0;
  for (uword t = 0; t < T; ++t)
    for (uword u = t; u < T; ++u, ++q) vech[u + t * T] = vech[t + u * T] = q;
  return vech;
}

}  // namespace readers
}  // namespace kinlik

#endif
