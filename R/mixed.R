# The generics users of lme4 and nlme reach for: fixef() and VarCorr()
# (nlme's generics, which lme4 uses; registered with them as ranef() is),
# deviance() and extractAIC(), and drop1() for the terms of the formula.

#' Fixed effects, variance components and term deletions as for lme4
#'
#' \code{fixef} gives the coefficients (for several traits a matrix, one
#' column per trait, as \code{beta} of the fit); \code{VarCorr} the
#' component matrices with their standard deviations and correlations (for
#' one trait the variances); \code{deviance} is \code{-2 logLik}, as for a
#' maximum-likelihood \code{lmer} fit; \code{extractAIC} gives the number of
#' estimated parameters and the AIC with penalty \code{k}.
#'
#' \code{drop1} refits the model without each term of the formula (the
#' terms \code{\link{drop.scope}} allows, or those in \code{scope}), on the
#' same observations: the term's coefficients are held at 0 in a refit of
#' the fit's own data, so a covariate that is missing for some persons does
#' not change the data.  The likelihood-ratio statistic is chi-square with
#' as many degrees of freedom as coefficients dropped (for several traits,
#' the term's columns times the traits), inside the parameter space.
#'
#' \code{fixef}, \code{VarCorr} and \code{ranef} are this package's own
#' generics; attached after kinlik, \pkg{lme4} or \pkg{nlme} mask them, and
#' the methods are registered with \pkg{nlme}'s generics as well, so they
#' work either way (see \code{\link{ranef}}).
#'
#' @param object,x,fit a fit from \code{\link{kinFit}} (for \code{fixef}
#'   and \code{VarCorr}, any object: other classes go to \pkg{nlme}'s
#'   generic).
#' @param sigma unused (in \pkg{nlme}'s generic).
#' @param scale unused (as for \code{extractAIC.lm}, whose scale is
#'   estimated).
#' @param k the penalty per parameter.
#' @param scope the terms to drop: a character vector of term labels or a
#'   one-sided formula; by default every term that can be dropped.
#' @param test \code{"none"} or \code{"Chisq"} (the likelihood-ratio test).
#' @param ... unused.
#' @return \code{fixef}: a named vector or a coefficients x traits matrix.
#'   \code{VarCorr}: an object of class \code{"VarCorr.kinFit"}, a named list
#'   of the component matrices with attributes \code{stddev} and
#'   \code{correlation}; \code{as.data.frame()} of it gives one row per
#'   element (\code{component}, \code{var1}, \code{var2}, \code{vcov},
#'   \code{sdcor}) as for \pkg{lme4}.  \code{deviance}: a number.
#'   \code{extractAIC}: \code{c(df, AIC)}.  \code{drop1}: an \code{"anova"}
#'   data frame with \code{Df}, \code{AIC} and, with \code{test = "Chisq"},
#'   \code{LRT} and \code{Pr(>Chi)}.
#' @seealso \code{\link{ranef}}, \code{\link{anova.kinFit}}.
#' @examples
#' tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3,
#'                slope = 0.4, seed = 3)
#' tw$age <- rnorm(nrow(tw))
#' fit <- kinFit(y ~ x + age, data = tw, id = "pair", zygosity = "zygosity")
#' fixef(fit)
#' VarCorr(fit)
#' deviance(fit)
#' drop1(fit, test = "Chisq")
#' @name fixef
NULL

#' @rdname fixef
#' @export
fixef <- function(object, ...) UseMethod("fixef")

#' @rdname fixef
#' @export
fixef.default <- function(object, ...) to_nlme("fixef", object, ...)

#' @rdname fixef
#' @export
#' @exportS3Method nlme::fixef
fixef.kinFit <- function(object, ...) {
  check_fit(object)
  object$beta
}

#' @rdname fixef
#' @export
VarCorr <- function(x, sigma = 1, ...) UseMethod("VarCorr")

#' @rdname fixef
#' @export
VarCorr.default <- function(x, sigma = 1, ...) to_nlme("VarCorr", x, sigma = sigma, ...)

# Objects of other packages (lme4's merMod, nlme's lme) go to nlme's
# generic of that name, where their packages register their methods, so
# that kinlik's generics leave fixef(), ranef() and VarCorr() working for
# them whichever package is attached last.
to_nlme <- function(generic, object, ...) {
  if (!requireNamespace("nlme", quietly = TRUE))
    stop(sprintf("%s() has no method for an object of class %s", generic,
                 paste(sQuote(class(object), FALSE), collapse = "/")), call. = FALSE)
  getExportedValue("nlme", generic)(object, ...)
}

#' @rdname fixef
#' @export
#' @exportS3Method nlme::VarCorr
VarCorr.kinFit <- function(x, sigma = 1, ...) {
  check_fit(x)
  out <- lapply(x$Sigma, function(M) {
    M <- as.matrix(M)
    sd <- sqrt(pmax(diag(M), 0))
    R <- M / outer(sd, sd)
    R[!is.finite(R)] <- NA_real_
    diag(R) <- 1
    structure(M, stddev = sd, correlation = R)
  })
  structure(out, class = "VarCorr.kinFit")
}

