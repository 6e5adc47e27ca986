# The restricted (residual) likelihood of the variance parameters, with the
# coefficients profiled out by generalised least squares, its analytic
# gradient and Hessian, and the objective the fitter's routes maximise under
# REML = TRUE.
#
# With A = sum_i Z_i' V_i^-1 Z_i over the estimated coefficients f and
# beta_hat(theta) their GLS estimate (the other coefficients held at their
# values, an offset),
#   l_R(theta) = l(beta_hat, theta) - 1/2 log det A + (q_f / 2) log(2 pi),
#   d l_R / d theta_r = g_r - 1/2 tr(A^-1 dA_r),
#   d2 l_R / d theta_r d theta_s = [H_tt - H_tf H_ff^-1 H_ft]_rs
#                    - 1/2 [tr(A^-1 d2A_rs) - tr(A^-1 dA_r A^-1 dA_s)],
# all at beta = beta_hat, where d l / d beta_f = 0.  The likelihood is
# quadratic in beta, so one Newton step from any beta gives beta_hat exactly:
# beta_hat = beta + A^-1 g_f(beta), and l(beta_hat) = l(beta) + g_f' A^-1
# g_f / 2.  Linearising at the previous estimate rather than at 0 keeps the
# correction small, so nothing cancels when the outcomes have a large mean.

# The pieces of l_R at (sigma, the coefficients `beta` where not `free`):
# list(value, gradient, hessian (what >= 1, >= 2; in the covariance
# parameters), beta (p x T: the GLS estimates in the free positions), A (the
# information of the free coefficients), singular).  `beta` carries the
# linearisation point in the free positions.  An evaluator that has a route
# of its own to these pieces gives them as ev$reml(beta, sigma, what, free)
# with the same result; any other is assembled from its what = 4 terms.
reml_eval <- function(ev, beta, sigma, what, free) {
  if (is.function(ev$reml)) return(ev$reml(beta, sigma, what, free))
  f <- which(free)
  nf <- length(f)
  bad <- list(value = -Inf, singular = TRUE)
  e1 <- ev$eval(beta, sigma, 2L)
  if (isTRUE(e1$singular) || !is.finite(e1$loglik)) return(bad)
  R <- reml_chol(-e1$hessian[f, f, drop = FALSE])
  if (is.null(R)) return(bad)
  gf <- e1$gradient[f]
  d <- backsolve(R, forwardsolve(t(R), gf, upper.tri = FALSE))
  bh <- beta
  bh[f] <- bh[f] + d
  out <- list(beta = bh, singular = FALSE)
  if (what < 1L) {
    out$value <- e1$loglik + sum(gf * d) / 2 - sum(log(diag(R))) + nf / 2 * log(2 * pi)
    out$A <- -e1$hessian[f, f, drop = FALSE]
    return(out)
  }
  e <- ev$eval(bh, sigma, 4L)
  if (isTRUE(e$singular) || !is.finite(e$loglik)) return(bad)
  A <- e$A[f, f, drop = FALSE]
  R <- reml_chol(A)
  if (is.null(R)) return(bad)
  q <- length(beta)
  K <- length(e$gradient) - q
  it <- q + seq_len(K)
  Ai <- chol2inv(R)
  dA <- matrix(e$dA[f, f, , drop = FALSE], nf * nf, K)
  out$value <- e$loglik - sum(log(diag(R))) + nf / 2 * log(2 * pi)
  out$gradient <- e$gradient[it] - drop(crossprod(dA, as.vector(Ai))) / 2
  out$A <- A
  if (what >= 2L) {
    Htf <- e$hessian[it, f, drop = FALSE]
    H <- e$hessian[it, it, drop = FALSE] + Htf %*% Ai %*% t(Htf)
    tr2 <- matrix(crossprod(matrix(e$d2A[f, f, , , drop = FALSE], nf * nf, K * K),
                            as.vector(Ai)), K, K)
    # B_r = A^-1 dA_r; tr(B_r B_s) = sum(B_r * t(B_s))
    B <- Ai %*% matrix(e$dA[f, f, , drop = FALSE], nf, nf * K)
    Bm <- matrix(B, nf * nf, K)
    Bt <- matrix(aperm(array(B, c(nf, nf, K)), c(2L, 1L, 3L)), nf * nf, K)
    H <- H - (tr2 - crossprod(Bm, Bt)) / 2
    out$hessian <- (H + t(H)) / 2
  }
  out
}

