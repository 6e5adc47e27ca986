# Layouts whose fitted parameters psi are not the elements of theta that the
# evaluator reads: per-group variances with cross-group correlations
# (groups.R) and paths linear in moderators (moderation.R).  Such a layout
# is a "kinLayout" whose `par` has one row per element of psi (the names,
# kinds, boxes, fixed values and held status that coef(), fixed =, the
# standard errors and the refits read), and whose `map` holds the layout of
# theta and the map between them:
#
#   map$inner          the layout of theta (layout_build())
#   map$phi(psi)       theta
#   map$jac(psi)       d theta / d psi', P_inner x P
#   map$d2(g, psi)     sum_i g_i d2 theta_i / d psi d psi', P x P
#   map$jd(psi, g)     optional: list(J = jac(psi), H = d2(g, psi)) in one pass
#   map$from(theta)    a psi whose theta is that one, or the nearest the map
#                      reaches (starts, nesting)
#   map$settle(res)    NULL, or a start from which a maximum held at a kink
#                      of the map can go on (see map_route)
#   map$snap(res, free)  NULL, or the maximum found with the elements that
#                      crept to a bound through a kink of the map put on it
#   map$unidentified(psi)  elements of psi the likelihood does not depend on
#                      at psi
#   map$model          "groups" or "moderation"
#
# Every map is homogeneous in the units of the data: a coefficient scales as
# its trait over its covariate, a variance as the square of the trait, a path
# as the trait, a correlation or ratio not at all, so the map is the same
# function in the rescaled units of the fit and in those of the data.  The
# chain rule g_psi = J'g, H_psi = J'HJ + d2(g) takes the evaluator's
# derivatives to psi (mapped_eval), so the Newton core works in psi with box
# bounds.

# A mapped layout from the layout of theta, the rows of psi (a list or data
# frame of columns name, kind, trait, trait2, component, coef, lower, upper) and the map.
# Its dimensions (T, p, traits, coefNames) are those of theta, which the
# rescaling and the predictions read; `components` are the model's (a
# moderated component has several kernels in theta).
mapped_layout <- function(inner, rows, map, components = inner$components) {
  n <- length(rows$name)
  par <- frame(name = as.character(rows$name), kind = as.character(rows$kind),
               trait = as.integer(rows$trait), trait2 = as.integer(rows$trait2),
               component = as.integer(rows$component), coef = as.integer(rows$coef),
               lower = as.numeric(rows$lower), upper = as.numeric(rows$upper),
               fixed = rep(FALSE, n), value = rep(NA_real_, n), held = rep(FALSE, n),
               status = rep("", n))
  map$inner <- inner
  structure(list(par = par, T = inner$T, p = inner$p, J = length(components), P = n,
                 nth = inner$nth, vi = inner$vi, traits = inner$traits,
                 coefNames = inner$coefNames, components = components, bounds = inner$bounds,
                 map = map),
            class = "kinLayout")
}

is_mapped <- function(lay) !is.null(lay$map)

# The layout of a pack that carries a model of groups or moderators.
model_layout <- function(pack, bounds) switch(pack$model$type,
  groups = group_layout(pack, bounds),
  moderation = moderation_layout(pack, bounds))

# The evaluator's derivatives in theta taken to psi; the gradient in theta
# is kept as `inner` (the checks of map$settle read it).
mapped_eval <- function(r, psi, map, what) {
  if (what < 1L) return(r)
  gin <- r$gradient
  # map$jd, where a map has it, gives the Jacobian and d2 in one pass
  jd <- if (what >= 2L && !is.null(map$jd)) map$jd(psi, gin)
  Jm <- if (is.null(jd)) map$jac(psi) else jd$J
  r$inner <- gin
  r$gradient <- drop(crossprod(Jm, gin))
  if (what >= 2L)
    r$hessian <- crossprod(Jm, r$hessian %*% Jm) + if (is.null(jd)) map$d2(gin, psi) else jd$H
  if (what >= 3L && !is.null(r$scores)) r$scores <- crossprod(Jm, r$scores)
  r
}

