# Intervals of a fit: the rule that chooses their kind for every output,
# profile likelihoods as constrained refits along a path, the search for the
# ends of profile intervals (with the boundary-adjusted critical values as
# an option), confint() and profile().
#
# Profiles are constrained refits.  A coefficient or a component is held at
# a value through kin_refit(fit, fixed =); a derived quantity through the
# reparametrisation of reparam.R, in which it is one coordinate.  Each refit
# starts from the nearest point already solved, moved along the tangent of
# the path of constrained maxima there, and returns the slope of the profile
# log-likelihood (the gradient in the held coordinate at the constrained
# maximum), so that an end is found by Newton steps on the signed root.

# ---------------------------------------------------------------------------
# The rule

# The kinds of interval an output can show.  One rule for every output: the
# profile-likelihood interval, except for a two-step fit, whose estimate is
# not the maximum of one likelihood and whose intervals are Wald intervals
# from the sandwich covariance.
interval_methods <- c("profile", "adjusted", "Wald")

default_interval <- function(fit)
  if (identical(fit$method, "two-step") || isTRUE(fit$pairwise)) "Wald" else "profile"

# The interval method of an output of `fit`: the rule's when `method` is
# NULL, otherwise `method` (partial matching as match.arg) among `allowed`.
# The boundary adjustment is for the variances of one trait: elsewhere the
# intervals are the default ones, and the output says so.
interval_method <- function(fit, method = NULL, allowed = interval_methods) {
  if (is.null(method)) return(default_interval(fit))
  i <- if (is.character(method) && length(method) == 1L && !is.na(method))
    pmatch(method, allowed) else NA_integer_
  if (is.na(i))
    stop(sprintf("the interval method must be one of %s, not %s",
                 paste0("\"", allowed, "\"", collapse = ", "), show_value(method)), call. = FALSE)
  if (allowed[i] == "adjusted" && !is.null(fit) && bound_traits(fit) > 1L) {
    warning("boundary-adjusted intervals are made for the variances of one trait (of each group in a fit in groups); for this fit of several traits or with moderators they are the default profile-likelihood intervals",
            call. = FALSE)
    return("profile")
  }
  allowed[i]
}

# How an output names its intervals.
interval_label <- function(method) {
  switch(method,
         profile = "profile-likelihood",
         adjusted = "boundary-adjusted profile-likelihood",
         Wald = "Wald",
         boot = "parametric bootstrap percentile",
         basic = "parametric bootstrap basic",
         method)
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    stop(sprintf("'level' must be one number between 0 and 1; found %s",
                 paste(format(level), collapse = ", ")), call. = FALSE)
}

# ---------------------------------------------------------------------------
# Constrained refits along a profile

# The profile of quantity q: `origin`, the estimate as a point of the path,
# and point(v, from), the maximum with q held at v, warm-started from the
# solved point `from` (the origin by default).  A point is list(v, loglik,
# theta, slope, tangent, ...); a refit that fails (no feasible point) has
# loglik -Inf: the value is outside any interval.
profiler <- function(fit, q) {
  if (q$kind != "theta") return(profiler_map(fit, q, profile_map(fit, q)))
  if (!is.null(fit_layout(fit)$map)) return(profiler_theta(fit, q))
  # an element of a component matrix of several traits under bounds: in the
  # Cholesky factors, where semi-definiteness is a box
  mp <- if (fit_ntraits(fit) >= 2L && bounded(fit) && param_kind(fit)[q$pos] != "coef")
    element_map(fit, q)
  if (is.null(mp)) profiler_theta(fit, q) else profiler_map(fit, q, mp)
}

# The direction in which a constrained maximum moves as the held coordinate
# `idx` moves: -H_FF^-1 H_F,idx over the free coordinates F (not held, not
# at a bound that the gradient presses against), 1 in idx; only the 1 where
# H_FF is not negative definite.
path_tangent <- function(H, g, x, lower, upper, hold, idx) {
  n <- length(x)
  free <- !(seq_len(n) %in% c(hold, idx)) & !(x <= lower & g <= 0) & !(x >= upper & g >= 0)
  tan <- numeric(n); tan[idx] <- 1
  if (!any(free) || anyNA(H[free, free]) || !all(is.finite(H[free, idx]))) return(tan)
  M <- -(H[free, free, drop = FALSE] + t(H[free, free, drop = FALSE])) / 2
  d <- equilibrate(M)
  R <- tryCatch(chol(M / outer(d, d)), error = function(e) NULL)
  if (is.null(R)) return(tan)
  tan[free] <- backsolve(R, forwardsolve(t(R), H[free, idx] / d, upper.tri = FALSE)) / d
  tan
}

