# Path models on the estimated components: the fitted coefficients and
# component covariances are packed into a delta vector, which a two-level
# path model is fitted to by weighted least squares over alternative
# covariance sets (computeDelta, computeThetaV, computeQstar).

#' Delta vector of a fitted model
#'
#' Packs the estimates of a fit (coefficients, then the component
#' covariance matrices of the traits) with \code{\link{getDelta}}, and gives
#' the variances of its entries from \code{vcov}.  For one trait the vector
#' is the coefficients followed by the variance components, the order of
#' \code{coef()}; for several traits it is each trait's coefficients and
#' variances in turn, then the cross-trait covariances, in the layout of
#' \code{\link{getDelta}}, with the names of \code{coef()} as row names.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @return The delta vector, an \code{L x 1} matrix with row names, with an
#'   attribute \code{"variance"} holding the variances of the entries.
#' @examples
#' tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, seed = 5)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' kinDelta(fit)
#' @export
kinDelta <- function(object) engine_quietly({
  if (!inherits(object, "kinFit")) stop("'object' must be a fit from kinFit()", call. = FALSE)
  # The coefficient matrix has one row per trait and every component one
  # T x T matrix.  Packing the positions of the parameters in coef() the same
  # way tells which parameter each entry of the delta vector holds.
  lay <- fit_layout(object)
  T <- lay$T
  th <- object$coefficients
  code <- seq_along(th)
  d <- getDelta(t(lay_beta(th, lay)), lay_sigma(th, lay))
  at <- as.integer(getDelta(t(lay_beta(code, lay)), lay_sigma(as.double(code), lay)))
  nm <- names(th)[at]
  rownames(d) <- nm
  v <- if (is.null(object$vcov)) rep(NA_real_, length(th)) else diag(vcov.kinFit(object))
  attr(d, "variance") <- stats::setNames(v[at], nm)
  d
})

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
#' # Two traits, components A, C, E.  A common-pathway model: one latent
#' # factor loading 1 on both traits, with A, C and E variances of its own,
#' # and trait-specific A and E variances.  The base set has no variance
#' # anywhere; each alternative set adds one unit of one variance, so thetaV
#' # holds the variances of the path model and Qstar measures how far the
#' # estimated components are from any such model.
#' tw2 <- simTwins(nMZ = 300, nDZ = 300, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
#'                 C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 2)
#' fit2 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity")
#' none1 <- rep(list(matrix(0)), 3)                 # factor variances in A, C, E
#' none2 <- rep(list(matrix(0, 2, 2)), 3)           # trait-specific variances
#' factor_unit <- function(j) replace(none1, j, list(matrix(1)))
#' specific_unit <- function(j, q) replace(none2, j, list(diag(c(q == 1, q == 2) + 0)))
#' inner <- list(base = none1, fA = factor_unit(1), fC = factor_unit(2), fE = factor_unit(3),
#'               A1 = none1, A2 = none1, E1 = none1, E2 = none1)
#' outer <- c(rep(list(none2), 4),
#'            list(specific_unit(1, 1), specific_unit(1, 2),
#'                 specific_unit(3, 1), specific_unit(3, 2)))
#' pm <- kinPath(fit2, innerPath = matrix(0), outerLoad = matrix(1, 2, 1),
#'               innerCoef = matrix(0),
#'               outerCoef = matrix(coef(fit2)[c("y1:(Intercept)", "y2:(Intercept)")]),
#'               innerCovSets = inner, outerCovSets = outer)
#' pm
#' @export
kinPath <- function(target, innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                    outerCovSets, weights = NULL) engine_quietly({
  if (inherits(target, "kinFit")) {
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
  L <- check_path_shapes(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets, outerCovSets)
  if (L != nrow(td))
    stop(sprintf("the path model gives a delta vector of length %d but the target has %d",
                 L, nrow(td)), call. = FALSE)
  w <- matrix(as.numeric(weights), ncol = 1L)
  if (nrow(w) != nrow(td))
    stop(sprintf("'weights' has %d elements but the delta vector has %d", nrow(w), nrow(td)),
         call. = FALSE)
  if (anyNA(w) || any(w < 0)) stop("'weights' must be non-negative", call. = FALSE)
  delta_of <- function(s) computeDelta(innerPath, outerLoad, innerCoef, outerCoef,
                                       innerCovSets[[s]], outerCovSets[[s]])
  base <- delta_of(1L)
  J <- length(outerCovSets) - 1L
  Amat <- matrix(0, nrow(td), J)
  for (i in seq_len(J)) Amat[, i] <- delta_of(i + 1L) - base
  theta <- computeThetaV(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                         outerCovSets, td, w)
  Q <- computeQstar(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                    outerCovSets, td, w)
  setnames <- set_names(names(outerCovSets), names(innerCovSets), J)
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
})

# Shapes of a path model, checked before the engine multiplies anything:
# innerPath n x n, outerLoad m x n, innerCoef n x p, outerCoef m x p, and in
# every set K inner covariances n x n and K outer ones m x m, K that of the
# base set.  Returns the length of the delta vector.
check_path_shapes <- function(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                              outerCovSets) {
  shape <- function(x) paste(dim(x), collapse = " x ")
  need_matrix <- function(x, name) {
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
      stop(sprintf("'%s' must be a numeric matrix", name), call. = FALSE)
  }
  need_matrix(innerPath, "innerPath"); need_matrix(outerLoad, "outerLoad")
  need_matrix(innerCoef, "innerCoef"); need_matrix(outerCoef, "outerCoef")
  n <- nrow(innerPath)
  if (ncol(innerPath) != n)
    stop(sprintf("'innerPath' is %s; it must be square, n x n for the n inner quantities",
                 shape(innerPath)), call. = FALSE)
  m <- nrow(outerLoad)
  if (ncol(outerLoad) != n)
    stop(sprintf(paste("'outerLoad' is %s but 'innerPath' is %s: outerLoad needs one column",
                       "per inner quantity (%d)"), shape(outerLoad), shape(innerPath), n),
         call. = FALSE)
  if (nrow(innerCoef) != n)
    stop(sprintf(paste("'innerCoef' is %s but 'innerPath' is %s: innerCoef needs one row",
                       "per inner quantity (%d)"), shape(innerCoef), shape(innerPath), n),
         call. = FALSE)
  p <- ncol(innerCoef)
  if (nrow(outerCoef) != m || ncol(outerCoef) != p)
    stop(sprintf(paste("'outerCoef' is %s; it must be %d x %d (the rows of 'outerLoad' by",
                       "the columns of 'innerCoef')"), shape(outerCoef), m, p), call. = FALSE)
  K <- length(innerCovSets[[1L]])
  for (s in seq_along(outerCovSets)) {
    inner <- innerCovSets[[s]]; outer <- outerCovSets[[s]]
    if (!is.list(inner) || length(inner) != K)
      stop(sprintf(paste("innerCovSets[[%d]] has %d element%s but the base set",
                         "innerCovSets[[1]] has %d; every set needs one inner covariance",
                         "matrix per component"), s, length(inner),
                   if (length(inner) == 1L) "" else "s", K), call. = FALSE)
    if (!is.list(outer) || length(outer) < K)
      stop(sprintf(paste("outerCovSets[[%d]] has %d element%s but innerCovSets[[%d]] has %d;",
                         "every set needs one outer covariance matrix per component"),
                   s, length(outer), if (length(outer) == 1L) "" else "s", s, K),
           call. = FALSE)
    for (k in seq_len(K)) {
      need_matrix(inner[[k]], sprintf("innerCovSets[[%d]][[%d]]", s, k))
      if (!identical(dim(inner[[k]]), c(n, n)))
        stop(sprintf("innerCovSets[[%d]][[%d]] is %s; it must be %d x %d, like 'innerPath'",
                     s, k, shape(inner[[k]]), n, n), call. = FALSE)
      need_matrix(outer[[k]], sprintf("outerCovSets[[%d]][[%d]]", s, k))
      if (!identical(dim(outer[[k]]), c(m, m)))
        stop(sprintf(paste("outerCovSets[[%d]][[%d]] is %s; it must be %d x %d, one row and",
                           "column per row of 'outerLoad'"), s, k, shape(outer[[k]]), m, m),
             call. = FALSE)
    }
  }
  (K + p) * m + K * m * (m - 1) / 2
}

# Names of the sets: those of outerCovSets, else of innerCovSets, else setN.
set_names <- function(outer, inner, J) {
  nm <- rep("", J + 1L)
  if (!is.null(inner)) nm <- ifelse(nzchar(inner), inner, nm)
  if (!is.null(outer)) nm <- ifelse(nzchar(outer), outer, nm)
  ifelse(nzchar(nm), nm, paste0("set", 0:J))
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
