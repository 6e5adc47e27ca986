# Binary and ordinal traits: the liability-threshold model in kinFit().
#
# A binary or ordinal trait is the categorisation of a normal liability by
# K - 1 increasing thresholds; the liabilities of a cluster are normal with
# mean X beta and covariance sum_j Sigma_j K_j, as the values of a Gaussian
# trait.  This file holds the path of such traits from the data to a fit:
# which traits are ordinal (a logical, a factor of two levels, an ordered
# factor, or declared with ordinal =) and their category numbers; the checks
# that only ordinal traits need; the identification of the scale; the pack
# the compiled evaluator reads (ordinal_eval(), with the Gaussian traits of a
# joint model through packed_eval()); rescaling, start values; and the fit
# object with its total-variance-1 view.
#
# Identification.  The model is invariant under (tau, beta, Sigma) ->
# (c tau, c beta, c^2 Sigma), and an intercept moves with the thresholds.
# The fit holds, for every ordinal trait t, E[t, t] = 1 and its intercept at
# 0 (the probit convention): the other components are then free with their
# usual boxes, and every route of the fitter applies unchanged.  The report
# divides by the total variance: thresholds and coefficients by sqrt(total),
# components by total, so that the components of a trait add up to 1 (the
# liability scale of the twin literature), with delta-method standard errors.

# ---------------------------------------------------------------------------
# Which traits are ordinal, and their categories

# The declaration `ordinal =` of kinData(): NULL, TRUE (every trait), or
# trait names; or the levels a fit's data had (an "ordinalInfo" list), which
# new data are coded by.
ordinal_declared <- function(ordinal) {
  if (is.null(ordinal) || isFALSE(ordinal)) return(list(names = character(0), info = NULL))
  if (is.list(ordinal) && !is.null(ordinal$levels))
    return(list(names = names(ordinal$levels)[lengths(ordinal$levels) > 0L], info = ordinal))
  if (isTRUE(ordinal)) return(list(names = NA_character_, info = NULL))
  if (!is.character(ordinal) || anyNA(ordinal) || !length(ordinal))
    stop("'ordinal' must be TRUE or the names of the binary or ordinal traits, e.g. ordinal = \"obese\"",
         call. = FALSE)
  list(names = unique(ordinal), info = NULL)
}

# The trait values of the model frame, with binary and ordinal traits as
# their category numbers 1..K.  `Y` is the response of the model frame; the
# traits of cbind(y1, y2) are read one by one from `data`, since cbind()
# turns factors into their codes.  NULL when every trait is Gaussian;
# otherwise list(Y (double matrix), info = list(levels, type, values)):
# per trait the category labels (empty for a Gaussian trait), the kind of
# variable ("gaussian", "ordered", "factor", "logical", "character",
# "numeric") and, for a declared numeric trait, the numbers of its
# categories.
ordinal_response <- function(formula, data, Y, ordinal) {
  decl <- ordinal_declared(ordinal)
  lhs <- formula[[2L]]
  several <- is.call(lhs) && identical(lhs[[1L]], as.name("cbind"))
  numeric_y <- is.numeric(Y) && !is.factor(Y)
  if (numeric_y && !several && !length(decl$names)) return(NULL)
  if (several) {
    vals <- lapply(as.list(lhs)[-1L], function(e) eval(e, data, environment(formula)))
    nm <- colnames(Y)
    if (length(vals) != NCOL(Y) || is.null(nm) ||
        !all(vapply(vals, function(v) is.null(dim(v)) && length(v) == NROW(Y), logical(1)))) {
      if (length(decl$names))
        stop("with 'ordinal', give the traits as cbind(y1, y2, ...) of vectors", call. = FALSE)
      return(NULL)
    }
  } else {
    # the variable itself: the model frame has dropped its unused levels,
    # and an empty category is an error to report, not to skip
    v <- if (is.factor(Y)) eval(lhs, data, environment(formula)) else Y
    vals <- list(if (is.factor(v) && length(v) == NROW(Y)) v else Y)
    nm <- deparse1(lhs)
  }
  if (any(nzchar(nm) == FALSE)) nm[!nzchar(nm)] <- paste0("trait", which(!nzchar(nm)))
  all_traits <- identical(decl$names, NA_character_)
  bad <- setdiff(decl$names, c(nm, NA))
  if (length(bad) && is.null(decl$info))
    stop(sprintf("'ordinal' names %s, which %s; the traits are %s",
                 paste(sQuote(bad, FALSE), collapse = ", "),
                 if (length(bad) == 1L) "is not a trait of the formula" else "are not traits of the formula",
                 paste(sQuote(nm, FALSE), collapse = ", ")), call. = FALSE)
  T <- length(nm)
  out <- matrix(NA_real_, NROW(Y), T, dimnames = list(NULL, nm))
  levels <- rep(list(character(0)), T); type <- rep("gaussian", T); values <- vector("list", T)
  for (t in seq_len(T)) {
    v <- vals[[t]]
    fixed <- if (!is.null(decl$info)) decl$info$levels[[nm[t]]]
    declared <- all_traits || nm[t] %in% decl$names
    cod <- ordinal_codes(v, nm[t], declared, fixed, decl$info$values[[nm[t]]])
    if (is.null(cod)) {
      out[, t] <- as.double(v)
      next
    }
    out[, t] <- cod$codes
    levels[[t]] <- cod$levels; type[t] <- cod$type; values[t] <- list(cod$values)
  }
  if (all(type == "gaussian")) return(NULL)
  names(levels) <- names(type) <- names(values) <- nm
  list(Y = out, info = structure(list(levels = levels, type = type, values = values),
                                 class = "ordinalInfo"))
}

