# Output and inference of fits with groups: print and summary blocks (the
# variances of each component per group, the proportions, the cross-group
# correlations and ratios), profile maps of proportions per group, the
# restrictions between nested group fits for likelihood-ratio tests, new
# data of a group fit, and groupModels(), the table of the forms of sex
# limitation and equality models.

is_group_fit <- function(f) identical(f$layout$map$model, "groups")

# The arguments of kinFit() that update() must pass on.
model_settings <- function(fit) {
  m <- fit$pack$model
  if (is.null(m) || !identical(m$type, "groups")) return(list())
  list(limitation = m$form, equal = m$equal)
}

group_form_text <- c(
  general = "general sex limitation: the variances per group, the correlation of %s between groups estimated, the others 1",
  common = "common effects: the variances per group, the correlations between groups 1",
  scalar = "scalar: every variance of a group a common multiple (ratio) of those of the first group",
  none = "no group differences in the components",
  saturated = "saturated: the variances and the twin covariance of every zygosity group and twin order")

# One line on the form and the ties.
group_description <- function(fit) {
  mp <- fit$layout$map
  comps <- fit$components
  fk <- intersect(c("A", "D", "C"), comps)[1L]
  txt <- sprintf(group_form_text[[mp$form]], fk)
  par <- fit$layout$par
  tied <- par$name[par$kind %in% c("coef", "var") & !grepl("@", par$name)]
  if (length(tied) && mp$form != "none")
    txt <- paste0(txt, "; equal across groups: ", paste(tied, collapse = ", "))
  txt
}

group_header <- function(x) {
  sp <- x$pack$model
  cat(sprintf("Variance-component model for %s in %d groups of %s (%s): %d observed values in %d clusters (%s)\n",
              sQuote(sp$trait, FALSE), length(sp$levels),
              if (is.character(sp$column)) sQuote(sp$column, FALSE) else "the group",
              paste(sp$levels, collapse = ", "), as.integer(sum(x$nobs)),
              as.integer(x$nclusters), x$type))
  cat("Form:", group_description(x), "\n")
  cat("Components:", paste(describe_components(x$components), collapse = "; "), "\n")
}

