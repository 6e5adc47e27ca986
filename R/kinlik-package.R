# Package-level documentation and the load hook.
#
# The compiled entry points are found by symbol name through useDynLib(kinlik);
# importing from Rcpp makes R load Rcpp's shared library, whose registered
# routines the compiled code looks up on first use, before ours.

#' kinlik: variance-component likelihoods for family and twin data
#'
#' Gaussian variance-component models for clustered data (twin pairs,
#' nuclear families, pedigrees, any grouping): within a cluster the trait
#' values are jointly normal with mean \code{X \%*\% beta} and covariance
#' \code{sum_j sigma_j K_j}, a sum of kernel matrices (additive-genetic
#' relationship, shared environment, identity) scaled by variance components.
#'
#' The usual route from a data frame to answers:
#' \enumerate{
#'   \item \code{\link{kinData}} builds the per-cluster outcomes, designs and
#'     kernels from a long data frame (twins by zygosity, families by a
#'     kinship matrix);
#'   \item \code{\link{kinFit}} fits the coefficients and variance components
#'     by maximum likelihood (Newton-Raphson with the analytic gradient and
#'     Hessian), for one trait or for two traits with their genetic and
#'     environmental correlations; it can spread the work over a
#'     \pkg{parallel} cluster;
#'   \item \code{summary}, \code{coef}, \code{vcov}, \code{logLik},
#'     \code{AIC}, \code{BIC}, \code{anova} and \code{\link{heritability}}
#'     report the fit;
#'   \item \code{\link{kinPath}} fits a path model to the estimated
#'     components.
#' }
#' The compiled engine is reached through \code{\link{computeLL}},
#' \code{\link{computeDeriv}}, \code{\link{getDelta}},
#' \code{\link{computeDelta}}, \code{\link{computeThetaV}},
#' \code{\link{computeQstar}} and \code{\link{computeInterval}}.
#' \code{\link{simTwins}} simulates twin data with known components.
#'
#' @keywords internal
#' @useDynLib kinlik
#' @importFrom Rcpp evalCpp
#' @importFrom stats anova coef vcov logLik nobs confint profile fitted residuals predict
#'   simulate update formula terms model.frame model.matrix df.residual sigma
"_PACKAGE"
