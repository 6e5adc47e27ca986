// rowpass.cpp: single passes over the rows of prepared data where R would
// make a temporary per step - the checks of each trait against its design,
// the packing of many small clusters (twin pairs, small families) into
// groups, and the extents, spreads and centring of packed groups.  Each
// routine does what the R code beside it does (prepare.R, pack.R, param.R,
// scaled.R) with the same arithmetic where its result is kept; where a
// routine meets what it does not handle it says so (NULL or FALSE) and the
// R code decides, so refusals keep their wording.
#include "kinlik.h"
#include "readers.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace kinlik {
namespace rowpass {

using namespace readers;

// Refuses x unless it is a vector of `type` and length n (any dim).
static void need_vector(SEXP x, int type, const char* name, R_xlen_t n) {
  if (TYPEOF(x) != type)
    refuse(msg(name, " is of type ", type_name(x), "; ",
               type == INTSXP ? "an integer" : "a double", " vector is needed"));
  if (XLENGTH(x) != n) refuse(msg(name, " has length ", XLENGTH(x), "; expected ", n));
  check_expansion(x, [&] { return std::string(name); });
}

// A double vector of length n, or NULL when `null_ok`.
static const double* doubles(SEXP x, const char* name, R_xlen_t n, bool null_ok) {
  if (null_ok && x == R_NilValue) return nullptr;
  need_vector(x, REALSXP, name, n);
  return REAL(x);
}

static const int* ints(SEXP x, const char* name, R_xlen_t n) {
  need_vector(x, INTSXP, name, n);
  return INTEGER(x);
}

// ---------------------------------------------------------------------------
// Trait checks

// The checks of check_traits() for one trait, with margins: TRUE only where
// the trait is clearly fine (observed, finite, not constant, a design of
// full rank by 100 times the rank tolerance, residuals above 100 times the
// exact-fit tolerance).  Anything else goes back to the R code, which
// decides with the exact tolerances and words the refusal.
struct TraitCheck {
  int nobs = 0;
  bool ok = false;
  bool two = false;  // exactly two distinct values (before the offset)
};

static TraitCheck check_trait(const double* y, const double* X, const double* off,
                              const double* cs, R_xlen_t n, R_xlen_t p) {
  TraitCheck out;
  const uword up = static_cast<uword>(p);
  // the columns scaled by reciprocals: these sums only decide, with margins
  std::vector<double> ic(up);
  for (uword j = 0; j < up; ++j) ic[j] = 1 / cs[j];
  arma::mat G(up, up, arma::fill::zeros);
  arma::vec xy(up, arma::fill::zeros);
  std::vector<double> xs(up);
  double* pG = G.memptr();
  double* pxy = xy.memptr();
  double y0 = 0, y1 = 0, yy0 = 0, ymax = 0, ysum = 0;
  int ndist = 0;
  bool finite = true, constant = true;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double v = y[i];
    if (std::isnan(v)) continue;
    const double w = off ? v - off[i] : v;
    if (!out.nobs) { y0 = v; yy0 = w; ndist = 1; }
    else {
      if (ndist == 1 && v != y0) { y1 = v; ndist = 2; }
      else if (ndist == 2 && v != y0 && v != y1) ndist = 3;
      if (w != yy0) constant = false;
    }
    ++out.nobs;
    if (!std::isfinite(w)) { finite = false; continue; }
    ymax = std::max(ymax, std::fabs(w));
    ysum += w;
    for (uword j = 0; j < up; ++j) xs[j] = X[i + j * n] * ic[j];
    for (uword k = 0; k < up; ++k) {
      pxy[k] += xs[k] * w;
      for (uword j = k; j < up; ++j) pG[j + k * up] += xs[j] * xs[k];
    }
  }
  out.two = ndist == 2;
  if (!out.nobs || !finite || constant || !(ymax > 0)) return out;
  G = arma::symmatl(G);
  // the Cholesky factor column by column, as design_rank() forms it
  arma::mat R(up, up, arma::fill::zeros);
  for (uword k = 0; k < up; ++k) {
    double d = G(k, k);
    for (uword i = 0; i < k; ++i) {
      double r = G(i, k);
      for (uword l = 0; l < i; ++l) r -= R(l, i) * R(l, k);
      r /= R(i, i);
      R(i, k) = r;
      d -= r * r;
    }
    if (!(G(k, k) > 0) || !(d >= 1e-12 * G(k, k))) return out;
    R(k, k) = std::sqrt(d);
  }
  auto solve_R = [&](arma::vec v) {
    for (uword i = 0; i < up; ++i) {
      for (uword l = 0; l < i; ++l) v[i] -= R(l, i) * v[l];
      v[i] /= R(i, i);
    }
    for (uword i = up; i-- > 0;) {
      for (uword l = i + 1; l < up; ++l) v[i] -= R(i, l) * v[l];
      v[i] /= R(i, i);
    }
    return v;
  };
  // ys = (y - offset) / max |y - offset|, least squares with one step of
  // refinement from the residuals formed from the data
  const double inv = 1 / ymax;
  arma::vec b = up ? solve_R(xy * inv) : arma::vec();
  auto residual = [&](R_xlen_t i) {
    double r = (off ? y[i] - off[i] : y[i]) * inv;
    for (uword j = 0; j < up; ++j) r -= X[i + j * n] * ic[j] * b[j];
    return r;
  };
  if (up) {
    arma::vec xr(up, arma::fill::zeros);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (std::isnan(y[i])) continue;
      const double r = residual(i);
      for (uword j = 0; j < up; ++j) xr[j] += X[i + j * n] * ic[j] * r;
    }
    b += solve_R(xr);
  }
  const double mean = ysum * inv / out.nobs;
  double ssr = 0, sst = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::isnan(y[i])) continue;
    const double r = residual(i);
    const double c = (off ? y[i] - off[i] : y[i]) * inv - mean;
    ssr += r * r;
    sst += c * c;
  }
  out.ok = ssr > 0 && ssr > 1e-18 * sst;
  return out;
}

