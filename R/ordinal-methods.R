# Reporting fits of binary and ordinal traits ("kinOrdinal", a "kinFit"
# whose traits include liability-threshold ones): coefficients on either
# scale, the thresholds, print and summary, the polychoric correlations of
# twins, observed and expected category frequencies, predicted category
# probabilities, simulation and the tidy table.

# The first of the choices a method lists is its default.
check_scale <- function(scale) {
  if (!is.character(scale) || !length(scale) || !all(scale %in% c("fitted", "total")))
    stop("'scale' must be \"fitted\" or \"total\"", call. = FALSE)
  scale[1L]
}

#' Coefficients and covariance of a fit with binary or ordinal traits
#'
#' A binary or ordinal trait is modelled through a normal liability cut at
#' thresholds, and the scale of the liability is set by fixing its E
#' component at 1 (and its intercept at 0: the thresholds take its place).
#' \code{scale = "fitted"} gives the parameters on that scale, the one
#' \code{fixed =}, \code{start =} and \code{confint()} use;
#' \code{scale = "total"} divides them by the total variance of the
#' liability, \code{v = A + C + E} (or the sum of the model's components):
#' components by \code{v}, so that they are the proportions of the
#' liability's variance and add up to 1, thresholds and coefficients by
#' \code{sqrt(v)} (z-scores of the liability).  Gaussian traits of a joint
#' model keep their scale; covariances between traits are divided by the
#' standard deviations of both.  The covariance on the total scale is the
#' delta-method one; E, fixed on the fitted scale, has a standard error on
#' the total scale (it is one minus the others).
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal
#'   traits.
#' @param scale \code{"fitted"} or \code{"total"}.
#' @param ... unused.
#' @return A named vector, or a matrix for \code{vcov}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' fit <- kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' coef(fit)
#' coef(fit, scale = "total")
#' sqrt(diag(vcov(fit, scale = "total")))
#' @name coef.kinOrdinal
NULL

#' @rdname coef.kinOrdinal
#' @export
coef.kinOrdinal <- function(object, scale = c("fitted", "total"), ...) {
  if (check_scale(scale) == "fitted") return(object$coefficients)
  ordinal_standardized(object)$theta
}

#' @rdname coef.kinOrdinal
#' @export
vcov.kinOrdinal <- function(object, scale = c("fitted", "total"), ...) {
  if (check_scale(scale) == "fitted") return(NextMethod())
  ordinal_standardized(object)$vcov
}

# ---------------------------------------------------------------------------
# Thresholds

