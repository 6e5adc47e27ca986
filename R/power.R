# The power of the likelihood-ratio test of a variance component in a twin
# design (ACE, ADE, AE, CE), from the noncentrality of the expected data or
# by simulation, with the 50:50 mixture null distribution of a component
# tested at its bound.

#' Power of the test of a variance component in a twin study
#'
#' The power of the likelihood-ratio test of a component at zero (C in the
#' ACE model, D in the ADE model, A in the AE model, ...) for given true
#' components, numbers of MZ and DZ pairs and significance level; or, with
#' \code{power}, the numbers of pairs needed.
#'
#' @section The noncentrality method (\code{method = "ncp"}):
#' The full model and the model without the component tested are fitted to
#' the exact expected covariance matrices of the MZ and DZ pairs (\code{A +
#' C + D + E} on the diagonal, \code{A + C + D} within MZ pairs, \code{A / 2
#' + C + D / 4} within DZ pairs) by minimising the maximum-likelihood
#' discrepancy \code{n_MZ F(S_MZ, Sigma_MZ) + n_DZ F(S_DZ, Sigma_DZ)},
#' \code{F(S, Sigma) = log det Sigma + tr(Sigma^-1 S) - log det S - 2}.  The
#' noncentrality \code{lambda} is the difference of the two minima, that is
#' twice the difference of the expected log-likelihoods at the population
#' values times the numbers of pairs.  The component tested is on the bound
#' of the parameter space under the null, so the statistic's null
#' distribution is the 50:50 mixture of chi-square(0) and chi-square(1)
#' (Self and Liang, 1987): the critical value is \code{qchisq(1 - 2 alpha,
#' 1)} (2.71 for \code{alpha = 0.05}).  Under the alternative the statistic
#' is about \code{max(0, Z)^2} with \code{Z ~ N(sqrt(lambda), 1)}, so the
#' power is \code{pnorm(sqrt(lambda) - sqrt(qchisq(1 - 2 alpha, 1)))}
#' (which is \code{alpha} at \code{lambda = 0}).  \code{lambda} grows in
#' proportion to the numbers of pairs, so the numbers for a given power
#' follow from it directly.
#'
#' @section Simulation (\code{method = "simulation"}):
#' \code{nsim} data sets drawn with \code{\link{simTwins}}, each fitted with
#' and without the component (\code{\link{kinFit}}); the power is the share
#' of statistics above the same critical value, with its Monte Carlo
#' standard error.  Each data set has its own random-number stream derived
#' from \code{seed} (see \code{\link{kinBoot}}), and the data sets are
#' mapped over the session's \code{future} plan, so the result does not
#' depend on the plan.
#'
#' @param A,C,E,D the true variance components (numbers, \code{E > 0}).
#' @param nMZ,nDZ numbers of MZ and DZ pairs; with \code{power}, only their
#'   ratio counts (1:1 when both are missing).
#' @param model the full model: \code{"ACE"} (the default unless \code{D >
#'   0}), \code{"ADE"}, \code{"AE"} or \code{"CE"}.
#' @param test the component tested; by default C (ACE), D (ADE), A (AE) or
#'   C (CE).
#' @param alpha the significance level.
#' @param power optional target power: the numbers of pairs needed are
#'   returned instead.
#' @param method \code{"ncp"} or \code{"simulation"}.
#' @param nsim,seed,cl for the simulation: the number of data sets, the seed
#'   of their streams, and (deprecated, see \code{\link{kinBoot}}) a
#'   \code{parallel} cluster.
#' @return An object of class \code{"twinPower"}: a list with \code{power},
#'   \code{ncp} (the noncentrality, for the method "ncp"), \code{crit} (the
#'   critical value), \code{nMZ}, \code{nDZ}, \code{alpha}, \code{model},
#'   \code{test}, \code{method}, and for a simulation \code{se},
#'   \code{nsim} and \code{failed} (data sets whose fits failed).
#' @references
#' Self, S. G. and Liang, K.-Y. (1987) Asymptotic properties of maximum
#' likelihood estimators and likelihood ratio tests under nonstandard
#' conditions.  \emph{Journal of the American Statistical Association}
#' \bold{82}, 605--610.
#'
#' Visscher, P. M. (2004) Power of the classical twin design revisited.
#' \emph{Twin Research} \bold{7}, 505--512.
#' @seealso \code{\link{anova.kinFit}} for the same test on data.
#' @examples
#' # power to detect C = 0.2 with A = 0.4 and 500 + 500 pairs
#' twinPower(A = 0.4, C = 0.2, E = 0.4, nMZ = 500, nDZ = 500)
#' # pairs needed for 80% power, twice as many DZ as MZ pairs
#' twinPower(A = 0.4, C = 0.2, E = 0.4, nMZ = 1, nDZ = 2, power = 0.8)
#' # dominance in an ADE model
#' twinPower(A = 0.3, D = 0.2, E = 0.5, nMZ = 1000, nDZ = 1000)
#' @export
twinPower <- function(A, C = 0, E, D = 0, nMZ = NULL, nDZ = NULL, model = NULL, test = NULL,
                      alpha = 0.05, power = NULL, method = c("ncp", "simulation"),
                      nsim = 1000, seed = NULL, cl = NULL) {
  method <- match.arg(method)
  for (nm in c("A", "C", "D", "E")) {
    v <- get(nm)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 0)
      stop(sprintf("'%s' must be one variance >= 0, not %s", nm, show_value(v)), call. = FALSE)
  }
  if (!(E > 0)) stop("'E' must be > 0: without unique variance the twins' covariance matrices are singular",
                     call. = FALSE)
  comp <- c(A = A, C = C, D = D, E = E)
  if (is.null(model)) model <- if (D > 0) "ADE" else "ACE"
  if (!is.character(model) || length(model) != 1L || !model %in% c("ACE", "ADE", "AE", "CE"))
    stop("'model' must be \"ACE\", \"ADE\", \"AE\" or \"CE\"", call. = FALSE)
  comps <- strsplit(model, "")[[1L]]
  if (is.null(test)) test <- switch(model, ACE = "C", ADE = "D", AE = "A", CE = "C")
  if (!is.character(test) || length(test) != 1L || !test %in% setdiff(comps, "E"))
    stop(sprintf("'test' must be one component of the %s model other than E (%s)", model,
                 paste(setdiff(comps, "E"), collapse = ", ")), call. = FALSE)
  if (!is.numeric(alpha) || length(alpha) != 1L || !(alpha > 0 && alpha < 0.5))
    stop(sprintf("'alpha' must be one number between 0 and 0.5, not %s", show_value(alpha)),
         call. = FALSE)
  if (!is.null(power) && (!is.numeric(power) || length(power) != 1L ||
                          !(power > alpha && power < 1)))
    stop(sprintf("'power' must be one number between alpha (%g) and 1, not %s", alpha,
                 show_value(power)), call. = FALSE)
  pairs <- twin_pairs(nMZ, nDZ, !is.null(power))
  crit <- stats::qchisq(1 - 2 * alpha, 1)
  out <- list(model = model, test = test, alpha = alpha, crit = crit, method = method,
              components = comp)
  if (method == "ncp" || !is.null(power)) {
    lam1 <- twin_ncp(comp, comps, test, pairs[1L], pairs[2L])
    if (!is.null(power)) {
      if (!(lam1 > 0))
        stop(sprintf("the true %s model has no %s to detect: no number of pairs gives power %g",
                     paste(names(comp)[comp > 0], collapse = ""), test, power), call. = FALSE)
      # lambda is proportional to the numbers of pairs
      need <- (sqrt(crit) + stats::qnorm(power))^2 / lam1
      pairs <- ceiling(need * pairs)
      lam1 <- twin_ncp(comp, comps, test, pairs[1L], pairs[2L])
    }
    out$ncp <- lam1
    out$power <- stats::pnorm(sqrt(lam1) - sqrt(crit))
  }
  out$nMZ <- as.integer(pairs[1L]); out$nDZ <- as.integer(pairs[2L])
  if (method == "simulation") {
    nsim <- whole_number(nsim, "nsim", .Machine$integer.max)
    if (nsim < 1) stop("'nsim' must be at least 1", call. = FALSE)
    restore <- cl_plan(cl, "twinPower()")
    on.exit(restore(), add = TRUE)
    stat <- unlist(kin_map(seq_len(nsim), power_replicate,
                           shared = list(comp = comp, comps = comps, test = test,
                                         nMZ = out$nMZ, nDZ = out$nDZ),
                           seed = if (is.null(seed)) TRUE else seed))
    ok <- is.finite(stat)
    out$statistics <- stat
    out$power <- mean(stat[ok] > crit)
    out$se <- sqrt(out$power * (1 - out$power) / sum(ok))
    out$nsim <- nsim
    out$failed <- sum(!ok)
  }
  structure(out, class = "twinPower")
}

