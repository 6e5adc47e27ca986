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
#' relationship, dominance, shared environment, identity) scaled by variance
#' components; for several traits, one covariance matrix per component.
#'
#' The usual route from a data frame to answers:
#' \enumerate{
#'   \item \code{\link{kinData}} builds the per-cluster outcomes, designs and
#'     kernels from a data frame (twins by zygosity, one row per twin or per
#'     pair with \code{wide =}; families by a kinship, relationship or
#'     dominance matrix);
#'   \item \code{\link{kinFit}} fits the coefficients and variance components
#'     by maximum likelihood (Newton-Raphson with the analytic gradient and
#'     Hessian), for one trait or jointly for any number of traits with their
#'     genetic and environmental correlations, the component matrices kept
#'     positive semi-definite; it can spread the work over a \pkg{parallel}
#'     cluster; \code{\link{kinModels}} fits the family ACE (or ADE), AE, CE,
#'     E in one table;
#'   \item \code{summary}, \code{coef}, \code{vcov}, \code{logLik},
#'     \code{AIC}, \code{BIC}, \code{anova} (boundary-corrected tests),
#'     \code{\link[=confint.kinFit]{confint}} (profile-likelihood intervals) and
#'     \code{\link{heritability}} report the fit, and it answers the model
#'     generics of \code{lm} and \code{lmer} (\code{fitted},
#'     \code{predict}, \code{\link{fixef}}, \code{\link{ranef}},
#'     \code{\link{VarCorr}}, \code{simulate}, \code{update},
#'     \code{drop1}, ...);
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
