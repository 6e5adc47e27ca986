# Path models on the estimated components: the fitted coefficients and
# component covariances are packed into a delta vector, which a two-level
# path model is fitted to by weighted least squares over alternative
# covariance sets (computeDelta, computeThetaV, computeQstar).

#' Delta vector of a fitted model
#'
#' Packs the estimates of a fit (coefficients, then the component
#' covariance matrices of the traits) with \code{\link{getDelta}}, and gives
#' the variances of its entries from \code{vcov}.  For one trait the vector
#' is the coefficients followed by the variance components; for two traits
#' it is trait 1's coefficients and variances, trait 2's, then the
#' cross-trait covariances, the order of \code{coef()}.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @return The delta vector, an \code{L x 1} matrix with row names, with an
#'   attribute \code{"variance"} holding the variances of the entries.
#' @examples
#' tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, seed = 5)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' kinDelta(fit)
#' @export
kinDelta <- function(object) {
  if (inherits(object, "kinFitBivariate")) {
    f <- object$fits
    coefMat <- rbind(f[[1L]]$beta, f[[2L]]$beta)
    covList <- lapply(seq_along(object$components), function(j)
      matrix(c(f[[1L]]$sigma[j], object$cross[j], object$cross[j], f[[2L]]$sigma[j]), 2L, 2L))
  } else if (inherits(object, "kinFit")) {
    coefMat <- matrix(object$beta, 1L)
    covList <- lapply(object$sigma, function(s) matrix(s, 1L, 1L))
  } else {
    stop("'object' must be a fit from kinFit()", call. = FALSE)
  }
  d <- getDelta(coefMat, unname(covList))
  rownames(d) <- names(object$coefficients)
  attr(d, "variance") <- stats::setNames(diag(object$vcov), names(object$coefficients))
  d
}