# The category numbers of one trait's values, or NULL for a Gaussian trait.
# `fixed`: the labels a fit's data had (new data are coded by them).
ordinal_codes <- function(v, name, declared, fixed = NULL, fixed_values = NULL) {
  tn <- sQuote(name, FALSE)
  if (length(fixed)) {
    key <- if (!is.null(fixed_values) && is.numeric(v)) match(v, fixed_values) else
      match(as.character(v), fixed)
    bad <- which(is.na(key) & !is.na(v))
    if (length(bad))
      stop(sprintf("trait %s has the value %s, which is not one of the fit's categories (%s)",
                   tn, sQuote(as.character(v[bad[1L]]), FALSE), paste(fixed, collapse = ", ")),
           call. = FALSE)
    return(list(codes = as.double(key), levels = fixed, type = "fixed", values = fixed_values))
  }
  if (is.ordered(v) || (is.factor(v) && (nlevels(v) == 2L || declared))) {
    if (nlevels(v) < 2L)
      stop(sprintf("trait %s is a factor of %d level%s; a binary or ordinal trait needs at least two categories",
                   tn, nlevels(v), plural(nlevels(v))), call. = FALSE)
    return(list(codes = as.double(as.integer(v)), levels = levels(v),
                type = if (is.ordered(v)) "ordered" else "factor", values = NULL))
  }
  if (is.factor(v))
    stop(sprintf("trait %s is a factor of %d levels that is not ordered: make it an ordered factor (factor(..., ordered = TRUE)) for an ordinal trait, or declare ordinal = %s to use the order of its levels",
                 tn, nlevels(v), deparse(name)), call. = FALSE)
  if (is.logical(v))
    return(list(codes = as.double(v) + 1, levels = c("FALSE", "TRUE"), type = "logical",
                values = NULL))
  if (is.character(v)) {
    if (!declared)
      stop(sprintf("trait %s is character: make it an ordered factor for an ordinal trait, or declare ordinal = %s to order its values alphabetically",
                   tn, deparse(name)), call. = FALSE)
    lv <- sort(unique(v[!is.na(v)]))
    return(list(codes = as.double(match(v, lv)), levels = lv, type = "character", values = NULL))
  }
  if (!declared || !is.numeric(v)) return(NULL)
  u <- sort(unique(v[!is.na(v)]))
  if (any(!is.finite(u)))
    stop(sprintf("trait %s, declared ordinal, has infinite values", tn), call. = FALSE)
  list(codes = as.double(match(v, u)), levels = format(u, trim = TRUE, drop0trailing = TRUE),
       type = "numeric", values = u)
}

# Checks of the ordinal traits over the rows the fit keeps: every category
# observed, more than one category, no offset, and a design that does not
# already contain a constant (the thresholds are one).
check_ordinal_design <- function(info, Y, X, offset, keep) {
  # new data coded by a fit's categories need not identify anything
  if (all(info$type %in% c("gaussian", "fixed"))) return(invisible())
  ord <- which(lengths(info$levels) > 0L)
  nm <- names(info$levels)
  if (!is.null(offset))
    stop(sprintf("offset() is not supported with binary or ordinal traits (%s): the thresholds absorb a constant shift, and a varying one is a covariate with its coefficient fixed at 1",
                 paste(sQuote(nm[ord], FALSE), collapse = ", ")), call. = FALSE)
  for (t in ord) {
    lv <- info$levels[[t]]
    y <- Y[keep, t]
    n <- tabulate(y[!is.na(y)], length(lv))
    tn <- sQuote(nm[t], FALSE)
    if (sum(n) == 0L) next                      # check_traits() names it
    if (sum(n > 0L) == 1L)
      stop(sprintf("trait %s is constant: all %d observed values are in category %s; its liability has no threshold to estimate",
                   tn, sum(n), sQuote(lv[n > 0L], FALSE)), call. = FALSE)
    empty <- which(n == 0L)
    if (length(empty))
      stop(sprintf("trait %s has no observations in categor%s %s (of %s): the thresholds around %s would collapse; drop %s (droplevels()) or merge %s with a neighbouring category",
                   tn, if (length(empty) == 1L) "y" else "ies",
                   paste(sQuote(lv[empty], FALSE), collapse = ", "),
                   paste(lv, collapse = " < "), if (length(empty) == 1L) "it" else "them",
                   if (length(empty) == 1L) "the level" else "the levels",
                   if (length(empty) == 1L) "it" else "each"), call. = FALSE)
  }
  if (length(ord) && !"(Intercept)" %in% colnames(X) && ncol(X)) {
    o <- keep & rowSums(!is.na(Y[, ord, drop = FALSE])) > 0L
    Xo <- X[o, , drop = FALSE]
    one <- rep(1, nrow(Xo))
    res <- if (nrow(Xo)) qr.resid(qr(Xo), one) else one
    if (sum(res^2) < 1e-10 * length(one))
      stop(sprintf("the design of the ordinal trait%s %s contains a constant (columns %s add up to one), which the thresholds already are; keep the intercept in the formula (y ~ sex), which is then fixed at 0",
                   plural(length(ord)), paste(sQuote(nm[ord], FALSE), collapse = ", "),
                   paste(colnames(X), collapse = ", ")), call. = FALSE)
  }
  invisible()
}