# Each component's variance in each group, with its delta-method standard
# error, and the group's proportions: rows component x group.
group_components <- function(fit) {
  lay <- fit_layout(fit); mp <- lay$map
  psi <- fit$coefficients
  th <- mp$phi(psi)
  Jm <- mp$jac(psi)
  held <- param_no_se(fit)
  V <- fit$vcov
  Dt <- mp$tables$D
  comps <- lay$components; lev <- mp$levels
  # the saturated model: one component that is the variance, E held at 0
  if (mp$form == "saturated") Dt <- Dt[Dt$v > 0L, , drop = FALSE]
  out <- lapply(seq_len(nrow(Dt)), function(q) {
    k <- Dt$k[q]; g <- Dt$g[q]
    pr <- quantity(fit, list(kind = "prop", trait = g, S = comps[k]))
    status <- if (Dt$v[q] == 0L) "zero" else if (Dt$r[q] > 0L) "scaled" else
      lay$par$status[Dt$v[q]]
    data.frame(component = comps[k], group = lev[g], Variance = th[Dt$pos[q]],
               `Std. Error` = delta_se(Jm[Dt$pos[q], ], V, held),
               Proportion = pr$value, `Prop. SE` = pr$se, Status = status,
               check.names = FALSE, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, out)
  if (mp$form == "saturated") out$component <- "var"
  rownames(out) <- paste0(out$component, "@", out$group)
  out[order(match(out$component, out$component), match(out$group, lev)), , drop = FALSE]
}

# The correlations between groups: estimated ones as parameters, the others
# at the value the form gives them.
group_correlations <- function(fit) {
  lay <- fit_layout(fit); Ot <- lay$map$tables$O
  if (!nrow(Ot)) return(NULL)
  lev <- lay$map$levels; comps <- lay$components
  se <- sqrt(pmax(diag(vcov(fit)), 0))
  out <- data.frame(
    name = ifelse(Ot$rho > 0L, lay$par$name[pmax(Ot$rho, 1L)],
                  sprintf("r%s[%s,%s]", comps[Ot$k], lev[Ot$g], lev[Ot$h])),
    estimate = ifelse(Ot$rho > 0L, fit$coefficients[pmax(Ot$rho, 1L)], Ot$crho),
    se = ifelse(Ot$rho > 0L, se[pmax(Ot$rho, 1L)], NA_real_),
    status = ifelse(Ot$rho > 0L, lay$par$status[pmax(Ot$rho, 1L)], "set by the form"),
    stringsAsFactors = FALSE)
  out[!duplicated(out$name), , drop = FALSE]
}

# The traits of a fit as the data name them: a group fit's layout has a
# trait per group, all copies of the one trait of its data.
fit_data_traits <- function(x)
  if (is_group_fit(x)) x$pack$model$trait else fit_traits(x)

print_group_fit <- function(x, digits) {
  group_header(x)
  par <- fit_layout(x)$par
  cat("\nCoefficients:\n")
  print(x$coefficients[par$kind == "coef"], digits = digits)
  cat("\nVariance components by group:\n")
  tab <- group_components(x)
  M <- tapply(tab$Variance, list(tab$group, tab$component), sum)
  print(M[x$layout$map$levels, x$components, drop = FALSE], digits = digits)
  rest <- par$kind %in% c("ratio", "rho")
  if (any(rest)) {
    cat("\n")
    print(x$coefficients[rest], digits = digits)
  }
  print_fit_tail(x)
}

summary_group_fit <- function(object, ci, level) {
  fit <- object
  lay <- fit_layout(fit)
  par <- lay$par
  V <- vcov(fit)
  se <- sqrt(pmax(diag(V), 0))
  cf <- par$kind == "coef"
  out <- list(fit = fit, ci = ci, level = level,
              coefficients = coef_table(fit$coefficients[cf], se[cf]),
              components = group_components(fit))
  rest <- which(par$kind %in% c("ratio", "rho"))
  other <- if (length(rest)) data.frame(Estimate = fit$coefficients[rest], `Std. Error` = se[rest],
                                        Status = par$status[rest], check.names = FALSE,
                                        row.names = par$name[rest], stringsAsFactors = FALSE)
  if (!is.null(other) && ci != "none") {
    cis <- stats::confint(fit, par$name[rest], level = level, method = ci)
    other$lower <- unname(cis[, 1L]); other$upper <- unname(cis[, 2L])
  }
  out$parameters <- other
  out$correlations <- group_correlations(fit)
  if (ci != "none" && "A" %in% fit$components) out$heritability <- heritability(fit, "A", level, ci)
  out$notes <- fit_notes(fit)
  out <- summary_mapped_tail(out, fit)
  class(out) <- "summary.kinGroupFit"
  out
}

#' @export
print.summary.kinGroupFit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fit
  group_header(f)
  cat("\nCoefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, na.print = "NA")
  cat("\nVariance components by group and proportions of the group's variance:\n")
  comp <- x$components[, c("Variance", "Std. Error", "Proportion", "Prop. SE", "Status")]
  num <- vapply(comp, is.numeric, logical(1))
  comp[num] <- lapply(comp[num], function(v) {
    s <- formatC(v, digits = digits, format = "g"); s[is.na(v)] <- "NA"; s
  })
  print(comp, right = TRUE)
  if (!is.null(x$parameters)) {
    civ <- if (x$ci == "none") "" else sprintf(" (%s %g%% interval)", interval_label(x$ci),
                                               100 * x$level)
    cat(sprintf("\nCorrelations and ratios between groups%s:\n", civ))
    print(x$parameters, digits = digits)
  }
  if (!is.null(x$correlations)) {
    set <- x$correlations[x$correlations$status == "set by the form", , drop = FALSE]
    if (nrow(set)) cat("Set by the form:", paste(sprintf("%s = %g", set$name, set$estimate),
                                                  collapse = ", "), "\n")
  }
  if (!is.null(x$heritability)) { cat("\n"); print(x$heritability, digits = digits) }
  print_summary_mapped_tail(x)
}

# ---------------------------------------------------------------------------
# Profiles

# The map for a profile of a quantity of a group fit: a correlation between
# groups is an element of psi (the identity map, held there); the
# proportion of a group's variance due to components S is a coordinate once
# the group's variances (the elements of psi that make them) are written as
# total x proportion, split within S and the rest by stick-breaking, as the
# profiles of one trait are (profile.R).
group_profile_map <- function(fit, q) {
  lay <- fit_layout(fit); par <- lay$par; mp <- lay$map
  if (!identical(mp$model, "groups"))
    stop(sprintf("a profile of %s is not available for a moderated fit; use method = \"Wald\"",
                 q$name), call. = FALSE)
  th0 <- fit$coefficients; fx <- par$fixed; P <- length(th0)
  ident <- function(th) pmin(pmax(th, par$lower), par$upper)
  if (q$kind == "cor") {
    k <- which(par$kind == "rho" & par$component %in% q$j &
                 ((par$trait %in% q$s & par$trait2 %in% q$t) | (par$trait %in% q$t & par$trait2 %in% q$s)))
    if (!length(k))
      stop(sprintf("%s is set by the form of the model, not estimated", q$name), call. = FALSE)
    return(list(phi = function(psi) { psi[fx] <- th0[fx]; stats::setNames(psi, names(th0)) },
                psi0 = th0, lower = par$lower, upper = par$upper, names = par$name, index = k[1L],
                inverse = ident))
  }
  Dt <- mp$tables$D
  rows <- Dt[Dt$g == q$trait & Dt$v > 0L, , drop = FALSE]
  comps <- lay$components
  if (any(fx[rows$v] & th0[rows$v] != 0))
    stop(sprintf("a profile of %s is not available while a component of that group is fixed at a value other than 0; use method = \"Wald\"",
                 q$name), call. = FALSE)
  rows <- rows[!fx[rows$v], , drop = FALSE]
  inS <- comps[rows$k] %in% q$S
  S <- rows$v[inS]
  R <- rows$v[!inS][order(comps[rows$k[!inS]] == "E")]
  if (!length(S)) stop(sprintf("%s is fixed at 0", q$name), call. = FALSE)
  if (!length(R)) stop(sprintf("%s is 1 by definition (it covers every component)", q$name), call. = FALSE)
  keep <- setdiff(seq_len(P), c(S, R))
  nS <- length(S) - 1L; nR <- length(R) - 1L
  nm <- c(par$name[keep], "total", q$name, if (nS) paste0("w", seq_len(nS)),
          if (nR) paste0("v", seq_len(nR)))
  lo <- c(par$lower[keep], 0, 0, rep(0, nS + nR))
  up <- c(par$upper[keep], Inf, 1, rep(1, nS + nR))
  nk <- length(keep)
  phi <- function(z) {
    psi <- th0
    psi[keep] <- z[seq_len(nk)]
    tot <- z[nk + 1L]; h <- z[nk + 2L]
    psi[S] <- tot * h * stick_weights(z[nk + 2L + seq_len(nS)])
    psi[R] <- tot * (1 - h) * stick_weights(z[nk + 2L + nS + seq_len(nR)])
    psi[fx] <- th0[fx]
    psi
  }
  inverse <- function(psi) {
    tot <- sum(psi[S]) + sum(psi[R])
    frac <- function(d) stick_coords(if (sum(d) > 0) d / sum(d) else rep(1 / length(d), length(d)))
    z <- c(psi[keep], tot, if (tot > 0) sum(psi[S]) / tot else 0, frac(psi[S]), frac(psi[R]))
    pmin(pmax(z, lo), up)
  }
  list(phi = phi, psi0 = stats::setNames(inverse(th0), nm), lower = stats::setNames(lo, nm),
       upper = stats::setNames(up, nm), names = nm, index = nk + 2L, inverse = inverse)
}

# ---------------------------------------------------------------------------
# Nested group fits

# theta of fit f in the layout of theta of fit `to`: coefficients and
# components matched by name, 0 where f has none.
group_theta_in <- function(f, to) {
  li <- fit_layout(f)$map$inner; lo <- fit_layout(to)$map$inner
  th <- fit_layout(f)$map$phi(f$coefficients)
  beta <- matrix(0, lo$p, lo$T)
  b <- lay_beta(th, li)
  ci <- match(lo$coefNames, li$coefNames)
  beta[!is.na(ci), ] <- b[ci[!is.na(ci)], ]
  Si <- lay_sigma(th, li)
  S <- lapply(lo$components, function(cp) {
    j <- match(cp, li$components)
    if (is.na(j)) matrix(0, lo$T, lo$T) else Si[[j]]
  })
  lay_theta(beta, S, lo)
}

# The restrictions that take group fit f1 to f0: f0's estimate must be a
# point of f1's model (f1's map reaches f0's theta), the restrictions are
# the difference of their free parameters, and those on the boundary are the
# parameters of f1 that f0 sets at a bound by its structure: a variance that
# f0 does not have or fixes at 0, a correlation that f0 sets to +-1 (the
# forms without an estimated correlation set it to 1).
mapped_restrictions <- function(f0, f1, n0, n1) {
  notnested <- function(why)
    stop(sprintf("the model %s is not nested in %s: %s", n0, n1, why), call. = FALSE)
  if (!is_group_fit(f0) || !is_group_fit(f1))
    notnested("only one of them has groups")
  m0 <- f0$layout$map; m1 <- f1$layout$map
  if (!identical(m0$levels, m1$levels)) notnested("their groups differ")
  if (!all(f0$coefNames %in% f1$coefNames) || !all(f0$components %in% f1$components))
    notnested("it has covariates or components the other does not have")
  d <- as.numeric(f1$df) - as.numeric(f0$df)
  if (d <= 0) notnested("it does not have fewer parameters")
  th0 <- group_theta_in(f0, f1)
  par1 <- f1$layout$par
  psi1 <- m1$from(th0)
  psi1[par1$fixed] <- par1$value[par1$fixed]
  th1 <- m1$phi(psi1)
  if (max(abs(th1 - th0)) > 1e-6 * max(1, abs(th0)))
    notnested("its estimate is not a point of the other model")
  # the structure of f0 per slot of f1's psi
  D0 <- m0$tables$D; O0 <- m0$tables$O
  comps0 <- f0$components; comps1 <- f1$components
  fixed0 <- function(i, at) i > 0L && f0$layout$par$fixed[i] && f0$layout$par$value[i] == at
  zero0 <- function(k1, g) {
    q <- which(comps0[D0$k] == comps1[k1] & D0$g == g)
    !length(q) || D0$v[q] == 0L || fixed0(D0$v[q], 0)
  }
  D1 <- m1$tables$D; O1 <- m1$tables$O
  bnd <- character(0)
  for (i in which(!par1$fixed)) {
    if (par1$kind[i] == "var") {
      q <- which(D1$v == i & D1$r == 0L)
      if (length(q) && all(vapply(q, function(z) zero0(D1$k[z], D1$g[z]), logical(1)))) bnd <- c(bnd, par1$name[i])
    } else if (par1$kind[i] == "rho") {
      q <- which(O1$rho == i)
      set <- vapply(q, function(z) {
        o <- which(comps0[O0$k] == comps1[O1$k[z]] & O0$g == O1$g[z] & O0$h == O1$h[z])
        if (!length(o)) return(FALSE)
        if (O0$rho[o] == 0L) return(abs(O0$crho[o]) == 1)
        fixed0(O0$rho[o], 1) || fixed0(O0$rho[o], -1)
      }, logical(1))
      if (length(q) && all(set)) bnd <- c(bnd, par1$name[i])
    }
  }
  k <- length(bnd)
  if (k > d) notnested("its restrictions could not be counted")
  nm <- c(bnd, if (d > k) sprintf("restriction %d", seq_len(d - k)))
  list(names = nm, type = stats::setNames(rep(c("boundary", "interior"), c(k, d - k)), nm),
       cone = FALSE)
}

mapped_label <- function(f) {
  if (!is_group_fit(f)) return(moderation_label(f))
  sp <- f$pack$model
  comps <- f$components
  lab <- if (all(nchar(comps) == 1L)) paste(comps, collapse = "") else paste(comps, collapse = "+")
  fx <- f$layout$par$name[f$layout$par$fixed]
  sprintf("%s model of %s by group (%s), form %s%s%s", lab, sp$trait, paste(sp$levels, collapse = ", "),
          sp$form, if (!is.null(sp$equal)) paste0(", equal ", paste(unlist(sp$equal), collapse = ", ")) else "",
          if (length(fx)) paste0(" with ", paste(sprintf("%s = %g", fx, f$coefficients[fx]), collapse = ", ")) else "")
}

# ---------------------------------------------------------------------------
# New data

# The columns of X beta (rows x groups) of new data reduced to each row's
# group, read from the group column of the fit.
group_new_rows <- function(object, newdata, out) {
  col <- fit_recipe(object)$columns[["group"]]
  if (is.null(col) || is.na(col) || grepl("^\\(", col))
    stop("the fit's groups were given as a vector, not a column, so new data cannot be read alike",
         call. = FALSE)
  if (!col %in% names(newdata))
    stop(sprintf("'newdata' has no column %s (the group of the fit's data)", sQuote(col, FALSE)),
         call. = FALSE)
  g <- match(as.character(newdata[[col]]), object$data$groups$levels)
  v <- rep(NA_real_, nrow(out))
  v[!is.na(g)] <- out[cbind(which(!is.na(g)), g[!is.na(g)])]
  matrix(v, ncol = 1L)
}

# ---------------------------------------------------------------------------
# The table of forms

#' Sex limitation and other group models compared
#'
#' Fits the forms of group differences of \code{\link{kinFit}}
#' (\code{limitation =}: general, common effects, scalar, none) and any further
#' models given, to the same data, and reports them in one table with
#' likelihood-ratio tests against the first (the fullest) model.
#'
#' @section Tests on the boundary:
#' The common-effects model sets the correlation of a component between the
#' groups (the cross-sex genetic correlation rg) to 1, which is the upper
#' bound of a correlation: the statistic against the general model is then
#' not chi-square(1) but the 50:50 mixture of chi-square(0) (a point mass at
#' 0) and chi-square(1) (Self and Liang, 1987), which halves the p-value.
#' The scalar model against the common-effects model, and no differences
#' against the scalar model, restrict parameters inside the space:
#' chi-square with the number of restrictions.  Against the general model,
#' every test combines the two: a mixture of chi-square(d) and
#' chi-square(d + 1), d the interior restrictions.  Variances fixed at 0 in a
#' model count as boundary restrictions as in \code{\link{anova.kinFit}};
#' each row says which reference distribution it uses.  \code{anova()} of
#' two group fits uses the same rules.
#'
#' @param x a formula (then \code{...} goes to \code{\link{kinData}} and
#'   must give \code{group =}) or a \code{"kinData"} object with groups.
#' @param ... arguments of \code{\link{kinData}}.
#' @param limitations the forms of sex limitation to fit, the first the full model.
#' @param models further models: a named list, each a list of arguments of
#'   \code{\link{kinFit}} (\code{limitation}, \code{equal}, \code{fixed}), e.g.
#'   \code{list("equal E" = list(limitation = "general", equal = "E"))}.
#' @param control settings from \code{\link{kinControl}}.
#' @return An object of class \code{"kinGroupModels"}: \code{table} (a data
#'   frame with columns \code{model}, \code{logLik}, \code{df}, \code{AIC},
#'   \code{BIC}, \code{LRT}, \code{p}, \code{test} (the reference
#'   distribution), the heritability of each group \code{h2@<group>} and
#'   the estimated correlations between groups) and \code{fits}.
#' @references
#' Neale, M. C., Roysamb, E. and Jacobson, K. (2006) Multivariate genetic
#' analysis of sex limitation and G x E interaction.  \emph{Twin Research
#' and Human Genetics} \bold{9}, 481--489.
#'
#' Self, S. G. and Liang, K.-Y. (1987) Asymptotic properties of maximum
#' likelihood estimators and likelihood ratio tests under nonstandard
#' conditions.  \emph{Journal of the American Statistical Association}
#' \bold{82}, 605--610.
#' @seealso \code{\link{kinFit}} (\code{group =}, \code{limitation =},
#'   \code{equal =}), \code{\link{zygositySex}}, \code{\link{anova.kinFit}}.
#' @examples
#' if (requireNamespace("OpenMx", quietly = TRUE)) {
#'   data(twinData, package = "OpenMx")
#'   twinData <- cbind(twinData, zygositySex(twinData$zygosity))
#'   m <- groupModels(bmi ~ age, data = twinData, id = "fam", zygosity = "zygosity",
#'                    mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"),
#'                    wide = TRUE, group = "sex",
#'                    models = list("general, equal E" = list(equal = "E")))
#'   m
#' }
#' @export
groupModels <- function(x, ..., limitations = c("general", "common", "scalar", "none"),
                        models = NULL, control = kinControl()) {
  kd <- if (inherits(x, "formula")) kinData(x, ...) else x
  if (!inherits(kd, "kinData"))
    stop("'x' must be a formula or a \"kinData\" object", call. = FALSE)
  if (!inherits(x, "formula") && length(list(...)))
    stop("extra arguments are only used when 'x' is a formula", call. = FALSE)
  if (is.null(kd$groups))
    stop("the data have no groups: give the group column as group = (see ?kinFit)", call. = FALSE)
  if (!is.character(limitations) || !length(limitations) || !all(limitations %in% group_forms))
    stop(sprintf("'limitations' must be among %s", paste0("\"", group_forms, "\"", collapse = ", ")),
         call. = FALSE)
  # the kinFit() arguments of each model, by its name
  model_args <- stats::setNames(lapply(limitations, function(f) list(limitation = f)), limitations)
  if (!is.null(models)) {
    if (!is.list(models) || is.null(names(models)) || any(!nzchar(names(models))))
      stop("'models' must be a named list of lists of kinFit() arguments", call. = FALSE)
    ok <- vapply(models, function(m) is.list(m) && all(names(m) %in% c("limitation", "equal", "fixed")),
                 logical(1))
    if (!all(ok))
      stop("each element of 'models' must be a list of kinFit() arguments limitation, equal and fixed",
           call. = FALSE)
    model_args <- c(model_args, models)
  }
  if (anyDuplicated(names(model_args)))
    stop(sprintf("the model %s is given twice", names(model_args)[anyDuplicated(names(model_args))]),
         call. = FALSE)
  fits <- lapply(model_args, function(s) do.call(kinFit, c(list(kd), s, list(control = control))))
  full <- fits[[1L]]; fullname <- names(fits)[1L]
  lev <- kd$groups$levels
  rows <- lapply(names(fits), function(nm) {
    f <- fits[[nm]]
    # a pair of group forms the restrictions cannot order is not nested
    r <- lrt_row(nm, f, full, fullname, not_nested = "error")
    h2 <- if ("A" %in% f$components) vapply(seq_along(lev), function(g)
      quantity(f, list(kind = "prop", trait = g, S = "A"))$value, 0) else rep(0, length(lev))
    out <- r$table
    for (g in seq_along(lev)) out[[paste0("h2@", lev[g])]] <- h2[g]
    par <- f$layout$par
    out$correlations <- paste(sprintf("%s = %.3g", par$name[par$kind == "rho"],
                                      f$coefficients[par$kind == "rho"]), collapse = ", ")
    out$test <- r$test
    out
  })
  tab <- do.call(rbind, rows)
  rownames(tab) <- NULL
  structure(list(table = tab, fits = fits, full = fullname, nobs = nobs(full)),
            class = "kinGroupModels")
}

#' @export
print.kinGroupModels <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fits[[1L]]
  sp <- f$pack$model
  cat(sprintf("Group models of %s by %s (%s): %d observed values in %d clusters\n",
              sQuote(sp$trait, FALSE), if (is.character(sp$column)) sQuote(sp$column, FALSE) else "group",
              paste(sp$levels, collapse = ", "), as.integer(x$nobs), as.integer(f$nclusters)))
  tab <- x$table
  tests <- tab$test; tab$test <- NULL
  rownames(tab) <- tab$model; tab$model <- NULL
  if (all(!nzchar(tab$correlations))) tab$correlations <- NULL
  print(tab, digits = digits, na.print = "")
  cat(sprintf("LRT and p: against the full model %s\n", x$full))
  u <- unique(tests[nzchar(tests)])
  for (t in u) cat(sprintf("  %s: %s\n", paste(x$table$model[tests == t], collapse = ", "), t))
  invisible(x)
}
