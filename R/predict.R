# Predictions from a fit: fitted values and residuals (marginal and
# conditional on the cluster), predict() for new data and the best linear
# unbiased predictions of the components (ranef).
#
# Everything is built group by group over the packed groups: the clusters of
# a group share their covariance V, so one Cholesky factor of V and a few
# matrix products serve all clusters of the group at once.

# The pieces of a fit the predictors read: the data, the packed groups, beta
# as a p x T matrix, the component matrices and the mean of every row.
fit_model <- function(fit, kd = NULL) {
  own <- is.null(kd)
  if (own) kd <- fit$data
  if (!inherits(kd, "kinData"))
    stop("the fit carries no \"kinData\" object in $data; refit it with kinFit()",
         call. = FALSE)
  lay <- fit_layout(fit)
  tr <- lay$traits
  tix <- match(tr, kd$traits)
  if (anyNA(tix))
    stop(sprintf("the fit's traits (%s) are not all in its data (%s)",
                 paste(tr, collapse = ", "), paste(kd$traits, collapse = ", ")), call. = FALSE)
  T <- lay$T
  beta <- lay_beta(fit$coefficients, lay)
  Sigma <- lay_sigma(fit$coefficients, lay, named = TRUE)
  pack <- if (own && !is.null(fit$pack)) fit$pack else pack_data(kd, traits = tix)
  M <- kd$X %*% beta
  if (!is.null(kd$offset)) M <- M + matrix(kd$offset, nrow(M), T)
  list(kd = kd, pack = pack, beta = beta, Sigma = Sigma, traits = tr, tix = tix,
       T = T, M = M, Y = kd$Y[, tix, drop = FALSE])
}

# The component that plays the part of the residual: "E" when present,
# otherwise a component whose kernel is the identity in every kernel class
# (the last such).  NULL when there is none.
residual_component <- function(kd, components = kd$components) {
  if ("E" %in% components) return("E")
  is_id <- vapply(seq_along(components), function(j)
    all(vapply(kd$kernels, function(kl) {
      K <- kl[[j]]
      isTRUE(all.equal(unname(K), diag(nrow(K)), tolerance = 0, check.attributes = FALSE))
    }, logical(1))), logical(1))
  if (any(is_id)) components[max(which(is_id))] else NULL
}

# Best linear unbiased predictions of every component for every row and
# trait of the data, given the observed values of the row's cluster:
#   u_j = Cov(u_j, y_o) V_oo^-1 (y_o - mu_o),
#   var_j = Var(u_j) - Cov(u_j, y_o) V_oo^-1 Cov(y_o, u_j),
# with Cov(u_j[row r, trait t], y_o[a]) = Sigma_j[t, trait a] K_j[r, person a].
# The targets of a cluster are all its rows times all traits, so rows or
# traits without a value are predicted from the cluster's observed values.
# Returns arrays n x T x J (estimate, prediction variance), given beta; the
# variances do not include the uncertainty of beta.
blup_rows <- function(mod, variances = TRUE) {
  if (!is.null(mod$kd$moderators)) return(blup_moderated(mod, variances))
  kd <- mod$kd; T <- mod$T; Sigma <- mod$Sigma; J <- length(Sigma)
  n <- nrow(kd$X)
  R <- mod$Y - mod$M
  U <- array(0, c(n, T, J))
  Vv <- if (variances) array(NA_real_, c(n, T, J)) else NULL
  done <- logical(length(kd$ids))
  for (g in mod$pack$groups) {
    if (!is.null(g$rotation) || is_band_group(g)) {
      k <- g$cluster[1L]
      b <- if (is_band_group(g)) blup_band(g, kd, k, R, Sigma, T, variances)
           else blup_rotated(g, kd, k, R, Sigma, T, variances)
      rows <- kd$start[k]:(kd$start[k + 1L] - 1L)
      U[rows, , ] <- b$estimate
      if (variances) Vv[rows, , ] <- b$variance
      done[k] <- TRUE
      next
    }
    cl <- g$cluster; m <- length(g$trait); cc <- length(cl)
    tr <- g$trait; pe <- g$person
    obs_rows <- outer(pe - 1L, kd$start[cl], "+")               # m x c
    Ro <- matrix(R[cbind(as.vector(obs_rows), rep(tr, cc))], m, cc)
    V <- group_cov(g, Sigma)
    Rc <- chol(V)
    W <- backsolve(Rc, forwardsolve(t(Rc), Ro))                 # V^-1 r, m x c
    Kf <- kd$kernels[[kd$kclass[cl[1L]]]]
    nk <- nrow(Kf[[1L]])
    rr <- rep(seq_len(nk), T); tt <- rep(seq_len(T), each = nk)
    tgt <- outer(rr - 1L, kd$start[cl], "+")                    # nk T x c
    idx <- cbind(as.vector(tgt), rep(tt, cc))
    for (j in seq_len(J)) {
      C <- Sigma[[j]][tt, tr, drop = FALSE] * Kf[[j]][rr, pe, drop = FALSE]
      U[cbind(idx, j)] <- as.vector(C %*% W)
      if (variances) {
        Ci <- t(backsolve(Rc, forwardsolve(t(Rc), t(C))))       # C V^-1
        pv <- Sigma[[j]][cbind(tt, tt)] * diag(Kf[[j]])[rr] - rowSums(Ci * C)
        Vv[cbind(idx, j)] <- rep(pmax(pv, 0), cc)
      }
    }
    done[cl] <- TRUE
  }
  # clusters without any observed value: the predictions are the prior means
  # (zero) with the prior variances
  if (variances && !all(done)) {
    # (a cluster whose rows all lack a covariate has no rows left)
    for (k in which(!done & diff(kd$start) > 0L)) {
      rows <- kd$start[k]:(kd$start[k + 1L] - 1L)
      Kf <- kd$kernels[[kd$kclass[k]]]
      for (j in seq_len(J)) for (t in seq_len(T))
        Vv[rows, t, j] <- Sigma[[j]][t, t] * diag(Kf[[j]])
    }
  }
  dimnames(U) <- list(NULL, mod$traits, names(Sigma))
  if (variances) dimnames(Vv) <- dimnames(U)
  list(estimate = U, variance = Vv)
}

