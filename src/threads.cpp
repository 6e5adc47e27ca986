// threads.cpp: the thread setting of the packed evaluator (threads.h says
// what it means) and the entry point that sets it from R.
#include "kinlik.h"
#include "readers.h"
#include "threads.h"

#include <unistd.h>

namespace kinlik {
namespace threads {

int count = 0;  // the setting
// The process that loaded the library, read when it is loaded: a forked
// child inherits this value and so knows itself to be a fork, whoever set
// the count (a count set inside the fork is kept but runs one thread).
const pid_t home = getpid();

int setting() { return count; }

int effective() {
  if (count <= 1) return count;
  if (!available() || getpid() != home) return 1;
  return count;
}

}  // namespace threads
}  // namespace kinlik

// kl_threads(n): sets the thread count of the packed evaluator to the whole
// number n (0 = the serial sums, 1 to 1024 threads) and returns the previous
// setting; NULL only returns it.  The value has the attributes "openmp"
// (whether the library was built with OpenMP), "running" (the threads an
// evaluation in this process would use now: 1 in a fork or without OpenMP)
// and "cores" (the processors OpenMP sees, 1 without it).
extern "C" SEXP kl_threads(SEXP n) {
  BEGIN_RCPP
  using namespace kinlik;
  const int before = threads::setting();
  if (n != R_NilValue) {
    const long long v = readers::read_count(n, "n");
    if (v > 1024) refuse(msg("n is ", v, "; at most 1024 threads"));
    threads::count = static_cast<int>(v);
  }
  Rcpp::IntegerVector out = Rcpp::IntegerVector::create(before);
  out.attr("openmp") = threads::available();
  out.attr("running") = threads::effective();
#ifdef _OPENMP
  out.attr("cores") = omp_get_num_procs();
#else
  out.attr("cores") = 1;
#endif
  return out;
  END_RCPP
}
