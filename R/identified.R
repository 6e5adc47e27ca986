# Parameters the data do not identify: the directions in which the
# log-likelihood is flat at the estimate (the null space of the
# information, fit$nullspace), which parameters and derived quantities move
# along them, and the words for it.  All-MZ twin data identify only A + C,
# singletons only the total variance, a kinship matrix of zeros no A: the
# fit stops somewhere along the flat direction, and its proportions there
# are arbitrary, so they get no value, standard error or interval.
#
# fit$nullspace = list(Z, scale): Z (P x k) spans the null space in the
# coordinates z = theta * scale, in which the information has a unit
# diagonal; a gradient g in theta is g / scale in z.

# The parameters that move along the null space.
not_identified_params <- function(ns) rowSums(ns$Z^2) > 1e-12

# Is a quantity with gradient g (in theta) identified: is g orthogonal to
# the null space, up to 1e-6 of its length in the equilibrated coordinates?
quantity_identified <- function(fit, g) {
  ns <- fit$nullspace
  if (is.null(ns)) return(TRUE)
  gz <- g / ns$scale
  gz[!is.finite(gz)] <- 0
  len <- sqrt(sum(gz^2))
  !(len > 0) || all(abs(crossprod(ns$Z, gz)) <= 1e-6 * len)
}

# The names of the parameters that are not identified (character(0) when
# every one is).
not_identified <- function(fit) {
  if (is.null(fit$nullspace)) return(character(0))
  names(fit$coefficients)[not_identified_params(fit$nullspace)]
}

# "the variance components A, C are not identified by these data: only
# A + C is (no DZ pair has both twins observed); ...".
not_identified_message <- function(fit) {
  nm <- not_identified(fit)
  kind <- fit_layout(fit)$par$kind[match(nm, names(fit$coefficients))]
  one <- length(nm) == 1L
  what <- paste(if (all(kind != "coef")) "the variance component" else "the parameter",
                if (one) "" else "s", sep = "")
  k <- ncol(fit$nullspace$Z)
  sum_ok <- length(nm) >= 2L && k == length(nm) - 1L &&
    quantity_identified(fit, as.numeric(names(fit$coefficients) %in% nm))
  why <- identification_hint(fit)
  sprintf("%s %s %s not identified by these data%s%s; %s and the proportions that involve %s get no standard error or interval (the proportions no estimate)",
          what, paste(nm, collapse = ", "), if (one) "is" else "are",
          if (sum_ok) sprintf(": only %s is", paste(nm, collapse = " + ")) else "",
          if (nzchar(why)) sprintf(" (%s)", why) else "",
          if (one) "it" else "they", if (one) "it" else "them")
}

# What in twin data leaves components unidentified: no pairs with both
# twins observed, or none of one zygosity.
identification_hint <- function(fit) {
  kd <- fit$data
  if (!identical(fit$type, "twins") || is.null(kd$cluster) || is.null(kd$zygosity)) return("")
  Y <- fit_Y(fit)
  per <- tabulate(kd$cluster[rowSums(!is.na(Y)) > 0L], length(kd$ids))
  both <- per >= 2L
  if (!any(both)) return("no pair has both twins observed")
  for (z in c("MZ", "DZ"))
    if (!any(both & kd$zygosity == z)) return(sprintf("no %s pair has both twins observed", z))
  ""
}