# The same for one large cluster that the packing rotated by the
# eigenvectors of its relationship kernel over the observed persons,
# K[o, o] = Q diag(lambda) Q': V_oo = Q diag(d) Q' with d = sum_j sigma_j
# kdiag_j, so V_oo^-1 r costs two products with Q, and the prediction
# variance of an observed person is sum_i Q[a, i]^2 kdiag_j[i]^2 / d[i]
# (K_j[o, o] Q = Q diag(kdiag_j)); only persons without a value need
# K_j[r, o] Q.  All observed values are of one trait, t0.
blup_rotated <- function(g, kd, k, R, Sigma, T, variances) {
  rot <- g$rotation
  Q <- rot$vectors; pe <- rot$person; t0 <- g$trait[1L]
  J <- length(Sigma)
  Kf <- kd$kernels[[kd$kclass[k]]]
  nk <- nrow(Kf[[1L]])
  d <- rotated_var(g, Sigma)
  r <- R[kd$start[k] + pe - 1L, t0]
  w <- drop(Q %*% (crossprod(Q, r) / d))                     # V^-1 r
  unobs <- setdiff(seq_len(nk), pe)
  est <- var <- array(0, c(nk, T, J))
  for (j in seq_len(J)) {
    kw <- drop(Kf[[j]][, pe, drop = FALSE] %*% w)
    est[, , j] <- outer(kw, Sigma[[j]][, t0])
    if (variances) {
      q <- numeric(nk)
      q[pe] <- drop(Q^2 %*% (g$kdiag[j, ]^2 / d))
      if (length(unobs))
        q[unobs] <- drop((Kf[[j]][unobs, pe, drop = FALSE] %*% Q)^2 %*% (1 / d))
      kk <- diag(Kf[[j]])
      var[, , j] <- pmax(outer(kk, diag(Sigma[[j]])) - outer(q, Sigma[[j]][, t0]^2), 0)
    }
  }
  list(estimate = est, variance = if (variances) var)
}

# Conditional means of every row and trait: X beta plus the predicted
# components other than the residual one; where a value is not observed the
# residual component's prediction is added too (zero for one trait; with
# several traits it carries the within-person correlation of the residuals),
# which makes it E[y | observed values of the cluster].
conditional_mean <- function(mod, B = blup_rows(mod, variances = FALSE)) {
  U <- B$estimate
  res <- residual_component(mod$kd, dimnames(U)[[3L]])
  keep <- dimnames(U)[[3L]] != if (is.null(res)) "" else res
  out <- mod$M + rowSums(U[, , keep, drop = FALSE], dims = 2L)
  if (!is.null(res)) {
    miss <- is.na(mod$Y)
    out[miss] <- out[miss] + U[, , res][miss]
  }
  out
}

