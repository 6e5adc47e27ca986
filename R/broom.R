# tidy(), glance() and augment() for fits, through the generics package, in
# the shapes the broom family uses for mixed models: a row per parameter
# with an effect column separating coefficients from variance components,
# a one-row model summary, and the data with fitted values and residuals.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' Tidy summaries of a variance-component fit
#'
#' \code{tidy} gives one row per parameter: \code{effect} (\code{"fixed"}
#' for the coefficients, \code{"ran_pars"} for the variance components and,
#' with several traits, their covariances), \code{group} (the component of a
#' variance parameter), \code{trait} (the trait, or the pair of traits
#' \code{"y1,y2"} of a covariance), \code{term} (the name in
#' \code{coef(fit)}), \code{estimate}, \code{std.error}, \code{statistic}
#' and \code{p.value} (Wald z tests of the coefficients; for variance
#' parameters \code{NA}, because the test of a variance at zero is on the
#' boundary of the parameter space: compare models with \code{anova}), and
#' with \code{conf.int = TRUE} intervals \code{conf.low}, \code{conf.high}
#' of the kind \code{conf.method} (by default the rule of
#' \code{\link{confint.kinFit}}: profile likelihood, Wald for a two-step
#' fit; Wald intervals of variances are clipped at zero).  Parameters
#' without a standard error (held fixed or at a bound) have no Wald
#' interval (\code{NA}).
#'
#' \code{glance} gives one row: \code{nobs} (observed values),
#' \code{nclusters} (clusters with at least one observed value),
#' \code{ntraits}, \code{df} (estimated parameters),
#' \code{logLik}, \code{AIC}, \code{BIC}, \code{deviance} (\code{-2 logLik}),
#' \code{df.residual}, \code{sigma} (one trait; see
#' \code{\link{sigma.kinFit}}), \code{converged} and \code{iterations}.
#'
#' \code{augment} adds to the data the marginal fitted values
#' \code{.fitted}, the residuals \code{.resid}, and the conditional ones
#' \code{.fitted_cond}, \code{.resid_cond} (see \code{\link{fitted.kinFit}});
#' with several traits one column of each per trait, named
#' \code{.fitted.<trait>} and so on.  Without \code{data} and
#' \code{newdata} it augments the model frame.  For data given one row per
#' twin pair (\code{wide =}) the rows are twins, in the long form of
#' \code{\link{twinLong}}.
#'
#' @param x a fit from \code{\link{kinFit}}.
#' @param effects which rows: \code{"fixed"} (coefficients),
#'   \code{"ran_pars"} (variance parameters) or both.
#' @param conf.int add confidence intervals.
#' @param conf.level their level.
#' @param conf.method \code{"profile"}, \code{"adjusted"} or \code{"Wald"}
#'   (see \code{\link{confint.kinFit}}); the kind is kept in the attribute
#'   \code{"conf.method"} of the result.
#' @param data the data the model was fitted to: all its rows (after
#'   \code{subset}; rows that are not observations get \code{NA}), the rows
#'   of the observations (those of \code{model.frame(fit)}), or the rows kept
#'   for their covariates by the fit's \code{na.action}.
#' @param newdata new data, predicted with \code{\link{predict.kinFit}}.
#' @param ... unused.
#' @return A data frame.
#' @examples
#' tw <- simTwins(nMZ = 40, nDZ = 40, A = 0.5, C = 0.2, E = 0.3,
#'                slope = 0.4, seed = 5)
#' fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' tidy(fit, conf.int = TRUE)
#' glance(fit)
#' head(augment(fit, data = tw))
#' @name tidy.kinFit
NULL

#' @rdname tidy.kinFit
#' @export
tidy.kinFit <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                        conf.level = 0.95, conf.method = NULL, ...) {
  check_fit(x)
  if (!is.character(effects) || !length(effects) || !all(effects %in% c("fixed", "ran_pars")))
    stop("'effects' must be \"fixed\", \"ran_pars\" or both", call. = FALSE)
  if (!is.logical(conf.int) || length(conf.int) != 1L || is.na(conf.int))
    stop("'conf.int' must be TRUE or FALSE", call. = FALSE)
  if (conf.int) check_level(conf.level)
  est <- x$coefficients
  par <- fit_layout(x)$par
  tr <- fit_traits(x)
  V <- if (!is.null(x$vcov)) vcov.kinFit(x)
  se <- if (is.null(V)) rep(NA_real_, length(est)) else sqrt(diag(V)[names(est)])
  se[!is.finite(se)] <- NA_real_
  isvar <- par$kind != "coef"
  out <- data.frame(
    effect = ifelse(isvar, "ran_pars", "fixed"),
    group = x$components[par$component],
    trait = ifelse(par$kind == "cov", paste(tr[par$trait], tr[par$trait2], sep = ","),
                   tr[par$trait]),
    term = names(est), estimate = unname(est), std.error = unname(se),
    stringsAsFactors = FALSE)
  z <- ifelse(isvar, NA_real_, out$estimate / out$std.error)
  out$statistic <- z
  out$p.value <- 2 * stats::pnorm(-abs(z))
  if (isTRUE(conf.int)) {
    conf.method <- interval_method(x, conf.method)
    if (conf.method == "Wald") {
      q <- stats::qnorm((1 + conf.level) / 2)
      lo <- out$estimate - q * out$std.error
      hi <- out$estimate + q * out$std.error
      diagvar <- par$kind == "var"
      lo[diagvar] <- pmax(lo[diagvar], 0)
    } else {
      keep <- out$effect %in% effects
      lo <- hi <- rep(NA_real_, nrow(out))
      ci <- stats::confint(x, out$term[keep], level = conf.level, method = conf.method)
      lo[keep] <- ci[, 1L]; hi[keep] <- ci[, 2L]
    }
    out$conf.low <- lo
    out$conf.high <- hi
  }
  out <- out[out$effect %in% effects, , drop = FALSE]
  rownames(out) <- NULL
  if (isTRUE(conf.int)) attr(out, "conf.method") <- conf.method
  out
}