# The rescaling of a mapped fit: one scale for every copy of a trait (the
# groups of one trait share coefficients and variances when they are tied),
# and the scale of each element of psi from its kind.
mapped_scales <- function(sc, lay) {
  sc$trait[] <- max(sc$trait)
  par <- lay$par
  st <- sc$trait[pmax(1L, par$trait)]
  sc$D <- switch_kind(par$kind,
                      coef = st / sc$x[pmax(1L, par$coef)], var = st^2, path = st, slope = st,
                      other = 1)
  sc$llshift <- -sum(sc$nobs * log(sc$trait))
  sc
}

# A value per kind: `other` for kinds not named.
switch_kind <- function(kind, ..., other) {
  v <- list(...)
  out <- rep(other, length(kind))
  for (k in names(v)) {
    i <- kind == k
    out[i] <- rep_len(v[[k]], length(kind))[i]
  }
  out
}

# Start of a mapped fit in the rescaled units: the least-squares and moment
# start of theta taken to psi, then what the caller gives (by the names of
# coef(), or all of psi in its order, in the units of the data).
mapped_start <- function(start, lay, sc, ls) {
  from <- if (!is.null(lay$map$start)) lay$map$start else lay$map$from
  sub <- if (is.null(start)) attr(ls, "subsample")
  psi <- from(if (is.null(sub)) c(ls) else start_values_pack(sub, lay$map$inner))
  psi <- pmin(pmax(psi, lay$par$lower / sc$D), lay$par$upper / sc$D)
  if (is.null(start)) return(if (is.null(sub)) psi else subsample_start(psi, lay, sc, sub))
  nm <- lay$par$name
  if (inherits(start, "kinFit")) start <- start$coefficients
  if (!is.numeric(start))
    stop(sprintf("'start' must be numbers named as coef() of the model (%s), or all %d of them in that order",
                 paste(sQuote(nm, FALSE), collapse = ", "), length(nm)), call. = FALSE)
  v <- psi * sc$D
  if (!is.null(names(start)) && all(nzchar(names(start)))) {
    check_param_names(names(start), nm, "'start'")
    v[match(names(start), nm)] <- as.numeric(start)
  } else {
    if (length(start) != length(nm))
      stop(sprintf("'start' has %d values; the model has %d parameters (%s)", length(start),
                   length(nm), paste(sQuote(nm, FALSE), collapse = ", ")), call. = FALSE)
    v <- as.numeric(start)
  }
  if (any(!is.finite(v))) stop("'start' has missing or infinite values", call. = FALSE)
  out <- v < lay$par$lower | v > lay$par$upper
  if (any(out))
    stop(sprintf("'start' is outside the bounds of %s", paste(sQuote(nm[out], FALSE), collapse = ", ")),
         call. = FALSE)
  v / sc$D
}

# A start from the fit of a subsample of the clusters, for maps whose route
# from the default start takes many evaluations (moderation: the signs of the
# paths are found on the way) and data large enough for that to matter:
# where the pack has more than 4 n clusters (n = lay$map$subsample), every
# k-th cluster of each group makes a subsample of about n, whose moment start
# the same route fits; the fit of all the data then starts near its maximum
# and takes a few Newton steps.  Deterministic (no random numbers), so a fit
# is repeatable.  subsample_pack() is NULL where there is no subsample.
subsample_pack <- function(spack, n) {
  if (is.null(n)) return(NULL)
  used <- sum(vapply(spack$groups, function(g) ncol(g$y), numeric(1)))
  if (used < 4 * n) return(NULL)
  sub <- spack
  sub$groups <- lapply(spack$groups, function(g)
    group_columns(g, unique(as.integer(seq(1, ncol(g$y), by = used / n)))))
  sub
}

