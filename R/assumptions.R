# The saturated twin model and the nested tests of equal means and
# variances that twin papers report before fitting ACE models: across twin
# order, across zygosity (MZ and DZ of the same sex), opposite-sex twins
# with same-sex twins of their sex, and across the sexes.  The saturated
# model is a group model (groups.R) whose groups are zygosity x twin order:
# one component with the all-ones kernel carries the variance of each
# group and the twin covariance of each zygosity group, E is 0, and the
# steps tie intercepts and variances across groups.

#' Tests of equal means and variances of twins
#'
#' Fits the saturated model of twin pairs -- a mean (intercept) and a
#' variance for each zygosity group and twin order, and the covariance of
#' the twins of each zygosity group, with the effects of the covariates of
#' \code{formula} common to all -- and tests, in nested steps, the equality
#' of means and variances:
#' \enumerate{
#'   \item across twin order (twin 1 and twin 2 of each same-sex zygosity
#'     group; in opposite-sex pairs the order is the sex, so they stay
#'     apart);
#'   \item across zygosity: MZ and DZ twins of the same sex (without sexes:
#'     all MZ and DZ twins);
#'   \item opposite-sex twins with the same-sex twins of their sex;
#'   \item across the sexes.
#' }
#' Steps 3 and 4 need the sexes: given as \code{sex}, or read from the
#' zygosity labels where they carry them (\code{\link{zygositySex}}: labels
#' ending in FF, MM, FM, MF or OS).  Each model is tested against the one
#' before it by a likelihood-ratio test; the restrictions are equalities
#' inside the parameter space, so the reference distribution is chi-square
#' with as many degrees of freedom as restrictions.  The twin correlations
#' of the saturated model come with profile-likelihood intervals.
#'
#' @param formula the trait and covariates, e.g. \code{bmi ~ age}: the
#'   intercepts are the means tested, the covariates' effects are common.
#' @param data a data frame, one row per twin, or one row per pair with
#'   \code{wide =}.
#' @param id the pair identifier (a column name).
#' @param zygosity the column of zygosity labels (one zygosity group per
#'   label, e.g. MZFF, MZMM, DZFF, DZMM, DZOS).
#' @param twin the column of the twin number (1 or 2) in long data; without
#'   it, the order of the rows within a pair.  With \code{wide =} the twin
#'   number comes from the suffixes.
#' @param sex optional: the column of each twin's sex (in wide data
#'   \code{"sex"} for \code{sex1}, \code{sex2}); by default read from the
#'   zygosity labels if they carry the sexes.
#' @param mz,dz the labels of MZ and DZ pairs (default: labels starting with
#'   \code{"MZ"} and \code{"DZ"}).
#' @param wide as in \code{\link{kinData}}: data with one row per pair.
#' @param level the level of the intervals of the twin correlations.
#' @param control settings from \code{\link{kinControl}}.
#' @return An object of class \code{"kinAssumptions"}: \code{table} (one row
#'   per model: \code{model}, \code{logLik}, \code{df}, \code{AIC},
#'   \code{LRT}, \code{Chi Df}, \code{p} against the model before it),
#'   \code{correlations} (per zygosity group: the twin correlation, its
#'   interval and the number of complete pairs), \code{saturated} (means and
#'   variances of each zygosity group and twin order) and \code{fits}.
#' @references
#' Neale, M. C. and Cardon, L. R. (1992) \emph{Methodology for Genetic
#' Studies of Twins and Families}.  Kluwer, Dordrecht.
#' @seealso \code{\link{kinModels}}, \code{\link{groupModels}}.
#' @examples
#' if (requireNamespace("OpenMx", quietly = TRUE)) {
#'   data(twinData, package = "OpenMx")
#'   twinAssumptions(bmi ~ age, data = twinData, id = "fam", zygosity = "zygosity",
#'                   wide = TRUE)
#' }
#' @export
twinAssumptions <- function(formula, data, id, zygosity, twin = "twin", sex = NULL, mz = NULL,
                            dz = NULL, wide = NULL, level = 0.95, control = kinControl()) {
  check_level(level)
  control <- as_control(control)
  for (a in list(list(id, "id"), list(zygosity, "zygosity"), list(twin, "twin")))
    if (!is.character(a[[1L]]) || length(a[[1L]]) != 1L)
      stop(sprintf("'%s' must be a column name", a[[2L]]), call. = FALSE)
  long <- long_data(data, wide, id, zygosity, NULL, sex)
  d <- long$data
  if (!is.null(long$wide)) twin <- if (is.null(long$wide$twin)) "twin" else long$wide$twin
  g <- assumption_groups(d, id, zygosity, twin, sex, mz, dz)
  kd <- kinData(formula, data = d, id = id, components = c("C", "E"), group = g$group)
  kd$call <- match.call()
  if (!"(Intercept)" %in% kd$coefNames)
    stop("the formula needs an intercept: the means tested are the intercepts of the groups",
         call. = FALSE)
  covs <- setdiff(kd$coefNames, "(Intercept)")
  lev <- kd$groups$levels
  info <- g$info[match(lev, g$info$group), , drop = FALSE]
  steps <- assumption_steps(info)
  fits <- lapply(steps, function(st) {
    pack <- group_pack(kd, "saturated", c(as.list(covs), assumption_ties(st$key, lev)), control)
    fit <- fit_packed(pack, kd, control = control)
    fit$call <- kd$call
    if (!fit$converged)
      warning(sprintf("the model %s did not converge: %s", sQuote(st$label, FALSE), fit$message),
              call. = FALSE)
    fit
  })
  names(fits) <- vapply(steps, `[[`, "", "label")
  rows <- lapply(seq_along(fits), function(i) {
    f <- fits[[i]]
    out <- data.frame(model = names(fits)[i], logLik = f$loglik, df = as.numeric(f$df),
                      AIC = stats::AIC(logLik(f)), LRT = NA_real_, `Chi Df` = NA_real_,
                      p = NA_real_, check.names = FALSE, stringsAsFactors = FALSE)
    if (i > 1L) {
      stat <- max(0, 2 * (fits[[i - 1L]]$loglik - f$loglik))
      r <- lrt_pvalue(stat, f, fits[[i - 1L]], names(fits)[i], names(fits)[i - 1L])
      out$LRT <- stat; out$`Chi Df` <- r$df; out$p <- r$p
    }
    out
  })
  sat <- fits[[1L]]
  structure(list(table = do.call(rbind, rows), correlations = twin_correlations(sat, info, level),
                 saturated = saturated_moments(sat, info), fits = fits,
                 trait = kd$groups$trait, covariates = covs, level = level),
            class = "kinAssumptions")
}

