// band_eval.cpp: the log-likelihood (or restricted log-likelihood) of T
// traits on one relationship matrix and the identity, with its gradient and
// Hessian, from the band form B = Q' K Q of the relationship matrix.
//
// In the rotated data (Q' applied to the n x T outcomes and the n x p design)
// the covariance is V = S_K (x) B + S_E (x) I (traits outer).  With
// S = S_K + S_E = L L' and L^-1 S_K L^-T = P diag(d) P', R = P' L^-1 turns it
// into T independent band matrices:
//   (R (x) I) V (R' (x) I) = blockdiag_t (d_t B + (1 - d_t) I),
// so V^-1 z costs T band solves and log det V = n log det S + sum_t log det
// of the blocks.  Traces need the eigenvalues lambda_i of B only: in the
// eigenbasis of B, V is block diagonal with T x T blocks
// M_i = lambda_i S_K + S_E = R^-1 diag(d lambda_i + 1 - d) R^-T, so
//   tr(V^-1 (E (x) K_c)) = tr(R' diag(sum_i k_ci delta_i) R E),
//   tr(V^-1 (E (x) K_c) V^-1 (F (x) K_d)) = sum_tu Omega_cd[t, u] (R E R')[t, u] (R F R')[t, u],
// with delta_it = 1 / (d_t lambda_i + 1 - d_t), k_ci = lambda_i for the
// relationship kernel and 1 for the identity, and Omega_cd[t, u] =
// sum_i k_ci k_di delta_it delta_iu.  Everything after the reduction is
// O(n b) per solve and O(n T^2) for the traces.
//
// The restricted likelihood profiles the coefficients out: with N =
// V^-1 (I (x) X) and A = (I (x) X)' N, P = V^-1 - N A^-1 N', and
//   l_R = -((nT - pT) log 2 pi + log det V + log det A + y' P y) / 2,
//   dl_R / dtheta_a = (y' P dV_a P y - tr(P dV_a)) / 2,
//   d2l_R / dtheta_a dtheta_b = tr(P dV_a P dV_b) / 2 - y' P dV_a P dV_b P y,
// where tr(P dV_a) = tr(V^-1 dV_a) - tr(A^-1 N' dV_a N) and
// tr(P dV_a P dV_b) = tr(V^-1 dV_a V^-1 dV_b) - 2 tr(A^-1 (dV_a N)' V^-1 dV_b N)
//                     + tr(A^-1 N' dV_a N A^-1 N' dV_b N).
#include "kinlik.h"
#include "band.h"

#include <cmath>
#include <string>
#include <vector>