#' Thresholds of binary and ordinal traits
#'
#' The thresholds of the liability of each binary or ordinal trait, with
#' their standard errors: on the total-variance-1 scale (z-scores of the
#' liability at covariates 0, \code{pnorm(-tau)} the proportion above) or on
#' the fitted scale (E = 1), see \code{\link{coef.kinOrdinal}}.
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal traits.
#' @param scale \code{"total"} or \code{"fitted"}.
#' @param ... unused.
#' @return A data frame with one row per threshold: \code{trait},
#'   \code{term} (the name in \code{coef()}), \code{below} and \code{above}
#'   (the categories it separates), \code{estimate}, \code{std.error} and,
#'   on the total scale, \code{proportion} (\code{pnorm(estimate)}, the
#'   share of liabilities below it at covariates 0).
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$grade <- cut(tw$y, c(-Inf, -0.5, 0.5, Inf), labels = c("low", "mid", "high"),
#'                 ordered_result = TRUE)
#' fit <- kinFit(grade ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' thresholds(fit)
#' @export
thresholds <- function(object, ...) UseMethod("thresholds")

#' @rdname thresholds
#' @export
thresholds.kinOrdinal <- function(object, scale = c("total", "fitted"), ...) {
  scale <- check_scale(scale)
  lay <- fit_layout(object)
  est <- coef(object, scale = scale)
  V <- vcov(object, scale = scale)
  ix <- unlist(lay$tau)
  par <- lay$par[ix, ]
  lv <- object$data$ordinal$levels
  level <- function(d) vapply(seq_along(ix), function(i) lv[[par$trait[i]]][par$category[i] + d], "")
  out <- data.frame(trait = lay$traits[par$trait], term = par$name,
                    below = level(0L), above = level(1L),
                    estimate = unname(est[ix]), std.error = sqrt(pmax(diag(V)[ix], 0)),
                    stringsAsFactors = FALSE)
  if (scale == "total") out$proportion <- stats::pnorm(out$estimate)
  rownames(out) <- NULL
  out
}

# ---------------------------------------------------------------------------
# Print and summary

# "binary (FALSE < TRUE)", "ordinal, 3 categories (low < mid < high)" or
# "Gaussian", per trait.
ordinal_kinds <- function(fit) {
  lv <- fit$data$ordinal$levels
  vapply(lv, function(l) if (!length(l)) "Gaussian" else
    sprintf("%s (%s)",
            if (length(l) == 2L) "binary" else sprintf("ordinal, %d categories", length(l)),
            paste(l, collapse = " < ")), "")
}

print_ordinal_header <- function(x) {
  tr <- fit_traits(x)
  kinds <- ordinal_kinds(x)
  cat(sprintf("Liability-threshold model for %s: %d observed value%s in %d clusters (%s)\n",
              paste(sprintf("'%s' [%s]", tr, kinds), collapse = ", "), as.integer(sum(x$nobs)),
              plural(sum(x$nobs)), as.integer(x$nclusters), x$type))
  cat("Components:", paste(describe_components(x$components), collapse = "; "), "\n")
  cat("Scale: for binary and ordinal traits E is fixed at 1 and the intercept at 0 (the thresholds\n",
      "  take its place); shown on the total-variance-1 liability scale, on which the components\n",
      "  are proportions; coef(), fixed = and start = use the fitted scale\n", sep = "")
  if (isTRUE(x$pairwise))
    cat("Pairwise (composite) likelihood: sums over the pairs of each cluster; sandwich standard errors\n")
  if (isFALSE(x$bounds)) cat("Unbounded: components may be negative (bounds = FALSE)\n")
}

print_ordinal_loglik <- function(x, extra = "") {
  cat(sprintf("\n%slog-likelihood %.6g (df = %d)%s%s\n",
              if (isTRUE(x$pairwise)) "composite " else "", x$loglik, as.integer(x$df), extra,
              if (isTRUE(x$approximate))
                sprintf("; lattice-rule error bound %.2g (clusters of three or more liabilities)",
                        x$error) else ""))
}

#' @export
print.kinOrdinal <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_ordinal_header(x)
  lay <- fit_layout(x)
  st <- coef(x, scale = "total")
  stat <- param_status(x)
  id <- names(ordinal_identification(lay))
  cb <- lay$beta[!lay$par$name[lay$beta] %in% id]
  if (length(cb)) {
    cat("\nCoefficients:\n")
    print(st[cb], digits = digits)
  }
  cat("\nThresholds:\n")
  print(st[unlist(lay$tau)], digits = digits)
  if (lay$T == 1L) {
    cat("\nComponents (proportions of the liability's variance):\n")
    print(st[lay_diag(lay, 1L)], digits = digits)
  } else {
    cat("\nComponent covariance matrices (total variance 1 for the ordinal traits):\n")
    for (j in seq_along(x$components)) {
      cat(x$components[j], ":\n", sep = "")
      print(sigma_matrix(x, j, st), digits = digits)
    }
  }
  held <- names(stat)[stat == "at bound"]
  if (length(held)) cat("Held at a bound:", paste(held, collapse = ", "), "\n")
  fx <- setdiff(names(stat)[stat == "fixed"], id)
  if (length(fx)) cat("Fixed:", paste(fx, collapse = ", "), "\n")
  print_ordinal_loglik(x)
  print_convergence(x)
  invisible(x)
}

#' Summary of a fit with binary or ordinal traits
#'
#' The summary of \code{\link{summary.kinFit}} (components with their
#' proportions and intervals, heritability, correlations), with the
#' coefficients and thresholds on the total-variance-1 scale of the
#' liability and, for twins, the MZ and DZ polychoric correlations
#' (\code{\link{polychoric}}).
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal
#'   traits.
#' @param ci,level as for \code{\link{summary.kinFit}}.
#' @param x a \code{"summary.kinOrdinal"} object.
#' @param digits significant digits to print.
#' @param ... unused.
#' @return An object of class \code{"summary.kinOrdinal"}: the list of
#'   \code{\link{summary.kinFit}} with \code{liability} (coefficient table
#'   of the coefficients and thresholds on the total-variance-1 scale),
#'   \code{thresholds} (\code{\link{thresholds}}) and, for twins,
#'   \code{polychoric}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' summary(kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity"))
#' @export
summary.kinOrdinal <- function(object, ci = NULL, level = 0.95, ...) {
  out <- NextMethod()
  lay <- fit_layout(object)
  st <- ordinal_standardized(object)
  id <- names(ordinal_identification(lay))
  ix <- c(lay$beta[!lay$par$name[lay$beta] %in% id], unlist(lay$tau))
  out$liability <- coef_table(st$theta[ix], sqrt(pmax(diag(st$vcov)[ix], 0)))
  out$thresholds <- thresholds(object)
  if (identical(object$type, "twins")) out$polychoric <- polychoric(object)
  class(out) <- c("summary.kinOrdinal", class(out))
  out
}