# The group of each row (zygosity label x twin order) and what each group
# is: its label, twin, zygosity (MZ or DZ), sex, and whether its pairs are
# of one sex.
assumption_groups <- function(d, id, zygosity, twin, sex, mz, dz) {
  zl <- as.character(column_or_vector(zygosity, d, "zygosity"))
  idv <- column_or_vector(id, d, "id")
  if (anyNA(zl))
    stop(sprintf("the zygosity is missing in row%s %s", plural(sum(is.na(zl))),
                 row_list(which(is.na(zl)))), call. = FALSE)
  tw <- if (twin %in% names(d)) d[[twin]] else stats::ave(seq_along(idv), idv, FUN = seq_along)
  if (anyNA(tw) || !all(tw %in% 1:2))
    stop(sprintf("the twin number (%s) must be 1 or 2 in every row", sQuote(twin, FALSE)), call. = FALSE)
  dup <- duplicated(paste(idv, tw))
  if (any(dup))
    stop(sprintf("pair %s has two rows of twin %d", sQuote(idv[which(dup)[1L]], FALSE),
                 tw[which(dup)[1L]]), call. = FALSE)
  labs <- if (is.factor(d[[zygosity]])) levels(droplevels(d[[zygosity]])) else unique(zl)
  if (is.null(mz)) mz <- labs[grepl("^MZ", labs, ignore.case = TRUE)]
  if (is.null(dz)) dz <- labs[grepl("^DZ", labs, ignore.case = TRUE)]
  other <- setdiff(labs, c(mz, dz))
  if (length(other) || !length(mz) || !length(dz))
    stop(sprintf("every zygosity label must be among mz = (%s) and dz = (%s)%s; give mz = and dz =",
                 paste(mz, collapse = ", "), paste(dz, collapse = ", "),
                 if (length(other)) sprintf(", not %s", paste(sQuote(other, FALSE), collapse = ", ")) else ""),
         call. = FALSE)
  sx <- if (!is.null(sex)) as.character(column_or_vector(sex, d, "sex")) else {
    ends <- toupper(substring(labs, nchar(labs) - 1L))
    if (all(ends %in% c("FF", "MM", "FM", "MF", "OS"))) as.character(zygositySex(zl, twin = tw))
  }
  group <- factor(paste0(zl, ".", tw), levels = paste0(rep(labs, each = 2L), ".", 1:2))
  lab <- rep(labs, each = 2L); t2 <- rep(1:2, length(labs))
  info <- data.frame(group = levels(group), label = lab, twin = t2,
                     zyg = ifelse(lab %in% mz, "MZ", "DZ"), sex = NA_character_,
                     same = TRUE, stringsAsFactors = FALSE)
  if (!is.null(sx)) {
    for (i in seq_len(nrow(info))) {
      s <- unique(sx[group == info$group[i] & !is.na(sx)])
      if (length(s) > 1L)
        stop(sprintf("zygosity group %s, twin %d has twins of both sexes", info$label[i], info$twin[i]),
             call. = FALSE)
      if (length(s)) info$sex[i] <- s
    }
    for (l in labs) {
      s <- info$sex[info$label == l]
      info$same[info$label == l] <- is.na(s[1L]) || is.na(s[2L]) || s[1L] == s[2L]
    }
  }
  list(group = group, info = info)
}

