# The parametric bootstrap of a fit: trait values drawn from the fitted
# model for the design, clusters and missing values of the data, each
# replicate refitted from the estimates, and percentile or basic intervals
# of any quantity confint() knows.

#' Parametric bootstrap of a variance-component fit
#'
#' Draws \code{B} data sets from the fitted model (as
#' \code{\link{simulate.kinFit}} draws them: the design, clusters and
#' missing values of the data, normal values with the fitted means and
#' covariances), refits each from the estimates and records the quantities
#' \code{parm}.  Replicates whose refit fails or does not converge are
#' counted and left out.
#'
#' Each replicate draws from its own random-number stream (L'Ecuyer-CMRG,
#' as \code{parallel::nextRNGStream} makes them), all derived from
#' \code{seed}, so the result is the same for every \code{future} plan
#' (the replicates are mapped over the plan the session has chosen with
#' \code{future::plan()}; sequential by default) and any number of
#' workers.  Without \code{seed} one number is drawn from
#' the session's stream (advancing it) and the streams derive from it.
#'
#' @param fit a fit from \code{\link{kinFit}} (not a two-step fit, whose
#'   estimator is not the maximum of one likelihood).
#' @param B the number of replicates.
#' @param parm names of the quantities, as for \code{\link{confint.kinFit}};
#'   by default all of them.
#' @param seed optional seed of the streams.
#' @param cl deprecated: a cluster from \code{parallel::makeCluster()},
#'   used for this call as \code{future::plan(future::cluster, workers =
#'   cl)}, with a warning.
#' @param ... unused.
#' @return An object of class \code{"kinBoot"}: a list with \code{t} (a
#'   \code{B x length(parm)} matrix of the replicates' estimates, \code{NA}
#'   rows for failed replicates), \code{t0} (the fit's estimates),
#'   \code{failed} (logical per replicate), \code{B}, \code{parm} and
#'   \code{seed}.  \code{confint()} gives its intervals, \code{print} a table
#'   of estimates, bootstrap means and standard deviations.
#' @seealso \code{\link{confint.kinFit}} (\code{method = "boot"}),
#'   \code{\link{simulate.kinFit}}.
#' @examples
#' tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.1, E = 0.4, seed = 2)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' bt <- kinBoot(fit, B = 50, parm = c("h2", "prop:C"), seed = 1)
#' bt
#' confint(bt)
#' confint(bt, type = "basic")
#' @export
kinBoot <- function(fit, B = 1000, parm = NULL, seed = NULL, cl = NULL, ...) {
  check_fit(fit)
  if (identical(fit$method, "two-step"))
    stop("a parametric bootstrap refits the model by maximum likelihood, which a two-step fit is not; refit with method = \"cholesky\" or use confint(method = \"Wald\")",
         call. = FALSE)
  if (is.null(fit$pack) || is.null(fit$data))
    stop("the fit carries no data to draw from; refit it with kinFit()", call. = FALSE)
  B <- whole_number(B, "B", .Machine$integer.max)
  if (B < 1) stop("'B' must be at least 1", call. = FALSE)
  if (is.null(parm)) parm <- default_parm(fit)
  if (!is.character(parm) || !length(parm) || anyNA(parm))
    stop("'parm' must be names of quantities, e.g. \"A\", \"h2\", \"prop:A+D\"", call. = FALSE)
  qs <- parse_parm(fit, parm)
  t0 <- vapply(qs, function(q) quantity(fit, q)$value, numeric(1))
  restore <- cl_plan(cl, "kinBoot()")
  on.exit(restore(), add = TRUE)
  reps <- kin_map(seq_len(B), boot_replicate, shared = list(fit = fit, qs = qs),
                  seed = if (is.null(seed)) TRUE else seed)
  t <- matrix(NA_real_, B, length(qs), dimnames = list(NULL, parm))
  failed <- vapply(reps, is.null, logical(1))
  for (b in which(!failed)) t[b, ] <- reps[[b]]
  structure(list(t = t, t0 = stats::setNames(t0, parm), failed = failed, B = B, parm = parm,
                 seed = seed, bounds = lapply(qs, function(q) unlist(quantity(fit, q)[c("lower", "upper")]))),
            class = "kinBoot")
}