#' @rdname summary.kinOrdinal
#' @export
print.summary.kinOrdinal <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  print_ordinal_header(f)
  cat("\nCoefficients and thresholds (liability scale, total variance 1):\n")
  stats::printCoefmat(x$liability, digits = digits, na.print = "NA")
  # the component tables of the Gaussian summary, which are scale-free
  g <- x
  class(g) <- "summary.kinFit"
  out <- utils::capture.output(print(g, digits = digits))
  from <- grep("^(Variance components|Component covariance)", out)[1L]
  to <- grep("^log-likelihood", out)[1L] - 1L
  if (!is.na(from) && !is.na(to) && to >= from) {
    cat("\n")
    cat(out[from:to], sep = "\n")
  }
  if (!is.null(x$polychoric)) {
    cat("Liability correlations of twins (polychoric: each zygosity alone, without covariates):\n")
    print(x$polychoric, digits = digits, row.names = FALSE)
  }
  print_ordinal_loglik(f, sprintf(", AIC %.6g, BIC %.6g (n = %d observed values)", x$AIC, x$BIC,
                                  as.integer(x$nobs)))
  print_convergence(f)
  invisible(x)
}

# ---------------------------------------------------------------------------
# Polychoric correlations of twins

#' MZ and DZ liability correlations of binary and ordinal twin traits
#'
#' For each binary or ordinal trait of a twin fit and each zygosity: the
#' polychoric (for a binary trait, tetrachoric) correlation of the twins'
#' liabilities estimated from that zygosity's pairs alone, by maximum
#' likelihood with thresholds shared by both twins and no covariates (single
#' twins inform the thresholds), with its standard error; and the
#' correlation the fitted model implies (for ACE, A + C within MZ pairs and
#' A / 2 + C within DZ pairs, over the total), with its delta-method standard
#' error.
#'
#' @param object a twin fit from \code{\link{kinFit}} with binary or ordinal
#'   traits.
#' @param ... unused.
#' @return A data frame with columns \code{trait}, \code{zygosity},
#'   \code{pairs} (complete pairs), \code{observed}, \code{se} (the
#'   polychoric correlation and its standard error), \code{model} and
#'   \code{model.se}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' polychoric(kinFit(case ~ 1, data = tw, id = "pair", zygosity = "zygosity"))
#' @export
polychoric <- function(object, ...) UseMethod("polychoric")

#' @rdname polychoric
#' @export
polychoric.kinOrdinal <- function(object, ...) {
  kd <- object$data
  if (!identical(kd$type, "twins"))
    stop("polychoric() gives the MZ and DZ correlations of twin data; these are ", kd$type,
         call. = FALSE)
  lay <- fit_layout(object)
  th <- object$coefficients
  rows <- list()
  for (t in which(lay$ordinal)) {
    K <- length(kd$ordinal$levels[[t]])
    for (z in c("MZ", "DZ")) {
      cl <- which(kd$zygosity == z)
      if (!length(cl)) next
      first <- kd$start[cl]; size <- diff(kd$start)[cl]
      y1 <- kd$Y[first, t]
      y2 <- ifelse(size == 2L, kd$Y[pmin(first + 1L, nrow(kd$Y)), t], NA)
      sat <- polychoric_ml(y1, y2, K)
      # the model's correlation from the kernels of a pair of this zygosity
      Kz <- kd$kernels[[kd$kclass[cl[which(size == 2L)[1L]]]]]
      pos <- lay_diag(lay, t)
      v <- th[pos]
      k12 <- if (is.null(Kz)) rep(NA_real_, lay$J) else vapply(Kz, function(M) M[1L, 2L], 0)
      k11 <- if (is.null(Kz)) rep(1, lay$J) else vapply(Kz, function(M) M[1L, 1L], 0)
      r <- sum(v * k12) / sum(v * k11)
      g <- numeric(length(th))
      g[pos] <- (k12 - r * k11) / sum(v * k11)
      se <- if (is.na(r)) NA_real_ else delta_se(g, object$vcov, param_no_se(object))
      rows[[length(rows) + 1L]] <- data.frame(
        trait = lay$traits[t], zygosity = z, pairs = sat$pairs, observed = sat$r, se = sat$se,
        model = r, model.se = se, stringsAsFactors = FALSE)
    }
  }
  do.call(rbind, rows)
}