// ---------------------------------------------------------------------------
// Packing small clusters

// Bit w T + t of a cluster's code: trait t observed in its row w.
static constexpr int max_bits = 62;

struct KeyHash {
  size_t operator()(const std::pair<int, std::uint64_t>& k) const {
    return std::hash<std::uint64_t>()(k.second * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(k.first));
  }
};

// ---------------------------------------------------------------------------
// Packed groups

// 2^k whose reciprocal is a normal number too.
static bool power_of_two(double v) {
  int e;
  return std::isfinite(v) && v > 0 && std::frexp(v, &e) == 0.5 && e > -1020 && e < 1020;
}

struct Group {
  const double* y;
  R_xlen_t m, c;
  const int* trait;
  const double* x;  // p x (m c), or nullptr for a group without covariates
};

// The groups' y, trait and x, checked against each other, T and p.
static std::vector<Group> read_groups(SEXP groups, int T, int p) {
  if (TYPEOF(groups) != VECSXP)
    refuse(msg("groups is of type ", type_name(groups), "; a list of groups is needed"));
  const R_xlen_t ng = XLENGTH(groups);
  std::vector<Group> out(static_cast<size_t>(ng));
  for (R_xlen_t g = 0; g < ng; ++g) {
    SEXP gr = VECTOR_ELT(groups, g);
    if (TYPEOF(gr) != VECSXP)
      refuse(msg("groups[[", g + 1, "]] is of type ", type_name(gr), "; a list is needed"));
    Group& G = out[g];
    SEXP y = need_elt(gr, g, "y");
    matrix_dims(y, REALSXP, group_name(g, "y"), G.m, G.c);
    G.y = REAL(y);
    G.trait = need_ints(gr, g, "trait", G.m, "m", " (the rows of y)");
    for (R_xlen_t a = 0; a < G.m; ++a)
      if (G.trait[a] < 1 || G.trait[a] > T)
        refuse(msg(group_name(g, "trait"), "[", a + 1, "] is ", G.trait[a],
                   "; traits are 1 to ", T));
    SEXP x = named(gr, "x");
    G.x = nullptr;
    if (x != R_NilValue && XLENGTH(x) > 0) {
      R_xlen_t px, nc;
      matrix_dims(x, REALSXP, group_name(g, "x"), px, nc);
      need_dims(group_name(g, "x"), px, nc, p, static_cast<double>(G.m) * G.c,
                "p x m c for the m x c y");
      G.x = REAL(x);
    }
  }
  return out;
}

}  // namespace rowpass
}  // namespace kinlik

using namespace kinlik;
using namespace kinlik::rowpass;

