# Evaluation of the liability-threshold (ordinal) log-likelihood and its
# derivatives over packed groups of clusters, the counterpart of
# packed_eval() for binary and ordinal traits.
#
# Observation a of a cluster is category y of its trait t when its latent
# liability lies in (tau_t[y - 1], tau_t[y]] (tau_t[0] = -Inf, tau_t[K] =
# Inf).  Liabilities are normal with mean X beta and covariance
# V[a, b] = sum_j Sigma_j[t_a, t_b] K_j[a, b], as in the Gaussian model.  How
# the scale is identified (total variance 1, or E fixed) is the caller's
# parametrisation; here beta, Sigma_j and the thresholds are free.
#
# Parameters, in the order of gradient and Hessian: beta column-major, the
# lower triangle of each Sigma_j column-major (as packed_eval()), then the
# thresholds of trait 1, trait 2, ...

# Clusters of three or more liabilities call mvtnorm's compiled lattice rule,
# which needs mvtnorm's namespace loaded.
#' @importFrom mvtnorm pmvnorm
NULL

# ordinal_eval(groups, beta, sigma, thresholds, what = 2L, nclusters = 0L,
#              pairwise = FALSE)
#
#   groups      list of groups, each a list with
#                 y        integer m x c, the category (1..K_t) of each
#                          observation, one column per cluster
#                 x        double p x (m c), as in packed_eval()
#                 trait    integer m, trait (1..T) of each observation
#                 kern     list of J symmetric double m x m kernels
#                 cluster  integer c, the cluster (1..nclusters) of each column
#                 w        optional, numeric c: the number of identical
#                          clusters each column stands for (>= 0, not
#                          necessarily whole); the log-likelihood, gradient and
#                          Hessian count a column w times, and its cluster's
#                          score column gets w times its score
#                 yc, xc, traitc  optional (joint models): the mc Gaussian
#                          values of each cluster (double mc x c), their
#                          covariates (p x (mc c)) and traits (mc); kern is
#                          then over all mc + m values, the Gaussian ones
#                          first, and the group gives log P(categories |
#                          Gaussian values), the ordinal values' probability
#                          under their conditional normal law (the Gaussian
#                          values' own likelihood is packed_eval()'s)
#   beta        double p x T (a plain vector is one trait)
#   sigma       list of J double T x T matrices; lower triangles are read
#   thresholds  list of T strictly increasing double vectors, K_t - 1 >= 1
#               thresholds of trait t (empty for a trait that has only
#               Gaussian values)
#   what        0 log-likelihood, 1 + gradient, 2 + Hessian, 3 + scores
#   nclusters   columns of the scores; with what < 3, 0 leaves the cluster
#               indices unbounded
#   pairwise    FALSE: the likelihood of each cluster; TRUE: the pairwise
#               (composite) log-likelihood, the sum over all pairs of a
#               cluster of their bivariate log-probabilities, and the
#               univariate one of a cluster of one
#
# Clusters of one or two observations, and all pairs, are exact to rounding,
# with analytic gradient and Hessian.  A cluster of three or more (without
# pairwise) is integrated by mvtnorm's randomised lattice rule from a fixed
# seed (the session's random number state is left as it was): its gradient
# comes from analytic identities over lower-dimensional probabilities, and
# its Hessian contribution is minus the outer product of its score.
#
# Returns list(loglik, gradient, hessian, scores, error, singular,
# approximate), the parts not asked for NULL.  error is the sum over clusters
# of w times the lattice rule's error estimate relative to the cluster's
# probability, a first-order bound on the error of loglik as far as those
# estimates hold (they are the rule's "99%" estimates, which a single fixed
# seed can exceed a few times over); 0 when every cluster is exact.
# approximate is TRUE when some cluster went by the lattice rule, so that the
# gradient carries that rule's relative error and the Hessian is partly an
# outer-product approximation.  Such a cluster of m costs one m-dimensional
# and, with the gradient, 2m (m-1)- and up to 2 m (m - 1) (m-2)-dimensional
# lattice integrals (1- and 2-dimensional ones are exact): a few
# milliseconds a family of 4, a tenth of a second one of 6 to 8 (the
# gradient's integrals get a fifth of the probability's budget, src/mvn.cpp);
# pairwise = TRUE is the route for large pedigrees.  A V that is not positive
# definite (pairwise: a 2 x 2 block of V) gives singular = TRUE, loglik =
# -Inf and NaN derivatives; so does a cluster whose probability is 0 in
# double precision, with singular = FALSE.  Nothing is coerced: arguments
# are checked in the compiled code and a malformed one is an error naming
# the argument, the group and the element (from 1).
ordinal_eval <- function(groups, beta, sigma, thresholds, what = 2L, nclusters = 0L,
                         pairwise = FALSE)
  .Call("kl_ordinal_eval", groups, beta, sigma, thresholds, what, nclusters, pairwise,
        PACKAGE = "kinlik")

# ordinal_logp(groups, beta, sigma, thresholds): the log-probability of
# every column of every group (the likelihood of each cluster, not summed),
# as a list of vectors, one per group; -Inf for a probability 0 in double
# precision, NaN for a group whose covariance is not positive definite.
# Multiplicities are not applied.  For predictions: the probability of a
# category given the rest of the cluster is the ratio of two of these.
ordinal_logp <- function(groups, beta, sigma, thresholds)
  .Call("kl_ordinal_logp", groups, beta, sigma, thresholds, PACKAGE = "kinlik")
