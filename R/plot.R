# Base-graphics plots: the variance proportions of a fit with their
# intervals, and a profile log-likelihood with its cut-off and interval.

# Variance proportions sigma_j[t,t] / sum_i sigma_i[t,t] of every component
# and trait with their delta-method standard errors (quantity()).
proportion_table <- function(fit) {
  lay <- fit_layout(fit)
  rows <- expand.grid(component = seq_len(lay$J), trait = seq_len(lay$T))
  q <- lapply(seq_len(nrow(rows)), function(i)
    quantity(fit, list(kind = "prop", trait = rows$trait[i], S = lay$components[rows$component[i]])))
  data.frame(trait = lay$traits[rows$trait], component = lay$components[rows$component],
             estimate = vapply(q, `[[`, numeric(1), "value"),
             std.error = vapply(q, `[[`, numeric(1), "se"), stringsAsFactors = FALSE)
}

#' Plot the variance proportions of a fit
#'
#' A dot chart of the proportion of the variance due to each component
#' (for \code{"A"} the heritability), one block per trait for a fit of
#' several traits, with intervals: Wald intervals (estimate plus or minus
#' \code{qnorm((1 + level) / 2)} delta-method standard errors, clipped to
#' [0, 1]; fast), or profile-likelihood intervals from
#' \code{\link{confint.kinFit}} (a few refits per end and component).
#' Components without a standard error are drawn without a Wald interval.
#'
#' @param x a fit from \code{\link{kinFit}}.
#' @param level the level of the intervals.
#' @param interval \code{"Wald"} or \code{"profile"}.
#' @param main,xlab title and axis label.
#' @param col colours of the components.
#' @param ... further graphical parameters for \code{plot.default}.
#' @return The table of proportions and intervals, invisibly.
#' @examples
#' tw <- simTwins(nMZ = 80, nDZ = 80, A = 0.5, C = 0.2, E = 0.3, seed = 6)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' plot(fit)
#' @importFrom graphics plot
#' @export
plot.kinFit <- function(x, level = 0.95, interval = c("Wald", "profile"), main = NULL,
                        xlab = "proportion of the total variance", col = NULL, ...) {
  check_fit(x)
  if (is_moderated_fit(x)) return(plot_moderated(x, level = level, ...))
  interval <- match.arg(interval)
  check_level(level)
  tab <- proportion_table(x)
  if (interval == "Wald") {
    q <- stats::qnorm((1 + level) / 2)
    tab$conf.low <- pmin(pmax(tab$estimate - q * tab$std.error, 0), 1)
    tab$conf.high <- pmin(pmax(tab$estimate + q * tab$std.error, 0), 1)
  } else {
    T <- length(unique(tab$trait))
    parm <- paste0("prop:", tab$component, if (T > 1L) paste0("[", tab$trait, "]") else "")
    ci <- stats::confint(x, parm = parm, level = level, method = "profile")
    tab$conf.low <- unname(ci[parm, 1L])
    tab$conf.high <- unname(ci[parm, 2L])
  }
  comp <- x$components
  J <- length(comp); tr <- unique(tab$trait); T <- length(tr)
  if (is.null(col)) col <- grDevices::hcl.colors(max(J, 2L), "Dark 3")[seq_len(J)]
  lab <- component_labels[comp]
  clab <- ifelse(is.na(lab), comp, sprintf("%s (%s)", comp, lab))
  # one row per component within a block per trait, the first trait on top
  ypos <- (T - match(tab$trait, tr)) * (J + 1) + (J + 1 - match(tab$component, comp))
  if (is.null(main))
    main <- sprintf("Variance proportions\n(%g%% %s intervals)", 100 * level, interval)
  # left margin from the width of the longest label at the axis' text size
  left <- max(graphics::strwidth(clab, units = "inches", cex = 0.85)) + 0.35
  op <- graphics::par(mai = c(0.9, left, 0.9, 0.25))
  on.exit(graphics::par(op), add = TRUE)
  graphics::plot(tab$estimate, ypos, xlim = c(0, 1), ylim = c(0.5, T * (J + 1) - 0.5),
                 type = "n", yaxt = "n", xlab = xlab, ylab = "", main = main, ...)
  graphics::abline(v = seq(0, 1, 0.2), col = "grey90")
  graphics::abline(h = ypos, col = "grey95", lty = 3)
  ok <- !is.na(tab$conf.low)
  graphics::segments(tab$conf.low[ok], ypos[ok], tab$conf.high[ok], ypos[ok],
                     col = col[match(tab$component[ok], comp)], lwd = 2)
  graphics::points(tab$estimate, ypos, pch = 19, col = col[match(tab$component, comp)],
                   cex = 1.3)
  graphics::text(tab$estimate, ypos, formatC(tab$estimate, digits = 2, format = "f"),
                 pos = 3, offset = 0.6, cex = 0.75)
  graphics::axis(2, at = ypos, labels = clab[match(tab$component, comp)], las = 1,
                 cex.axis = 0.85, tick = FALSE)
  if (T > 1L) {
    tops <- (T - seq_len(T)) * (J + 1) + J + 0.5
    graphics::text(0, tops, paste("trait", tr), adj = c(0, 0), font = 2, cex = 0.9, xpd = TRUE)
  }
  invisible(tab)
}

