// bvn.h: the standard bivariate normal distribution function, rectangle
// probabilities and their first and second derivatives.
//
// Phi2(h, k; r) = P(X <= h, Y <= k) for standard normal X, Y of correlation r
// is computed by three routes, each a Gauss rule on an integral that is
// smooth where the route is used:
//
//  * |r| < 0.925: Plackett's identity dPhi2/dr = phi2 integrated from 0 with
//    r = sin(theta) (Drezner and Wesolowsky 1990, J. Statist. Comput. Simul.
//    35, 101-107; rules of 6, 12 or 20 Gauss-Legendre points by |r| as in
//    Genz 2004, Statistics and Computing 14, 251-260):
//      Phi2 = Phi(h) Phi(k) + (1 / 2 pi) int_0^asin(r)
//             exp(-(h^2 - 2 h k sin t + k^2) / (2 cos^2 t)) dt.
//  * |r| >= 0.925: the same identity integrated from r = 1, where
//    Phi2(h, k; 1) = Phi(min(h, k)), with x = sqrt(1 - s^2):
//      Phi(min(h, k)) - Phi2 = I(h, k, r) = (1 / 2 pi) int_0^a
//             exp(-b^2 / (2 x^2) - h k / (1 + sqrt(1 - x^2))) / sqrt(1 - x^2) dx,
//    a = sqrt(1 - r^2), b = |h - k|.  The factor of exp(-b^2 / 2x^2) is
//    1 + c x^2 + c d x^4 + O(x^6), c = (4 - hk) / 8, d = (12 - hk) / 16; the
//    polynomial part is integrated in closed form (with
//    J_n = int_0^a x^2n exp(-b^2 / 2x^2) dx, J_0 = a e - b sqrt(2 pi)
//    Phi(-b / a), J_n = (a^(2n+1) e - b^2 J_(n-1)) / (2n + 1),
//    e = exp(-b^2 / 2a^2)), and only the O(x^6) rest by 20 Gauss-Legendre
//    points; negative r goes through Phi2(h, k; r) = Phi(h) - Phi2(h, -k; -r).
//  * r < 0 with h + k < 0 deep in the joint tail: both routes above subtract
//    numbers much larger than the result.  There Phi2(h, k; -1) = 0, so
//      Phi2 = (1 / 2 pi) int_0^a exp(-(h + k)^2 / (2 x^2)
//             + h k / (1 + sqrt(1 - x^2))) / sqrt(1 - x^2) dx
//    has a positive integrand; with y = (h + k)^2 / (2 x^2) - (h + k)^2 / (2 a^2)
//    it is exp(-y) times a slowly varying factor on (0, inf), summed by a
//    Gauss-Laguerre rule.  The result keeps its relative accuracy.
//
// Rectangles P(a1 < X <= b1, a2 < Y <= b2) first reflect each coordinate
// whose interval lies mostly above 0 (X -> -X turns (a, b] into [-b, -a) and
// r into -r), so the four corner terms are lower-orthant probabilities of
// the small side and no difference of probabilities near 1 is formed.
#ifndef KINLIK_BVN_H
#define KINLIK_BVN_H