# Numbers of MZ and DZ pairs, or only their ratio (`ratio`).
twin_pairs <- function(nMZ, nDZ, ratio) {
  if (ratio && is.null(nMZ) && is.null(nDZ)) return(c(1, 1))
  if (is.null(nMZ) || is.null(nDZ))
    stop(if (ratio) "give both 'nMZ' and 'nDZ' (their ratio) or neither (1:1)" else
      "'nMZ' and 'nDZ' are needed (or 'power', for the numbers of pairs it takes)", call. = FALSE)
  n <- c(nMZ, nDZ)
  if (!is.numeric(n) || length(n) != 2L || any(!is.finite(n)) || any(n < 0) || sum(n) <= 0 ||
      (!ratio && any(n != round(n))))
    stop(sprintf("'nMZ' and 'nDZ' must be whole numbers >= 0, not both 0; found %s and %s",
                 show_value(nMZ), show_value(nDZ)), call. = FALSE)
  as.numeric(n)
}

# Expected covariance matrices of an MZ and a DZ pair.
twin_cov <- function(comp) {
  V <- sum(comp)
  mz <- comp[["A"]] + comp[["C"]] + comp[["D"]]
  dz <- comp[["A"]] / 2 + comp[["C"]] + comp[["D"]] / 4
  list(MZ = matrix(c(V, mz, mz, V), 2L), DZ = matrix(c(V, dz, dz, V), 2L))
}

