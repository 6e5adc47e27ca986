# Profile likelihoods of a fit: Wald and profile-likelihood intervals
# (confint) and profiles over a grid (profile).
#
# Profiles are constrained refits.  A coefficient or a component is held at a
# value through kin_refit(fit, fixed =).  A derived quantity is held through
# a reparametrisation psi -> theta in which it is one coordinate of psi and
# every bound of the model is a box in psi: the diagonal of every Sigma_j of
# one trait as total variance x proportions, the proportions split by
# stick-breaking; the off-diagonals through canonical partial correlations,
# so that each Sigma_j stays positive semi-definite under box bounds.

# ---------------------------------------------------------------------------
# Reparametrisations for profiles of derived quantities

# Stick-breaking: k weights on the simplex from k - 1 coordinates in [0, 1].
stick_weights <- function(u) {
  k <- length(u) + 1L
  w <- numeric(k); rest <- 1
  for (i in seq_along(u)) { w[i] <- rest * u[i]; rest <- rest * (1 - u[i]) }
  w[k] <- rest
  w
}

stick_coords <- function(w) {
  k <- length(w)
  if (k < 2L) return(numeric(0))
  w <- pmax(w, 0); w <- w / sum(w)
  u <- numeric(k - 1L); rest <- 1
  for (i in seq_len(k - 1L)) {
    u[i] <- if (rest > 1e-300) min(1, w[i] / rest) else 0
    rest <- rest - w[i]
  }
  u
}

# Correlation matrix from canonical partial correlations z (the strict lower
# triangle, column-major) and back.  |z| <= 1 gives every positive
# semi-definite correlation matrix, and z[1] is the correlation of the first
# two variables.
cpc_cor <- function(z, T) {
  if (T == 2L) return(matrix(c(1, z, z, 1), 2L, 2L))
  L <- matrix(0, T, T); L[1L, 1L] <- 1
  k <- 0L
  # z runs down the columns of the strict lower triangle: element (i, j) is
  # z[k] with k counting (2,1), (3,1), ..., (T,1), (3,2), ...
  col0 <- c(0L, cumsum(T - seq_len(T - 1L)))
  for (i in 2:T) {
    rest <- 1
    for (j in seq_len(i - 1L)) {
      l <- z[col0[j] + i - j] * sqrt(if (rest > 0) rest else 0)
      L[i, j] <- l
      rest <- rest - l * l
    }
    L[i, i] <- sqrt(if (rest > 0) rest else 0)
  }
  R <- tcrossprod(L)
  R[seq.int(1L, T * T, T + 1L)] <- 1
  R
}

cor_cpc <- function(R) {
  T <- nrow(R)
  if (T < 2L) return(numeric(0))
  # a rank-deficient matrix has no Cholesky factor; a little ridge keeps the
  # coordinates within their box and moves the correlations by ~1e-9
  L <- NULL; eps <- 0
  while (is.null(L)) {
    L <- tryCatch(t(chol((1 - eps) * R + eps * diag(T))), error = function(e) NULL)
    eps <- if (eps == 0) 1e-9 else eps * 10
  }
  Z <- matrix(0, T, T)
  for (i in seq_len(T)[-1L]) {
    rest <- 1
    for (j in seq_len(i - 1L)) {
      Z[i, j] <- if (rest > 1e-300) max(-1, min(1, L[i, j] / sqrt(rest))) else 0
      rest <- rest - L[i, j]^2
    }
  }
  Z[lower.tri(Z)]
}

# Build the map psi -> theta for a profile of the proportion q (kind "prop")
# or the correlation q (kind "cor").  Returns list(phi, psi0, lower, upper,
# names, index = the coordinate of psi that is the quantity, inverse =
# theta -> psi).
profile_map <- function(fit, q) {
  if (!is.null(fit_layout(fit)$map)) return(group_profile_map(fit, q))
  m <- profile_setup(fit, q)
  m <- c(m, profile_psi(m))
  inverse <- profile_inverse(m)
  list(phi = profile_phi(m), psi0 = stats::setNames(inverse(m$th0), m$nm),
       lower = stats::setNames(m$lo, m$nm), upper = stats::setNames(m$up, m$nm), names = m$nm,
       index = m$index, inverse = inverse)
}

