# R's model generics for a fit: its formula, terms, model frame and design
# (from what the fit keeps of its data), update() by refitting from the
# fit's recipe of its data, and the residual degrees of freedom and standard
# deviation.

#' Model formula, terms, frame and design of a fit
#'
#' \code{formula}, \code{terms}, \code{model.frame} and \code{model.matrix}
#' return what they return for \code{lm}: the model formula, its terms
#' object, the model frame (from the variables the fit keeps of the data
#' it was prepared from, after its \code{subset}) and the design matrix.
#' Both have the rows of the observations, in the order of the data and
#' named by its row names, as \code{fitted()} and \code{residuals()}: rows
#' with a missing covariate are left out, and so are persons without an
#' observed trait value, so that one trait has \code{nobs(fit)} rows.  With
#' several traits a row with a value of at least one trait is in (its
#' missing traits count as not observed; \code{nobs} counts the values).
#' The attribute \code{"na.action"} lists the rows left out, as for
#' \code{lm}.
#'
#' @param x a fit from \code{\link{kinFit}}.
#' @param formula,object a fit from \code{\link{kinFit}} (the names
#'   follow the generics).
#' @param ... unused.
#' @return See the description.
#' @examples
#' tw <- simTwins(nMZ = 30, nDZ = 30, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' formula(fit)
#' head(model.matrix(fit))
#' head(model.frame(fit))
#' @name formula.kinFit
NULL

#' @rdname formula.kinFit
#' @importFrom stats formula terms model.frame model.matrix update
#' @export
formula.kinFit <- function(x, ...) {
  f <- x$data$formula
  if (is.null(f) && !is.null(x$data$terms)) f <- stats::formula(x$data$terms)
  if (is.null(f)) stop("the fit's data carry no formula (prepared by kinLists()?)", call. = FALSE)
  f
}

#' @rdname formula.kinFit
#' @export
terms.kinFit <- function(x, ...) {
  tt <- x$data$terms
  if (is.null(tt)) tt <- stats::terms(formula.kinFit(x))
  tt
}

#' @rdname formula.kinFit
#' @export
model.frame.kinFit <- function(formula, ...) {
  fit <- formula
  kd <- fit$data
  if (is.null(kd$frame))
    stop("the fit's data carry no model frame (prepared by kinLists()?)", call. = FALSE)
  mf <- stats::model.frame(terms.kinFit(fit), kd$frame, na.action = stats::na.pass,
                           xlev = kd$xlevels)
  # the rows of the observations: a missing covariate drops its row, and so
  # does a person without any observed trait value
  Y <- fit_Y(fit)
  out <- mf[kd$rows[value_rows(kd, Y)], , drop = FALSE]
  attr(out, "terms") <- attr(mf, "terms")
  na <- values_na_action(kd, Y)
  if (!is.null(na)) attr(out, "na.action") <- na
  out
}

#' @rdname formula.kinFit
#' @export
model.matrix.kinFit <- function(object, ...) {
  kd <- object$data
  o <- value_rows(kd, fit_Y(object))
  X <- kd$X[o, , drop = FALSE]
  rownames(X) <- data_row_names(kd, kd$rows[o])
  # assign and contrasts as lm's design has them, from one row of the model
  # frame (its factors keep all their levels)
  mf <- tryCatch(model.frame.kinFit(object), error = function(e) NULL)
  if (!is.null(mf) && nrow(mf)) {
    X1 <- stats::model.matrix(stats::terms(object), mf[1L, , drop = FALSE],
                              contrasts.arg = kd$contrasts)
    attr(X, "assign") <- attr(X1, "assign")
  }
  if (!is.null(kd$contrasts)) attr(X, "contrasts") <- kd$contrasts
  X
}

# The trait values of the fit's traits, one row per kinData row.
fit_Y <- function(fit) {
  kd <- fit$data
  kd$Y[, match(fit_traits(fit), kd$traits), drop = FALSE]
}

# The call that prepares the fit's data by kinData(), with the arguments of
# the fit: from the kinFit() call when the fit was called with a formula,
# else the call stored in the kinData object.  NULL when neither is known.
kindata_call <- function(fit) {
  fcall <- fit$call
  kargs <- names(formals(kinData))
  if (!is.null(fcall) && fit_from_formula(fit)) {
    a <- as.list(fcall)[-1L]
    nm <- names(a)
    if (is.null(nm)) nm <- rep("", length(a))
    nm[nm == "x" | (nm == "" & seq_along(nm) == 1L)] <- "formula"
    names(a) <- nm
    # arguments passed on through kinFit's dots may be positional: name them
    # as kinData() would match them
    keep <- names(a) %in% kargs | (names(a) == "" & !names(a) %in% "x")
    kc <- as.call(c(list(quote(kinData)), a[keep]))
    kc <- match.call(kinData, kc)
    return(kc)
  }
  kcall <- fit$data$call
  if (is.null(kcall)) return(NULL)
  if (!identical(kcall[[1L]], quote(kinData))) kcall[[1L]] <- quote(kinData)
  kcall
}

