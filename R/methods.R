# Reporting a fit of any number of traits: the usual accessors, print, the
# summary tables (coefficients, components, proportions, correlations, with
# the notes a reader needs about components held at zero), and
# likelihood-ratio tests between nested fits of the same data with p-values
# corrected for parameters on the boundary.

#' @export
coef.kinFit <- function(object, ...) object$coefficients

#' Covariance of the estimates of a fit
#'
#' The inverse of the observed information over the estimated parameters.
#' Rows and columns of parameters that are fixed (\code{fixed =}) or held at
#' a bound at the estimates are \code{NA}: those parameters have no standard
#' error.  \code{summary()}, \code{confint(method = "Wald")} and
#' \code{\link{heritability}} use the same matrix.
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
#' pairs)}.
#' @param object a fit from \code{\link{kinFit}}.
#' @param ... unused.
#' @return \code{logLik}: an object of class \code{"logLik"};
#'   \code{nobs}: the number of observed values.
#' @export
logLik.kinFit <- function(object, ...)
  structure(object$loglik, df = as.numeric(object$df), nobs = nobs(object), class = "logLik")

#' @rdname logLik.kinFit
#' @export
nobs.kinFit <- function(object, ...) sum(object$nobs)

# ---------------------------------------------------------------------------
# Shared pieces of the printed output

describe_components <- function(comp) {
  labs <- c(component_labels, D = "dominance genetic")
  labs <- labs[!duplicated(names(labs))]
  lab <- labs[comp]
  ifelse(is.na(lab), comp, sprintf("%s = %s", comp, lab))
}

