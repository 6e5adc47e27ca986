// threads.h: the threads of the packed evaluator.
//
// The count is one setting of the library, made from R with
// .Call("kl_threads", n) (src/threads.cpp):
//   0   (the default) every group is summed in order into one total, the
//       evaluator's long-standing arithmetic, on the calling thread;
//   n   the work is cut into blocks that depend only on the data (groups,
//       and runs of clusters of large groups), each block is summed alone,
//       n threads share the blocks, and the blocks' sums are added in their
//       fixed order: the same values for every n >= 1.
// A forked child process (parallel::mclapply and the like) runs one thread
// whatever the setting, its parent's or its own, as OpenMP in a child of a
// process that used it may hang; without OpenMP every setting n >= 1 runs
// one thread.
#ifndef KINLIK_THREADS_H
#define KINLIK_THREADS_H

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kinlik {
namespace threads {

// The setting (0, or the number of threads asked for).
int setting();

// The number of threads to use now: the setting, but 1 in a forked child
// or without OpenMP (and 0 for the default).
int effective();

// Whether the library was built with OpenMP.
inline bool available() {
#ifdef _OPENMP
  return true;
#else
  return false;
#endif
}

// Whether the calling code runs inside a parallel region, where no R API
// may be called (interrupt checks included).
inline bool in_parallel() {
#ifdef _OPENMP
  return omp_in_parallel() != 0;
#else
  return false;
#endif
}

}  // namespace threads
}  // namespace kinlik

#endif