# Was kinFit() given a formula (and the kinData() arguments) rather than a
# kinData object?  Judged from the call, as the first argument's expression.
fit_from_formula <- function(fit) {
  fcall <- fit$call
  if (is.null(fcall)) return(FALSE)
  a <- as.list(fcall)[-1L]
  x <- if (!is.null(a$x)) a$x else if (length(a) && (is.null(names(a)) || names(a)[1L] == ""))
    a[[1L]] else NULL
  if (is.null(x)) return(FALSE)
  if (is.call(x) && identical(x[[1L]], as.name("~"))) return(TRUE)
  if (is.call(x) && identical(x[[1L]], quote(kinData))) return(FALSE)
  env <- if (!is.null(fit$data$formula)) environment(fit$data$formula) else globalenv()
  isTRUE(tryCatch(inherits(eval(x, env), "formula"),
                    error = function(e) FALSE))
}

#' Re-fit with changed formula, components, data or settings
#'
#' As \code{update()} for \code{lm} and \code{lmer}: the fit is repeated
#' with the changes given.  \code{formula.} is combined with the fit's
#' formula by \code{\link{update.formula}}, so \code{. ~ . + sex} adds a
#' covariate; any argument of \code{\link{kinData}} (\code{components},
#' \code{data}, \code{zygosity}, \code{kinship}, ...) or of
#' \code{\link{kinFit}} (\code{control}, \code{start}, ...) can be changed
#' by name.
#'
#' The fit keeps what it needs: how its data were prepared (the columns of
#' id, zygosity and person, the components, the kinship matrices, ...) and
#' the variables of its formula, so changes that need no other variable
#' (components, settings, dropping a covariate) work without the original
#' data, after \code{saveRDS()} and \code{readRDS()} or when the objects
#' named in the call are gone.  A formula with a variable the fit does not
#' keep needs the data: the \code{data} of the call, where it can still be
#' found, or \code{data =} given here.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param formula. changes to the formula.
#' @param ... arguments to change, by name.
#' @param evaluate if \code{FALSE}, return the new call instead of fitting.
#' @return The new fit (or call).
#' @examples
#' tw <- simTwins(nMZ = 60, nDZ = 60, A = 0.5, C = 0.2, E = 0.3,
#'                slope = 0.3, seed = 2)
#' ace <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' acex <- update(ace, . ~ . + x)
#' ae <- update(acex, components = c("A", "E"))
#' anova(ae, acex)
#' @export
update.kinFit <- function(object, formula., ..., evaluate = TRUE) {
  if (is.null(object$call)) stop("the fit has no call to update", call. = FALSE)
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras) && (is.null(names(extras)) || any(names(extras) == "")))
    stop("the arguments to change must be named (formula. excepted)", call. = FALSE)
  if ("x" %in% names(extras))
    stop("give new data as 'data =' (or a new \"kinData\" object through a fresh kinFit())",
         call. = FALSE)
  newf <- if (!missing(formula.)) stats::update.formula(formula.kinFit(object), formula.)
  call <- update_call(object, newf, extras)
  if (!evaluate) return(call)
  # a subset is an expression in the data, the others are values
  changes <- lapply(extras[names(extras) != "subset"], eval, parent.frame())
  if ("subset" %in% names(extras)) changes["subset"] <- list(extras$subset)
  kargs <- setdiff(names(formals(kinData)), "formula")
  kd <- object$data
  if (!is.null(newf) || any(names(changes) %in% kargs))
    kd <- refit_data(object, if (is.null(newf)) formula.kinFit(object) else newf,
                     changes[names(changes) %in% kargs])
  fargs <- changes[!names(changes) %in% kargs]
  par <- fit_layout(object)$par
  settings <- list(start = NULL,
                   fixed = if (any(par$fixed)) stats::setNames(par$value, par$name)[par$fixed],
                   bounds = object$bounds, method = object$method, control = object$control)
  settings <- c(settings, model_settings(object))
  settings[names(fargs)] <- fargs
  fit <- do.call(kinFit, c(list(kd), settings))
  fit$call <- call
  fit
}

# The call of the fit with the changes, as lm's update() shows it: for a fit
# of a "kinData" object, changes of kinData()'s arguments go into the call
# that prepared the object.
update_call <- function(object, newf, extras) {
  a <- as.list(object$call)
  is_k <- names(extras) %in% setdiff(names(formals(kinData)), "formula")
  if (fit_from_formula(object)) {
    i <- which(names(a) == "x")
    if (!length(i)) { i <- 2L; names(a)[2L] <- "x" }
    if (!is.null(newf)) a[[i]] <- newf
    for (nm in names(extras)) a[[nm]] <- extras[[nm]]
    return(as.call(a))
  }
  kcall <- object$data$call
  if ((!is.null(newf) || any(is_k)) && !is.null(kcall)) {
    if (!is.null(newf)) kcall$formula <- newf
    for (nm in names(extras)[is_k]) kcall[[nm]] <- extras[[nm]]
    a$x <- kcall
  }
  for (nm in names(extras)[!is_k]) a[[nm]] <- extras[[nm]]
  as.call(a)
}

