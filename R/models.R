# A family of nested variance-component models on the same data (ACE or
# ADE, AE, CE, E by default), fitted with warm starts and reported in one
# table with boundary-corrected likelihood-ratio tests against the full
# model and the heritability of each.  The full model is fitted here (the
# others start from it); the other fits and every heritability interval are
# independent pieces mapped over the user's future plan (kin_map()).

#' Fit a family of nested twin or family models
#'
#' Fits several variance-component models to the same data and returns one
#' table of their log-likelihoods, numbers of parameters, AIC, BIC,
#' likelihood-ratio statistics against the full model with p-values
#' corrected for components on the boundary (as in
#' \code{\link{anova.kinFit}}), and the heritability of each model with its
#' profile-likelihood interval.
#'
#' @section The models:
#' By default the full model is ACE; when its fit holds C at zero while the
#' score of C points strongly below zero (standardised score below -2, the
#' pattern of MZ correlations more than twice the DZ ones) and the data are
#' twins, the full model becomes ADE, since that is the model the data point
#' to.  \code{models = "ADE"} asks for the ADE family directly.  The family
#' is then the full model, AE, CE and E (CE is not nested in ADE: its row has
#' no test against the full model).  Any list of component sets can be given
#' instead, e.g. \code{list(c("A", "C", "E"), c("A", "E"))} or
#' \code{c("ACE", "AE")} (one letter per component).  The first set (or the
#' largest, with \code{full =}) is the full model.
#'
#' A model that is a subset of the full model is fitted on the full model's
#' data with the missing components fixed at zero, starting from the full
#' model's estimates with their variance moved to E; others (ADE next to
#' ACE) are prepared from the formula again, which is why a
#' \code{"kinData"} object only allows subsets of its own components.  All
#' fits are of the same observations, so their likelihoods compare.
#'
#' @section Parallel computing:
#' The full model is fitted first, in this process, since the others start
#' from its estimates; then the other models and the heritability interval
#' of each (a profile interval is several refits) run as independent pieces
#' on the \pkg{future} plan you set, one piece per model: sequential (the
#' default) in this process, \code{future::plan(future::multisession,
#' workers = 4)} on this machine, or a cluster of hosts or a scheduler (see
#' \code{\link{kinlik_parallel}}).  The table and the fits are the same for
#' every plan.  Every worker must run this session's build of kinlik.  A
#' piece is sent the full model's prepared data: for twins and small
#' families, sums of cross-products of a few kilobytes whatever the number of
#' pairs.  Such pieces take milliseconds and run in this process whatever
#' the plan (sending them would cost more); a plan of workers pays where the
#' pieces are long (pedigrees, a relationship matrix: data fitted by their
#' values).
#'
#' @param x a formula (then \code{...} goes to \code{\link{kinData}}) or a
#'   \code{"kinData"} object.
#' @param ... arguments of \code{\link{kinData}} (\code{data}, \code{id},
#'   \code{zygosity}, ...).
#' @param models \code{NULL} (the default family, see above),
#'   \code{"ACE"} or \code{"ADE"} (that family), or a list or character
#'   vector of component sets.
#' @param full the name of the full model (default: the first).
#' @param level the level of the heritability intervals.
#' @param ci \code{"profile"} (the default, see \code{\link{confint.kinFit}}),
#'   \code{"adjusted"}, \code{"Wald"} or \code{"none"}: the kind of
#'   heritability interval.
#' @param control settings from \code{\link{kinControl}}.
#' @return An object of class \code{"kinModels"}: a list with \code{table}
#'   (a data frame with columns \code{model}, \code{logLik}, \code{df},
#'   \code{AIC}, \code{BIC}, \code{LRT} (0 within the numerical uncertainty of
#'   the two maxima, as in \code{\link{anova.kinFit}}), \code{p}
#'   (boundary-corrected),
#'   \code{test} (the reference distribution of the test), \code{h2},
#'   \code{lower}, \code{upper} and, when D is in some model, \code{H2}
#'   (broad-sense heritability)), \code{fits} (the \code{"kinFit"} objects,
#'   named by model), \code{full} (the name of the full model) and
#'   \code{note} (why the family was chosen).  \code{print} shows the table.
#'   BIC uses the number of observed values (see
#'   \code{\link{logLik.kinFit}}).  With several traits the table shows the
#'   heritability of the first trait without an interval;
#'   \code{\link{heritability}} of each fit gives all of them.
#' @references
#' Neale, M. C. and Cardon, L. R. (1992) \emph{Methodology for Genetic
#' Studies of Twins and Families}.  Kluwer, Dordrecht.
#'
#' Self, S. G. and Liang, K.-Y. (1987) Asymptotic properties of maximum
#' likelihood estimators and likelihood ratio tests under nonstandard
#' conditions.  \emph{Journal of the American Statistical Association}
#' \bold{82}, 605--610.
#' @seealso \code{\link{anova.kinFit}}, \code{\link{heritability}}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.1, E = 0.4, seed = 7)
#' m <- kinModels(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' m
#' m$fits$AE
#' @export
kinModels <- function(x, ..., models = NULL, full = NULL, level = 0.95,
                      ci = NULL, control = kinControl()) {
  ci <- interval_method(NULL, ci, c(interval_methods, "none"))
  check_level(level)
  dots <- list(...)
  is_formula <- inherits(x, "formula")
  if (!is_formula && !inherits(x, "kinData"))
    stop("'x' must be a formula or a \"kinData\" object", call. = FALSE)
  if (!is_formula && length(dots))
    stop("extra arguments are only used when 'x' is a formula", call. = FALSE)
  if (is_formula && !is.null(dots$components))
    stop("give the component sets as 'models', not 'components'", call. = FALSE)
  auto <- is.null(models)
  family <- if (auto) "ACE" else if (is.character(models) && length(models) == 1L &&
                                    models %in% c("ACE", "ADE")) models else NULL
  sets <- if (!is.null(family)) family_sets(family) else parse_models(models)
  if (!is.null(full)) {
    if (!full %in% names(sets))
      stop(sprintf("'full' must be one of the models: %s", paste(names(sets), collapse = ", ")),
           call. = FALSE)
    sets <- c(sets[full], sets[names(sets) != full])
  }

  # the kinData objects, by their component sets; prepare() gives the index
  # of the one a model is fitted on
  prepared <- if (is_formula) list() else list(x)
  prepare <- function(comps) {
    for (i in seq_along(prepared)) if (all(comps %in% prepared[[i]]$components)) return(i)
    if (!is_formula) {
      stop(sprintf("the model %s needs component%s %s, which the \"kinData\" object does not have (it has %s); give the formula and data instead",
                   paste(comps, collapse = ""), plural(length(setdiff(comps, x$components))),
                   paste(setdiff(comps, x$components), collapse = ", "),
                   paste(x$components, collapse = ", ")), call. = FALSE)
    }
    prepared[[length(prepared) + 1L]] <<- do.call(kinData, c(list(x), dots, list(components = comps)))
    length(prepared)
  }
  # one model: the index of its kinData object, the components held at 0
  # (those not in the model) and the start
  model_task <- function(comps, from = NULL) {
    i <- prepare(comps)
    kd <- prepared[[i]]
    refuse_model_data(kd, "kinModels()")
    drop <- setdiff(kd$components, comps)
    fixed <- if (length(drop)) stats::setNames(rep(0, length(drop)), drop) else NULL
    list(kd = i, comps = comps, fixed = expand_fixed(kd, fixed),
         start = warm_start(kd, from, comps))
  }

  # the full model (and ACE, when the data point to ADE) here: the others
  # start from it
  note <- ""
  fits <- list()
  on <- list()                                  # the kinData object of each fit
  fit_here <- function(nm, comps) {
    task <- model_task(comps)
    on[[nm]] <<- task$kd
    model_fit(prepared[[task$kd]], task, control)
  }
  fits[[names(sets)[1L]]] <- fit_here(names(sets)[1L], sets[[1L]])
  if (auto) {
    f <- fits[[1L]]
    z <- held_scores(f)
    zc <- z[grepl("^C(\\[|$)", names(z))]
    if (identical(f$type, "twins") && length(zc) && any(zc < -2, na.rm = TRUE)) {
      note <- sprintf("C is held at 0 in the ACE model with standardised score %.3g: the data point to dominance, so the full model is ADE",
                      min(zc))
      sets <- family_sets("ADE")
      ace <- f
      on <- list(ACE = on[[1L]])
      fits <- list()
      fits[["ADE"]] <- fit_here("ADE", sets[[1L]])
      fits[["ACE"]] <- ace
      sets <- c(sets[1L], list(ACE = c("A", "C", "E")), sets[-1L])
    }
  }
  # the other fits and the heritability of every model, one piece each, over
  # the plan.  A piece is sent the pack of its data where a fit made here has
  # one, light where its groups go by their statistics (light_fit()):
  # kilobytes in place of the data.  A fit made there comes back without its
  # data and pack, which are put back from this process, so the fits of one
  # kinData object share one copy; where no fit made here has the pack of its
  # data, the piece is sent the data, packs them and sends the pack back.
  packs <- list()
  for (nm in names(fits)) packs[[on[[nm]]]] <- fits[[nm]]$pack
  pack_of <- function(i) if (i <= length(packs)) packs[[i]]
  pieces <- lapply(names(sets), function(nm) {
    if (!is.null(fits[[nm]])) return(list(fit = light_fit(fits[[nm]]), comps = sets[[nm]]))
    task <- model_task(sets[[nm]], fits[[1L]])
    on[[nm]] <<- task$kd
    pk <- pack_of(task$kd)
    kd <- prepared[[task$kd]]
    if (is.null(pk)) return(c(task, list(data = kd)))
    if (!is_light(pk)) return(c(task, list(pack = pk, data = kd)))
    c(task, list(pack = light_pack(pk), data = light_data(kd), light = TRUE))
  })
  # pieces whose every group goes by its statistics take milliseconds: they
  # run here whatever the plan (sending them costs more)
  cheap <- vapply(pieces, function(p)
    if (!is.null(p$fit)) all_light(p$fit$pack) else isTRUE(p$light) && all_light(p$pack),
    logical(1))
  done <- kin_map(pieces, model_piece, control = control, level = level, ci = ci,
                  chunk_size = 1L, here = all(cheap))
  # a model that the data do not identify is fitted again here, with its
  # data, for the words of the warning (the fit itself is the same)
  for (n in which(vapply(done, function(d) isTRUE(d$redo), logical(1)))) {
    task <- pieces[[n]]
    task$pack <- pack_of(task$kd)
    task$data <- prepared[[task$kd]]
    task$light <- FALSE
    done[[n]] <- model_piece(task, control, level, ci)
  }
  h2 <- list()
  for (n in seq_along(pieces)) {
    nm <- names(sets)[n]
    h2[[nm]] <- done[[n]]$h2
    if (is.null(fits[[nm]])) {
      f <- done[[n]]$fit
      f$data <- prepared[[on[[nm]]]]
      if (is.null(f$pack)) f$pack <- pack_of(on[[nm]])
      fits[[nm]] <- f
    }
  }
  fits <- fits[names(sets)]

  full_fit <- fits[[1L]]
  fullname <- names(sets)[1L]
  rows <- lapply(names(fits), function(nm) {
    f <- fits[[nm]]
    r <- lrt_row(nm, f, full_fit, fullname)
    h <- h2[[nm]]
    cbind(r$table, data.frame(h2 = h$estimate, lower = h$lower, upper = h$upper, H2 = h$broad,
                              test = r$test, stringsAsFactors = FALSE))
  })
  tab <- do.call(rbind, rows)
  if (!any(vapply(sets, function(s) "D" %in% s, logical(1)))) tab$H2 <- NULL
  rownames(tab) <- NULL
  structure(list(table = tab, fits = fits, full = fullname, note = note, level = level, ci = ci,
                 nobs = nobs(full_fit)),
            class = "kinModels")
}