#include "kinlik.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kinlik {
namespace bvn {

constexpr double TWO_PI = 6.283185307179586477;
constexpr double SQRT_2PI = 2.506628274631000502;
constexpr double INV_SQRT_2PI = 0.398942280401432678;
constexpr double INF = std::numeric_limits<double>::infinity();

// Normal distribution and density.  erfc keeps the relative accuracy of the
// lower tail down to its underflow near -38.
inline double Phi(double x) { return 0.5 * std::erfc(-x * 0.707106781186547524); }
inline double phi(double x) { return INV_SQRT_2PI * std::exp(-0.5 * x * x); }

// P(lo < X <= hi) from the side of the smaller tail.
inline double interval(double lo, double hi) {
  return lo + hi > 0.0 ? Phi(-lo) - Phi(-hi) : Phi(hi) - Phi(lo);
}

// ---------------------------------------------------------------------------
// Quadrature rules, built once to machine precision.

template <int N>
struct Rule {
  double x[N], w[N];
};

// P_n(z) by the three-term recurrence, with P_n-1(z) in `prev`.
inline double legendre(int n, double z, double& prev) {
  double p0 = 1.0, p1 = z;
  for (int k = 2; k <= n; ++k) {
    const double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
    p0 = p1;
    p1 = p2;
  }
  prev = p0;
  return p1;
}

// L_n(z) (Laguerre) by the three-term recurrence, with L_n-1(z) in `prev`.
inline double laguerre(int n, double z, double& prev) {
  double l0 = 1.0, l1 = 1.0 - z;
  for (int k = 2; k <= n; ++k) {
    const double l2 = ((2.0 * k - 1.0 - z) * l1 - (k - 1.0) * l0) / k;
    l0 = l1;
    l1 = l2;
  }
  prev = l0;
  return l1;
}

// Gauss-Legendre on [-1, 1] by Newton's method on P_n, P_n' = n (z P_n -
// P_n-1) / (z^2 - 1), w = 2 / ((1 - z^2) P_n'^2).
template <int N>
inline Rule<N> legendre_rule() {
  Rule<N> r;
  for (int i = 0; i < N; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (N + 0.5)), prev = 0.0;
    for (int it = 0; it < 100; ++it) {
      const double p = legendre(N, z, prev), dz = p / (N * (z * p - prev) / (z * z - 1.0));
      z -= dz;
      if (std::fabs(dz) < 1e-16) break;
    }
    const double p = legendre(N, z, prev), dp = N * (z * p - prev) / (z * z - 1.0);
    r.x[i] = z;
    r.w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
  }
  return r;
}

// Gauss-Laguerre (weight exp(-y) on (0, inf)): the eigenvalues of the
// Jacobi matrix, polished by Newton's method on L_n, L_n' = n (L_n - L_n-1) /
// z, w = 1 / (z L_n'^2).
template <int N>
inline Rule<N> laguerre_rule() {
  arma::mat Jm(N, N, arma::fill::zeros);
  for (int i = 0; i < N; ++i) {
    Jm(i, i) = 2.0 * i + 1.0;
    if (i + 1 < N) Jm(i, i + 1) = Jm(i + 1, i) = i + 1.0;
  }
  const arma::vec ev = arma::eig_sym(Jm);
  Rule<N> r;
  for (int i = 0; i < N; ++i) {
    double z = ev[i], prev = 0.0;
    for (int it = 0; it < 4; ++it) {
      const double l = laguerre(N, z, prev);
      z -= l / (N * (l - prev) / z);
    }
    const double l = laguerre(N, z, prev), dl = N * (l - prev) / z;
    r.x[i] = z;
    r.w[i] = 1.0 / (z * dl * dl);
  }
  return r;
}

inline const Rule<6>& gl6() { static const Rule<6> r = legendre_rule<6>(); return r; }
inline const Rule<12>& gl12() { static const Rule<12> r = legendre_rule<12>(); return r; }
inline const Rule<20>& gl20() { static const Rule<20> r = legendre_rule<20>(); return r; }
constexpr int NLAG = 32;
inline const Rule<NLAG>& glag() { static const Rule<NLAG> r = laguerre_rule<NLAG>(); return r; }

// ---------------------------------------------------------------------------
// The three routes for finite h, k and |r| < 1.

// Phi2 for r < 0 and h + k < 0 as the positive integral from r = -1.
inline double joint_tail(double h, double k, double r) {
  const double b = -(h + k), as = (1.0 - r) * (1.0 + r), hk = h * k;
  const double y0 = b * b / (2.0 * as);
  const Rule<NLAG>& q = glag();
  double s = 0.0;
  for (int i = 0; i < NLAG; ++i) {
    const double Y = q.x[i] + y0, xs = b * b / (2.0 * Y), x = std::sqrt(xs);
    const double rs = std::sqrt(1.0 - xs);
    s += q.w[i] * std::exp(hk / (1.0 + rs) - y0) * x / (2.0 * Y * rs);
  }
  return s / TWO_PI;
}