print_header <- function(x) {
  tr <- fit_traits(x)
  cat(sprintf("Variance-component model for %s: %d observed value%s in %d clusters (%s)\n",
              paste(sQuote(tr, FALSE), collapse = ", "), as.integer(sum(x$nobs)),
              plural(sum(x$nobs)), as.integer(x$nclusters), x$type))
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
  print_header(x)
  T <- fit_ntraits(x)
  st <- param_status(x)
  cat("\nCoefficients:\n")
  print(x$beta, digits = digits)
  if (T == 1L) {
    cat("\nVariance components:\n")
    print(x$sigma, digits = digits)
  } else {
    cat("\nComponent covariance matrices:\n")
    for (j in seq_along(x$components)) {
      cat(x$components[j], ":\n", sep = "")
      print(sigma_matrix(x, j), digits = digits)
    }
  }
  if (any(st == "fixed")) cat("Fixed:", paste(names(st)[st == "fixed"], collapse = ", "), "\n")
  if (any(st == "at bound"))
    cat("Held at a bound:", paste(names(st)[st == "at bound"], collapse = ", "), "\n")
  cat(sprintf("\nlog-likelihood %.6g (df = %d)\n", x$loglik, as.integer(x$df)))
  print_convergence(x)
  invisible(x)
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
  notes <- character(0)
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

# Profile intervals for twin data of one or two traits, Wald otherwise and
# for a two-step fit (whose estimate is not the maximum of one likelihood).
default_ci <- function(fit) {
  if (identical(fit$method, "two-step")) return("Wald")
  if (identical(fit$type, "twins") && fit_ntraits(fit) <= 2L) "profile" else "Wald"
}

#' Summary of a variance-component fit
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param ci intervals for the variance proportions: \code{"profile"}
#'   (profile likelihood, by constrained refits, see
#'   \code{\link{confint.kinFit}}), \code{"Wald"} or \code{"none"}.  The
#'   default is \code{"profile"} for twin data of one or two traits (a
#'   refit of a twin model costs about as much for ten thousand pairs as for
#'   a hundred, since pairs of one zygosity and missing pattern share their
#'   covariance matrix: about a second for all intervals of one trait, a few
#'   seconds for two) and \code{"Wald"} otherwise: for families a profile
#'   costs a few full refits per interval end, and with three or more traits
#'   the refits in the reparametrised model take several seconds each.  A
#'   two-step fit has Wald intervals only.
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
#'       \code{lower}, \code{upper} of the proportion and \code{Status}
#'       (\code{"fixed"}, \code{"at bound"} or empty), and a row
#'       \code{"A+D"} (broad-sense heritability) when the model has both A
#'       and D.  Several traits: \code{NULL}.}
#'     \item{\code{sigma}}{several traits: per component, a list of the
#'       estimated matrix \code{estimate} and the matrix of standard errors
#'       \code{se}.}
#'     \item{\code{correlations}}{several traits: per component, a list of
#'       the correlation matrix \code{estimate} (\code{rA}, \code{rC},
#'       \code{rE}, ...) and its standard errors \code{se} (delta method;
#'       \code{NA} at a correlation of \eqn{\pm 1}{+-1}, when a variance is
#'       zero, or when the covariance is fixed).}
#'     \item{\code{proportions}}{several traits: the standardised
#'       proportions, \code{estimate} and \code{se}, traits x components.}
#'     \item{\code{heritability}}{the proportion due to A per trait with its
#'       interval (see \code{\link{heritability}}), and \code{broad} the one
#'       due to A + D when D is in the model.}
#'     \item{\code{notes}}{character: components held at zero whose score
#'       points strongly below zero (standardised score below -2), with the
#'       model that would fit; what is negative in an unbounded fit.}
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
summary.kinFit <- function(object, ci = default_ci(object), level = 0.95, ...) {
  ci <- match.arg(ci, c("profile", "Wald", "none"))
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
    out$sigma <- stats::setNames(lapply(seq_len(J), function(j) {
      E <- sigma_matrix(fit, j)
      S <- E
      for (s in seq_len(T)) for (t in seq_len(T)) S[s, t] <- se[lay_pos(fit$layout, j, s, t)]
      list(estimate = E, se = S)
    }), comps)
    out$correlations <- stats::setNames(lapply(seq_len(J), function(j) {
      E <- diag(T); dimnames(E) <- list(traits, traits); S <- E * NA
      for (s in seq_len(T)) for (t in seq_len(T)) if (s != t) {
        qv <- quantity(fit, list(kind = "cor", j = j, s = min(s, t), t = max(s, t)))
        E[s, t] <- qv$value; S[s, t] <- qv$se
      }
      list(estimate = E, se = S)
    }), paste0("r", comps))
    E <- matrix(NA_real_, T, J, dimnames = list(traits, comps)); S <- E
    for (t in seq_len(T)) for (j in seq_len(J)) {
      qv <- quantity(fit, list(kind = "prop", trait = t, S = comps[j]))
      E[t, j] <- qv$value; S[t, j] <- qv$se
    }
    out$proportions <- list(estimate = E, se = S)
  }
  if (T > 1L && ci != "none") {
    if ("A" %in% comps) her <- heritability(fit, "A", level, ci)
    if (hasD) broad <- heritability(fit, c("A", "D"), level, ci)
  }
  out$heritability <- her
  out$broad <- broad
  out$notes <- fit_notes(fit)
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
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  civ <- if (x$ci == "none") "" else sprintf(", %s %g%% interval", if (x$ci == "profile")
    "profile-likelihood" else "Wald", 100 * x$level)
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
  for (n in x$notes) cat("Note:", n, "\n")
  cat(sprintf("\nlog-likelihood %.6g (df = %d), AIC %.6g, BIC %.6g (n = %d observed values)\n",
              as.numeric(x$logLik), as.integer(attr(x$logLik, "df")), x$AIC, x$BIC,
              as.integer(x$nobs)))
  print_convergence(f)
  invisible(x)
}

paren_matrix <- function(m, digits) {
  E <- m$estimate; S <- m$se
  out <- matrix(formatC(E, digits = digits, format = "g"), nrow(E), dimnames = dimnames(E))
  s <- ifelse(is.na(S), "(NA)", paste0("(", formatC(S, digits = digits, format = "g"), ")"))
  out[] <- paste(out, s)
  out[is.na(E)] <- "NA"
  out
}

# ---------------------------------------------------------------------------
# Likelihood-ratio tests

# Parameters of a fit as a named vector over the union of names, with absent
# components and coefficients at 0 and the free ones marked.
param_space <- function(fit) {
  list(value = fit$coefficients, free = !param_fixed(fit), kind = stats::setNames(param_kind(fit),
                                                                                  names(fit$coefficients)))
}

