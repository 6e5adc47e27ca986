// conditional.cpp: the ordinal values of a cluster given its Gaussian ones,
// for joint models of Gaussian and ordinal traits.
//
// A cluster's likelihood is f(y_c) P(l_o in its rectangle | y_c).  The first
// factor is the Gaussian model's (packed_eval() of the Gaussian values); this
// file gives the second.  With S = V_cc, G = V_oc, W = S^-1, B = G W and
// e = y_c - mu_c, r = W e, the liabilities given y_c are normal with
//   mean  m = mu_o + B e = mu_o + G r,   covariance  C = V_oo - B G',
// so the cell routines of the ordinal evaluator apply to (m, C).  Their
// variables q = (m_i, C_ij, lo_i, hi_i) are no longer linear in theta: the
// chain rule goes through the cluster variables z = (mu_a, V_ab, lo_i, hi_i),
// which are (linear in theta, as in ordinal.cpp), with
//   dm = dmu_o + dG r + G dr,   dr = W (-dmu_c - dS r),
//   dC = dV_oo - dG B' - B dG' + B dS B',
// and the second-order terms of sum_q gq d2q for two directions 1, 2:
//   gm' (dG1 dr2 + dG2 dr1) - b' (dS2 dr1 + dS1 dr2),     b = B' gm,
//   -2 [tr(Gam dG1 W dG2') - tr(B'Gam dG1 W dS2) - tr(B'Gam dG2 W dS1)
//       + tr(B'Gam B dS1 W dS2)],
// gm and Gam (symmetric, off-diagonals halved) the gradient of log P in m
// and C.  Clusters of one or two ordinal values (and every pair of the
// pairwise likelihood) are exact with this Hessian; larger ones go through
// the lattice rule, their Hessian minus the outer product of their score.
#include "kinlik.h"
#include "bvn.h"
#include "dense.h"
#include "mvn.h"
#include "ordinal.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kinlik {
namespace ordinal {

namespace {

// The cluster variables on which m and C depend nonlinearly: a Gaussian mean
// (MUC, a = k), an entry of G (GOC, a = ordinal value j, b = Gaussian k), an
// entry of S (SCC, a >= b Gaussian values); z is its index.
enum Kind { MUC, GOC, SCC };
struct Dir {
  Kind kind;
  uword a, b, z;
};

// A group's conditioning, shared by its clusters, and the indexing of z and q.
struct Cond {
  uword mc = 0, mo = 0, m = 0, nv = 0, nq = 0, nz = 0;
  arma::mat W, Gm, B, C;  // mc x mc, mo x mc, mo x mc, mo x mo
  Cov cc;                 // C with its standard deviations, for the cells
  std::vector<double> R;  // correlations of C, for the lattice rule
  std::vector<Dir> dirs;
  uword zmu(uword a) const { return a; }
  uword zv(uword a, uword b) const {
    if (a < b) std::swap(a, b);
    return m + a + b * m - b * (b + 1) / 2;
  }
  uword zlo(uword i) const { return m + nv + 2 * i; }
  uword zhi(uword i) const { return m + nv + 2 * i + 1; }
  uword qm(uword i) const { return i; }
  uword qc(uword i, uword j) const {
    if (i < j) std::swap(i, j);
    return mo + i + j * mo - j * (j + 1) / 2;
  }
  uword qlo(uword i) const { return mo + mo * (mo + 1) / 2 + 2 * i; }
  uword qhi(uword i) const { return qlo(i) + 1; }
};

// False when V_cc or C is not positive definite (pairwise: a 2 x 2 block of C).
bool setup(const Model& md, const Group& G, Work& wk, bool full, Cond& cd) {
  group_cov(md, G, wk.cv);
  const Cov& cv = wk.cv;
  cd.mc = G.mc;
  cd.mo = G.m;
  cd.m = cd.mc + cd.mo;
  cd.nv = cd.m * (cd.m + 1) / 2;
  cd.nq = cd.mo + cd.mo * (cd.mo + 1) / 2 + 2 * cd.mo;
  cd.nz = cd.m + cd.nv + 2 * cd.mo;
  const uword mc = cd.mc, mo = cd.mo, m = cd.m;
  const arma::mat V(cv.V.data(), m, m);
  arma::mat L = V.submat(0, 0, mc - 1, mc - 1);
  if (!dense::chol_lower(L)) return false;
  dense::inverse_from_chol(L, cd.W);
  cd.Gm = V.submat(mc, 0, m - 1, mc - 1);
  cd.B = cd.Gm * cd.W;
  cd.C = V.submat(mc, mc, m - 1, m - 1) - cd.B * cd.Gm.t();
  cd.C = 0.5 * (cd.C + cd.C.t());
  Cov& cc = cd.cc;
  cc.m = mo;
  cc.V.assign(cd.C.begin(), cd.C.end());
  cc.sd.resize(mo);
  for (uword i = 0; i < mo; ++i) {
    if (!(cd.C(i, i) > 0.0)) return false;
    cc.sd[i] = std::sqrt(cd.C(i, i));
  }
  if (full) {
    arma::mat Lc = cd.C;
    if (!dense::chol_lower(Lc)) return false;
    cd.R.resize(mo * mo);
    for (uword j = 0; j < mo; ++j)
      for (uword i = 0; i < mo; ++i)
        cd.R[i + j * mo] = i == j ? 1.0 : cd.C(i, j) / (cc.sd[i] * cc.sd[j]);
    if (!wk.stream) wk.stream.reset(new mvn::Stream());
  } else {
    for (uword j = 0; j < mo; ++j)
      for (uword i = j + 1; i < mo; ++i)
        if (!(cd.C(i, i) * cd.C(j, j) - cd.C(i, j) * cd.C(i, j) > 0.0)) return false;
  }
  cd.dirs.clear();
  for (uword k = 0; k < mc; ++k) cd.dirs.push_back({MUC, k, 0, cd.zmu(k)});
  for (uword k = 0; k < mc; ++k)
    for (uword j = 0; j < mo; ++j) cd.dirs.push_back({GOC, j, k, cd.zv(mc + j, k)});
  for (uword b = 0; b < mc; ++b)
    for (uword a = b; a < mc; ++a) cd.dirs.push_back({SCC, a, b, cd.zv(a, b)});
  return true;
}

// (U_ab x)_c summed against y: y' U_ab x for the symmetric unit U_ab.
double sym_form(uword a, uword b, const double* y, const double* x) {
  return a == b ? y[a] * x[a] : y[a] * x[b] + y[b] * x[a];
}

// The first derivatives of q in z (nq x nz) for a cluster with r = W e.
void jacobian(const Cond& cd, const arma::vec& r, arma::mat& J) {
  const uword mc = cd.mc, mo = cd.mo;
  J.zeros(cd.nq, cd.nz);
  for (uword i = 0; i < mo; ++i) {
    const uword q = cd.qm(i);
    J(q, cd.zmu(mc + i)) = 1.0;
    for (uword k = 0; k < mc; ++k) {
      J(q, cd.zmu(k)) = -cd.B(i, k);
      J(q, cd.zv(mc + i, k)) = r[k];
    }
    for (uword b = 0; b < mc; ++b)
      for (uword a = b; a < mc; ++a)
        J(q, cd.zv(a, b)) = a == b ? -cd.B(i, a) * r[a] : -(cd.B(i, a) * r[b] + cd.B(i, b) * r[a]);
    J(cd.qlo(i), cd.zlo(i)) = 1.0;
    J(cd.qhi(i), cd.zhi(i)) = 1.0;
  }
  for (uword j = 0; j < mo; ++j)
    for (uword i = j; i < mo; ++i) {
      const uword q = cd.qc(i, j);
      J(q, cd.zv(mc + i, mc + j)) = 1.0;
      for (uword k = 0; k < mc; ++k) {
        // C_ij moves with G_ik (by -B_jk) and with G_jk (by -B_ik)
        J(q, cd.zv(mc + i, k)) -= cd.B(j, k);
        J(q, cd.zv(mc + j, k)) -= cd.B(i, k);
      }
      for (uword b = 0; b < mc; ++b)
        for (uword a = b; a < mc; ++a)
          J(q, cd.zv(a, b)) = a == b ? cd.B(i, a) * cd.B(j, a)
                                     : cd.B(i, a) * cd.B(j, b) + cd.B(i, b) * cd.B(j, a);
    }
}

// sum_q gq d2q/dz dz' over the directions in which m and C are nonlinear,
// added to Hz.
void second_order(const Cond& cd, const arma::vec& r, const std::vector<double>& gq,
                  arma::mat& Hz) {
  const uword mc = cd.mc, mo = cd.mo, nd = cd.dirs.size();
  arma::vec gm(mo);
  arma::mat Gam(mo, mo);
  for (uword i = 0; i < mo; ++i) {
    gm[i] = gq[cd.qm(i)];
    for (uword j = 0; j < mo; ++j)
      Gam(i, j) = i == j ? gq[cd.qc(i, i)] : 0.5 * gq[cd.qc(i, j)];
  }
  const arma::vec bt = cd.B.t() * gm;    // B' gm
  const arma::mat P = cd.B.t() * Gam;    // B' Gam, mc x mo
  const arma::mat Q = P * cd.B;          // B' Gam B
  const arma::mat& W = cd.W;
  // dr of each direction
  arma::mat dr(mc, nd, arma::fill::zeros);
  for (uword d = 0; d < nd; ++d) {
    const Dir& D = cd.dirs[d];
    if (D.kind == MUC) dr.col(d) = -W.col(D.a);
    else if (D.kind == SCC)
      dr.col(d) = D.a == D.b ? arma::vec(-W.col(D.a) * r[D.a])
                             : arma::vec(-(W.col(D.a) * r[D.b] + W.col(D.b) * r[D.a]));
  }
  auto sym_pairs = [](uword a, uword b, uword* x, uword* y) {
    x[0] = a; y[0] = b;
    if (a == b) return 1;
    x[1] = b; y[1] = a;
    return 2;
  };
  for (uword d1 = 0; d1 < nd; ++d1)
    for (uword d2 = d1; d2 < nd; ++d2) {
      const Dir &A = cd.dirs[d1], &E = cd.dirs[d2];
      const double* r1 = dr.colptr(d1);
      const double* r2 = dr.colptr(d2);
      double v = 0.0;
      // the mean
      if (A.kind == GOC) v += gm[A.a] * r2[A.b];
      if (E.kind == GOC) v += gm[E.a] * r1[E.b];
      if (E.kind == SCC) v -= sym_form(E.a, E.b, bt.memptr(), r1);
      if (A.kind == SCC) v -= sym_form(A.a, A.b, bt.memptr(), r2);
      // the covariance
      double t = 0.0;
      if (A.kind == GOC && E.kind == GOC) t += W(A.b, E.b) * Gam(E.a, A.a);
      auto goc_scc = [&](const Dir& g, const Dir& s) {
        return s.a == s.b ? W(g.b, s.a) * P(s.a, g.a)
                          : W(g.b, s.a) * P(s.b, g.a) + W(g.b, s.b) * P(s.a, g.a);
      };
      if (A.kind == GOC && E.kind == SCC) t -= goc_scc(A, E);
      if (E.kind == GOC && A.kind == SCC) t -= goc_scc(E, A);
      if (A.kind == SCC && E.kind == SCC) {
        uword x[2], y[2], u[2], w[2];
        const int n1 = sym_pairs(A.a, A.b, x, y), n2 = sym_pairs(E.a, E.b, u, w);
        for (int s1 = 0; s1 < n1; ++s1)
          for (int s2 = 0; s2 < n2; ++s2) t += W(y[s1], u[s2]) * Q(w[s2], x[s1]);
      }
      v -= 2.0 * t;
      if (v == 0.0) continue;
      Hz(A.z, E.z) += v;
      if (A.z != E.z) Hz(E.z, A.z) += v;
    }
}

// Adds v to the summed upper triangle of H at (i, j).
inline void add_upper(arma::mat& H, uword i, uword j, double v) {
  if (i <= j) H(i, j) += v;
  else H(j, i) += v;
}

}  // namespace

bool group_eval_conditional(const Model& md, const Group& G, Work& wk, Result& res) {
  const bool full = G.m >= 3 && !md.pairwise;
  Cond cd;
  if (!setup(md, G, wk, full, cd)) return false;
  const uword mc = cd.mc, mo = cd.mo, m = cd.m, nv = cd.nv, nq = cd.nq, nz = cd.nz;
  const uword P = md.P;
  const Cov& cv = wk.cv;
  const int order = full ? std::min(md.what, 1) : std::min(md.what, 2);
  // the parts of the V entries summed over the clusters: gradient, their
  // Hessian block, and their Hessian against each theta of the other z
  std::vector<double> gV(nv, 0.0);
  arma::mat HVV(nv, nv, arma::fill::zeros), HVx;
  if (md.what >= 2) HVx.zeros(nv, P);
  // the cells of the exact route: the one or two ordinal values, or each
  // pair of them (pairwise)
  std::vector<std::pair<uword, uword>> cells;
  if (!full) {
    if (mo == 1) cells.push_back({0, 0});
    else if (!md.pairwise) cells.push_back({0, 1});
    else
      for (uword b = 0; b < mo; ++b)
        for (uword a = b + 1; a < mo; ++a) cells.push_back({b, a});
  }
  std::vector<Limits> L(mo);
  std::vector<double> gq(nq);
  arma::mat Hq(nq, nq), J, Hz;
  arma::vec e(mc), r(mc), gz;
  std::vector<Term> En;  // theta terms of the means and limits: (idx, c, z)
  std::vector<double> s;
  double g9[NQ], H9[NQ][NQ];
  for (uword i = 0; i < G.c; ++i) {
    const double w = G.w.empty() ? 1.0 : G.w[i];
    if (w == 0.0) continue;
    // the Gaussian residuals and the conditional means
    for (uword k = 0; k < mc; ++k) {
      const double* xk = G.xc + md.p * (i * mc + k);
      const double* b = md.beta + md.p * (G.traitc[k] - 1);
      double mu = 0.0;
      for (uword q = 0; q < md.p; ++q) mu += xk[q] * b[q];
      e[k] = G.yc[k + i * mc] - mu;
    }
    r = cd.W * e;
    const arma::vec shift = cd.Gm * r;
    for (uword j = 0; j < mo; ++j) {
      L[j] = limits(md, G, i, j);
      L[j].mu += shift[j];
    }
    // log P and its derivatives in q
    double logp = 0.0, err = 0.0;
    std::fill(gq.begin(), gq.end(), 0.0);
    if (order >= 2) Hq.zeros();
    if (full) {
      MvnGradient& mg = wk.mg;
      if (!mvn_cell(mo, L.data(), cd.cc.V.data(), cd.cc.sd.data(), cd.R.data(), md.what >= 1,
                    *wk.stream, wk.ints, logp, err, mg)) {
        res.zero = true;
        return true;
      }
      res.error += w * err;
      res.approximate = true;
      if (md.what >= 1) {
        for (uword j = 0; j < mo; ++j) {
          gq[cd.qm(j)] = mg.mu[j];
          gq[cd.qlo(j)] = mg.lo[j];
          gq[cd.qhi(j)] = mg.hi[j];
        }
        for (uword b = 0; b < mo; ++b)
          for (uword a = b; a < mo; ++a) gq[cd.qc(a, b)] = mg.V[cd.cc.entry(a, b)];
      }
    } else {
      for (const auto& ce : cells) {
        const int n = ce.first == ce.second ? 1 : 2;
        const uword co[2] = {ce.first, ce.second};
        const Scale sc = cell_scale(cd.cc, co, n);
        const bvn::Corr cr(sc.rho);
        Limits Lc[2] = {L[co[0]], L[co[1]]};
        double lp = 0.0;
        if (!cell(sc, Lc, cr, order, lp, g9, H9)) {
          res.zero = true;
          return true;
        }
        logp += lp;
        if (order < 1) continue;
        // the cell's variables among q
        uword map[NQ];
        map[M1] = cd.qm(co[0]); map[V11] = cd.qc(co[0], co[0]);
        map[L1] = cd.qlo(co[0]); map[U1] = cd.qhi(co[0]);
        map[M2] = cd.qm(co[1]); map[V22] = cd.qc(co[1], co[1]);
        map[V12] = cd.qc(co[0], co[1]); map[L2] = cd.qlo(co[1]); map[U2] = cd.qhi(co[1]);
        const int nu = n > 1 ? NQ : 4;
        const int used[NQ] = {M1, V11, L1, U1, M2, V22, V12, L2, U2};
        for (int u = 0; u < nu; ++u) gq[map[used[u]]] += g9[used[u]];
        if (order >= 2)
          for (int u = 0; u < nu; ++u)
            for (int v = 0; v < nu; ++v) Hq(map[used[u]], map[used[v]]) += H9[used[u]][used[v]];
      }
    }
    res.ll += w * logp;
    wk.ints.add(200.0 * (1.0 + nz));
    if (md.what < 1) continue;
    jacobian(cd, r, J);
    const arma::vec gqv(gq.data(), nq, false, true);
    gz = J.t() * gqv;
    if (order >= 2) {
      Hz = J.t() * Hq * J;
      second_order(cd, r, gq, Hz);
    }
    // theta terms of the means and limits of this cluster
    En.clear();
    for (uword a = 0; a < m; ++a) {
      const bool gauss = a < mc;
      const double* xa = gauss ? G.xc + md.p * (i * mc + a) : G.x + md.p * (i * mo + a - mc);
      const uword off = md.p * G.trait_of(a);
      for (uword q = 0; q < md.p; ++q)
        if (xa[q] != 0.0) En.push_back({off + q, xa[q], static_cast<int>(cd.zmu(a))});
    }
    for (uword j = 0; j < mo; ++j) {
      if (L[j].ilo < P) En.push_back({L[j].ilo, 1.0, static_cast<int>(cd.zlo(j))});
      if (L[j].ihi < P) En.push_back({L[j].ihi, 1.0, static_cast<int>(cd.zhi(j))});
    }
    double* sc = md.what >= 3 ? res.scores.colptr(G.cluster[i] - 1) : nullptr;
    if (full) {
      // the cluster's theta score; its Hessian is minus the outer product
      s.assign(P, 0.0);
      for (const Term& t : En) s[t.idx] += gz[t.q] * t.c;
      for (uword ev = 0; ev < nv; ++ev)
        for (uword t = cv.first[ev]; t < cv.first[ev + 1]; ++t)
          s[cv.terms[t].idx] += gz[m + ev] * cv.terms[t].c;
      for (uword k = 0; k < P; ++k) {
        if (s[k] == 0.0) continue;
        res.g[k] += w * s[k];
        if (sc) sc[k] += w * s[k];
        if (md.what >= 2)
          for (uword l = k; l < P; ++l) res.H(k, l) -= w * s[k] * s[l];
      }
      continue;
    }
    for (const Term& t : En) {
      res.g[t.idx] += w * gz[t.q] * t.c;
      if (sc) sc[t.idx] += w * gz[t.q] * t.c;
    }
    for (uword ev = 0; ev < nv; ++ev) {
      gV[ev] += w * gz[m + ev];
      if (sc)
        for (uword t = cv.first[ev]; t < cv.first[ev + 1]; ++t)
          sc[cv.terms[t].idx] += w * gz[m + ev] * cv.terms[t].c;
    }
    if (md.what < 2) continue;
    for (const Term& t1 : En)
      for (const Term& t2 : En)
        if (t1.idx <= t2.idx) add_upper(res.H, t1.idx, t2.idx, w * Hz(t1.q, t2.q) * t1.c * t2.c);
    for (uword ev = 0; ev < nv; ++ev) {
      for (uword f = 0; f < nv; ++f) HVV(ev, f) += w * Hz(m + ev, m + f);
      for (const Term& t : En) HVx(ev, t.idx) += w * Hz(m + ev, t.q) * t.c;
    }
  }
  if (md.what < 1 || full) return true;
  // the V entries through their kernel terms
  for (uword ev = 0; ev < nv; ++ev)
    for (uword t = cv.first[ev]; t < cv.first[ev + 1]; ++t)
      res.g[cv.terms[t].idx] += gV[ev] * cv.terms[t].c;
  if (md.what < 2) return true;
  for (uword ev = 0; ev < nv; ++ev)
    for (uword t = cv.first[ev]; t < cv.first[ev + 1]; ++t) {
      const Term& a = cv.terms[t];
      for (uword f = 0; f < nv; ++f)
        for (uword u = cv.first[f]; u < cv.first[f + 1]; ++u) {
          const Term& b = cv.terms[u];
          if (a.idx <= b.idx) add_upper(res.H, a.idx, b.idx, HVV(ev, f) * a.c * b.c);
        }
      for (uword k = 0; k < P; ++k)
        if (HVx(ev, k) != 0.0) add_upper(res.H, a.idx, k, a.c * HVx(ev, k));
    }
  return true;
}

}  // namespace ordinal
}  // namespace kinlik
