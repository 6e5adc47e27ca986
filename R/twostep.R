# The two-step fit of two traits (method = "two-step") on the packed
# evaluator: step 1 fits each trait alone (variances at or above zero); step
# 2 refits the joint pack of both traits with every trait-specific parameter
# held at its step-1 value and the cross-covariances free in the box
# |c_j| <= sqrt(s1_j s2_j) that keeps each 2 x 2 component matrix positive
# semi-definite.  The result is an ordinary fit in the joint layout whose
# vcov is the sandwich of the stacked per-cluster scores of the three
# estimating equations, with their Jacobian: block lower-triangular, the
# step-1 Hessians on the diagonal and the rows of the cross-covariances from
# the joint Hessian.

fit_twostep <- function(kd, control) {
  lay <- kd_layout(kd)
  par <- lay$par
  own <- lapply(1:2, function(t) which(par$kind != "cov" & par$trait == t))
  steps <- lapply(1:2, function(t) {
    pack <- pack_data(kd, t, rotate = control$rotate)
    fit <- fit_packed(pack, kd, control = control)
    c(fit[c("coefficients", "boundary", "iterations", "converged", "message")],
      at_estimate(pack, fit))
  })
  # step 2: the joint pack, the trait-specific parameters held
  theta <- numeric(lay$P)
  for (t in 1:2) theta[own[[t]]] <- steps[[t]]$coefficients
  cov <- which(par$kind == "cov")
  held1 <- par$kind != "cov"
  lay <- layout_fix(lay, list(mask = held1, value = ifelse(held1, theta, NA_real_)))
  s1 <- theta[lay_diag(lay, 1L)]; s2 <- theta[lay_diag(lay, 2L)]
  lay$par$lower[cov] <- -sqrt(s1 * s2)
  lay$par$upper[cov] <- sqrt(s1 * s2)
  pack <- pack_data(kd, 1:2, rotate = control$rotate)
  fit <- fit_packed(pack, kd, start = stats::setNames(theta, par$name),
                    control = control, layout = lay)
  joint <- at_estimate(pack, fit)

  # the sandwich over the parameters not held at a bound
  held <- fit$boundary
  for (t in 1:2) held[own[[t]]] <- steps[[t]]$boundary
  Jm <- matrix(0, lay$P, lay$P)
  S <- matrix(0, lay$P, pack$nclusters)
  for (t in 1:2) {
    Jm[own[[t]], own[[t]]] <- steps[[t]]$hessian
    S[own[[t]], ] <- steps[[t]]$scores
  }
  Jm[cov, ] <- joint$hessian[cov, ]
  S[cov, ] <- joint$scores[cov, ]
  V <- sandwich(Jm, S, !held)
  dimnames(V) <- list(par$name, par$name)

  fit$layout <- layout_hold(layout_fix(lay, list(mask = rep(FALSE, lay$P),
                                                 value = rep(NA_real_, lay$P))), held)
  fit$fixed[] <- FALSE
  fit$boundary[] <- fit$layout$par$held
  fit$vcov <- V
  fit$df <- lay$P
  fit$method <- "two-step"
  fit$route <- "two-step"
  fit$iterations <- fit$iterations + steps[[1L]]$iterations + steps[[2L]]$iterations
  fit$converged <- fit$converged && steps[[1L]]$converged && steps[[2L]]$converged
  if (!fit$converged) {
    bad <- which(!c(steps[[1L]]$converged, steps[[2L]]$converged))
    if (length(bad)) fit$message <- sprintf("the fit of %s alone: %s", kd$traits[bad[1L]],
                                            steps[[bad[1L]]]$message)
  }
  fit
}

# Hessian and per-cluster scores of a fit at its estimates, in the units of
# the data.
at_estimate <- function(pack, fit) {
  ev <- make_pack_evaluator(pack)
  on.exit(ev$close(), add = TRUE)
  lay <- fit_layout(fit)
  r <- ev$eval(lay_beta(fit$coefficients, lay), lay_sigma(fit$coefficients, lay), 3L)
  list(hessian = r$hessian, scores = r$scores)
}

# J^-1 B J^-T over the parameters `free`, B = S S' from the per-cluster
# scores S; NA elsewhere.
sandwich <- function(Jm, S, free) {
  n <- nrow(Jm)
  V <- matrix(NA_real_, n, n)
  Ji <- equilibrated_inverse(Jm[free, free, drop = FALSE])
  if (is.null(Ji)) {
    warning("the two-trait information is singular; standard errors are not available",
            call. = FALSE)
    return(V)
  }
  V[free, free] <- Ji %*% tcrossprod(S[free, , drop = FALSE]) %*% t(Ji)
  V
}
