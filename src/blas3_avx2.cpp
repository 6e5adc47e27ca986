// blas3_avx2.cpp: Eigen's level-3 kernels (blas3_eigen.h) for processors
// with AVX2 and FMA, in a package compiled for the baseline instruction set.
//
// With GCC on x86-64 this file compiles its functions for AVX2 and FMA
// (#pragma GCC target) and makes Eigen see those instruction sets; Eigen is
// included under a namespace of its own, so none of its functions compiled
// here can stand in for the baseline ones of the other files.  The standard
// headers are included before the pragma and keep the baseline.  The
// functions are called only when available() finds the instructions on the
// running processor; elsewhere (other compilers or processors) available()
// is false and they are never called.
#include <algorithm>
#include <cassert>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "blas3_avx2.h"

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__AVX2__)
#define KINLIK_AVX2_BUILD 1
#endif

#ifdef KINLIK_AVX2_BUILD
#include <immintrin.h>
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// the macros that GCC sets for -mavx2 -mfma, which the pragma does not
#define __AVX__ 1
#define __AVX2__ 1
#define __FMA__ 1
#define __SSE3__ 1
#define __SSSE3__ 1
#define __SSE4_1__ 1
#define __SSE4_2__ 1
#pragma GCC diagnostic ignored "-Wignored-attributes"
#define EIGEN_DONT_PARALLELIZE
#define Eigen kinlik_eigen_avx2
#include <Eigen/Core>
#include <Eigen/Cholesky>
#define KINLIK_EIGEN_NS eig_avx2
#include "blas3_eigen.h"
#undef KINLIK_EIGEN_NS

namespace kinlik {
namespace avx2 {

void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda,
          const double* b, int ldb, double beta, double* c, int ldc) {
  eig_avx2::gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void syrk(char trans, int n, int k, double alpha, const double* a, int lda, double* c, int ldc) {
  eig_avx2::syrk(trans, n, k, alpha, a, lda, c, ldc);
}
void syr2k(int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
           double* c, int ldc) {
  eig_avx2::syr2k(n, k, alpha, a, lda, b, ldb, c, ldc);
}
void symm(char side, int m, int n, double alpha, const double* s, int lds, const double* b,
          int ldb, double* c, int ldc) {
  eig_avx2::symm(side, m, n, alpha, s, lds, b, ldb, c, ldc);
}
void trsm(char side, char trans, int m, int n, double alpha, const double* l, int ldl, double* b,
          int ldb) {
  eig_avx2::trsm(side, trans, m, n, alpha, l, ldl, b, ldb);
}
void trmm(char trans, int m, int n, double alpha, const double* l, int ldl, double* b, int ldb) {
  eig_avx2::trmm(trans, m, n, alpha, l, ldl, b, ldb);
}
bool potrf(int n, double* a, int lda) { return eig_avx2::potrf(n, a, lda); }

}  // namespace avx2
}  // namespace kinlik

#pragma GCC pop_options

bool kinlik::avx2::available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

namespace kinlik {
namespace avx2 {
bool available() { return false; }
void gemm(char, char, int, int, int, double, const double*, int, const double*, int, double,
          double*, int) {}
void syrk(char, int, int, double, const double*, int, double*, int) {}
void syr2k(int, int, double, const double*, int, const double*, int, double*, int) {}
void symm(char, int, int, double, const double*, int, const double*, int, double*, int) {}
void trsm(char, char, int, int, double, const double*, int, double*, int) {}
void trmm(char, int, int, double, const double*, int, double*, int) {}
bool potrf(int, double*, int) { return false; }
}  // namespace avx2
}  // namespace kinlik

#endif
