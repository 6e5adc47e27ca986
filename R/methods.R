# Reporting a fit: the usual accessors, the summary tables, likelihood-ratio
# tests between nested fits, and the variance proportions (heritability) with
# delta-method standard errors.

#' @export
coef.kinFit <- function(object, ...) object$coefficients

#' @export
vcov.kinFit <- function(object, ...) object$vcov

#' @export
logLik.kinFit <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

#' @export
nobs.kinFit <- function(object, ...) object$nobs

#' Variance proportions and heritability
#'
#' The proportion of the total variance due to each component,
#' \code{sigma_j / sum(sigma)}; for the additive-genetic component
#' \code{"A"} this is the (narrow-sense) heritability.  Standard errors by the
#' delta method from \code{vcov}: the gradient of \code{sigma_j / T} with
#' respect to \code{sigma_i} is \code{(delta_ij T - sigma_j) / T^2}, with
#' \code{T = sum(sigma)}.  Components held at zero count as fixed.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param component the component whose proportion is wanted (default
#'   \code{"A"}).
#' @param ... unused.
#' @return \code{heritability}: a named vector with the estimate and its
#'   standard error (for two traits a matrix, one row per trait).
#'   \code{varProportions}: a data frame with one row per component.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.6, C = 0.1, E = 0.3, seed = 3)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' heritability(fit)
#' varProportions(fit)
#' @export
heritability <- function(object, component = "A", ...) UseMethod("heritability")

#' @rdname heritability
#' @export
heritability.kinFit <- function(object, component = "A", ...) {
  vp <- varProportions(object)
  if (!component %in% rownames(vp))
    stop(sprintf("the model has no component %s (it has %s)", sQuote(component, FALSE),
                 paste(rownames(vp), collapse = ", ")), call. = FALSE)
  c(estimate = vp[component, "Estimate"], se = vp[component, "Std. Error"])
}

#' @rdname heritability
#' @export
heritability.kinFitBivariate <- function(object, component = "A", ...)
  t(vapply(object$fits, heritability, numeric(2), component = component))

#' @rdname heritability
#' @export
varProportions <- function(object) {
  if (inherits(object, "kinFitBivariate"))
    return(lapply(object$fits, varProportions))
  s <- object$sigma
  K <- length(s); p <- length(object$beta)
  tot <- sum(s)
  Vs <- object$vcov[p + seq_len(K), p + seq_len(K), drop = FALSE]
  out <- t(vapply(seq_len(K), function(j) {
    g <- -s[j] / tot^2 + (seq_len(K) == j) / tot
    c(s[j] / tot, sqrt(max(0, drop(t(g) %*% Vs %*% g))))
  }, numeric(2)))
  dimnames(out) <- list(names(s), c("Estimate", "Std. Error"))
  as.data.frame(out)
}

coef_table <- function(est, se) {
  z <- est / se
  out <- cbind(Estimate = est, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  out
}

#' @export
summary.kinFit <- function(object, ...) {
  se <- sqrt(pmax(diag(object$vcov), 0))
  p <- length(object$beta)
  ip <- seq_len(p); is <- p + seq_len(length(object$sigma))
  sse <- se[is]
  sse[object$boundary[names(object$sigma)]] <- NA_real_
  vp <- varProportions(object)
  vp[object$boundary[names(object$sigma)], "Std. Error"] <- NA_real_
  comp <- data.frame(Variance = object$sigma, `Std. Error` = sse,
                     Proportion = vp$Estimate, `Prop. SE` = vp$`Std. Error`,
                     check.names = FALSE, row.names = names(object$sigma))
  ll <- logLik(object)
  structure(list(fit = object, coefficients = coef_table(object$beta, se[ip]),
                 components = comp, logLik = ll, AIC = stats::AIC(ll), BIC = stats::BIC(ll)),
            class = "summary.kinFit")
}

describe_components <- function(comp) {
  lab <- component_labels[comp]
  ifelse(is.na(lab), comp, sprintf("%s = %s", comp, lab))
}

print_header <- function(x) {
  cat(sprintf("Variance-component model for %s: %d observations in %d clusters (%s)\n",
              sQuote(x$trait, FALSE), as.integer(x$nobs), as.integer(x$nclusters), x$type))
  cat("Components:", paste(describe_components(x$components), collapse = "; "), "\n")
}

print_convergence <- function(x) {
  cat(sprintf("%s after %d iteration%s (%s)%s\n",
              if (x$converged) "Converged" else "NOT converged", x$iterations,
              plural(x$iterations), x$message,
              if (isTRUE(x$workers > 1)) sprintf(", %d workers", x$workers) else ""))
}

#' @export
print.kinFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_header(x)
  cat("\nCoefficients:\n")
  print(x$beta, digits = digits)
  cat("\nVariance components:\n")
  print(x$sigma, digits = digits)
  if (any(x$boundary[names(x$sigma)]))
    cat("On the boundary (held at 0):", paste(names(x$sigma)[x$boundary[names(x$sigma)]], collapse = ", "), "\n")
  cat(sprintf("\nlog-likelihood %.6g (df = %d)\n", x$loglik, as.integer(x$df)))
  print_convergence(x)
  invisible(x)
}

