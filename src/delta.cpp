// delta.cpp: the delta vector, its computation from a two-level path model,
// and the weighted least-squares fit of a target delta vector.
//
// The delta vector packs an m x p coefficient matrix and K covariance
// matrices by response index q: block q holds the p coefficients of row q,
// the K variances (q, q), and for r = q-1 down to 0 the K covariances (q, r).
// Its length is L = (K + p) m + K m (m - 1) / 2.
//
// The path model: n inner quantities u = innerPath u + innerCoef x + e and m
// responses y = outerLoad u + outerCoef x + f.  With T = (I - innerPath)^-1
// and A = outerLoad T, the coefficients are outerCoef + A innerCoef and the
// covariance of component k is A innerCovList[k] A' + outerCovList[k].
//
// computeThetaV and computeQstar fit a target delta vector by the delta
// vector of a base set of covariance lists plus a weighted least-squares
// combination of the changes that alternative sets cause.
//
// One internal function, compute_delta, holds the path-model computation; the
// entry point computeDelta wraps it, and the fits call it directly, so every
// error leaves through exactly one entry-point frame.  Every matrix argument
// and list element has its "dim" checked against its length before it is
// converted (as_mat in kinlik.h).
#include "kinlik.h"

#include <vector>

using Rcpp::List;

namespace kinlik {

// ---------------------------------------------------------------------------
// Packing

// L = (K + p) m + K m (m - 1) / 2 in checked arithmetic: the result must fit
// both Armadillo's element count and an R vector.
static arma::uword delta_length(arma::uword m, arma::uword p, R_xlen_t K) {
  typedef unsigned long long u64;
  const u64 limit = std::min<u64>(static_cast<u64>(ARMA_MAX_UWORD),
                                  static_cast<u64>(R_XLEN_T_MAX));
  bool ok = true;
  // a * b and a + b, both at most `limit` (so no u64 operation can wrap)
  auto mul = [&](u64 a, u64 b) -> u64 {
    if (a != 0 && b > limit / a) { ok = false; return 0; }
    return a * b;
  };
  auto add = [&](u64 a, u64 b) -> u64 {
    if (b > limit - a) { ok = false; return 0; }
    return a + b;
  };
  const u64 um = m, uK = static_cast<u64>(K);
  // m (m - 1) / 2 without a fraction: halve the even factor first
  const u64 pairs = um == 0 ? 0 : (um % 2 == 0 ? mul(um / 2, um - 1) : mul(um, (um - 1) / 2));
  u64 L = 0;
  if (ok) L = mul(add(uK, p), um);
  if (ok) L = add(L, mul(uK, pairs));
  if (!ok)
    refuse(msg("a ", m, " x ", p, " coefMat with ", K, " covList matrix", K == 1 ? "" : "es",
               " gives a delta vector of (K + p) m + K m (m - 1) / 2 entries, more than the ",
               limit, " a matrix can hold"));
  return static_cast<arma::uword>(L);
}

// Hands the entries of the delta vector to put(position, value) in packing
// order.  Every read is Armadillo's bounds-checked element access, so a
// covariance matrix smaller than m x m fails with its index error.
template <typename Put>
static void pack_delta(const arma::mat& coefMat, const std::vector<arma::mat>& cov, Put put) {
  const arma::uword m = coefMat.n_rows, p = coefMat.n_cols;
  const std::size_t K = cov.size();
  arma::uword pos = 0;
  for (arma::uword q = 0; q < m; ++q) {
    for (arma::uword j = 0; j < p; ++j) put(pos++, coefMat(q, j));
    for (std::size_t k = 0; k < K; ++k) put(pos++, cov[k](q, q));
    for (arma::uword r = q; r-- > 0;)
      for (std::size_t k = 0; k < K; ++k) put(pos++, cov[k](q, r));
  }
}

// The delta vector of coefMat and the covariance matrices cov.
arma::mat make_delta(const arma::mat& coefMat, const std::vector<arma::mat>& cov) {
  const arma::uword m = coefMat.n_rows;
  const arma::uword L = delta_length(m, coefMat.n_cols, static_cast<R_xlen_t>(cov.size()));
  if (m > 0) {
    for (std::size_t k = 0; k < cov.size(); ++k) {
      if (cov[k].n_rows < m || cov[k].n_cols < m) {
        // The packing would fail at its first read outside a matrix.  Walk
        // it without storing anything, so that the failure is Armadillo's
        // own index error at the same read, and the result, whose length
        // the matrices then cannot back, is never allocated.
        pack_delta(coefMat, cov, [](arma::uword, double) {});
        refuse(msg("covList[[", k + 1, "]] is ", cov[k].n_rows, " x ", cov[k].n_cols,
                   "; at least ", m, " x ", m, " is needed"));
      }
    }
  }
  arma::mat delta = arma::zeros(L, 1);
  pack_delta(coefMat, cov, [&delta](arma::uword i, double v) { delta(i, 0) = v; });
  return delta;
}

// The delta vector of coefMat and the R list covList.  Each element is
// converted when the packing first reads it: all of them at the variances of
// response 0, in list order, and none when coefMat has no rows.
arma::mat make_delta(const arma::mat& coefMat, const List& covList) {
  if (coefMat.n_rows == 0) return arma::zeros(0, 1);  // L = 0 whatever K is
  const R_xlen_t K = list_length(covList);
  delta_length(coefMat.n_rows, coefMat.n_cols, K);
  // A copy of every element is kept: elements that are one shared object
  // back one copy.
  double copies = 0.0;
  for (R_xlen_t k = 0; k < K; ++k) copies += static_cast<double>(Rf_xlength(elt(covList, k)));
  need_blocks(static_cast<double>(K), copies / static_cast<double>(K),
              [&] { return distinct_elements(covList, K); }, [&] {
    return msg("covList has ", K, " elements that are copies of ",
               distinct_elements(covList, K), ": the copies of its covariance matrices");
  });
  std::vector<arma::mat> cov;
  cov.reserve(static_cast<std::size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    cov.push_back(as_mat(elt(covList, k), [&] { return msg("covList[[", k + 1, "]]"); }));
    const double first = cov.back()(0, 0);  // the first read of this matrix, checked
    (void)first;
  }
  return make_delta(coefMat, cov);
}

// ---------------------------------------------------------------------------
// Size checks without the operands
//
// A mis-shaped argument can make an early product of the path model allocate
// far more than the arguments hold (an m x 0 outerLoad times a 0 x c matrix
// is an m x c matrix of zeros) before a later step finds the mismatch.  Where
// the later step is bound to fail, its check is run first on stand-ins of the
// right shapes that hold no data, so the error is Armadillo's own and nothing
// large is formed.  They are only called for shapes that do not conform.

// Armadillo's size check of lhs + rhs: it compares the shapes when the sum
// expression is built, before anything is evaluated.
template <typename T1, typename T2>
static void check_sum(const T1& lhs, const T2& rhs) {
  const auto sum = lhs + rhs;
  (void)sum;
}

// Armadillo's size check of an nr x nc matrix times right.  The stand-in lies
// over a single double and is never read: the product checks the shapes
// before it touches any element.
template <typename T2>
static void check_product(arma::uword nr, arma::uword nc, const T2& right) {
  double none = 0.0;
  const arma::mat left(&none, nr, nc, false, true);
  const arma::mat prod = left * right;
  (void)prod;
}

// What the stand-ins lie over.
static double none_ = 0.0;

// ---------------------------------------------------------------------------
// Delta vector of a path model

// Names of the two covariance lists in messages: the arguments themselves,
// or element s (from 0) of the lists of sets.
static std::string list_name(const char* single, const char* sets, R_xlen_t set) {
  return set < 0 ? std::string(single) : msg(sets, "[[", set + 1, "]]");
}

// The delta vector of the path model (innerPath, outerLoad, innerCoef,
// outerCoef) with the covariance lists innerCovList and outerCovList.  `set`
// is -1 for the arguments of computeDelta, or the position (from 0) of the
// two lists in innerCovSets and outerCovSets, for the messages.
arma::mat compute_delta(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                        SEXP innerCovList, SEXP outerCovList, R_xlen_t set) {
  const arma::mat B = as_mat(innerPath, Label{"innerPath"});
  const arma::mat Lambda = as_mat(outerLoad, Label{"outerLoad"});
  const arma::mat Gamma = as_mat(innerCoef, Label{"innerCoef"});
  const arma::mat Beta0 = as_mat(outerCoef, Label{"outerCoef"});
  const List inner = as_list(innerCovList, [&] { return list_name("innerCovList", "innerCovSets", set); });
  const List outer = as_list(outerCovList, [&] { return list_name("outerCovList", "outerCovSets", set); });

  // One outer covariance per component is read.
  const R_xlen_t K = list_length(inner);
  const R_xlen_t nOuter = list_length(outer);
  if (nOuter < K)
    refuse(msg(list_name("outerCovList", "outerCovSets", set), " has ", nOuter, " element",
               nOuter == 1 ? "" : "s", " but ", list_name("innerCovList", "innerCovSets", set),
               " has ", K, "; one outer covariance matrix per component is needed"));

  // T = (I - innerPath)^-1.  The difference is checked for size before the
  // identity is formed, and a size error is not an inversion failure: only
  // the runtime error of a singular matrix falls back to the pseudo-inverse.
  const arma::uword n = B.n_rows;
  const arma::mat IB = arma::eye(n, n) - B;
  arma::mat T;
  try {
    T = arma::inv(IB);
  } catch (const std::runtime_error&) {
    T = arma::pinv(IB);
  }

  const arma::mat A = Lambda * T;
  const arma::uword m = A.n_rows;

  // coef = outerCoef + A innerCoef; outerCoef must already be m x p.
  if (A.n_cols == Gamma.n_rows && (Beta0.n_rows != m || Beta0.n_cols != Gamma.n_cols))
    check_sum(Beta0, arma::zeros(m, Gamma.n_cols));
  const arma::mat coef = Beta0 + A * Gamma;

  // cov_k = (A G_k) A' + H_k, the left product first.
  std::vector<arma::mat> cov;
  cov.reserve(static_cast<std::size_t>(K));
  for (R_xlen_t k = 0; k < K; ++k) {
    const arma::mat G = as_mat(elt(inner, k), [&] {
      return msg(list_name("innerCovList", "innerCovSets", set), "[[", k + 1, "]]");
    });
    const arma::mat H = as_mat(elt(outer, k), [&] {
      return msg(list_name("outerCovList", "outerCovSets", set), "[[", k + 1, "]]");
    });
    if (G.n_rows == A.n_cols) {
      if (G.n_cols != A.n_cols) check_product(m, G.n_cols, A.t());
      if (H.n_rows != m || H.n_cols != m) check_sum(arma::zeros(m, m), H);
    }
    // Every cov_k is kept, m x m values each like H_k: outer matrices that
    // are one shared object back one of them.
    if (k == 0)
      need_blocks(static_cast<double>(K), static_cast<double>(m) * m,
                  [&] { return distinct_elements(outer, K); }, [&] {
        return msg(list_name("outerCovList", "outerCovSets", set), " has ", K,
                   " elements that are copies of ", distinct_elements(outer, K),
                   ": the covariance matrices of the delta vector");
      });
    const arma::mat P = (A * G) * A.t();
    cov.push_back(P + H);
  }
  return make_delta(coef, cov);
}

// ---------------------------------------------------------------------------
// Changes over alternative sets, and the weighted fit

// Both lists of sets hold the base set, and an inner set for every outer set.
static void check_sets(const List& innerCovSets, const List& outerCovSets) {
  const R_xlen_t nInner = list_length(innerCovSets), nOuter = list_length(outerCovSets);
  if (nInner == 0)
    refuse("innerCovSets has no elements; element 1, the base set, is needed");
  if (nOuter == 0)
    refuse("outerCovSets has no elements; element 1, the base set, is needed");
  if (nInner < nOuter)
    refuse(msg("innerCovSets has ", nInner, " element", nInner == 1 ? "" : "s",
               " but outerCovSets has ", nOuter, "; one inner set per outer set is needed"));
  // The fit solves a J x J normal system, J = nOuter - 1; a long list of
  // shared sets is cheap to make, that matrix is not.
  auto what = [&] { return msg("outerCovSets has ", nOuter, " sets: the normal matrix of the fit"); };
  need_room(static_cast<double>(nOuter - 1), static_cast<double>(nOuter - 1), what);
  need_backing(static_cast<double>(nOuter - 1) * static_cast<double>(nOuter - 1), what);
}

// Amat: column i is the delta vector of set i + 1 minus baseDelta, for the
// sets 1 ... S - 1 of outerCovSets (and the elements of innerCovSets at the
// same positions).
arma::mat process_Amat(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                       const List& innerCovSets, const List& outerCovSets,
                       const arma::mat& baseDelta) {
  check_sets(innerCovSets, outerCovSets);
  const R_xlen_t S = list_length(outerCovSets);
  if (static_cast<unsigned long long>(S - 1) > static_cast<unsigned long long>(ARMA_MAX_UWORD))
    refuse(msg("outerCovSets has ", S, " elements; at most ", ARMA_MAX_UWORD,
               " alternative sets fit the columns of a matrix"));
  // Amat (L x J) and, in the fit, its weighted transpose and the J x J normal matrix
  const double L = baseDelta.n_rows, J = static_cast<double>(S - 1);
  auto what = [&] {
    return msg("the delta vector has ", baseDelta.n_rows, " entries and outerCovSets ", S,
               " sets: the fit");
  };
  need_cells(2 * L * J + J * J, what);
  // a column of Amat per set: sets that are one shared object back one column
  need_blocks(J, 2 * L, [&] { return distinct_elements(outerCovSets, S) - 1; }, what);
  arma::mat Amat = arma::zeros(baseDelta.n_rows, static_cast<arma::uword>(S - 1));
  // a long list of sets takes a while: look for interrupts between sets
  Interrupts ints;
  for (R_xlen_t i = 0; i + 1 < S; ++i) {
    ints.add(1000.0 + 10.0 * L);
    const arma::mat d = compute_delta(innerPath, outerLoad, innerCoef, outerCoef,
                                      elt(innerCovSets, i + 1), elt(outerCovSets, i + 1), i + 1);
    Amat.col(static_cast<arma::uword>(i)) = d - baseDelta;
  }
  return Amat;
}

// thetaV: the J coefficients minimising the weighted squared distance of
// targetDelta from baseDelta + Amat thetaV, from the normal equations
//   (Amat' W Amat) thetaV = Amat' W (targetDelta - baseDelta),  W = diagmat(deltaWeights).
// diagmat takes the weights as L x 1, 1 x L or the diagonal of L x L, and in
// a product it scales rather than forming the L x L matrix.  A normal matrix
// that solve cannot handle falls back to its inverse, then its pseudo-inverse;
// only these runtime errors are caught, everything else leaves.
arma::mat process_thetaV(const arma::mat& targetDelta, const arma::mat& deltaWeights,
                         const arma::mat& baseDelta, const arma::mat& Amat) {
  // diagmat(deltaWeights) is n x n for a vector of n weights and keeps the
  // shape of any other matrix.  Unless it is L x L, one of the two products
  // below fails its size check; its left operand Amat' diagmat(deltaWeights)
  // would first be formed at the weights' width, which dimensions alone can
  // make any size, so the failing check is made first on stand-ins.
  const arma::uword L = Amat.n_rows;
  const bool vec = deltaWeights.n_rows == 1 || deltaWeights.n_cols == 1;
  const arma::uword dr = vec ? deltaWeights.n_elem : deltaWeights.n_rows;
  const arma::uword dc = vec ? deltaWeights.n_elem : deltaWeights.n_cols;
  if (dr != L) check_product(Amat.n_cols, L, arma::mat(&none_, dr, dc, false, true));
  if (dc != L) check_product(Amat.n_cols, dc, Amat);
  const arma::mat AtW = Amat.t() * arma::diagmat(deltaWeights);
  const arma::mat N = AtW * Amat;
  const arma::mat diff = targetDelta - baseDelta;
  const arma::mat z = AtW * diff;
  // With no alternative sets the fit has no coefficients; solving the 0 x 0
  // system would only print a spurious singular-system warning.
  if (N.n_rows == 0) return arma::mat(0, z.n_cols);
  arma::mat thetaV;
  try {
    thetaV = arma::solve(N, z);
  } catch (const std::runtime_error&) {
    arma::mat Ninv;
    try {
      Ninv = arma::inv(N);
    } catch (const std::runtime_error&) {
      Ninv = arma::pinv(N);
    }
    // the stored inverse times z, not an inverse expression (which Armadillo
    // would turn back into a solve)
    thetaV = Ninv * z;
  }
  return thetaV;
}

// What computeThetaV and computeQstar share, in their order of conversion:
// the two lists of sets, the target and the weights, then baseDelta from
// set 0, Amat, and the fit.
struct Fit {
  arma::mat target, weights, baseDelta, Amat, thetaV;
};

static Fit fit_delta(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                     SEXP innerCovSets, SEXP outerCovSets, SEXP targetDelta, SEXP deltaWeights) {
  const List inner = as_list(innerCovSets, Label{"innerCovSets"});
  const List outer = as_list(outerCovSets, Label{"outerCovSets"});
  check_sets(inner, outer);
  Fit f;
  f.target = as_mat(targetDelta, Label{"targetDelta"});
  f.weights = as_mat(deltaWeights, Label{"deltaWeights"});
  f.baseDelta = compute_delta(innerPath, outerLoad, innerCoef, outerCoef, elt(inner, 0),
                              elt(outer, 0), 0);
  f.Amat = process_Amat(innerPath, outerLoad, innerCoef, outerCoef, inner, outer, f.baseDelta);
  f.thetaV = process_thetaV(f.target, f.weights, f.baseDelta, f.Amat);
  return f;
}

}  // namespace kinlik

