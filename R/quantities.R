# Quantities derived from a fit: the proportions of a trait's variance due
# to components (heritability), the correlations of a component between
# traits, their delta-method standard errors, and the names by which
# confint() and profile() know them.

# Proportion of the total variance of trait `t` due to the components `S`.
prop_value <- function(fit, theta, t, S) {
  lay <- fit_layout(fit)
  pos <- lay_diag(lay, t)
  d <- theta[pos]
  tot <- sum(d)
  inS <- lay$components %in% S
  h <- sum(d[inS]) / tot
  g <- numeric(length(theta))
  g[pos] <- (inS - h) / tot
  list(value = h, gradient = g)
}

# Correlation of component j between traits s and t.
cor_value <- function(fit, theta, j, s, t) {
  lay <- fit_layout(fit)
  ia <- lay_pos(lay, j, s, s); ib <- lay_pos(lay, j, t, t); ic <- lay_pos(lay, j, s, t)
  a <- theta[ia]; b <- theta[ib]; c <- theta[ic]
  g <- numeric(length(theta))
  # a variance that is zero up to round-off of the fit (relative to the
  # trait's total variance) leaves the correlation undefined
  tot <- function(u) sum(abs(theta[lay_diag(lay, u)]))
  if (!(a > 1e-8 * tot(s) && b > 1e-8 * tot(t))) return(list(value = NA_real_, gradient = g))
  r <- c / sqrt(a * b)
  g[ic] <- 1 / sqrt(a * b)
  g[ia] <- -r / (2 * a)
  g[ib] <- -r / (2 * b)
  list(value = unname(r), gradient = g)
}

# Delta-method standard error over the estimated parameters; NA where the
# quantity does not move with any of them (it depends on held ones only) or
# where the covariance of the estimates is not available.
delta_se <- function(g, V, held) {
  free <- !held
  gf <- g[free]
  # relative to the whole gradient, so that the test does not depend on the
  # units of the data
  if (!length(gf) || !any(abs(gf) > 1e-12 * max(abs(g)))) return(NA_real_)
  Vf <- V[free, free, drop = FALSE]
  if (anyNA(Vf)) return(NA_real_)
  sqrt(max(0, drop(crossprod(gf, Vf %*% gf))))
}

# ---------------------------------------------------------------------------
# Names of the quantities confint() and profile() know

# "prop:A", "prop:A+D", "h2" (T = 1); "prop:A[bmi]", "h2[bmi]" (T >= 2);
# "cor:A[bmi,ht]"; or any name of coef(fit).
parse_parm <- function(fit, parm) {
  comps <- fit$components; traits <- fit_traits(fit); T <- fit_ntraits(fit)
  th <- names(fit$coefficients)
  lapply(parm, function(nm) {
    if (nm %in% th) return(list(kind = "theta", name = nm, pos = match(nm, th)))
    m <- regmatches(nm, regexec("^(h2|prop:([^[]+))(\\[([^],]+)\\])?$", nm))[[1L]]
    if (length(m)) {
      S <- if (m[2L] == "h2") "A" else strsplit(m[3L], "+", fixed = TRUE)[[1L]]
      bad <- setdiff(S, comps)
      if (length(bad))
        stop(sprintf("'parm' %s names component%s %s, which the model does not have (it has %s)",
                     sQuote(nm, FALSE), plural(length(bad)), paste(bad, collapse = ", "),
                     paste(comps, collapse = ", ")), call. = FALSE)
      if (T == 1L) {
        if (nzchar(m[5L]) && m[5L] != traits)
          stop(sprintf("'parm' %s: the trait is %s", sQuote(nm, FALSE), sQuote(traits, FALSE)),
               call. = FALSE)
        t <- 1L
      } else {
        if (!nzchar(m[5L]))
          stop(sprintf("'parm' %s: name the trait, e.g. %s", sQuote(nm, FALSE),
                       sQuote(paste0(m[2L], "[", traits[1L], "]"), FALSE)), call. = FALSE)
        t <- match(m[5L], traits)
        if (is.na(t))
          stop(sprintf("'parm' %s: no trait %s (the traits are %s)", sQuote(nm, FALSE),
                       sQuote(m[5L], FALSE), paste(traits, collapse = ", ")), call. = FALSE)
      }
      return(list(kind = "prop", name = nm, trait = t, S = S))
    }
    m <- regmatches(nm, regexec("^cor:([^[]+)\\[([^],]+),([^],]+)\\]$", nm))[[1L]]
    if (length(m)) {
      j <- match(m[2L], comps); s <- match(m[3L], traits); t <- match(m[4L], traits)
      if (is.na(j) || is.na(s) || is.na(t) || s == t)
        stop(sprintf("'parm' %s: expected cor:<component>[<trait>,<trait>] with two different traits of %s and a component of %s",
                     sQuote(nm, FALSE), paste(traits, collapse = ", "),
                     paste(comps, collapse = ", ")), call. = FALSE)
      return(list(kind = "cor", name = nm, j = j, s = min(s, t), t = max(s, t)))
    }
    stop(sprintf("'parm' %s is not a coefficient of the fit, nor a proportion (%s) or correlation (%s)",
                 sQuote(nm, FALSE),
                 if (T == 1L) "\"prop:A\", \"prop:A+D\", \"h2\"" else
                   sprintf("\"prop:A[%s]\", \"h2[%s]\"", traits[1L], traits[1L]),
                 if (T == 1L) "only for several traits" else
                   sprintf("\"cor:A[%s,%s]\"", traits[1L], traits[2L])), call. = FALSE)
  })
}