#' @export
print.summary.kinFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  print_header(f)
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits)
  cat("\nVariance components and proportions of the total variance:\n")
  print(x$components, digits = digits)
  if (any(f$boundary[names(f$sigma)]))
    cat("On the boundary (held at 0, no standard error):",
        paste(names(f$sigma)[f$boundary[names(f$sigma)]], collapse = ", "), "\n")
  cat(sprintf("\nlog-likelihood %.6g (df = %d), AIC %.6g, BIC %.6g\n", as.numeric(x$logLik),
              as.integer(attr(x$logLik, "df")), x$AIC, x$BIC))
  print_convergence(f)
  invisible(x)
}

#' Likelihood-ratio tests between nested fits
#'
#' Compares fits of the same data (for instance ACE against AE) by their
#' log-likelihoods: for each model after the first (models sorted by their
#' number of parameters) the statistic \code{2 (logLik - logLik of the
#' previous model)} with a chi-squared p-value on the difference in
#' parameters.  When the smaller model sets a variance component to zero the
#' true null distribution is a mixture of chi-squares (the component is on
#' the boundary), so the p-value shown is conservative: for one component
#' it is twice the correct one.
#'
#' @param object,... fits from \code{\link{kinFit}} of the same trait and data.
#' @return An \code{"anova"} data frame.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0, E = 0.5, seed = 4)
#' ace <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' ae  <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
#'               components = c("A", "E"))
#' anova(ace, ae)
#' @export
anova.kinFit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (!all(vapply(fits, inherits, logical(1), "kinFit")))
    stop("all models must be \"kinFit\" objects", call. = FALSE)
  nm <- vapply(as.list(substitute(list(object, ...)))[-1L], deparse, character(1))
  n <- vapply(fits, nobs, numeric(1))
  if (length(unique(n)) > 1L)
    stop("the models are not fitted to the same number of observations", call. = FALSE)
  df <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  o <- order(df)
  fits <- fits[o]; df <- df[o]; nm <- nm[o]
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  tab <- data.frame(Df = df, logLik = ll,
                    AIC = vapply(fits, stats::AIC, numeric(1)),
                    BIC = vapply(fits, stats::BIC, numeric(1)),
                    Chisq = c(NA, pmax(0, 2 * diff(ll))), `Chi Df` = c(NA, diff(df)),
                    check.names = FALSE, row.names = nm)
  tab$`Pr(>Chisq)` <- ifelse(is.na(tab$`Chi Df`) | tab$`Chi Df` <= 0, NA,
                             stats::pchisq(tab$Chisq, tab$`Chi Df`, lower.tail = FALSE))
  desc <- vapply(fits, function(f) paste(f$components, collapse = ""), character(1))
  structure(tab, heading = c("Likelihood-ratio tests of variance-component models\n",
                             paste0(nm, ": ", desc, " model, ",
                                    vapply(fits, function(f) f$trait, character(1)), "\n",
                                    collapse = "")),
            class = c("anova", "data.frame"))
}

#' @export
coef.kinFitBivariate <- function(object, ...) object$coefficients

#' @export
vcov.kinFitBivariate <- function(object, ...) object$vcov

#' @export
nobs.kinFitBivariate <- function(object, ...) object$nobs

#' @export
print.kinFitBivariate <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Two-trait variance-component model for %s: %d observations in %d clusters (%s)\n",
              paste(sQuote(x$traits, FALSE), collapse = " and "), as.integer(x$nobs),
              as.integer(x$nclusters), x$type))
  cat("Components:", paste(describe_components(x$components), collapse = "; "), "\n")
  tab <- rbind(x$fits[[1L]]$sigma, x$fits[[2L]]$sigma, x$cross)
  dimnames(tab) <- list(c(x$traits, "covariance"), x$components)
  cat("\nVariance components (rows: each trait, then the cross-trait covariance):\n")
  print(tab, digits = digits)
  cat("\nComponent correlations (sandwich standard errors):\n")
  print(x$correlation, digits = digits)
  if (any(x$crossBoundary))
    cat("Held at a bound:", paste(x$components[x$crossBoundary], collapse = ", "),
        "(|correlation| = 1, or a variance at 0)\n")
  cat(sprintf("\ntwo-trait log-likelihood at the estimates %.6g\n", x$loglik))
  cat(sprintf("%s after %d iteration%s of the cross-covariance step (%s)\n",
              if (x$converged) "Converged" else "NOT converged", x$iterations,
              plural(x$iterations), x$message))
  invisible(x)
}

#' @export
summary.kinFitBivariate <- function(object, ...) {
  se <- sqrt(pmax(diag(object$vcov), 0))
  structure(list(fit = object, coefficients = coef_table(object$coefficients, se),
                 traits = lapply(object$fits, summary)),
            class = "summary.kinFitBivariate")
}

#' @export
print.summary.kinFitBivariate <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  for (s in x$traits) {
    print(s, digits = digits)
    cat("\n")
  }
  cat("All parameters of the two-trait fit, sandwich standard errors:\n")
  stats::printCoefmat(x$coefficients, digits = digits)
  cat("\n")
  print(x$fit, digits = digits)
  invisible(x)
}