# Refits in a map of reparam.R (a proportion, a correlation, an element of
# a component matrix of several traits) with the quantity's coordinate and
# the coordinates of fixed values held.
profiler_map <- function(fit, q, mp) {
  idx <- mp$index
  hold <- c(idx, mp$inert)
  if (is.null(mp$scale)) mp$scale <- pmax(abs(mp$psi0), 1)
  md <- map_derivatives(mp, length(fit$coefficients))
  mp$jac <- md$jac; mp$d2 <- md$d2
  solved <- function(res, psi, v) {
    J <- mp$jac(psi)
    g <- res$gradient
    H <- crossprod(J, res$hessian %*% J) + mp$d2(psi, g)
    gp <- drop(crossprod(J, g))
    free <- !(seq_along(psi) %in% hold)
    edge <- any(free & (psi <= mp$lower | psi >= mp$upper)) || singular_component(res)
    list(v = v, loglik = res$loglik, theta = res$coefficients, psi = psi, slope = gp[idx],
         tangent = path_tangent(H, gp, psi, mp$lower, mp$upper, hold, idx), edge = edge)
  }
  origin <- solved(fit, unname(mp$psi0), mp$psi0[[idx]])
  # coordinates within round-off of a bound are put on it: a variance of
  # 1e-19 left by the fit is not held at its bound by the Newton core, whose
  # step may then cross the bound and be cut
  snap <- function(psi) {
    near <- abs(psi - mp$lower) <= 1e-12 * mp$scale
    psi[near] <- mp$lower[near]
    near <- abs(mp$upper - psi) <= 1e-12 * mp$scale
    psi[near] <- mp$upper[near]
    psi
  }
  once <- function(psi0, v) {
    lo <- mp$lower; up <- mp$upper
    psi0 <- snap(pmin(pmax(psi0, lo), up))
    psi0[idx] <- lo[idx] <- up[idx] <- v
    res <- refit_or_null(
      kin_refit(fit, map = list(phi = mp$phi, jac = mp$jac, d2 = mp$d2, psi0 = psi0, lower = lo,
                                upper = up, names = mp$names, fixed = hold)))
    if (is.null(res) || !is.finite(res$loglik)) NULL else res
  }
  refit <- function(psi0, v) {
    res <- once(psi0, v)
    if (is.null(res)) return(NULL)
    # a variance that reached zero leaves the partial correlations of its
    # row without effect, and the refit can stop there although a small
    # variance with other correlations is better: start again from there,
    # where the likelihood is indeed higher than at the refit's point
    for (k in seq_len(3L)) {
      esc <- psd_escape(res, q)
      if (is.null(esc)) break
      ll0 <- theta_loglik(fit, res$coefficients)
      start <- NULL
      for (a in c(1, 1 / 4, 1 / 16)) {
        psi <- mp$inverse(esc(a))
        psi[idx] <- v
        if (theta_loglik(fit, mp$phi(psi)) > ll0 + 1e-8) { start <- psi; break }
      }
      if (is.null(start)) break
      alt <- once(start, v)
      if (is.null(alt) || alt$loglik <= res$loglik + 1e-9) break
      res <- alt
    }
    solved(res, unname(res$psi), v)
  }
  point <- function(v, from = NULL) {
    if (is.null(from)) from <- origin
    psi <- if (!is.null(from$psi)) from$psi else mp$inverse(from$theta)
    tan <- if (!is.null(from$tangent) && !is.null(from$v)) from$tangent * (v - from$v) else 0
    r <- refit(psi + tan, v)
    # the predicted start can be worse than the point itself far along the path
    if (is.null(r) && any(tan != 0)) r <- refit(psi, v)
    if (is.null(r) && !is.null(mp$feasible) && !is.null(from$theta))
      r <- refit(mp$feasible(from$theta, v), v)
    if (is.null(r)) list(v = v, loglik = -Inf) else r
  }
  list(origin = origin, point = point)
}

# The log-likelihood of theta (units of the data) over the fit's packed
# groups; -Inf where a cluster covariance is not positive definite.
theta_loglik <- function(fit, theta) {
  lay <- fit_layout(fit)
  if (any(!is.finite(theta))) return(-Inf)
  r <- tryCatch(packed_eval(fit$pack$groups, lay_beta(theta, lay), lay_sigma(theta, lay), 0L,
                            fit$pack$nclusters), error = function(e) NULL)
  if (is.null(r) || isTRUE(r$singular) || !is.finite(r$loglik)) -Inf else r$loglik
}

# Whether a component matrix of several traits is singular (to 1e-10 of
# the total variance): where a path of constrained maxima can pass to a
# lesser maximum.
singular_component <- function(res) {
  lay <- fit_layout(res)
  if (lay$T < 2L || !is.null(lay$map)) return(FALSE)
  tol <- 1e-10 * sum(trait_totals(res))
  any(vapply(seq_len(lay$J), function(j)
    min(eigen(sigma_matrix(res, j), symmetric = TRUE, only.values = TRUE)$values) <= tol,
    logical(1)))
}