// kl_trait_check(Y, X, offset): for each trait (column of the n x T Y)
// list(nobs, ok, two): its observed count, whether it clearly passes the
// checks of check_traits() against the n x p design X (each column divided
// by its largest absolute value), and whether it has exactly two distinct
// values.
extern "C" SEXP kl_trait_check(SEXP Y, SEXP X, SEXP offset) {
  BEGIN_RCPP
  R_xlen_t n, T, nx, p;
  matrix_dims(Y, REALSXP, "Y", n, T);
  matrix_dims(X, REALSXP, "X", nx, p);
  if (nx != n) refuse(msg("X has ", nx, " rows but Y has ", n));
  const double* off = doubles(offset, "offset", n, true);
  std::vector<double> c(static_cast<size_t>(p), 0.0);
  for (R_xlen_t j = 0; j < p; ++j) {
    const double* xj = REAL(X) + j * n;
    double mx = 0;
    for (R_xlen_t i = 0; i < n; ++i) mx = std::max(mx, std::fabs(xj[i]));
    c[j] = std::isfinite(mx) && mx != 0 ? mx : 1;
  }
  Rcpp::IntegerVector nobs(T);
  Rcpp::LogicalVector ok(T), two(T);
  for (R_xlen_t t = 0; t < T; ++t) {
    const TraitCheck r = check_trait(REAL(Y) + t * n, REAL(X), off, c.data(), n, p);
    nobs[t] = r.nobs;
    ok[t] = r.ok;
    two[t] = r.two;
  }
  return Rcpp::List::create(Rcpp::Named("nobs") = nobs, Rcpp::Named("ok") = ok,
                            Rcpp::Named("two") = two);
  END_RCPP
}