# The profile of the proportion or correlation q: the positions the map
# reads, the components of the proportion (S) and of the rest (R), and the
# components whose covariances go through partial correlations; refused
# where fixed values leave no such map.
profile_setup <- function(fit, q) {
  lay <- fit_layout(fit)
  T <- lay$T; p <- lay$p; J <- lay$J
  comps <- lay$components; b <- bounded(fit)
  th0 <- fit$coefficients
  P <- length(th0)
  fx <- param_fixed(fit)
  # positions precomputed: phi runs hundreds of times per refit iteration
  # (the fitter differentiates it numerically)
  DP <- matrix(lay$pos[cbind(rep(seq_len(J), T), rep(seq_len(T), each = J),
                             rep(seq_len(T), each = J))], J, T)

  Sset <- Rset <- integer(0)
  # the trait whose diagonal is written as total x proportions
  tp <- if (q$kind == "prop") q$trait else 0L
  if (tp) {
    fxd <- vapply(seq_len(J), function(j) fx[DP[j, tp]], logical(1))
    if (any(fxd & th0[DP[, tp]] != 0))
      stop(sprintf("a profile of %s is not available while a component of that trait is fixed at a value other than 0; use method = \"Wald\"",
                   q$name), call. = FALSE)
    live <- which(!fxd)
    Sset <- live[comps[live] %in% q$S]
    Rset <- live[!comps[live] %in% q$S]
    if (!length(Sset)) stop(sprintf("%s is fixed at 0", q$name), call. = FALSE)
    if (!length(Rset))
      stop(sprintf("%s is 1 by definition (it covers every component)", q$name), call. = FALSE)
    # E last among the others, so that its stick coordinate is not near 1
    Rset <- Rset[order(comps[Rset] == "E")]
  }
  # components whose off-diagonals go through partial correlations
  use_cpc <- vapply(seq_len(J), function(j)
    T >= 2L && b && !any(fx[lay_offdiag(lay, j)]), logical(1))
  if (q$kind == "cor" && !use_cpc[q$j]) {
    if (b) stop(sprintf("a profile of %s is not available while a covariance of that component is fixed; use method = \"Wald\"",
                        q$name), call. = FALSE)
  }
  list(fit = fit, q = q, lay = lay, T = T, p = p, J = J, comps = comps, b = b, th0 = th0, P = P,
       fx = fx, DP = DP, tp = tp, Sset = Sset, Rset = Rset, use_cpc = use_cpc)
}