# Several traits: a map writes each Sigma_j through coordinates (variances
# and partial correlations, or Cholesky factors) some of which lose their
# first-order effect where Sigma_j is singular (the partial correlations of
# a trait whose variance is zero, a column of the Cholesky factor at zero),
# so that a refit can stop at a point that is a maximum in the coordinates
# but not over the semi-definite matrices.  With G_j the gradient in
# Sigma_j, such a point is not a maximum when
#   (i) G_j has a positive eigenvalue lambda, eigenvector u: along Sigma_j +
#       e u u' the likelihood is about l + lambda e;
#   (ii) for a unit vector n of the null space of Sigma_j, b = G_j n has
#       b' S b > 0: along Sigma_j + e n n' + sqrt(e) (a n' + n a'), a = S b /
#       sqrt(b' S b) (semi-definite), it is about l + A sqrt(e) + B e with
#       A = 2 sqrt(b' S b).
# Directions that would move the quantity held are left out.  Returns
# theta along the best such step as a function of the fraction of the step
# that the two-term model of l(e) puts at its best, or NULL.
psd_escape <- function(res, q) {
  lay <- fit_layout(res)
  T <- lay$T
  # (a layout with a map of its own, as a fit of groups has, is not one
  # component matrix per component)
  if (T < 2L || !is.null(lay$map)) return(NULL)
  th <- res$coefficients; g <- res$gradient; H <- res$hessian
  fx <- param_fixed(res)
  vi <- lay$vi; offd <- vi[, 1L] != vi[, 2L]
  tot <- trait_totals(res)
  scale <- sum(tot)
  # the trait sets whose principal submatrix may move without moving the
  # quantity, for (i): all but the trait of a proportion, all but those of a
  # held correlation, all but the trait of a held variance, and for a held
  # covariance (s, t) all but s or all but t; for (ii) the traits the null
  # vector may involve: those of every set, and for a proportion all
  # traits (a variance of its trait moved from zero by e changes the
  # proportion by O(e), which the refit's proportion held at its value
  # takes back at a cost O(e), against the gain A sqrt(e))
  free_sets <- function(j) {
    all <- seq_len(T)
    if (q$kind == "prop") return(list(first = list(setdiff(all, q$trait)), second = all))
    K <- if (q$kind == "cor" && j == q$j) list(setdiff(all, c(q$s, q$t))) else
      if (q$kind == "theta" && identical(lay$par$component[q$pos], j)) {
        s <- lay$par$trait[q$pos]; t <- lay$par$trait2[q$pos]
        if (s == t) list(setdiff(all, s)) else list(setdiff(all, s), setdiff(all, t))
      } else list(all)
    list(first = K, second = Reduce(intersect, K))
  }
  best <- NULL; gain <- 1e-6
  d1m <- function(d) { M <- matrix(0, T, T); M[vi] <- d; M[vi[, 2:1, drop = FALSE]] <- d; M }
  # l(e) ~ A sqrt(e) + B e + C e^2 along S + e D1 + sqrt(e) D2 (d1, d2:
  # their elements in the order of theta)
  try_step <- function(ix, S, d1, d2, Hj) {
    force(S)                       # the step below is made later, S changes with j
    A <- sum(g[ix] * d2)
    B <- sum(g[ix] * d1) + 0.5 * drop(crossprod(d2, Hj %*% d2))
    C <- 0.5 * drop(crossprod(d1, Hj %*% d1))
    far <- 1e-2 * scale / T
    e <- if (A > 0) { if (B < 0) (A / (2 * -B))^2 else far } else { if (C < 0) B / (-2 * C) else far }
    e <- min(e, scale)
    gn <- if (A > 0) A * sqrt(e) + B * e else B * e + C * e^2
    if (gn > gain) {
      gain <<- gn
      best <<- function(a) {
        S2 <- S + a * e * d1m(d1) + sqrt(a * e) * d1m(d2)
        out <- th
        out[ix] <- S2[vi]
        out
      }
    }
  }
  for (j in seq_len(lay$J)) {
    ix <- lay$sigma[[j]]
    if (any(fx[ix])) next
    Ks <- free_sets(j)
    S <- sigma_matrix(res, j); dimnames(S) <- NULL
    G <- d1m(g[ix] / ifelse(offd, 2, 1))
    Hj <- H[ix, ix, drop = FALSE]
    # (i) an ascent direction e u u' over the traits of a free set
    for (K in Ks$first) {
      if (!length(K)) next
      em <- eigen(G[K, K, drop = FALSE], symmetric = TRUE)
      if (em$values[1L] > 0) {
        u <- numeric(T); u[K] <- em$vectors[, 1L]
        try_step(ix, S, tcrossprod(u)[vi], numeric(length(ix)), Hj)
      }
    }
    K <- Ks$second
    if (!length(K)) next
    # (ii) null vectors of S that vanish outside K
    es <- eigen(S, symmetric = TRUE)
    N <- es$vectors[, es$values <= 1e-10 * scale, drop = FALSE]
    if (!ncol(N)) next
    out <- setdiff(seq_len(T), K)
    if (length(out)) {
      sv <- svd(N[out, , drop = FALSE], nv = ncol(N))
      r <- sum(sv$d > 1e-10)
      if (r >= ncol(N)) next
      N <- N %*% sv$v[, (r + 1L):ncol(N), drop = FALSE]
    }
    for (k in seq_len(ncol(N))) {
      n <- N[, k] / sqrt(sum(N[, k]^2))
      b <- drop(G %*% n)
      bsb <- drop(crossprod(b, S %*% b))
      if (!(bsb > 0)) next
      a <- drop(S %*% b) / sqrt(bsb)
      try_step(ix, S, tcrossprod(n)[vi], (tcrossprod(a, n) + tcrossprod(n, a))[vi], Hj)
    }
  }
  best
}

