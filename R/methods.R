# Reporting a fit of any number of traits: the usual accessors, print, and
# the summary tables (coefficients, components, proportions, correlations,
# with the notes a reader needs about components held at zero).

#' @export
coef.kinFit <- function(object, ...) object$coefficients

#' Covariance of the estimates of a fit
#'
#' The inverse of the observed information over the estimated parameters.
#' Rows and columns of parameters that are fixed (\code{fixed =}) or held at
#' a bound at the estimates are \code{NA}: those parameters have no standard
#' error, and the covariance of the others is conditional on them.  For one
#' trait this is the covariance of the model without a component held at 0
#' (\code{C = 0}, say).  For several traits with a component matrix on the
#' positive semi-definite boundary it is the covariance on the matrices of
#' that rank (see the section Standard errors of \code{\link{kinFit}}),
#' conditional on the rank: a correlation of +1 or -1 is held, and so is a
#' trait's variance of 0 with its covariances.  \code{print} and
#' \code{summary} say what is held.  \code{summary()},
#' \code{confint(method = "Wald")} and \code{\link{heritability}} use the
#' same matrix; profile-likelihood intervals (\code{\link{confint.kinFit}})
#' hold nothing but the quantity profiled.
#' @param object a fit from \code{\link{kinFit}}.
#' @param ... unused.
#' @return A named square matrix over \code{coef(object)}.
#' @export
vcov.kinFit <- function(object, ...) {
  V <- object$vcov
  h <- param_no_se(object)
  V[h, ] <- NA_real_
  V[, h] <- NA_real_
  V
}

#' Log-likelihood, number of observations and information criteria of a fit
#'
#' \code{logLik} gives the maximised log-likelihood with the number of
#' estimated parameters (\code{df}: all coefficients and components less
#' those fixed by \code{fixed =}; a component held at a bound counts, as it
#' was estimated) and \code{nobs}.  \code{BIC} uses \code{n = nobs(fit)},
#' the number of observed trait values: the number of persons with a value
#' for one trait, summed over the traits for several (as \pkg{lme4} counts
#' observations).  Note that twin software working on one row per pair
#' counts pairs instead, so its BIC differs by \code{df * log(values /
#' pairs)}.  A fit with \code{REML = TRUE} gives its restricted log-likelihood,
#' with attribute \code{REML = TRUE} (\code{FALSE} otherwise).
#' @param object a fit from \code{\link{kinFit}}.
#' @param ... unused.
#' @return \code{logLik}: an object of class \code{"logLik"};
#'   \code{nobs}: the number of observed values.
#' @export
logLik.kinFit <- function(object, ...)
  structure(object$loglik, df = as.numeric(object$df), nobs = nobs(object),
            REML = is_reml(object), class = "logLik")

#' @rdname logLik.kinFit
#' @export
nobs.kinFit <- function(object, ...) sum(object$nobs)

# ---------------------------------------------------------------------------
# Shared pieces of the printed output

# Elements held at zero by a bound: a variance at 0, and a covariance of a
# trait whose variance in that component is held at 0.  Their estimates are
# 0 up to the rounding of the fit (1e-18, say) and print as 0.
held_zero <- function(fit) {
  par <- fit_layout(fit)$par
  held <- par$status == "at bound"
  zero <- held & par$kind == "var"
  if (any(par$kind == "cov")) {
    vz <- function(j, t) any(zero & par$component == j & par$trait == t & par$kind == "var")
    for (k in which(held & par$kind == "cov"))
      zero[k] <- vz(par$component[k], par$trait[k]) || vz(par$component[k], par$trait2[k])
  }
  stats::setNames(zero, par$name)
}

describe_components <- function(comp) {
  labs <- c(component_labels, D = "dominance genetic")
  labs <- labs[!duplicated(names(labs))]
  lab <- labs[comp]
  ifelse(is.na(lab), comp, sprintf("%s = %s", comp, lab))
}

# "7358 observed values in 3791 twin pairs": the clusters that carry data,
# named by the kind of data; one cluster over everybody (a genomic
# relationship matrix, one pedigree) is said as such.
design_phrase <- function(x) {
  n <- as.integer(sum(x$nobs))
  K <- as.integer(x$nclusters)
  vals <- sprintf("%d observed value%s", n, plural(n))
  if (K == 1L && identical(x$type, "families") && !is.null(x$data$Y)) {
    m <- length(used_rows(fit_Y(x)))
    mats <- names(x$data$recipe$matrices)
    what <- c("relationship", "kinship")[c("relationship", "kinship") %in% mats][1L]
    return(sprintf("%s of %d person%s, one %s matrix over them", vals, m, plural(m),
                   if (is.na(what)) "kernel" else what))
  }
  unit <- switch(if (is.null(x$type)) "" else x$type, twins = c("twin pair", "twin pairs"),
                 families = c("family", "families"), c("cluster", "clusters"))
  sprintf("%s in %d %s", vals, K, unit[1L + (K != 1L)])
}

