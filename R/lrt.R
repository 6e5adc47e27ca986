# Likelihood-ratio tests between nested fits of the same data (anova): the
# restrictions that take the larger fit to the smaller, and p-values
# corrected for parameters on the boundary by chi-bar-square mixtures.

# Chi-bar-square weights for k variance components on the boundary:
# w[i + 1] = P(i of the k components are positive in the projection of the
# limiting normal onto the orthant).  k = 1: (1/2, 1/2).  k = 2: from the
# correlation rho of the two estimators, w = (1/4 - a, 1/2, 1/4 + a),
# a = asin(rho) / (2 pi).  Any k with uncorrelated estimators: binomial
# weights choose(k, i) / 2^k.  Otherwise NULL: not settled here.
chibar_weights <- function(k, Vb = NULL, tol = 1e-3) {
  if (k == 0L) return(1)
  if (k == 1L) return(c(0.5, 0.5))
  if (!is.null(Vb)) {
    if (anyNA(Vb)) return(NULL)
    R <- stats::cov2cor(Vb)
    if (k == 2L) {
      a <- asin(max(-1, min(1, R[1L, 2L]))) / (2 * pi)
      return(c(0.25 - a, 0.5, 0.25 + a))
    }
    if (max(abs(R[upper.tri(R)])) > tol) return(NULL)
  }
  stats::dbinom(0:k, k, 0.5)
}

# p-value of statistic `stat` with d interior restrictions and a mixture with
# weights w over 0..k boundary restrictions: sum_i w_i P(chi2_{d+i} > stat);
# chi2_0 is the point mass at 0.
chibar_pvalue <- function(stat, d, w) {
  k <- length(w) - 1L
  sum(vapply(0:k, function(i) {
    df <- d + i
    if (df == 0) as.numeric(stat <= 0) else stats::pchisq(stat, df, lower.tail = FALSE)
  }, numeric(1)) * w)
}

# The likelihood-ratio statistic 2 (l1 - l0) of f0 within f1, 0 where it is
# within the numerical uncertainty of the two maxima: each fit stops within
# its final predicted gain of its maximum (exactly so for a quadratic), and
# the log-likelihoods are sums rounded at about 100 eps of their size.  Two
# fits of one maximum (a component estimated at 0 and the model without
# it) then give exactly 0 and the point mass of the null distribution,
# instead of p-values that depend on which fit converged further.
lrt_statistic <- function(f0, f1) {
  stat <- 2 * (f1$loglik - f0$loglik)
  gain <- function(f) if (is.numeric(f$gain) && length(f$gain) == 1L && is.finite(f$gain))
    max(f$gain, 0) else 0
  noise <- 4 * (gain(f0) + gain(f1)) +
    200 * .Machine$double.eps * max(1, abs(f0$loglik), abs(f1$loglik))
  structure(if (abs(stat) <= noise || stat < 0) 0 else stat, raw = stat, noise = noise)
}

# Parameters of a fit as a named vector over the union of names, with absent
# components and coefficients at 0 and the free ones marked.
param_space <- function(fit) {
  list(value = fit$coefficients, free = !param_fixed(fit), kind = stats::setNames(param_kind(fit),
                                                                                  names(fit$coefficients)))
}

# Same traits, same observed values, same clusters; the design of the
# smaller model spanned by columns of the larger one.  The data are compared
# as the fits used them (used_data()): a row that one fit dropped for a
# missing covariate and the other never had (a subset of the data, or its
# trait missing) is not a difference.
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
  if (is.null(f0$data) || is.null(f1$data)) return(invisible())
  u0 <- used_data(f0$data, fit_traits(f0)); u1 <- used_data(f1$data, fit_traits(f1))
  if (!identical(u0$ids, u1$ids)) bad("different clusters")
  if (!identical(unname(u0$Y), unname(u1$Y))) bad("different trait values")
  if (!identical(u0$person, u1$person)) bad("different persons")
  if (!identical(u0$zygosity, u1$zygosity)) bad("different zygosities")
  X0 <- u0$X; X1 <- u1$X
  if (!is.null(X0) && !is.null(X1)) {
    big <- if (ncol(X0) > ncol(X1)) list(X0, X1) else list(X1, X0)
    same <- all(colnames(big[[2]]) %in% colnames(big[[1]])) &&
      isTRUE(all.equal(unname(big[[1]][, colnames(big[[2]]), drop = FALSE]), unname(big[[2]])))
    if (!same) bad("the covariates of one model are not among those of the other")
  }
  invisible()
}

# The data a fit used: the rows with at least one observed trait value, by
# cluster id and, within a cluster, in the order of the data, with their
# trait values, design, person ids and zygosities.
used_data <- function(kd, traits = kd$traits) {
  Y <- kd$Y[, match(traits, kd$traits), drop = FALSE]
  rows <- which(rowSums(!is.na(Y)) > 0L)
  ids <- as.character(kd$ids[kd$cluster[rows]])
  o <- order(ids, method = "radix")
  rows <- rows[o]
  list(ids = ids[o], Y = Y[rows, , drop = FALSE], X = kd$X[rows, , drop = FALSE],
       person = if (!is.null(kd$person)) as.character(kd$person[rows]),
       zygosity = if (!is.null(kd$zygosity)) kd$zygosity[kd$cluster[rows]])
}