# Maximum likelihood polychoric correlation of the category pairs (y1, y2)
# (NA: not observed), thresholds shared by the twins.
polychoric_ml <- function(y1, y2, K) {
  both <- !is.na(y1) & !is.na(y2)
  one <- c(y1[!is.na(y1) & is.na(y2)], y2[is.na(y1) & !is.na(y2)])
  out <- list(pairs = sum(both), r = NA_real_, se = NA_real_)
  if (sum(both) < 2L) return(out)
  key <- (y1[both] - 1) * K + y2[both]
  tab <- table(key)
  u <- as.integer(names(tab))
  groups <- list(list(y = rbind(as.integer((u - 1) %/% K + 1), as.integer((u - 1) %% K + 1)),
                      x = matrix(0, 0, 2 * length(u)), trait = c(1L, 1L),
                      kern = list(matrix(1, 2, 2), diag(2)), cluster = seq_along(u),
                      w = as.numeric(tab)))
  if (length(one)) {
    ts <- table(factor(one, levels = seq_len(K)))
    ts <- ts[ts > 0]
    groups[[2L]] <- list(y = matrix(as.integer(names(ts)), 1L), x = matrix(0, 0, length(ts)),
                         trait = 1L, kern = list(matrix(1), matrix(1)),
                         cluster = length(u) + seq_along(ts), w = as.numeric(ts))
  }
  obs <- c(y1[both], y2[both], one)
  n <- tabulate(obs, K)
  if (any(n == 0L)) return(out)
  tau0 <- stats::qnorm(cumsum(n)[-K] / sum(n))
  fn <- function(psi, what) {
    tau <- psi[-1L]
    if (any(diff(tau) <= 0)) return(list(value = -Inf))
    e <- ordinal_eval(groups, matrix(0, 0, 1), list(matrix(psi[1L]), matrix(1 - psi[1L])),
                      list(tau), as.integer(what))
    if (!is.finite(e$loglik)) return(list(value = -Inf))
    Jm <- rbind(c(1, numeric(K - 1)), c(-1, numeric(K - 1)), cbind(0, diag(K - 1)))
    list(value = e$loglik, g = if (what >= 1L) drop(crossprod(Jm, e$gradient)),
         H = if (what >= 2L) crossprod(Jm, e$hessian %*% Jm))
  }
  res <- tryCatch(newton_core(c(0.3, tau0), fn, c(-0.999, rep(-Inf, K - 1)),
                              c(0.999, rep(Inf, K - 1)), rep(TRUE, K), kinControl()),
                  error = function(e) NULL)
  if (is.null(res)) return(out)
  out$r <- res$psi[1L]
  V <- tryCatch(solve(-res$H), error = function(e) NULL)
  if (!is.null(V) && V[1L, 1L] > 0) out$se <- sqrt(V[1L, 1L])
  out
}

# ---------------------------------------------------------------------------
# Observed and expected category frequencies

#' Observed and expected frequencies of the categories
#'
#' For each binary or ordinal trait: the number of observations in each
#' category against the number the fitted model expects (the sum over the
#' observations of the model's probability of the category given their
#' covariates), by zygosity for twins; and for twins also the table of the
#' categories of complete pairs, observed against expected (the sum over
#' the pairs of the bivariate probabilities of the two categories).  Large
#' differences point to a model that does not describe the data: thresholds
#' that should differ between groups, or a correlation structure the
#' components do not capture.
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal traits.
#' @param ... unused.
#' @return A list with \code{categories}, a data frame (trait, group,
#'   category, observed, expected), and for twins \code{pairs}, a data frame
#'   (trait, zygosity, twin1, twin2, observed, expected).
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' categoryTable(kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity"))
#' @export
categoryTable <- function(object, ...) UseMethod("categoryTable")