# The coordinates psi of the map: the coefficients; per trait its variances,
# or for the proportion's trait the total, the proportion and the
# stick-breaking coordinates within S and R; per component its covariances
# or partial correlations.  Names, boxes and where each block starts.
profile_psi <- function(m) with(m, {
  nm <- character(0); lo <- numeric(0); up <- numeric(0)
  add <- function(n, l, u) { nm <<- c(nm, n); lo <<- c(lo, l); up <<- c(up, u) }
  for (k in seq_len(p * T)) add(names(th0)[k], -Inf, Inf)
  blk <- list()
  for (t in seq_len(T)) {
    if (t == tp) {
      s0 <- length(nm)
      add("total", 0, Inf)
      add(q$name, if (b) 0 else -Inf, if (b) 1 else Inf)
      nS <- length(Sset) - 1L; nR <- length(Rset) - 1L
      for (i in seq_len(nS)) add(paste0("w", i, ":", comps[Sset[i]]), if (b) 0 else -Inf, if (b) 1 else Inf)
      for (i in seq_len(nR)) add(paste0("v", i, ":", comps[Rset[i]]), if (b) 0 else -Inf, if (b) 1 else Inf)
      blk$prop <- list(at = s0, nS = nS, nR = nR)
    } else {
      for (j in seq_len(J)) {
        k <- DP[j, t]
        add(names(th0)[k], if (b) 0 else -Inf, Inf)
      }
    }
  }
  offs <- list()
  if (T >= 2L) for (j in seq_len(J)) {
    if (use_cpc[j]) {
      # the correlation profiled comes first, as the first partial correlation
      o <- if (q$kind == "cor" && j == q$j) c(q$s, q$t, setdiff(seq_len(T), c(q$s, q$t))) else
        seq_len(T)
      zi <- which(lower.tri(diag(T)), arr.ind = TRUE)
      zi <- zi[order(zi[, 2L], zi[, 1L]), , drop = FALSE]
      zn <- paste0("z:", comps[j], "[", fit_traits(fit)[o[zi[, 1L]]], ",", fit_traits(fit)[o[zi[, 2L]]], "]")
      if (q$kind == "cor" && j == q$j) zn[1L] <- q$name
      ut <- which(upper.tri(diag(T)), arr.ind = TRUE)
      offs[[j]] <- list(cpc = TRUE, at = length(nm), n = length(zn), order = o, offidx = ut,
                        offpos = lay$pos[cbind(j, ut)])
      for (z in zn) add(z, -1, 1)
    } else {
      pos <- lay_offdiag(lay, j)
      offs[[j]] <- list(cpc = FALSE, at = length(nm), pos = pos)
      for (k in pos) {
        if (q$kind == "cor" && j == q$j && k == lay_pos(lay, j, q$s, q$t))
          add(q$name, -Inf, Inf) else add(names(th0)[k], -Inf, Inf)
      }
    }
  }
  index <- match(q$name, nm)
  keepvar <- fx & param_kind(fit) == "var"
  Spos <- if (tp) DP[Sset, tp] else integer(0)
  Rpos <- if (tp) DP[Rset, tp] else integer(0)
  list(nm = nm, lo = lo, up = up, blk = blk, offs = offs, index = index, keepvar = keepvar,
       Spos = Spos, Rpos = Rpos)
})

# theta from psi: phi runs hundreds of times per refit iteration (the
# fitter differentiates it numerically), so it reads precomputed positions.
profile_phi <- function(m) with(m, function(psi) {
  th <- numeric(P)
  th[seq_len(p * T)] <- psi[seq_len(p * T)]
  i <- p * T
  for (t in seq_len(T)) {
    if (t == tp) {
      a <- blk$prop$at
      tot <- psi[a + 1L]; h <- psi[a + 2L]
      us <- psi[a + 2L + seq_len(blk$prop$nS)]
      ur <- psi[a + 2L + blk$prop$nS + seq_len(blk$prop$nR)]
      th[DP[, t]] <- 0
      if (b) {
        th[Spos] <- tot * h * stick_weights(us)
        th[Rpos] <- tot * (1 - h) * stick_weights(ur)
      } else {
        # unbounded: each component but the last of its group as a
        # fraction of the total, the last takes the rest of its group;
        # linear in psi, so a group whose sum passes through zero is fine
        th[Spos] <- tot * c(us, h - sum(us))
        th[Rpos] <- tot * c(ur, 1 - h - sum(ur))
      }
      i <- a + 2L + blk$prop$nS + blk$prop$nR
    } else {
      th[DP[, t]] <- psi[i + seq_len(J)]
      i <- i + J
    }
  }
  # fixed diagonals other than those of the proportion's trait
  th[keepvar] <- th0[keepvar]
  if (T >= 2L) for (j in seq_len(J)) {
    of <- offs[[j]]
    if (of$cpc) {
      z <- psi[of$at + seq_len(of$n)]
      o <- of$order
      R <- matrix(0, T, T); R[o, o] <- cpc_cor(z, T)
      sd <- sqrt(pmax(th[DP[j, ]], 0))
      th[of$offpos] <- (R * tcrossprod(sd))[of$offidx]
    } else {
      th[of$pos] <- psi[of$at + seq_along(of$pos)]
      if (q$kind == "cor" && j == q$j) {
        k <- lay_pos(lay, j, q$s, q$t)
        th[k] <- psi[index] * sqrt(max(0, th[DP[j, q$s]]) * max(0, th[DP[j, q$t]]))
      }
    }
  }
  th[fx] <- th0[fx]
  names(th) <- names(th0)
  th
})

