# The layout of theta, the parameter vector of a fit: one row per element,
# saying what it is (a coefficient, a variance or covariance of a component
# matrix), which traits, component and design column it belongs to, its box
# under the fit's bounds, and whether it is fixed or, after the fit, held at
# a bound.  It is built once per fit from the pack and stored in the fit
# ($layout); the fitter, the parametrisations and every method read it and
# the few functions below, and nothing else encodes where a parameter sits.
#
# Order of theta: beta column-major (the p coefficients of trait 1, then of
# trait 2, ...), then for every component j the lower triangle of Sigma_j
# column-major, (1,1), (2,1), ..., (T,1), (2,2), ...; an off-diagonal element
# is one parameter.  A new kind of parameter (thresholds, moderators,
# per-group variances) is a new block of rows here with its own index vector,
# read by the evaluator.

# Index pairs (s, t), s >= t, of the lower triangle of a T x T matrix in
# column-major order.
vech_index <- function(T) {
  ix <- which(lower.tri(diag(T), diag = TRUE), arr.ind = TRUE)
  ix[order(ix[, 2L], ix[, 1L]), , drop = FALSE]
}

# The layout of a model with these traits, design columns and components.
# `bounds`: variances at or above zero.  Returns a "kinLayout": `par`, the
# data frame of the parameters, the dimensions and names, and index vectors
# precomputed for the evaluations (`beta`, the positions of the coefficients;
# `sigma[[j]]`, of the lower triangle of Sigma_j; `full[[j]]`, of all T x T
# entries of Sigma_j; `pos`, the J x T x T array of positions of
# Sigma_j[s, t]).  `levels`: for binary and ordinal traits, the category
# labels of each trait (NULL or empty for a Gaussian trait); their K - 1
# thresholds follow the components, trait by trait, as rows of kind
# "threshold" named "tau[<trait>,<lower>|<upper>]" (`category`: the lower of
# the two categories), with their positions in `tau[[t]]`.
layout_build <- function(traits, coefNames, components, bounds = TRUE, levels = NULL) {
  T <- length(traits); p <- length(coefNames); J <- length(components)
  vi <- vech_index(T)
  nth <- nrow(vi)
  nb <- p * T
  P <- nb + J * nth
  s <- rep(vi[, 2L], J); t <- rep(vi[, 1L], J)          # s <= t
  comp <- rep(seq_len(J), each = nth)
  name <- if (T == 1L) c(coefNames, components) else
    c(paste0(rep(traits, each = p), ":", rep(coefNames, T)),
      paste0(components[comp], "[", traits[s], ",", traits[t], "]"))
  kind <- c(rep("coef", nb), ifelse(s == t, "var", "cov"))
  par <- frame(
    name = name, kind = kind,
    trait = c(rep(seq_len(T), each = p), s),
    trait2 = c(rep(NA_integer_, nb), t),
    component = c(rep(NA_integer_, nb), comp),
    coef = c(rep(seq_len(p), T), rep(NA_integer_, J * nth)),
    category = NA_integer_,
    lower = ifelse(kind == "var" & bounds, 0, -Inf), upper = Inf,
    fixed = FALSE, value = NA_real_, held = FALSE, status = "")
  tb <- threshold_rows(traits, levels, P)
  if (nrow(tb$par)) par <- rbind(par, tb$par)
  P <- P + nrow(tb$par)
  sigma <- lapply(seq_len(J), function(j) nb + (j - 1L) * nth + seq_len(nth))
  pos <- array(0L, c(J, T, T))
  for (j in seq_len(J)) {
    pos[cbind(j, vi)] <- sigma[[j]]
    pos[cbind(j, vi[, 2:1, drop = FALSE])] <- sigma[[j]]
  }
  structure(list(
    par = par, T = T, p = p, J = J, P = P, nth = nth, vi = vi,
    traits = traits, coefNames = coefNames, components = components, bounds = bounds,
    beta = seq_len(nb), sigma = sigma,
    full = lapply(seq_len(J), function(j) as.vector(pos[j, , ])), pos = pos,
    tau = tb$tau, ordinal = lengths(tb$tau) > 0L),
    class = "kinLayout")
}

# The threshold rows of traits with category labels `levels`, placed after
# the first P parameters, and their positions per trait.
threshold_rows <- function(traits, levels, P) {
  T <- length(traits)
  K <- if (is.null(levels)) integer(T) else vapply(levels, length, 1L)
  nt <- pmax(K - 1L, 0L)
  tr <- rep(seq_len(T), nt)
  k <- unlist(lapply(nt, seq_len), use.names = FALSE)
  lv <- function(i) unlist(lapply(seq_len(T), function(t) levels[[t]][seq_len(nt[t]) + i]),
                           use.names = FALSE)
  n <- length(tr)
  par <- frame(
    name = if (n) paste0("tau[", traits[tr], ",", lv(0L), "|", lv(1L), "]") else character(0),
    kind = rep("threshold", n), trait = tr, trait2 = rep(NA_integer_, n),
    component = rep(NA_integer_, n), coef = rep(NA_integer_, n), category = k,
    lower = rep(-Inf, n), upper = rep(Inf, n), fixed = rep(FALSE, n),
    value = rep(NA_real_, n), held = rep(FALSE, n), status = rep("", n))
  tau <- if (n) unname(lapply(split(P + seq_len(n), factor(tr, levels = seq_len(T))), as.integer)) else
    rep(list(integer(0)), T)
  list(par = par, tau = tau)
}