#' @rdname categoryTable
#' @export
categoryTable.kinOrdinal <- function(object, ...) {
  kd <- object$data
  lay <- fit_layout(object)
  th <- object$coefficients
  beta <- lay_beta(th, lay); Sigma <- lay_sigma(th, lay); tau <- lay_tau(th, lay)
  twins <- identical(kd$type, "twins")
  grp <- if (twins) kd$zygosity[kd$cluster] else rep("all", nrow(kd$Y))
  cats <- list(); pairs <- list()
  for (t in which(lay$ordinal)) {
    lv <- kd$ordinal$levels[[t]]; K <- length(lv)
    o <- which(!is.na(kd$Y[, t]))
    v <- sum(vapply(Sigma, function(S) S[t, t], 0))
    P <- marginal_probs(kd$X[o, , drop = FALSE], beta[, t], v, tau[[t]])
    for (z in unique(grp)) {
      sel <- grp[o] == z
      cats[[length(cats) + 1L]] <- data.frame(
        trait = lay$traits[t], group = z, category = lv,
        observed = tabulate(kd$Y[o[sel], t], K), expected = colSums(P[sel, , drop = FALSE]),
        stringsAsFactors = FALSE)
    }
    if (!twins) next
    for (z in c("MZ", "DZ")) {
      cl <- which(kd$zygosity == z & diff(kd$start) == 2L)
      r1 <- kd$start[cl]; r2 <- r1 + 1L
      ok <- !is.na(kd$Y[r1, t]) & !is.na(kd$Y[r2, t])
      cl <- cl[ok]; r1 <- r1[ok]; r2 <- r2[ok]
      if (!length(cl)) next
      Kz <- kd$kernels[[kd$kclass[cl[1L]]]]
      g <- list(y = rbind(as.integer(kd$Y[r1, t]), as.integer(kd$Y[r2, t])),
                x = t(kd$X[as.vector(rbind(r1, r2)), , drop = FALSE]), trait = c(t, t),
                kern = lapply(Kz, unname), cluster = seq_along(cl))
      dimnames(g$x) <- NULL
      obs <- table(factor(g$y[1L, ], levels = seq_len(K)), factor(g$y[2L, ], levels = seq_len(K)))
      ex <- matrix(0, K, K)
      for (k1 in seq_len(K)) for (k2 in seq_len(K)) {
        g$y[] <- c(k1, k2)
        ex[k1, k2] <- sum(exp(ordinal_logp(list(g), beta, Sigma, tau)[[1L]]))
      }
      pairs[[length(pairs) + 1L]] <- data.frame(
        trait = lay$traits[t], zygosity = z, twin1 = rep(lv, K), twin2 = rep(lv, each = K),
        observed = as.vector(obs), expected = as.vector(ex), stringsAsFactors = FALSE)
    }
  }
  out <- list(categories = do.call(rbind, cats))
  if (twins) out$pairs <- do.call(rbind, pairs)
  out
}

# P(category k | x) for liabilities with mean X b, variance v, thresholds tau
# (one row per row of X).
marginal_probs <- function(X, b, v, tau) {
  mu <- drop(X %*% b)
  z <- outer(mu, c(-Inf, tau, Inf), function(m, t) (t - m) / sqrt(v))
  P <- stats::pnorm(z[, -1L, drop = FALSE]) - stats::pnorm(z[, -ncol(z), drop = FALSE])
  # the upper tail from its own side, where 1 - Phi would lose its digits
  up <- stats::pnorm(z[, ncol(z) - 1L], lower.tail = FALSE)
  P[, ncol(P)] <- up
  matrix(P, nrow(X))
}

# ---------------------------------------------------------------------------
# Predicted categories