# The fit of one model of kinModels() on its kinData object `kd`.
model_fit <- function(kd, task, control) {
  start <- task$start
  fixed <- task$fixed
  kinFit(kd, start = start, fixed = fixed, control = control)
}

# The same fit from the pack of `data` that a fit of the full model made:
# kinFit() less the packing (and the preparing of the pack, kept in it).
model_refit <- function(pack, data, task, control) {
  t0 <- proc.time()[["elapsed"]]
  fit <- fit_packed(pack, data, start = task$start, fixed = task$fixed,
                    control = as_control(control))
  fit$call <- quote(kinFit(x = kd, start = start, fixed = fixed, control = control))
  fit$time <- proc.time()[["elapsed"]] - t0
  warn_unconverged(fit)
}

# model_refit() on a light pack and data (light_fit()): the fit, with its
# warnings, or NULL for a fit that is not identified, whose warning names
# what in the data leaves it so, which the light data cannot tell; its
# warnings are then left to the fit with the data.
light_refit <- function(task, control) {
  said <- list()
  fit <- withCallingHandlers(model_refit(task$pack, task$data, task, control),
                             warning = function(w) {
                               said[[length(said) + 1L]] <<- w
                               invokeRestart("muffleWarning")
                             })
  if (!is.null(fit$nullspace)) return(NULL)
  for (w in said) warning(w)
  fit
}