# A coefficient or an element of a component matrix: refits with it fixed.
profiler_theta <- function(fit, q) {
  k <- q$pos
  fx <- param_fixed(fit)
  fixed0 <- fit$coefficients[fx]
  par <- fit_layout(fit)$par
  T <- fit_ntraits(fit)
  psd_route <- T >= 2L && bounded(fit) && par$kind[k] != "coef"
  solved <- function(res, v) {
    g <- res$gradient; H <- res$hessian
    held <- which(fx | param_status(res) == "at bound")
    slope <- g[[k]]
    # with several traits the refit's component matrix of k can sit on the
    # semi-definite boundary, a constraint that moves with v: the gradient
    # is then not the slope of the profile
    if (psd_route) {
      S <- sigma_matrix(res, par$component[k])
      ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
      if (min(ev) <= 1e-8 * max(abs(ev), 1e-300)) slope <- NA_real_
    }
    list(v = v, loglik = res$loglik, theta = res$coefficients, slope = slope,
         tangent = path_tangent(H, g, res$coefficients, par$lower, par$upper, held, k),
         edge = any(param_status(res) == "at bound") || singular_component(res))
  }
  origin <- solved(fit, fit$coefficients[[k]])
  refit <- function(th, v) {
    fixed <- c(fixed0, stats::setNames(v, q$name))
    fixed <- fixed[!duplicated(names(fixed), fromLast = TRUE)]
    res <- refit_or_null(kin_refit(fit, fixed = fixed, start = th))
    if (is.null(res) || !is.finite(res$loglik)) return(NULL)
    solved(res, v)
  }
  point <- function(v, from = NULL) {
    if (is.null(from)) from <- origin
    th <- from$theta
    r <- NULL
    if (!is.null(from$tangent) && !is.null(from$v) && from$v != v) {
      pred <- th + from$tangent * (v - from$v)
      pred[fx] <- th[fx]
      pred <- pmin(pmax(pred, par$lower), par$upper)
      pred[k] <- v
      ok <- !psd_route || all(vapply(seq_along(fit$components), function(j)
        psd_ok(sigma_matrix(fit, j, pred)), logical(1)))
      if (ok) r <- refit(pred, v)
    }
    if (is.null(r)) r <- refit(feasible_start(fit, th, k, v), v)
    if (is.null(r)) list(v = v, loglik = -Inf) else r
  }
  list(origin = origin, point = point)
}

# The log-likelihood with quantity q held at v, and the estimates there
# (theta).  start: theta to warm-start from.
profile_point <- function(fit, q, v, start = NULL)
  profiler(fit, q)$point(v, if (!is.null(start)) list(theta = start))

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

# ---------------------------------------------------------------------------
# The ends of an interval

# One end of a profile interval.  f(v, from) gives a point of the profile
# (list(loglik, slope, ...)) warm-started from the solved point `from`
# (NULL: the estimate); the end is where the signed root zeta(v) = sqrt(2
# (ll0 - ll(v))) reaches zcrit (a number, or a function of v for the
# boundary-adjusted critical values).  zeta is close to linear in v and its
# slope is -slope(ll) / zeta, so Newton steps need two or three refits from
# the Wald end; a secant, and bisection within the bracket, take over where
# the slope is missing or points the wrong way.  Returns the end, whether it
# is a bound of the parameter space, and the points evaluated.
profile_end <- function(f, est, ll0, dir, zcrit, step, bound, tol = 1e-5, maxit = 30L) {
  pts <- data.frame(value = est, loglik = ll0)
  target <- if (is.function(zcrit)) zcrit else function(v) zcrit
  dtarget <- if (is.function(zcrit)) function(v) {
    e <- 1e-6 * max(abs(v), abs(step), 1e-8)
    (zcrit(v + e) - zcrit(v - e)) / (2 * e)
  } else function(v) 0
  zeta <- function(ll) if (is.finite(ll)) sqrt(max(0, 2 * (ll0 - ll))) else Inf
  if (dir * (bound - est) <= 0)
    return(list(value = bound, boundary = TRUE, points = pts))
  # a refit starts from the nearest point solved between the estimate and
  # its value (the path is followed outward from the estimate), or beyond
  # it where the profile still falls there and not far past the end; else
  # from the estimate: a point far out, or on a flat stretch, may lie on a
  # lesser maximum
  solved <- list()
  nearest <- function(v) {
    d <- vapply(solved, function(s) {
      usable <- abs(s$v - est) <= abs(v - est) ||
        s$z < 2 * target(s$v) && isTRUE(dir * s$r$slope < 0)
      if (usable) abs(s$v - v) else Inf
    }, 0)
    if (!length(d) || !is.finite(min(d))) return(NULL)
    solved[[which.min(d)]]$r
  }
  v_in <- est; z_in <- 0
  v_out <- NA
  hist_v <- numeric(0); hist_h <- numeric(0)
  v <- est + dir * step
  if (dir * (v - bound) > 0) v <- bound
  for (it in seq_len(maxit)) {
    from <- nearest(v)
    r <- f(v, from)
    z <- zeta(r$loglik)
    tv <- target(v)
    h <- z - tv
    if (abs(h) < tol * tv && !is.null(from) && (isTRUE(r$edge) || isTRUE(from$edge))) {
      # an end found along a path through the boundary of the parameter
      # space is checked by a refit from the estimate: such a path of warm
      # starts can follow a lesser maximum
      r0 <- f(v, NULL)
      if (is.finite(r0$loglik) && r0$loglik > r$loglik + 1e-7) {
        # the points so far lie on the lesser path: the search starts again
        # from this one
        r <- r0
        z <- zeta(r$loglik)
        h <- z - tv
        solved <- list(); hist_v <- numeric(0); hist_h <- numeric(0)
        v_in <- est; z_in <- 0; v_out <- NA
      }
    }
    pts <- rbind(pts, data.frame(value = v, loglik = r$loglik))
    if (is.finite(r$loglik)) {
      solved[[length(solved) + 1L]] <- list(v = v, r = r, z = z)
      hist_v <- c(hist_v, v); hist_h <- c(hist_h, h)
    }
    if (h < 0) {
      v_in <- v; z_in <- z
      if (v == bound) return(list(value = bound, boundary = TRUE, points = pts))
    } else {
      v_out <- v
    }
    if (abs(h) < tol * tv) return(list(value = v, boundary = FALSE, points = pts))
    sl <- if (is.null(r$slope)) NA_real_ else r$slope
    dh <- if (is.finite(z) && z > 0 && is.finite(sl)) -sl / z - dtarget(v) else NA_real_
    vn <- if (is.finite(dh) && dir * dh > 0) v - h / dh else NA_real_
    if (is.na(v_out)) {
      # not yet bracketed: a Newton step outward, else the secant through
      # the estimate (zeta = 0 there), overshooting a little to bracket
      if (!is.finite(vn) || dir * (vn - v_in) <= 0) {
        slope <- if (z_in > 0) z_in / abs(v_in - est) else NA
        vn <- if (is.finite(slope) && slope > 0) est + dir * 1.05 * target(v_in) / slope else
          est + dir * 4 * abs(v_in - est)
        if (dir * (vn - v_in) <= 0) vn <- v_in + dir * abs(v_in - est)
      }
      if (dir * (vn - bound) > 0) vn <- bound
    } else {
      if (abs(v_out - v_in) < 1e-10 * max(1, abs(est)))
        return(list(value = (v_in + v_out) / 2, boundary = FALSE, points = pts))
      lo <- min(v_in, v_out); hi <- max(v_in, v_out)
      if (!is.finite(vn) || vn <= lo || vn >= hi) {
        # the secant through the two latest finite points, bisection when it
        # falls outside the bracket
        n <- length(hist_v)
        vn <- if (n >= 2L && hist_h[n] != hist_h[n - 1L])
          hist_v[n] - hist_h[n] * (hist_v[n] - hist_v[n - 1L]) / (hist_h[n] - hist_h[n - 1L]) else NA
        if (!is.finite(vn) || vn <= lo || vn >= hi) vn <- (v_in + v_out) / 2
      }
    }
    v <- vn
  }
  warning(sprintf("the profile interval end did not settle after %d refits", maxit), call. = FALSE)
  list(value = if (is.na(v_out)) v_in else (v_in + v_out) / 2, boundary = FALSE, points = pts)
}

