# Evaluation of the log-likelihood and its derivatives over packed groups
# (pack.R), in this process.  Clusters are independent, so every quantity is
# a sum over them: the compiled evaluator spreads the groups over its own
# threads (options(kinlik.threads)), and groups of the relationship-matrix
# route are added here.  One evaluation of 200,000 twin pairs takes a few
# milliseconds, less than a round trip to another process would cost; many
# fits at once go through kin_map() (future.R) instead.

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

# The sums of two evaluations of disjoint groups; a singular one makes the
# whole singular.
add_sums <- function(a, b) {
  out <- a
  for (nm in c("loglik", "gradient", "hessian", "scores", "A", "dA", "d2A"))
    if (!is.null(a[[nm]])) out[[nm]] <- a[[nm]] + b[[nm]]
  out$singular <- isTRUE(a$singular) || isTRUE(b$singular)
  if (out$singular) {
    out$loglik <- -Inf
    if (!is.null(out$gradient)) out$gradient[] <- NaN
    if (!is.null(out$hessian)) out$hessian[] <- NaN
  }
  out
}

# An evaluator over packed groups (pack_data()): eval(beta, sigma, what)
# gives the log-likelihood and, by `what`, its gradient (1), Hessian (2) and
# per-cluster scores (3), summed over all clusters; close() has nothing to
# free and is there for the fitter's on.exit().  A pack from
# evaluation_pack() (scaled.R) has groups of statistics, `raw()` (all groups
# as values, for the scores) and `shift`, the coefficients its outcomes are
# centred by: the evaluator is called with the coefficients of the data and
# evaluates the groups at beta - shift.  Every evaluation runs on the
# threads of eval_threads(control) (threads.R).
make_pack_evaluator <- function(pack, control = list()) {
  ev <- pack_evaluator(pack)
  shift <- if (is.null(pack$shift)) 0 else pack$shift
  nth <- eval_threads(control)
  inner <- ev$eval
  ev$eval <- function(beta, sigma, what = 2L)
    with_threads(nth, inner, beta - shift, sigma, what)
  ev
}

pack_evaluator <- function(pack) {
  nK <- pack$nclusters
  band <- vapply(pack$groups, is_band_group, logical(1))
  dense <- pack$groups[!band]
  raw <- pack$raw
  # groups of the relationship-matrix route are evaluated here (a few band
  # solves each) and added to the sums of the others
  bms <- lapply(pack$groups[band], band_model)
  list(eval = function(beta, sigma, what = 2L) {
         groups <- if (what == 3L && !is.null(raw)) raw()[!band] else dense
         out <- packed_eval(groups, beta, sigma, what, nK)
         for (bm in bms) out <- add_sums(out, band_eval(bm, beta, sigma, what, nK))
         out
       },
       close = function() invisible(NULL), workers = 1L)
}