# The nested steps: each a key per group; groups with one key share their
# intercept and variance.
assumption_steps <- function(info) {
  sexed <- !anyNA(info$sex)
  own <- paste(info$label, info$twin)
  order <- ifelse(info$same, info$label, own)
  steps <- list(list(label = "saturated", key = own),
                list(label = "equal across twin order", key = order))
  if (sexed) {
    steps <- c(steps, list(
      list(label = "equal across zygosity (same sex)", key = ifelse(info$same, info$sex, own)),
      list(label = "opposite-sex twins as same-sex twins", key = info$sex),
      list(label = "equal across sex", key = rep("all", nrow(info)))))
  } else {
    steps <- c(steps, list(list(label = "equal across zygosity", key = rep("all", nrow(info)))))
  }
  # drop a step that ties nothing more than the one before
  n <- vapply(steps, function(s) length(unique(s$key)), 1L)
  steps[c(TRUE, diff(n) < 0)]
}

assumption_ties <- function(key, lev) {
  out <- list()
  for (k in unique(key)) {
    g <- lev[key == k]
    if (length(g) < 2L) next
    out <- c(out, list(paste0("(Intercept)@", g), paste0("C@", g)))
  }
  out
}

# The twin correlation of each zygosity group in the saturated model, with
# its profile interval and the number of pairs with both twins measured.
twin_correlations <- function(fit, info, level) {
  par <- fit$layout$par
  labs <- unique(info$label)
  nm <- vapply(labs, function(l) sprintf("r[%s.1,%s.2]", l, l), "")
  have <- nm %in% par$name
  ci <- if (any(have)) stats::confint(fit, nm[have], level = level)
  kd <- fit$data
  nK <- length(kd$ids)
  pairs <- vapply(labs, function(l) {
    seen <- vapply(1:2, function(t) {
      col <- match(paste0(kd$groups$trait, "@", l, ".", t), colnames(kd$Y))
      tabulate(kd$cluster[!is.na(kd$Y[, col])], nK) > 0
    }, logical(nK))
    sum(seen[, 1L] & seen[, 2L])
  }, 1L)
  out <- data.frame(r = NA_real_, lower = NA_real_, upper = NA_real_, pairs = pairs,
                    row.names = labs)
  out$r[have] <- fit$coefficients[nm[have]]
  if (any(have)) { out$lower[have] <- ci[, 1L]; out$upper[have] <- ci[, 2L] }
  out
}

# Means (at the covariates' 0) and variances of each group in the saturated
# model.
saturated_moments <- function(fit, info) {
  b <- fit$beta; S <- fit$Sigma$C
  data.frame(zygosity = info$label, twin = info$twin, sex = info$sex,
             mean = unname(b["(Intercept)", ]), variance = unname(diag(S)),
             row.names = info$group, stringsAsFactors = FALSE)
}

#' @export
print.kinAssumptions <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cov <- if (length(x$covariates)) sprintf(" (means adjusted for %s)", paste(x$covariates, collapse = ", ")) else ""
  f <- x$fits[[1L]]
  cat(sprintf("Equal means and variances of twins: %s%s, %d pairs\n", sQuote(x$trait, FALSE), cov,
              as.integer(f$nclusters)))
  tab <- x$table
  rownames(tab) <- tab$model; tab$model <- NULL
  print(tab, digits = digits, na.print = "")
  cat("Each model against the one above it: chi-square, the restrictions are equalities\n")
  cat(sprintf("\nTwin correlations (saturated model, profile-likelihood %g%% intervals):\n",
              100 * x$level))
  print(x$correlations, digits = digits)
  invisible(x)
}