# A first step from the estimate: the Wald half-width where there is one,
# else the half-width from the information with the held parameters free
# (an estimate at a bound), else a tenth of the natural scale of the
# quantity.
first_step <- function(fit, q, qv, zcrit) {
  if (is.finite(qv$se) && qv$se > 0) return(zcrit * qv$se)
  s <- full_info_se(fit, q)
  if (is.finite(s) && s > 0) return(zcrit * s)
  if (q$kind %in% c("prop", "cor")) return(0.1)
  kind <- param_kind(fit)[q$pos]
  th <- fit$coefficients
  if (kind == "coef") return(max(abs(th[q$pos]) * 0.1, 1e-3))
  v <- th[param_kind(fit) == "var"]
  0.1 * max(sum(v), abs(th[q$pos]), 1e-8)
}

# The standard error of q from the information over every parameter not
# fixed, those held at a bound included: the spread of the estimator that
# the bound truncates.  NA where that information is not positive definite.
full_info_se <- function(fit, q) {
  H <- fit$hessian
  if (is.null(H)) return(NA_real_)
  est <- !param_fixed(fit)
  th <- fit$coefficients
  g <- if (q$kind == "theta") replace(numeric(length(est)), q$pos, 1) else
    if (!is.null(fit_layout(fit)$map)) mapped_value(fit, th, q)$gradient else
      if (q$kind == "prop") prop_value(fit, th, q$trait, q$S)$gradient else
        cor_value(fit, th, q$j, q$s, q$t)$gradient
  I <- -H[est, est, drop = FALSE]
  if (anyNA(I) || !all(diag(I) > 0)) return(NA_real_)
  d <- equilibrate(I)
  R <- tryCatch(chol(I / outer(d, d)), error = function(e) NULL)
  if (is.null(R)) return(NA_real_)
  w <- forwardsolve(t(R), g[est] / d, upper.tri = FALSE)
  sqrt(sum(w^2))
}

# ---------------------------------------------------------------------------
# Boundary-adjusted critical values

# The critical value of the likelihood-ratio statistic for the value
# theta0 of a parameter at distance delta (in standard errors of its
# unbounded estimator) from a bound.  Locally the unbounded estimate is
# Z ~ N(delta, 1), the estimate max(Z, 0) and the statistic (Z - delta)^2
# for Z >= 0, delta^2 - 2 delta Z for Z < 0; the test accepts Z within
# [(delta^2 - c) / (2 delta), delta + sqrt(c)] when delta < sqrt(c) and
# within delta -+ sqrt(c) otherwise.  c solves P(accept) = level: qchisq(2
# level - 1, 1) at the bound (the 50:50 mixture of chi-square(0) and
# chi-square(1); 2.71 for 95%), rising to qchisq(level, 1) (3.84) at
# qnorm((1 + level) / 2) standard errors and beyond.
boundary_crit <- function(delta, level) {
  full <- stats::qchisq(level, 1)
  if (!is.finite(delta) || delta >= sqrt(full)) return(full)
  if (delta <= 0) return(stats::qnorm(level)^2)
  accept <- function(c) {
    lower <- if (delta < sqrt(c)) -(delta^2 + c) / (2 * delta) else -sqrt(c)
    stats::pnorm(sqrt(c)) - stats::pnorm(lower) - level
  }
  stats::uniroot(accept, c(stats::qnorm(level)^2, full), tol = 1e-12)$root
}