#' Predicted category probabilities of binary and ordinal traits
#'
#' \code{type = "marginal"}: the probability of each category given the
#' covariates, \code{P(tau_(k-1) < x beta + l <= tau_k)} for a liability
#' \code{l} of the model's total variance (a person whose kernels have 1 on
#' the diagonal).  \code{type = "conditional"}: given also everything
#' observed of the person's cluster except the value predicted: the
#' relatives' categories (and Gaussian values, and the person's other
#' traits), the ratio of two rectangle probabilities of the cluster; a
#' relative with a missing value contributes nothing, and a person with a
#' missing value is predicted from the relatives.  Clusters of more than two
#' ordinal values use the lattice rule (approximate).  With \code{newdata}
#' the same for its rows, whose clusters and relatives' values are read as
#' \code{\link{predict.kinFit}} reads them.  The parameters are taken as
#' known.
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal traits.
#' @param newdata optional data frame to predict for.
#' @param type \code{"marginal"} or \code{"conditional"}.
#' @param ... for \code{newdata}: kinship, relationship or dominance
#'   matrices, as for \code{\link{predict.kinFit}}.
#' @return For one binary or ordinal trait a matrix with one row per row of
#'   the data (or of \code{newdata}) and one column per category; for several,
#'   a list of such matrices named by trait.  Rows are in the order of the
#'   data, named by its row names; rows a fit or \code{newdata} cannot use
#'   (a missing covariate) are \code{NA}.  \code{fitted()} is \code{predict()}
#'   without \code{newdata}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' fit <- kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' head(predict(fit))
#' # the risk of twin 2 given that twin 1 is a case, in an MZ and a DZ pair
#' nd <- data.frame(pair = c(1, 1, 2, 2), zygosity = c("MZ", "MZ", "DZ", "DZ"),
#'                  x = 0, case = c(TRUE, NA, TRUE, NA))
#' predict(fit, nd, type = "conditional")[c(2, 4), ]
#' @export
predict.kinOrdinal <- function(object, newdata, type = c("marginal", "conditional"), ...) {
  type <- match.arg(type)
  lay <- fit_layout(object)
  if (missing(newdata) || is.null(newdata)) {
    kd <- object$data
    P <- ordinal_probs(object, kd, type)
    o <- order(kd$rows)
    rn <- data_row_names(kd)[o]
    P <- lapply(P, function(M) {
      M <- M[o, , drop = FALSE]
      rownames(M) <- rn
      if (!is.null(kd$na.action)) M <- stats::naresid(kd$na.action, M)
      M
    })
  } else {
    if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
    mats <- list(...)
    kd <- newdata_kinData(object, newdata, mats)
    P <- ordinal_probs(object, kd, type)
    rn <- if (kd$ndata == nrow(newdata)) rownames(newdata) else kd$datarownames
    P <- lapply(P, function(M) {
      M[kd$unusable, ] <- NA_real_
      out <- matrix(NA_real_, kd$ndata, ncol(M), dimnames = list(rn, colnames(M)))
      out[kd$rows, ] <- M
      out
    })
  }
  if (length(P) == 1L) P[[1L]] else P
}

#' @rdname predict.kinOrdinal
#' @export
fitted.kinOrdinal <- function(object, type = c("marginal", "conditional"), ...)
  predict.kinOrdinal(object, type = type)

#' @export
residuals.kinOrdinal <- function(object, ...)
  stop("residuals are not defined for binary and ordinal traits; predict() gives the probability of each category, and categoryTable() observed against expected frequencies",
       call. = FALSE)

# Per ordinal trait of the fit, the n x K matrix of category probabilities of
# the rows of kinData `kd`.
ordinal_probs <- function(fit, kd, type) {
  lay <- fit_layout(fit)
  th <- fit$coefficients
  beta <- lay_beta(th, lay); Sigma <- lay_sigma(th, lay); tau <- lay_tau(th, lay)
  out <- list()
  for (t in which(lay$ordinal)) {
    lv <- fit$data$ordinal$levels[[t]]
    P <- if (type == "marginal")
      marginal_probs(kd$X, beta[, t], sum(vapply(Sigma, function(S) S[t, t], 0)), tau[[t]]) else
      conditional_probs(kd, t, lay$ordinal, beta, Sigma, tau, length(lv))
    colnames(P) <- lv
    out[[lay$traits[t]]] <- P
  }
  out
}