# The data of a refit with another formula or other arguments of kinData():
# from the variables the fit keeps where they suffice, otherwise from
# `data =` among the changes or the data of the call.
refit_data <- function(object, formula, changes) {
  rec <- fit_recipe(object)
  kd <- object$data
  cols <- rec$columns
  a <- list(id = cols[["id"]], zygosity = cols[["zygosity"]], person = cols[["person"]],
            components = rec$components, mz = rec$mz, dz = rec$dz,
            kinship = rec$matrices$kinship, relationship = rec$matrices$relationship,
            dominance = rec$matrices$dominance, na.action = rec$na.action,
            group = cols[["group"]], moderator = rec$moderator)
  a <- lapply(a, function(v) if (length(v) == 1L && is.character(v) && is.na(v)) NULL else v)
  a[names(changes)] <- changes
  for (nm in c("kinship", "relationship", "dominance")) if (isTRUE(attr(a[[nm]], "dropped")))
    stop(sprintf("the fit does not keep its %s matrix (too large to keep twice); give it to update() as %s =",
                 nm, nm), call. = FALSE)
  rl <- c("id", "zygosity", "person", "group")
  roles <- unlist(a[rl][vapply(a[rl], function(v) is.character(v) && length(v) == 1L, logical(1))])
  need <- c(all.vars(formula), roles, all.vars(a$moderator))
  wide <- rec$wide
  sel <- NULL
  if (!is.null(a$data)) {
    data <- a$data
  } else if (!is.null(kd$frame) && all(need %in% names(kd$frame)) && is.null(a$subset) &&
             is.null(a$wide)) {
    # the rows the fit read, after its subset, in long form
    data <- kd$frame
    wide <- NULL
  } else {
    data <- call_data(object, setdiff(need, names(kd$frame)))
  }
  if (!is.null(a$wide)) wide <- if (isFALSE(a$wide)) NULL else a$wide
  if (!identical(data, kd$frame)) {
    long <- long_data(data, wide, a$id, a$zygosity, a$person, a$group)
    data <- long$data; wide <- long$wide
    subset <- if (!is.null(a$subset)) a$subset else rec$subset
    sel <- subset_rows(subset, data, list(environment(formula)), 1L)
  }
  check_kindata_args(formula, data, a$weights, a$zygosity, a$kinship, a$relationship, a$dominance)
  out <- prepare_kindata(formula, data, a$id, a$zygosity, a$kinship, a$person, a$components,
                         a$mz, a$dz, a$relationship, a$dominance, sel, a$na.action,
                         group = a$group, moderator = a$moderator)
  out$call <- kd$call
  out$recipe$wide <- wide
  out$recipe$subset <- rec$subset
  out
}

# The data of the fit's call, evaluated where its formula was made; an
# error that says what to pass where they are gone.
call_data <- function(object, missing_vars) {
  expr <- kindata_call(object)$data
  env <- environment(formula.kinFit(object))
  data <- if (!is.null(expr)) tryCatch(eval(expr, env), error = function(e) NULL)
  if (!is.data.frame(data))
    stop(sprintf("the fit keeps the variables of its formula, not %s; the data of its call cannot be found: pass data = <the data frame>",
                 paste(sQuote(missing_vars, FALSE), collapse = ", ")), call. = FALSE)
  data
}

#' Residual degrees of freedom and standard deviation of a fit
#'
#' \code{df.residual} is the number of observed values minus the number of
#' estimated parameters (coefficients and variance components, parameters
#' held fixed not counted), as for \code{lmer}.  The values of a cluster are
#' correlated, so it is a nominal count, not the degrees of freedom of a
#' reference distribution.
#'
#' \code{sigma} is the residual standard deviation: the square root of the
#' residual component (\code{"E"}, or a component whose kernel is the
#' identity); with several traits a named vector, one per trait.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param ... unused.
#' @return A number, or for \code{sigma} with several traits a named vector.
#' @examples
#' tw <- simTwins(nMZ = 30, nDZ = 30, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' nobs(fit); df.residual(fit); sigma(fit)
#' @importFrom stats df.residual sigma
#' @export
df.residual.kinFit <- function(object, ...) {
  check_fit(object)
  as.numeric(object$nobs) - as.numeric(object$df)
}

#' @rdname df.residual.kinFit
#' @export
sigma.kinFit <- function(object, ...) {
  check_fit(object)
  res <- residual_component(object$data, object$components)
  if (is.null(res))
    stop("the model has no residual component (\"E\" or one with the identity kernel)",
         call. = FALSE)
  S <- object$Sigma[[res]]
  tr <- fit_traits(object)
  s <- sqrt(diag(as.matrix(S)))
  if (length(s) == 1L) unname(s) else stats::setNames(s, tr)
}