# The rows a fit's values are reported for, as lm reports them: the persons
# with an observed value of some trait of the fit (Y: their columns of the
# kinData rows).  A person without any is no observation; predict(newdata =)
# predicts for such persons from their relatives.
used_rows <- function(Y) which(rowSums(!is.na(Y)) > 0L)

# The kinData rows of the values, in the order of the data.
value_rows <- function(kd, Y) {
  u <- used_rows(Y)
  u[order(kd$rows[u])]
}

# The na.action of the values: the rows of the data (after subset) that are
# not among them, for a missing covariate (kinData's na.action) or for no
# observed trait value, named by the data's row names; of class "exclude"
# (values padded to the data's rows) under na.exclude, "omit" otherwise.
values_na_action <- function(kd, Y) {
  out <- sort(c(as.integer(kd$na.action), kd$rows[!seq_len(nrow(Y)) %in% used_rows(Y)]))
  if (!length(out)) return(NULL)
  names(out) <- data_row_names(kd, out)
  excl <- inherits(kd$na.action, "exclude") || identical(kd$recipe$na.action, "na.exclude")
  class(out) <- if (excl) "exclude" else "omit"
  out
}

# From kinData row order (n x T matrix) to the values of the observations
# in the order of the data, padded with NA for the rows na.exclude leaves
# out, as lm's fitted values are.  A vector for one trait, a matrix with one
# column per trait otherwise (NA residuals where a trait is not observed).
to_data_order <- function(mod, v) {
  kd <- mod$kd
  traits <- mod$traits
  if (!is.null(kd$groups)) { v <- group_collapse(kd, v); traits <- kd$groups$trait }
  v <- matrix(v, nrow(kd$X), dimnames = list(NULL, traits))
  u <- value_rows(kd, mod$Y)
  v <- v[u, , drop = FALSE]
  rownames(v) <- data_row_names(kd, kd$rows[u])
  na <- values_na_action(kd, mod$Y)
  if (!is.null(na)) v <- stats::naresid(na, v)
  if (ncol(v) == 1L) stats::setNames(v[, 1L], rownames(v)) else v
}

# Names of rows of the data (after subset) at positions `pos`, as lm gives
# them: its row names (for data given one row per pair, the row numbers of
# the long form).
data_row_names <- function(kd, pos = kd$rows) {
  if (!is.null(kd$frame)) return(rownames(kd$frame)[pos])
  as.character(if (!is.null(kd$subsetRows)) kd$subsetRows[pos] else pos)
}

check_fit <- function(object) {
  if (!inherits(object, "kinFit"))
    stop("'object' must be a \"kinFit\" object from kinFit()", call. = FALSE)
  invisible(object)
}