layout_of_pack <- function(pack, bounds = TRUE) {
  if (!is.null(pack$model)) return(model_layout(pack, bounds))
  layout_build(pack$traits, pack$coefNames, pack$components, bounds, pack$levels)
}

# The layout of a model of all traits of a "kinData" object.
kd_layout <- function(kd, bounds = TRUE)
  layout_build(kd$traits, kd$coefNames, kd$components, bounds, kd$ordinal$levels)

#' @export
print.kinLayout <- function(x, ...) {
  cat(sprintf("Parameter layout: %d coefficient%s of %d trait%s, %d component%s, %d parameters\n",
              x$p, plural(x$p), x$T, plural(x$T), x$J, plural(x$J), x$P))
  print(x$par, ...)
  invisible(x)
}

# ---------------------------------------------------------------------------
# theta and the model's matrices

# beta as a p x T matrix (of a mapped layout, mapped.R: from its theta).
lay_beta <- function(theta, lay) {
  if (!is.null(lay$map)) return(lay_beta(lay$map$phi(theta), lay$map$inner))
  matrix(theta[lay$beta], lay$p, lay$T)
}

# The thresholds of every trait, a list (empty for a Gaussian trait).
lay_tau <- function(theta, lay) lapply(lay$tau, function(ix) as.numeric(theta[ix]))

# The T x T matrices Sigma_j; with `named`, with the traits as dimnames and
# the components as names.
lay_sigma <- function(theta, lay, named = FALSE) {
  if (!is.null(lay$map)) return(lay_sigma(lay$map$phi(theta), lay$map$inner, named))
  T <- lay$T
  S <- lapply(lay$full, function(ix) matrix(theta[ix], T, T))
  if (named) {
    S <- lapply(S, function(M) { dimnames(M) <- list(lay$traits, lay$traits); M })
    names(S) <- lay$components
  }
  S
}

# theta from beta (p x T) and the list of Sigma_j; the elements of theta of
# the Sigma_j alone.
lay_theta <- function(beta, Sigma, lay) c(as.numeric(beta), lay_vech(Sigma, lay))
lay_vech <- function(Sigma, lay)
  unlist(lapply(Sigma, function(M) as.matrix(M)[lay$vi]), use.names = FALSE)

# Position in theta of Sigma_j[s, t] (component and traits by number).
lay_pos <- function(lay, j, s, t) lay$pos[j, s, t]

# Positions of the variances of trait t in every component.
lay_diag <- function(lay, t) lay$pos[cbind(seq_len(lay$J), t, t)]

# Positions of the covariances (off-diagonals) of component j.
lay_offdiag <- function(lay, j) lay$sigma[[j]][lay$vi[, 1L] != lay$vi[, 2L]]

lay_names <- function(lay) lay$par$name

# Elements of theta that are variances or covariances.
lay_is_sigma <- function(lay) lay$par$kind %in% c("var", "cov")

# ---------------------------------------------------------------------------
# Fixed and held parameters

# The layout with the parameters of `fx` (from parse_fixed()) fixed.
layout_fix <- function(lay, fx) {
  lay$par$fixed <- fx$mask
  lay$par$value <- ifelse(fx$mask, fx$value, NA_real_)
  layout_status(lay)
}

# The layout with `held` (parameters at a bound at the estimates) marked.
layout_hold <- function(lay, held) {
  lay$par$held <- held & !lay$par$fixed
  layout_status(lay)
}

layout_status <- function(lay) {
  lay$par$status <- ifelse(lay$par$fixed, "fixed", ifelse(lay$par$held, "at bound", ""))
  lay
}

# ---------------------------------------------------------------------------
# Reading a fit

fit_layout <- function(fit) {
  lay <- fit$layout
  if (is.null(lay)) stop("the fit carries no parameter layout; refit it with kinFit()",
                         call. = FALSE)
  lay
}

fit_traits <- function(fit) fit_layout(fit)$traits
fit_ntraits <- function(fit) fit_layout(fit)$T

# Named per-parameter views of the layout.
param_fixed <- function(fit) {
  par <- fit_layout(fit)$par
  stats::setNames(par$fixed, par$name)
}
param_status <- function(fit) {
  par <- fit_layout(fit)$par
  stats::setNames(par$status, par$name)
}
param_kind <- function(fit) fit_layout(fit)$par$kind

# Parameters without a standard error: fixed, held at a bound, without a
# variance in vcov (singular information), or, with `nullspace`, moving
# along a direction the data do not inform (identified.R; fit$vcov holds
# the inverse on the other directions, through which the standard errors
# of identified quantities of them go).
param_no_se <- function(fit, nullspace = TRUE) {
  par <- fit_layout(fit)$par
  h <- par$status != ""
  if (!is.null(fit$vcov)) h <- h | is.na(diag(fit$vcov))
  if (nullspace && !is.null(fit$nullspace)) h <- h | not_identified_params(fit$nullspace)
  stats::setNames(h, par$name)
}

bounded <- function(fit) isTRUE(fit_layout(fit)$bounds)

# Component matrix j of a fit (or of another theta in its layout), with the
# traits as dimnames.
sigma_matrix <- function(fit, j, theta = fit$coefficients) {
  lay <- fit_layout(fit)
  if (!is.null(lay$map)) return(lay_sigma(theta, lay, named = TRUE)[[j]])
  M <- matrix(theta[lay$full[[j]]], lay$T, lay$T)
  dimnames(M) <- list(lay$traits, lay$traits)
  M
}