# zcrit as a function of the value v of q for the boundary-adjusted interval:
# the distance of v from the nearer bound of q in full-information standard
# errors.  NULL (the default rule) where the adjustment does not apply: a
# quantity without bounds, or several traits, where a variance at zero
# takes its covariances with it and the statistic is a mixture over a cone
# of matrices instead.  A fit of one trait in groups has a scalar variance
# per component and group, as a fit of one trait has.
adjusted_zcrit <- function(fit, q, qv, level) {
  if (bound_traits(fit) > 1L || !bounded(fit)) return(NULL)
  if (!is.finite(qv$lower) && !is.finite(qv$upper)) return(NULL)
  s <- full_info_se(fit, q)
  at <- min(abs(qv$value - c(qv$lower, qv$upper))) == 0
  function(v) {
    d <- min(abs(v - c(qv$lower, qv$upper)))
    delta <- if (is.finite(s) && s > 0) d / s else if (at) 0 else Inf
    sqrt(boundary_crit(delta, level))
  }
}

# The number of traits whose variances make one component matrix: those of
# the fit, or of each group of a fit in groups; Inf for other layouts with
# a map of their own (moderated fits), whose parameters are not variances.
bound_traits <- function(fit) {
  mp <- fit_layout(fit)$map
  if (is.null(mp)) return(fit_ntraits(fit))
  if (!identical(mp$model, "groups")) return(Inf)
  mp$inner$T / length(mp$levels)
}

# ---------------------------------------------------------------------------
# Intervals

# The two ends of the profile interval of q, one after the other.
profile_interval <- function(fit, q, level, adjust = FALSE) {
  ends <- lapply(c(-1, 1), function(dir) profile_end_of(fit, q, dir, level, adjust))
  join_ends(fit, q, ends)
}

# One end of the profile interval of q (dir -1: lower, 1: upper).
profile_end_of <- function(fit, q, dir, level, adjust = FALSE, prof = NULL) {
  if (reml_wald(fit, q))
    stop(sprintf("%s is a coefficient of a REML fit, whose restricted likelihood has the coefficients profiled out: it has no profile; use method = \"Wald\" or refit with REML = FALSE",
                 q$name), call. = FALSE)
  if (isTRUE(fit$pairwise))
    stop("profile-likelihood intervals need the likelihood, and a pairwise fit maximises a composite one, whose ratios are not chi-square: use method = \"Wald\" (sandwich standard errors)",
         call. = FALSE)
  if (identical(fit$method, "two-step"))
    stop("profile-likelihood intervals need a maximum-likelihood fit; the estimate of a two-step fit is not one: use method = \"Wald\" (sandwich standard errors) or refit with method = \"cholesky\"",
         call. = FALSE)
  qv <- quantity(fit, q)
  if (is.na(qv$value) || q$kind == "theta" && param_fixed(fit)[q$pos])
    return(list(value = NA_real_, boundary = FALSE, points = NULL))
  zcrit <- sqrt(stats::qchisq(level, 1))
  zc <- if (adjust) adjusted_zcrit(fit, q, qv, level)
  bound <- if (dir < 0) qv$lower else qv$upper
  if (dir * (bound - qv$value) <= 0)
    return(list(value = bound, boundary = TRUE, points = data.frame(value = qv$value,
                                                                     loglik = fit$loglik)))
  if (is.null(prof)) prof <- profiler(fit, q)
  f <- function(v, from) prof$point(v, from)
  # the first step stops short of a bound: the Wald half-width can reach
  # far past the end where the information is nearly singular
  step <- min(first_step(fit, q, qv, zcrit), 0.6 * abs(bound - qv$value))
  profile_end(f, qv$value, fit$loglik, dir, if (is.null(zc)) zcrit else zc, step, bound)
}

# The interval from its two ends, with the check that no refit found a
# higher maximum than the fit.
join_ends <- function(fit, q, ends) {
  lo <- ends[[1L]]; hi <- ends[[2L]]
  pts <- rbind(lo$points, if (!is.null(hi$points)) hi$points[-1L, , drop = FALSE])
  if (!is.null(pts) && nrow(pts)) {
    up <- max(pts$loglik) - fit$loglik
    if (up > 1e-6)
      warning(sprintf("a refit with %s held found a log-likelihood %.3g above that of the fit: the fit is not at the maximum, so this interval is not reliable; refit (e.g. from other start values) first",
                      q$name, up), call. = FALSE)
    pts <- pts[order(pts$value), , drop = FALSE]
  }
  list(lower = lo$value, upper = hi$value, lb = lo$boundary, ub = hi$boundary, points = pts)
}

# A key per quantity, equal for two names of the same quantity ("h2" and
# "prop:A"), so that each is profiled once.
quantity_key <- function(q) {
  switch(q$kind,
         theta = paste0("theta:", q$pos),
         prop = paste0("prop:", q$trait, ":", paste(sort(unique(q$S)), collapse = "+")),
         cor = paste0("cor:", q$j, ":", q$s, ":", q$t))
}