# Same traits, same observed values, same clusters; the design of the
# smaller model spanned by columns of the larger one.
check_same_data <- function(f0, f1, n0, n1) {
  bad <- function(what)
    stop(sprintf("the models %s and %s are not fitted to the same data: %s", n0, n1, what),
         call. = FALSE)
  if (!identical(fit_traits(f0), fit_traits(f1)))
    bad(sprintf("traits %s and %s", paste(fit_traits(f0), collapse = ", "),
                paste(fit_traits(f1), collapse = ", ")))
  if (!isTRUE(all.equal(sum(f0$nobs), sum(f1$nobs))))
    bad(sprintf("not the same number of observations (%d and %d)", as.integer(sum(f0$nobs)),
                as.integer(sum(f1$nobs))))
  d0 <- f0$data; d1 <- f1$data
  if (is.null(d0) || is.null(d1)) return(invisible())
  if (!identical(unname(d0$Y), unname(d1$Y)) || !identical(d0$rows, d1$rows))
    bad("different trait values")
  if (!identical(d0$cluster, d1$cluster) || !identical(d0$ids, d1$ids))
    bad("different clusters")
  if (!identical(d0$zygosity, d1$zygosity)) bad("different zygosities")
  X0 <- d0$X; X1 <- d1$X
  if (!is.null(X0) && !is.null(X1)) {
    miss <- setdiff(colnames(X0), colnames(X1))
    big <- if (ncol(X0) > ncol(X1)) list(X0, X1) else list(X1, X0)
    same <- all(colnames(big[[2]]) %in% colnames(big[[1]])) &&
      isTRUE(all.equal(unname(big[[1]][, colnames(big[[2]]), drop = FALSE]), unname(big[[2]])))
    if (!same) bad("the covariates of one model are not among those of the other")
  }
  invisible()
}

# The restrictions that take the larger fit f1 to the smaller f0, or an
# error if f0 is not nested in f1.  Each restricted parameter is "boundary"
# (a variance held at 0 where f1 keeps it >= 0) or "interior".
restrictions <- function(f0, f1, n0, n1) {
  p0 <- param_space(f0); p1 <- param_space(f1)
  notnested <- function(why)
    stop(sprintf("the model %s is not nested in %s: %s", n0, n1, why), call. = FALSE)
  if (bounded(f1) && !bounded(f0))
    notnested("it is fitted with bounds = FALSE, the other with bounds")
  nm <- union(names(p0$value), names(p1$value))
  get <- function(ps, what, default) {
    out <- stats::setNames(rep(default, length(nm)), nm)
    out[names(ps[[what]])] <- ps[[what]]
    out
  }
  v0 <- get(p0, "value", 0); v1 <- get(p1, "value", 0)
  fr0 <- get(p0, "free", FALSE); fr1 <- get(p1, "free", FALSE)
  kind <- get(p1, "kind", NA)
  kind[is.na(kind)] <- get(p0, "kind", NA)[is.na(kind)]
  extra <- nm[fr0 & !fr1]
  if (length(extra)) notnested(sprintf("%s estimated there but not in %s",
                                       paste(extra, collapse = ", "), n1))
  both_fixed <- nm[!fr0 & !fr1 & abs(v0 - v1) > 1e-12 * pmax(1, abs(v0), abs(v1))]
  if (length(both_fixed)) notnested(sprintf("%s fixed at different values",
                                            paste(both_fixed, collapse = ", ")))
  r <- nm[!fr0 & fr1]
  if (!length(r)) notnested("it restricts no parameter of the other")
  type <- ifelse(kind[r] == "var" & abs(v0[r]) == 0 & bounded(f1), "boundary", "interior")
  # several traits: a variance at 0 forces the covariances of its row to 0
  # under positive semi-definiteness; the null distribution is then a
  # mixture over a cone of matrices, whose weights are not settled here
  cone <- FALSE
  if (fit_ntraits(f1) >= 2L && any(type == "boundary")) cone <- TRUE
  list(names = r, type = stats::setNames(type, r), cone = cone)
}