# One piece of kinModels() as kin_map() runs it: the heritability of a fit
# made in the session (task$fit), or the fit of a model and its
# heritability.  That fit comes back without its data, which the session
# has, and without its pack where the piece was sent one (task$pack); list(redo
# = TRUE) where a light piece met a model that is not identified.
model_piece <- function(task, control, level, ci) {
  f <- task$fit
  if (!is.null(f)) return(list(h2 = model_h2(f, task$comps, level, ci)))
  f <- if (is.null(task$pack)) model_fit(task$data, task, control) else
    if (isTRUE(task$light)) light_refit(task, control) else
      model_refit(task$pack, task$data, task, control)
  if (is.null(f)) return(list(redo = TRUE))
  h <- model_h2(f, task$comps, level, ci)
  f$data <- NULL
  if (!is.null(task$pack)) f$pack <- NULL
  list(fit = f, h2 = h)
}

# A row of a table of nested models: the fit's log-likelihood, df, AIC and
# BIC and its likelihood-ratio test against the full model (none for the
# full model itself); `test` says how its p-value was found, or that the
# model is not nested in the full one (a condition of a class in
# `not_nested`).
lrt_row <- function(nm, f, full, fullname, not_nested = "kinlik_not_nested") {
  ll <- logLik(f)
  lrt <- NA_real_; p <- NA_real_; how <- ""
  if (nm != fullname) {
    stat <- c(lrt_statistic(f, full))
    r <- tryCatch(lrt_pvalue(stat, f, full, nm, fullname),
                  error = function(e) if (inherits(e, not_nested)) e else stop(e))
    if (inherits(r, "error")) how <- sprintf("not nested in %s", fullname)
    else { lrt <- stat; p <- r$p; how <- r$how }
  }
  list(table = data.frame(model = nm, logLik = f$loglik, df = as.numeric(f$df),
                          AIC = stats::AIC(ll), BIC = stats::BIC(ll), LRT = lrt, p = p,
                          stringsAsFactors = FALSE),
       test = how)
}