# The default set: every coefficient, the proportion of each component
# (per trait), and the correlations of every component.
default_parm <- function(fit) {
  if (!is.null(fit_layout(fit)$map)) return(mapped_parm(fit))
  comps <- fit$components; traits <- fit_traits(fit); T <- fit_ntraits(fit)
  out <- names(fit$coefficients)
  if (T == 1L) return(c(out, paste0("prop:", comps)))
  out <- c(out, paste0("prop:", rep(comps, T), "[", rep(traits, each = length(comps)), "]"))
  pr <- which(upper.tri(diag(T)), arr.ind = TRUE)
  pr <- pr[order(pr[, 1L], pr[, 2L]), , drop = FALSE]
  c(out, paste0("cor:", rep(comps, each = nrow(pr)), "[", traits[pr[, 1L]], ",",
                traits[pr[, 2L]], "]"))
}

# Estimate, standard error and natural bounds of a parsed quantity.
quantity <- function(fit, q, theta = fit$coefficients) {
  held <- param_no_se(fit, nullspace = FALSE)
  V <- fit$vcov
  if (q$kind == "theta") {
    k <- q$pos
    par <- fit_layout(fit)$par
    se <- if (held[k] || is.null(V)) NA_real_ else sqrt(max(0, V[k, k]))
    # a parameter the data do not identify has no interval: its value is
    # where the fit stopped along a flat direction
    val <- if (quantity_identified(fit, replace(numeric(length(theta)), k, 1))) theta[k] else NA
    if (is.na(val)) se <- NA_real_
    return(list(value = unname(val), se = se, lower = par$lower[k], upper = par$upper[k]))
  }
  v <- if (!is.null(fit_layout(fit)$map)) mapped_value(fit, theta, q) else
    if (q$kind == "prop") prop_value(fit, theta, q$trait, q$S) else
      cor_value(fit, theta, q$j, q$s, q$t)
  if (!is.na(v$value) && !quantity_identified(fit, v$gradient)) v$value <- NA_real_
  se <- if (is.null(V) || is.na(v$value)) NA_real_ else delta_se(v$gradient, V, held)
  if (q$kind == "cor" && !is.na(v$value) && abs(v$value) >= 1 - 1e-7) se <- NA_real_
  b <- bounded(fit)
  list(value = unname(v$value), se = se,
       lower = if (!b) -Inf else if (q$kind == "prop") 0 else -1,
       upper = if (!b) Inf else 1)
}

# ---------------------------------------------------------------------------
# Heritability and variance proportions