// kl_pack_small(Y, traits, offset, X, start, kclass): the groups of
// pack_data() - clusters with the same kernel class and pattern of observed
// values, in the order of their first clusters - as list(y, x, trait,
// cluster, person) each, for data whose clusters have at most 62 values
// (rows x traits) and of which at least two have an observation; NULL
// otherwise.  Y is n x T0 (traits picks T of its columns), X n x p, start
// the first row of each of the nK clusters and n + 1, kclass the kernel
// class of each cluster.
extern "C" SEXP kl_pack_small(SEXP Y, SEXP traits, SEXP offset, SEXP X, SEXP start,
                              SEXP kclass) {
  BEGIN_RCPP
  R_xlen_t n, T0, nx, p;
  matrix_dims(Y, REALSXP, "Y", n, T0);
  matrix_dims(X, REALSXP, "X", nx, p);
  if (nx != n) refuse(msg("X has ", nx, " rows but Y has ", n));
  if (TYPEOF(traits) != INTSXP || XLENGTH(traits) < 1)
    refuse(msg("traits must be a non-empty integer vector; found type ", type_name(traits),
               " of length ", Rf_xlength(traits)));
  const R_xlen_t T = XLENGTH(traits);
  const int* tr = INTEGER(traits);
  for (R_xlen_t t = 0; t < T; ++t)
    if (tr[t] < 1 || tr[t] > T0)
      refuse(msg("traits[", t + 1, "] is ", tr[t], "; Y has ", T0, " columns"));
  const double* off = doubles(offset, "offset", n, true);
  if (TYPEOF(kclass) != INTSXP)
    refuse(msg("kclass is of type ", type_name(kclass), "; an integer vector is needed"));
  const R_xlen_t nK = XLENGTH(kclass);
  const int* st = ints(start, "start", nK + 1);
  const int* kc = ints(kclass, "kclass", nK);
  if (st[0] != 1 || st[nK] != n + 1)
    refuse(msg("start runs from ", st[0], " to ", st[nK], "; expected 1 to n + 1 = ", n + 1));
  for (R_xlen_t k = 0; k < nK; ++k)
    if (st[k + 1] < st[k])
      refuse(msg("start[", k + 2, "] = ", st[k + 1], " is below start[", k + 1, "] = ", st[k]));
  const double* y = REAL(Y);
  const double* x = REAL(X);
  auto value = [&](R_xlen_t row, R_xlen_t t) {
    const double v = y[row + (tr[t] - 1) * n];
    return off ? v - off[row] : v;
  };
  // the code of each cluster, and its group
  std::vector<int> group(static_cast<size_t>(nK), -1);
  std::vector<R_xlen_t> first;  // first cluster of each group
  std::vector<std::uint64_t> codes;
  std::vector<R_xlen_t> count;
  std::unordered_map<std::pair<int, std::uint64_t>, int, KeyHash> index;
  R_xlen_t nused = 0;
  for (R_xlen_t k = 0; k < nK; ++k) {
    const R_xlen_t size = st[k + 1] - st[k];
    if (static_cast<double>(size) * T > max_bits) return R_NilValue;
    std::uint64_t code = 0;
    for (R_xlen_t w = 0; w < size; ++w)
      for (R_xlen_t t = 0; t < T; ++t)
        if (!std::isnan(value(st[k] - 1 + w, t))) code |= std::uint64_t(1) << (w * T + t);
    if (!code) continue;
    ++nused;
    // a scan while there are few groups (twins have a handful), a hash after
    int g = -1;
    if (first.size() <= 16) {
      for (size_t h = 0; h < first.size(); ++h)
        if (codes[h] == code && kc[first[h]] == kc[k]) { g = static_cast<int>(h); break; }
    } else {
      if (index.empty())
        for (size_t h = 0; h < first.size(); ++h)
          index.emplace(std::make_pair(kc[first[h]], codes[h]), static_cast<int>(h));
      auto it = index.find(std::make_pair(kc[k], code));
      if (it != index.end()) g = it->second;
    }
    if (g < 0) {
      g = static_cast<int>(first.size());
      if (!index.empty()) index.emplace(std::make_pair(kc[k], code), g);
      first.push_back(k);
      codes.push_back(code);
      count.push_back(0);
    }
    group[k] = g;
    ++count[g];
  }
  if (nused < 2) return R_NilValue;
  const size_t ng = first.size();
  Rcpp::List out(ng);
  std::vector<Rcpp::NumericMatrix> ys(ng), xs(ng);
  std::vector<Rcpp::IntegerVector> cls(ng), persons(ng), traitv(ng);
  std::vector<R_xlen_t> fill(ng, 0);
  for (size_t g = 0; g < ng; ++g) {
    const R_xlen_t size = st[first[g] + 1] - st[first[g]];
    std::vector<int> pe, te;
    for (R_xlen_t t = 0; t < T; ++t)
      for (R_xlen_t w = 0; w < size; ++w)
        if (codes[g] >> (w * T + t) & 1U) {
          pe.push_back(static_cast<int>(w + 1));
          te.push_back(static_cast<int>(t + 1));
        }
    const R_xlen_t m = static_cast<R_xlen_t>(pe.size());
    need_room(static_cast<double>(p), static_cast<double>(m) * count[g],
              [&] { return msg("the design of group ", g + 1); });
    ys[g] = Rcpp::NumericMatrix(m, count[g]);
    xs[g] = Rcpp::NumericMatrix(p, m * count[g]);
    cls[g] = Rcpp::IntegerVector(count[g]);
    persons[g] = Rcpp::IntegerVector(pe.begin(), pe.end());
    traitv[g] = Rcpp::IntegerVector(te.begin(), te.end());
  }
  // raw pointers into the results, out of the per-cluster loop
  std::vector<double*> yp(ng), xp(ng);
  std::vector<int*> cp(ng);
  std::vector<const int*> pp(ng), tp(ng);
  std::vector<R_xlen_t> mg(ng);
  for (size_t g = 0; g < ng; ++g) {
    yp[g] = ys[g].begin(); xp[g] = xs[g].begin(); cp[g] = cls[g].begin();
    pp[g] = persons[g].begin(); tp[g] = traitv[g].begin(); mg[g] = persons[g].size();
  }
  for (R_xlen_t k = 0; k < nK; ++k) {
    const int g = group[k];
    if (g < 0) continue;
    const R_xlen_t i = fill[g]++;
    cp[g][i] = static_cast<int>(k + 1);
    const int* pe = pp[g];
    const int* te = tp[g];
    const R_xlen_t m = mg[g];
    double* yo = yp[g] + i * m;
    double* xo = xp[g] + i * m * p;
    for (R_xlen_t a = 0; a < m; ++a) {
      const R_xlen_t row = st[k] - 1 + pe[a] - 1;
      yo[a] = value(row, te[a] - 1);
      for (R_xlen_t j = 0; j < p; ++j) xo[a * p + j] = x[row + j * n];
    }
  }
  for (size_t g = 0; g < ng; ++g)
    out[g] = Rcpp::List::create(Rcpp::Named("y") = ys[g], Rcpp::Named("x") = xs[g],
                                Rcpp::Named("trait") = traitv[g],
                                Rcpp::Named("cluster") = cls[g],
                                Rcpp::Named("person") = persons[g]);
  return out;
  END_RCPP
}