# A numeric trait with two distinct values fitted as Gaussian is almost
# always a binary trait coded 0/1: say how to fit it as one.
check_binary_gaussian <- function(kd) {
  ord <- if (is.null(kd$ordinal)) rep(FALSE, length(kd$traits)) else
    lengths(kd$ordinal$levels) > 0L
  for (t in which(!ord)) {
    u <- unique(kd$Y[!is.na(kd$Y[, t]), t])
    if (length(u) == 2L)
      warning(sprintf("trait %s has only two distinct values (%s) and is modelled as a Gaussian trait; for a binary trait use the liability-threshold model: ordinal = %s in kinData() or kinFit(), or make it a logical or a factor",
                      sQuote(kd$traits[t], FALSE), paste(format(sort(u)), collapse = ", "),
                      deparse(kd$traits[t])), call. = FALSE)
  }
  invisible()
}

# Ordinal traits of a "kinData" object, a pack or a fit (logical, one per
# trait).
ordinal_traits <- function(x) {
  lv <- if (inherits(x, "kinData")) x$ordinal$levels else x$levels
  if (inherits(x, "kinFit")) lv <- x$data$ordinal$levels
  if (is.null(lv)) return(rep(FALSE, length(x$traits)))
  lengths(lv) > 0L
}
is_ordinal_data <- function(kd) any(ordinal_traits(kd))

# ---------------------------------------------------------------------------
# The pack

# The packed groups of an ordinal model.  `groups`: pack_data()'s groups of
# all traits, one per kernel class and pattern of observed values, with the
# categories as numbers (simulation and predictions read them).  What the
# evaluator reads:
#   ogroups  one group per such pattern with an ordinal value, in the format
#            of ordinal_eval(): y the categories (integer), x, trait, the
#            kernels over the group's values (Gaussian ones first, with yc,
#            xc, traitc when the cluster has some: its ordinal values are
#            then conditioned on them); a group without Gaussian values has
#            its identical columns (same categories and covariates) merged
#            into one with a multiplicity w
#   gpack    pack_data() of the Gaussian traits (their marginal likelihood),
#            or NULL
# Score columns: clusters 1..nclusters, then one per merged column (ncol
# columns in all; colw their multiplicities).
ordinal_pack <- function(kd, rotate = TRUE) {
  pk <- pack_data(kd, rotate = FALSE)
  ord <- ordinal_traits(kd)
  cont <- which(!ord)
  nK <- pk$nclusters
  og <- list(); extra <- 0L; colw <- rep(1, nK)
  for (g in pk$groups) {
    h <- ordinal_group(g, ord)
    if (is.null(h)) next
    if (is.null(h$yc)) {
      h <- merge_columns(h)
      if (any(h$w != 1)) {
        h$cluster <- nK + extra + seq_along(h$w)
        extra <- extra + length(h$w)
        colw <- c(colw, h$w)
      }
    }
    og[[length(og) + 1L]] <- h
  }
  pk$ogroups <- og
  pk$gpack <- if (length(cont)) pack_data(kd, cont, rotate = rotate)
  pk$gtraits <- cont
  pk$levels <- kd$ordinal$levels
  pk$ncol <- nK + extra
  pk$colw <- colw
  class(pk) <- "kinOrdinalPack"
  pk
}

# A group of pack_data() in the format of ordinal_eval(): its ordinal values
# (categories as integers), and its Gaussian values as yc, xc, traitc with
# the kernels over both, Gaussian first.  NULL when it has no ordinal value.
ordinal_group <- function(g, ord) {
  io <- which(ord[g$trait])
  if (!length(io)) return(NULL)
  ic <- which(!ord[g$trait])
  m <- length(g$trait); cc <- ncol(g$y)
  cols <- function(i) as.vector(outer(i, (seq_len(cc) - 1L) * m, `+`))
  h <- list(y = matrix(as.integer(g$y[io, ]), length(io), cc),
            x = g$x[, cols(io), drop = FALSE], trait = g$trait[io],
            kern = lapply(g$kern, function(K) K[c(ic, io), c(ic, io), drop = FALSE]),
            cluster = g$cluster)
  if (length(ic)) {
    h$yc <- g$y[ic, , drop = FALSE]
    h$xc <- g$x[, cols(ic), drop = FALSE]
    h$traitc <- g$trait[ic]
  }
  h
}

