// likelihood.cpp: the cluster likelihood and its derivatives.
//
// For each independent cluster k the observations of block 1 and (optionally)
// block 2 are jointly normal with mean X_k * beta and covariance
//   V_k = sum_j [ S_j(0,0) K1_j , S_j(0,1) K12_j ; (S_j(0,1) K12_j)^T , S_j(1,1) K2_j ],
// the kernels K*_j of the cluster scaled by the elements of sigmaList[[j]].
// computeLL returns the Gaussian log-likelihood summed over the clusters.
//
// The R objects are read with sizes taken from the design row counts and from
// beta, not from the objects themselves, so every such read is preceded by a
// check that the object holds at least that many values.
#include "kinlik.h"

using Rcpp::List;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace kinlik {

// Column-major view of the first nr * nc values of an R vector, no copy.
// The view is bound to that storage, so it is only ever read.
static arma::mat view(const NumericVector& x, arma::uword nr, arma::uword nc) {
  return arma::mat(const_cast<double*>(x.begin()), nr, nc, false, true);
}

// Outcome vector of `block` (1 or 2) of cluster k: at least n values.
static void check_outcome(const NumericVector& y, int block, R_xlen_t k, int n) {
  if (y.size() < n)
    refuse(msg("yList", block, "[[", k + 1, "]] has ", y.size(), " value",
               y.size() == 1 ? "" : "s", "; cluster ", k + 1, " needs ", n,
               " (the rows of xList", block, "[[", k + 1, "]])"));
}

// Design of `block` of cluster k: at least p columns.
static void check_design(const NumericMatrix& X, int block, R_xlen_t k, arma::uword p) {
  if (static_cast<arma::uword>(X.ncol()) < p)
    refuse(msg("xList", block, "[[", k + 1, "]] has ", X.ncol(), " column",
               X.ncol() == 1 ? "" : "s", "; cluster ", k + 1, " needs ", p,
               " (the rows of beta)"));
}

// The kernel list of one cluster must hold a kernel for every component.
static void check_kernel_count(const List& kernels, const char* name, R_xlen_t k, R_xlen_t K) {
  const R_xlen_t len = list_length(kernels);
  if (len < K)
    refuse(msg(name, "[[", k + 1, "]] has ", len, " kernel", len == 1 ? "" : "s",
               "; cluster ", k + 1, " needs K = ", K, " (the length of sigmaList)"));
}

// Kernel j of one cluster is read as nRow x nCol.
static void check_kernel(const NumericVector& kern, const char* name, R_xlen_t k, R_xlen_t j,
                         int nRow, int nCol) {
  const double need = static_cast<double>(nRow) * static_cast<double>(nCol);
  if (static_cast<double>(kern.size()) < need)
    refuse(msg(name, "[[", k + 1, "]][[", j + 1, "]] has ", kern.size(), " value",
               kern.size() == 1 ? "" : "s", "; cluster ", k + 1, " needs ", nRow, " x ", nCol,
               " = ", static_cast<R_xlen_t>(need)));
}

// Element (row, col) of sigmaList[[j]] is read; (0,0) needs a 1 x 1 matrix,
// the block-2 elements (1,1) and (0,1) a 2 x 2 one.
static void check_sigma(const NumericMatrix& S, R_xlen_t j, int row, int col) {
  const int need = (row > 0 || col > 0) ? 2 : 1;
  if (S.nrow() < need || S.ncol() < need)
    refuse(msg("sigmaList[[", j + 1, "]] is ", S.nrow(), " x ", S.ncol(), "; ",
               need == 1 ? "at least 1 x 1 is needed"
                         : "block 2 needs at least 2 x 2"));
}

// Residual y - X * beta[, col] of one block; y and X are already checked.
void process_rk(const NumericVector& y, const NumericMatrix& X, const arma::mat& beta,
                arma::mat& r, int col) {
  const arma::uword n = X.nrow();
  const arma::uword p = beta.n_rows;
  const arma::vec b = beta.col(col);
  const arma::mat Yv = view(y, n, 1);
  const arma::mat Xv = view(X, n, p);
  const arma::mat fitted = Xv * b;
  r = Yv - fitted;
}

// Residual and block-diagonal design of cluster k.
void process_rk2(const List& yList1, const List& xList1, const arma::mat& beta,
                 const List& yList2, const List& xList2, int k, int& n1, int& n2,
                 arma::mat& design, arma::mat& residual) {
  const arma::uword p = beta.n_rows;
  NumericVector y1(elt(yList1, k));
  NumericMatrix X1(elt(xList1, k));
  n1 = X1.nrow();
  check_outcome(y1, 1, k, n1);
  check_design(X1, 1, k, p);
  process_rk(y1, X1, beta, residual, 0);
  arma::mat D(X1.begin(), n1, p);  // a copy: it becomes part of the design

  if (list_length(yList2) != 0) {
    NumericVector y2(elt(yList2, k));
    NumericMatrix X2(elt(xList2, k));
    n2 = X2.nrow();
    check_outcome(y2, 2, k, n2);
    check_design(X2, 2, k, p);
    arma::mat r2;
    process_rk(y2, X2, beta, r2, 1);
    residual = arma::join_cols(residual, r2);
    const arma::mat X2v = view(X2, n2, p);
    const arma::mat Z1 = arma::zeros(n1, p);
    const arma::mat Z2 = arma::zeros(n2, p);
    D = arma::join_cols(arma::join_rows(D, Z1), arma::join_rows(Z2, X2v));
  }
  design = D;
}

// One block of a cluster covariance: sum_j sigmaList[[j]](sigmaRow, sigmaCol) * kernel_j.
void process_vk(const List& kernels, const List& sigmaList, arma::mat& V, int nRow, int nCol,
                int sigmaRow, int sigmaCol, const char* name, R_xlen_t k) {
  V = arma::zeros(nRow, nCol);
  const R_xlen_t K = list_length(sigmaList);
  check_kernel_count(kernels, name, k, K);
  for (R_xlen_t j = 0; j < K; ++j) {
    NumericMatrix Kj(elt(kernels, j));
    check_kernel(Kj, name, k, j, nRow, nCol);
    NumericMatrix Sj(elt(sigmaList, j));
    check_sigma(Sj, j, sigmaRow, sigmaCol);
    const double s = Sj[sigmaRow + sigmaCol * Sj.nrow()];
    const arma::mat T = view(Kj, nRow, nCol) * s;
    V = V + T;
  }
}

// Covariance of cluster k, with block 2 when kernList2 is not empty.
void process_vk2(const List& kernList1, const List& sigmaList, const List& kernList2,
                 const List& kernList12, int k, int n1, int n2, arma::mat& V) {
  List L1(elt(kernList1, k));
  process_vk(L1, sigmaList, V, n1, n1, 0, 0, "kernList1", k);
  if (list_length(kernList2) != 0) {
    List L2(elt(kernList2, k));
    List L12(elt(kernList12, k));
    arma::mat V22, V12;
    process_vk(L2, sigmaList, V22, n2, n2, 1, 1, "kernList2", k);
    process_vk(L12, sigmaList, V12, n1, n2, 0, 1, "kernList12", k);
    V = arma::join_cols(arma::join_rows(V, V12), arma::join_rows(V12.t(), V22));
  }
}

// Every per-cluster list that the likelihood reads holds one element per
// cluster.  kernList12 is read only together with kernList2.
static void check_likelihood_lists(const List& xList1, const List& kernList1,
                                   const List& yList2, const List& xList2,
                                   const List& kernList2, const List& kernList12,
                                   R_xlen_t nK) {
  need_clusters(xList1, "xList1", nK);
  need_clusters(kernList1, "kernList1", nK);
  if (list_length(yList2) != 0) {
    need_clusters(yList2, "yList2", nK);
    need_clusters(xList2, "xList2", nK);
  }
  if (list_length(kernList2) != 0) {
    need_clusters(kernList2, "kernList2", nK);
    need_clusters(kernList12, "kernList12", nK);
  }
}

static const double LOG_2PI = 1.8378770664093453;

double loglik(const List& yList1, const List& xList1, const List& kernList1,
              const List& yList2, const List& xList2, const List& kernList2,
              const List& kernList12, const arma::mat& beta, const List& sigmaList) {
  const R_xlen_t nK = list_length(yList1);
  check_likelihood_lists(xList1, kernList1, yList2, xList2, kernList2, kernList12, nK);
  unsigned int N = 0;
  double acc = 0.0;
  for (R_xlen_t k = 0; k < nK; ++k) {
    int n1 = 0, n2 = 0;
    arma::mat design, residual, V;
    process_rk2(yList1, xList1, beta, yList2, xList2, k, n1, n2, design, residual);
    process_vk2(kernList1, sigmaList, kernList2, kernList12, k, n1, n2, V);
    // An empty cluster adds nothing; solving its 0 x 0 system would only
    // print a spurious singular-system warning.
    if (n1 + n2 == 0) continue;
    const arma::mat Q = residual.t() * arma::solve(V, residual);
    const double q = Q(0);
    double ld = 0.0, sign = 0.0;
    arma::log_det(ld, sign, V);
    N += n1 + n2;
    acc -= ld + q;
  }
  return 0.5 * acc - 0.5 * static_cast<double>(N) * LOG_2PI;
}

}  // namespace kinlik

extern "C" SEXP computeLL(SEXP yList1, SEXP xList1, SEXP kernList1, SEXP yList2, SEXP xList2,
                          SEXP kernList2, SEXP kernList12, SEXP beta, SEXP sigmaList) {
  BEGIN_RCPP
  List y1(yList1), x1(xList1), k1(kernList1), y2(yList2), x2(xList2), k2(kernList2),
      k12(kernList12);
  List sigma(sigmaList);
  const arma::mat b = Rcpp::as<arma::mat>(beta);
  const double ll = kinlik::loglik(y1, x1, k1, y2, x2, k2, k12, b, sigma);
  return Rcpp::wrap(ll);
  END_RCPP
}
