// blas3.h: the level-3 kernels (products, triangular solves, rank-k updates,
// the Cholesky factor of a diagonal block) behind every large dense
// computation, from one of two sources: the BLAS and LAPACK that R is linked
// with, or Eigen's own blocked kernels.
//
// Which is faster depends on the library and the machine: the reference
// BLAS runs these kernels at a third of the speed of Eigen's (compiled for
// SSE2) or less, while a tuned BLAS (OpenBLAS, MKL, Accelerate) is about as
// fast as Eigen's for AVX2, faster on large products with threads.
// Eigen's kernels come twice: for the instruction set the package is
// compiled for (SSE2 on x86-64 by default) and, where the processor has them,
// for AVX2 and FMA (blas3_avx2.cpp), about four times faster again.  So
// the choice is made by measuring: the first large computation of a session
// times a blocked Cholesky factorisation of order 512 (blocks of 64, as the
// dense route factorises) both ways and keeps the faster; a threaded BLAS
// that wins on one large product can lose on these blocks.  The
// environment variable KINLIK_KERNELS = "blas" or "eigen" fixes the choice,
// and kinlik:::kernel_choice() reads or changes it.
//
// Every routine takes column-major storage with leading dimensions, as the
// Fortran routines do, and only the cases the package uses: lower triangles,
// no unit diagonals.
#ifndef KINLIK_BLAS3_H
#define KINLIK_BLAS3_H

#include "kinlik.h"

// Eigen never starts threads of its own here (the packed evaluator may run
// these kernels on its threads).
#define EIGEN_DONT_PARALLELIZE
// Eigen's packet types carry alignment attributes that GCC reports as
// ignored in template arguments; the warning is about Eigen's headers only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <Eigen/Core>
#include <Eigen/Cholesky>

#define KINLIK_EIGEN_NS eig
#include "blas3_eigen.h"
#undef KINLIK_EIGEN_NS
#pragma GCC diagnostic pop
#include "blas3_avx2.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>

extern "C" {
void dtrsm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, size_t, size_t, size_t, size_t);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            size_t, size_t);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, size_t, size_t);
void dsymm_(const char* side, const char* uplo, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
            double* c, const int* ldc, size_t, size_t);
void dsyr2k_(const char* uplo, const char* trans, const int* n, const int* k,
             const double* alpha, const double* a, const int* lda, const double* b,
             const int* ldb, const double* beta, double* c, const int* ldc, size_t, size_t);
void dtrmm_(const char* side, const char* uplo, const char* transa, const char* diag,
            const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            double* b, const int* ldb, size_t, size_t, size_t, size_t);
}

namespace kinlik {
namespace l3 {

// 0: the linked BLAS; 1: Eigen; 2: Eigen for AVX2 and FMA; -1: not chosen.
// Atomic, and chosen once under a lock, since the kernels may be called
// from the threads of the packed evaluator.
inline std::atomic<int>& choice_state() {
  static std::atomic<int> state{-1};
  return state;
}

inline double time_product(int kernels);

// Measures the blocked factorisation each way (best of three) and keeps the
// faster; KINLIK_KERNELS = "blas", "eigen" or "eigen-base" (Eigen for the
// baseline instruction set) overrides.
inline int choose() {
  const char* env = std::getenv("KINLIK_KERNELS");
  const int top = avx2::available() ? 2 : 1;
  if (env && std::strcmp(env, "blas") == 0) return 0;
  if (env && std::strcmp(env, "eigen") == 0) return top;
  if (env && std::strcmp(env, "eigen-base") == 0) return 1;
  const double tb = time_product(0), te = time_product(top);
  return te < tb ? top : 0;
}

inline int kernels() {
  int s = choice_state().load(std::memory_order_acquire);
  if (s >= 0) return s;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  s = choice_state().load(std::memory_order_acquire);
  if (s < 0) {
    s = choose();
    choice_state().store(s, std::memory_order_release);
  }
  return s;
}

// C := alpha op(A) op(B) + beta C
inline void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda,
                 const double* b, int ldb, double beta, double* c, int ldc, int use = -1) {
  if (m <= 0 || n <= 0) return;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    case 2: return avx2::gemm(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    default: dgemm_(&ta, &tb, &m, &n, &k, &alpha, a, &lda, b, &ldb, &beta, c, &ldc, 1, 1);
  }
}

// lower triangle of C := alpha op(A) op(A)' + C (trans 'N': A is n x k)
inline void syrk(char trans, int n, int k, double alpha, const double* a, int lda, double* c,
                 int ldc, int use = -1) {
  if (n <= 0 || k <= 0) return;
  const double one = 1.0;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::syrk(trans, n, k, alpha, a, lda, c, ldc);
    case 2: return avx2::syrk(trans, n, k, alpha, a, lda, c, ldc);
    default: dsyrk_("L", &trans, &n, &k, &alpha, a, &lda, &one, c, &ldc, 1, 1);
  }
}