// kl_pack_extent(groups, T, p): list(ymax, xmax, n) over the groups - the
// largest absolute value of each trait and covariate and the count of each
// trait - or NULL where a value is not finite (the R code then decides).
extern "C" SEXP kl_pack_extent(SEXP groups, SEXP T_, SEXP p_) {
  BEGIN_RCPP
  const int T = static_cast<int>(read_count(T_, "T"));
  const int p = static_cast<int>(read_count(p_, "p"));
  const std::vector<Group> gs = read_groups(groups, T, p);
  Rcpp::NumericVector ymax(T), xmax(p), n(T);
  for (const Group& G : gs) {
    for (R_xlen_t i = 0; i < G.c; ++i)
      for (R_xlen_t a = 0; a < G.m; ++a) {
        const double v = G.y[a + i * G.m];
        if (!std::isfinite(v)) return R_NilValue;
        double& mx = ymax[G.trait[a] - 1];
        mx = std::max(mx, std::fabs(v));
      }
    for (R_xlen_t a = 0; a < G.m; ++a) n[G.trait[a] - 1] += static_cast<double>(G.c);
    if (!G.x) continue;
    const R_xlen_t nc = G.m * G.c;
    for (R_xlen_t i = 0; i < nc; ++i)
      for (int j = 0; j < p; ++j) {
        const double v = G.x[j + i * p];
        if (!std::isfinite(v)) return R_NilValue;
        xmax[j] = std::max(xmax[j], std::fabs(v));
      }
  }
  return Rcpp::List::create(Rcpp::Named("ymax") = ymax, Rcpp::Named("xmax") = xmax,
                            Rcpp::Named("n") = n);
  END_RCPP
}

// kl_pack_spread(groups, T, p, a, b, n): the sums of pack_scales() -
// s1 = sum y / a and s2 = sum (y / a - mu)^2 per trait (mu = s1 / n), xs =
// sum (x / b)^2 per covariate and nx the columns of the designs - each
// group's sum in long double added to the total in double, as R's sum() and
// rowSums() do.
extern "C" SEXP kl_pack_spread(SEXP groups, SEXP T_, SEXP p_, SEXP a_, SEXP b_, SEXP n_) {
  BEGIN_RCPP
  const int T = static_cast<int>(read_count(T_, "T"));
  const int p = static_cast<int>(read_count(p_, "p"));
  const std::vector<Group> gs = read_groups(groups, T, p);
  const double* a = doubles(a_, "a", T, false);
  const double* b = doubles(b_, "b", p, false);
  const double* n = doubles(n_, "n", T, false);
  Rcpp::NumericVector s1(T), s2(T), xs(p);
  double nx = 0;
  // a division by a power of two is the product with its reciprocal, exactly
  std::vector<double> ia(T), ib(p);
  for (int t = 0; t < T; ++t) ia[t] = power_of_two(a[t]) ? 1 / a[t] : 0;
  for (int j = 0; j < p; ++j) ib[j] = power_of_two(b[j]) ? 1 / b[j] : 0;
  auto over = [](double v, double d, double id) { return id != 0 ? v * id : v / d; };
  // each sum in one long double in the order R's sum() of the group's rows
  // of the trait takes (column by column), or rowSums() of its design
  auto trait_sum = [](const Group& G, int t, auto term) {
    long double acc = 0;
    for (R_xlen_t i = 0; i < G.c; ++i)
      for (R_xlen_t r = 0; r < G.m; ++r)
        if (G.trait[r] == t + 1) acc += term(G.y[r + i * G.m]);
    return acc;
  };
  std::vector<bool> has(static_cast<size_t>(T));
  auto traits_of = [&](const Group& G) {
    std::fill(has.begin(), has.end(), false);
    for (R_xlen_t r = 0; r < G.m; ++r) has[G.trait[r] - 1] = true;
  };
  for (const Group& G : gs) {
    traits_of(G);
    for (int t = 0; t < T; ++t)
      if (has[t])
        s1[t] += static_cast<double>(trait_sum(G, t, [&](double v) { return over(v, a[t], ia[t]); }));
  }
  std::vector<double> mu(T);
  for (int t = 0; t < T; ++t) mu[t] = s1[t] / std::max(n[t], 1.0);
  for (const Group& G : gs) {
    traits_of(G);
    for (int t = 0; t < T; ++t)
      if (has[t])
        s2[t] += static_cast<double>(trait_sum(G, t, [&](double v) {
          const double d = over(v, a[t], ia[t]) - mu[t];
          return d * d;
        }));
    if (!G.x) continue;
    const R_xlen_t nc = G.m * G.c;
    for (int j = 0; j < p; ++j) {
      long double acc = 0;
      for (R_xlen_t i = 0; i < nc; ++i) {
        const double v = over(G.x[j + i * p], b[j], ib[j]);
        acc += v * v;
      }
      xs[j] += static_cast<double>(acc);
    }
    nx += static_cast<double>(nc);
  }
  return Rcpp::List::create(Rcpp::Named("s1") = s1, Rcpp::Named("s2") = s2,
                            Rcpp::Named("xs") = xs, Rcpp::Named("nx") = nx);
  END_RCPP
}