#' Fitted values, residuals and predictions of a variance-component fit
#'
#' \code{type = "marginal"} gives the population mean \code{X beta} (plus the
#' offset, if the model has one).  \code{type = "conditional"} adds the best
#' linear unbiased predictions (BLUPs, see \code{\link{ranef.kinFit}}) of the
#' components other than the residual one (\code{"E"}, or a component whose
#' kernel is the identity) given the observed values of the person's
#' cluster, as \code{lme4}'s \code{fitted()} adds the predicted random
#' effects.  For a value that is not observed the conditional prediction is
#' the best linear unbiased predictor from the observed values of the
#' cluster,
#' \deqn{E[y_i | y_o] = x_i \beta + V_{io} V_{oo}^{-1} (y_o - X_o \beta),}{E[y_i | y_o] = x_i beta + V_io V_oo^-1 (y_o - X_o beta),}
#' that is, from the relatives (and, with several traits, from the person's
#' other traits).
#'
#' Values come for the observations, as \code{lm} gives them: in the order
#' of the data, named by its row names (after \code{subset}), for the rows
#' with an observed trait value and a complete design (one trait:
#' \code{nobs(fit)} values; several traits: the rows with at least one
#' observed trait, one column per trait).  With \code{na.action =
#' na.exclude} they are padded with \code{NA} to the rows of the data, for
#' rows with a missing covariate and persons without an observed value
#' alike.  Residuals are \code{y} minus the fitted values, \code{NA} where
#' \code{y} is missing.  The conditional prediction for a person without
#' an observed value (from the relatives) is
#' \code{predict(fit, newdata = <the data>, type = "conditional")}.  For data given one row per twin pair
#' (\code{wide =} of \code{\link{kinData}}) the values are per twin, in the
#' order of the long form (\code{\link{twinLong}}: twin 1, twin 2 of each
#' pair) and named by its row numbers (pair \code{i} has rows \code{2i - 1}
#' and \code{2i}), for \code{newdata} as well.
#'
#' \code{predict(fit, newdata)} computes the same for the rows of
#' \code{newdata}: marginal predictions need only the covariates; conditional
#' ones read the clusters (id, zygosity or kinship) and the observed trait
#' values of \code{newdata}, which is prepared with the arguments the fit's
#' data were prepared with.  Without \code{newdata} it returns the fitted
#' values.  The parameters are taken as known: the predictions' variances
#' (see \code{\link{ranef.kinFit}}) do not include the uncertainty of the
#' estimates.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param type \code{"marginal"} (\code{X beta}) or \code{"conditional"}
#'   (given the observed values of the cluster).
#' @param newdata optional data frame to predict for.
#' @param ... for \code{predict} with \code{newdata}: \code{kinship},
#'   \code{relationship} or \code{dominance} matrices for its families, in place
#'   of those the fit keeps (it keeps lists of per-family matrices, and one
#'   matrix over everybody of up to 2,000 persons); otherwise unused.
#' @return A vector (one trait) or a matrix with one column per trait.
#' @seealso \code{\link{ranef.kinFit}}, \code{\link{simulate.kinFit}},
#'   \code{\link{augment.kinFit}}.
#' @examples
#' tw <- simTwins(nMZ = 40, nDZ = 40, A = 0.5, C = 0.2, E = 0.3,
#'                intercept = 1, slope = 0.5, seed = 1)
#' tw$y[c(2, 5)] <- NA
#' fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' head(fitted(fit))
#' head(fitted(fit, type = "conditional"))
#' head(residuals(fit))
#' # the second twin of pair 1 is not observed: predicted from the co-twin
#' predict(fit, newdata = tw[1:2, ], type = "conditional")
#' @name fitted.kinFit
NULL

#' @rdname fitted.kinFit
#' @importFrom stats fitted residuals predict
#' @export
fitted.kinFit <- function(object, type = c("marginal", "conditional"), ...) {
  check_fit(object)
  type <- match.arg(type)
  mod <- fit_model(object)
  v <- if (type == "marginal") mod$M else conditional_mean(mod)
  to_data_order(mod, v)
}

#' @rdname fitted.kinFit
#' @export
residuals.kinFit <- function(object, type = c("marginal", "conditional"), ...) {
  check_fit(object)
  type <- match.arg(type)
  mod <- fit_model(object)
  v <- mod$Y - (if (type == "marginal") mod$M else conditional_mean(mod))
  to_data_order(mod, v)
}

#' @rdname fitted.kinFit
#' @export
predict.kinFit <- function(object, newdata, type = c("marginal", "conditional"), ...) {
  check_fit(object)
  type <- match.arg(type)
  if (missing(newdata) || is.null(newdata)) return(fitted.kinFit(object, type = type))
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  if (type == "marginal") return(predict_marginal(object, newdata))
  mats <- list(...)
  bad <- setdiff(names(mats), c("kinship", "relationship", "dominance"))
  if (length(mats) && (is.null(names(mats)) || length(bad) || any(!nzchar(names(mats)))))
    stop("the only further arguments of predict() are kinship, relationship and dominance matrices for 'newdata'",
         call. = FALSE)
  kd <- newdata_kinData(object, newdata, mats)
  mod <- fit_model(object, kd = kd)
  v <- conditional_mean(mod)
  tr <- mod$traits
  if (!is.null(kd$groups)) { v <- group_collapse(kd, v); tr <- kd$groups$trait }
  rn <- if (kd$ndata == nrow(newdata)) rownames(newdata) else kd$datarownames
  out <- matrix(NA_real_, kd$ndata, length(tr), dimnames = list(rn, tr))
  v[kd$unusable, ] <- NA_real_
  out[kd$rows, ] <- v
  if (length(tr) == 1L) out[, 1L] else out
}