# One replicate: values drawn from the fitted model (in the stream the task
# runs in), put into the fit's packed groups, refitted from the estimates;
# the quantities of the refit, or NULL when it fails.
boot_replicate <- function(task, shared) {
  fit <- shared$fit
  mod <- fit_model(fit)
  Y <- matrix(simulate_rows(mod, 1L)[, , 1L], ncol = mod$T)
  if (!is.null(mod$kd$offset)) Y <- Y - mod$kd$offset
  bf <- fit
  bf$pack <- pack_values(fit$pack, mod$kd, Y)
  res <- refit_or_null(kin_refit(bf, start = fit$coefficients))
  if (is.null(res) || !isTRUE(res$converged) || !is.finite(res$loglik)) return(NULL)
  vapply(shared$qs, function(q) quantity(res, q)$value, numeric(1))
}

# The packed groups of `pack` with the trait values Y (rows of the data x
# traits, offset taken off) in place of the observed ones, in the same
# places: a rotated cluster rotated by its eigenvectors, a band-reduced one
# by the orthogonal factor of its reduction (its persons observed on every
# trait, as band_group() packed them).
pack_values <- function(pack, kd, Y) {
  # what a fit prepared from the observed values (scales, centring, group
  # sums) does not hold for the drawn ones
  pack$prepared <- NULL
  pack$groups <- lapply(pack$groups, function(g) {
    if (is_band_group(g)) {
      rows <- kd$start[g$cluster[1L]] + g$band$person - 1L
      g$y <- t(band_rotate(g$band$dec, Y[rows, g$trait, drop = FALSE]))
      return(g)
    }
    if (!is.null(g$rotation)) {
      rows <- kd$start[g$cluster[1L]] + g$rotation$person - 1L
      g$y <- matrix(crossprod(g$rotation$vectors, Y[rows, g$trait[1L]]), 1L)
      return(g)
    }
    m <- length(g$trait); cc <- length(g$cluster)
    rows <- as.vector(outer(g$person - 1L, kd$start[g$cluster], "+"))
    g$y <- matrix(Y[cbind(rows, rep(g$trait, cc))], m, cc)
    g
  })
  pack
}

#' @rdname kinBoot
#' @param object a \code{"kinBoot"} object.
#' @param level the confidence level.
#' @param type \code{"percentile"}: the \code{(1 - level) / 2} and
#'   \code{(1 + level) / 2} quantiles of the replicates (\code{quantile()}
#'   type 6, the positions \code{(B + 1) p}); \code{"basic"}: twice the
#'   estimate less those quantiles, in reverse, kept within the bounds of
#'   the quantity.
#' @export
confint.kinBoot <- function(object, parm = object$parm, level = 0.95,
                            type = c("percentile", "basic"), ...) {
  type <- match.arg(type)
  check_level(level)
  bad <- setdiff(parm, object$parm)
  if (length(bad))
    stop(sprintf("'parm' names %s, which the bootstrap did not record (it has %s)",
                 paste(sQuote(bad, FALSE), collapse = ", "),
                 paste(sQuote(object$parm, FALSE), collapse = ", ")), call. = FALSE)
  p <- c((1 - level) / 2, (1 + level) / 2)
  ci <- matrix(NA_real_, length(parm), 2L); atb <- matrix(FALSE, length(parm), 2L)
  for (i in seq_along(parm)) {
    k <- match(parm[i], object$parm)
    x <- object$t[!object$failed, k]
    x <- x[is.finite(x)]
    if (!length(x)) next
    qx <- stats::quantile(x, p, type = 6, names = FALSE)
    b <- object$bounds[[k]]
    ci[i, ] <- if (type == "percentile") qx else
      pmin(pmax(2 * object$t0[[k]] - rev(qx), b[["lower"]]), b[["upper"]])
    atb[i, ] <- ci[i, ] == c(b[["lower"]], b[["upper"]])
  }
  confint_table(ci, atb, parm, object$t0[parm], if (type == "percentile") "boot" else "basic",
                level, replicates = object$B, failed = sum(object$failed))
}

#' @export
print.kinBoot <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  ok <- !x$failed
  tab <- data.frame(estimate = x$t0,
                    mean = colMeans(x$t[ok, , drop = FALSE], na.rm = TRUE),
                    sd = apply(x$t[ok, , drop = FALSE], 2L, stats::sd, na.rm = TRUE),
                    row.names = x$parm)
  tab$bias <- tab$mean - tab$estimate
  cat(sprintf("Parametric bootstrap: %d replicates%s\n", x$B,
              if (any(x$failed)) sprintf(", %d failed to refit and are left out", sum(x$failed))
              else ""))
  print(tab, digits = digits)
  invisible(x)
}