# The restrictions that take the larger fit f1 to the smaller f0, or an
# error if f0 is not nested in f1.  Each restricted parameter is "boundary"
# (a variance held at 0 where f1 keeps it >= 0) or "interior".
restrictions <- function(f0, f1, n0, n1) {
  if (is_group_fit(f0) || is_group_fit(f1)) return(mapped_restrictions(f0, f1, n0, n1))
  p0 <- param_space(f0); p1 <- param_space(f1)
  # of class "kinlik_not_nested", which kinModels() reads as a model
  # without a test (CE next to ADE)
  notnested <- function(why)
    stop(structure(class = c("kinlik_not_nested", "error", "condition"),
                   list(message = sprintf("the model %s is not nested in %s: %s", n0, n1, why),
                        call = NULL)))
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
#' The models must be fitted to the same trait values, clusters, persons and
#' zygosities, with the covariates of the smaller model among those of the
#' larger; otherwise \code{anova} refuses.  The data are compared as the
#' fits used them: the observed values cluster by cluster, so a model with a
#' covariate that is missing for a few persons compares with a model without
#' it fitted to the data without those persons (to \code{d[!is.na(d$age), ]},
#' or with \code{subset = !is.na(age)}).
#'
#' @param object,... fits from \code{\link{kinFit}}.
#' @return An \code{"anova"} data frame: \code{Df} (estimated parameters),
#'   \code{logLik}, \code{AIC}, \code{BIC}, \code{Chisq} (the statistic,
#'   \code{2 * (logLik1 - logLik0)}; 0 where it is within the numerical
#'   uncertainty of the two maxima, four times the sum of the fits' final
#'   predicted gains plus the rounding of the log-likelihoods, so that two
#'   fits of one maximum get the point mass at 0 and \code{p = 1} on the
#'   boundary, as in \code{\link{kinModels}}), \code{Chi Df} (number of
#'   restrictions) and \code{Pr(>Chisq)} (the boundary-corrected p-value).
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
  check_reml(fits, nm)
  df <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  o <- order(df)
  fits <- fits[o]; df <- df[o]; nm <- nm[o]
  for (i in seq_along(fits)[-1L]) check_same_data(fits[[i - 1L]], fits[[i]], nm[i - 1L], nm[i])
  ll <- vapply(fits, function(f) f$loglik, numeric(1))
  n <- length(fits)
  stat <- rep(NA_real_, n)
  p <- rep(NA_real_, n); cdf <- rep(NA_real_, n); how <- rep("", n)
  for (i in seq_len(n)[-1L]) {
    s <- lrt_statistic(fits[[i - 1L]], fits[[i]])
    stat[i] <- s
    r <- lrt_pvalue(stat[i], fits[[i - 1L]], fits[[i]], nm[i - 1L], nm[i])
    if (attr(s, "raw") < -max(1e-6, attr(s, "noise")))
      warning(sprintf("%s has a lower log-likelihood than the smaller model %s: its fit did not reach the maximum",
                      nm[i], nm[i - 1L]), call. = FALSE)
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

# REML fits compare only with REML fits of the same fixed effects: the
# restricted likelihood depends on them (nlme's anova.lme: "REML comparisons
# are not meaningful"), and not with maximum-likelihood fits.
check_reml <- function(fits, nm) {
  reml <- vapply(fits, is_reml, logical(1))
  if (!any(reml)) return(invisible())
  if (!all(reml))
    stop(sprintf("%s %s fitted by REML and %s by maximum likelihood: the restricted and the full log-likelihood do not compare; refit with REML = FALSE",
                 paste(nm[reml], collapse = ", "), if (sum(reml) == 1L) "is" else "are",
                 paste(nm[!reml], collapse = ", ")), call. = FALSE)
  fe <- lapply(fits, function(f) {
    par <- fit_layout(f)$par
    k <- par$kind == "coef"
    list(name = par$name[k], fixed = par$fixed[k], value = par$value[k])
  })
  same <- vapply(fe, identical, logical(1), fe[[1L]])
  if (!all(same))
    stop(sprintf("the fits %s and %s have different fixed effects: REML comparisons are not meaningful (the restricted likelihood depends on the fixed effects); refit with REML = FALSE to compare them",
                 nm[1L], nm[which(!same)[1L]]), call. = FALSE)
  invisible()
}

# "ACE", "AE", ... from the components a fit estimates (a component whose
# every element is fixed at 0 is left out), with the traits.
model_label <- function(f) {
  if (!is.null(f$layout$map)) return(mapped_label(f))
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
