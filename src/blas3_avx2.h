// blas3_avx2.h: Eigen's level-3 kernels compiled for AVX2 and FMA
// (blas3_avx2.cpp), with the signatures of blas3.h.  available() says
// whether they were compiled in and the processor runs them; only then does
// blas3.h call the others.
#ifndef KINLIK_BLAS3_AVX2_H
#define KINLIK_BLAS3_AVX2_H

namespace kinlik {
namespace avx2 {

bool available();
void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda,
          const double* b, int ldb, double beta, double* c, int ldc);
void syrk(char trans, int n, int k, double alpha, const double* a, int lda, double* c, int ldc);
void syr2k(int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
           double* c, int ldc);
void symm(char side, int m, int n, double alpha, const double* s, int lds, const double* b,
          int ldb, double* c, int ldc);
void trsm(char side, char trans, int m, int n, double alpha, const double* l, int ldl, double* b,
          int ldb);
void trmm(char trans, int m, int n, double alpha, const double* l, int ldl, double* b, int ldb);
bool potrf(int n, double* a, int lda);

}  // namespace avx2
}  // namespace kinlik

#endif
