# Reporting fits of binary and ordinal traits ("kinOrdinal", a "kinFit"
# whose traits include liability-threshold ones): coefficients on either
# scale, the thresholds, print and summary, the polychoric correlations of
# twins, observed and expected category frequencies, predicted category
# probabilities, simulation and the tidy table.

check_scale <- function(scale) match.arg(scale, c("fitted", "total"))

#' Coefficients and covariance of a fit with binary or ordinal traits
#'
#' A binary or ordinal trait is modelled through a normal liability cut at
#' thresholds, and the scale of the liability is set by fixing its E
#' component at 1 (and its intercept at 0: the thresholds take its place).
#' \code{scale = "fitted"} gives the parameters on that scale, the one
#' \code{fixed =}, \code{start =} and \code{confint()} use;
#' \code{scale = "total"} divides them by the total variance of the
#' liability, \code{v = A + C + E} (or the sum of the model's components):
#' components by \code{v}, so that they are the proportions of the
#' liability's variance and add up to 1, thresholds and coefficients by
#' \code{sqrt(v)} (z-scores of the liability).  Gaussian traits of a joint
#' model keep their scale; covariances between traits are divided by the
#' standard deviations of both.  The covariance on the total scale is the
#' delta-method one; E, fixed on the fitted scale, has a standard error on
#' the total scale (it is one minus the others).
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal
#'   traits.
#' @param scale \code{"fitted"} or \code{"total"}.
#' @param ... unused.
#' @return A named vector, or a matrix for \code{vcov}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' fit <- kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' coef(fit)
#' coef(fit, scale = "total")
#' sqrt(diag(vcov(fit, scale = "total")))
#' @name coef.kinOrdinal
NULL

#' @rdname coef.kinOrdinal
#' @export
coef.kinOrdinal <- function(object, scale = c("fitted", "total"), ...) {
  if (check_scale(scale) == "fitted") return(object$coefficients)
  ordinal_standardized(object)$theta
}

#' @rdname coef.kinOrdinal
#' @export
vcov.kinOrdinal <- function(object, scale = c("fitted", "total"), ...) {
  if (check_scale(scale) == "fitted") return(NextMethod())
  ordinal_standardized(object)$vcov
}