family_sets <- function(family) {
  s <- list(c("A", "C", "E"), c("A", "E"), c("C", "E"), "E")
  if (family == "ADE") s[[1L]] <- c("A", "D", "E")
  stats::setNames(s, vapply(s, paste, character(1), collapse = ""))
}

parse_models <- function(models) {
  if (is.character(models)) models <- as.list(models)
  if (!is.list(models) || !length(models))
    stop("'models' must be a list of component sets, e.g. list(c(\"A\", \"C\", \"E\"), c(\"A\", \"E\"))",
         call. = FALSE)
  sets <- lapply(models, function(m) {
    if (!is.character(m) || !length(m) || anyNA(m))
      stop("each element of 'models' must be component names", call. = FALSE)
    if (length(m) == 1L && grepl("^[A-Z]{2,}$", m)) m <- strsplit(m, "")[[1L]]
    unique(m)
  })
  nm <- names(models)
  lab <- vapply(sets, function(s) if (all(nchar(s) == 1L)) paste(s, collapse = "") else
    paste(s, collapse = "+"), character(1))
  if (!is.null(nm)) lab[nzchar(nm)] <- nm[nzchar(nm)]
  if (anyDuplicated(lab))
    stop(sprintf("'models' has the model %s twice", lab[anyDuplicated(lab)]), call. = FALSE)
  stats::setNames(sets, lab)
}