#' Confidence intervals for coefficients, components, variance proportions
#' and correlations
#'
#' Profile-likelihood, boundary-adjusted profile-likelihood, Wald or
#' parametric-bootstrap intervals for any parameter of a \code{"kinFit"} and
#' for the quantities derived from it.
#'
#' @section Which interval:
#' One rule for every output of the package that shows an interval
#' (\code{confint}, \code{summary}, \code{heritability}, \code{tidy},
#' \code{plot}, \code{kinModels}): profile-likelihood intervals, for any
#' number of traits; Wald intervals for a two-step fit, whose estimate is not
#' the maximum of one likelihood (its standard errors are sandwich ones).
#' Each output says which kind it shows; \code{method} chooses another.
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
#' The default \code{parm} is all of them.  Two names of the same quantity
#' (\code{"h2"} and \code{"prop:A"}) are profiled once.
#'
#' @section Profile intervals (\code{method = "profile"}):
#' The interval is the set of values at which the log-likelihood maximised
#' with the quantity held there is within \code{qchisq(level, 1) / 2} (1.92
#' for 95\%) of the maximum.  Each end is found by Newton steps on the signed
#' root of the likelihood-ratio statistic from the Wald end, using the slope
#' of the profile that every constrained refit gives (two to four refits per
#' end, a few more where a component matrix is singular), each refit
#' warm-started from the nearest point solved and moved along the path of
#' constrained maxima.  Where a component matrix of several traits is
#' singular, a refit that stops at a point which is a maximum in the map's
#' coordinates but not over the semi-definite matrices is started again
#' from a step that improves it, and an end reached along such a path is
#' checked by a refit from the estimate.  A coefficient or component is
#' held through \code{fixed =}; a proportion by refitting the components of
#' its trait as total variance times proportions (the proportions split by
#' stick-breaking), a correlation through the canonical partial correlations
#' of its component matrix, so that the bounds of the model stay simple
#' bounds in the new parameters; both maps have closed-form first and second
#' derivatives.  An end that reaches a bound of the parameter space (0 for a
#' variance or proportion, 1 for a proportion, \eqn{\pm 1}{+-1} for a
#' correlation, with \code{bounds = TRUE}) is reported at the bound and
#' marked as such: the likelihood does not drop far enough on that side.
#'
#' @section Boundary-adjusted profile intervals (\code{method = "adjusted"}):
#' Near a bound the likelihood-ratio statistic of a value of a variance
#' component or proportion is not chi-square(1): with the true value at the
#' bound it is the 50:50 mixture of chi-square(0) and chi-square(1).  The
#' adjusted interval (Wu and Neale, 2012) inverts the test with its exact
#' local critical value: a value \code{v} at distance \code{delta} standard
#' errors from the nearer bound is in the interval when its statistic is at
#' most \code{c(delta)}, where for the unbounded estimate
#' \eqn{Z \sim N(\delta, 1)}{Z ~ N(delta, 1)} the statistic is
#' \eqn{(Z - \delta)^2}{(Z - delta)^2} for \eqn{Z \ge 0}{Z >= 0} and
#' \eqn{\delta^2 - 2 \delta Z}{delta^2 - 2 delta Z} below, and \code{c}
#' solves \eqn{P(\mathrm{statistic} \le c) =}{P(statistic <= c) =}
#' \code{level}: \code{qchisq(2 level - 1, 1)} (2.71 for 95\%) at the bound,
#' rising smoothly to \code{qchisq(level, 1)} (3.84) at
#' \code{qnorm((1 + level) / 2)} standard errors and beyond.  The standard
#' error is that of the estimator without the bound (from the information
#' with the parameters held at a bound freed).  So the interval of a
#' component estimated at zero, \code{[0, upper]}, ends where the statistic
#' reaches about 2.71 instead of 3.84, and an interval whose ends are far
#' from the bounds is the default one.  For one trait (in groups too);
#' with several traits a variance at zero forces its covariances to zero,
#' the statistic's distribution is a mixture over a cone of matrices, and
#' the default rule is used (with a warning; as for a moderated fit).
#' OpenMx's \code{mxCI(boundAdj = TRUE)} applies the same correction to
#' free parameters.
#'
#' @section Wald intervals (\code{method = "Wald"}):
#' Estimate \eqn{\pm}{+-} \code{qnorm((1 + level) / 2)} standard errors, with
#' the standard errors of \code{vcov(fit)} and, for derived quantities, the
#' delta method over the estimated parameters.  Where no standard error
#' exists (a parameter fixed or held at a bound, a quantity that depends on
#' held parameters only) the interval is \code{NA}.
#'
#' @section Bootstrap intervals (\code{method = "boot"}):
#' Percentile intervals of a parametric bootstrap, \code{\link{kinBoot}}
#' with \code{B} replicates (passed on with \code{seed});
#' \code{type = "basic"} in \code{...} gives basic intervals.
#'
#' @param object a fit from \code{\link{kinFit}}.
#' @param parm names of the quantities (see above); default all.
#' @param level the confidence level.
#' @param method \code{"profile"}, \code{"adjusted"}, \code{"Wald"} or
#'   \code{"boot"}; by default the rule above.
#' @param cl deprecated: a cluster from \code{parallel::makeCluster()},
#'   used for this call as \code{future::plan(future::cluster, workers =
#'   cl)}, with a warning.  The interval ends (or bootstrap replicates) are
#'   independent refits mapped over the \code{future} plan the session has
#'   chosen (sequential by default), with the same results for every plan.
#' @param ... for \code{method = "boot"}: \code{B}, \code{seed} and
#'   \code{type} (see \code{\link{kinBoot}}).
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
#'
#' Wu, H. and Neale, M. C. (2012) Adjusted confidence intervals for a
#' bounded parameter.  \emph{Behavior Genetics} \bold{42}, 886--898.
#' @seealso \code{\link{heritability}}, \code{\link{profile.kinFit}},
#'   \code{\link{kinBoot}}.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.1, E = 0.4, seed = 5)
#' fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' confint(fit, c("A", "h2"))
#' confint(fit, "h2", method = "Wald")
#' confint(fit, c("C", "prop:C"), method = "adjusted")
#' @export
confint.kinFit <- function(object, parm, level = 0.95, method = NULL, cl = NULL, ...) {
  method <- interval_method(object, method, c(interval_methods, "boot"))
  check_level(level)
  if (missing(parm)) parm <- default_parm(object)
  if (!is.character(parm) || !length(parm) || anyNA(parm))
    stop("'parm' must be names of quantities, e.g. \"A\", \"h2\", \"prop:A+D\"", call. = FALSE)
  if (method == "boot") {
    bt <- kinBoot(object, parm = parm, cl = cl, ...)
    return(stats::confint(bt, level = level, ...))
  }
  qs <- parse_parm(object, parm)
  est <- vapply(qs, function(q) quantity(object, q)$value, numeric(1))
  ci <- matrix(NA_real_, length(qs), 2L)
  atb <- matrix(FALSE, length(qs), 2L)
  if (method == "Wald") {
    z <- stats::qnorm((1 + level) / 2)
    for (i in seq_along(qs)) ci[i, ] <- est[i] + c(-1, 1) * z * quantity(object, qs[[i]])$se
  } else {
    keys <- vapply(qs, quantity_key, "")
    # coefficients of a REML fit have no profile (the restricted likelihood
    # has them profiled out): their intervals are Wald ones
    wald <- vapply(qs, function(q) reml_wald(object, q), logical(1))
    z <- stats::qnorm((1 + level) / 2)
    for (i in which(wald)) ci[i, ] <- est[i] + c(-1, 1) * z * quantity(object, qs[[i]])$se
    first <- match(unique(keys[!wald]), keys)
    tasks <- unlist(lapply(first, function(i) list(list(i = i, dir = -1), list(i = i, dir = 1))),
                    recursive = FALSE)
    restore <- cl_plan(cl, "confint()")
    on.exit(restore(), add = TRUE)
    ends <- kin_map(tasks, profile_end_task,
                    shared = list(fit = object, qs = qs, level = level,
                                  adjust = method == "adjusted"),
                    here = profile_here(object))
    for (n in seq_along(first)) {
      i <- first[n]
      pr <- join_ends(object, qs[[i]], ends[2L * n - 1:0])
      for (r in which(keys == keys[i])) {
        ci[r, ] <- c(pr$lower, pr$upper)
        atb[r, ] <- c(pr$lb, pr$ub)
      }
    }
  }
  confint_table(ci, atb, parm, est, method, level)
}