# Identical columns of a group (the same categories and covariates) as one
# column with a multiplicity w: without covariates a group of twin pairs
# becomes at most K^2 columns.
merge_columns <- function(h) {
  cc <- ncol(h$y); m <- nrow(h$y); p <- nrow(h$x)
  if (cc < 2L) { h$w <- rep(1, cc); return(h) }
  # covariates first: a continuous one makes every column its own at once
  rows <- rbind(matrix(h$x, p * m, cc), h$y)
  code <- rep(1, cc)
  for (r in seq_len(nrow(rows))) {
    v <- rows[r, ]
    lv <- match(v, unique(v))
    code <- (code - 1) * max(lv) + lv
    code <- match(code, unique(code))
    if (max(code) == cc) { h$w <- rep(1, cc); return(h) }
  }
  first <- match(seq_len(max(code)), code)
  w <- tabulate(code)
  if (length(first) == cc) { h$w <- rep(1, cc); return(h) }
  h$y <- h$y[, first, drop = FALSE]
  h$x <- h$x[, as.vector(outer(seq_len(m), (first - 1L) * m, `+`)), drop = FALSE]
  h$cluster <- h$cluster[first]
  h$w <- as.numeric(w)
  h
}

# ---------------------------------------------------------------------------
# What is fitted: the layout with the identification and the user's values

# The identification of the scale: E[t, t] = 1 and the intercept at 0 for
# every ordinal trait t.  Named values in the layout's names.
ordinal_identification <- function(lay) {
  out <- numeric(0)
  iE <- match("E", lay$components)
  for (t in which(lay$ordinal)) {
    out[lay$par$name[lay_pos(lay, iE, t, t)]] <- 1
    ic <- match("(Intercept)", lay$coefNames)
    if (!is.na(ic)) out[lay$par$name[(t - 1L) * lay$p + ic]] <- 0
  }
  out
}

ordinal_setup <- function(pack, fixed, bounds, method, map, layout) {
  if (!is.null(layout)) return(fit_setup(pack, NULL, bounds, method, map, layout))
  lay <- layout_of_pack(pack, bounds)
  nm <- lay_names(lay)
  id <- ordinal_identification(lay)
  user <- parse_fixed(if (is.null(map)) fixed, nm)
  clash <- user$mask & nm %in% names(id)
  if (any(clash)) {
    k <- which(clash)
    bad <- k[abs(user$value[k] - id[nm[k]]) > 1e-12]
    if (length(bad))
      stop(sprintf("%s cannot be fixed at %s: for a binary or ordinal trait %s is fixed at %s to set the scale of the liability (report on the total-variance-1 scale with summary() or thresholds())",
                   sQuote(nm[bad[1L]], FALSE), format(user$value[bad[1L]]), nm[bad[1L]],
                   format(id[[nm[bad[1L]]]])), call. = FALSE)
  }
  fx <- list(mask = user$mask | nm %in% names(id), value = user$value)
  fx$value[match(names(id), nm)] <- id
  lay <- layout_fix(lay, fx)
  check_ordinal_identified(pack, lay)
  fit_setup(pack, NULL, bounds, method, map, lay)
}

# With E fixed, the other components of an ordinal trait are identified only
# through the correlations between relatives' liabilities, which are linear
# in the free components with the relatives' kernel values as coefficients:
# those vectors must span the free components.
check_ordinal_identified <- function(pack, lay) {
  iE <- match("E", lay$components)
  for (t in which(lay$ordinal)) {
    pos <- lay_diag(lay, t)
    free <- setdiff(which(!lay$par$fixed[pos]), iE)
    if (!length(free)) next
    rows <- list()
    for (g in pack$ogroups) {
      io <- which(g$trait == t)
      if (length(io) < 2L) next
      off <- if (is.null(g$traitc)) 0L else length(g$traitc)
      pr <- utils::combn(io, 2L)
      v <- vapply(free, function(j) g$kern[[j]][cbind(off + pr[1L, ], off + pr[2L, ])],
                  numeric(ncol(pr)))
      rows[[length(rows) + 1L]] <- unique(matrix(v, ncol(pr)))
    }
    M <- if (length(rows)) unique(do.call(rbind, rows)) else matrix(0, 0, length(free))
    r <- if (nrow(M)) qr(M)$rank else 0L
    if (r < length(free)) {
      comps <- lay$components[free]
      stop(sprintf("the component%s %s of the ordinal trait %s %s not identified by these data: with E fixed at 1 to set the scale of the liability, components are seen only through the correlations of relatives, and the relatives here (%s) identify %d of the %d; fix some at 0 (fixed = c(%s = 0)) or choose other components",
                   plural(length(comps)), paste(comps, collapse = ", "),
                   sQuote(lay$traits[t], FALSE),
                   if (length(comps) == 1L) "is" else "are",
                   if (nrow(M)) sprintf("%d kind%s of pair", nrow(M), plural(nrow(M))) else
                     "no two observed values in a cluster",
                   r, length(free), comps[length(comps)]), call. = FALSE)
    }
  }
  invisible()
}

