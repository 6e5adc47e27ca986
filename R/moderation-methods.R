# Output and inference of moderated fits: the components and proportions
# at chosen moderator values with delta-method intervals (componentsAt,
# heritability), their plot over the observed range, the likelihood-ratio
# tests of each moderation (moderationTests), print and summary.

is_moderated_fit <- function(f) identical(f$layout$map$model, "moderation")

# The moderator values of the measured persons.
observed_moderators <- function(fit) {
  kd <- fit$data
  kd$moderators$M[!is.na(kd$Y[, 1L]), , drop = FALSE]
}

# Moderator values from `at`: a data frame or list with one column per
# moderator; by default five values over the observed range of the first,
# the others at their means.
moderator_grid <- function(fit, at) {
  mods <- fit$layout$map$moderators
  M <- observed_moderators(fit)
  if (is.null(at)) {
    g <- as.data.frame(lapply(stats::setNames(seq_along(mods), mods), function(l) rep(mean(M[, l]), 5L)))
    g[[1L]] <- seq(min(M[, 1L]), max(M[, 1L]), length.out = 5L)
    return(g)
  }
  if (!is.list(at) || is.null(names(at)))
    stop(sprintf("'at' must be a data frame or named list of values of the moderator%s %s",
                 plural(length(mods)), paste(mods, collapse = ", ")), call. = FALSE)
  miss <- setdiff(mods, names(at))
  if (length(miss))
    stop(sprintf("'at' gives no values of %s", paste(sQuote(miss, FALSE), collapse = ", ")),
         call. = FALSE)
  g <- as.data.frame(at[mods])
  bad <- !vapply(g, function(v) is.numeric(v) && all(is.finite(v)), logical(1))
  if (any(bad))
    stop(sprintf("'at' must give finite numbers for %s", paste(sQuote(mods[bad], FALSE), collapse = ", ")),
         call. = FALSE)
  g
}

#' Components of a moderated fit at chosen moderator values
#'
#' For a fit with \code{moderator =}, the variance of each component at
#' given values \code{m} of the moderators, \code{(a_k + sum_l b_kl m_l)^2}, the
#' total variance and the proportion of each component, with delta-method
#' standard errors and Wald intervals (variances at or above 0, proportions
#' within 0 and 1).
#'
#' @param fit a fit from \code{\link{kinFit}} with \code{moderator =}.
#' @param at the moderator values: a data frame (or named list) with one
#'   column per moderator; by default five values over the observed range of
#'   the first moderator, the others at their means.
#' @param level the level of the intervals.
#' @return A data frame with one row per moderator value and component (and
#'   \code{"total"}): the moderator columns, \code{component},
#'   \code{variance}, \code{se}, \code{lower}, \code{upper}, and for the
#'   components \code{proportion}, \code{prop.se}, \code{prop.lower},
#'   \code{prop.upper}.
#' @seealso \code{\link{kinFit}} (section Moderation),
#'   \code{\link{moderationTests}}.
#' @examples
#' set.seed(1)
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.1, E = 0.4, seed = 2)
#' tw$ses <- rnorm(nrow(tw))
#' fit <- kinFit(y ~ ses, data = tw, id = "pair", zygosity = "zygosity",
#'               moderator = ~ ses)
#' componentsAt(fit, at = data.frame(ses = c(-1, 0, 1)))
#' @export
componentsAt <- function(fit, at = NULL, level = 0.95) {
  if (!inherits(fit, "kinFit") || !is_moderated_fit(fit))
    stop("'fit' must be a fit with moderators (kinFit(..., moderator = ~ m))", call. = FALSE)
  check_level(level)
  g <- moderator_grid(fit, at)
  tab <- moderated_values(fit, as.matrix(g))
  z <- stats::qnorm((1 + level) / 2)
  tab$lower <- pmax(tab$variance - z * tab$se, 0)
  tab$upper <- tab$variance + z * tab$se
  tab$prop.lower <- pmin(pmax(tab$proportion - z * tab$prop.se, 0), 1)
  tab$prop.upper <- pmin(pmax(tab$proportion + z * tab$prop.se, 0), 1)
  out <- cbind(g[tab$row, , drop = FALSE],
               tab[c("component", "variance", "se", "lower", "upper", "proportion", "prop.se",
                     "prop.lower", "prop.upper")])
  out$proportion[out$component == "total"] <- NA
  rownames(out) <- NULL
  out
}