print_header <- function(x) {
  tr <- fit_traits(x)
  cat(sprintf("Variance-component model for %s: %s\n",
              paste(sQuote(tr, FALSE), collapse = ", "), design_phrase(x)))
  cat("Components:", paste(describe_components(x$components), collapse = "; "), "\n")
  if (isFALSE(x$bounds)) cat("Unbounded: components may be negative (bounds = FALSE)\n")
  if (identical(x$method, "two-step"))
    cat("Two-step fit: each trait alone, then the cross-covariances; sandwich standard errors\n")
}

print_convergence <- function(x) {
  cat(sprintf("%s after %d iteration%s (%s)%s\n",
              if (isTRUE(x$converged)) "Converged" else "NOT converged", as.integer(x$iterations),
              plural(x$iterations), x$message,
              if (isTRUE(x$workers > 1)) sprintf(", %d workers", x$workers) else ""))
}

#' @export
print.kinFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (!is.null(x$layout$map)) return(print_mapped(x, digits))
  print_header(x)
  T <- fit_ntraits(x)
  cat("\nCoefficients:\n")
  print(x$beta, digits = digits)
  if (T == 1L) {
    cat("\nVariance components:\n")
    print(x$sigma, digits = digits)
  } else {
    cat("\nComponent covariance matrices:\n")
    th <- x$coefficients
    th[held_zero(x)] <- 0
    for (j in seq_along(x$components)) {
      cat(x$components[j], ":\n", sep = "")
      print(sigma_matrix(x, j, th), digits = digits)
    }
  }
  print_fit_tail(x)
}

# ---------------------------------------------------------------------------
# Summary