// kl_centre_y(groups, beta, T, p): each group's y less X beta (beta p x T,
// the coefficients of the trait of each observation), the p products of a
// value summed in long double as colSums() does; NULL for a group without
// covariates.
extern "C" SEXP kl_centre_y(SEXP groups, SEXP beta, SEXP T_, SEXP p_) {
  BEGIN_RCPP
  const int T = static_cast<int>(read_count(T_, "T"));
  const int p = static_cast<int>(read_count(p_, "p"));
  const std::vector<Group> gs = read_groups(groups, T, p);
  const double* B = doubles(beta, "beta", static_cast<R_xlen_t>(p) * T, false);
  Rcpp::List out(gs.size());
  for (size_t g = 0; g < gs.size(); ++g) {
    const Group& G = gs[g];
    if (!G.x) continue;
    SEXP yg = PROTECT(Rf_duplicate(named(VECTOR_ELT(groups, g), "y")));
    out[g] = yg;
    UNPROTECT(1);
    double* yo = REAL(yg);
    for (R_xlen_t i = 0; i < G.c; ++i)
      for (R_xlen_t r = 0; r < G.m; ++r) {
        const double* bt = B + static_cast<R_xlen_t>(G.trait[r] - 1) * p;
        const double* xc = G.x + (i * G.m + r) * p;
        long double s = 0;
        for (int j = 0; j < p; ++j) s += xc[j] * bt[j];
        yo[r + i * G.m] -= static_cast<double>(s);
      }
  }
  return out;
  END_RCPP
}

// kl_sorted_runs(id): for ids in non-decreasing order (a double or integer
// vector without NA) list(fid, first): the cluster of each row, numbered by
// the runs of equal ids, and the first row of each run; NULL for ids out of
// order, or held unexpanded (ALTREP) and longer than this code expands (the
// R code hashes them).
extern "C" SEXP kl_sorted_runs(SEXP id) {
  BEGIN_RCPP
  if (TYPEOF(id) != REALSXP && TYPEOF(id) != INTSXP)
    refuse(msg("id is of type ", type_name(id), "; a double or integer vector is needed"));
  const R_xlen_t n = XLENGTH(id);
  if (n > 2147483647 ||
      (ALTREP(id) && DATAPTR_OR_NULL(id) == nullptr && static_cast<double>(n) > free_cells))
    return R_NilValue;
  Rcpp::IntegerVector fid(n);
  std::vector<int> first;
  auto runs = [&](auto v, auto missing) {
    int k = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (missing(v[i]) || (i && v[i] < v[i - 1])) return false;
      if (!i || v[i] != v[i - 1]) { ++k; first.push_back(static_cast<int>(i + 1)); }
      fid[i] = k;
    }
    return true;
  };
  const bool ok = TYPEOF(id) == REALSXP
                      ? runs(REAL(id), [](double v) { return std::isnan(v); })
                      : runs(INTEGER(id), [](int v) { return v == NA_INTEGER; });
  if (!ok) return R_NilValue;
  return Rcpp::List::create(Rcpp::Named("fid") = fid,
                            Rcpp::Named("first") = Rcpp::IntegerVector(first.begin(), first.end()));
  END_RCPP
}