# Variances, proportions and their delta-method standard errors at the
# moderator values M (rows x L), for the components S (summed) or each.
moderated_values <- function(fit, M, S = NULL) {
  lay <- fit_layout(fit)
  comps <- lay$components
  idx <- lay$map$tables$paths
  psi <- fit$coefficients
  V <- fit$vcov
  held <- param_no_se(fit)
  P <- length(psi)
  sets <- if (is.null(S)) as.list(comps) else list(S)
  out <- list()
  for (r in seq_len(nrow(M))) {
    m <- M[r, ]
    s <- vapply(idx, function(k) psi[k$a] + sum(psi[k$b] * m), 0)
    ds <- lapply(idx, function(k) { e <- numeric(P); e[k$a] <- 1; e[k$b] <- m; e })
    v <- s^2
    dv <- Map(function(si, d) 2 * si * d, s, ds)
    tot <- sum(v); dtot <- Reduce(`+`, dv)
    for (cs in c(sets, list("total"))) {
      if (identical(cs, "total")) {
        val <- tot; g <- dtot; pr <- NA_real_; gp <- numeric(P)
      } else {
        inS <- comps %in% cs
        val <- sum(v[inS]); g <- Reduce(`+`, dv[inS])
        pr <- val / tot; gp <- (g - pr * dtot) / tot
      }
      out[[length(out) + 1L]] <- data.frame(
        row = r, component = paste(cs, collapse = "+"), variance = val,
        se = delta_se(g, V, held), proportion = pr,
        prop.se = if (is.na(pr)) NA_real_ else delta_se(gp, V, held), stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, out)
}

# heritability() of a moderated fit: the proportion at moderator values.
moderated_heritability <- function(object, component, level, at = NULL) {
  g <- moderator_grid(object, at)
  tab <- moderated_values(object, as.matrix(g), component)
  tab <- tab[tab$component != "total", , drop = FALSE]
  z <- stats::qnorm((1 + level) / 2)
  out <- cbind(g, data.frame(estimate = tab$proportion, se = tab$prop.se,
                             lower = pmin(pmax(tab$proportion - z * tab$prop.se, 0), 1),
                             upper = pmin(pmax(tab$proportion + z * tab$prop.se, 0), 1)))
  structure(out, component = component, level = level, method = "Wald",
            class = c("kinModeratedHeritability", "data.frame"))
}

#' @export
print.kinModeratedHeritability <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("Proportion of the variance due to %s at moderator values, Wald %g%% interval\n",
              paste(attr(x, "component"), collapse = " + "), 100 * attr(x, "level")))
  print(as.data.frame(unclass(x), row.names = attr(x, "row.names")), digits = digits)
  invisible(x)
}

# plot() of a moderated fit: the variance of each component and the
# proportions over the observed range of one moderator (the others at their
# means), with pointwise Wald bands.
plot_moderated <- function(x, level = 0.95, moderator = NULL, n = 50L, col = NULL, ...) {
  mods <- x$layout$map$moderators
  if (is.null(moderator)) moderator <- mods[1L]
  if (!is.character(moderator) || length(moderator) != 1L || !moderator %in% mods)
    stop(sprintf("'moderator' must be one of %s", paste(sQuote(mods, FALSE), collapse = ", ")),
         call. = FALSE)
  M <- observed_moderators(x)
  at <- as.data.frame(lapply(stats::setNames(mods, mods), function(l) rep(mean(M[, l]), n)))
  at[[moderator]] <- seq(min(M[, moderator]), max(M[, moderator]), length.out = n)
  tab <- componentsAt(x, at, level)
  comps <- x$components
  if (is.null(col)) col <- grDevices::hcl.colors(max(length(comps), 2L), "Dark 3")[seq_along(comps)]
  band <- function(xv, lo, hi, cl)
    graphics::polygon(c(xv, rev(xv)), c(lo, rev(hi)), border = NA,
                      col = grDevices::adjustcolor(cl, alpha.f = 0.2))
  op <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(op), add = TRUE)
  xv <- at[[moderator]]
  for (what in c("variance", "proportion")) {
    lo <- if (what == "variance") "lower" else "prop.lower"
    hi <- if (what == "variance") "upper" else "prop.upper"
    rows <- tab[tab$component %in% comps, , drop = FALSE]
    yl <- if (what == "variance") c(0, max(rows[[hi]], na.rm = TRUE)) else c(0, 1)
    graphics::plot(range(xv), yl, type = "n", xlab = moderator,
                   ylab = if (what == "variance") "variance" else "proportion of the variance",
                   main = if (what == "variance") "Components" else "Proportions", ...)
    for (j in seq_along(comps)) {
      r <- rows[rows$component == comps[j], , drop = FALSE]
      band(xv, r[[lo]], r[[hi]], col[j])
      graphics::lines(xv, r[[what]], col = col[j], lwd = 2)
    }
    graphics::rug(M[, moderator], col = "grey60")
    graphics::legend("topleft", legend = comps, col = col, lwd = 2, bty = "n", cex = 0.8)
  }
  invisible(tab)
}