# psi from theta, within the boxes of psi.
profile_inverse <- function(m) with(m, function(th) {
  psi <- numeric(length(nm))
  psi[seq_len(p * T)] <- th[seq_len(p * T)]
  i <- p * T
  for (t in seq_len(T)) {
    if (t == tp) {
      a <- blk$prop$at
      dS <- th[DP[Sset, t]]
      dR <- th[DP[Rset, t]]
      tot <- sum(dS) + sum(dR)
      psi[a + 1L] <- tot
      psi[a + 2L] <- sum(dS) / tot
      frac <- function(d) {
        s <- sum(d)
        if (b) stick_coords(if (s > 0) d / s else rep(1 / length(d), length(d)))
        else (d / tot)[-length(d)]
      }
      psi[a + 2L + seq_len(blk$prop$nS)] <- frac(dS)
      psi[a + 2L + blk$prop$nS + seq_len(blk$prop$nR)] <- frac(dR)
      i <- a + 2L + blk$prop$nS + blk$prop$nR
    } else {
      for (j in seq_len(J)) { i <- i + 1L; psi[i] <- th[DP[j, t]] }
    }
  }
  if (T >= 2L) for (j in seq_len(J)) {
    of <- offs[[j]]
    if (of$cpc) {
      S <- matrix(th[lay$full[[j]]], T, T)
      sd <- sqrt(pmax(diag(S), 0))
      R <- diag(T)
      for (s in seq_len(T)) for (t in seq_len(T))
        if (s != t) R[s, t] <- if (sd[s] > 0 && sd[t] > 0) S[s, t] / (sd[s] * sd[t]) else 0
      o <- of$order
      psi[of$at + seq_len(of$n)] <- cor_cpc(R[o, o, drop = FALSE])
    } else {
      psi[of$at + seq_along(of$pos)] <- th[of$pos]
      if (q$kind == "cor" && j == q$j) {
        v <- cor_value(fit, th, j, q$s, q$t)$value
        psi[index] <- if (is.na(v)) 0 else v
      }
    }
  }
  pmin(pmax(psi, lo), up)
})

# ---------------------------------------------------------------------------
# Constrained refits

# The log-likelihood with quantity q held at v, and the estimates there
# (theta).  start: theta to warm-start from.  Failure of the refit (no
# feasible point) counts as -Inf: the value is outside any interval.
profile_point <- function(fit, q, v, start = NULL) {
  fx <- param_fixed(fit)
  th <- if (is.null(start)) fit$coefficients else start
  res <- tryCatch(suppressWarnings({
    if (q$kind == "theta") {
      fixed <- c(fit$coefficients[fx], stats::setNames(v, q$name))
      fixed <- fixed[!duplicated(names(fixed), fromLast = TRUE)]
      th <- feasible_start(fit, th, q$pos, v)
      kin_refit(fit, fixed = fixed, start = th)
    } else {
      mp <- profile_map(fit, q)
      psi0 <- mp$inverse(th)
      psi0[mp$index] <- v
      lo <- mp$lower; up <- mp$upper
      lo[mp$index] <- up[mp$index] <- v
      kin_refit(fit, map = list(phi = mp$phi, psi0 = psi0, lower = lo, upper = up,
                            names = mp$names, fixed = mp$index))
    }
  }), error = function(e) NULL)
  if (is.null(res) || !is.finite(res$loglik)) return(list(loglik = -Inf, theta = NULL))
  list(loglik = res$loglik, theta = res$coefficients)
}