#' Heritability and variance proportions
#'
#' The proportion of the total variance due to one component, or to the sum
#' of several: \code{heritability(fit)} is the narrow-sense heritability
#' \code{A / (A + C + E)} (or \code{A / (A + D + E)}),
#' \code{heritability(fit, c("A", "D"))} the broad-sense heritability
#' \code{(A + D) / (A + D + E)}.  With several traits, one row per trait (the
#' standardised proportions of the diagonal of each \code{Sigma_j}).
#'
#' Standard errors by the delta method over the estimated parameters: the
#' gradient of \code{sum_S sigma_j / V}, \code{V = sum(sigma)}, with respect
#' to \code{sigma_i} is \code{(1[i in S] - h) / V}.  Parameters fixed or held
#' at a bound contribute nothing; where the proportion depends on no
#' estimated parameter at all (the proportion of a component held at 0) the
#' standard error is \code{NA}.  These agree with \code{vcov()},
#' \code{confint(method = "Wald")} and \code{summary()}.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param component one or more component names; several give the proportion
#'   of their sum.
#' @param level the confidence level of the interval.
#' @param method \code{"profile"} (default; \code{"Wald"} for a two-step fit) or
#'   \code{"Wald"} interval; see
#'   \code{\link{confint.kinFit}}.
#' @param ... unused.
#' @return \code{heritability}: a data frame with one row per trait and
#'   columns \code{estimate}, \code{se}, \code{lower}, \code{upper} and
#'   \code{atBound} (which end, if any, of the interval is a bound: "lower",
#'   "upper", "both" or ""), with attributes \code{component}, \code{level}
#'   and \code{method}.  \code{varProportions}: a data frame with one row per
#'   component (for several traits, a list of such data frames, one per
#'   trait) with the proportion and its standard error.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.6, C = 0.1, E = 0.3, seed = 3)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' heritability(fit)
#' heritability(fit, method = "Wald")
#' varProportions(fit)
#' @export
heritability <- function(object, component = "A", level = 0.95,
                         method = c("profile", "Wald"), ...) UseMethod("heritability")

#' @rdname heritability
#' @export
heritability.kinFit <- function(object, component = "A", level = 0.95,
                                method = c("profile", "Wald"), ...) {
  method <- if (missing(method)) default_interval(object) else match.arg(method)
  check_level(level)
  if (!is.character(component) || !length(component) || anyNA(component))
    stop("'component' must be component names, e.g. \"A\" or c(\"A\", \"D\")", call. = FALSE)
  bad <- setdiff(component, object$components)
  if (length(bad))
    stop(sprintf("the model has no component %s (it has %s)",
                 paste(sQuote(bad, FALSE), collapse = ", "),
                 paste(object$components, collapse = ", ")), call. = FALSE)
  component <- unique(component)
  if (is_moderated_fit(object)) return(moderated_heritability(object, component, level, list(...)$at))
  traits <- fit_traits(object)
  base <- paste0("prop:", paste(component, collapse = "+"))
  parm <- if (fit_ntraits(object) == 1L) base else paste0(base, "[", traits, "]")
  heritability_table(object, component,
                     stats::confint(object, parm, level = level, method = method))
}

# The heritability data frame from the intervals `ci` of its proportions
# (one row per trait).
heritability_table <- function(fit, component, ci, rows = rownames(ci)) {
  qs <- parse_parm(fit, rows)
  vals <- lapply(qs, quantity, fit = fit)
  out <- data.frame(estimate = vapply(vals, `[[`, numeric(1), "value"),
                    se = vapply(vals, `[[`, numeric(1), "se"),
                    lower = unname(ci[rows, 1L]), upper = unname(ci[rows, 2L]),
                    atBound = bound_side(attr(ci, "atBound")[rows, , drop = FALSE]),
                    row.names = fit_traits(fit), stringsAsFactors = FALSE)
  structure(out, component = component, level = attr(ci, "level"),
            method = attr(ci, "method"), class = c("kinHeritability", "data.frame"))
}

# Which end of each interval is at a bound: "lower", "upper", "both" or "".
bound_side <- function(atb)
  ifelse(atb[, 1L] & atb[, 2L], "both", ifelse(atb[, 1L], "lower", ifelse(atb[, 2L], "upper", "")))

#' @export
print.kinHeritability <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  comp <- attr(x, "component")
  cat(sprintf("Proportion of the variance due to %s, %s %g%% interval\n",
              paste(comp, collapse = " + "),
              if (attr(x, "method") == "profile") "profile-likelihood" else "Wald",
              100 * attr(x, "level")))
  y <- as.data.frame(unclass(x)[c("estimate", "se", "lower", "upper")],
                     row.names = attr(x, "row.names"))
  print(y, digits = digits)
  b <- x$atBound != ""
  if (any(b))
    cat("Interval ends at a bound of the parameter space:",
        paste0(attr(x, "row.names")[b], " (", x$atBound[b], ")", collapse = ", "), "\n")
  invisible(x)
}

#' @rdname heritability
#' @export
varProportions <- function(object) {
  T <- fit_ntraits(object)
  one <- function(t) {
    out <- t(vapply(object$components, function(cp) {
      qv <- quantity(object, list(kind = "prop", trait = t, S = cp))
      c(qv$value, qv$se)
    }, numeric(2)))
    dimnames(out) <- list(object$components, c("Estimate", "Std. Error"))
    as.data.frame(out)
  }
  if (T == 1L) return(one(1L))
  stats::setNames(lapply(seq_len(T), one), fit_traits(object))
}