# The minimum over the components `comps` (>= 0) of the discrepancy
# n_MZ F(S_MZ, Sigma_MZ) + n_DZ F(S_DZ, Sigma_DZ), by the package's Newton
# core on -1/2 of it (its gradient and Hessian are closed forms: Sigma is
# linear in the components).
twin_discrepancy_min <- function(S, comps, nMZ, nDZ) {
  K <- list(A = list(MZ = matrix(1, 2, 2), DZ = matrix(c(1, 0.5, 0.5, 1), 2L)),
            C = list(MZ = matrix(1, 2, 2), DZ = matrix(1, 2, 2)),
            D = list(MZ = matrix(1, 2, 2), DZ = matrix(c(1, 0.25, 0.25, 1), 2L)),
            E = list(MZ = diag(2), DZ = diag(2)))[comps]
  w <- c(MZ = nMZ, DZ = nDZ)
  fn <- function(x, what) {
    val <- 0; g <- numeric(length(x)); H <- matrix(0, length(x), length(x))
    for (z in c("MZ", "DZ")) {
      if (w[[z]] == 0) next
      Sig <- Reduce(`+`, Map(function(k, v) v * k[[z]], K, x))
      ch <- tryCatch(chol(Sig), error = function(e) NULL)
      if (is.null(ch)) return(list(value = -Inf, infeasible = TRUE))
      Si <- chol2inv(ch)
      val <- val + w[[z]] * (2 * sum(log(diag(ch))) + sum(Si * S[[z]]) -
                               as.numeric(determinant(S[[z]])$modulus) - 2)
      if (what >= 1L) {
        P <- lapply(K, function(k) Si %*% k[[z]])
        Q <- Si %*% S[[z]]
        for (a in seq_along(x)) {
          g[a] <- g[a] + w[[z]] * (sum(diag(P[[a]])) - sum(diag(P[[a]] %*% Q)))
          for (b in seq_len(a)) {
            h <- -sum(diag(P[[a]] %*% P[[b]])) + 2 * sum(diag(P[[a]] %*% P[[b]] %*% Q))
            H[a, b] <- H[a, b] + w[[z]] * h
            H[b, a] <- H[a, b]
          }
        }
      }
    }
    # the Newton core asks for the derivatives again where they are NULL
    list(value = -val / 2, g = if (what >= 1L) -g / 2, H = if (what >= 2L) -H / 2)
  }
  # a start with every component positive: the total split equally
  x0 <- rep(S$MZ[1L, 1L] / length(comps), length(comps))
  r <- newton_core(x0, fn, rep(0, length(comps)), rep(Inf, length(comps)),
                   rep(TRUE, length(comps)), kinControl(tol = 1e-14, maxit = 500L))
  -2 * r$value
}