// kl_twin_zygosity(zyg, table, nmz, fid, nK): the zygosity of each of the
// nK pairs, 1 (MZ) or 2 (DZ), from the zygosity of each row - a character
// vector matched by its strings against the labels `table` (MZ labels
// first, nmz of them), or a factor's codes read through `table`, the label
// of each level (NA: neither) - with fid the pair of each row.  NULL where a
// row has no label, a pair two zygosities or more than two rows, or a string
// is not one of the labels' own strings (the R code then matches, and
// words the refusal).
extern "C" SEXP kl_twin_zygosity(SEXP zyg, SEXP table, SEXP nmz, SEXP fid, SEXP nK_) {
  BEGIN_RCPP
  const R_xlen_t nK = static_cast<R_xlen_t>(read_count(nK_, "nK"));
  const long long nm = read_count(nmz, "nmz");
  const R_xlen_t n = Rf_xlength(zyg);
  const int* f = ints(fid, "fid", n);
  const bool strings = TYPEOF(zyg) == STRSXP;
  if (!strings && TYPEOF(zyg) != INTSXP)
    refuse(msg("zyg is of type ", type_name(zyg), "; a character vector or factor codes are needed"));
  if (strings && TYPEOF(table) != STRSXP)
    refuse(msg("table is of type ", type_name(table), "; the labels (character) are needed"));
  if (!strings && TYPEOF(table) != INTSXP)
    refuse(msg("table is of type ", type_name(table), "; the label of each level (integer) is needed"));
  const R_xlen_t nt = XLENGTH(table);
  if (!strings) check_expansion(zyg, [] { return std::string("zyg"); });
  Rcpp::IntegerVector zc(nK);
  std::vector<unsigned char> rows(static_cast<size_t>(nK), 0);
  SEXP last = nullptr;
  int last_code = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    int code = 0;  // the label's position, from 1; 0: none
    if (strings) {
      SEXP s = STRING_ELT(zyg, i);
      if (s == last) code = last_code;
      else {
        for (R_xlen_t j = 0; j < nt && !code; ++j)
          if (STRING_ELT(table, j) == s && s != NA_STRING) code = static_cast<int>(j + 1);
        last = s;
        last_code = code;
      }
    } else {
      const int lv = INTEGER(zyg)[i];
      if (lv >= 1 && lv <= nt && INTEGER(table)[lv - 1] != NA_INTEGER) code = INTEGER(table)[lv - 1];
    }
    if (code < 1 || code > nt) return R_NilValue;
    const int z = code <= nm ? 1 : 2;
    const int k = f[i];
    if (k < 1 || k > nK) refuse(msg("fid[", i + 1, "] is ", k, "; pairs are 1 to ", nK));
    if (rows[k - 1] == 2) return R_NilValue;
    if (rows[k - 1] && zc[k - 1] != z) return R_NilValue;
    zc[k - 1] = z;
    ++rows[k - 1];
  }
  for (R_xlen_t k = 0; k < nK; ++k)
    if (!rows[k]) refuse(msg("pair ", k + 1, " has no row in fid"));
  return zc;
  END_RCPP
}

// kl_group_pairs(start, g, Y, zyg): the twin pairs that tell the components
// of each group apart - pairs of two rows, both measured (row i measured
// where Y[i, g[i]] is not NA) and in the same group - counted by group and
// zygosity, a G x 2 integer matrix (columns MZ and DZ; a pair of another
// label is not counted).  start: the first row of each of the nK pairs and
// nrow(Y) + 1; g: each row's group (1..G or NA); zyg: each pair's zygosity.
extern "C" SEXP kl_group_pairs(SEXP start, SEXP g_, SEXP Y, SEXP zyg) {
  BEGIN_RCPP
  R_xlen_t n = 0, G = 0;
  matrix_dims(Y, REALSXP, "Y", n, G);
  if (TYPEOF(zyg) != STRSXP)
    refuse(msg("zyg is of type ", type_name(zyg), "; a character vector is needed"));
  const R_xlen_t nK = XLENGTH(zyg);
  const int* st = ints(start, "start", nK + 1);
  const int* g = ints(g_, "g", n);
  if (st[nK] != n + 1) refuse(msg("start[", nK + 1, "] is ", st[nK], "; expected ", n + 1));
  const double* y = REAL(Y);
  Rcpp::IntegerMatrix out(static_cast<int>(G), 2);
  for (R_xlen_t k = 0; k < nK; ++k) {
    const int a = st[k], b = st[k + 1];
    if (a < 1 || b < a || b > n + 1)
      refuse(msg("start[", k + 1, "] and start[", k + 2, "] are ", a, " and ", b,
                 "; rows run from 1 to ", n, " in order"));
    if (b - a != 2) continue;
    const int ga = g[a - 1], gb = g[a];
    if (ga == NA_INTEGER || gb == NA_INTEGER || ga != gb) continue;
    if (ga < 1 || ga > G) refuse(msg("g[", a, "] is ", ga, "; groups are 1 to ", G));
    const R_xlen_t col = static_cast<R_xlen_t>(ga - 1) * n;
    if (ISNAN(y[col + a - 1]) || ISNAN(y[col + a])) continue;
    SEXP z = STRING_ELT(zyg, k);
    const int zc = z == NA_STRING ? -1 : !std::strcmp(CHAR(z), "MZ") ? 0 :
                   !std::strcmp(CHAR(z), "DZ") ? 1 : -1;
    if (zc >= 0) ++out(ga - 1, zc);
  }
  return out;
  END_RCPP
}

