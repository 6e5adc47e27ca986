// likelihood.cpp: the cluster likelihood and its derivatives.
//
// For each independent cluster k the observations of block 1 and (optionally)
// block 2 are jointly normal with mean X_k * beta and covariance
//   V_k = sum_j [ S_j(0,0) K1_j , S_j(0,1) K12_j ; (S_j(0,1) K12_j)^T , S_j(1,1) K2_j ],
// the kernels K*_j of the cluster scaled by the elements of sigmaList[[j]].
// computeLL returns the Gaussian log-likelihood summed over the clusters,
// computeDeriv its per-cluster gradients and summed second derivatives.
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


// ---------------------------------------------------------------------------
// Derivatives.  V is linear in every covariance element; dV/dtheta is the
// kernel pattern of the element, so
//   dl/dtheta        = -1/2 tr(V^-1 D) + 1/2 r' V^-1 D V^-1 r
//   d2l/dtheta dtheta' = 1/2 tr(V^-1 D V^-1 D') - 1/2 r' (V^-1 D V^-1 D' + V^-1 D' V^-1 D) V^-1 r
//   dl/db = X' V^-1 r,  d2l/db dtheta = -X' V^-1 D V^-1 r,  d2l/db db' = -X' V^-1 X.

// Kernel j of cluster k from one kernel list, copied into an nRow x nCol matrix.
static arma::mat read_kernel(const List& kernList, const char* name, R_xlen_t k, R_xlen_t j,
                             int nRow, int nCol) {
  List kernels(elt(kernList, k));
  if (list_length(kernels) <= j)
    refuse(msg(name, "[[", k + 1, "]] has ", list_length(kernels), " kernel",
               list_length(kernels) == 1 ? "" : "s", "; cluster ", k + 1, " needs ", j + 1));
  NumericMatrix Kj(elt(kernels, j));
  check_kernel(Kj, name, k, j, nRow, nCol);
  return arma::mat(Kj.begin(), nRow, nCol);
}

// dV/d sigmaList[[j]](e): e = 0 the block-1 variance, 1 the block-2 variance,
// anything else the cross-covariance, which enters both off-diagonal blocks.
// Without block 2 (kernList12 empty) it is the block-1 kernel whatever e is.
void process_dvk2(const List& kernList1, const List& kernList2, const List& kernList12, int k,
                  int j, int n1, int n2, int sigmaElem, arma::mat& dV) {
  arma::mat K1 = read_kernel(kernList1, "kernList1", k, j, n1, n1);
  if (list_length(kernList12) == 0) {
    dV = K1;
    return;
  }
  double E00 = 0.0, E11 = 0.0, E01 = 0.0;
  if (sigmaElem == 0)
    E00 = 1.0;
  else if (sigmaElem == 1)
    E11 = 1.0;
  else
    E01 = 1.0;
  arma::mat K2 = read_kernel(kernList2, "kernList2", k, j, n2, n2);
  arma::mat K12 = read_kernel(kernList12, "kernList12", k, j, n1, n2);
  // Scaling by 0.0 rather than zero-filling keeps a NaN in a cleared block.
  K1 *= E00;
  K2 *= E11;
  K12 *= E01;
  dV = arma::join_cols(arma::join_rows(K1, K12), arma::join_rows(K12.t(), K2));
}

// A = V^-1 dV, by solving V A = dV.
arma::mat get_vkidvk(const List& kernList1, const List& kernList2, const List& kernList12,
                     const arma::mat& V, int k, int j, int n1, int n2, int sigmaElem) {
  arma::mat dV;
  process_dvk2(kernList1, kernList2, kernList12, k, j, n1, n2, sigmaElem, dV);
  return arma::solve(V, dV);
}

struct Derivatives {
  arma::mat dPar, d2Par, dP1dS, dP2dS;
};

