// mvn.h: rectangle probabilities of three or more correlated standard normal
// variables, and the gradient of such a probability, for the ordinal
// evaluator's clusters beyond pairs.
//
// The probabilities of three or more dimensions come from mvtnorm's compiled
// randomised lattice rule (Genz's separation of variables), with its error
// estimate; one and two dimensions are exact (bvn.h).  The gradient follows
// from two identities of the normal density, so that it needs only
// probabilities of lower dimension:
//   dP/dB_i = phi(B_i) P_{d-1}(rest | z_i = B_i)      (and -phi(A_i) ... for A_i),
//   dP/dR_ij = sum over the corners (c_i, c_j) of the (i, j) rectangle of
//              +-phi2(c_i, c_j; R_ij) P_{d-2}(rest | z_i = c_i, z_j = c_j)
// (the second is Plackett's 1954 identity dphi_d/dR_ij = d^2 phi_d / dz_i dz_j,
// integrated over the rectangle), the conditional laws being the usual
// normal ones.
#ifndef KINLIK_MVN_H
#define KINLIK_MVN_H

#include "kinlik.h"

#include <vector>

namespace kinlik {
namespace mvn {

// The lattice rule draws its random shifts from R's generator.  A Stream
// starts every probability from one fixed seed, so that equal arguments give
// equal values (a fitter's line search compares them), and on leaving scope
// it puts back the caller's generator state, or its absence.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  void start();  // before each call of the rule

 private:
  SEXP saved_ = R_NilValue, fixed_ = R_NilValue;
  bool had_ = false;
};

struct Prob {
  double p = 0.0;    // the probability
  double err = 0.0;  // its estimated absolute error (0: exact to rounding)
};

// P(A < Z <= B) for Z ~ N(0, R), R a d x d correlation matrix (column-major,
// positive definite); limits may be infinite.  `stream` may be null when
// d <= 2.  `rel` is the relative accuracy asked of the lattice rule, which
// spends at most `points` integrand values per dimension on it.
Prob rect(int d, const double* A, const double* B, const double* R, Stream* stream, double rel,
          int points, Interrupts* ints = nullptr);

// The probability and, with `derivatives`, its derivatives with respect to
// A (d), B (d) and the correlations R_ij, i > j, in column-major order of the
// strict lower triangle; derivatives with respect to infinite limits are 0.
struct Gradient {
  Prob value;
  std::vector<double> gA, gB, gR;
};
// Each call of the lattice rule is counted in `ints`, which looks for a
// user interrupt now and then.
void evaluate(int d, const double* A, const double* B, const double* R, bool derivatives,
              Stream& stream, Interrupts& ints, Gradient& out);

}  // namespace mvn
}  // namespace kinlik

#endif