// lower triangle of C := alpha (A B' + B A') + C, A and B n x k
inline void syr2k(int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
                  double* c, int ldc, int use = -1) {
  if (n <= 0 || k <= 0) return;
  const double one = 1.0;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::syr2k(n, k, alpha, a, lda, b, ldb, c, ldc);
    case 2: return avx2::syr2k(n, k, alpha, a, lda, b, ldb, c, ldc);
    default: dsyr2k_("L", "N", &n, &k, &alpha, a, &lda, b, &ldb, &one, c, &ldc, 1, 1);
  }
}

// side 'R': C := alpha B S + C; side 'L': C := alpha S B + C; S symmetric
// (lower triangle read), B and C m x n
inline void symm(char side, int m, int n, double alpha, const double* s, int lds, const double* b,
                 int ldb, double* c, int ldc, int use = -1) {
  if (m <= 0 || n <= 0) return;
  const double one = 1.0;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::symm(side, m, n, alpha, s, lds, b, ldb, c, ldc);
    case 2: return avx2::symm(side, m, n, alpha, s, lds, b, ldb, c, ldc);
    default: dsymm_(&side, "L", &m, &n, &alpha, s, &lds, b, &ldb, &one, c, &ldc, 1, 1);
  }
}

// B := alpha op(L)^-1 B (side 'L', B m x n, L m x m) or alpha B op(L)^-1
// (side 'R', L n x n); L lower triangular
inline void trsm(char side, char trans, int m, int n, double alpha, const double* l, int ldl,
                 double* b, int ldb, int use = -1) {
  if (m <= 0 || n <= 0) return;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::trsm(side, trans, m, n, alpha, l, ldl, b, ldb);
    case 2: return avx2::trsm(side, trans, m, n, alpha, l, ldl, b, ldb);
    default: dtrsm_(&side, "L", &trans, "N", &m, &n, &alpha, l, &ldl, b, &ldb, 1, 1, 1, 1);
  }
}

// B := alpha op(L) B, L m x m lower triangular (left side only)
inline void trmm(char trans, int m, int n, double alpha, const double* l, int ldl, double* b,
                 int ldb, int use = -1) {
  if (m <= 0 || n <= 0) return;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::trmm(trans, m, n, alpha, l, ldl, b, ldb);
    case 2: return avx2::trmm(trans, m, n, alpha, l, ldl, b, ldb);
    default: dtrmm_("L", "L", &trans, "N", &m, &n, &alpha, l, &ldl, b, &ldb, 1, 1, 1, 1);
  }
}

// Lower Cholesky factor of an n x n block in place; false if not positive
// definite.
inline bool potrf(int n, double* a, int lda, int use = -1) {
  if (n <= 0) return true;
  switch (use < 0 ? kernels() : use) {
    case 1: return eig::potrf(n, a, lda);
    case 2: return avx2::potrf(n, a, lda);
    default: {
      int info = 0;
      dpotrf_("L", &n, a, &lda, &info, 1);
      return info == 0;
    }
  }
}

// Seconds of a blocked Cholesky factorisation of order 512 (blocks of 64,
// the pattern of the dense route's factorisations and congruences) with the
// given kernels, best of three.
inline double time_product(int use) {
  const int n = 512, nb = 64;
  Eigen::MatrixXd A0 = Eigen::MatrixXd::Constant(n, n, 0.5), A(n, n);
  A0.diagonal().array() += n;
  double best = 1e300;
  for (int r = 0; r < 3; ++r) {
    A = A0;
    double* a = A.data();
    const auto t0 = std::chrono::steady_clock::now();
    for (int j = 0; j < n; j += nb) {
      const int jb = std::min(nb, n - j), rest = n - j - jb;
      double* ajj = a + j + static_cast<size_t>(j) * n;
      syrk('N', jb, j, -1.0, a + j, n, ajj, n, use);
      potrf(jb, ajj, n, use);
      if (rest > 0) {
        double* below = ajj + jb;
        gemm('N', 'T', rest, jb, j, -1.0, a + j + jb, n, a + j, n, 1.0, below, n, use);
        trsm('R', 'T', rest, jb, 1.0, ajj, n, below, n, use);
      }
    }
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace l3
}  // namespace kinlik

#endif