Derivatives derivatives(const List& yList1, const List& xList1, const List& kernList1,
                        const List& yList2, const List& xList2, const List& kernList2,
                        const List& kernList12, const arma::mat& beta, const List& sigmaList) {
  const R_xlen_t nK = list_length(yList1);
  const R_xlen_t K = list_length(sigmaList);
  const arma::uword p = beta.n_rows, c = beta.n_cols;
  const bool two = list_length(yList2) != 0;
  check_likelihood_lists(xList1, kernList1, yList2, xList2, kernList2, kernList12, nK);
  // the derivative blocks read kernList2 whenever kernList12 is present
  if (list_length(kernList12) != 0) {
    need_clusters(kernList12, "kernList12", nK);
    need_clusters(kernList2, "kernList2", nK);
  }

  arma::mat gradBeta(p, nK, arma::fill::zeros), gradSigma(K, nK, arma::fill::zeros);
  arma::mat hessBeta(p, p, arma::fill::zeros), hessBetaSigma(p * c, K, arma::fill::zeros);
  arma::mat hessSigma(K, K, arma::fill::zeros);
  arma::mat hess1S(K, K, arma::fill::zeros), hess2S(K, K, arma::fill::zeros);

  for (R_xlen_t k = 0; k < nK; ++k) {
    int n1 = 0, n2 = 0;
    arma::mat X, r, V;
    process_rk2(yList1, xList1, beta, yList2, xList2, k, n1, n2, X, r);
    process_vk2(kernList1, sigmaList, kernList2, kernList12, k, n1, n2, V);
    const arma::mat u = arma::solve(V, r);
    if (!two) {
      gradBeta.col(k) = X.t() * u;
      hessBeta += -(X.t() * arma::solve(V, X));
    }
    for (R_xlen_t j = 0; j < K; ++j) {
      const arma::mat A = get_vkidvk(kernList1, kernList2, kernList12, V, k, j, n1, n2, 2);
      gradSigma(j, k) = 0.5 * arma::as_scalar(r.t() * A * u) + (-0.5 * arma::trace(A));
      hessBetaSigma.col(j) += -X.t() * A * u;
      hessSigma(j, j) += 0.5 * arma::dot(A, A.t()) - arma::as_scalar(r.t() * A * A * u);
      for (R_xlen_t i = j + 1; i < K; ++i) {
        const arma::mat B = get_vkidvk(kernList1, kernList2, kernList12, V, k, i, n1, n2, 2);
        const arma::mat AB = A * B + B * A;
        const double t = 0.5 * arma::dot(A, B.t()) - 0.5 * arma::as_scalar(r.t() * AB * u);
        hessSigma(j, i) += t;
        hessSigma(i, j) += t;
      }
    }
    if (two) {
      for (R_xlen_t j = 0; j < K; ++j) {
        const arma::mat P = get_vkidvk(kernList1, kernList2, kernList12, V, k, j, n1, n2, 0);
        const arma::mat Q = get_vkidvk(kernList1, kernList2, kernList12, V, k, j, n1, n2, 1);
        for (R_xlen_t i = 0; i < K; ++i) {
          const arma::mat S = get_vkidvk(kernList1, kernList2, kernList12, V, k, i, n1, n2, 2);
          const arma::mat PS = P * S + S * P;
          const arma::mat QS = Q * S + S * Q;
          hess1S(j, i) += 0.5 * arma::dot(P, S.t()) - 0.5 * arma::as_scalar(r.t() * PS * u);
          hess2S(j, i) += 0.5 * arma::dot(Q, S.t()) - 0.5 * arma::as_scalar(r.t() * QS * u);
        }
      }
    }
  }

  Derivatives out;
  if (two) {
    out.dPar = gradSigma;
    out.d2Par = hessSigma;
    // head_rows / rows: without coefficients (p = 0) the blocks are simply empty
    const arma::mat beta2 = (p * c > p) ? arma::mat(hessBetaSigma.rows(p, p * c - 1))
                                        : arma::mat(0, K, arma::fill::zeros);
    out.dP1dS = arma::join_cols(hessBetaSigma.head_rows(p), hess1S);
    out.dP2dS = arma::join_cols(beta2, hess2S);
  } else {
    out.dPar = arma::join_cols(gradBeta, gradSigma);
    out.d2Par = arma::join_cols(arma::join_rows(hessBeta, hessBetaSigma),
                                arma::join_rows(hessBetaSigma.t(), hessSigma));
  }
  return out;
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

extern "C" SEXP computeDeriv(SEXP yList1, SEXP xList1, SEXP kernList1, SEXP yList2, SEXP xList2,
                             SEXP kernList2, SEXP kernList12, SEXP beta, SEXP sigmaList) {
  BEGIN_RCPP
  List y1(yList1), x1(xList1), k1(kernList1), y2(yList2), x2(xList2), k2(kernList2),
      k12(kernList12);
  List sigma(sigmaList);
  const arma::mat b = Rcpp::as<arma::mat>(beta);
  const kinlik::Derivatives d = kinlik::derivatives(y1, x1, k1, y2, x2, k2, k12, b, sigma);
  return List::create(Rcpp::Named("dPar") = d.dPar, Rcpp::Named("d2Par") = d.d2Par,
                      Rcpp::Named("dP1dS") = d.dP1dS, Rcpp::Named("dP2dS") = d.dP2dS);
  END_RCPP
}