#' Likelihood-ratio tests of the moderation of each component
#'
#' Refits a moderated fit with the slopes of one component held at 0 (for
#' each component in turn), with all slopes held at 0, and, where the means
#' are moderated (the moderators are in the formula), with those
#' coefficients held at 0, and tests each against the fit.  A slope of 0 is
#' inside its parameter space, so each statistic is referred to chi-square
#' with as many degrees of freedom as slopes held.
#'
#' @param fit a fit from \code{\link{kinFit}} with \code{moderator =}.
#' @return A data frame of class \code{"anova"}: one row per test with
#'   \code{logLik}, \code{Chisq}, \code{Df} and \code{Pr(>Chisq)}; its
#'   heading says which parameters each test holds at 0.
#' @references
#' Purcell, S. (2002) Variance components models for gene-environment
#' interaction in twin analysis.  \emph{Twin Research} \bold{5}, 554--571.
#' @seealso \code{\link{componentsAt}}, \code{\link{anova.kinFit}}.
#' @examples
#' set.seed(1)
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.1, E = 0.4, seed = 2)
#' tw$ses <- rnorm(nrow(tw))
#' fit <- kinFit(y ~ ses, data = tw, id = "pair", zygosity = "zygosity",
#'               moderator = ~ ses)
#' moderationTests(fit)
#' @export
moderationTests <- function(fit) {
  if (!inherits(fit, "kinFit") || !is_moderated_fit(fit))
    stop("'fit' must be a fit with moderators (kinFit(..., moderator = ~ m))", call. = FALSE)
  par <- fit_layout(fit)$par
  comps <- fit$components; mods <- fit$layout$map$moderators
  free <- !par$fixed
  tests <- lapply(seq_along(comps), function(k) which(par$kind == "slope" & par$component == k & free))
  names(tests) <- paste("moderation of", comps)
  tests[["all moderation of the components"]] <- which(par$kind == "slope" & free)
  coefs <- which(par$kind == "coef" & free & vapply(par$name, function(nm)
    any(strsplit(nm, ":", fixed = TRUE)[[1L]] %in% mods), logical(1)))
  if (length(coefs)) tests[["moderation of the means"]] <- coefs
  tests <- tests[lengths(tests) > 0L]
  rows <- lapply(names(tests), function(nm) {
    i <- tests[[nm]]
    f0 <- kin_refit(fit, fixed = stats::setNames(rep(0, length(i)), par$name[i]))
    stat <- max(0, 2 * (fit$loglik - f0$loglik))
    data.frame(logLik = f0$loglik, Chisq = stat, Df = length(i),
               `Pr(>Chisq)` = stats::pchisq(stat, length(i), lower.tail = FALSE),
               check.names = FALSE, row.names = nm)
  })
  held <- vapply(tests, function(i) paste(par$name[i], collapse = ", "), "")
  structure(do.call(rbind, rows),
            heading = c(sprintf("Tests of moderation by %s against the fit (log-likelihood %.6g), chi-square; held at 0:\n",
                                paste(mods, collapse = ", "), fit$loglik),
                        paste0("  ", names(tests), ": ", held, "\n", collapse = "")),
            class = c("anova", "data.frame"))
}

moderation_label <- function(f)
  sprintf("%s model of %s with paths linear in %s", paste(f$components, collapse = ""),
          fit_traits(f), paste(f$layout$map$moderators, collapse = ", "))