// Whether the joint-tail route is the accurate one: for r < 0 and h + k < 0
// the other routes subtract numbers larger than the result, and the Laguerre
// sum converges fast once the singularity of its factor, at y = -r^2 y0
// (y0 = (h + k)^2 / (2 (1 - r^2))), is away from the origin.
inline bool joint_tail_route(double h, double k, double r) {
  if (!(r < 0.0) || !(h + k < 0.0)) return false;
  const double y0 = (h + k) * (h + k) / (2.0 * (1.0 - r) * (1.0 + r));
  return y0 * r * r > 3.0;
}

// The nodes of the near-zero and near-one rules depend on r only through
// |r|.  A Corr holds them for one |r|, each set computed when first needed,
// so that the clusters of a group, which share their correlation, pay for
// the sines and square roots once; it serves r and -r alike (reflections).
class Corr {
 public:
  explicit Corr(double r)
      : r_(r), ar_(std::fabs(r)), as_((1.0 - r) * (1.0 + r)), sd_(std::sqrt(std::max(as_, 0.0))) {}
  double r() const { return r_; }
  double as() const { return as_; }  // 1 - r^2
  double sd() const { return sd_; }

  // Phi2(h, k; r), or Phi2(h, k; -r) with `flip`, for finite h, k.
  double lower(double h, double k, bool flip) const {
    const double r = flip ? -r_ : r_;
    if (r >= 1.0) return Phi(std::min(h, k));
    if (r <= -1.0) return h > -k ? interval(-k, h) : 0.0;
    if (joint_tail_route(h, k, r)) return joint_tail(h, k, r);
    // Over the near-zero interval the exponent of the integrand,
    // (s h k - (h^2 + k^2) / 2) / (1 - s^2) for s between 0 and r, moves by
    // at most `range`.  The 6- and 12-point rules keep the relative accuracy
    // of the result to about 1e-14 only where it moves little, less so for
    // r < 0, where the sum cancels against Phi(h) Phi(k) (measured against
    // the 20-point rule over |h|, |k| <= 5).  Deep in the tails (range above
    // 80) the closed form near r = 1 is the more accurate one from |r| = 0.9.
    const double range = (std::fabs(h * k) * ar_ + 0.5 * (h * h + k * k) * ar_ * ar_) / as_;
    if (ar_ < 0.9 || (ar_ < 0.925 && range < 80.0)) {
      const bool twelve = r > 0.0 ? (ar_ < 0.7 && range < 8.0) || (ar_ < 0.75 && range < 4.0)
                                  : ar_ < 0.75 && range < 1.0;
      const int rule = ar_ < 0.3 && range < 0.25 ? 0 : twelve ? 1 : 2;
      return near_zero(h, k, r < 0.0 ? -1.0 : 1.0, rule);
    }
    if (r > 0.0) return Phi(std::min(h, k)) - near_one(h, k);
    return (h > -k ? interval(-k, h) : 0.0) + near_one(h, -k);
  }

 private:
  struct Plackett {
    bool ready = false;
    int n = 0;
    double sn[20], den[20], wt[20];
  };
  struct NearOne {
    bool ready = false;
    double xs[20], rs[20], wt[20];
  };

  template <int N>
  void fill(const Rule<N>& q, Plackett& t) const {
    const double asr = std::asin(ar_);
    t.n = N;
    for (int i = 0; i < N; ++i) {
      t.sn[i] = std::sin(0.5 * asr * (1.0 + q.x[i]));
      t.den[i] = 1.0 / (1.0 - t.sn[i] * t.sn[i]);
      t.wt[i] = q.w[i] * asr / (2.0 * TWO_PI);
    }
    t.ready = true;
  }

  // Phi(h) Phi(k) + (1 / 2 pi) int_0^asin(r) of the Plackett integrand;
  // sign is that of r.
  double near_zero(double h, double k, double sign, int rule) const {
    Plackett& t = pl_[rule];
    if (!t.ready) {
      if (rule == 0) fill(gl6(), t);
      else if (rule == 1) fill(gl12(), t);
      else fill(gl20(), t);
    }
    const double hs = 0.5 * (h * h + k * k), hk = sign * h * k;
    double s = 0.0;
    for (int i = 0; i < t.n; ++i) s += t.wt[i] * std::exp((t.sn[i] * hk - hs) * t.den[i]);
    return Phi(h) * Phi(k) + sign * s;
  }

