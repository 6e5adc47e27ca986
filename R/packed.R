# Evaluation of the multivariate log-likelihood and its derivatives over
# packed groups of clusters (see pack_data()): clusters that share their
# kernels and their pattern of observed values share one covariance matrix,
# so one factorisation serves the whole group.  The gradient, Hessian and
# scores are over theta in the order of the layout (layout.R).

# packed_eval(groups, beta, sigma, what = 2L, nclusters = 0L)
#
#   groups     list of groups, each a list with
#                y        double m x c, one column per cluster of the group
#                x        double p x (m c): column (i - 1) m + a holds the
#                         covariates of observation a of the i-th cluster
#                trait    integer m, trait (1..T) of each observation
#                kern     list of J symmetric double m x m kernels (an
#                         asymmetry of round-off size, up to 1e-8 of the
#                         largest entry, is averaged away; more is refused)
#                cluster  integer c, the cluster (1..nclusters) of each column
#                kdiag    optional, only where m = 1: double J x c, the kernel
#                         values of every column (column i has kernels
#                         kdiag[, i]); kern is then not read.  This serves
#                         observations rotated by the eigenvectors of one
#                         relationship matrix: each is a "cluster" of size 1
#                         with kernels (lambda_i, 1), and all of them may carry
#                         the index of the one real cluster, whose score column
#                         then sums their scores.
#   beta       double p x T (a plain vector is one trait)
#   sigma      list of J double T x T matrices; only their lower triangles
#              are read
#   what       0 log-likelihood, 1 + gradient, 2 + Hessian, 3 + scores
#   nclusters  columns of the scores; with what < 3, 0 leaves the cluster
#              indices unbounded
#
# Returns list(loglik, gradient (P), hessian (P x P), scores (P x nclusters),
# singular), the parts not asked for NULL.  A V that is not positive definite
# gives singular = TRUE, loglik = -Inf and NaN derivatives.  Nothing is
# coerced: every argument is checked in the compiled code (types, sizes,
# trait and cluster indices, finite values) and a malformed one is an error
# naming the argument, the group (from 1) and the sizes found and expected.
packed_eval <- function(groups, beta, sigma, what = 2L, nclusters = 0L)
  .Call("kl_packed_eval", groups, beta, sigma, what, nclusters, PACKAGE = "kinlik")
