// kinlik.h: the one header every source file includes first.
//
// It fixes Armadillo's configuration for the whole library, includes
// RcppArmadillo (and through it Rcpp), and holds the small pieces that every
// entry point shares: the refusal of arguments that are too short to read,
// and the size arithmetic behind those checks.
//
// Entry points follow one frame: BEGIN_RCPP, convert the arguments, compute
// on Armadillo values, build the result, END_RCPP.  END_RCPP turns a standard
// exception into an R error carrying its message and anything else into
// "c++ exception (unknown reason)", and it does so after the try block has
// been left, so every destructor on the way has run before R unwinds.
#ifndef KINLIK_H
#define KINLIK_H

// Armadillo reports a failed check on the console ("error: ..." on a line of
// its own) before it throws, and its warnings ("warning: ...") go to R's
// ordinary console output rather than to the message stream.
#define ARMA_PRINT_EXCEPTIONS
#define ARMA_CERR_STREAM Rcpp::Rcout
// The library never starts threads of its own.
#define ARMA_DONT_USE_OPENMP

#include <RcppArmadillo.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace kinlik {

// A call whose arguments cannot be read safely is refused before anything is
// read: the message names the argument, the element (counted from 1, as R
// counts) and the sizes found and needed.
[[noreturn]] inline void refuse(const std::string& msg) {
  throw std::invalid_argument(msg);
}

// Builds a message from any streamable pieces.
template <typename... Parts>
std::string msg(const Parts&... parts) {
  std::ostringstream out;
  using expand = int[];
  (void)expand{0, ((void)(out << parts), 0)...};
  return out.str();
}

// Element i (from 0) of an R list, by position.
inline SEXP elt(const Rcpp::List& x, R_xlen_t i) { return VECTOR_ELT(x, i); }

// Length of an R list as the code reads it, for comparisons with counts.
inline R_xlen_t list_length(const Rcpp::List& x) { return Rf_xlength(x); }

// Refuses a per-cluster list that does not hold one element per cluster.
inline void need_clusters(const Rcpp::List& x, const char* name, R_xlen_t nK) {
  const R_xlen_t len = list_length(x);
  if (len < nK)
    refuse(msg(name, " has ", len, " element", len == 1 ? "" : "s", " but yList1 has ",
               nK, " cluster", nK == 1 ? "" : "s", "; one element per cluster is needed"));
}

// Matrices whose size follows from dimensions alone, rather than from values
// that are present, are checked before they are allocated: a legal, tiny R
// object such as a 2147483647 x 0 beta implies products far beyond memory and
// beyond Armadillo's 32-bit element count, and a failed allocation must not
// be what stops the call.  The product is formed in double, so it cannot
// wrap.  `what` says which arguments set the size, e.g. "beta has 5 rows and
// yList1 has 2 clusters: the gradient".
const double max_cells = 2147483647.0;  // 2^31 - 1 values, 16 GiB of doubles

// `what()` gives the description; it is only called, and its message only
// built, when the call is refused, so the test costs nothing per cluster.
template <typename What>
void need_room(double rows, double cols, What what) {
  if (rows * cols > max_cells)
    refuse(msg(what(), " would be ", static_cast<long long>(rows), " x ",
               static_cast<long long>(cols), ", more than 2147483647 values"));
}

// The same for several matrices that exist together, `values` in all.
template <typename What>
void need_cells(double values, What what) {
  if (values > max_cells) {
    std::ostringstream n;
    if (values < 1e18) n << static_cast<long long>(values); else n << values;
    refuse(msg(what(), " would hold ", n.str(), " values, more than 2147483647"));
  }
}

}  // namespace kinlik

#endif