# ---------------------------------------------------------------------------
# Rescaling: Gaussian traits and covariates by powers of two, as in
# pack_scales(); an ordinal trait is on the scale E = 1 already.

ordinal_scales <- function(pack, lay) {
  sc <- pack_scales(pack, lay)
  st <- sc$trait
  st[lay$ordinal] <- 1
  D <- c(rep(st, each = lay$p) / rep(sc$x, lay$T),
         rep(st[lay$vi[, 1L]] * st[lay$vi[, 2L]], lay$J),
         rep(st, lengths(lay$tau)))
  n <- sc$nobs
  list(trait = st, x = sc$x, D = D, nobs = n, llshift = -sum((n * log(st))[!lay$ordinal]))
}

ordinal_scale_pack <- function(pack, sc) {
  if (all(sc$trait == 1) && all(sc$x == 1)) return(pack)
  ix <- 1 / sc$x
  pack$ogroups <- lapply(pack$ogroups, function(g) {
    if (length(g$x)) g$x <- g$x * ix
    if (!is.null(g$yc)) {
      g$yc <- g$yc / sc$trait[g$traitc]
      if (length(g$xc)) g$xc <- g$xc * ix
    }
    g
  })
  if (!is.null(pack$gpack))
    pack$gpack <- scale_pack(pack$gpack, list(trait = sc$trait[pack$gtraits], x = sc$x))
  # pack_data()'s groups, which the start values read (categories stay)
  pack$groups <- scale_pack(list(groups = pack$groups), sc)$groups
  pack
}

# ---------------------------------------------------------------------------
# Start values, in the rescaled units

# Gaussian traits: least squares and moments (start_values_pack()).  Ordinal
# traits: every component 1 (so E = 1 and the components split the total
# equally), the thresholds at the normal quantiles of the cumulative
# proportions of the categories times the liability's standard deviation,
# and the coefficients of least squares on the category numbers, rescaled.
# A caller's start in the units of the data may give all parameters, some by
# name, or (warm starts of kinModels()) the coefficients and components only;
# thresholds out of order are spread.
ordinal_start <- function(setup, start, sc, spack) {
  lay <- setup$layout
  th <- start_values_pack(spack, lay)
  th <- c(th, numeric(lay$P - length(th)))
  T <- lay$T
  ols <- lay_beta(th, lay)
  for (t in which(lay$ordinal)) {
    for (j in seq_len(lay$J)) for (u in seq_len(T))
      th[lay_pos(lay, j, t, u)] <- if (u == t) 1 else 0
    n <- numeric(length(lay$tau[[t]]) + 1L)
    for (g in spack$ogroups) {
      w <- if (is.null(g$w)) rep(1, ncol(g$y)) else g$w
      for (a in which(g$trait == t))
        n <- n + vapply(seq_along(n), function(k) sum(w[g$y[a, ] == k]), 0)
    }
    z <- stats::qnorm(cumsum(n)[-length(n)] / sum(n))
    th[lay$tau[[t]]] <- z * sqrt(lay$J)
    # the coefficients from least squares of the category numbers, whose
    # mean moves by sum_k phi(z_k) / sd per unit of the liability's mean;
    # the intercept is 0
    b <- ols[, t] * sqrt(lay$J) / sum(stats::dnorm(z))
    b[lay$coefNames == "(Intercept)"] <- 0
    th[lay$beta[(t - 1L) * lay$p + seq_len(lay$p)]] <- b
  }
  if (!is.null(start)) th <- user_start(start, lay, sc, th)
  fx <- lay$par$fixed
  th[fx] <- lay$par$value[fx] / sc$D[fx]
  for (t in which(lay$ordinal))
    th[lay$tau[[t]]] <- spread_thresholds(th[lay$tau[[t]]], fx[lay$tau[[t]]])
  th
}