moderated_header <- function(x) {
  cat(sprintf("Moderated variance-component model for %s: %d observed values in %d clusters (%s)\n",
              sQuote(fit_traits(x), FALSE), as.integer(sum(x$nobs)), as.integer(x$nclusters),
              x$type))
  cat(sprintf("Paths (standard deviations) of the components linear in %s: %s\n",
              paste(x$layout$map$moderators, collapse = ", "),
              paste(describe_components(x$components), collapse = "; ")))
}

# The paths as a components x (intercept, slopes) matrix.
path_matrix <- function(x, v = x$coefficients) {
  par <- fit_layout(x)$par
  mods <- x$layout$map$moderators
  M <- matrix(NA_real_, length(x$components), 1L + length(mods),
              dimnames = list(x$components, c("(Intercept)", mods)))
  i <- which(par$kind %in% c("path", "slope"))
  M[cbind(par$component[i], match(sub("^[^:]*:", "", par$name[i]), colnames(M)))] <- v[i]
  M
}

print_moderated_fit <- function(x, digits) {
  moderated_header(x)
  par <- fit_layout(x)$par
  cat("\nCoefficients:\n")
  print(x$coefficients[par$kind == "coef"], digits = digits)
  cat("\nPaths:\n")
  print(path_matrix(x), digits = digits)
  print_fit_tail(x)
}

summary_moderated_fit <- function(object, ci, level) {
  fit <- object
  par <- fit_layout(fit)$par
  se <- sqrt(pmax(diag(vcov(fit)), 0))
  cf <- par$kind == "coef"
  pth <- par$kind %in% c("path", "slope")
  out <- list(fit = fit, level = level,
              coefficients = coef_table(fit$coefficients[cf], se[cf]),
              paths = coef_table(fit$coefficients[pth], se[pth]),
              components = componentsAt(fit, level = level),
              tests = moderationTests(fit))
  out <- summary_mapped_tail(out, fit)
  class(out) <- "summary.kinModeratedFit"
  out
}

#' @export
print.summary.kinModeratedFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  moderated_header(f)
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  cat("\nPaths (a path of a component at the moderators' 0 and its slopes):\n")
  stats::printCoefmat(x$paths, digits = digits, na.print = "NA")
  cat(sprintf("\nComponents over the observed range (Wald %g%% intervals):\n", 100 * x$level))
  print(x$components, digits = digits, row.names = FALSE)
  cat("\n")
  print(x$tests, digits = digits)
  print_summary_mapped_tail(x)
}