#' @rdname tidy.kinFit
#' @export
glance.kinFit <- function(x, ...) {
  check_fit(x)
  ll <- stats::logLik(x)
  T <- fit_ntraits(x)
  sg <- if (T == 1L) tryCatch(sigma.kinFit(x), error = function(e) NA_real_) else NA_real_
  data.frame(nobs = as.integer(x$nobs), nclusters = as.integer(x$nclusters),
             ntraits = length(fit_data_traits(x)), df = as.integer(x$df),
             logLik = as.numeric(ll), AIC = stats::AIC(ll), BIC = stats::BIC(ll),
             deviance = -2 * as.numeric(ll), df.residual = df.residual.kinFit(x),
             sigma = sg, converged = isTRUE(x$converged),
             iterations = if (is.null(x$iterations)) NA_integer_ else as.integer(x$iterations))
}

#' @rdname tidy.kinFit
#' @export
augment.kinFit <- function(x, data = NULL, newdata = NULL, ...) {
  check_fit(x)
  tr <- if (!is.null(x$data$groups)) x$data$groups$trait else fit_traits(x)
  nm <- function(s) if (length(tr) == 1L) s else paste(s, tr, sep = ".")
  add <- function(d, v, s) {
    v <- as.matrix(v)
    for (t in seq_len(ncol(v))) d[[nm(s)[t]]] <- unname(v[, t])
    d
  }
  if (!is.null(newdata)) {
    # one row per twin when the fit read one row per pair
    fm <- as.matrix(predict.kinFit(x, newdata, type = "marginal"))
    fc <- as.matrix(predict.kinFit(x, newdata, type = "conditional"))
    newdata <- newdata_long(x, newdata)
    out <- newdata
    out <- add(out, fm, ".fitted")
    Y <- tryCatch(as.matrix(stats::model.response(stats::model.frame(
      stats::terms(x), newdata, na.action = stats::na.pass, xlev = x$data$xlevels))),
      error = function(e) NULL)
    if (!is.null(Y)) out <- add(out, Y - fm, ".resid")
    out <- add(out, fc, ".fitted_cond")
    if (!is.null(Y)) out <- add(out, Y - fc, ".resid_cond")
    return(out)
  }
  if (is.null(data)) data <- model.frame.kinFit(x)
  mod <- fit_model(x)
  kd <- mod$kd
  cond <- conditional_mean(mod)
  cols <- list(.fitted = mod$M, .resid = mod$Y - mod$M, .fitted_cond = cond,
               .resid_cond = mod$Y - cond)
  if (!is.null(kd$groups)) cols <- lapply(cols, group_collapse, kd = kd)
  # the data's rows may be the observations (the model frame), all rows
  # (after subset; the others get NA, as fitted() pads them under
  # na.exclude), or the rows kept for their covariates
  used <- value_rows(kd, mod$Y)
  kept <- order(kd$rows)
  nall <- if (!is.null(kd$frame)) nrow(kd$frame) else nrow(kd$X) + length(kd$na.action)
  n <- nrow(data)
  if (!n %in% c(length(used), length(kept), nall))
    stop(sprintf("'data' has %d rows; the fit has %d observations among %d rows (%d kept for their covariates): give those rows or all of them",
                 n, length(used), nall, length(kept)), call. = FALSE)
  rows <- if (n == length(kept) && n != nall) kept else used
  for (s in names(cols)) {
    v <- cols[[s]][rows, , drop = FALSE]
    if (n == nall && n != length(rows)) {
      w <- matrix(NA_real_, n, ncol(v))
      w[kd$rows[rows], ] <- v
      v <- w
    }
    data <- add(data, v, s)
  }
  data
}
