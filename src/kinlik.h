// kinlik.h: the one header every source file includes first.
//
// It fixes Armadillo's configuration for the whole library, includes
// RcppArmadillo (and through it Rcpp), and holds the small pieces that every
// entry point shares: the refusal of arguments that are too short to read,
// the size arithmetic behind those checks (and the limit of what numbers
// alone may make the library allocate), the check of "dim" attributes
// against lengths, the conversion of list arguments (which never runs R
// code), the refusal of long unexpanded ALTREP sequences, the interrupt
// check of long loops, and the declarations of the entry points.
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

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// What numbers alone may allocate.  A matrix whose size follows from the
// values the arguments hold (a covariance from its kernels, a design from its
// rows) is as large as the data; one whose size follows only from numbers -
// the dimensions of an empty matrix, a count, the length of a list whose
// elements are one shared object, a covariance with no kernel to sum - is
// not backed by anything, and a few bytes of input could ask for gigabytes.
// Such matrices, and the expansion of a vector that R holds unexpanded
// (ALTREP), are limited to free_cells values, 512 MiB of doubles; beyond it
// the call is refused before anything is allocated.
const double free_cells = 67108864.0;  // 2^26

template <typename What>
void need_backing(double values, What what) {
  if (values > free_cells) {
    std::ostringstream n;
    if (values < 1e18) n << static_cast<long long>(values); else n << values;
    refuse(msg(what(), " would hold ", n.str(),
               " values; what follows from dimensions and counts rather than from data "
               "is limited to 67108864"));
  }
}

// The number of distinct pointers among p: kernels that are one shared R
// object back one kernel's values, however often they are listed.
inline size_t distinct(std::vector<const double*> p) {
  std::sort(p.begin(), p.end());
  return static_cast<size_t>(std::unique(p.begin(), p.end()) - p.begin());
}

// Blocks of `per` values kept for each of `count` objects, of which only
// unique() are distinct: the copies of shared objects are not backed.
// unique() is only called for sizes beyond free_cells.
template <typename Unique, typename What>
void need_blocks(double count, double per, Unique unique, What what) {
  if (count * per > free_cells && count > static_cast<double>(unique()))
    need_backing(count * per, what);
}

// The number of distinct objects among the first n elements of list x: a
// list that repeats one object n times backs one object's values, not n.
inline size_t distinct_elements(SEXP x, R_xlen_t n) {
  n = std::min(n, Rf_xlength(x));
  std::vector<const double*> e(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) e[i] = reinterpret_cast<const double*>(VECTOR_ELT(x, i));
  return distinct(e);
}

// ---------------------------------------------------------------------------
// Vectors R holds unexpanded
//
// An ALTREP vector may hold its values as a rule rather than in memory: 1:3e9
// is a few bytes, and the first read of its data pointer (by Rcpp, by REAL())
// expands it, here 24 GB.  Before anything reads such a vector, one whose
// values are not in memory and that is longer than free_cells is refused;
// shorter ones are expanded as usual.  Wrappers whose data are in memory pass.
template <typename What>
inline void check_expansion(SEXP x, What what) {
  switch (TYPEOF(x)) {
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP: break;
    default: return;
  }
  if (!ALTREP(x) || DATAPTR_OR_NULL(x) != nullptr) return;
  const R_xlen_t len = XLENGTH(x);
  if (static_cast<double>(len) > free_cells)
    refuse(msg(what(), " holds ", len, " ", Rf_type2char(TYPEOF(x)),
               " values that R keeps unexpanded (ALTREP); expanding them would take ",
               static_cast<double>(len) * (TYPEOF(x) == REALSXP ? 8 : 4) / 1073741824.0,
               " GiB, and at most 67108864 values are expanded: pass an ordinary vector"));
}

// A numeric vector handle on x (Rcpp's conversion) after that check.
template <typename What>
inline Rcpp::NumericVector numeric_vector(SEXP x, What what) {
  check_expansion(x, what);
  return Rcpp::NumericVector(x);
}