#' @export
as.data.frame.VarCorr.kinFit <- function(x, row.names = NULL, optional = FALSE, ...) {
  rows <- lapply(names(x), function(cp) {
    M <- x[[cp]]; tr <- rownames(M); if (is.null(tr)) tr <- ""
    ix <- which(lower.tri(M, diag = TRUE), arr.ind = TRUE)
    ix <- ix[order(ix[, 2L], ix[, 1L]), , drop = FALSE]
    same <- ix[, 1L] == ix[, 2L]
    data.frame(component = cp, var1 = tr[ix[, 2L]],
               var2 = ifelse(same, NA_character_, tr[ix[, 1L]]),
               vcov = M[ix], sdcor = ifelse(same, attr(M, "stddev")[ix[, 1L]],
                                            attr(M, "correlation")[ix]),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- row.names
  out
}

#' @export
print.VarCorr.kinFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  d <- as.data.frame(x)
  T <- nrow(x[[1L]])
  tab <- data.frame(Component = ifelse(duplicated(d$component), "", d$component),
                    stringsAsFactors = FALSE)
  if (T > 1L) tab$Traits <- ifelse(is.na(d$var2), d$var1, paste(d$var1, d$var2, sep = ","))
  num <- function(v) { f <- formatC(v, digits = digits, format = "g"); f[is.na(v)] <- "NA"; f }
  tab$Variance <- ifelse(is.na(d$var2), num(d$vcov), "")
  tab$Std.Dev. <- ifelse(is.na(d$var2), num(d$sdcor), "")
  if (T > 1L) {
    tab$Covariance <- ifelse(is.na(d$var2), "", num(d$vcov))
    tab$Corr <- ifelse(is.na(d$var2), "", num(d$sdcor))
  }
  print(tab, right = FALSE, row.names = FALSE)
  invisible(x)
}

#' @rdname fixef
#' @importFrom stats deviance
#' @export
deviance.kinFit <- function(object, ...) {
  check_fit(object)
  -2 * object$loglik
}

#' @rdname fixef
#' @importFrom stats extractAIC
#' @export
extractAIC.kinFit <- function(fit, scale = 0, k = 2, ...) {
  check_fit(fit)
  df <- as.numeric(fit$df)
  c(df, -2 * fit$loglik + k * df)
}

#' @rdname fixef
#' @importFrom stats drop1
#' @export
drop1.kinFit <- function(object, scope, test = c("none", "Chisq"), k = 2, ...) {
  check_fit(object)
  test <- match.arg(test)
  if (identical(object$method, "two-step"))
    stop("drop1() compares maxima of the likelihood; the estimate of a two-step fit is not one: refit with method = \"cholesky\"",
         call. = FALSE)
  tt <- stats::terms(object)
  labels <- attr(tt, "term.labels")
  if (missing(scope)) scope <- stats::drop.scope(tt)
  else {
    if (inherits(scope, "formula")) scope <- attr(stats::terms(stats::update.formula(tt, scope)),
                                                  "term.labels")
    if (!is.character(scope) || !all(scope %in% labels))
      stop(sprintf("'scope' must be terms of the model: %s", paste(labels, collapse = ", ")),
           call. = FALSE)
  }
  assign <- attr(model.matrix.kinFit(object), "assign")
  lay <- fit_layout(object)
  rows <- lapply(scope, function(term) {
    cols <- which(assign == match(term, labels))
    held <- lay$par$name[lay$par$kind == "coef" & lay$par$coef %in% cols]
    f0 <- kin_refit(object, fixed = stats::setNames(rep(0, length(held)), held))
    if (!f0$converged)
      warning(sprintf("the refit without %s did not converge: %s", term, f0$message),
              call. = FALSE)
    c(Df = object$df - f0$df, AIC = -2 * f0$loglik + k * f0$df,
      LRT = lrt_statistic(f0, object))
  })
  tab <- data.frame(Df = c(NA, vapply(rows, `[[`, numeric(1), "Df")),
                    AIC = c(-2 * object$loglik + k * object$df,
                            vapply(rows, `[[`, numeric(1), "AIC")),
                    row.names = c("<none>", scope), check.names = FALSE)
  if (test == "Chisq") {
    tab$LRT <- c(NA, vapply(rows, `[[`, numeric(1), "LRT"))
    tab$`Pr(>Chi)` <- stats::pchisq(tab$LRT, tab$Df, lower.tail = FALSE)
  }
  structure(tab, heading = c("Single term deletions\n", paste("Model:",
                             paste(deparse(stats::formula(object)), collapse = " "), "\n")),
            class = c("anova", "data.frame"))
}