# Boundary-corrected p-value of the likelihood-ratio statistic of f0 within
# f1; returns the p-value and a description of the reference distribution.
lrt_pvalue <- function(stat, f0, f1, n0, n1) {
  rs <- restrictions(f0, f1, n0, n1)
  k <- sum(rs$type == "boundary"); d <- sum(rs$type == "interior")
  if (k == 0L)
    return(list(p = stats::pchisq(stat, d, lower.tail = FALSE), df = d,
                how = sprintf("chi-square(%d)", d)))
  w <- NULL
  if (!rs$cone) {
    b <- rs$names[rs$type == "boundary"]
    Vb <- NULL
    if (k >= 2L && !is.null(f1$hessian)) {
      # the asymptotic covariance of the estimators of the boundary
      # components, over every parameter f1 estimates or holds at a bound
      est <- !param_fixed(f1)
      I <- -f1$hessian[est, est, drop = FALSE]
      Vi <- tryCatch(solve(I), error = function(e) NULL)
      if (!is.null(Vi) && all(b %in% colnames(I))) {
        dimnames(Vi) <- dimnames(I)
        Vb <- Vi[b, b, drop = FALSE]
      }
    }
    w <- if (k == 1L || !is.null(Vb)) chibar_weights(k, Vb) else NULL
  }
  if (is.null(w))
    return(list(p = stats::pchisq(stat, d + k, lower.tail = FALSE), df = d + k,
                how = sprintf("chi-square(%d), conservative: %d parameter%s on the boundary with mixture weights not known here",
                              d + k, k, plural(k))))
  how <- if (k == 1L) sprintf("50:50 mixture of chi-square(%d) and chi-square(%d)", d, d + 1L) else
    sprintf("chi-bar-square mixture of chi-square(%d..%d), weights %s", d, d + k,
            paste(formatC(w, digits = 3, format = "f"), collapse = ":"))
  list(p = chibar_pvalue(stat, d, w), df = d + k, how = how)
}