# The noncentrality of the test of `test` in the model `comps` for the true
# components `comp` and the numbers of pairs.
twin_ncp <- function(comp, comps, test, nMZ, nDZ) {
  S <- twin_cov(comp)
  full <- twin_discrepancy_min(S, comps, nMZ, nDZ)
  null <- twin_discrepancy_min(S, setdiff(comps, test), nMZ, nDZ)
  max(0, null - full)
}

# One simulated data set: the likelihood-ratio statistic of the test, or NA
# when a fit fails.
power_replicate <- function(task, shared) {
  cp <- shared$comp
  tw <- simTwins(nMZ = shared$nMZ, nDZ = shared$nDZ, A = cp[["A"]], C = cp[["C"]],
                 E = cp[["E"]], D = if (cp[["D"]] > 0) cp[["D"]])
  r <- tryCatch(suppressWarnings({
    kd <- kinData(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                  components = shared$comps)
    full <- kinFit(kd)
    st <- full$coefficients
    st[[shared$test]] <- 0
    null <- kinFit(kd, fixed = stats::setNames(0, shared$test), start = st)
    if (!full$converged || !null$converged) NA_real_ else max(0, 2 * (full$loglik - null$loglik))
  }), error = function(e) NA_real_)
  r
}

#' @export
print.twinPower <- function(x, digits = 3L, ...) {
  cp <- x$components
  truth <- paste(sprintf("%s = %g", names(cp)[cp > 0 | names(cp) %in% c("A", "E")],
                         cp[cp > 0 | names(cp) %in% c("A", "E")]), collapse = ", ")
  cat(sprintf("Power of the likelihood-ratio test of %s = 0 in the %s model (%s)\n", x$test,
              x$model, truth))
  cat(sprintf("%d MZ and %d DZ pairs, alpha %g: power %s", x$nMZ, x$nDZ, x$alpha,
              format(x$power, digits = digits)))
  if (!is.null(x$se)) cat(sprintf(" (Monte Carlo SE %s, %d data sets%s)",
                                  format(x$se, digits = 2L), x$nsim,
                                  if (x$failed) sprintf(", %d failed", x$failed) else ""))
  cat("\n")
  cat(sprintf("critical value %s (50:50 mixture of chi-square(0) and chi-square(1))%s\n",
              format(x$crit, digits = 4L),
              if (!is.null(x$ncp)) sprintf(", noncentrality %s", format(x$ncp, digits = 4L)) else ""))
  invisible(x)
}