# The upper Cholesky factor of A, or NULL where A is not positive definite
# (a design that the covariance makes singular).
reml_chol <- function(A) {
  if (!length(A)) return(matrix(0, 0, 0))
  if (any(!is.finite(A))) return(NULL)
  tryCatch(chol(A), error = function(e) NULL)
}

# The restricted log-likelihood as a function of the (rescaled) parameters,
# with the interface of packed_objective() (param.R): value, gradient gt and
# Hessian Ht over all of theta.  The coefficients are not parameters of l_R:
# their gradient is 0, and their block of Ht is -A with nothing across, so
# that the inverse of the information gives A^-1, the covariance of the GLS
# estimates (as lme4 reports for REML fits), beside that of the variance
# parameters.  The routes keep the coefficients inactive (reml_active()),
# and every evaluation returns theta with the coefficients at beta_hat.
reml_objective <- function(ev, lay, theta0) {
  nsing <- 0L
  ib <- lay$beta
  free <- !lay$par$fixed[ib]
  it <- setdiff(seq_len(lay$P), ib)
  bp <- theta0[ib]                         # the last GLS estimate
  eval_theta <- function(theta, what) {
    beta <- lay_beta(theta, lay)
    beta[free] <- bp[free]
    r <- reml_eval(ev, beta, lay_sigma(theta, lay), as.integer(what), free)
    if (isTRUE(r$singular) || !is.finite(r$value)) {
      nsing <<- nsing + 1L
      return(list(value = -Inf, singular = TRUE))
    }
    bp <<- as.vector(r$beta)
    th <- theta
    th[ib] <- bp
    out <- list(value = r$value, theta = th, singular = FALSE)
    if (what >= 1L) {
      out$gt <- numeric(lay$P)
      out$gt[it] <- r$gradient
    }
    if (what >= 2L) {
      Ht <- matrix(0, lay$P, lay$P)
      Ht[it, it] <- r$hessian
      Ht[ib[free], ib[free]] <- -r$A
      out$Ht <- Ht
    }
    out
  }
  theta_fn <- function(check = NULL) function(psi, what) {
    if (!is.null(check) && !check(psi)) return(list(value = -Inf, infeasible = TRUE))
    r <- eval_theta(psi, what)
    r$g <- r$gt; r$H <- r$Ht
    if (is.null(r$theta)) r$theta <- psi
    r
  }
  list(eval_theta = eval_theta, theta_fn = theta_fn, nsingular = function() nsing,
       profiled = seq_len(lay$P) %in% ib)
}

# The shift of the log-likelihood from the rescaled units to those of the
# data under REML: besides the Jacobian of the traits' rescaling (-sum n log
# s_t), log det A changes by the rescaling of the estimated coefficients,
# beta[c, t] = D beta_scaled: + sum log D over them.
reml_llshift <- function(sc, lay) {
  free <- !lay$par$fixed[lay$beta]
  sc$llshift + sum(log(sc$D[lay$beta][free]))
}

# TRUE for a fit by REML.
is_reml <- function(fit) isTRUE(fit$REML)

# The name of what logLik() of a fit is.
loglik_label <- function(fit)
  if (is_reml(fit)) "restricted log-likelihood (REML)" else "log-likelihood"

# A quantity whose profile the restricted likelihood does not give: a
# coefficient of a REML fit (l_R has the coefficients profiled out, and
# holding one changes the fixed effects, whose restricted likelihoods do not
# compare).  Its interval is the Wald interval from A^-1.
reml_wald <- function(fit, q)
  is_reml(fit) && identical(q$kind, "theta") && identical(param_kind(fit)[q$pos], "coef")

# The refusal of a refit of a REML fit with coefficients held that it
# estimates (a profile of a coefficient, drop1()): the restricted
# likelihoods of different fixed effects are not comparable.
reml_refit_check <- function(fit, fixed) {
  if (!is_reml(fit) || is.null(fixed)) return(invisible())
  lay <- fit_layout(fit)
  coef <- lay$par$name[lay$par$kind == "coef" & !lay$par$fixed]
  hit <- intersect(names(unlist(fixed)), coef)
  if (length(hit))
    stop(sprintf("holding %s changes the fixed effects of a REML fit, whose restricted likelihoods are not comparable across fixed effects; refit with REML = FALSE (maximum likelihood) to compare such models, or use Wald intervals for coefficients",
                 paste(sQuote(hit, FALSE), collapse = ", ")), call. = FALSE)
  invisible()
}