#' Plot a profile log-likelihood
#'
#' For an object of class \code{"kinProfile"} (from \code{profile()} of a
#' fit): the profile log-likelihood of the parameter against its value,
#' with the cut-off \code{max - qchisq(level, 1) / 2} that defines the
#' likelihood-ratio interval at \code{level}, the interval's ends (where
#' the profile crosses the cut-off, by linear interpolation between the
#' profiled values) and the estimate.
#'
#' @param x a \code{"kinProfile"} object: a data frame with columns
#'   \code{value} and \code{loglik}, and attributes \code{parm},
#'   \code{estimate} and \code{loglik} (the maximum).
#' @param level the level of the interval.
#' @param main,xlab,ylab title and axis labels.
#' @param ... further graphical parameters for \code{plot.default}.
#' @return The interval ends, invisibly.
#' @examples
#' # a profile drawn by hand: a quadratic log-likelihood around 0.5
#' pr <- structure(data.frame(value = seq(0, 1, 0.05),
#'                            loglik = -20 * (seq(0, 1, 0.05) - 0.5)^2),
#'                 parm = "A", estimate = 0.5, loglik = 0,
#'                 class = c("kinProfile", "data.frame"))
#' plot(pr)
#' @export
plot.kinProfile <- function(x, level = 0.95, main = NULL, xlab = NULL,
                            ylab = "profile log-likelihood", ...) {
  v <- x$value; ll <- x$loglik
  if (is.null(v) || is.null(ll))
    stop("'x' must have columns 'value' and 'loglik'", call. = FALSE)
  check_level(level)
  o <- order(v); v <- v[o]; ll <- ll[o]
  parm <- attr(x, "parm"); if (is.null(parm)) parm <- "parameter"
  est <- attr(x, "estimate"); if (is.null(est)) est <- v[which.max(ll)]
  top <- attr(x, "loglik"); if (is.null(top)) top <- max(ll, na.rm = TRUE)
  cut <- top - stats::qchisq(level, 1) / 2
  ends <- profile_ends(v, ll, est, cut)
  if (is.null(main)) main <- sprintf("Profile log-likelihood of %s", parm)
  if (is.null(xlab)) xlab <- parm
  graphics::plot(v, ll, type = "l", lwd = 2, main = main, xlab = xlab, ylab = ylab,
                 ylim = range(c(ll, cut), finite = TRUE), ...)
  graphics::points(v, ll, pch = 20, cex = 0.6)
  graphics::abline(h = cut, lty = 2, col = "grey40")
  graphics::abline(v = est, col = "grey60")
  ok <- is.finite(ends)
  if (any(ok)) graphics::abline(v = ends[ok], lty = 3, col = "firebrick", lwd = 1.5)
  graphics::legend("bottom", bty = "n", cex = 0.8, lty = c(2, 3),
                   col = c("grey40", "firebrick"),
                   legend = c(sprintf("cut-off for %g%%", 100 * level),
                              sprintf("interval %s", paste(format(signif(ends, 4)), collapse = " to "))))
  invisible(ends)
}

# Where the profile crosses the cut-off below and above the estimate, by
# linear interpolation; NA on a side the profile does not reach.
profile_ends <- function(v, ll, est, cut) {
  side <- function(keep, pick) {
    vv <- v[keep]; l <- ll[keep]
    if (length(vv) < 2L) return(NA_real_)
    s <- which(diff(sign(l - cut)) != 0)
    if (!length(s)) return(NA_real_)
    i <- pick(s)
    vv[i] + (cut - l[i]) * (vv[i + 1L] - vv[i]) / (l[i + 1L] - l[i])
  }
  c(lower = side(v <= est, max), upper = side(v >= est, min))
}