# A start with theta[k] = v that keeps every component matrix positive
# semi-definite (bounds = TRUE), so that the refit can begin there.  A
# variance lowered to v: the congruence D Sigma D with D = sqrt(v / old) in
# that row scales its covariances along and stays PSD.  A covariance set to
# v: the diagonal of its matrix is raised by the most negative eigenvalue
# that the change causes (plus a margin).
feasible_start <- function(fit, th, k, v) {
  if (!is.null(fit_layout(fit)$map)) return(mapped_feasible_start(fit, th, k, v))
  kind <- param_kind(fit)
  T <- fit_ntraits(fit)
  if (!bounded(fit)) { th[k] <- v; return(th) }
  if (T == 1L) {
    th[k] <- v
    th[kind == "var"] <- pmax(th[kind == "var"], 0)
    return(th)
  }
  if (kind[k] == "coef") { th[k] <- v; return(th) }
  par <- fit_layout(fit)$par
  j <- par$component[k]; a <- par$trait[k]; b <- par$trait2[k]
  S <- sigma_matrix(fit, j, th)
  if (a == b) {
    old <- S[a, a]
    f <- if (old > 0) sqrt(max(v, 0) / old) else 0
    S[a, ] <- S[a, ] * f; S[, a] <- S[, a] * f
    S[a, a] <- v
  } else {
    S[a, b] <- S[b, a] <- v
    ev <- min(eigen(S, symmetric = TRUE, only.values = TRUE)$values)
    if (ev < 0) {
      mu <- -ev * 1.05 + 1e-8 * max(abs(diag(S)), 1e-300)
      diag(S) <- diag(S) + mu
    }
  }
  th[fit_layout(fit)$sigma[[j]]] <- S[fit_layout(fit)$vi]
  th[k] <- v
  th
}

# One end of a profile interval.  f(v) gives list(loglik, theta); the end is
# where the signed root zeta(v) = sqrt(2 (ll0 - ll(v))) reaches zcrit.
# zeta is close to linear in v, so a secant in zeta needs few refits; each
# refit starts from the estimates of the nearest point already evaluated.
# Returns the end, whether it is a bound of the parameter space, and the
# points evaluated.
profile_end <- function(f, est, ll0, dir, zcrit, step, bound, tol = 1e-5, maxit = 30L) {
  pts <- data.frame(value = est, loglik = ll0)
  zeta <- function(ll) if (is.finite(ll)) sqrt(max(0, 2 * (ll0 - ll))) else Inf
  if (dir * (bound - est) <= 0)
    return(list(value = bound, boundary = TRUE, points = pts))
  v_in <- est; z_in <- 0; start <- NULL
  v <- est + dir * step
  if (dir * (v - bound) > 0) v <- bound
  v_out <- NA; z_out <- NA
  for (it in seq_len(maxit)) {
    r <- f(v, start)
    pts <- rbind(pts, data.frame(value = v, loglik = r$loglik))
    z <- zeta(r$loglik)
    if (z < zcrit) {
      v_in <- v; z_in <- z; start <- r$theta
      if (v == bound) return(list(value = bound, boundary = TRUE, points = pts))
    } else {
      v_out <- v; z_out <- z
    }
    if (abs(z - zcrit) < tol * zcrit) return(list(value = v, boundary = FALSE, points = pts))
    if (is.na(v_out)) {
      # not yet bracketed: extrapolate the secant through the estimate
      # (zeta = 0 there), overshooting a little to bracket the end
      slope <- if (z_in > 0) z_in / abs(v_in - est) else NA
      vn <- if (is.finite(slope) && slope > 0) est + dir * 1.05 * zcrit / slope else
        est + dir * 4 * abs(v_in - est)
      if (dir * (vn - v_in) <= 0) vn <- v_in + dir * abs(v_in - est)
      if (dir * (vn - bound) > 0) vn <- bound
      v <- vn
    } else {
      # bracketed: secant on zeta between the two sides, bisection when the
      # secant falls outside the bracket or zeta is infinite (failed refit)
      # the two latest finite points make the secant (superlinear); the
      # bracket only guards it
      fin <- which(is.finite(pts$loglik))
      fin <- utils::tail(fin, 2L)
      va <- pts$value[fin[1L]]; vb <- pts$value[fin[2L]]
      za <- zeta(pts$loglik[fin[1L]]); zb <- zeta(pts$loglik[fin[2L]])
      vn <- if (length(fin) == 2L && zb != za) vb + (zcrit - zb) * (vb - va) / (zb - za) else NA
      lo <- min(v_in, v_out); hi <- max(v_in, v_out)
      if (!is.finite(vn) || vn <= lo || vn >= hi) vn <- (v_in + v_out) / 2
      if (abs(v_out - v_in) < 1e-10 * max(1, abs(est)))
        return(list(value = (v_in + v_out) / 2, boundary = FALSE, points = pts))
      v <- vn
    }
  }
  warning(sprintf("the profile interval end did not settle after %d refits", maxit), call. = FALSE)
  list(value = if (is.na(v_out)) v_in else (v_in + v_out) / 2, boundary = FALSE, points = pts)
}