namespace kinlik {
namespace band {

namespace {

const double LOG_2PI = 1.8378770664093453;

struct Model {
  int n = 0, T = 0, p = 0;
  Band B;
  const double* lam = nullptr;  // n eigenvalues of B
  arma::mat Y, X;               // n x T, n x p (rotated)
  arma::mat beta;               // p x T
  arma::mat S[2];               // the two component matrices, in the layout's order
  int kj = 0;                   // which of them scales B (the other scales I)
  int what = 2;
  bool reml = false;   // the restricted likelihood, beta profiled out
  bool terms = false;  // the likelihood at beta and the REML terms
  int nth() const { return T * (T + 1) / 2; }
};

// The whitened form of V at one parameter point.
struct Whitened {
  arma::mat R;   // T x T
  arma::vec d;   // block t is d_t B + (1 - d_t) I
  std::vector<Factor> F;
  double logdet = 0.0;
};

bool whiten(const Model& md, Whitened& w) {
  const arma::mat& SK = md.S[md.kj];
  const arma::mat& SE = md.S[1 - md.kj];
  arma::mat S = arma::symmatl(SK + SE), L;
  if (!arma::chol(L, S, "lower")) return false;
  arma::mat Li = arma::inv(arma::trimatl(L));
  arma::mat M = Li * arma::symmatl(SK) * Li.t();
  M = 0.5 * (M + M.t());
  arma::mat P;
  if (!arma::eig_sym(w.d, P, M)) return false;
  w.R = P.t() * Li;
  w.F.assign(md.T, Factor());
  double ld = 0.0;
  for (int t = 0; t < md.T; ++t) ld += 2.0 * std::log(L(t, t));
  w.logdet = md.n * ld;
  for (int t = 0; t < md.T; ++t) {
    if (!w.F[t].factor(md.B, w.d[t], 1.0 - w.d[t])) return false;
    w.logdet += w.F[t].logdet();
  }
  return std::isfinite(w.logdet);
}

// V^-1 Z for an n x T block Z (one column per trait).
arma::mat vinv(const Whitened& w, const arma::mat& Z) {
  arma::mat Zw = Z * w.R.t();
  for (arma::uword t = 0; t < Zw.n_cols; ++t) w.F[t].solve(Zw.colptr(t), 1);
  return Zw * w.R;
}

// K_c Z: the band matrix (c == kj) or the identity.
arma::mat kernel_times(const Model& md, int c, const arma::mat& Z) {
  if (c != md.kj) return Z;
  arma::mat out(Z.n_rows, Z.n_cols);
  multiply(md.B, Z.memptr(), out.memptr(), static_cast<int>(Z.n_cols));
  return out;
}

// The element q of the lower triangle (column-major) as its pair s >= t.
void vech_pair(int T, int q, int& s, int& t) {
  for (t = 0; t < T; ++t) {
    const int len = T - t;
    if (q < len) { s = t + q; return; }
    q -= len;
  }
}

// Z E_a for the symmetric pattern E_a of the pair (s, t): columns moved.
arma::mat times_pattern(const arma::mat& Z, int s, int t) {
  arma::mat out(Z.n_rows, Z.n_cols, arma::fill::zeros);
  out.col(t) = Z.col(s);
  if (s != t) out.col(s) = Z.col(t);
  return out;
}

// tr(M E_a) for a symmetric M
double trace_pattern(const arma::mat& M, int s, int t) {
  return s == t ? M(s, s) : 2.0 * M(s, t);
}

// N: V^-1 (e_u (x) X[, q]) as n x T blocks, column u p + q, from the
// per-trait solves Fx_t = (d_t B + (1 - d_t) I)^-1 X.
std::vector<arma::mat> design_solves(const Model& md, const Whitened& w,
                                     const std::vector<arma::mat>& Fx) {
  const int T = md.T, p = md.p;
  std::vector<arma::mat> N(p * T);
  for (int u = 0; u < T; ++u)
    for (int q = 0; q < p; ++q) {
      arma::mat Nc(md.n, T, arma::fill::zeros);
      for (int s = 0; s < T; ++s)
        for (int t = 0; t < T; ++t) Nc.col(s) += (w.R(t, s) * w.R(t, u)) * Fx[t].col(q);
      N[u * p + q] = Nc;
    }
  return N;
}

struct Out {
  double loglik = 0.0;
  arma::vec g;
  arma::mat H;
  arma::mat betahat, betavcov;
  // the REML terms of the packed evaluator (what = 4): A, dA, d2A
  arma::mat A;
  arma::cube dA;
  std::vector<double> d2A;
  bool singular = false;
};

void evaluate(const Model& md, Out& out) {
  const int n = md.n, T = md.T, p = md.p, nth = md.nth(), K = 2 * nth;
  const int pT = p * T;
  Whitened w;
  if (!whiten(md, w)) { out.singular = true; return; }

  // per-trait solves with the design, for the coefficient blocks and REML
  std::vector<arma::mat> Fx(T);
  const bool needX = md.reml || md.terms || md.what >= 2;
  if (needX)
    for (int t = 0; t < T; ++t) {
      Fx[t] = md.X;
      w.F[t].solve(Fx[t].memptr(), p);
    }
  // H_bb block (s, u) = -sum_t R[t, s] R[t, u] X' Fx_t;  A = -H_bb
  arma::mat A;
  if (needX) {
    A.zeros(pT, pT);
    std::vector<arma::mat> XF(T);
    for (int t = 0; t < T; ++t) XF[t] = md.X.t() * Fx[t];
    for (int s = 0; s < T; ++s)
      for (int u = 0; u < T; ++u) {
        arma::mat blk(p, p, arma::fill::zeros);
        for (int t = 0; t < T; ++t) blk += w.R(t, s) * w.R(t, u) * XF[t];
        A.submat(s * p, u * p, s * p + p - 1, u * p + p - 1) = blk;
      }
    A = 0.5 * (A + A.t());
  }
  // N: V^-1 (e_u (x) X[, q]) as n x T blocks, column u * p + q
  std::vector<arma::mat> N;
  arma::mat Ai;
  double logdetA = 0.0;
  arma::mat beta = md.beta;
  if (md.reml || md.terms) N = design_solves(md, w, Fx);
  if (md.reml) {
    arma::mat LA;
    if (pT > 0) {
      if (!arma::chol(LA, A, "lower")) { out.singular = true; return; }
      for (int e = 0; e < pT; ++e) logdetA += 2.0 * std::log(LA(e, e));
      Ai = arma::inv_sympd(A);
      const arma::mat WY = vinv(w, md.Y);
      arma::vec rhs(pT);
      for (int u = 0; u < T; ++u) rhs.subvec(u * p, u * p + p - 1) = md.X.t() * WY.col(u);
      beta = arma::reshape(Ai * rhs, p, T);
    }
    out.betahat = beta;
    out.betavcov = Ai;
  }
  const arma::mat E = md.Y - md.X * beta;
  const arma::mat W = vinv(w, E);
  const double quad = arma::accu(E % W);
  const double nobs = static_cast<double>(n) * T;
  out.loglik = md.reml
      ? -0.5 * ((nobs - pT) * LOG_2PI + w.logdet + logdetA + quad)
      : -0.5 * (nobs * LOG_2PI + w.logdet + quad);
  if (md.what < 1) return;

  // traces: S_c = R' diag(sum_i k_ci delta_i) R; Omega_cd (T x T)
  arma::mat sc(T, 2, arma::fill::zeros);
  arma::cube Om(T, T, 3, arma::fill::zeros);  // KK, KI, II
  {
    arma::vec del(T);
    for (int i = 0; i < n; ++i) {
      const double l = md.lam[i];
      for (int t = 0; t < T; ++t) del[t] = 1.0 / (w.d[t] * l + 1.0 - w.d[t]);
      for (int t = 0; t < T; ++t) {
        sc(t, 0) += l * del[t];
        sc(t, 1) += del[t];
      }
      if (md.what >= 2)
        for (int u = 0; u < T; ++u)
          for (int t = 0; t < T; ++t) {
            const double dd = del[t] * del[u];
            Om(t, u, 0) += l * l * dd;
            Om(t, u, 1) += l * dd;
            Om(t, u, 2) += dd;
          }
    }
  }
  // component c of the layout -> 0 (relationship) or 1 (identity)
  auto kind = [&](int c) { return c == md.kj ? 0 : 1; };
  arma::mat Sc[2];
  for (int c = 0; c < 2; ++c) Sc[c] = w.R.t() * arma::diagmat(sc.col(kind(c))) * w.R;
  arma::mat KW[2];
  for (int c = 0; c < 2; ++c) KW[c] = kernel_times(md, c, W);

  const int P = md.reml ? K : pT + K;
  const int off = md.reml ? 0 : pT;
  out.g.zeros(P);
  if (!md.reml)
    for (int u = 0; u < T; ++u) out.g.subvec(u * p, u * p + p - 1) = md.X.t() * W.col(u);

  // dV_a N for REML, C_a = N' dV_a N
  std::vector<std::vector<arma::mat>> GN(md.reml ? K : 0);
  std::vector<arma::mat> C(md.reml ? K : 0);
  for (int a = 0; a < K; ++a) {
    const int c = a / nth;
    int s, t;
    vech_pair(T, a % nth, s, t);
    const arma::mat G = W.t() * KW[c];
    double tr = trace_pattern(Sc[c], s, t);
    if (md.reml) {
      GN[a].resize(pT);
      C[a].zeros(pT, pT);
      for (int e = 0; e < pT; ++e) GN[a][e] = times_pattern(kernel_times(md, c, N[e]), s, t);
      for (int e = 0; e < pT; ++e)
        for (int f = 0; f < pT; ++f) C[a](e, f) = arma::accu(N[e] % GN[a][f]);
      if (pT > 0) tr -= arma::trace(Ai * C[a]);
    }
    out.g[off + a] = 0.5 * (trace_pattern(0.5 * (G + G.t()), s, t) - tr);
  }
  if (md.what < 2) return;

  out.H.zeros(P, P);
  // u_a = dV_a w and z_a = V^-1 u_a
  std::vector<arma::mat> U(K), Z(K);
  std::vector<arma::mat> F(K);
  std::vector<arma::vec> NU(md.reml ? K : 0);
  for (int a = 0; a < K; ++a) {
    const int c = a / nth;
    int s, t;
    vech_pair(T, a % nth, s, t);
    U[a] = times_pattern(KW[c], s, t);
    Z[a] = vinv(w, U[a]);
    arma::mat Ea(T, T, arma::fill::zeros);
    Ea(s, t) = 1.0;
    Ea(t, s) = 1.0;
    F[a] = w.R * Ea * w.R.t();
    if (md.reml) {
      NU[a].set_size(pT);
      for (int e = 0; e < pT; ++e) NU[a][e] = arma::accu(N[e] % U[a]);
    }
  }
  // V^-1 dV_b N for REML
  std::vector<std::vector<arma::mat>> VGN(md.reml ? K : 0);
  if (md.reml)
    for (int b = 0; b < K; ++b) {
      VGN[b].resize(pT);
      for (int e = 0; e < pT; ++e) VGN[b][e] = vinv(w, GN[b][e]);
    }
  for (int a = 0; a < K; ++a)
    for (int b = a; b < K; ++b) {
      const int ca = kind(a / nth), cb = kind(b / nth);
      const int om = ca + cb;  // 0 KK, 1 KI, 2 II
      double tr = arma::accu(Om.slice(om) % F[a] % F[b]);
      double q = arma::accu(U[a] % Z[b]);
      if (md.reml && pT > 0) {
        arma::mat GVG(pT, pT);
        for (int e = 0; e < pT; ++e)
          for (int f = 0; f < pT; ++f) GVG(e, f) = arma::accu(GN[a][e] % VGN[b][f]);
        tr += -2.0 * arma::trace(Ai * GVG) + arma::trace(Ai * C[a] * Ai * C[b]);
        q -= arma::dot(NU[a], Ai * NU[b]);
      }
      const double h = 0.5 * tr - q;
      out.H(off + a, off + b) = out.H(off + b, off + a) = h;
    }
  if (md.reml) return;
  // coefficient blocks
  out.H.submat(0, 0, pT - 1, pT - 1) = -A;
  for (int a = 0; a < K; ++a)
    for (int u = 0; u < T; ++u) {
      const arma::vec hb = -(md.X.t() * Z[a].col(u));
      for (int q = 0; q < p; ++q) out.H(u * p + q, pT + a) = out.H(pT + a, u * p + q) = hb[q];
    }
  if (!md.terms) return;
  // A = X'V^-1X, dA_r = -N' D_r N, d2A_rs = (D_r N)' V^-1 D_s N + its transpose
  out.A = A;
  out.dA.zeros(pT, pT, K);
  out.d2A.assign(static_cast<size_t>(pT) * pT * K * K, 0.0);
  std::vector<std::vector<arma::mat>> DN(K), VDN(K);
  for (int a = 0; a < K; ++a) {
    int s, t;
    vech_pair(T, a % nth, s, t);
    DN[a].resize(pT);
    VDN[a].resize(pT);
    for (int e = 0; e < pT; ++e) {
      DN[a][e] = times_pattern(kernel_times(md, a / nth, N[e]), s, t);
      VDN[a][e] = vinv(w, DN[a][e]);
    }
    for (int e = 0; e < pT; ++e)
      for (int f = 0; f < pT; ++f) out.dA(e, f, a) = -arma::accu(N[e] % DN[a][f]);
  }
  for (int a = 0; a < K; ++a)
    for (int b = 0; b < K; ++b)
      for (int f = 0; f < pT; ++f)
        for (int e = 0; e < pT; ++e) {
          const double v = arma::accu(DN[a][e] % VDN[b][f]) + arma::accu(DN[a][f] % VDN[b][e]);
          out.d2A[e + pT * (f + pT * (a + static_cast<size_t>(K) * b))] = v;
        }
}

void need_matrix(SEXP x, const char* name, int nr, int nc) {
  if (TYPEOF(x) != REALSXP) refuse(msg(name, " must be a double matrix"));
  check_dims(x, Label{name});
  SEXP d = Rf_getAttrib(x, R_DimSymbol);
  if (d == R_NilValue || XLENGTH(d) != 2)
    refuse(msg(name, " must be a matrix"));
  if ((nr >= 0 && INTEGER(d)[0] != nr) || (nc >= 0 && INTEGER(d)[1] != nc))
    refuse(msg(name, " is ", INTEGER(d)[0], " x ", INTEGER(d)[1], "; expected ",
               nr >= 0 ? std::to_string(nr) : std::string("any"), " x ",
               nc >= 0 ? std::to_string(nc) : std::string("any")));
  for (R_xlen_t e = 0; e < XLENGTH(x); ++e)
    if (!std::isfinite(REAL(x)[e])) refuse(msg(name, " has a non-finite value at position ", e + 1));
}

int dim_of(SEXP x, int k) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[k]; }

int one_int(SEXP x, const char* name, int lo, int hi) {
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) || XLENGTH(x) != 1)
    refuse(msg(name, " must be one integer"));
  const int v = TYPEOF(x) == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  if (v == NA_INTEGER || v < lo || v > hi)
    refuse(msg(name, " is ", v, "; expected a value from ", lo, " to ", hi));
  return v;
}