user_start <- function(start, lay, sc, th) {
  if (inherits(start, "kinFit")) start <- start$coefficients
  nb <- lay$p * lay$T + lay$J * lay$nth
  v <- th * sc$D
  if (is.list(start)) {
    if (is.null(start$beta) || is.null(start$sigma))
      stop("a 'start' list needs 'beta' and 'sigma'", call. = FALSE)
    s <- if (is.list(start$sigma)) lay_vech(start$sigma, lay) else as.numeric(start$sigma)
    if (length(start$beta) != lay$p * lay$T || length(s) != lay$J * lay$nth)
      stop(start_message(lay), call. = FALSE)
    v[seq_len(nb)] <- c(as.numeric(start$beta), s)
    if (!is.null(start$thresholds)) v[unlist(lay$tau)] <- unlist(start$thresholds)
  } else {
    if (!is.numeric(start)) stop(start_message(lay), call. = FALSE)
    if (!is.null(names(start)) && all(nzchar(names(start)))) {
      bad <- setdiff(names(start), lay_names(lay))
      if (length(bad))
        stop(sprintf("'start' names %s, which %s of the model; they are %s",
                     paste(sQuote(bad, FALSE), collapse = ", "),
                     if (length(bad) == 1L) "is not a parameter" else "are not parameters",
                     paste(sQuote(lay_names(lay), FALSE), collapse = ", ")), call. = FALSE)
      v[match(names(start), lay_names(lay))] <- as.numeric(start)
    } else if (length(start) == lay$P) {
      v <- as.numeric(start)
    } else if (length(start) == nb) {
      v[seq_len(nb)] <- as.numeric(start)
    } else {
      stop(sprintf("'start' must give the %d parameters of coef(), some of them by name", lay$P),
           call. = FALSE)
    }
  }
  if (any(!is.finite(v))) stop("'start' has missing or infinite values", call. = FALSE)
  if (lay$bounds && lay$T == 1L && any(v[lay_is_sigma(lay)] < 0))
    stop("starting variance components must be >= 0 (or use bounds = FALSE)", call. = FALSE)
  v / sc$D
}

# Thresholds made strictly increasing by moving the free ones away from
# their neighbours (a profile may hold one beyond the next).
spread_thresholds <- function(tau, fixed) {
  n <- length(tau)
  if (n < 2L || all(diff(tau) > 0)) return(tau)
  gap <- max(0.1, stats::sd(tau) / n, na.rm = TRUE)
  for (k in seq_len(n)[-1L])
    if (tau[k] <= tau[k - 1L] && !fixed[k]) tau[k] <- tau[k - 1L] + gap
  for (k in rev(seq_len(n - 1L)))
    if (tau[k] >= tau[k + 1L] && !fixed[k]) tau[k] <- tau[k + 1L] - gap
  tau
}

# ---------------------------------------------------------------------------
# The evaluator

# eval_theta(theta, what) over the rescaled pack: the ordinal values (or
# their pairs, `pairwise`) by ordinal_eval() and the Gaussian values of a
# joint model by packed_eval(), their derivatives added in the order of the
# layout.  Thresholds out of order are an infeasible point.  `last()` gives
# the lattice rule's error bound and whether any cluster was approximate at
# the last evaluation.
make_ordinal_evaluator <- function(spack, lay, pairwise = FALSE) {
  gp <- spack$gpack
  cont <- spack$gtraits
  gmap <- NULL
  if (!is.null(gp)) {
    gl <- layout_build(lay$traits[cont], lay$coefNames, lay$components)
    gmap <- c(as.vector(outer(seq_len(lay$p), (cont - 1L) * lay$p, `+`)),
              unlist(lapply(seq_len(lay$J), function(j)
                lay$pos[cbind(j, cont[gl$vi[, 1L]], cont[gl$vi[, 2L]])])))
  }
  ncol <- spack$ncol; nK <- spack$nclusters
  info <- list(error = 0, approximate = FALSE)
  eval_theta <- function(theta, what) {
    tau <- lay_tau(theta, lay)
    if (any(vapply(tau, function(v) any(diff(v) <= 0), logical(1))))
      return(list(loglik = -Inf, singular = FALSE))
    beta <- lay_beta(theta, lay)
    Sigma <- lay_sigma(theta, lay)
    r <- ordinal_eval(spack$ogroups, beta, Sigma, tau, as.integer(what),
                      if (what >= 3L) ncol else 0L, pairwise)
    info$error <<- r$error
    info$approximate <<- r$approximate
    if (is.null(gp) || isTRUE(r$singular) || !is.finite(r$loglik)) return(r)
    rg <- packed_eval(gp$groups, beta[, cont, drop = FALSE],
                      lapply(Sigma, function(S) S[cont, cont, drop = FALSE]), as.integer(what),
                      if (what >= 3L) nK else 0L)
    if (isTRUE(rg$singular)) return(rg)
    r$loglik <- r$loglik + rg$loglik
    if (what >= 1L) r$gradient[gmap] <- r$gradient[gmap] + rg$gradient
    if (what >= 2L) r$hessian[gmap, gmap] <- r$hessian[gmap, gmap] + rg$hessian
    if (what >= 3L) r$scores[gmap, seq_len(nK)] <- r$scores[gmap, seq_len(nK)] + rg$scores
    r
  }
  list(eval_theta = eval_theta, close = function() invisible(NULL), workers = 1L,
       last = function() info)
}

# ---------------------------------------------------------------------------
# The fit