subsample_start <- function(psi, lay, sc, sub) {
  fx <- lay$par$fixed
  psi[fx] <- lay$par$value[fx] / sc$D[fx]
  obj <- packed_objective(make_pack_evaluator(sub), lay)
  res <- tryCatch(map_route(obj, lay, psi, sc$D, kinControl()), error = function(e) NULL)
  if (is.null(res) || !all(is.finite(res$psi))) psi else res$psi
}

# The route of a mapped fit: Newton in psi with box bounds.  Where the map
# has a kink at the maximum found (two variances at zero whose cross-group
# covariance is their geometric mean; a path held at zero whose slopes have
# the other sign), map$settle gives a start beyond it, and the fit goes on
# from there if that gains.  Newton steps approach a bound behind such a
# kink geometrically and stop a hair above it; map$snap puts those elements
# on the bound.  Elements of psi the likelihood does not depend on at the
# maximum (a correlation of a component whose variance is zero, the slopes
# of a component that is zero) are held, without a standard error.
map_route <- function(obj, lay, th0, D, control) {
  fn <- obj$theta_fn()
  lo <- scaled_bound(lay$par$lower, D)
  up <- scaled_bound(lay$par$upper, D)
  free <- !lay$par$fixed
  run <- function(p0) newton_core(pmin(pmax(p0, lo), up), fn, lo, up, free, control)
  res <- run(th0)
  for (i in seq_len(3L)) {
    p1 <- lay$map$settle(res, free)
    if (is.null(p1)) break
    r1 <- tryCatch(run(p1), error = function(e) NULL)
    if (is.null(r1) || !(r1$value > res$value + 1e-9 * max(1, abs(res$value)))) break
    r1$iterations <- r1$iterations + res$iterations
    res <- r1
  }
  p1 <- lay$map$snap(res, free)
  if (!is.null(p1)) {
    r1 <- tryCatch(run(p1), error = function(e) NULL)
    if (!is.null(r1) && r1$value >= res$value - 1e-9 * max(1, abs(res$value))) {
      r1$iterations <- r1$iterations + res$iterations
      res <- r1
    }
  }
  res$held <- res$held | (free & lay$map$unidentified(res$psi))
  res$route <- "box"
  res
}

# Parameters at a bound of the final point of a mapped fit: those the
# Newton core held (or, after a caller's map, those on a face of their box
# with the gradient pointing out).
mapped_held <- function(res, lay) {
  fixedmask <- lay$par$fixed
  if (!identical(res$route, "map")) return(res$held & !fixedmask)
  th <- res$theta; g <- res$gt
  ((th <= lay$par$lower & g <= 0) | (th >= lay$par$upper & g >= 0)) & !fixedmask
}

# A proportion or correlation of a mapped fit: its value in theta, with the
# gradient in psi.
mapped_value <- function(fit, theta, q) {
  mp <- fit_layout(fit)$map
  if (identical(mp$model, "moderation"))
    stop("the proportions of a moderated fit depend on the moderator: use componentsAt() or heritability(fit, at = )",
         call. = FALSE)
  inner <- list(layout = mp$inner)
  th <- mp$phi(theta)
  v <- if (q$kind == "prop") prop_value(inner, th, q$trait, q$S) else
    cor_value(inner, th, q$j, q$s, q$t)
  v$gradient <- drop(crossprod(mp$jac(theta), v$gradient))
  v
}

# The quantities confint() reports by default for a mapped fit: every
# parameter and, for groups, the proportion of each component per group.
mapped_parm <- function(fit) {
  lay <- fit_layout(fit)
  out <- lay$par$name
  if (!identical(lay$map$model, "groups")) return(out)
  comps <- lay$components
  c(out, paste0("prop:", rep(comps, lay$T), "[", rep(lay$traits, each = length(comps)), "]"))
}

# A start for a refit with psi[k] = v: inside the boxes.
mapped_feasible_start <- function(fit, th, k, v) {
  par <- fit_layout(fit)$par
  th[k] <- v
  pmin(pmax(th, par$lower), par$upper)
}