coef_table <- function(est, se) {
  z <- est / se
  cbind(Estimate = est, `Std. Error` = se, `z value` = z,
        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

# The score of each variance held at zero, standardised by its efficient
# information (the Schur complement of the information over the estimated
# parameters): about N(0, 1) if the component were free and its true value
# zero, and strongly negative when the data want it below zero.
held_scores <- function(fit) {
  kind <- param_kind(fit)
  st <- param_status(fit)
  g <- fit$gradient; H <- fit$hessian
  k <- which(st == "at bound" & kind == "var")
  if (!length(k) || is.null(g) || is.null(H)) return(numeric(0))
  free <- which(st == "")
  I <- -H
  z <- vapply(k, function(i) {
    s <- I[i, i]
    if (length(free)) {
      Iff <- I[free, free, drop = FALSE]
      v <- tryCatch(solve(Iff, I[free, i]), error = function(e) NULL)
      if (is.null(v)) return(NA_real_)
      s <- s - sum(I[i, free] * v)
    }
    if (!(s > 0)) return(NA_real_)
    g[i] / sqrt(s)
  }, numeric(1))
  stats::setNames(z, names(fit$coefficients)[k])
}

# The notes of a summary: components at zero whose score points below zero
# (and the model that would fit), negative components of an unbounded fit.
fit_notes <- function(fit, threshold = -2) {
  notes <- if (length(not_identified(fit))) not_identified_message(fit) else character(0)
  z <- held_scores(fit)
  comps <- fit$components
  T <- fit_ntraits(fit)
  g <- fit$gradient
  for (nm in names(z)) {
    if (is.na(z[[nm]]) || z[[nm]] >= threshold) next
    cp <- comps[fit_layout(fit)$par$component[match(nm, names(fit$coefficients))]]
    alt <- NULL
    if (identical(fit$type, "twins")) {
      alt <- switch(cp,
        C = list(why = "dominance", m = c("A", "D", "E")),
        D = list(why = "shared environment", m = c("A", "C", "E")),
        A = list(why = "shared environment only (DZ pairs as alike as MZ pairs)",
                 m = setdiff(comps, "A")),
        NULL)
    }
    msg <- sprintf("%s is held at 0 while its score points below zero (score %.4g, standardised %.3g)",
                   nm, g[[nm]], z[[nm]])
    msg <- if (!is.null(alt)) sprintf("%s: the data point to %s: try components = c(%s)", msg,
                                      alt$why, paste0("\"", alt$m, "\"", collapse = ", "))
    else paste0(msg, "; a fit with bounds = FALSE would estimate it below zero")
    notes <- c(notes, msg)
  }
  if (isFALSE(fit$bounds)) {
    kind <- param_kind(fit)
    neg <- kind == "var" & fit$coefficients < 0
    if (any(neg))
      notes <- c(notes, sprintf("negative (bounds = FALSE): %s",
                                paste(sprintf("%s = %.4g", names(fit$coefficients)[neg],
                                              fit$coefficients[neg]), collapse = ", ")))
    if (T >= 2L) for (j in seq_along(comps)) {
      ev <- eigen(sigma_matrix(fit, j), symmetric = TRUE, only.values = TRUE)$values
      if (min(ev) < -1e-10 * max(abs(ev), 1e-300) && !any(neg[lay_diag(fit_layout(fit), j)]))
        notes <- c(notes, sprintf("the %s covariance matrix is not positive semi-definite (smallest eigenvalue %.4g)",
                                  comps[j], min(ev)))
    }
  }
  notes
}

#' Summary of a variance-component fit
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param ci intervals for the variance proportions: \code{"profile"}
#'   (profile likelihood, by constrained refits, see
#'   \code{\link{confint.kinFit}}), \code{"adjusted"} (boundary-adjusted
#'   profile likelihood), \code{"Wald"} or \code{"none"}.  By default the
#'   package's one rule (see \code{\link{confint.kinFit}}): profile
#'   intervals, Wald intervals for a two-step fit.
#' @param level the level of those intervals.
#' @param x a \code{"summary.kinFit"} object.
#' @param digits significant digits to print.
#' @param ... unused.
#' @return An object of class \code{"summary.kinFit"}, a list with
#'   \describe{
#'     \item{\code{coefficients}}{the coefficient table: estimate, standard
#'       error, z value and two-sided p-value (\code{NA} for fixed
#'       coefficients).}
#'     \item{\code{components}}{one trait: a data frame with one row per
#'       component: \code{Variance}, \code{Std. Error}, \code{Proportion}
#'       (of the total variance), \code{Prop. SE}, the interval ends
#'       \code{lower}, \code{upper} of the proportion, \code{bound} (which
#'       end of the interval, if any, is a bound of the parameter space:
#'       \code{"lower"}, \code{"upper"}, \code{"both"} or empty; with
#'       intervals only) and \code{Status} (\code{"fixed"}, \code{"at
#'       bound"} or empty), and a row \code{"A+D"} (broad-sense
#'       heritability) when the model has both A and D.  Several traits:
#'       \code{NULL}.}
#'     \item{\code{sigma}}{several traits: per component, a list of the
#'       estimated matrix \code{estimate}, the matrix of standard errors
#'       \code{se}, and logical matrices \code{bound} (held at a bound) and
#'       \code{zero} (held at 0, printed as 0).}
#'     \item{\code{correlations}}{several traits: per component, a list of
#'       the correlation matrix \code{estimate} (\code{rA}, \code{rC},
#'       \code{rE}, ...) and its standard errors \code{se} (delta method;
#'       \code{NA} at a correlation of \eqn{\pm 1}{+-1}, when a variance is
#'       zero, or when the covariance is fixed).}
#'     \item{\code{proportions}}{several traits: the standardised
#'       proportions, \code{estimate} and \code{se}, traits x components
#'       (with \code{bound} and \code{zero} as for \code{sigma}).}
#'     \item{\code{heritability}}{the proportion due to A per trait with its
#'       interval (see \code{\link{heritability}}), and \code{broad} the one
#'       due to A + D when D is in the model.}
#'     \item{\code{notes}}{character: components the data do not identify;
#'       components held at zero whose score points strongly below zero
#'       (standardised score below -2), with the model that would fit; what
#'       is negative in an unbounded fit.}
#'     \item{\code{conditions}}{character: what the standard errors are
#'       conditional on (components held at 0, the rank of a component
#'       matrix at the positive semi-definite boundary; see
#'       \code{\link{vcov.kinFit}}).}
#'     \item{\code{logLik}, \code{AIC}, \code{BIC}, \code{nobs}}{BIC uses
#'       \code{n = nobs}, the number of observed values (see
#'       \code{\link{logLik.kinFit}}).}
#'   }
#'   Standard errors are \code{NA} wherever none exists, and agree with
#'   \code{vcov()}, \code{confint(method = "Wald")} and
#'   \code{heritability()}.
#' @references
#' Neale, M. C. and Cardon, L. R. (1992) \emph{Methodology for Genetic
#' Studies of Twins and Families}.  Kluwer, Dordrecht.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' summary(fit)
#' summary(fit, ci = "Wald")$components
#' @export
summary.kinFit <- function(object, ci = NULL, level = 0.95, ...) {
  if (!is.null(object$layout$map))
    return(summary_mapped(object, interval_method(object, ci, c(interval_methods, "none")), level))
  ci <- interval_method(object, ci, c(interval_methods, "none"))
  check_level(level)
  fit <- object
  lay <- fit_layout(fit)
  T <- lay$T; J <- lay$J; comps <- lay$components
  traits <- lay$traits
  V <- vcov(fit)
  st <- param_status(fit)
  se <- sqrt(pmax(diag(V), 0))
  coefs <- coef_table(fit$coefficients[lay$beta], se[lay$beta])
  hasD <- all(c("A", "D") %in% comps)
  out <- list(fit = fit, coefficients = coefs, ci = ci, level = level)
  her <- broad <- NULL
  if (T == 1L) {
    is <- lay_diag(lay, 1L)
    props <- lapply(comps, function(cp) quantity(fit, list(kind = "prop", trait = 1L, S = cp)))
    rows <- comps
    if (hasD) {
      props <- c(props, list(quantity(fit, list(kind = "prop", trait = 1L, S = c("A", "D")))))
      rows <- c(rows, "A+D")
    }
    comp <- data.frame(Variance = c(fit$coefficients[is], if (hasD) NA),
                       `Std. Error` = c(se[is], if (hasD) NA),
                       Proportion = vapply(props, `[[`, numeric(1), "value"),
                       `Prop. SE` = vapply(props, `[[`, numeric(1), "se"),
                       check.names = FALSE, row.names = rows)
    if (ci != "none") {
      # one interval per row; the heritabilities are read from the same rows
      parm <- paste0("prop:", rows)
      cis <- stats::confint(fit, parm, level = level, method = ci)
      comp$lower <- unname(cis[, 1L]); comp$upper <- unname(cis[, 2L])
      comp$bound <- bound_side(attr(cis, "atBound"))
      if ("A" %in% comps) her <- heritability_table(fit, "A", cis, "prop:A")
      if (hasD) broad <- heritability_table(fit, c("A", "D"), cis, "prop:A+D")
    }
    comp$Status <- c(st[is], if (hasD) "")
    out$components <- comp
  } else {
    hz <- held_zero(fit)
    out$sigma <- stats::setNames(lapply(seq_len(J), function(j) {
      E <- sigma_matrix(fit, j)
      S <- E; B <- Z <- E == 0 & FALSE
      for (s in seq_len(T)) for (t in seq_len(T)) {
        k <- lay_pos(fit$layout, j, s, t)
        S[s, t] <- se[k]; B[s, t] <- st[[k]] == "at bound"; Z[s, t] <- hz[[k]]
      }
      list(estimate = E, se = S, bound = B, zero = Z)
    }), comps)
    out$correlations <- stats::setNames(lapply(seq_len(J), function(j) {
      E <- diag(T); dimnames(E) <- list(traits, traits); S <- E * NA
      for (s in seq_len(T)) for (t in seq_len(T)) if (s != t) {
        qv <- quantity(fit, list(kind = "cor", j = j, s = min(s, t), t = max(s, t)))
        E[s, t] <- qv$value; S[s, t] <- qv$se
      }
      list(estimate = E, se = S)
    }), paste0("r", comps))
    E <- matrix(NA_real_, T, J, dimnames = list(traits, comps)); S <- E; B <- E == 0
    for (t in seq_len(T)) for (j in seq_len(J)) {
      qv <- quantity(fit, list(kind = "prop", trait = t, S = comps[j]))
      E[t, j] <- qv$value; S[t, j] <- qv$se; B[t, j] <- hz[[lay_pos(fit$layout, j, t, t)]]
    }
    out$proportions <- list(estimate = E, se = S, bound = B, zero = B)
  }
  if (T > 1L && ci != "none") {
    if ("A" %in% comps) her <- heritability(fit, "A", level, ci)
    if (hasD) broad <- heritability(fit, c("A", "D"), level, ci)
  }
  out$heritability <- her
  out$broad <- broad
  out$notes <- fit_notes(fit)
  out$conditions <- se_conditions(fit)
  ll <- logLik(fit)
  out$logLik <- ll
  out$AIC <- stats::AIC(ll); out$BIC <- stats::BIC(ll); out$nobs <- attr(ll, "nobs")
  out$status <- st
  class(out) <- "summary.kinFit"
  out
}

#' @rdname summary.kinFit
#' @export
print.summary.kinFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  T <- fit_ntraits(f)
  print_header(f)
  cat("\nCoefficients:\n")
  # fixed notation unless it is much wider: a covariate's small slope next
  # to the intercept would otherwise turn the whole table scientific
  op <- options(scipen = max(5L, getOption("scipen")))
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  options(op)
  civ <- if (x$ci == "none") "" else sprintf(", %s %g%% interval", interval_label(x$ci),
                                             100 * x$level)
  if (T == 1L) {
    cat(sprintf("\nVariance components and proportions of the total variance%s:\n", civ))
    comp <- x$components
    if (!is.null(comp$bound)) {
      bd <- comp$bound; comp$bound <- NULL
    } else bd <- rep("", nrow(comp))
    # NA where no standard error or interval end exists; blank where the
    # entry does not apply (the variance of the A+D row)
    num <- vapply(comp, is.numeric, logical(1))
    out <- comp
    out[num] <- lapply(comp[num], function(v) {
      f <- formatC(v, digits = digits, format = "g")
      f[is.na(v)] <- "NA"
      f
    })
    if ("A+D" %in% rownames(out)) out["A+D", c("Variance", "Std. Error")] <- ""
    print(out, right = TRUE)
    if (any(bd != ""))
      cat("Interval end at the boundary of the parameter space:",
          paste0(rownames(comp)[bd != ""], " (", bd[bd != ""], ")", collapse = ", "), "\n")
    if ("A+D" %in% rownames(comp))
      cat("A: narrow-sense heritability; A+D: broad-sense heritability\n")
  } else {
    cat("\nComponent covariance matrices (standard errors in parentheses):\n")
    for (nm in names(x$sigma)) {
      cat(nm, ":\n", sep = "")
      print(paren_matrix(x$sigma[[nm]], digits), quote = FALSE, right = TRUE)
    }
    cat("\nComponent correlations:\n")
    for (nm in names(x$correlations)) {
      cat(nm, ":\n", sep = "")
      print(paren_matrix(x$correlations[[nm]], digits), quote = FALSE, right = TRUE)
    }
    cat("\nStandardised proportions of each trait's variance:\n")
    print(paren_matrix(x$proportions, digits), quote = FALSE, right = TRUE)
    if (any(unlist(lapply(c(x$sigma, list(x$proportions)), `[[`, "bound"))))
      cat("(bound): held at the boundary of the parameter space, no standard error\n")
    for (h in list(x$heritability, x$broad)) if (!is.null(h)) {
      cat("\n"); print(h, digits = digits)
    }
  }
  st <- x$status
  if (any(st != "")) {
    if (any(st == "fixed")) cat("Fixed (no standard error):", paste(names(st)[st == "fixed"], collapse = ", "), "\n")
    if (any(st == "at bound"))
      cat("Held at a bound (no standard error):", paste(names(st)[st == "at bound"], collapse = ", "), "\n")
  }
  print_conditions(x$conditions)
  for (n in x$notes) cat("Note:", n, "\n")
  cat(sprintf("\n%s %.6g (df = %d), AIC %.6g, BIC %.6g (n = %d observed values)\n",
              loglik_label(f), as.numeric(x$logLik), as.integer(attr(x$logLik, "df")), x$AIC, x$BIC,
              as.integer(x$nobs)))
  print_convergence(f)
  invisible(x)
}

# Estimates with their standard errors in parentheses; an element held at a
# bound shows "(bound)" instead of a standard error, and one held at zero
# shows 0.
paren_matrix <- function(m, digits) {
  E <- m$estimate; S <- m$se
  if (!is.null(m$zero)) E[m$zero] <- 0
  out <- matrix(formatC(E, digits = digits, format = "g"), nrow(E), dimnames = dimnames(E))
  s <- ifelse(is.na(S), "(NA)", paste0("(", formatC(S, digits = digits, format = "g"), ")"))
  if (!is.null(m$bound)) s[m$bound] <- "(bound)"
  out[] <- paste(out, s)
  out[is.na(E)] <- "NA"
  out
}