# A first step from the estimate: the Wald half-width where there is one,
# else a tenth of the natural scale of the quantity.
first_step <- function(fit, q, qv, zcrit) {
  if (is.finite(qv$se) && qv$se > 0) return(zcrit * qv$se)
  if (q$kind %in% c("prop", "cor")) return(0.1)
  kind <- param_kind(fit)[q$pos]
  th <- fit$coefficients
  if (kind == "coef") return(max(abs(th[q$pos]) * 0.1, 1e-3))
  v <- th[param_kind(fit) == "var"]
  0.1 * max(sum(v), abs(th[q$pos]), 1e-8)
}

profile_interval <- function(fit, q, level) {
  if (identical(fit$method, "two-step"))
    stop("profile-likelihood intervals need a maximum-likelihood fit; the estimate of a two-step fit is not one: use method = \"Wald\" (sandwich standard errors) or refit with method = \"cholesky\"",
         call. = FALSE)
  if (reml_wald(fit, q))
    stop(sprintf("%s is a coefficient of a REML fit, whose restricted likelihood has the coefficients profiled out: it has no profile; use method = \"Wald\" or refit with REML = FALSE",
                 q$name), call. = FALSE)
  qv <- quantity(fit, q)
  zcrit <- sqrt(stats::qchisq(level, 1))
  if (is.na(qv$value)) return(list(lower = NA_real_, upper = NA_real_, lb = FALSE, ub = FALSE,
                                    points = NULL))
  if (q$kind == "theta" && param_fixed(fit)[q$pos])
    return(list(lower = NA_real_, upper = NA_real_, lb = FALSE, ub = FALSE, points = NULL))
  f <- function(v, start) profile_point(fit, q, v, start)
  step <- first_step(fit, q, qv, zcrit)
  lo <- profile_end(f, qv$value, fit$loglik, -1, zcrit, step, qv$lower)
  hi <- profile_end(f, qv$value, fit$loglik, 1, zcrit, step, qv$upper)
  pts <- rbind(lo$points, hi$points[-1L, , drop = FALSE])
  up <- max(pts$loglik) - fit$loglik
  if (up > 1e-6)
    warning(sprintf("a refit with %s held found a log-likelihood %.3g above that of the fit: the fit is not at the maximum, so this interval is not reliable; refit (e.g. from other start values) first",
                    q$name, up), call. = FALSE)
  list(lower = lo$value, upper = hi$value, lb = lo$boundary, ub = hi$boundary,
       points = pts[order(pts$value), , drop = FALSE])
}

# ---------------------------------------------------------------------------
# Intervals