// code[i], refused unless NA or 1..nl.
static int code_at(const int* code, R_xlen_t i, R_xlen_t nl) {
  const int c = code[i];
  if (c != NA_INTEGER && (c < 1 || c > nl))
    refuse(msg("code[", i + 1, "] is ", c, "; codes are 1 to ", nl));
  return c;
}

// kl_group_codes(y, code, nl): of a grouping factor's codes (1..nl or NA)
// and one trait's n values y, list(count, missing) - the measured rows (y
// not NA) of each code, and the measured rows (from 1) without a code.
extern "C" SEXP kl_group_codes(SEXP y_, SEXP code_, SEXP nl_) {
  BEGIN_RCPP
  const R_xlen_t n = Rf_xlength(y_);
  const double* y = doubles(y_, "y", n, false);
  const int* code = ints(code_, "code", n);
  const long long nl = read_count(nl_, "nl");
  Rcpp::IntegerVector count(nl);
  std::vector<int> miss;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ISNAN(y[i])) continue;
    const int c = code_at(code, i, nl);
    if (c == NA_INTEGER) miss.push_back(static_cast<int>(i + 1));
    else ++count[c - 1];
  }
  return Rcpp::List::create(Rcpp::Named("count") = count,
                            Rcpp::Named("missing") = Rcpp::IntegerVector(miss.begin(), miss.end()));
  END_RCPP
}

// kl_group_split(y, code, map): one trait split into one column per group.
// map[c] is the group (1..G, or NA: not a group of the fit) of code c; g[i]
// = map[code[i]] is each row's group, and the n x G matrix Y has y[i] in
// column g[i] of row i and NA elsewhere (a row without a group is NA
// throughout).  list(Y, g, bad): bad is the first measured row (from 1)
// whose code has no group, 0 if none.
extern "C" SEXP kl_group_split(SEXP y_, SEXP code_, SEXP map_) {
  BEGIN_RCPP
  const R_xlen_t n = Rf_xlength(y_);
  const double* y = doubles(y_, "y", n, false);
  const int* code = ints(code_, "code", n);
  if (TYPEOF(map_) != INTSXP)
    refuse(msg("map is of type ", type_name(map_), "; an integer vector is needed"));
  const R_xlen_t nl = XLENGTH(map_);
  const int* map = INTEGER(map_);
  int G = 0;
  for (R_xlen_t c = 0; c < nl; ++c) {
    if (map[c] == NA_INTEGER) continue;
    if (map[c] < 1) refuse(msg("map[", c + 1, "] is ", map[c], "; groups are numbered from 1"));
    G = std::max(G, map[c]);
  }
  if (static_cast<double>(n) * static_cast<double>(G) > max_cells)
    refuse(msg("y has ", n, " values in ", G, " groups, more than 2147483647 cells; split the data"));
  Rcpp::NumericMatrix Y(static_cast<int>(n), G);
  Rcpp::IntegerVector g(n);
  double* o = Y.begin();
  std::fill(o, o + n * static_cast<R_xlen_t>(G), NA_REAL);
  int bad = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int c = code_at(code, i, nl);
    const int gi = c == NA_INTEGER ? NA_INTEGER : map[c - 1];
    g[i] = gi;
    if (gi == NA_INTEGER) {
      if (c != NA_INTEGER && !ISNAN(y[i]) && !bad) bad = static_cast<int>(i + 1);
      continue;
    }
    o[i + static_cast<R_xlen_t>(gi - 1) * n] = y[i];
  }
  return Rcpp::List::create(Rcpp::Named("Y") = Y, Rcpp::Named("g") = g, Rcpp::Named("bad") = bad);
  END_RCPP
}
