// threads.cpp: the thread setting of the packed evaluator (threads.h says
// what it means) and the entry point that sets it from R.
#include "kinlik.h"
#include "readers.h"
#include "threads.h"

#include <unistd.h>

namespace kinlik {
namespace threads {

int count = 0;      // the setting
pid_t owner = 0;    // the process that made it

int setting() { return count; }

int effective() {
  if (count <= 1) return count;
  if (!available() || getpid() != owner) return 1;
  return count;
}

}  // namespace threads
}  // namespace kinlik

// kl_threads(n): sets the thread count of the packed evaluator to the whole
// number n (0 = the serial sums, 1 to 1024 threads) and returns the previous
// setting; NULL only returns it.  The value has the attributes "openmp"
// (whether the library was built with OpenMP) and "cores" (the processors
// OpenMP sees, 1 without it).
extern "C" SEXP kl_threads(SEXP n) {
  BEGIN_RCPP
  using namespace kinlik;
  const int before = threads::setting();
  if (n != R_NilValue) {
    const long long v = readers::read_count(n, "n");
    if (v > 1024) refuse(msg("n is ", v, "; at most 1024 threads"));
    threads::count = static_cast<int>(v);
    threads::owner = getpid();
  }
  Rcpp::IntegerVector out = Rcpp::IntegerVector::create(before);
  out.attr("openmp") = threads::available();
#ifdef _OPENMP
  out.attr("cores") = omp_get_num_procs();
#else
  out.attr("cores") = 1;
#endif
  return out;
  END_RCPP
}