# X beta for new covariate values, as predict.lm computes it.
predict_marginal <- function(object, newdata) {
  newdata <- newdata_long(object, newdata)
  des <- new_design(object, newdata)
  tr <- fit_traits(object)
  out <- des$X %*% lay_beta(object$coefficients, fit_layout(object))
  if (!is.null(object$data$groups)) {
    out <- group_new_rows(object, newdata, out)
    tr <- object$data$groups$trait
  }
  if (!is.null(des$offset)) out <- out + des$offset
  dimnames(out) <- list(rownames(newdata), tr)
  if (length(tr) == 1L) out[, 1L] else out
}

# The kinData of new data, prepared from the fit's recipe (the columns of
# id, zygosity and person, the components, the kinship matrices, ...) but
# without the fit's subset.  New data need not identify a model (one pair,
# one sex, no values at all): the fit's parameters are used, so the clusters
# and kernels are built from the response alone (formula y ~ 1, with the
# relaxed checks of new data), and the design comes from the fit's terms,
# factor levels and contrasts.  Rows with a missing covariate count as
# unobserved and are marked in $unusable.  Traits missing from newdata are
# taken as not observed.  `matrices`: kinship, relationship or dominance
# matrices given to predict(), in place of those the fit keeps.
newdata_kinData <- function(object, newdata, matrices = list()) {
  rec <- fit_recipe(object)
  newdata <- newdata_long(object, newdata)
  role <- newdata_roles(rec, newdata)
  mats <- utils::modifyList(rec$matrices, matrices)
  for (nm in names(mats)) if (isTRUE(attr(mats[[nm]], "dropped")))
    stop(sprintf("the fit does not keep its %s matrix (%d x %d, too large to keep twice); give it to predict() as %s = ",
                 nm, attr(mats[[nm]], "size")[1L], attr(mats[[nm]], "size")[2L], nm),
         call. = FALSE)
  f <- rec$formula
  for (v in setdiff(all.vars(f[[2L]]), names(newdata))) newdata[[v]] <- NA_real_
  des <- new_design(object, newdata)
  f1 <- f
  f1[[3L]] <- 1
  kd <- prepare_kindata(f1, newdata, role$id, role$zygosity, mats$kinship, role$person,
                        rec$components, rec$mz, rec$dz, mats$relationship, mats$dominance,
                        sel = NULL, na.action = NULL, newdata = TRUE, group = role$group,
                        moderator = rec$moderator, levels = rec$levels,
                        ordinal = object$data$ordinal)
  kd$X <- des$X[kd$rows, , drop = FALSE]
  kd$coefNames <- colnames(kd$X)
  kd$offset <- if (!is.null(des$offset)) des$offset[kd$rows]
  bad <- !stats::complete.cases(kd$X) | (if (is.null(kd$offset)) FALSE else is.na(kd$offset))
  kd$X[bad, ] <- 0
  if (!is.null(kd$offset)) kd$offset[bad] <- 0
  kd$Y[bad, ] <- NA
  kd$unusable <- bad
  kd$ndata <- nrow(newdata)
  kd$datarownames <- if (!anyDuplicated(rownames(newdata))) rownames(newdata)
  kd
}

# The recipe of a fit's data: how kinData() prepared them.
fit_recipe <- function(fit) {
  rec <- fit$data$recipe
  if (is.null(rec))
    stop("the fit's data were not prepared by kinData() (kinLists()?), so new data cannot be prepared alike",
         call. = FALSE)
  rec
}

# The columns of new data that give the clusters, zygosities and persons, as
# in the fit's data.
newdata_roles <- function(rec, newdata) {
  out <- list(id = NULL, zygosity = NULL, person = NULL, group = NULL)
  for (r in names(out)) {
    col <- rec$columns[[r]]
    if (is.null(col) || is.na(col)) next
    if (col == sprintf("(%s)", r))
      stop(sprintf("the fit's data gave '%s' as a vector, not a column name, so new data cannot be read alike; prepare the data with %s = \"<column>\"",
                   r, r), call. = FALSE)
    if (!col %in% names(newdata))
      stop(sprintf("'newdata' has no column %s (the '%s' of the fit's data)", sQuote(col, FALSE), r),
           call. = FALSE)
    out[[r]] <- col
  }
  out
}

# New data in the long form the fit's data were prepared in: one row per
# twin when the fit read one row per pair (wide =), as kinData() reshapes.
newdata_long <- function(object, newdata) {
  wide <- object$data$recipe$wide
  if (is.null(wide)) newdata else do.call(twinLong, c(list(newdata), wide))
}

