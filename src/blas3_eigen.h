// blas3_eigen.h: Eigen's versions of the level-3 kernels of blas3.h, on
// column-major storage with leading dimensions.  Deliberately without an
// include guard: blas3.h includes it once for the instruction set the
// package is compiled for, and blas3_avx2.cpp once more, under a namespace of
// its own, for processors with AVX2 and FMA.  The includer defines
// KINLIK_EIGEN_NS, the namespace (inside kinlik) to define them in.

namespace kinlik {
namespace KINLIK_EIGEN_NS {

using EMat = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using CMat = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

inline EMat emap(double* a, int r, int c, int ld) { return EMat(a, r, c, Eigen::OuterStride<>(ld)); }
inline CMat cmap(const double* a, int r, int c, int ld) {
  return CMat(a, r, c, Eigen::OuterStride<>(ld));
}

// C := alpha op(A) op(B) + beta C
inline void gemm(char ta, char tb, int m, int n, int k, double alpha, const double* a, int lda,
                 const double* b, int ldb, double beta, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  EMat C = emap(c, m, n, ldc);
  if (beta == 0.0) C.setZero(); else if (beta != 1.0) C *= beta;
  if (k <= 0) return;
  const bool at = ta == 'T', bt = tb == 'T';
  CMat A = cmap(a, at ? k : m, at ? m : k, lda), B = cmap(b, bt ? n : k, bt ? k : n, ldb);
  if (!at && !bt) C.noalias() += alpha * A * B;
  else if (!at && bt) C.noalias() += alpha * A * B.transpose();
  else if (at && !bt) C.noalias() += alpha * A.transpose() * B;
  else C.noalias() += alpha * A.transpose() * B.transpose();
}

// lower triangle of C := alpha op(A) op(A)' + C (trans 'N': A is n x k)
inline void syrk(char trans, int n, int k, double alpha, const double* a, int lda, double* c,
                 int ldc) {
  if (n <= 0 || k <= 0) return;
  EMat C = emap(c, n, n, ldc);
  if (trans == 'N') C.selfadjointView<Eigen::Lower>().rankUpdate(cmap(a, n, k, lda), alpha);
  else C.selfadjointView<Eigen::Lower>().rankUpdate(cmap(a, k, n, lda).transpose(), alpha);
}

// lower triangle of C := alpha (A B' + B A') + C, A and B n x k
inline void syr2k(int n, int k, double alpha, const double* a, int lda, const double* b, int ldb,
                  double* c, int ldc) {
  if (n <= 0 || k <= 0) return;
  EMat C = emap(c, n, n, ldc);
  CMat A = cmap(a, n, k, lda), B = cmap(b, n, k, ldb);
  // one triangular product of inner size 2k: [A B] [B A]'
  Eigen::MatrixXd AB(n, 2 * k), BA(n, 2 * k);
  AB << A, B;
  BA << B, A;
  C.triangularView<Eigen::Lower>() += alpha * AB * BA.transpose();
}

// side 'R': C := alpha B S + C; side 'L': C := alpha S B + C; S symmetric
// (lower triangle read), B and C m x n
inline void symm(char side, int m, int n, double alpha, const double* s, int lds, const double* b,
                 int ldb, double* c, int ldc) {
  if (m <= 0 || n <= 0) return;
  EMat C = emap(c, m, n, ldc);
  CMat B = cmap(b, m, n, ldb);
  if (side == 'R') C.noalias() += alpha * B * cmap(s, n, n, lds).selfadjointView<Eigen::Lower>();
  else C.noalias() += alpha * cmap(s, m, m, lds).selfadjointView<Eigen::Lower>() * B;
}

// B := alpha op(L)^-1 B (side 'L', B m x n, L m x m) or alpha B op(L)^-1
// (side 'R', L n x n); L lower triangular
inline void trsm(char side, char trans, int m, int n, double alpha, const double* l, int ldl,
                 double* b, int ldb) {
  if (m <= 0 || n <= 0) return;
  EMat B = emap(b, m, n, ldb);
  if (alpha != 1.0) B *= alpha;
  const int nl = side == 'L' ? m : n;
  CMat L = cmap(l, nl, nl, ldl);
  if (side == 'L') {
    if (trans == 'N') L.triangularView<Eigen::Lower>().solveInPlace(B);
    else L.transpose().triangularView<Eigen::Upper>().solveInPlace(B);
  } else {
    if (trans == 'N') L.triangularView<Eigen::Lower>().solveInPlace<Eigen::OnTheRight>(B);
    else L.transpose().triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(B);
  }
}

// B := alpha op(L) B, L m x m lower triangular (left side only)
inline void trmm(char trans, int m, int n, double alpha, const double* l, int ldl, double* b,
                 int ldb) {
  if (m <= 0 || n <= 0) return;
  EMat B = emap(b, m, n, ldb);
  CMat L = cmap(l, m, m, ldl);
  Eigen::MatrixXd out(m, n);
  if (trans == 'N') out.noalias() = L.triangularView<Eigen::Lower>() * B;
  else out.noalias() = L.transpose().triangularView<Eigen::Upper>() * B;
  B = alpha * out;
}

// Lower Cholesky factor of an n x n block in place; false if not positive
// definite.
inline bool potrf(int n, double* a, int lda) {
  if (n <= 0) return true;
  EMat A = emap(a, n, n, lda);
  return Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(A) < 0;
}

}  // namespace KINLIK_EIGEN_NS
}  // namespace kinlik