# P(category k of trait t | the rest of the cluster) for every row of kd:
# for each position w within the clusters, the log-probability of each
# cluster with its value of trait t at w set to k, less that with it left
# out.
conditional_probs <- function(kd, t, ord, beta, Sigma, tau, K) {
  n <- nrow(kd$Y)
  pos <- seq_len(n) - kd$start[kd$cluster] + 1L
  logp_of <- function(Y) {
    kd$Y <- Y
    pk <- pack_data(kd, rotate = FALSE)
    lp <- numeric(length(kd$ids))
    for (g in pk$groups) {
      h <- ordinal_group(g, ord)
      if (!is.null(h)) lp[h$cluster] <- ordinal_logp(list(h), beta, Sigma, tau)[[1L]]
    }
    lp
  }
  P <- matrix(NA_real_, n, K)
  for (w in seq_len(max(pos))) {
    rows <- which(pos == w)
    Y <- kd$Y
    Y[rows, t] <- NA
    den <- logp_of(Y)[kd$cluster[rows]]
    for (k in seq_len(K)) {
      Y[rows, t] <- k
      P[rows, k] <- exp(logp_of(Y)[kd$cluster[rows]] - den)
    }
  }
  P
}

# ---------------------------------------------------------------------------
# Simulation

#' Simulate binary and ordinal traits from a fitted model
#'
#' Draws liabilities from the fitted model for the design, clusters and
#' pattern of observed values of the data (as \code{\link{simulate.kinFit}}
#' draws Gaussian values) and cuts them at the thresholds: each draw of a
#' binary or ordinal trait is of the trait's own kind (an ordered factor, a
#' factor, a logical, or the declared numbers).  Gaussian traits of a joint
#' model are drawn as values.  The random-number state of the session is left
#' as it was.
#'
#' @param object a fit from \code{\link{kinFit}} with binary or ordinal traits.
#' @param nsim the number of draws.
#' @param seed optional seed for \code{set.seed}.
#' @param ... unused.
#' @return A data frame with columns \code{sim_1}, ..., one row per row of
#'   the data; for several traits each column is a data frame with one
#'   column per trait.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' fit <- kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' s <- simulate(fit, nsim = 2, seed = 1)
#' table(s$sim_1, tw$case)
#' @export
simulate.kinOrdinal <- function(object, nsim = 1, seed = NULL, ...) {
  out <- NextMethod()
  lay <- fit_layout(object)
  info <- object$data$ordinal
  tau <- lay_tau(object$coefficients, lay)
  cut_trait <- function(l, t) {
    if (!lay$ordinal[t]) return(l)
    code <- findInterval(l, tau[[t]]) + 1L
    ordinal_values(code, info, t)
  }
  for (s in seq_along(out)) {
    v <- out[[s]]
    if (is.null(dim(v))) {
      out[[s]] <- cut_trait(v, which(lay$ordinal)[1L])
    } else {
      d <- lapply(seq_len(ncol(v)), function(t) cut_trait(v[, t], t))
      names(d) <- lay$traits
      out[[s]] <- structure(d, class = "data.frame", row.names = .set_row_names(nrow(v)))
    }
  }
  out
}

# Category numbers of trait t as values of the trait's own kind.
ordinal_values <- function(code, info, t) {
  lv <- info$levels[[t]]
  switch(info$type[[t]],
         ordered = factor(lv[code], levels = lv, ordered = TRUE),
         factor = factor(lv[code], levels = lv),
         logical = code == 2L,
         numeric = info$values[[t]][code],
         lv[code])
}

# ---------------------------------------------------------------------------
# Tidy, and what does not apply

#' Tidy summaries of a fit with binary or ordinal traits
#'
#' \code{tidy} gives the rows of \code{\link{tidy.kinFit}} on the scale
#' asked for: \code{"total"} (the total-variance-1 scale of the liability,
#' on which the components are proportions) or \code{"fitted"} (E = 1), see
#' \code{\link{coef.kinOrdinal}}.  Thresholds are rows of effect
#' \code{"fixed"}, named as in \code{coef()}
#' (\code{"tau[<trait>,<lower>|<upper>]"}); the intercepts, and on the
#' fitted scale E, fixed to set the scale are left out.  Wald intervals of
#' proportions are clipped to [0, 1].  \code{augment} adds to the data the
#' most probable category, marginal (\code{.fitted}) and given the relatives
#' (\code{.fitted_cond}), and the conditional probability of each category
#' (\code{.prob.<category>}; with several ordinal traits the trait's name
#' follows the dot).
#'
#' @param x a fit from \code{\link{kinFit}} with binary or ordinal traits.
#' @param effects,conf.int,conf.level as for \code{\link{tidy.kinFit}}.
#' @param scale \code{"total"} or \code{"fitted"}.
#' @param data,newdata as for \code{\link{augment.kinFit}}.
#' @param ... unused.
#' @return A data frame.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' tw$case <- tw$y > 1
#' fit <- kinFit(case ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' tidy(fit, conf.int = TRUE)
#' head(augment(fit))
#' @name tidy.kinOrdinal
NULL

