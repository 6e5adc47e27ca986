# The help topic ?kinlik_parallel: where the work of an analysis runs (one
# fit on the evaluator's threads, many fits on the user's future plan), with
# the plans of a cluster of hosts and of a scheduler.

#' Parallel computing in kinlik
#'
#' Where the work of an analysis runs, and how to choose it.
#'
#' @section One fit:
#' A fit (\code{\link{kinFit}}) runs in this R process.  Its
#' log-likelihood and derivatives are sums over independent clusters, which
#' the compiled evaluator spreads over threads (\code{options(kinlik.threads
#' = n)}, or the environment variable \code{KINLIK_THREADS}).  One
#' evaluation of 200,000 twin
#' pairs takes a few milliseconds, less than sending the parameters to
#' another process and the sums back, so a single fit gains nothing from
#' other processes.  The argument \code{cl} of \code{kinFit()} is
#' deprecated: it is ignored with a warning.
#'
#' @section Many fits:
#' An analysis of many independent fits -- the models of
#' \code{\link{kinModels}}, the chunks of traits of \code{\link{kinScan}} --
#' runs them through the \pkg{future} framework, on the plan the user sets
#' with \code{future::plan()} (the package sets none).  The default plan is
#' sequential: everything runs in this process, and neither \pkg{future}
#' nor \pkg{future.apply} is needed.  With another plan,
#' \pkg{future.apply} must be installed.  The results are the same for
#' every plan: each piece gets its data through its arguments and, where
#' it draws random numbers, its own L'Ecuyer-CMRG stream chosen before
#' anything is sent.  On a worker the evaluator runs one thread (the
#' workers are the parallelism), and a worker whose kinlik is not this
#' session's build (another version, or other R code) is refused with an
#' error that names it.  The profile ends of \code{confint()} of a one-trait
#' fit whose clusters are all evaluated from their groups' summed statistics
#' (twins, small families) take milliseconds and are computed in this process
#' whatever the plan; the pieces of \code{kinModels()} are sent only the
#' statistics of such groups, not their values.
#'
#' @section Plans:
#' \describe{
#'   \item{this machine}{\code{future::plan(future::multisession, workers =
#'     4)} starts 4 background R sessions.}
#'   \item{a cluster of hosts}{\code{future::plan(future::cluster, workers =
#'     c("host1", "host2", "host2"))} starts one R session per name (two on
#'     host2) over \code{ssh}, which must log in without a password; kinlik
#'     must be installed on every host, at the same version and build as
#'     here.  A cluster made by \code{parallel::makeCluster()} can be given
#'     as \code{workers}.}
#'   \item{a scheduler}{\code{future::plan(future.batchtools::batchtools_slurm,
#'     template = "slurm.tmpl", resources = list(walltime = 3600, memory =
#'     4000))} sends every piece as a job of a Slurm cluster (templates for
#'     SGE, LSF, PBS/Torque and others ship with \pkg{future.batchtools});
#'     \code{future::plan(future.mirai::mirai_cluster)} uses the daemons of
#'     \pkg{mirai}, started locally or on remote hosts by
#'     \code{mirai::daemons()}.  A job of a scheduler starts in a new R
#'     session, so a piece has to be worth more than that start: a scan of
#'     many traits, or models of large data.}
#' }
#' \code{future::plan(future::sequential)} goes back to this process.
#'
#' @name kinlik_parallel
#' @aliases kinlik_parallel
#' @seealso \code{\link{kinModels}}, \code{\link{kinScan}}, the vignettes of
#'   \pkg{future}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.1, E = 0.4, seed = 7)
#' \donttest{
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   m <- kinModels(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#'   future::plan(old)
#'   m
#' }
#' }
#' \dontrun{
#' # two hosts reached by ssh, with kinlik installed on both
#' future::plan(future::cluster, workers = c("node1", "node2"))
#' # a Slurm cluster, one job per piece
#' future::plan(future.batchtools::batchtools_slurm, template = "slurm.tmpl")
#' }
NULL