// Reads the band group (list(band, values, y, x)) and the parameters; a
// NULL beta is zero.
Model read_model(SEXP g, SEXP beta, SEXP sigma, SEXP kj) {
  Model md;
  if (TYPEOF(g) != VECSXP) refuse("the band group must be a list");
  auto field = [&](const char* nm) {
    SEXP names = Rf_getAttrib(g, R_NamesSymbol);
    for (R_xlen_t i = 0; i < XLENGTH(g); ++i)
      if (names != R_NilValue && std::string(CHAR(STRING_ELT(names, i))) == nm)
        return VECTOR_ELT(g, i);
    refuse(msg("the band group has no element '", nm, "'"));
  };
  SEXP ab = field("band"), lam = field("values"), y = field("y"), x = field("x");
  need_matrix(ab, "band", -1, -1);
  md.n = dim_of(ab, 1);
  md.B.n = md.n;
  md.B.b = dim_of(ab, 0) - 1;
  if (md.B.b < 0) refuse("band has no rows");
  md.B.ab = REAL(ab);
  if (TYPEOF(lam) != REALSXP || XLENGTH(lam) != md.n)
    refuse(msg("values has ", XLENGTH(lam), " elements; expected ", md.n, " (the columns of band)"));
  md.lam = REAL(lam);
  need_matrix(y, "y", md.n, -1);
  md.T = dim_of(y, 1);
  need_matrix(x, "x", md.n, -1);
  md.p = dim_of(x, 1);
  md.Y = arma::mat(REAL(y), md.n, md.T);
  md.X = arma::mat(REAL(x), md.n, md.p);
  if (beta == R_NilValue) {
    md.beta.zeros(md.p, md.T);
  } else {
    need_matrix(beta, "beta", md.p, md.T);
    md.beta = arma::mat(REAL(beta), md.p, md.T);
  }
  if (TYPEOF(sigma) != VECSXP || XLENGTH(sigma) != 2)
    refuse(msg("sigma must be a list of 2 matrices; it has ", XLENGTH(sigma), " elements"));
  for (int j = 0; j < 2; ++j) {
    const std::string nm = msg("sigma[[", j + 1, "]]");
    need_matrix(VECTOR_ELT(sigma, j), nm.c_str(), md.T, md.T);
    md.S[j] = arma::symmatl(arma::mat(REAL(VECTOR_ELT(sigma, j)), md.T, md.T));
  }
  md.kj = one_int(kj, "kj", 1, 2) - 1;
  return md;
}

}  // namespace

}  // namespace band
}  // namespace kinlik