# Design (and offset) of new data through the fit's terms, with its factor
# levels and contrasts, as predict.lm builds it; NA rows where a covariate
# is missing.
new_design <- function(object, newdata) {
  kd <- object$data
  Terms <- stats::delete.response(stats::terms(object))
  mf <- stats::model.frame(Terms, newdata, na.action = stats::na.pass, xlev = kd$xlevels)
  X <- stats::model.matrix(Terms, mf, contrasts.arg = kd$contrasts)
  if (!identical(colnames(X), kd$coefNames))
    stop(sprintf("the design of 'newdata' has columns %s but the fit has %s",
                 paste(colnames(X), collapse = ", "), paste(kd$coefNames, collapse = ", ")),
         call. = FALSE)
  off <- stats::model.offset(mf)
  list(X = X, offset = if (!is.null(off)) as.double(off))
}

#' Best linear unbiased predictions of the components
#'
#' For every person (row of the data), trait and component \code{j}, the
#' best linear unbiased prediction (BLUP) of the person's value of the
#' component given the observed values of the cluster, with its prediction
#' variance:
#' \deqn{\hat u_j = \Sigma_j K_j V^{-1} (y - X\beta),\qquad
#'   \mathrm{Var}(u_j - \hat u_j) = \Sigma_j K_j - \Sigma_j K_j V^{-1} \Sigma_j K_j}{u_j = sigma_j K_j V^-1 (y - X beta),  Var = sigma_j K_j - sigma_j K_j V^-1 sigma_j K_j}
#' (the diagonal), where \code{V} is the covariance of the cluster's
#' observed values, \code{K_j} the component's kernel between the person
#' and the observed members, and with several traits \code{Sigma_j} enters
#' through the entries of its trait pair.  Persons without an observed value
#' are predicted from their relatives.  The estimates are taken as known:
#' the variance is the conditional one (as \code{lme4}'s \code{condVar}),
#' without the uncertainty of \code{beta} and the components.
#'
#' \code{ranef} is this package's own generic.  \code{lme4} (and
#' \code{nlme}) have another generic of the same name; when one of them is
#' attached after kinlik its \code{ranef} masks this one, and the method for
#' fits of this package is registered with \code{nlme}'s generic as well, so
#' \code{ranef(fit)} works either way; attached before, this generic passes
#' objects of other classes on to \code{nlme}'s, so \code{ranef()} of an
#' \code{lmer} fit still works.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param ... unused.
#' @return A data frame with one row per person, trait and component:
#'   \code{cluster} (the cluster id), \code{row} (the row of the data after
#'   \code{subset}; for data given one row per pair, of its long form),
#'   \code{person} (the person id, when the data have one), \code{trait},
#'   \code{component}, \code{estimate} and \code{variance}; sorted by
#'   component, trait and the order of the data.
#' @seealso \code{\link{fitted.kinFit}}
#' @examples
#' tw <- simTwins(nMZ = 40, nDZ = 40, A = 0.5, C = 0.2, E = 0.3, seed = 2)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' re <- ranef(fit)
#' head(re[re$component == "A", ])
#' @export
ranef <- function(object, ...) UseMethod("ranef")

# Objects of other packages go to nlme's generic (to_nlme(), mixed.R).
#' @rdname ranef
#' @export
ranef.default <- function(object, ...) to_nlme("ranef", object, ...)

#' @rdname ranef
#' @export
#' @exportS3Method nlme::ranef
ranef.kinFit <- function(object, ...) {
  check_fit(object)
  mod <- fit_model(object)
  B <- blup_rows(mod, variances = TRUE)
  kd <- mod$kd
  n <- nrow(kd$X); T <- mod$T; comp <- dimnames(B$estimate)[[3L]]; J <- length(comp)
  o <- order(kd$rows)
  i <- rep(o, T * J)
  out <- data.frame(cluster = kd$ids[kd$cluster[i]], row = kd$rows[i],
                    stringsAsFactors = FALSE)
  if (!is.null(kd$person)) out$person <- kd$person[i]
  out$trait <- rep(rep(mod$traits, each = n), J)
  out$component <- rep(comp, each = n * T)
  out$estimate <- as.vector(B$estimate[o, , , drop = FALSE])
  out$variance <- as.vector(B$variance[o, , , drop = FALSE])
  if (!is.null(kd$groups))
    out <- out[(out$trait == mod$traits[kd$groups$g[i]]) %in% TRUE, , drop = FALSE]
  out
}