  // I(h, k, |r|) = Phi(min(h, k)) - Phi2(h, k; |r|) (see the top).
  double near_one(double h, double k) const {
    if (!(as_ > 0.0)) return 0.0;
    if (!no_.ready) {
      const Rule<20>& q = gl20();
      for (int i = 0; i < 20; ++i) {
        const double x = 0.5 * sd_ * (1.0 + q.x[i]);
        no_.xs[i] = x * x;
        no_.rs[i] = std::sqrt(1.0 - x * x);
        no_.wt[i] = 0.5 * sd_ * q.w[i];
      }
      no_.ready = true;
    }
    const double a = sd_, as = as_, bs = (h - k) * (h - k), b = std::fabs(h - k), hk = h * k;
    const double c = (4.0 - hk) / 8.0, d = (12.0 - hk) / 16.0;
    // closed form of the polynomial part, exponents combined so that nothing
    // overflows: (h - k)^2 / a^2 + h k >= 0
    double s = 0.0;
    const double e1 = -0.5 * (bs / as + hk);
    if (e1 > -745.0)
      s = a * std::exp(e1) *
          (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
    if (b > 0.0) {
      const double lp = -0.5 * hk + R::pnorm(-b / a, 0.0, 1.0, 1, 1);
      if (lp > -745.0)
        s -= std::exp(lp) * b * SQRT_2PI * (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
    }
    // the O(x^6) rest
    double rest = 0.0;
    for (int i = 0; i < 20; ++i) {
      const double xs = no_.xs[i], rs = no_.rs[i];
      const double e2 = -0.5 * (bs / xs + hk);
      if (e2 > -745.0) {
        const double t = -hk * xs / (2.0 * (1.0 + rs) * (1.0 + rs));
        rest += no_.wt[i] *
                (std::exp(e2 + t) / rs - std::exp(e2) * (1.0 + c * xs * (1.0 + d * xs)));
      }
    }
    return (s + rest) / TWO_PI;
  }

  double r_, ar_, as_, sd_;
  mutable Plackett pl_[3];
  mutable NearOne no_;
};

// Phi2(h, k; r) for finite h, k and -1 <= r <= 1.
inline double lower(double h, double k, double r) { return Corr(r).lower(h, k, false); }

// Bivariate normal density phi2(h, k; r), |r| < 1.
inline double density(double h, double k, double r) {
  const double as = (1.0 - r) * (1.0 + r);
  return std::exp(-(h * h - 2.0 * r * h * k + k * k) / (2.0 * as)) / (TWO_PI * std::sqrt(as));
}

// ---------------------------------------------------------------------------
// Rectangle probabilities with derivatives.
//
// Variables, in this order: lo1, hi1, lo2, hi2, r.  Derivatives with respect
// to an infinite limit are 0.

enum { LO1 = 0, HI1 = 1, LO2 = 2, HI2 = 3, RHO = 4 };

struct Rect {
  double p = 0.0;
  double g[5] = {0, 0, 0, 0, 0};
  double H[5][5] = {{0}};
};

// Adds s * F(h, k; r) at a finite corner, with derivatives: F_h = phi(h)
// Phi((k - r h) / sd), F_r = phi2, and their derivatives
//   F_hh = -h F_h - r phi2, F_hk = phi2, F_hr = -phi2 (h - r k) / (1 - r^2),
//   F_rr = phi2 (r (1 - r^2) + h k (1 - r^2) - r (h^2 - 2 r h k + k^2)) / (1 - r^2)^2.
inline void add_corner(double h, double k, const Corr& cr, bool flip, double s, int ih, int ik,
                       int order, Rect& out) {
  out.p += s * cr.lower(h, k, flip);
  if (order < 1) return;
  const double r = flip ? -cr.r() : cr.r(), as = cr.as(), sd = cr.sd();
  const double Fh = phi(h) * Phi((k - r * h) / sd), Fk = phi(k) * Phi((h - r * k) / sd);
  const double f2 = density(h, k, r);
  out.g[ih] += s * Fh;
  out.g[ik] += s * Fk;
  out.g[RHO] += s * f2;
  if (order < 2) return;
  out.H[ih][ih] += s * (-h * Fh - r * f2);
  out.H[ik][ik] += s * (-k * Fk - r * f2);
  out.H[ih][ik] += s * f2;
  out.H[ih][RHO] += s * (-f2 * (h - r * k) / as);
  out.H[ik][RHO] += s * (-f2 * (k - r * h) / as);
  const double N = h * h - 2.0 * r * h * k + k * k;
  out.H[RHO][RHO] += s * f2 * (r * as + h * k * as - r * N) / (as * as);
}

// P(lo < X <= hi) with derivatives into variables ilo, ihi.
inline void add_interval(double lo, double hi, int ilo, int ihi, int order, Rect& out) {
  out.p += interval(lo, hi);
  if (order < 1) return;
  if (std::isfinite(hi)) {
    const double f = phi(hi);
    out.g[ihi] += f;
    if (order >= 2) out.H[ihi][ihi] += -hi * f;
  }
  if (std::isfinite(lo)) {
    const double f = phi(lo);
    out.g[ilo] -= f;
    if (order >= 2) out.H[ilo][ilo] += lo * f;
  }
}

// P(lo1 < X <= hi1, lo2 < Y <= hi2) for lo < hi (either may be infinite) and
// |r| < 1; derivatives up to `order` (0, 1 or 2).
inline Rect rect(double lo1, double hi1, double lo2, double hi2, const Corr& cr, int order) {
  // reflect the coordinates whose interval is centred above 0; a whole line
  // (NaN centre) stays
  const bool f1 = lo1 + hi1 > 0.0, f2 = lo2 + hi2 > 0.0;
  const double L1 = f1 ? -hi1 : lo1, U1 = f1 ? -lo1 : hi1;
  const double L2 = f2 ? -hi2 : lo2, U2 = f2 ? -lo2 : hi2;
  const bool flip = f1 != f2;
  const bool whole1 = L1 == -INF && U1 == INF, whole2 = L2 == -INF && U2 == INF;
  Rect t;  // in the reflected variables
  if (whole1 && whole2) {
    t.p = 1.0;
  } else if (whole1) {
    add_interval(L2, U2, LO2, HI2, order, t);
  } else if (whole2) {
    add_interval(L1, U1, LO1, HI1, order, t);
  } else {
    // U1, U2 are finite here
    add_corner(U1, U2, cr, flip, 1.0, HI1, HI2, order, t);
    if (L1 != -INF) add_corner(L1, U2, cr, flip, -1.0, LO1, HI2, order, t);
    if (L2 != -INF) add_corner(U1, L2, cr, flip, -1.0, HI1, LO2, order, t);
    if (L1 != -INF && L2 != -INF) add_corner(L1, L2, cr, flip, 1.0, LO1, LO2, order, t);
  }
  if (order < 1) return t;
  if (!f1 && !f2) {
    // nothing reflected: only the upper triangle is mirrored
    for (int j = 0; j < 5; ++j)
      for (int l = j + 1; l < 5; ++l) t.H[l][j] = t.H[j][l];
    return t;
  }
  // reflected variable j is sign[j] times original variable from[j]
  const int from[5] = {f1 ? HI1 : LO1, f1 ? LO1 : HI1, f2 ? HI2 : LO2, f2 ? LO2 : HI2, RHO};
  const double sign[5] = {f1 ? -1.0 : 1.0, f1 ? -1.0 : 1.0, f2 ? -1.0 : 1.0, f2 ? -1.0 : 1.0,
                          flip ? -1.0 : 1.0};
  Rect o;
  o.p = t.p;
  for (int j = 0; j < 5; ++j) o.g[from[j]] = sign[j] * t.g[j];
  if (order >= 2)
    for (int j = 0; j < 5; ++j)
      for (int l = j; l < 5; ++l) {
        const double v = sign[j] * sign[l] * t.H[j][l];
        o.H[from[j]][from[l]] = o.H[from[l]][from[j]] = v;
      }
  return o;
}

inline Rect rect(double lo1, double hi1, double lo2, double hi2, double r, int order) {
  return rect(lo1, hi1, lo2, hi2, Corr(r), order);
}

}  // namespace bvn
}  // namespace kinlik

#endif