#' Fit a path model to estimated variance components
#'
#' Fits a target delta vector \code{t} -- the estimates of a fit, or any
#' vector in the layout of \code{\link{getDelta}} -- by the delta vector
#' \code{b} of a two-level path model (\code{\link{computeDelta}}) with a
#' base covariance set plus a weighted least-squares combination of the
#' changes that alternative covariance sets cause:
#' \deqn{t \approx b + A\theta,}{t ~ b + A theta,}
#' where column \code{i} of \code{A} is the delta vector with set
#' \code{i + 1} minus \code{b}.  \code{theta} comes from
#' \code{\link{computeThetaV}}, the weighted residual sum of squares
#' \code{Qstar} from \code{\link{computeQstar}}.
#'
#' With the default weights for a fit, the inverse variances of the
#' estimates, \code{Qstar} is a weighted distance between the estimates and
#' the closest path model of the family; rows with zero weight (parameters
#' held at a bound, or without variance) do not count.
#'
#' @param target a fit from \code{\link{kinFit}} (its \code{\link{kinDelta}}
#'   is used), or a delta vector (numeric vector or one-column matrix).
#' @inheritParams computeThetaV
#' @param weights the weights of the rows of the delta vector; for a fit the
#'   default is the inverse variances of the estimates (0 where the variance
#'   is 0), otherwise all 1.
#' @return An object of class \code{"kinPath"}: a list with \code{thetaV}
#'   (named by set), \code{Qstar}, \code{df} (rows with positive weight minus
#'   the number of coefficients), \code{target}, \code{base} (the base delta
#'   vector), \code{Amat}, \code{fitted}, \code{residuals} and
#'   \code{weights}.
#' @seealso \code{\link{computeDelta}}, \code{\link{kinDelta}}.
#' @examples
#' # one trait, intercept only, components A, C, E.  Path model: no inner
#' # quantities act (innerPath 0, loadings 0), so the delta vector is
#' # (outerCoef, outerCov_A, outerCov_C, outerCov_E).  The base set has
#' # A = C = E = 0; set 2 adds one unit of A, set 3 one of C, set 4 one of E,
#' # so thetaV estimates the three components.
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.2, E = 0.3,
#'                intercept = 2, seed = 6)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' z <- matrix(0); one <- matrix(1)
#' unit <- function(j) lapply(1:3, function(k) if (k == j) one else z)
#' pm <- kinPath(fit, innerPath = z, outerLoad = z, innerCoef = z,
#'               outerCoef = matrix(coef(fit)[1]),
#'               innerCovSets = rep(list(list(z, z, z)), 4),
#'               outerCovSets = list(list(z, z, z), unit(1), unit(2), unit(3)))
#' pm
#' @export
kinPath <- function(target, innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                    outerCovSets, weights = NULL) {
  if (inherits(target, c("kinFit", "kinFitBivariate"))) {
    td <- kinDelta(target)
    if (is.null(weights)) {
      v <- attr(td, "variance")
      weights <- ifelse(is.finite(v) & v > 0, 1 / v, 0)
    }
    attr(td, "variance") <- NULL
  } else {
    if (!is.numeric(target)) stop("'target' must be a fit or a numeric delta vector",
                                  call. = FALSE)
    td <- matrix(as.numeric(target), ncol = 1L,
                 dimnames = list(if (is.null(dim(target))) names(target) else rownames(target),
                                 NULL))
    if (is.null(weights)) weights <- rep(1, nrow(td))
  }
  if (!is.list(innerCovSets) || !is.list(outerCovSets) || !length(outerCovSets) ||
      length(innerCovSets) != length(outerCovSets))
    stop("'innerCovSets' and 'outerCovSets' must be lists of the same, positive length",
         call. = FALSE)
  w <- matrix(as.numeric(weights), ncol = 1L)
  if (nrow(w) != nrow(td))
    stop(sprintf("'weights' has %d elements but the delta vector has %d", nrow(w), nrow(td)),
         call. = FALSE)
  if (anyNA(w) || any(w < 0)) stop("'weights' must be non-negative", call. = FALSE)
  delta_of <- function(s) computeDelta(innerPath, outerLoad, innerCoef, outerCoef,
                                       innerCovSets[[s]], outerCovSets[[s]])
  base <- delta_of(1L)
  if (nrow(base) != nrow(td))
    stop(sprintf("the path model gives a delta vector of length %d but the target has %d",
                 nrow(base), nrow(td)), call. = FALSE)
  J <- length(outerCovSets) - 1L
  Amat <- matrix(0, nrow(td), J)
  for (i in seq_len(J)) Amat[, i] <- delta_of(i + 1L) - base
  theta <- computeThetaV(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                         outerCovSets, td, w)
  Q <- computeQstar(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                    outerCovSets, td, w)
  setnames <- names(outerCovSets)
  if (is.null(setnames) || length(setnames) != J + 1L) setnames <- paste0("set", 0:J)
  theta <- stats::setNames(drop(theta), setnames[-1L])
  fitted <- drop(base) + drop(Amat %*% theta)
  dimnames(Amat) <- list(rownames(td), setnames[-1L])
  structure(list(thetaV = theta, Qstar = Q, df = sum(w > 0) - J,
                 target = stats::setNames(drop(td), rownames(td)),
                 base = stats::setNames(drop(base), rownames(td)), Amat = Amat,
                 fitted = stats::setNames(fitted, rownames(td)),
                 residuals = stats::setNames(drop(td) - fitted, rownames(td)),
                 weights = stats::setNames(drop(w), rownames(td))),
            class = "kinPath")
}

#' @export
print.kinPath <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Path model fitted to a delta vector of length", length(x$target), "\n\n")
  cat("thetaV (coefficients of the alternative sets):\n")
  print(x$thetaV, digits = digits)
  cat(sprintf("\nQstar (weighted residual sum of squares) %.6g on %d df\n", x$Qstar,
              as.integer(x$df)))
  tab <- cbind(target = x$target, fitted = x$fitted, weight = x$weights)
  cat("\n")
  print(tab, digits = digits)
  invisible(x)
}