# The pack a fit of kinData `x` uses: the ordinal pack when some trait is
# binary or ordinal, otherwise pack_data()'s.
fit_pack <- function(x, limitation, equal, control) {
  if (is_ordinal_data(x)) {
    if (!is.null(limitation) || !is.null(equal))
      stop("'limitation' and 'equal' are for groups, which binary and ordinal traits do not have yet",
           call. = FALSE)
    return(ordinal_pack(x, rotate = control$rotate))
  }
  if (isTRUE(control$pairwise))
    stop("kinControl(pairwise = TRUE) applies to binary and ordinal traits; the traits here are all Gaussian",
         call. = FALSE)
  model_pack(x, limitation, equal, control)
}

# Groups and moderators are not fitted with binary or ordinal traits yet:
# refused when the data are prepared, before the traits are split by group.
refuse_ordinal_model <- function(kd) {
  ord <- ordinal_traits(kd)
  if (any(ord))
    stop(sprintf("group = and moderator = are not available with binary or ordinal traits (here %s); fit the groups separately, or the trait as Gaussian",
                 paste0("'", kd$traits[ord], "'", collapse = ", ")), call. = FALSE)
}

# fit_packed() for an ordinal pack: the same steps with the ordinal layout,
# scales, start and evaluator; the fit object adds the thresholds, the
# lattice rule's error bound and, for a pairwise fit, the sandwich
# covariance.
fit_ordinal <- function(pack, data, start = NULL, fixed = NULL, bounds = TRUE,
                        method = "cholesky", control = kinControl(), map = NULL,
                        free_first = TRUE, layout = NULL) {
  pairwise <- isTRUE(control$pairwise)
  # the lattice rule's derivatives carry about 1e-4 of their size: a gain
  # below 1e-6 (estimates within 1e-3 standard errors of the maximum) is as
  # far as they lead
  if (!pairwise && any(vapply(pack$ogroups, function(g) nrow(g$y) >= 3L, logical(1))))
    control$tol <- max(control$tol, 1e-6)
  setup <- ordinal_setup(pack, fixed, bounds, method, map, layout)
  sc <- ordinal_scales(pack, setup$layout)
  spack <- ordinal_scale_pack(pack, sc)
  th0 <- if (is.null(map)) ordinal_start(setup, start, sc, spack)
  ev <- make_ordinal_evaluator(spack, setup$layout, pairwise)
  res <- fit_route(setup, packed_objective(ev, setup$layout), th0, sc$D, map, control, free_first)
  fit <- fit_result(pack, data, setup, sc, res, control, 1L, map)
  last <- ev$last()
  fit$error <- last$error
  fit$approximate <- last$approximate
  fit$pairwise <- pairwise
  if (pairwise && is.null(map)) fit <- sandwich_vcov(fit, ev, res, sc, spack)
  fit$thresholds <- lay_tau(fit$coefficients, fit$layout)
  names(fit$thresholds) <- fit$traits
  class(fit) <- c("kinOrdinal", class(fit))
  check_thresholds(fit)
  fit
}

# The composite likelihood's covariance H^-1 M H^-1, M the sum over clusters
# of the outer products of their scores (a merged column of multiplicity w
# stands for w clusters with its score divided by w).
sandwich_vcov <- function(fit, ev, res, sc, spack) {
  r <- ev$eval_theta(res$theta, 3L)
  S <- r$scores
  if (is.null(S) || !is.finite(r$loglik)) return(fit)
  free <- fit$layout$par$status == ""
  Hi <- information_inverse(res$Ht, free)
  Sf <- S[free, , drop = FALSE]
  M <- Sf %*% (t(Sf) / spack$colw)
  V <- matrix(NA_real_, length(free), length(free))
  Hf <- Hi[free, free, drop = FALSE]
  V[free, free] <- Hf %*% M %*% Hf
  V <- V * outer(sc$D, sc$D)
  dimnames(V) <- dimnames(fit$vcov)
  fit$vcovModel <- fit$vcov
  fit$vcov <- V
  fit
}

# Thresholds that end up (nearly) equal, or so far out that a category is
# predicted with certainty: the data do not separate those categories.
check_thresholds <- function(fit) {
  std <- ordinal_standardized(fit)$theta
  lay <- fit$layout
  for (t in which(lay$ordinal)) {
    ix <- lay$tau[[t]]
    tau <- std[ix]
    lv <- fit$data$ordinal$levels[[t]]
    gap <- diff(tau)
    if (length(gap) && any(gap < 1e-4)) {
      k <- which.min(gap)
      warning(sprintf("the thresholds of trait %s around category %s nearly coincide (%.3g apart on the liability scale): the data hardly separate %s from its neighbours",
                      sQuote(lay$traits[t], FALSE), sQuote(lv[k + 1L], FALSE), gap[k],
                      sQuote(lv[k + 1L], FALSE)), call. = FALSE)
    }
    far <- which(abs(tau) > 8)
    if (length(far))
      warning(sprintf("threshold %s of trait %s is %.3g standard deviations of the liability from its mean: %s is (nearly) separated from the other categories by the covariates, and its estimate is not reliable",
                      lay$par$name[ix[far[1L]]], sQuote(lay$traits[t], FALSE), tau[far[1L]],
                      sQuote(if (tau[far[1L]] < 0) lv[far[1L]] else lv[far[1L]+ 1L], FALSE)),
              call. = FALSE)
  }
}