#' Likelihood-ratio tests between nested fits
#'
#' Compares fits of the same data (for instance ACE against AE, or two traits
#' with the genetic covariance fixed at zero against free) by their
#' log-likelihoods.  The models are sorted by their number of estimated
#' parameters and each is tested against the next larger one, which must
#' contain it: every parameter the smaller model estimates is estimated by
#' the larger one too, and the smaller one restricts some (fixes them, or
#' lacks a component or a covariate).
#'
#' @section Parameters on the boundary:
#' When the smaller model sets a variance component to zero and the larger
#' one keeps it non-negative, the true value is on the boundary of the
#' parameter space and the statistic is not chi-square: with one such
#' component (and \code{d} other restrictions inside the space) it is the
#' 50:50 mixture of chi-square(d) and chi-square(d + 1) (Self and Liang,
#' 1987).  With \code{k} components on the boundary it is the chi-bar-square
#' mixture \code{sum_i w_i chi-square(d + i)}: for \code{k = 2} the weights
#' follow from the correlation \code{rho} of the two estimators (from the
#' information of the larger model), \code{w = (1/4 - a, 1/2, 1/4 + a)},
#' \code{a = asin(rho) / (2 pi)}; for more, binomial weights
#' \code{choose(k, i) / 2^k} when the estimators are uncorrelated.  Where
#' the weights are not known here (more than two correlated components, or a
#' variance of a multi-trait component matrix, whose covariances must vanish
#' with it) the p-value is the conservative chi-square(d + k) one.  A
#' covariance between traits fixed at zero is inside the parameter space:
#' plain chi-square.  The heading of the table says which reference
#' distribution each test uses.
#'
#' @section Same data:
#' The models must be fitted to the same trait values, clusters and
#' zygosities (compared in the stored data), with the covariates of the
#' smaller model among those of the larger; otherwise \code{anova} refuses.
#'
#' @param object,... fits from \code{\link{kinFit}}.
#' @return An \code{"anova"} data frame: \code{Df} (estimated parameters),
#'   \code{logLik}, \code{AIC}, \code{BIC}, \code{Chisq} (the statistic),
#'   \code{Chi Df} (number of restrictions) and \code{Pr(>Chisq)} (the
#'   boundary-corrected p-value).
#' @references
#' Self, S. G. and Liang, K.-Y. (1987) Asymptotic properties of maximum
#' likelihood estimators and likelihood ratio tests under nonstandard
#' conditions.  \emph{Journal of the American Statistical Association}
#' \bold{82}, 605--610.
#'
#' Shapiro, A. (1985) Asymptotic distribution of test statistics in the
#' analysis of moment structures under inequality constraints.
#' \emph{Biometrika} \bold{72}, 133--144.
#'
#' Dominicus, A., Skrondal, A., Gjessing, H. K., Pedersen, N. L. and
#' Palmgren, J. (2006) Likelihood ratio tests in behavioral genetics:
#' problems and solutions.  \emph{Behavior Genetics} \bold{36}, 331--340.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0, E = 0.5, seed = 4)
#' ace <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' ae  <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
#'               components = c("A", "E"))
#' anova(ace, ae)
#' @export
anova.kinFit <- function(object, ...) {
  fits <- c(list(object), list(...))
  nm <- vapply(as.list(substitute(list(object, ...)))[-1L],
               function(e) paste(deparse(e), collapse = " "), character(1))
  if (!all(vapply(fits, inherits, logical(1), "kinFit")))
    stop("all models must be \"kinFit\" objects", call. = FALSE)
  if (length(fits) < 2L) stop("'anova' needs at least two fits to compare", call. = FALSE)
  df <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  o <- order(df)
  fits <- fits[o]; df <- df[o]; nm <- nm[o]
  for (i in seq_along(fits)[-1L]) check_same_data(fits[[i - 1L]], fits[[i]], nm[i - 1L], nm[i])
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  stat <- c(NA, 2 * diff(ll))
  n <- length(fits)
  p <- rep(NA_real_, n); cdf <- rep(NA_real_, n); how <- rep("", n)
  for (i in seq_len(n)[-1L]) {
    r <- lrt_pvalue(max(0, stat[i]), fits[[i - 1L]], fits[[i]], nm[i - 1L], nm[i])
    if (stat[i] < -1e-6)
      warning(sprintf("%s has a lower log-likelihood than the smaller model %s: its fit did not reach the maximum",
                      nm[i], nm[i - 1L]), call. = FALSE)
    stat[i] <- max(0, stat[i])
    p[i] <- r$p; cdf[i] <- r$df; how[i] <- r$how
  }
  tab <- data.frame(Df = df, logLik = ll,
                    AIC = vapply(fits, stats::AIC, numeric(1)),
                    BIC = vapply(fits, stats::BIC, numeric(1)),
                    Chisq = stat, `Chi Df` = cdf, `Pr(>Chisq)` = p,
                    check.names = FALSE, row.names = nm)
  desc <- vapply(fits, model_label, character(1))
  heading <- c("Likelihood-ratio tests of nested variance-component models\n",
               paste0(nm, ": ", desc, "\n", collapse = ""),
               paste0(sprintf("%s against %s: p-value from the %s\n", nm[-n], nm[-1L], how[-1L]),
                      collapse = ""))
  structure(tab, heading = heading, class = c("anova", "data.frame"))
}

# "ACE", "AE", ... from the components a fit estimates (a component whose
# every element is fixed at 0 is left out), with the traits.
model_label <- function(f) {
  th <- f$coefficients; fx <- param_fixed(f)
  lay <- fit_layout(f)
  live <- vapply(seq_len(lay$J), function(j) {
    pos <- lay$pos[cbind(j, seq_len(lay$T), seq_len(lay$T))]
    !all(fx[pos] & th[pos] == 0)
  }, logical(1))
  comps <- f$components[live]
  lab <- if (all(nchar(comps) == 1L)) paste(comps, collapse = "") else paste(comps, collapse = "+")
  fixed_other <- names(th)[fx & !(param_kind(f) == "var" & th == 0)]
  paste0(lab, " model of ", paste(fit_traits(f), collapse = ", "),
         if (length(fixed_other)) paste0(" with ", paste(sprintf("%s = %g", fixed_other, th[fixed_other]),
                                                          collapse = ", ")))
}