using namespace kinlik;

// kl_band_eval(group, beta, sigma, kj, what, reml): list(loglik, gradient,
// hessian, singular, beta, vcovBeta).  With reml = 1, beta is ignored and
// the derivatives are in the variance parameters only; beta and vcovBeta
// are the generalised least-squares coefficients and their covariance.  With
// reml = 2, the likelihood at beta with its gradient and Hessian (what = 2)
// and the REML terms of the packed evaluator's what = 4: list(loglik,
// gradient, hessian, singular, A (q x q), dA (q x q x K), d2A
// (q x q x K x K)), q = p T, K the covariance parameters.
extern "C" SEXP kl_band_eval(SEXP group, SEXP beta, SEXP sigma, SEXP kj, SEXP what, SEXP reml) {
  BEGIN_RCPP
  band::Model md = band::read_model(group, beta, sigma, kj);
  md.what = band::one_int(what, "what", 0, 2);
  const int mode = band::one_int(reml, "reml", 0, 2);
  md.reml = mode == 1;
  md.terms = mode == 2;
  if (md.terms) md.what = 2;
  band::Out out;
  band::evaluate(md, out);
  Rcpp::List res = Rcpp::List::create(
      Rcpp::Named("loglik") = out.singular ? -INFINITY : out.loglik,
      Rcpp::Named("gradient") = R_NilValue, Rcpp::Named("hessian") = R_NilValue,
      Rcpp::Named("singular") = out.singular, Rcpp::Named("beta") = R_NilValue,
      Rcpp::Named("vcovBeta") = R_NilValue);
  const int P = md.reml ? md.T * (md.T + 1) : md.p * md.T + md.T * (md.T + 1);
  if (md.what >= 1) {
    arma::vec g = out.singular ? arma::vec(P).fill(arma::datum::nan) : out.g;
    res["gradient"] = Rcpp::NumericVector(g.begin(), g.end());
  }
  if (md.what >= 2) {
    arma::mat H = out.singular ? arma::mat(P, P).fill(arma::datum::nan) : out.H;
    res["hessian"] = Rcpp::wrap(H);
  }
  if (md.reml && !out.singular) {
    res["beta"] = Rcpp::wrap(out.betahat);
    res["vcovBeta"] = Rcpp::wrap(out.betavcov);
  }
  if (md.terms && !out.singular) {
    const int q = md.p * md.T, K = md.T * (md.T + 1);
    Rcpp::NumericVector d2(out.d2A.begin(), out.d2A.end());
    d2.attr("dim") = Rcpp::IntegerVector::create(q, q, K, K);
    Rcpp::NumericVector d1(out.dA.begin(), out.dA.end());
    d1.attr("dim") = Rcpp::IntegerVector::create(q, q, K);
    SEXP ll = res["loglik"], g = res["gradient"], H = res["hessian"], sing = res["singular"];
    return Rcpp::List::create(Rcpp::Named("loglik") = ll, Rcpp::Named("gradient") = g,
                              Rcpp::Named("hessian") = H, Rcpp::Named("singular") = sing,
                              Rcpp::Named("A") = Rcpp::wrap(out.A), Rcpp::Named("dA") = d1,
                              Rcpp::Named("d2A") = d2);
  }
  return res;
  END_RCPP
}