# The pack a fit reads: with the model of its groups or moderators, if the
# data have them.
model_pack <- function(kd, limitation, equal, control) {
  if (!is.null(kd$moderators)) {
    if (!is.null(limitation) || !is.null(equal))
      stop("'limitation' and 'equal' are for groups (group =), not for moderators", call. = FALSE)
    return(moderated_pack(kd, control))
  }
  if (!is.null(kd$groups)) {
    form <- if (is.null(limitation)) "general" else limitation
    if (!is.character(form) || length(form) != 1L || !form %in% group_forms)
      stop(sprintf("'limitation' must be one of %s", paste0("\"", group_forms, "\"", collapse = ", ")),
           call. = FALSE)
    return(group_pack(kd, form, equal, control))
  }
  if (!is.null(limitation) || !is.null(equal))
    stop("'limitation' and 'equal' are for groups: give the group column as group = (see ?kinFit)",
         call. = FALSE)
  pack_data(kd, seq_along(kd$traits), rotate = control$rotate)
}

refuse_model_data <- function(kd, what) {
  if (!is.null(kd$groups) || !is.null(kd$moderators))
    stop(sprintf("%s is not available for data with %s", what,
                 if (!is.null(kd$groups)) "groups (group =): see groupModels()" else
                   "moderators (moderator =): see moderationTests()"),
         call. = FALSE)
}

print_mapped <- function(x, digits)
  if (is_group_fit(x)) print_group_fit(x, digits) else print_moderated_fit(x, digits)

summary_mapped <- function(object, ci, level) {
  ci <- match.arg(ci, c(interval_methods, "none"))
  check_level(level)
  if (is_group_fit(object)) summary_group_fit(object, ci, level) else
    summary_moderated_fit(object, ci, level)
}

# The end of print() of every fit: the parameters fixed or held (and, for
# fits in theta, what their standard errors are conditional on), those the
# data do not identify, the log-likelihood, convergence.  The end of a
# summary of a mapped fit adds AIC and BIC.
print_fit_tail <- function(x) {
  st <- param_status(x)
  if (any(st == "fixed")) cat("Fixed:", paste(names(st)[st == "fixed"], collapse = ", "), "\n")
  if (any(st == "at bound"))
    cat("Held at a bound:", paste(names(st)[st == "at bound"], collapse = ", "), "\n")
  if (is.null(x$layout$map)) print_conditions(se_conditions(x))
  if (length(ni <- not_identified(x)))
    cat("Not identified by these data (no standard error):", paste(ni, collapse = ", "), "\n")
  cat(sprintf("\n%s %.6g (df = %d)\n", loglik_label(x), x$loglik, as.integer(x$df)))
  print_convergence(x)
  invisible(x)
}

summary_mapped_tail <- function(out, fit) {
  ll <- logLik(fit)
  out$logLik <- ll
  out$AIC <- stats::AIC(ll); out$BIC <- stats::BIC(ll); out$nobs <- attr(ll, "nobs")
  out$status <- param_status(fit)
  out
}

print_summary_mapped_tail <- function(x) {
  st <- x$status
  if (any(st == "fixed"))
    cat("Fixed (no standard error):", paste(names(st)[st == "fixed"], collapse = ", "), "\n")
  if (any(st == "at bound"))
    cat("Held at a bound or not identified (no standard error):",
        paste(names(st)[st == "at bound"], collapse = ", "), "\n")
  for (n in x$notes) cat("Note:", n, "\n")
  cat(sprintf("\nlog-likelihood %.6g (df = %d), AIC %.6g, BIC %.6g (n = %d observed values)\n",
              as.numeric(x$logLik), as.integer(attr(x$logLik, "df")), x$AIC, x$BIC,
              as.integer(x$nobs)))
  print_convergence(x$fit)
  invisible(x)
}