// ---------------------------------------------------------------------------
// List arguments
//
// A list argument must be a list, and making it one never runs R code.
// Rcpp's conversion of anything else evaluates the R call as.list(x), and
// with x a call, a symbol, a promise or a formula that evaluation runs the
// code or looks up the name: data read from an .rds file could run code in
// the session.  So lists are used as they are, NULL stands for the empty
// list, a pairlist and a plain (unclassed) atomic vector become the list of
// their elements by R's own coercion, which evaluates nothing, and
// everything else - code, symbols, promises, functions, environments,
// objects with a class - is refused by its type before any conversion.
// `what()` names the argument.
template <typename What>
inline Rcpp::List as_list(SEXP x, What what) {
  switch (TYPEOF(x)) {
    case VECSXP: return Rcpp::List(x);
    case NILSXP: return Rcpp::List(0);
    case LISTSXP: return Rcpp::List(Rf_PairToVectorList(x));
    case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case STRSXP: case RAWSXP:
      if (OBJECT(x)) break;
      check_expansion(x, what);
      // every element becomes an R object of its own
      if (static_cast<double>(XLENGTH(x)) > free_cells / 8)
        refuse(msg(what(), " is a ", Rf_type2char(TYPEOF(x)), " vector of ", XLENGTH(x),
                   " values where a list is needed; as a list it would be as many R objects"));
      return Rcpp::List(Rf_coerceVector(x, VECSXP));
    default: break;
  }
  const char* kind = nullptr;
  switch (TYPEOF(x)) {
    case LANGSXP: kind = Rf_inherits(x, "formula") ? "a formula" : "a call"; break;
    case SYMSXP:
      refuse(msg(what(), " is the symbol '", CHAR(PRINTNAME(x)),
                 "' (type symbol); a list is needed, and names in the arguments are never looked up"));
    case PROMSXP: kind = "a promise"; break;
    case CLOSXP: case BUILTINSXP: case SPECIALSXP: kind = "a function"; break;
    case ENVSXP: kind = "an environment"; break;
    case EXPRSXP: kind = "an expression vector"; break;
    default: break;
  }
  if (kind)
    refuse(msg(what(), " is ", kind, " (type ", Rf_type2char(TYPEOF(x)),
               "); a list is needed, and code in the arguments is never run"));
  refuse(msg(what(), " is of type ", Rf_type2char(TYPEOF(x)), OBJECT(x) ? " with a class" : "",
             "; a list is needed"));
}

// ---------------------------------------------------------------------------
// Dimensions against lengths
//
// R's own functions keep a "dim" attribute consistent with the length of
// its vector, but an object read from a damaged or hand-made .rds file can
// carry any attribute at all.  Every conversion that takes a matrix shape
// from "dim" (Rcpp's NumericMatrix and as<arma::mat>, and the in-place
// readers of the fast route) first checks that the dimensions are
// non-negative integers whose product is the length, so that nothing is
// ever read or written past the end of the vector.

// Whether the n dimensions d multiply to len, none negative (NA is).
inline bool dims_fit(const int* d, R_xlen_t n, R_xlen_t len) {
  unsigned long long prod = 1;
  const unsigned long long limit = static_cast<unsigned long long>(R_XLEN_T_MAX);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (d[i] < 0) return false;
    const unsigned long long di = static_cast<unsigned long long>(d[i]);
    if (di != 0 && prod > limit / di) prod = limit + 1;  // beyond any length; stays so
    else prod *= di;
  }
  return prod == static_cast<unsigned long long>(len);
}

// Two dimensions, the case of every matrix read on the hot paths.
inline bool dims_fit(int nrow, int ncol, R_xlen_t len) {
  return nrow >= 0 && ncol >= 0 &&
         static_cast<long long>(nrow) * static_cast<long long>(ncol) ==
             static_cast<long long>(len);
}