# ---------------------------------------------------------------------------
# The total-variance-1 view

# The parameters of a fit divided by the liability's standard deviation:
# for ordinal traits with total variance v_t = sum_j Sigma_j[t, t],
# beta[, t] and tau_t by sqrt(v_t), Sigma_j[s, t] by sqrt(v_s v_t) (Gaussian
# traits keep their scale), with the Jacobian of that map and the
# delta-method covariance.
ordinal_standardized <- function(fit, theta = fit$coefficients) {
  lay <- fit_layout(fit)
  par <- lay$par
  tot <- vapply(seq_len(lay$T), function(t) sum(theta[lay_diag(lay, t)]), 0)
  s <- ifelse(lay$ordinal, sqrt(tot), 1)
  # the traits whose standard deviation divides each parameter
  a <- par$trait
  b <- ifelse(par$kind %in% c("var", "cov"), par$trait2, NA_integer_)
  fa <- ifelse(lay$ordinal[a], 1 / s[a], 1)
  fb <- ifelse(!is.na(b) & lay$ordinal[pmax(b, 1L)], 1 / s[pmax(b, 1L)], 1)
  f <- fa * fb
  out <- theta * f
  Jm <- diag(f, lay$P)
  for (t in which(lay$ordinal)) {
    n <- (a == t) + (!is.na(b) & b == t)
    d <- -out * n / (2 * tot[t])
    for (k in lay_diag(lay, t)) Jm[, k] <- Jm[, k] + d
  }
  V <- fit$vcov
  Vs <- NULL
  if (!is.null(V)) {
    V0 <- V; V0[is.na(V0)] <- 0
    Vs <- Jm %*% V0 %*% t(Jm)
    dimnames(Vs) <- dimnames(V)
    none <- rowSums(Jm[, param_no_se(fit) == FALSE, drop = FALSE] != 0) == 0
    Vs[none, ] <- NA_real_; Vs[, none] <- NA_real_
  }
  list(theta = stats::setNames(out, names(theta)), vcov = Vs, jacobian = Jm, total = tot,
       sd = s)
}

# ---------------------------------------------------------------------------
# Profiles of proportions

# The profile map of quantity q of an ordinal fit: profile_map()'s map with
# the thresholds as coordinates of their own, and for a proportion of an
# ordinal trait the trait's components as total x proportions with the
# total no longer a coordinate but set by E = 1 (the fit's scale), total =
# 1 / (E's share).  NULL for a fit without ordinal traits.
ordinal_profile_map <- function(fit, q) {
  if (!inherits(fit, "kinOrdinal")) return(NULL)
  lay <- fit_layout(fit)
  plain <- fit
  class(plain) <- setdiff(class(fit), "kinOrdinal")
  iE <- NA_integer_
  if (q$kind == "prop" && lay$ordinal[q$trait]) {
    iE <- lay_pos(lay, match("E", lay$components), q$trait, q$trait)
    plain$layout$par$fixed[iE] <- FALSE
    plain$layout$par$value[iE] <- NA_real_
    plain$layout <- layout_status(plain$layout)
  }
  mp <- profile_map(plain, q)
  tau <- unlist(lay$tau)
  ntau <- length(tau)
  it <- if (is.na(iE)) 0L else match("total", mp$names)
  keep <- if (it) -it else seq_along(mp$names)
  n0 <- length(mp$names) - (it > 0L)
  base <- function(psi) {
    core <- psi[seq_len(n0)]
    if (!it) return(mp$phi(core))
    with_total <- function(total) append(core, total, after = it - 1L)
    share <- mp$phi(with_total(1))[[iE]]
    if (!is.finite(share) || share <= 0) return(rep(NA_real_, lay$P))
    mp$phi(with_total(fit$coefficients[[iE]] / share))
  }
  phi <- function(psi) {
    th <- base(psi)
    th[tau] <- psi[n0 + seq_len(ntau)]
    th
  }
  inverse <- function(th) c(mp$inverse(th)[keep], th[tau])
  nm <- c(mp$names[keep], lay$par$name[tau])
  list(phi = phi, psi0 = stats::setNames(inverse(fit$coefficients), nm),
       lower = stats::setNames(c(mp$lower[keep], rep(-Inf, ntau)), nm),
       upper = stats::setNames(c(mp$upper[keep], rep(Inf, ntau)), nm), names = nm,
       index = mp$index - (it > 0L && it < mp$index),
       inert = if (length(mp$inert)) setdiff(mp$inert, it) - (it > 0L & setdiff(mp$inert, it) > it),
       inverse = inverse)
}