extern "C" SEXP getDelta(SEXP coefMat, SEXP covList) {
  BEGIN_RCPP
  const arma::mat coef = kinlik::as_mat(coefMat, kinlik::Label{"coefMat"});
  const List cov = kinlik::as_list(covList, kinlik::Label{"covList"});
  return Rcpp::wrap(kinlik::make_delta(coef, cov));
  END_RCPP
}

extern "C" SEXP computeDelta(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                             SEXP innerCovList, SEXP outerCovList) {
  BEGIN_RCPP
  return Rcpp::wrap(kinlik::compute_delta(innerPath, outerLoad, innerCoef, outerCoef,
                                          innerCovList, outerCovList, -1));
  END_RCPP
}

extern "C" SEXP computeThetaV(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                              SEXP innerCovSets, SEXP outerCovSets, SEXP targetDelta,
                              SEXP deltaWeights) {
  BEGIN_RCPP
  const kinlik::Fit f = kinlik::fit_delta(innerPath, outerLoad, innerCoef, outerCoef,
                                          innerCovSets, outerCovSets, targetDelta, deltaWeights);
  return Rcpp::wrap(f.thetaV);
  END_RCPP
}

extern "C" SEXP computeQstar(SEXP innerPath, SEXP outerLoad, SEXP innerCoef, SEXP outerCoef,
                             SEXP innerCovSets, SEXP outerCovSets, SEXP targetDelta,
                             SEXP deltaWeights) {
  BEGIN_RCPP
  const kinlik::Fit f = kinlik::fit_delta(innerPath, outerLoad, innerCoef, outerCoef,
                                          innerCovSets, outerCovSets, targetDelta, deltaWeights);
  const arma::mat fitted = f.Amat * f.thetaV;
  // one element-wise pass; the sizes are compared for the sum, then the difference
  const arma::mat e = f.target - (f.baseDelta + fitted);
  // the weights must have the shape of e: a row or square form fails here
  const arma::mat s = arma::sum((e % e) % f.weights, 0);
  return Rcpp::wrap(s(0, 0));
  END_RCPP
}