# `fixed` at zero for every element of the named components' matrices.
expand_fixed <- function(kd, fixed) {
  if (is.null(fixed)) return(NULL)
  par <- kd_layout(kd)$par
  nm <- par$name[!is.na(par$component) & kd$components[par$component] %in% names(fixed)]
  stats::setNames(rep(0, length(nm)), nm)
}

# Start of a smaller model from the full fit: the same coefficients, the
# variance of the dropped components moved to E (so the total stays).
warm_start <- function(kd, from, comps) {
  if (is.null(from) || !identical(from$coefNames, kd$coefNames) ||
      fit_ntraits(from) != length(kd$traits)) return(NULL)
  lay <- kd_layout(kd)
  T <- lay$T
  S <- lapply(kd$components, function(cp) {
    j <- match(cp, from$components)
    if (is.na(j) || !cp %in% comps) matrix(0, T, T) else sigma_matrix(from, j)
  })
  names(S) <- kd$components
  moved <- Reduce(`+`, lapply(setdiff(from$components, comps), function(cp)
    sigma_matrix(from, match(cp, from$components))), matrix(0, T, T))
  if ("E" %in% comps) S$E <- S$E + moved
  th <- lay_theta(from$beta, S, lay)
  if (any(!is.finite(th))) return(NULL)
  # a start exactly at a zero variance of an estimated component would make
  # it look held from the first step; a little of E is moved there
  if (T == 1L && "E" %in% comps) {
    iE <- lay_diag(lay, 1L)[match("E", kd$components)]
    e <- th[iE]
    for (k in lay_diag(lay, 1L)[kd$components %in% comps]) {
      if (th[k] <= 0) { th[k] <- 0.05 * e; th[iE] <- th[iE] - 0.05 * e }
    }
  }
  unname(th)
}

# Heritability of one model of the family: 0 (fixed) without A.
model_h2 <- function(f, comps, level, ci) {
  broad <- if ("D" %in% comps && "A" %in% comps)
    quantity(f, list(kind = "prop", trait = 1L, S = c("A", "D")))$value else
      if ("A" %in% comps) quantity(f, list(kind = "prop", trait = 1L, S = "A"))$value else 0
  if (!"A" %in% comps) return(list(estimate = 0, lower = NA_real_, upper = NA_real_, broad = broad))
  if (fit_ntraits(f) > 1L) {
    q <- quantity(f, list(kind = "prop", trait = 1L, S = "A"))
    return(list(estimate = q$value, lower = NA_real_, upper = NA_real_, broad = broad))
  }
  if (ci == "none")
    return(list(estimate = quantity(f, list(kind = "prop", trait = 1L, S = "A"))$value,
                lower = NA_real_, upper = NA_real_, broad = broad))
  h <- heritability(f, "A", level = level, method = ci)
  list(estimate = h$estimate[1L], lower = h$lower[1L], upper = h$upper[1L], broad = broad)
}

#' @export
print.kinModels <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  f <- x$fits[[1L]]
  cat(sprintf("Variance-component models of %s (%s)\n",
              paste(sQuote(fit_traits(f), FALSE), collapse = ", "), design_phrase(f)))
  if (nzchar(x$note)) cat(x$note, "\n", sep = "")
  tab <- x$table
  tests <- tab$test
  tab$test <- NULL
  rownames(tab) <- tab$model; tab$model <- NULL
  print(tab, digits = digits, na.print = "")
  cat(sprintf("LRT and p: against the full model %s; BIC with n = %d observed values\n",
              x$full, as.integer(x$nobs)))
  u <- unique(tests[nzchar(tests)])
  for (t in u) cat(sprintf("  %s: %s\n", paste(x$table$model[tests == t], collapse = ", "), t))
  cat(sprintf("h2: %s%s%s\n",
              if (fit_ntraits(f) > 1L)
                sprintf("the proportion of the variance of %s due to A (no interval)", fit_traits(f)[1L])
              else "heritability, the proportion of the variance due to A",
              if (identical(x$ci, "none")) "" else
                sprintf("; lower, upper: its %g%% %s interval", 100 * x$level, interval_label(x$ci)),
              if ("H2" %in% names(tab)) "; H2: due to A + D (broad sense)" else ""))
  invisible(x)
}
