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
// check that the object holds at least that many values, and every matrix
// shape taken from a "dim" attribute by a check of that attribute against
// the length.  Both loops over the clusters look for user interrupts.
#include "kinlik.h"
#include "dense.h"
#include "cluster.h"
#include "direct.h"

#include <vector>

using Rcpp::List;
using Rcpp::NumericMatrix;
using Rcpp::NumericVector;

namespace kinlik {

// Column-major view of the first nr * nc values of an R vector, no copy.
// The view is bound to that storage, so it is only ever read.
static arma::mat view(const NumericVector& x, arma::uword nr, arma::uword nc) {
  return arma::mat(const_cast<double*>(x.begin()), nr, nc, false, true);
}

// Names of list elements for messages, counted from 1 as R counts.
static std::string cluster_elt(const char* list, R_xlen_t k) {
  return msg(list, "[[", k + 1, "]] (cluster ", k + 1, ")");
}
static std::string kernel_elt(const char* list, R_xlen_t k, R_xlen_t j) {
  return msg(list, "[[", k + 1, "]][[", j + 1, "]] (cluster ", k + 1, ", component ", j + 1,
             ")");
}
static std::string sigma_elt(R_xlen_t j) { return msg("sigmaList[[", j + 1, "]]"); }

// Outcome vector of `block` (1 or 2) of cluster k: at least n values.
static void check_outcome(R_xlen_t len, int block, R_xlen_t k, int n) {
  if (len < n)
    refuse(msg("yList", block, "[[", k + 1, "]] has ", len, " value",
               len == 1 ? "" : "s", "; cluster ", k + 1, " needs ", n,
               " (the rows of xList", block, "[[", k + 1, "]])"));
}

// Design of `block` of cluster k: at least p columns.
static void check_design(int ncol, int block, R_xlen_t k, arma::uword p) {
  if (static_cast<arma::uword>(ncol) < p)
    refuse(msg("xList", block, "[[", k + 1, "]] has ", ncol, " column",
               ncol == 1 ? "" : "s", "; cluster ", k + 1, " needs ", p,
               " (the rows of beta)"));
}

// The kernel list of one cluster must hold a kernel for every component.
static void check_kernel_count(R_xlen_t len, const char* name, R_xlen_t k, R_xlen_t K) {
  if (len < K)
    refuse(msg(name, "[[", k + 1, "]] has ", len, " kernel", len == 1 ? "" : "s",
               "; cluster ", k + 1, " needs K = ", K, " (the length of sigmaList)"));
}

// Kernel j of one cluster is read as nRow x nCol.
static void check_kernel(R_xlen_t len, const char* name, R_xlen_t k, R_xlen_t j,
                         int nRow, int nCol) {
  const double need = static_cast<double>(nRow) * static_cast<double>(nCol);
  if (static_cast<double>(len) < need)
    refuse(msg(name, "[[", k + 1, "]][[", j + 1, "]] has ", len, " value",
               len == 1 ? "" : "s", "; cluster ", k + 1, " needs ", nRow, " x ", nCol,
               " = ", static_cast<R_xlen_t>(need)));
}

// Element (row, col) of sigmaList[[j]] is read; (0,0) needs a 1 x 1 matrix,
// the block-2 elements (1,1) and (0,1) a 2 x 2 one.
static void check_sigma(int nrow, int ncol, R_xlen_t j, int row, int col) {
  const int need = (row > 0 || col > 0) ? 2 : 1;
  if (nrow < need || ncol < need)
    refuse(msg("sigmaList[[", j + 1, "]] is ", nrow, " x ", ncol, "; ",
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
  NumericVector y1 = numeric_vector(elt(yList1, k), [&] { return cluster_elt("yList1", k); });
  NumericMatrix X1 = numeric_matrix(elt(xList1, k), [&] { return cluster_elt("xList1", k); });
  n1 = X1.nrow();
  check_outcome(y1.size(), 1, k, n1);
  check_design(X1.ncol(), 1, k, p);
  process_rk(y1, X1, beta, residual, 0);
  arma::mat D(X1.begin(), n1, p);  // a copy: it becomes part of the design

  if (list_length(yList2) != 0) {
    NumericVector y2 = numeric_vector(elt(yList2, k), [&] { return cluster_elt("yList2", k); });
    NumericMatrix X2 =
        numeric_matrix(elt(xList2, k), [&] { return cluster_elt("xList2", k); });
    n2 = X2.nrow();
    check_outcome(y2.size(), 2, k, n2);
    check_design(X2.ncol(), 2, k, p);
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

// With no components V is all zeros, and nothing backs its n x n values.
static void check_zero_V(R_xlen_t K, double n, R_xlen_t k) {
  if (K == 0)
    need_backing(n * n, [&] {
      return msg("sigmaList is empty, so the covariance of cluster ", k + 1, ", ",
                 static_cast<long long>(n), " x ", static_cast<long long>(n), " zeros,");
    });
}

// One block of a cluster covariance: sum_j sigmaList[[j]](sigmaRow, sigmaCol) * kernel_j.
// V is allocated once the first kernel has shown that it holds the values.
void process_vk(const List& kernels, const List& sigmaList, arma::mat& V, int nRow, int nCol,
                int sigmaRow, int sigmaCol, const char* name, R_xlen_t k) {
  const R_xlen_t K = list_length(sigmaList);
  check_kernel_count(list_length(kernels), name, k, K);
  if (K == 0) V = arma::zeros(nRow, nCol);
  for (R_xlen_t j = 0; j < K; ++j) {
    NumericMatrix Kj = numeric_matrix(elt(kernels, j), [&] { return kernel_elt(name, k, j); });
    check_kernel(Kj.size(), name, k, j, nRow, nCol);
    NumericMatrix Sj = numeric_matrix(elt(sigmaList, j), [&] { return sigma_elt(j); });
    check_sigma(Sj.nrow(), Sj.ncol(), j, sigmaRow, sigmaCol);
    const double s = Sj[sigmaRow + sigmaCol * Sj.nrow()];
    const arma::mat T = view(Kj, nRow, nCol) * s;
    if (j == 0) V = arma::zeros(nRow, nCol);
    V = V + T;
  }
}

// Covariance of cluster k, with block 2 when kernList2 is not empty.
void process_vk2(const List& kernList1, const List& sigmaList, const List& kernList2,
                 const List& kernList12, int k, int n1, int n2, arma::mat& V) {
  check_zero_V(list_length(sigmaList),
               static_cast<double>(n1) + (list_length(kernList2) != 0 ? n2 : 0), k);
  List L1 = as_list(elt(kernList1, k), [&] { return cluster_elt("kernList1", k); });
  process_vk(L1, sigmaList, V, n1, n1, 0, 0, "kernList1", k);
  if (list_length(kernList2) != 0) {
    List L2 = as_list(elt(kernList2, k), [&] { return cluster_elt("kernList2", k); });
    List L12 = as_list(elt(kernList12, k), [&] { return cluster_elt("kernList12", k); });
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

// ---------------------------------------------------------------------------
// Derivatives.  V is linear in every covariance element; dV/dtheta is the
// kernel pattern of the element, so
//   dl/dtheta        = -1/2 tr(V^-1 D) + 1/2 r' V^-1 D V^-1 r
//   d2l/dtheta dtheta' = 1/2 tr(V^-1 D V^-1 D') - 1/2 r' (V^-1 D V^-1 D' + V^-1 D' V^-1 D) V^-1 r
//   dl/db = X' V^-1 r,  d2l/db dtheta = -X' V^-1 D V^-1 r,  d2l/db db' = -X' V^-1 X.

// Kernel j of cluster k from one kernel list, copied into an nRow x nCol matrix.
static arma::mat read_kernel(const List& kernList, const char* name, R_xlen_t k, R_xlen_t j,
                             int nRow, int nCol) {
  List kernels = as_list(elt(kernList, k), [&] { return cluster_elt(name, k); });
  if (list_length(kernels) <= j)
    refuse(msg(name, "[[", k + 1, "]] has ", list_length(kernels), " kernel",
               list_length(kernels) == 1 ? "" : "s", "; cluster ", k + 1, " needs ", j + 1));
  NumericMatrix Kj = numeric_matrix(elt(kernels, j), [&] { return kernel_elt(name, k, j); });
  check_kernel(Kj.size(), name, k, j, nRow, nCol);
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

// V^-1 B as solve(V, B) gives it: by the blocked factorisation of large V
// (which an interrupt can stop), or by Armadillo.
static arma::mat solve_direct(direct::Solver& sv, const arma::mat& V, const arma::mat& B) {
  arma::mat X;
  if (!sv.solve(B, X)) X = arma::solve(V, B);
  return X;
}

// A = V^-1 dV, by solving V A = dV.
arma::mat get_vkidvk(const List& kernList1, const List& kernList2, const List& kernList12,
                     const arma::mat& V, direct::Solver& sv, int k, int j, int n1, int n2,
                     int sigmaElem) {
  arma::mat dV;
  process_dvk2(kernList1, kernList2, kernList12, k, j, n1, n2, sigmaElem, dV);
  return solve_direct(sv, V, dV);
}

struct Derivatives {
  arma::mat dPar, d2Par, dP1dS, dP2dS;
};

// Sums over the clusters; gradBeta and gradSigma hold one column per cluster.
struct Accumulators {
  arma::mat gradBeta, gradSigma, hessBeta, hessBetaSigma, hessSigma, hess1S, hess2S;
  Accumulators(arma::uword p, arma::uword c, R_xlen_t K, R_xlen_t nK)
      : gradBeta(p, nK, arma::fill::zeros), gradSigma(K, nK, arma::fill::zeros),
        hessBeta(p, p, arma::fill::zeros), hessBetaSigma(p * c, K, arma::fill::zeros),
        hessSigma(K, K, arma::fill::zeros), hess1S(K, K, arma::fill::zeros),
        hess2S(K, K, arma::fill::zeros) {}
};

// The derivatives of cluster k, evaluated exactly as the formulas are written:
// one solve with V for every derivative matrix.  This is the route for
// clusters whose V the fast route cannot factorise safely.
void deriv_cluster_direct(const List& yList1, const List& xList1, const List& kernList1,
                             const List& yList2, const List& xList2, const List& kernList2,
                             const List& kernList12, const arma::mat& beta,
                             const List& sigmaList, R_xlen_t k, Accumulators& acc,
                             Interrupts& ints) {
  const R_xlen_t K = list_length(sigmaList);
  const bool two = list_length(yList2) != 0;
  int n1 = 0, n2 = 0;
  arma::mat X, r, V;
  process_rk2(yList1, xList1, beta, yList2, xList2, k, n1, n2, X, r);
  process_vk2(kernList1, sigmaList, kernList2, kernList12, k, n1, n2, V);
  ints.add(cluster_work(n1 + n2, 0));
  // An empty cluster contributes nothing (and its 0 x 0 solves would only warn).
  if (n1 + n2 == 0) return;
  // every derivative matrix costs a solve with n right-hand sides
  const double n = n1 + n2, solve_work = 3.0 * n * n * n;
  direct::Solver sv(V, ints);
  const arma::mat u = solve_direct(sv, V, r);
  if (!two) {
    acc.gradBeta.col(k) = X.t() * u;
    acc.hessBeta += -(X.t() * solve_direct(sv, V, X));
  }
  for (R_xlen_t j = 0; j < K; ++j) {
    const arma::mat A = get_vkidvk(kernList1, kernList2, kernList12, V, sv, k, j, n1, n2, 2);
    ints.add(solve_work);
    acc.gradSigma(j, k) = 0.5 * arma::as_scalar(r.t() * A * u) + (-0.5 * arma::trace(A));
    acc.hessBetaSigma.col(j) += -X.t() * A * u;
    acc.hessSigma(j, j) += 0.5 * arma::dot(A, A.t()) - arma::as_scalar(r.t() * A * A * u);
    for (R_xlen_t i = j + 1; i < K; ++i) {
      const arma::mat B = get_vkidvk(kernList1, kernList2, kernList12, V, sv, k, i, n1, n2, 2);
      ints.add(solve_work);
      const arma::mat AB = A * B + B * A;
      const double t = 0.5 * arma::dot(A, B.t()) - 0.5 * arma::as_scalar(r.t() * AB * u);
      acc.hessSigma(j, i) += t;
      acc.hessSigma(i, j) += t;
    }
  }
  if (two) {
    for (R_xlen_t j = 0; j < K; ++j) {
      const arma::mat P = get_vkidvk(kernList1, kernList2, kernList12, V, sv, k, j, n1, n2, 0);
      const arma::mat Q = get_vkidvk(kernList1, kernList2, kernList12, V, sv, k, j, n1, n2, 1);
      ints.add(2 * solve_work);
      for (R_xlen_t i = 0; i < K; ++i) {
        const arma::mat S = get_vkidvk(kernList1, kernList2, kernList12, V, sv, k, i, n1, n2, 2);
        ints.add(solve_work);
        const arma::mat PS = P * S + S * P;
        const arma::mat QS = Q * S + S * Q;
        acc.hess1S(j, i) += 0.5 * arma::dot(P, S.t()) - 0.5 * arma::as_scalar(r.t() * PS * u);
        acc.hess2S(j, i) += 0.5 * arma::dot(Q, S.t()) - 0.5 * arma::as_scalar(r.t() * QS * u);
      }
    }
  }
}

static Derivatives assemble(const Accumulators& acc, bool two, arma::uword p, arma::uword c,
                            R_xlen_t K) {
  Derivatives out;
  if (two) {
    out.dPar = acc.gradSigma;
    out.d2Par = acc.hessSigma;
    // without coefficients (p = 0) the coefficient rows are simply empty
    const arma::mat beta2 = (p * c > p) ? arma::mat(acc.hessBetaSigma.rows(p, p * c - 1))
                                        : arma::mat(0, K, arma::fill::zeros);
    out.dP1dS = arma::join_cols(acc.hessBetaSigma.head_rows(p), acc.hess1S);
    out.dP2dS = arma::join_cols(beta2, acc.hess2S);
  } else {
    out.dPar = arma::join_cols(acc.gradBeta, acc.gradSigma);
    out.d2Par = arma::join_cols(arma::join_rows(acc.hessBeta, acc.hessBetaSigma),
                                arma::join_rows(acc.hessBetaSigma.t(), acc.hessSigma));
  }
  return out;
}

static void check_deriv_lists(const List& xList1, const List& kernList1, const List& yList2,
                              const List& xList2, const List& kernList2,
                              const List& kernList12, R_xlen_t nK) {
  check_likelihood_lists(xList1, kernList1, yList2, xList2, kernList2, kernList12, nK);
  // the derivative blocks read kernList2 whenever kernList12 is present
  if (list_length(kernList12) != 0) {
    need_clusters(kernList12, "kernList12", nK);
    need_clusters(kernList2, "kernList2", nK);
  }
}

// The accumulators and the assembled result are sized by beta and the list
// lengths alone, and exist together: p x nK, K x nK, p x p, (p c) x K and
// three K x K accumulators, then (p + K) x nK, (p + K) x (p + K) and two
// (p + K) x K results.  Checked before any of them exists.
static void check_deriv_sizes(arma::uword p, arma::uword c, R_xlen_t K, R_xlen_t nK) {
  const double P = p, C = c, k = static_cast<double>(K), n = static_cast<double>(nK);
  const double values = P * n + k * n + P * P + P * C * k + 3 * k * k +
                        (P + k) * n + (P + k) * (P + k) + 2 * (P + k) * k;
  auto what = [&] {
    return msg("beta is ", p, " x ", c, ", sigmaList has ", K, " elements and yList1 ", nK,
               " clusters: the derivatives");
  };
  need_cells(values, what);
  // The parts that grow with the clusters are backed by them (one column
  // each); the square ones follow from the counts of parameters alone.
  need_backing(P * P + P * C * k + 3 * k * k + (P + k) * (P + k) + 2 * (P + k) * k, what);
}

// All clusters by the direct route.
Derivatives derivatives_direct(const List& yList1, const List& xList1, const List& kernList1,
                                  const List& yList2, const List& xList2, const List& kernList2,
                                  const List& kernList12, const arma::mat& beta,
                                  const List& sigmaList) {
  const R_xlen_t nK = list_length(yList1);
  const R_xlen_t K = list_length(sigmaList);
  const bool two = list_length(yList2) != 0;
  check_deriv_lists(xList1, kernList1, yList2, xList2, kernList2, kernList12, nK);
  check_deriv_sizes(beta.n_rows, beta.n_cols, K, nK);
  Accumulators acc(beta.n_rows, beta.n_cols, K, nK);
  Interrupts ints;
  for (R_xlen_t k = 0; k < nK; ++k)
    deriv_cluster_direct(yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12,
                            beta, sigmaList, k, acc, ints);
  return assemble(acc, two, beta.n_rows, beta.n_cols, K);
}

// ---------------------------------------------------------------------------
// The fast route.  It reads the R objects in place, factorises V once by
// Cholesky and serves every solve, log-determinant and trace from that
// factor.  A cluster whose V is not exactly symmetric, not positive definite,
// or too ill-conditioned for the solver of the direct route - or whose
// kernels are not symmetric - goes by the direct route instead, so that
// its warnings and least-squares solutions are exactly those.

// Reads R objects without Rcpp handles where they are already doubles; any
// other object goes through Rcpp's conversion, which coerces it or raises
// the same error as the direct route, and whose result is kept alive here
// until release().
class Reader {
 public:
  template <typename What>
  const double* vector(SEXP x, R_xlen_t& len, What what) {
    check_expansion(x, what);
    if (TYPEOF(x) == REALSXP) {
      len = XLENGTH(x);
      return REAL(x);
    }
    NumericVector v(x);
    held_.push_back(v);
    len = v.size();
    return v.begin();
  }
  // `what()` names x for the refusal of a "dim" that does not fit its
  // length, the same check and message as the direct route's.
  template <typename What>
  const double* matrix(SEXP x, int& nrow, int& ncol, R_xlen_t& len, What what) {
    if (TYPEOF(x) == REALSXP) {
      check_expansion(x, what);
      // the test of Rf_isMatrix, with one look-up of "dim"
      SEXP dim = Rf_getAttrib(x, R_DimSymbol);
      len = XLENGTH(x);
      if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
        check_dims(x, what);
        throw Rcpp::not_a_matrix();
      }
      const int* d = INTEGER(dim);
      nrow = d[0];
      ncol = d[1];
      if (!dims_fit(nrow, ncol, len)) refuse_dims(x, dim, what());
      return REAL(x);
    }
    check_dims(x, what);
    NumericMatrix m(x);
    held_.push_back(m);
    nrow = m.nrow();
    ncol = m.ncol();
    len = m.size();
    return m.begin();
  }
  template <typename What>
  SEXP list(SEXP x, What what) {
    if (TYPEOF(x) == VECSXP) return x;
    List l = as_list(x, what);
    held_.push_back(l);
    return l;
  }
  void release() { held_.clear(); }

 private:
  std::vector<Rcpp::RObject> held_;
};

// The elements of every sigmaList[[j]] that the model reads.  They are read,
// and checked, while cluster 1 is read, in the order the direct route
// reads them; later clusters reuse them.
struct Sigmas {
  bool have1 = false, have2 = false;
  std::vector<double> s11, s22, s12;
};

// Everything of cluster k, as pointers into R's storage.
struct ClusterData {
  int n1 = 0, n2 = 0;
  bool two = false;
  const double *y1 = nullptr, *X1 = nullptr, *y2 = nullptr, *X2 = nullptr;
  std::vector<const double*> K1, K2, K12;
};

struct Inputs {
  const List &yList1, &xList1, &kernList1, &yList2, &xList2, &kernList2, &kernList12;
  const arma::mat& beta;
  const List& sigmaList;
};

// Kernels of one block of cluster k, each followed - the first time - by the
// element (sRow, sCol) of its sigmaList matrix.
static void read_kernels(Reader& rd, const Inputs& in, SEXP kernList, const char* name,
                         R_xlen_t k, int nRow, int nCol, int sRow, int sCol,
                         std::vector<double>& sv, bool& have,
                         std::vector<const double*>& out) {
  const R_xlen_t K = list_length(in.sigmaList);
  SEXP kernels = rd.list(kernList, [&] { return cluster_elt(name, k); });
  check_kernel_count(Rf_xlength(kernels), name, k, K);
  out.resize(K);
  const bool read_sigma = !have;
  if (read_sigma) sv.resize(K);
  for (R_xlen_t j = 0; j < K; ++j) {
    int nr, nc;
    R_xlen_t len;
    out[j] = rd.matrix(VECTOR_ELT(kernels, j), nr, nc, len,
                       [&] { return kernel_elt(name, k, j); });
    check_kernel(len, name, k, j, nRow, nCol);
    if (read_sigma) {
      const double* S =
          rd.matrix(VECTOR_ELT(in.sigmaList, j), nr, nc, len, [&] { return sigma_elt(j); });
      check_sigma(nr, nc, j, sRow, sCol);
      sv[j] = S[sRow + sCol * nr];
    }
  }
  have = true;
}

// Reads cluster k in the order of the direct route, with the same checks.
static void read_cluster(Reader& rd, const Inputs& in, R_xlen_t k, Sigmas& sg,
                         ClusterData& cd) {
  const arma::uword p = in.beta.n_rows;
  int nr, nc;
  R_xlen_t len;
  R_xlen_t ylen;
  cd.y1 = rd.vector(VECTOR_ELT(in.yList1, k), ylen, [&] { return cluster_elt("yList1", k); });
  cd.X1 = rd.matrix(VECTOR_ELT(in.xList1, k), nr, nc, len,
                    [&] { return cluster_elt("xList1", k); });
  cd.n1 = nr;
  check_outcome(ylen, 1, k, nr);
  check_design(nc, 1, k, p);
  if (in.beta.n_cols < 1) (void)in.beta.col(0);  // Armadillo's own error
  cd.n2 = 0;
  cd.two = list_length(in.yList2) != 0;
  if (cd.two) {
    cd.y2 = rd.vector(VECTOR_ELT(in.yList2, k), ylen, [&] { return cluster_elt("yList2", k); });
    cd.X2 = rd.matrix(VECTOR_ELT(in.xList2, k), nr, nc, len,
                      [&] { return cluster_elt("xList2", k); });
    cd.n2 = nr;
    check_outcome(ylen, 2, k, nr);
    check_design(nc, 2, k, p);
    if (in.beta.n_cols < 2) (void)in.beta.col(1);
  }
  read_kernels(rd, in, VECTOR_ELT(in.kernList1, k), "kernList1", k, cd.n1, cd.n1, 0, 0,
               sg.s11, sg.have1, cd.K1);
  if (cd.two) {
    // both per-cluster lists are converted before any of their kernels
    SEXP L2 = rd.list(VECTOR_ELT(in.kernList2, k), [&] { return cluster_elt("kernList2", k); });
    SEXP L12 = rd.list(VECTOR_ELT(in.kernList12, k), [&] { return cluster_elt("kernList12", k); });
    bool have22 = sg.have2, have12 = sg.have2;
    read_kernels(rd, in, L2, "kernList2", k, cd.n2, cd.n2, 1, 1, sg.s22, have22, cd.K2);
    read_kernels(rd, in, L12, "kernList12", k, cd.n1, cd.n2, 0, 1, sg.s12, have12, cd.K12);
    sg.have2 = true;
  }
}

// Delivers cluster after cluster as ClusterData.  Cluster 1 is read in the
// order of the direct route (it also reads sigmaList).  After it, clusters
// are read a chunk at a time, one kind of R object after another: the R
// objects of a data set lie scattered in memory, and reading them in
// independent passes lets the processor wait for many of them at once.  A
// chunk with anything unusual in it - a value that is not double, an element
// that is not a matrix or not a list, anything too short - is read again
// cluster by cluster in order, which converts it or raises the
// error of the first offending element.
class ClusterStream {
 public:
  ClusterStream(const Inputs& in, Sigmas& sg)
      : in_(in), sg_(sg), K_(list_length(in.sigmaList)), two_(list_length(in.yList2) != 0) {}

  void next(R_xlen_t k, ClusterData& cd) {
    rd_.release();
    if (k >= chunk_begin_ && k < chunk_end_) {
      fill(k - chunk_begin_, cd);
      return;
    }
    if (k > 0 && k >= sequential_end_) {
      if (gather(k)) {
        fill(0, cd);
        return;
      }
      sequential_end_ = k + CHUNK;  // this chunk goes cluster by cluster
    }
    read_cluster(rd_, in_, k, sg_, cd);
  }

 private:
  static constexpr R_xlen_t CHUNK = 256;

  // The values of a double vector in memory, or null for an ALTREP vector
  // whose values are not (read again in order, where it is checked before
  // anything expands it).  One call, as REAL() would be.
  static const double* in_memory(SEXP x) {
    return static_cast<const double*>(DATAPTR_OR_NULL(x));
  }

  // Asks for the header of an R object and the first values behind it.
  static void prefetch(SEXP x) {
#if defined(__GNUC__)
    __builtin_prefetch(x);
    __builtin_prefetch(reinterpret_cast<const char*>(x) + 64);
#else
    (void)x;
#endif
  }

  struct Obj {
    SEXP s;
    SEXP attr;
    const double* data;
    R_xlen_t len;
    int nr, nc;
  };

  // Reads header, "dim" and storage of the matrices in objs; false if one of
  // them is not a double matrix.
  static bool read_matrices(std::vector<Obj>& objs) {
    for (const Obj& o : objs) prefetch(o.s);
    for (Obj& o : objs) {
      if (TYPEOF(o.s) != REALSXP) return false;
      o.attr = ATTRIB(o.s);
      o.len = XLENGTH(o.s);
    }
    for (const Obj& o : objs) prefetch(o.attr);
    for (Obj& o : objs) {
      SEXP a = o.attr;
      while (a != R_NilValue && TAG(a) != R_DimSymbol) a = CDR(a);
      if (a == R_NilValue) return false;
      o.attr = CAR(a);
    }
    for (const Obj& o : objs) prefetch(o.attr);
    for (Obj& o : objs) {
      if (TYPEOF(o.attr) != INTSXP || XLENGTH(o.attr) != 2) return false;
      const int* d = INTEGER(o.attr);
      o.nr = d[0];
      o.nc = d[1];
      // a "dim" that does not fit the length: read again one by one, where
      // it is refused by name
      if (!dims_fit(o.nr, o.nc, o.len)) return false;
      o.data = in_memory(o.s);
      if (o.data == nullptr) return false;
    }
    return true;
  }

  bool gather(R_xlen_t k0) {
    chunk_begin_ = chunk_end_ = 0;
    const R_xlen_t nK = list_length(in_.yList1);
    // std::min binds references: a copy keeps CHUNK from being odr-used, which
    // in C++14 would need a definition outside the class (and fails to link
    // when the call is not inlined, as at -O0 or -O1).
    const R_xlen_t chunk = CHUNK;
    const R_xlen_t m = std::min(chunk, nK - k0);
    const arma::uword p = in_.beta.n_rows;
    if (in_.beta.n_cols < (two_ ? 2u : 1u)) return false;
    const int nb = two_ ? 2 : 1;          // outcome and design blocks
    const int nl = two_ ? 3 : 1;          // kernel lists
    ys_.resize(m * nb);
    mats_.clear();
    for (R_xlen_t i = 0; i < m; ++i) {
      ys_[i * nb] = VECTOR_ELT(in_.yList1, k0 + i);
      mats_.push_back(Obj{VECTOR_ELT(in_.xList1, k0 + i), nullptr, nullptr, 0, 0, 0});
      if (two_) {
        ys_[i * nb + 1] = VECTOR_ELT(in_.yList2, k0 + i);
        mats_.push_back(Obj{VECTOR_ELT(in_.xList2, k0 + i), nullptr, nullptr, 0, 0, 0});
      }
    }
    const List* lists[3] = {&in_.kernList1, &in_.kernList2, &in_.kernList12};
    lists_.resize(m * nl);
    for (R_xlen_t i = 0; i < m; ++i)
      for (int b = 0; b < nl; ++b) lists_[i * nl + b] = VECTOR_ELT(*lists[b], k0 + i);
    for (SEXP y : ys_) prefetch(y);
    for (SEXP L : lists_) prefetch(L);
    for (SEXP L : lists_)
      if (TYPEOF(L) != VECSXP || XLENGTH(L) < K_) return false;
    for (SEXP L : lists_)
      for (R_xlen_t j = 0; j < K_; ++j)
        mats_.push_back(Obj{VECTOR_ELT(L, j), nullptr, nullptr, 0, 0, 0});
    for (SEXP y : ys_)
      if (TYPEOF(y) != REALSXP) return false;
    if (!read_matrices(mats_)) return false;
    // sizes: designs first (they give n1 and n2), then outcomes and kernels
    yp_.resize(ys_.size());
    for (size_t i = 0; i < ys_.size(); ++i) {
      yp_[i] = Obj{ys_[i], nullptr, in_memory(ys_[i]), XLENGTH(ys_[i]), 0, 0};
      if (yp_[i].data == nullptr) return false;
    }
    const size_t nd = static_cast<size_t>(m * nb);
    for (R_xlen_t i = 0; i < m; ++i) {
      for (int b = 0; b < nb; ++b) {
        const Obj& X = mats_[i * nb + b];
        if (yp_[i * nb + b].len < X.nr || static_cast<arma::uword>(X.nc) < p) return false;
      }
      const double n1 = mats_[i * nb].nr, n2 = two_ ? mats_[i * nb + 1].nr : 0.0;
      const double need[3] = {n1 * n1, n2 * n2, n1 * n2};
      for (int b = 0; b < nl; ++b)
        for (R_xlen_t j = 0; j < K_; ++j)
          if (static_cast<double>(mats_[nd + (i * nl + b) * K_ + j].len) < need[b]) return false;
    }
    chunk_begin_ = k0;
    chunk_end_ = k0 + m;
    return true;
  }

  void fill(R_xlen_t i, ClusterData& cd) const {
    const int nb = two_ ? 2 : 1, nl = two_ ? 3 : 1;
    const size_t nd = static_cast<size_t>((chunk_end_ - chunk_begin_) * nb);
    cd.two = two_;
    cd.y1 = yp_[i * nb].data;
    cd.X1 = mats_[i * nb].data;
    cd.n1 = mats_[i * nb].nr;
    cd.n2 = 0;
    if (two_) {
      cd.y2 = yp_[i * nb + 1].data;
      cd.X2 = mats_[i * nb + 1].data;
      cd.n2 = mats_[i * nb + 1].nr;
    }
    std::vector<const double*>* out[3] = {&cd.K1, &cd.K2, &cd.K12};
    for (int b = 0; b < nl; ++b) {
      out[b]->resize(K_);
      for (R_xlen_t j = 0; j < K_; ++j) (*out[b])[j] = mats_[nd + (i * nl + b) * K_ + j].data;
    }
  }

  const Inputs& in_;
  Sigmas& sg_;
  const R_xlen_t K_;
  const bool two_;
  Reader rd_;
  R_xlen_t chunk_begin_ = 0, chunk_end_ = 0, sequential_end_ = 0;
  std::vector<SEXP> ys_, lists_;
  std::vector<Obj> mats_, yp_;
};

static bool identity(const double* a, arma::uword nr, arma::uword nc) {
  if (nr != nc) return false;
  for (arma::uword c = 0; c < nc; ++c)
    for (arma::uword r = 0; r < nr; ++r)
      if (a[r + c * nr] != (r == c ? 1.0 : 0.0)) return false;
  return true;
}

// Working storage reused from cluster to cluster.
struct Workspace {
  arma::mat V, L, W, X, Xt, Z, ZP, ZQ, W11, W21, W22, W12;
  arma::vec r, ut, u, w;
  std::vector<arma::mat> a, b, c, h, f;
  cluster::Congruence cong;
};

// V of the cluster, whole: block 1, block 2 and the cross block from their
// kernels, the lower-left block as the transpose of the upper-right one.
static void build_V(const ClusterData& cd, const Sigmas& sg, arma::mat& V) {
  const arma::uword n1 = cd.n1, n2 = cd.n2, n = n1 + n2;
  V.set_size(n, n);
  double* v = V.memptr();
  cluster::kernel_sum(v, n, cd.K1, 0, n1, sg.s11.data(), n1, n1, false);
  if (!cd.two) return;
  cluster::kernel_sum(v + n1 + n1 * n, n, cd.K2, 0, n2, sg.s22.data(), n2, n2, false);
  cluster::kernel_sum(v + n1 * n, n, cd.K12, 0, n1, sg.s12.data(), n1, n2, false);
  // the lower-left block is the transpose of the upper-right one, by tiles
  const arma::uword T = 32;
  for (arma::uword c0 = 0; c0 < n2; c0 += T)
    for (arma::uword r0 = 0; r0 < n1; r0 += T)
      for (arma::uword c = c0; c < std::min(n2, c0 + T); ++c)
        for (arma::uword r = r0; r < std::min(n1, r0 + T); ++r)
          v[(n1 + c) + r * n] = v[r + (n1 + c) * n];
}

static void build_residual(const ClusterData& cd, const arma::mat& beta, arma::vec& r) {
  const arma::uword n1 = cd.n1, n2 = cd.n2, p = beta.n_rows;
  r.set_size(n1 + n2);
  const double* b = beta.colptr(0);
  for (arma::uword i = 0; i < n1; ++i) r[i] = cluster::residual(cd.y1[i], cd.X1 + i, n1, b, p);
  if (!cd.two) return;
  b = beta.colptr(1);
  for (arma::uword i = 0; i < n2; ++i) r[n1 + i] = cluster::residual(cd.y2[i], cd.X2 + i, n2, b, p);
}

// Factorises V into ws.L; false when the direct route must be taken.
static bool factorise(Workspace& ws, Interrupts& ints) {
  const arma::uword n = ws.V.n_rows;
  if (!cluster::symmetric(ws.V.memptr(), n)) return false;
  const double anorm = dense::norm1(ws.V);
  ws.L.swap(ws.V);  // factorised in place; V is not needed afterwards
  if (!dense::chol_lower(ws.L, ints)) return false;
  return dense::well_conditioned(ws.L, anorm);
}

// log |det V| + r' V^-1 r of one cluster by the direct route.
static double ll_cluster_direct(const Inputs& in, R_xlen_t k, unsigned int& N,
                                Interrupts& ints) {
  int n1 = 0, n2 = 0;
  arma::mat design, residual, V;
  process_rk2(in.yList1, in.xList1, in.beta, in.yList2, in.xList2, k, n1, n2, design,
              residual);
  process_vk2(in.kernList1, in.sigmaList, in.kernList2, in.kernList12, k, n1, n2, V);
  N += n1 + n2;
  if (n1 + n2 == 0) return 0.0;
  const double n = n1 + n2;
  ints.add(cluster_work(n, 0));
  direct::Solver sv(V, ints);
  const arma::mat Q = residual.t() * solve_direct(sv, V, residual);
  ints.add(n * n * n);
  double ld = 0.0, sign = 0.0;
  if (!sv.log_det(ld, sign)) arma::log_det(ld, sign, V);
  return ld + Q(0);
}

double loglik(const List& yList1, const List& xList1, const List& kernList1,
              const List& yList2, const List& xList2, const List& kernList2,
              const List& kernList12, const arma::mat& beta, const List& sigmaList) {
  const R_xlen_t nK = list_length(yList1);
  check_likelihood_lists(xList1, kernList1, yList2, xList2, kernList2, kernList12, nK);
  const Inputs in{yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12, beta,
                  sigmaList};
  // Blocks announced by some lists and not by others: the direct route
  // shows what that means (or which error it ends in).
  const bool fast = (list_length(yList2) == 0) == (list_length(kernList2) == 0);
  Sigmas sg;
  ClusterStream stream(in, sg);
  ClusterData cd;
  Workspace ws;
  unsigned int N = 0;
  double acc = 0.0;
  Interrupts ints;
  const double K = static_cast<double>(list_length(sigmaList));
  for (R_xlen_t k = 0; k < nK; ++k) {
    if (!fast) {
      acc -= ll_cluster_direct(in, k, N, ints);
      continue;
    }
    stream.next(k, cd);
    const int n = cd.n1 + cd.n2;
    ints.add(1000.0 + n * n * (0.34 * n + K));
    if (n == 0) continue;
    check_zero_V(list_length(sigmaList), n, k);
    build_V(cd, sg, ws.V);
    if (!factorise(ws, ints)) {
      acc -= ll_cluster_direct(in, k, N, ints);
      continue;
    }
    build_residual(cd, beta, ws.r);
    ws.ut = ws.r;
    dense::solve_lower(ws.L, ws.ut.memptr(), 1, false);
    acc -= cluster::log_det_chol(ws.L) + arma::dot(ws.ut, ws.ut);
    N += n;
  }
  return 0.5 * acc - 0.5 * static_cast<double>(N) * cluster::LOG_2PI;
}

// Derivatives of one cluster by the Cholesky factor, one trait: the
// congruence blocks of its kernels (cluster.h) with u = V^-1 r.
static bool deriv_one_fast(const ClusterData& cd, const arma::mat& beta, R_xlen_t K,
                           R_xlen_t k, Workspace& ws, Accumulators& acc, Interrupts& ints) {
  const arma::uword n = cd.n1, p = beta.n_rows;
  for (R_xlen_t j = 0; j < K; ++j)
    if (!cluster::symmetric(cd.K1[j], n)) return false;
  build_residual(cd, beta, ws.r);
  ws.ut = ws.r;
  dense::solve_lower(ws.L, ws.ut.memptr(), 1, false);
  ws.u = ws.ut;
  dense::solve_lower(ws.L, ws.u.memptr(), 1, true);
  ws.Xt.set_size(n, p);
  std::copy(cd.X1, cd.X1 + n * p, ws.Xt.memptr());
  dense::solve_lower(ws.L, ws.Xt.memptr(), p, false);
  acc.gradBeta.col(k) = ws.Xt.t() * ws.ut;
  acc.hessBeta -= ws.Xt.t() * ws.Xt;
  // One n x n block per component is kept; shared kernels make K cheap.
  auto blocks = [&] {
    return msg("sigmaList has ", K, " elements and cluster ", k + 1, " ", n,
               " observations: the derivative blocks of the cluster");
  };
  need_room(static_cast<double>(K), static_cast<double>(n) * n, blocks);
  need_blocks(static_cast<double>(K), static_cast<double>(n) * n,
              [&] { return distinct(cd.K1); }, blocks);
  cluster::Congruence& cg = ws.cong;
  cg.reset(K, n, 1);
  for (R_xlen_t j = 0; j < K; ++j) {
    double uKu = 0.0;
    const double tr = cg.add(j, ws.L, cd.K1[j], ws.u, [&](arma::uword, double q) { uKu = q; }, ints);
    acc.gradSigma(j, k) = 0.5 * uKu - 0.5 * tr;
  }
  acc.hessBetaSigma -= ws.Xt.t() * cg.Z();
  for (R_xlen_t j = 0; j < K; ++j) {
    for (R_xlen_t i = j; i < K; ++i) {
      const double t = cg.hessian(j, i, 1.0);
      acc.hessSigma(j, i) += t;
      if (i != j) acc.hessSigma(i, j) += t;
    }
    // a row of products of order n^2 (with many components, a while)
    if (n > dense::SMALL) ints.add(static_cast<double>(K) * n * n);
  }
  return true;
}

// out := the nr x nc block of A at (r0, c0); either size may be 0, which
// Armadillo's submatrix views do not allow at the far edge.
static void copy_block(const arma::mat& A, arma::uword r0, arma::uword c0, arma::uword nr,
                       arma::uword nc, arma::mat& out) {
  out.set_size(nr, nc);
  for (arma::uword c = 0; c < nc; ++c)
    std::copy(A.colptr(c0 + c) + r0, A.colptr(c0 + c) + r0 + nr, out.colptr(c));
}

// Two traits, from W = V^-1 in blocks.  With the derivative patterns
// S = [0 K12; K12' 0], P = [K1 0; 0 0], Q = [0 0; 0 K2] and
//   a = K1 W11, b = K12 W21, c = K2 W21, h = K12 W22, f = W11 K12,
// the traces are tr(W S W S') / 2 = tr(b' b) + <f, h'>, tr(W P W S) / 2 = tr(a b')
// and tr(W Q W S) / 2 = tr(c h'); identity kernels need no product at all.
static bool deriv_two_fast(const ClusterData& cd, const arma::mat& beta, R_xlen_t K,
                           R_xlen_t k, Workspace& ws, Accumulators& acc, Interrupts& ints) {
  const arma::uword n1 = cd.n1, n2 = cd.n2, n = n1 + n2, p = beta.n_rows;
  for (R_xlen_t j = 0; j < K; ++j)
    if (!cluster::symmetric(cd.K1[j], n1) || !cluster::symmetric(cd.K2[j], n2)) return false;
  build_residual(cd, beta, ws.r);
  ws.ut = ws.r;
  dense::solve_lower(ws.L, ws.ut.memptr(), 1, false);
  ws.u = ws.ut;
  dense::solve_lower(ws.L, ws.u.memptr(), 1, true);
  dense::inverse_from_chol(ws.L, ws.W, ints);
  copy_block(ws.W, 0, 0, n1, n1, ws.W11);
  copy_block(ws.W, n1, 0, n2, n1, ws.W21);
  copy_block(ws.W, 0, n1, n1, n2, ws.W12);
  copy_block(ws.W, n1, n1, n2, n2, ws.W22);
  ws.X.zeros(n, 2 * p);
  for (arma::uword c = 0; c < p; ++c) {
    std::copy(cd.X1 + c * n1, cd.X1 + (c + 1) * n1, ws.X.colptr(c));
    std::copy(cd.X2 + c * n2, cd.X2 + (c + 1) * n2, ws.X.colptr(p + c) + n1);
  }
  dense::solve_lower(ws.L, ws.X.memptr(), 2 * p, false);
  const arma::vec u1 = ws.u.head(n1), u2 = ws.u.tail(n2);
  // Five blocks per component are kept, 2 n1^2 + 3 n1 n2 values.
  auto blocks = [&] {
    return msg("sigmaList has ", K, " elements and cluster ", k + 1, " ", n1, " + ", n2,
               " observations: the derivative blocks of the cluster");
  };
  need_room(static_cast<double>(K), 2.0 * n1 * n1 + 3.0 * n1 * n2, blocks);
  // (a kernel may serve in all three blocks; within a block they must differ)
  need_blocks(3.0 * K, (2.0 * n1 * n1 + 3.0 * n1 * n2) / 3.0,
              [&] { return distinct(cd.K1) + distinct(cd.K2) + distinct(cd.K12); }, blocks);
  ws.a.resize(K); ws.b.resize(K); ws.c.resize(K); ws.h.resize(K); ws.f.resize(K);
  ws.Z.set_size(n, K);
  ws.ZP.set_size(n, K);
  ws.ZQ.set_size(n, K);
  for (R_xlen_t j = 0; j < K; ++j) {
    const arma::mat K1(const_cast<double*>(cd.K1[j]), n1, n1, false, true);
    const arma::mat K2(const_cast<double*>(cd.K2[j]), n2, n2, false, true);
    const arma::mat K12(const_cast<double*>(cd.K12[j]), n1, n2, false, true);
    if (identity(cd.K1[j], n1, n1)) ws.a[j] = ws.W11; else dense::multiply(K1, ws.W11, ws.a[j], ints);
    if (identity(cd.K2[j], n2, n2)) ws.c[j] = ws.W21; else dense::multiply(K2, ws.W21, ws.c[j], ints);
    if (identity(cd.K12[j], n1, n2)) {
      ws.b[j] = ws.W21;
      ws.h[j] = ws.W22;
      ws.f[j] = ws.W11;
    } else {
      dense::multiply(K12, ws.W21, ws.b[j], ints);
      dense::multiply(K12, ws.W22, ws.h[j], ints);
      dense::multiply(ws.W11, K12, ws.f[j], ints);
    }
    // S u, P u and Q u, then L^-1 of each
    ws.w.set_size(n);
    ws.w.head(n1) = K12 * u2;
    ws.w.tail(n2) = K12.t() * u1;
    acc.gradSigma(j, k) = 0.5 * arma::dot(ws.u, ws.w) - dense::frob(ws.W12, K12);
    dense::solve_lower(ws.L, ws.w.memptr(), 1, false);
    ws.Z.col(j) = ws.w;
    ws.w.head(n1) = K1 * u1;
    ws.w.tail(n2).zeros();
    dense::solve_lower(ws.L, ws.w.memptr(), 1, false);
    ws.ZP.col(j) = ws.w;
    ws.w.head(n1).zeros();
    ws.w.tail(n2) = K2 * u2;
    dense::solve_lower(ws.L, ws.w.memptr(), 1, false);
    ws.ZQ.col(j) = ws.w;
  }
  acc.hessBetaSigma -= ws.X.t() * ws.Z;
  for (R_xlen_t j = 0; j < K; ++j) {
    for (R_xlen_t i = j; i < K; ++i) {
      const double t = dense::trace_prod(ws.b[i], ws.b[j]) + dense::frob(ws.f[j], ws.h[i]) -
                       arma::dot(ws.Z.col(j), ws.Z.col(i));
      acc.hessSigma(j, i) += t;
      if (i != j) acc.hessSigma(i, j) += t;
    }
    for (R_xlen_t i = 0; i < K; ++i) {
      acc.hess1S(j, i) +=
          dense::trace_prod(ws.a[j], ws.b[i]) - arma::dot(ws.ZP.col(j), ws.Z.col(i));
      acc.hess2S(j, i) +=
          dense::trace_prod(ws.c[j], ws.h[i]) - arma::dot(ws.ZQ.col(j), ws.Z.col(i));
    }
    if (n > dense::SMALL) ints.add(4.0 * static_cast<double>(K) * n * n);
  }
  return true;
}

Derivatives derivatives(const List& yList1, const List& xList1, const List& kernList1,
                        const List& yList2, const List& xList2, const List& kernList2,
                        const List& kernList12, const arma::mat& beta, const List& sigmaList) {
  const bool none2 = list_length(yList2) == 0 && list_length(kernList2) == 0 &&
                     list_length(kernList12) == 0;
  const bool all2 = list_length(yList2) != 0 && list_length(kernList2) != 0 &&
                    list_length(kernList12) != 0;
  // Inconsistent block-2 lists, or a beta whose columns do not fit the
  // blocks: the direct route gives their (odd) results or errors.
  if (!(none2 && beta.n_cols == 1) && !(all2 && beta.n_cols == 2))
    return derivatives_direct(yList1, xList1, kernList1, yList2, xList2, kernList2,
                                 kernList12, beta, sigmaList);
  const R_xlen_t nK = list_length(yList1);
  const R_xlen_t K = list_length(sigmaList);
  check_deriv_lists(xList1, kernList1, yList2, xList2, kernList2, kernList12, nK);
  check_deriv_sizes(beta.n_rows, beta.n_cols, K, nK);
  const Inputs in{yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12, beta,
                  sigmaList};
  Accumulators acc(beta.n_rows, beta.n_cols, K, nK);
  Sigmas sg;
  ClusterStream stream(in, sg);
  ClusterData cd;
  Workspace ws;
  Interrupts ints;
  for (R_xlen_t k = 0; k < nK; ++k) {
    stream.next(k, cd);
    const double n = cd.n1 + cd.n2;
    ints.add(cluster_work(n, 3.0 * static_cast<double>(K)));
    bool done = cd.n1 + cd.n2 == 0;  // an empty cluster adds nothing
    if (!done) {
      check_zero_V(K, n, k);
      build_V(cd, sg, ws.V);
      if (factorise(ws, ints))
        done = all2 ? deriv_two_fast(cd, beta, K, k, ws, acc, ints)
                    : deriv_one_fast(cd, beta, K, k, ws, acc, ints);
    }
    if (!done)
      deriv_cluster_direct(yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12,
                              beta, sigmaList, k, acc, ints);
  }
  return assemble(acc, all2, beta.n_rows, beta.n_cols, K);
}

}  // namespace kinlik

namespace {

// The nine arguments of computeLL and computeDeriv, converted in the order
// 1 to 7, 9, then 8 (the members are initialised in declaration order).
struct ModelArgs {
  List yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12, sigmaList;
  arma::mat beta;
  ModelArgs(SEXP y1, SEXP x1, SEXP k1, SEXP y2, SEXP x2, SEXP k2, SEXP k12, SEXP b, SEXP sigma)
      : yList1(list(y1, "yList1")), xList1(list(x1, "xList1")), kernList1(list(k1, "kernList1")),
        yList2(list(y2, "yList2")), xList2(list(x2, "xList2")), kernList2(list(k2, "kernList2")),
        kernList12(list(k12, "kernList12")), sigmaList(list(sigma, "sigmaList")),
        beta(kinlik::as_mat(b, kinlik::Label{"beta"})) {}
  static List list(SEXP x, const char* name) { return kinlik::as_list(x, kinlik::Label{name}); }
};

}  // namespace

extern "C" SEXP computeLL(SEXP yList1, SEXP xList1, SEXP kernList1, SEXP yList2, SEXP xList2,
                          SEXP kernList2, SEXP kernList12, SEXP beta, SEXP sigmaList) {
  BEGIN_RCPP
  const ModelArgs a(yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12, beta,
                    sigmaList);
  return Rcpp::wrap(kinlik::loglik(a.yList1, a.xList1, a.kernList1, a.yList2, a.xList2,
                                   a.kernList2, a.kernList12, a.beta, a.sigmaList));
  END_RCPP
}

extern "C" SEXP computeDeriv(SEXP yList1, SEXP xList1, SEXP kernList1, SEXP yList2, SEXP xList2,
                             SEXP kernList2, SEXP kernList12, SEXP beta, SEXP sigmaList) {
  BEGIN_RCPP
  const ModelArgs a(yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12, beta,
                    sigmaList);
  const kinlik::Derivatives d =
      kinlik::derivatives(a.yList1, a.xList1, a.kernList1, a.yList2, a.xList2, a.kernList2,
                          a.kernList12, a.beta, a.sigmaList);
  return List::create(Rcpp::Named("dPar") = d.dPar, Rcpp::Named("d2Par") = d.d2Par,
                      Rcpp::Named("dP1dS") = d.dP1dS, Rcpp::Named("dP2dS") = d.dP2dS);
  END_RCPP
}