// kl_band_vinv(group, sigma, kj, Z): V^-1 Z for an n x T block Z in the
// rotated coordinates; kl_band_root(group, sigma, kj, Z): F Z with F F' = V
// (draws).  NULL where V is not positive definite.
static SEXP band_apply(SEXP group, SEXP sigma, SEXP kj, SEXP Z, bool root) {
  BEGIN_RCPP
  band::Model md = band::read_model(group, R_NilValue, sigma, kj);
  const int n = md.n, T = md.T;
  band::need_matrix(Z, "Z", n, T);
  band::Whitened w;
  if (!band::whiten(md, w)) return R_NilValue;
  arma::mat z(REAL(Z), n, T);
  arma::mat out;
  if (!root) {
    out = band::vinv(w, z);
  } else {
    for (int t = 0; t < T; ++t) w.F[t].lower_times(z.colptr(t));
    out = z * arma::inv(w.R).t();
  }
  return Rcpp::wrap(out);
  END_RCPP
}

extern "C" SEXP kl_band_vinv(SEXP group, SEXP sigma, SEXP kj, SEXP Z) {
  return band_apply(group, sigma, kj, Z, false);
}
extern "C" SEXP kl_band_root(SEXP group, SEXP sigma, SEXP kj, SEXP Z) {
  return band_apply(group, sigma, kj, Z, true);
}