#' Confidence intervals for coefficients, components, variance proportions
#' and correlations
#'
#' Profile-likelihood or Wald intervals for any parameter of a
#' \code{"kinFit"} and for the quantities derived from it.
#'
#' @section Names of the quantities (\code{parm}):
#' \describe{
#'   \item{coefficients and components}{the names of \code{coef(fit)}: for
#'     one trait the coefficient names and the component names (\code{"A"},
#'     \code{"C"}, \code{"E"}, ...); for several traits
#'     \code{"<trait>:<coefficient>"} and \code{"<component>[<trait>,<trait>]"}
#'     (a variance when the two traits are the same, a covariance
#'     otherwise).}
#'   \item{variance proportions}{\code{"prop:A"}: the proportion
#'     \code{A / (A + C + E)} of the total variance; \code{"prop:A+D"}: the
#'     proportion of a sum of components (broad-sense heritability);
#'     \code{"h2"} is short for \code{"prop:A"}.  With several traits the
#'     trait follows in brackets: \code{"prop:A[bmi]"}, \code{"h2[bmi]"}.}
#'   \item{correlations (several traits)}{\code{"cor:A[bmi,ht]"}: the
#'     correlation of component A between two traits (the genetic correlation;
#'     \code{"cor:E[bmi,ht]"} the unique-environment one).}
#' }
#' The default \code{parm} is all of them.
#'
#' @section Profile intervals:
#' The interval is the set of values at which the log-likelihood maximised
#' with the quantity held there is within \code{qchisq(level, 1) / 2} of the
#' maximum.  Each end is found by a secant search on the signed root of the
#' likelihood-ratio statistic, with warm-started refits (usually three to
#' six per end).  A coefficient or component is held through
#' \code{fixed =}; a proportion by refitting the components of its trait as
#' total variance times proportions (the proportions split by
#' stick-breaking), a correlation through the canonical partial correlations
#' of its component matrix, so that the bounds of the model stay simple
#' bounds in the new parameters.  An end that reaches a bound of the
#' parameter space (0 for a variance or proportion, 1 for a proportion,
#' \eqn{\pm 1}{+-1} for a correlation, with \code{bounds = TRUE}) is reported
#' at the bound and marked as such: the likelihood does not drop far enough
#' on that side.
#'
#' @section Wald intervals:
#' Estimate \eqn{\pm}{+-} \code{qnorm((1 + level) / 2)} standard errors, with
#' the standard errors of \code{vcov(fit)} and, for derived quantities, the
#' delta method over the estimated parameters.  Where no standard error
#' exists (a parameter fixed or held at a bound, a quantity that depends on
#' held parameters only) the interval is \code{NA}.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param parm names of the quantities (see above); default all.
#' @param level the confidence level.
#' @param method \code{"profile"} (the default; for a two-step fit
#'   \code{"Wald"}, its only kind) or \code{"Wald"}.
#' @param ... unused.
#' @return A matrix with one row per quantity and the lower and upper ends,
#'   of class \code{"kinConfint"}, with attributes \code{estimate},
#'   \code{atBound} (a logical matrix: the end is a bound of the parameter
#'   space), \code{method} and \code{level}.  Its print method marks the
#'   ends at a bound.
#' @references
#' Neale, M. C. and Miller, M. B. (1997) The use of likelihood-based
#' confidence intervals in genetic models.  \emph{Behavior Genetics}
#' \bold{27}, 113--120.
#'
#' Venzon, D. J. and Moolgavkar, S. H. (1988) A method for computing
#' profile-likelihood-based confidence intervals.  \emph{Applied Statistics}
#' \bold{37}, 87--94.
#' @seealso \code{\link{heritability}}, \code{\link{profile.kinFit}}.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.1, E = 0.4, seed = 5)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' confint(fit, c("A", "h2"))
#' confint(fit, "h2", method = "Wald")
#' @export
confint.kinFit <- function(object, parm, level = 0.95, method = c("profile", "Wald"), ...) {
  method <- if (missing(method)) default_interval(object) else match.arg(method)
  check_level(level)
  if (missing(parm)) parm <- default_parm(object)
  if (!is.character(parm) || !length(parm) || anyNA(parm))
    stop("'parm' must be names of quantities, e.g. \"A\", \"h2\", \"prop:A+D\"", call. = FALSE)
  qs <- parse_parm(object, parm)
  z <- stats::qnorm((1 + level) / 2)
  est <- numeric(length(qs)); ci <- matrix(NA_real_, length(qs), 2L)
  atb <- matrix(FALSE, length(qs), 2L)
  for (i in seq_along(qs)) {
    qv <- quantity(object, qs[[i]])
    est[i] <- qv$value
    if (method == "Wald" || reml_wald(object, qs[[i]])) {
      ci[i, ] <- qv$value + c(-1, 1) * z * qv$se
    } else {
      pr <- profile_interval(object, qs[[i]], level)
      ci[i, ] <- c(pr$lower, pr$upper)
      atb[i, ] <- c(pr$lb, pr$ub)
    }
  }
  pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(ci) <- list(parm, pct); dimnames(atb) <- dimnames(ci)
  structure(ci, estimate = stats::setNames(est, parm), atBound = atb, method = method,
            level = level, class = c("kinConfint", "matrix"))
}