// The refusal, built only when refusing.  `what` names the object, e.g.
// "kernList1[[2]][[1]] (cluster 2, component 1)".
[[noreturn]] inline void refuse_dims(SEXP x, SEXP dim, const std::string& what) {
  std::ostringstream d;
  const R_xlen_t nd = Rf_xlength(dim);
  for (R_xlen_t i = 0; i < nd; ++i) {
    if (i > 0) d << " x ";
    if (TYPEOF(dim) == INTSXP) {
      const int v = INTEGER(dim)[i];
      if (v == NA_INTEGER) d << "NA"; else d << v;
    } else if (TYPEOF(dim) == REALSXP) {
      d << REAL(dim)[i];
    } else {
      d << "?";
    }
  }
  const R_xlen_t len = Rf_xlength(x);
  const char* rule =
      "; the dimensions of a matrix are non-negative integers whose product is its length "
      "(is the object damaged?)";
  if (TYPEOF(dim) != INTSXP)
    refuse(msg(what, " has a dim attribute of type ", Rf_type2char(TYPEOF(dim)), " (", d.str(),
               ") and holds ", len, " value", len == 1 ? "" : "s", rule));
  double need = 1.0;
  bool negative = false;
  for (R_xlen_t i = 0; i < nd; ++i) {
    negative = negative || INTEGER(dim)[i] < 0;
    need *= INTEGER(dim)[i];
  }
  if (negative)
    refuse(msg(what, " has a dim attribute of ", d.str(), ", negative or NA, and holds ", len,
               " value", len == 1 ? "" : "s", rule));
  std::ostringstream n;
  if (need < 1e18) n << static_cast<long long>(need); else n << need;
  refuse(msg(what, " has a dim attribute of ", d.str(), ", which needs ", n.str(),
             " values, but holds ", len, rule));
}

// Refuses x when it carries a "dim" attribute that does not fit its length.
// An object without "dim" passes: the conversion decides whether it may be
// a matrix.  `what()` gives the name; it is called only when refusing.
template <typename What>
inline void check_dims(SEXP x, What what) {
  check_expansion(x, what);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue) return;
  if (TYPEOF(dim) != INTSXP || !dims_fit(INTEGER(dim), XLENGTH(dim), Rf_xlength(x)))
    refuse_dims(x, dim, what());
}

// as<arma::mat> (a copy) and NumericMatrix (a handle) after that check.
template <typename What>
inline arma::mat as_mat(SEXP x, What what) {
  check_dims(x, what);
  return Rcpp::as<arma::mat>(x);
}
template <typename What>
inline Rcpp::NumericMatrix numeric_matrix(SEXP x, What what) {
  check_dims(x, what);
  return Rcpp::NumericMatrix(x);
}

// A name for messages that needs no formatting.
struct Label {
  const char* name;
  const char* operator()() const { return name; }
};

// ---------------------------------------------------------------------------
// User interrupts
//
// Long computations look for a pending interrupt now and then.  Rcpp's check
// throws, so the C++ frames unwind and free their matrices; the entry point's
// END_RCPP then re-signals the interrupt to R.  The check itself costs about
// a microsecond (it runs R's event loop), so it is made only after a given
// amount of work: `add(units)` counts work in rough floating-point
// operations, with a fixed charge per cluster for the bookkeeping.
class Interrupts {
 public:
  // About 10^8 operations: a few hundredths of a second of work, or some
  // hundred thousand clusters of twins.
  static constexpr double EVERY = 1e8;
  void add(double units) {
    done_ += units;
    if (done_ >= EVERY) check();
  }
  void check() {
    done_ = 0.0;
#ifdef _OPENMP
    if (omp_in_parallel()) return;  // no R API inside a parallel region
#endif
    Rcpp::checkUserInterrupt();
  }

 private:
  double done_ = 0.0;
};

// Rough work of one cluster of n observations with K derivative matrices:
// a fixed charge for reading it, a factorisation and K products of order n^2.
inline double cluster_work(double n, double K) { return 1000.0 + n * n * (n + K); }

}  // namespace kinlik

// The entry points, with C linkage; src/init.cpp registers them with R.
extern "C" {
SEXP computeLL(SEXP yList1, SEXP xList1, SEXP kernList1, SEXP yList2, SEXP xList2,
               SEXP kernList2, SEXP kernList12, SEXP beta, SEXP sigmaList);
SEXP computeDeriv(SEXP yList1, SEXP xList1, SEXP kernList1, SEXP yList2, SEXP xList2,
                  SEXP kernList2, SEXP kernList12, SEXP beta, SEXP sigmaList);
SEXP getDelta(SEXP coefMat, SEXP covList);
SEXP computeDelta(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                  SEXP innerCovList, SEXP outerCovList);
SEXP computeThetaV(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                   SEXP innerCovSets, SEXP outerCovSets, SEXP targetDelta, SEXP deltaWeights);
SEXP computeQstar(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                  SEXP innerCovSets, SEXP outerCovSets, SEXP targetDelta, SEXP deltaWeights);
SEXP computeInterval(SEXP nValues, SEXP cutPoints, SEXP values);
}

#endif