# Whether the profile ends are computed in this process whatever the plan:
# one trait, no map, and every group evaluated from its statistics (twins
# and small families), where an end takes milliseconds and sending the work
# to a worker costs more (200,000 pairs: 0.03 s here, 0.3 s on 4 workers).
profile_here <- function(fit) {
  lay <- fit_layout(fit)
  lay$T == 1L && is.null(lay$map) && all_light(fit$pack)
}

# One task of confint(): one end of one interval.
profile_end_task <- function(task, shared)
  profile_end_of(shared$fit, shared$qs[[task$i]], task$dir, shared$level, shared$adjust)

# The "kinConfint" matrix.
confint_table <- function(ci, atb, parm, est, method, level, ...) {
  pct <- paste(format(100 * c((1 - level) / 2, (1 + level) / 2), trim = TRUE,
                      scientific = FALSE, digits = 3), "%")
  dimnames(ci) <- list(parm, pct); dimnames(atb) <- dimnames(ci)
  structure(ci, estimate = stats::setNames(est, parm), atBound = atb, method = method,
            level = level, ..., class = c("kinConfint", "matrix"))
}

#' @export
print.kinConfint <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  atb <- attr(x, "atBound")
  m <- unclass(x)
  out <- matrix(formatC(m, digits = digits, format = "g", flag = " "), nrow(m),
                dimnames = dimnames(m))
  out[is.na(m)] <- "NA"
  out[atb] <- paste0(out[atb], " (bound)")
  lab <- interval_label(attr(x, "method"))
  cat(sprintf("%s%s intervals, level %g\n", toupper(substr(lab, 1L, 1L)), substring(lab, 2L),
              attr(x, "level")))
  print(noquote(out), right = TRUE)
  if (any(atb))
    cat(if (attr(x, "method") %in% c("profile", "adjusted"))
      "(bound): the end reaches the boundary of the parameter space; the log-likelihood\ndoes not fall far enough on that side\n" else
        "(bound): the end is the boundary of the parameter space\n")
  nb <- attr(x, "failed")
  if (!is.null(nb))
    cat(sprintf("%d bootstrap replicates, %d of them failed to refit and are left out\n",
                attr(x, "replicates"), nb))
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
  prof <- profiler(fitted, q)
  # outward from the estimate, each refit warm-started at its neighbour
  for (side in list(rev(seq_len(i0 - 1L)), seq_len(length(values) - i0) + i0)) {
    from <- NULL
    for (i in side) {
      r <- prof$point(values[i], from)
      ll[i] <- r$loglik
      if (is.finite(r$loglik)) from <- r
    }
  }
  structure(data.frame(value = values, loglik = ll), parm = parm, estimate = qv$value,
            loglik = fitted$loglik, class = c("kinProfile", "data.frame"))
}