#' @rdname tidy.kinOrdinal
#' @export
tidy.kinOrdinal <- function(x, effects = c("fixed", "ran_pars"), conf.int = FALSE,
                            conf.level = 0.95, scale = c("total", "fitted"), ...) {
  scale <- check_scale(scale)
  if (!is.character(effects) || !length(effects) || !all(effects %in% c("fixed", "ran_pars")))
    stop("'effects' must be \"fixed\", \"ran_pars\" or both", call. = FALSE)
  lay <- fit_layout(x)
  par <- lay$par
  # the Gaussian table of the parameters on this scale
  y <- x
  y$coefficients <- coef(x, scale = scale)
  id <- names(ordinal_identification(lay))
  if (scale == "total") {
    # E of an ordinal trait, fixed for the scale, is 1 - A - C on this one,
    # with the standard error of that sum
    y$vcov <- vcov(x, scale = "total")
    y$layout$par$status[par$name %in% id & par$kind == "var"] <- ""
  }
  class(y) <- "kinFit"
  # y is a view of the fit on another scale, not a fit that can be refitted:
  # its intervals are Wald ones (the profile intervals of the proportions
  # come from confint() of the fit itself)
  out <- tidy.kinFit(y, conf.int = conf.int, conf.level = conf.level, conf.method = "Wald")
  # thresholds are fixed effects with their z tests; proportions stay in [0, 1]
  tau <- par$kind == "threshold"
  out$effect[tau] <- "fixed"
  out$statistic[tau] <- out$estimate[tau] / out$std.error[tau]
  out$p.value[tau] <- 2 * stats::pnorm(-abs(out$statistic[tau]))
  if (isTRUE(conf.int) && scale == "total") {
    v <- par$kind == "var" & lay$ordinal[par$trait]
    out$conf.high[v] <- pmin(out$conf.high[v], 1)
  }
  drop <- out$term %in% id & !(scale == "total" & par$kind == "var")
  out <- out[out$effect %in% effects & !drop, , drop = FALSE]
  rownames(out) <- NULL
  out
}

#' @export
anova.kinOrdinal <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (any(vapply(fits, function(f) isTRUE(f$pairwise), logical(1))))
    stop("likelihood-ratio tests need the likelihood; a pairwise fit maximises a composite one, whose ratios are not chi-square: compare the full-likelihood fits, or use Wald tests",
         call. = FALSE)
  NextMethod()
}

#' @export
#' @exportS3Method nlme::ranef
ranef.kinOrdinal <- function(object, ...)
  stop("ranef() predicts components of Gaussian traits; for binary and ordinal traits predict(type = \"conditional\") gives the category probabilities given the relatives",
       call. = FALSE)

#' @rdname tidy.kinOrdinal
#' @export
augment.kinOrdinal <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    pm <- predict.kinOrdinal(x, newdata, type = "marginal")
    pc <- predict.kinOrdinal(x, newdata, type = "conditional")
    out <- newdata_long(x, newdata)
  } else {
    out <- if (is.null(data)) model.frame.kinFit(x) else data
    pm <- fitted.kinOrdinal(x, "marginal")
    pc <- fitted.kinOrdinal(x, "conditional")
    if (!is.list(pm)) { pm <- list(pm); pc <- list(pc) }
    n <- NROW(pm[[1L]])
    if (nrow(out) != n)
      stop(sprintf("'data' has %d rows but the fit predicts %d", nrow(out), n), call. = FALSE)
  }
  if (!is.list(pm)) { pm <- list(pm); pc <- list(pc) }
  tr <- if (length(pm) == 1L) "" else paste0(".", names(pm))
  for (i in seq_along(pm)) {
    lv <- colnames(pm[[i]])
    best <- function(P) { k <- max.col(P, ties.method = "first"); k[is.na(P[, 1L])] <- NA; lv[k] }
    out[[paste0(".fitted", tr[i])]] <- best(pm[[i]])
    out[[paste0(".fitted_cond", tr[i])]] <- best(pc[[i]])
    for (k in seq_along(lv)) out[[paste0(".prob", tr[i], ".", lv[k])]] <- unname(pc[[i]][, k])
  }
  out
}