# Profile intervals, except for a two-step fit: its estimate is not the
# maximum of one likelihood, so its intervals are Wald intervals from the
# sandwich covariance.
default_interval <- function(fit) if (identical(fit$method, "two-step")) "Wald" else "profile"

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop(sprintf("'level' must be one number between 0 and 1; found %s",
                 paste(format(level), collapse = ", ")), call. = FALSE)
}

#' @export
print.kinConfint <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  atb <- attr(x, "atBound")
  m <- unclass(x)
  out <- matrix(formatC(m, digits = digits, format = "g", flag = " "), nrow(m),
                dimnames = dimnames(m))
  out[is.na(m)] <- "NA"
  out[atb] <- paste0(out[atb], " (bound)")
  cat(sprintf("%s intervals, level %g\n", if (attr(x, "method") == "profile")
    "Profile-likelihood" else "Wald", attr(x, "level")))
  print(noquote(out), right = TRUE)
  if (any(atb))
    cat("(bound): the end reaches the boundary of the parameter space; the log-likelihood",
        "\ndoes not fall far enough on that side\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Profiles over a grid

#' Profile log-likelihood of a parameter or derived quantity
#'
#' The log-likelihood maximised with one quantity held at each value of a
#' grid, by warm-started constrained refits (see \code{\link{confint.kinFit}}
#' for the names and the reparametrisations).
#'
#' @param fitted a fit from \code{\link{kinFit}}.
#' @param parm one name, as for \code{\link{confint.kinFit}} (default
#'   \code{"h2"}, or \code{"h2[<first trait>]"} for several traits).
#' @param values the grid; by default 21 points over the 99\% profile
#'   interval widened by a fifth (within the bounds of the quantity).
#' @param level the level of the interval that sets the default grid.
#' @param ... unused.
#' @return A data frame of class \code{"kinProfile"} with columns
#'   \code{value} and \code{loglik}, and attributes \code{parm},
#'   \code{estimate} and \code{loglik} (the maximum).
#' @examples
#' tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.1, E = 0.4, seed = 6)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' pr <- profile(fit, "h2")
#' head(pr)
#' @export
profile.kinFit <- function(fitted, parm, values = NULL, level = 0.99, ...) {
  if (missing(parm)) parm <- if (fit_ntraits(fitted) == 1L) "h2" else
    paste0("h2[", fit_traits(fitted)[1L], "]")
  if (!is.character(parm) || length(parm) != 1L)
    stop("'parm' must be one name", call. = FALSE)
  q <- parse_parm(fitted, parm)[[1L]]
  qv <- quantity(fitted, q)
  if (is.na(qv$value)) stop(sprintf("%s has no estimate", parm), call. = FALSE)
  if (is.null(values)) {
    pr <- profile_interval(fitted, q, level)
    w <- (pr$upper - pr$lower) * 0.1
    values <- seq(max(qv$lower, pr$lower - w), min(qv$upper, pr$upper + w), length.out = 21L)
  }
  if (!is.numeric(values) || !length(values) || anyNA(values))
    stop("'values' must be numbers", call. = FALSE)
  values <- sort(unique(c(values, qv$value)))
  ll <- numeric(length(values))
  i0 <- match(qv$value, values)
  ll[i0] <- fitted$loglik
  # outward from the estimate, each refit warm-started at its neighbour
  for (side in list(rev(seq_len(i0 - 1L)), seq_len(length(values) - i0) + i0)) {
    start <- NULL
    for (i in side) {
      r <- profile_point(fitted, q, values[i], start)
      ll[i] <- r$loglik
      if (!is.null(r$theta)) start <- r$theta
    }
  }
  structure(data.frame(value = values, loglik = ll), parm = parm, estimate = qv$value,
            loglik = fitted$loglik, class = c("kinProfile", "data.frame"))
}