# Best linear unbiased predictions of the moderated components, u_k[r] =
# (a_k + b_k' m_r) g_k[r] for a component g_k with kernel K_k, given the
# observed values of the cluster:
#   Cov(u_k[r], y_a) = sum over the kernels j of k of theta_j Kmod_j[r, a],
# with Kmod_j the moderated kernels between all rows and the observed
# persons (moderated_kcol() with the two sets of moderator values), and
# Var(u_k[r]) = K_k[r, r] (a_k + b_k' m_r)^2.  Each cluster has its own V,
# inverted once for all components.  Arrays n x 1 x (components), as
# blup_rows() returns them.
blup_moderated <- function(mod, variances = TRUE) {
  kd <- mod$kd; Sigma <- mod$Sigma
  pack <- if (identical(mod$pack$model$type, "moderation")) mod$pack else moderated_pack(kd)
  comps <- kd$components; nc <- length(comps); nk <- length(Sigma) %/% nc
  th <- matrix(vapply(Sigma, function(S) S[1L, 1L], 0), nk)      # kernels x components
  M <- kd$moderators$M
  n <- nrow(kd$X)
  R <- mod$Y[, 1L] - mod$M[, 1L]
  U <- array(0, c(n, 1L, nc), dimnames = list(NULL, mod$traits, comps))
  Vv <- NULL
  if (variances) {
    # the factors of the moderated kernels on the diagonal (1, 2 m, m^2, ...)
    # of every row, times the base kernel's diagonal
    fac <- matrix(moderated_kcol(list(matrix(1)), array(M, c(1L, n, ncol(M)))), nk)
    kdiag <- matrix(0, n, nc)
    for (cls in seq_along(kd$kernels)) {
      Kf <- kd$kernels[[cls]]
      nr <- nrow(Kf[[1L]])
      # (a cluster whose rows all lack a covariate has no rows left)
      k <- which(kd$kclass == cls & diff(kd$start) == nr)
      D <- matrix(vapply(Kf, diag, numeric(nr)), nr)
      kdiag[as.vector(outer(seq_len(nr) - 1L, kd$start[k], "+")), ] <-
        D[rep(seq_len(nr), length(k)), , drop = FALSE]
    }
    Vv <- array(kdiag * crossprod(fac, th), c(n, 1L, nc), dimnames = dimnames(U))
  }
  for (g in pack$groups) {
    cl <- g$cluster; pe <- g$person; m <- length(pe); cc <- length(cl)
    Vi <- invert_each(group_cov(g, Sigma))                       # m x m x c
    Ro <- matrix(R[as.vector(outer(pe - 1L, kd$start[cl], "+"))], m, cc)
    W <- matrix(0, m, cc)                                        # V^-1 r
    for (a in seq_len(m)) for (b in seq_len(m)) W[a, ] <- W[a, ] + Vi[a, b, ] * Ro[b, ]
    Kf <- kd$kernels[[kd$kclass[cl[1L]]]]
    nr <- nrow(Kf[[1L]])
    C <- moderated_kcol(lapply(Kf, function(K) K[, pe, drop = FALSE]),
                        moderator_values(kd, M, seq_len(nr), cl), moderator_values(kd, M, pe, cl))
    C <- array(C, c(nr * m, nk * nc, cc))
    rows <- as.vector(outer(seq_len(nr) - 1L, kd$start[cl], "+"))
    for (k in seq_len(nc)) {
      Ck <- 0
      for (j in seq_len(nk)) Ck <- Ck + th[j, k] * C[, (k - 1L) * nk + j, ]
      Ck <- array(Ck, c(nr, m, cc))
      est <- 0; q <- 0
      for (a in seq_len(m)) {
        est <- est + Ck[, a, ] * rep(W[a, ], each = nr)
        if (variances) for (b in seq_len(m))
          q <- q + Ck[, a, ] * Ck[, b, ] * rep(Vi[a, b, ], each = nr)
      }
      U[rows, 1L, k] <- as.vector(est)
      if (variances) Vv[rows, 1L, k] <- pmax(Vv[rows, 1L, k] - as.vector(q), 0)
    }
  }
  # a person without a moderator value has no path to predict with
  miss <- kd$moderators$missing
  if (length(miss)) {
    U[miss, , ] <- NA_real_
    if (variances) Vv[miss, , ] <- NA_real_
  }
  list(estimate = U, variance = Vv)
}

# Factors L with L L' = V of the m x m x c array of positive semi-definite
# matrices V (each cluster's V of a group with kernels per cluster): in
# closed form for m = 1 and 2 (all clusters at once), one at a time
# otherwise.
chol_each <- function(V) {
  m <- dim(V)[1L]
  if (m == 1L) return(sqrt(pmax(V, 0)))
  if (m == 2L) {
    out <- array(0, dim(V))
    l11 <- sqrt(pmax(V[1L, 1L, ], 0))
    l21 <- ifelse(l11 > 0, V[2L, 1L, ] / l11, 0)
    out[1L, 1L, ] <- l11; out[2L, 1L, ] <- l21
    out[2L, 2L, ] <- sqrt(pmax(V[2L, 2L, ] - l21^2, 0))
    return(out)
  }
  for (i in seq_len(dim(V)[3L])) V[, , i] <- t(sqrt_psd(V[, , i]))
  V
}

# The inverses of the m x m x c array of matrices V: in closed form for
# m = 1 and 2 (all clusters at once), one at a time otherwise.
invert_each <- function(V) {
  m <- dim(V)[1L]
  if (m == 1L) return(1 / V)
  if (m == 2L) {
    d <- V[1L, 1L, ] * V[2L, 2L, ] - V[1L, 2L, ] * V[2L, 1L, ]
    out <- V
    out[1L, 1L, ] <- V[2L, 2L, ] / d; out[2L, 2L, ] <- V[1L, 1L, ] / d
    out[1L, 2L, ] <- -V[1L, 2L, ] / d; out[2L, 1L, ] <- -V[2L, 1L, ] / d
    return(out)
  }
  for (i in seq_len(dim(V)[3L])) V[, , i] <- solve(V[, , i])
  V
}
