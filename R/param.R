# Parametrisations of the fit and what the Newton core needs around them:
# the rescaling of the data by powers of two, start values, fixed values, the
# packed objective in theta, positive semi-definiteness of the component
# matrices, the Cholesky map Sigma_j = L_j L_j' and a caller's map with
# numerical derivatives.  Where a parameter sits in theta is read from the
# layout (layout.R).

# Rescaling.  Trait t is divided by s_t and covariate c by x_c, both powers of
# two near the spread of the values, so the rescaled data are exact and the
# parameters scale back exactly: beta[c, t] by s_t / x_c, Sigma_j[s, t] by
# s_s s_t.  The spread is found after a first division by a power of two near
# the largest value, so that squares neither overflow nor underflow.
pow2 <- function(v) ifelse(is.finite(v) & v > 0, 2^round(log2(v)), 1)

pack_scales <- function(pack, lay) {
  T <- lay$T; p <- lay$p
  # one compiled pass for the extents and one for the spreads, where every
  # value is finite (the loops below otherwise)
  ext <- if (plain_groups(pack$groups))
    .Call("kl_pack_extent", pack$groups, T, p, PACKAGE = "kinlik")
  if (!is.null(ext)) {
    n <- ext$n
    a <- pow2(ext$ymax); b <- pow2(ext$xmax)
    spr <- .Call("kl_pack_spread", pack$groups, T, p, a, b, n, PACKAGE = "kinlik")
    return(scales_of(a, b, n, spr$s2, spr$xs, spr$nx, lay))
  }
  pack_scales_r(pack, lay)
}

# The same in R, group by group.
pack_scales_r <- function(pack, lay) {
  T <- lay$T; p <- lay$p
  ymax <- numeric(T); xmax <- numeric(p); n <- numeric(T)
  # the rows of each trait in a group (NULL: all rows are of one trait)
  rows_of <- function(tr, t) if (all(tr == t)) NULL else tr == t
  yrows <- function(y, r) if (is.null(r)) y else y[r, , drop = FALSE]
  for (gr in pack$groups) {
    tr <- gr$trait
    for (t in unique(tr)) ymax[t] <- max(ymax[t], abs(range(yrows(gr$y, rows_of(tr, t)))))
    n <- n + tabulate(tr, T) * ncol(gr$y)
    if (length(gr$x))
      for (c in seq_len(p)) xmax[c] <- max(xmax[c], abs(range(gr$x[c, ])))
  }
  a <- pow2(ymax); b <- pow2(xmax)
  s1 <- numeric(T); xs <- numeric(p); nx <- 0
  for (gr in pack$groups) {
    for (t in unique(gr$trait)) s1[t] <- s1[t] + sum(yrows(gr$y, rows_of(gr$trait, t)) / a[t])
    if (length(gr$x)) {
      xs <- xs + rowSums((gr$x / b)^2)
      nx <- nx + ncol(gr$x)
    }
  }
  mu <- s1 / pmax(n, 1)
  s2 <- numeric(T)
  for (gr in pack$groups)
    for (t in unique(gr$trait))
      s2[t] <- s2[t] + sum((yrows(gr$y, rows_of(gr$trait, t)) / a[t] - mu[t])^2)
  scales_of(a, b, n, s2, xs, nx, lay)
}

# The scales from the first divisors a (traits) and b (covariates), the
# counts n, the sums of squares s2 about the trait means and xs of the
# covariates, over nx design columns.
scales_of <- function(a, b, n, s2, xs, nx, lay) {
  T <- lay$T; p <- lay$p
  sdy <- sqrt(s2 / pmax(n - 1, 1))
  st <- a * pow2(sdy)
  xc <- b * pow2(sqrt(xs / max(nx, 1)))
  D <- c(rep(st, each = p) / rep(xc, T),
         rep(st[lay$vi[, 1L]] * st[lay$vi[, 2L]], lay$J))
  list(trait = st, x = xc, D = D, nobs = stats::setNames(n, lay$traits),
       llshift = -sum(n * log(st)))
}

scale_pack <- function(pack, sc) {
  if (all(sc$trait == 1) && all(sc$x == 1)) return(pack)
  iy <- 1 / sc$trait; ix <- 1 / sc$x
  pack$groups <- lapply(pack$groups, function(gr) {
    gr$y <- gr$y * iy[gr$trait]
    if (length(gr$x)) gr$x <- gr$x * ix
    gr
  })
  pack
}

# ---------------------------------------------------------------------------
# Start values, in the rescaled units: least-squares coefficients of each
# trait on its observed values, and the residual covariance of the traits
# within persons split equally among the components (start_beta() and
# start_sigma() in scaled.R, once per pack).

# Eigenvalues raised to at least `floor` times the largest.
psd_project <- function(S, floor) {
  e <- eigen((S + t(S)) / 2, symmetric = TRUE)
  top <- max(e$values, 0)
  if (!(top > 0)) return(diag(pmax(diag(S), 1), nrow(S)))
  lam <- pmax(e$values, floor * top)
  e$vectors %*% (lam * t(e$vectors))
}

# Start values in the rescaled units: the caller's (in the units of the data)
# where given, the least-squares start `ls` otherwise.
start_theta <- function(start, lay, sc, ls, bounds) {
  if (!is.null(lay$map)) return(mapped_start(start, lay, sc, ls))
  th <- ls
  if (is.null(start)) return(th)
  T <- lay$T; p <- lay$p; J <- lay$J
  if (inherits(start, "kinFit")) start <- start$coefficients
  if (is.list(start)) {
    b <- start$beta; s <- start$sigma
    if (is.null(b) || is.null(s))
      stop("a 'start' list needs 'beta' and 'sigma'", call. = FALSE)
    if (T > 1L && is.list(s)) s <- lay_vech(s, lay)
    if (T > 1L && !is.list(start$sigma) || length(b) != p * T || length(s) != J * lay$nth)
      stop(start_message(lay), call. = FALSE)
    v <- c(as.numeric(b), as.numeric(s))
  } else {
    if (!is.numeric(start)) stop(start_message(lay), call. = FALSE)
    v <- th * sc$D
    if (!is.null(names(start)) && all(nzchar(names(start)))) {
      check_param_names(names(start), lay_names(lay), "'start'")
      v[match(names(start), lay_names(lay))] <- as.numeric(start)
    } else {
      if (length(start) != lay$P) stop(start_message(lay), call. = FALSE)
      v <- as.numeric(start)
    }
  }
  if (any(!is.finite(v))) stop("'start' has missing or infinite values", call. = FALSE)
  if (bounds && T == 1L && any(v[lay_is_sigma(lay)] < 0))
    stop("starting variance components must be >= 0 (or use bounds = FALSE)", call. = FALSE)
  v / sc$D
}

start_message <- function(lay) {
  if (lay$T == 1L)
    sprintf("'start' must give %d coefficient%s and %d variance component%s",
            lay$p, plural(lay$p), lay$J, plural(lay$J))
  else sprintf(paste("'start' must give %d values in the order of coef() (%d coefficients",
                     "per trait, then the %d elements of each of %d component matrices),",
                     "some of them by name, or list(beta = <%d x %d>, sigma = <list of %d>)"),
               lay$P, lay$p, lay$nth, lay$J, lay$p, lay$T, lay$J)
}

# fixed = named values by the names of coef().
parse_fixed <- function(fixed, names) {
  n <- length(names)
  out <- list(mask = rep(FALSE, n), value = rep(NA_real_, n))
  if (is.null(fixed) || !length(fixed)) return(out)
  if (is.list(fixed)) {
    if (!all(vapply(fixed, function(v) is.numeric(v) && length(v) == 1L, logical(1))))
      stop("every element of a 'fixed' list must be one number", call. = FALSE)
    fixed <- unlist(fixed)
  }
  if (!is.numeric(fixed) || is.null(names(fixed)) || !all(nzchar(names(fixed))))
    stop("'fixed' must be a named numeric vector, e.g. c(C = 0), with names from coef()",
         call. = FALSE)
  check_param_names(names(fixed), names, "'fixed'")
  if (anyDuplicated(names(fixed)))
    stop("'fixed' names a parameter twice: ", names(fixed)[anyDuplicated(names(fixed))],
         call. = FALSE)
  if (any(!is.finite(fixed)))
    stop("'fixed' values must be finite numbers", call. = FALSE)
  i <- match(names(fixed), names)
  out$mask[i] <- TRUE
  out$value[i] <- as.numeric(fixed)
  out
}

# The parameters an objective's routes move: those not fixed, and not
# profiled out by the objective itself (the coefficients under REML).
objective_active <- function(obj, lay) {
  a <- !lay$par$fixed
  if (!is.null(obj$profiled)) a <- a & !obj$profiled
  a
}

# ---------------------------------------------------------------------------
# The packed log-likelihood as a function of (rescaled) theta.  A point where
# some cluster covariance is not positive definite has value -Inf; such
# points are counted (nsingular()).
packed_objective <- function(ev, lay) {
  nsing <- 0L
  # a mapped layout's theta of the evaluator is phi(psi), made once per point
  phi <- lay$map$phi
  inner <- if (is.null(phi)) lay else lay$map$inner
  eval_theta <- function(theta, what) {
    r <- if (!is.null(ev$eval_theta)) ev$eval_theta(theta, what) else {
      th <- if (is.null(phi)) theta else phi(theta)
      ev$eval(lay_beta(th, inner), lay_sigma(th, inner), as.integer(what))
    }
    if (isTRUE(r$singular) || !is.finite(r$loglik)) {
      nsing <<- nsing + 1L
      return(list(value = -Inf, singular = TRUE))
    }
    if (!is.null(lay$map)) r <- mapped_eval(r, theta, lay$map, what)
    list(value = r$loglik, gt = r$gradient, Ht = r$hessian, singular = FALSE, inner = r$inner)
  }
  theta_fn <- function(check = NULL) function(psi, what) {
    if (!is.null(check) && !check(psi)) return(list(value = -Inf, infeasible = TRUE))
    r <- eval_theta(psi, what)
    r$g <- r$gt; r$H <- r$Ht; r$theta <- psi
    r
  }
  list(eval_theta = eval_theta, theta_fn = theta_fn, nsingular = function() nsing)
}

# TRUE when the matrix S is positive semi-definite, up to the rounding of its
# eigenvalues.
psd_ok <- function(S) {
  if (nrow(S) == 1L) return(S[1L, 1L] >= 0)
  ev <- eigen(S, symmetric = TRUE, only.values = TRUE)$values
  min(ev) >= -1e-12 * max(abs(ev), .Machine$double.xmin)
}

# A check of theta: TRUE when the component matrices `comps` (indices) are
# positive semi-definite; NULL when there is nothing to check.
psd_check <- function(lay, comps) {
  if (!length(comps)) return(NULL)
  function(theta) {
    S <- lay_sigma(theta, lay)
    all(vapply(S[comps], psd_ok, logical(1)))
  }
}

# Elements of theta at the positive semi-definite boundary: those of a trait
# whose variance in component j is 0, and covariances whose correlation is +1
# or -1.  Relative thresholds: a variance below 1e-8 of the trait's total, a
# correlation within 1e-6 of one.
psd_boundary <- function(theta, lay) {
  b <- rep(FALSE, lay$P)
  S <- lay_sigma(theta, lay)
  tot <- diag(Reduce(`+`, S))
  vi <- lay$vi
  for (j in seq_len(lay$J)) {
    M <- S[[j]]
    d <- diag(M)
    zero <- d <= 1e-8 * abs(tot)
    r <- M[vi] / sqrt(pmax(d[vi[, 1L]] * d[vi[, 2L]], 0))
    at <- zero[vi[, 1L]] | zero[vi[, 2L]] | (vi[, 1L] != vi[, 2L] & abs(r) >= 1 - 1e-6)
    at[is.na(at)] <- TRUE
    b[lay$sigma[[j]]] <- at
  }
  b
}

# ---------------------------------------------------------------------------
# Sigma_j = L_j L_j' for the components in `chol` (indices), the elements of
# the others as they are.  psi of a Cholesky component is the lower triangle
# of L_j in the order of theta.  dSigma[s,t]/dL[a,b] = [s = a] L[t,b] +
# [t = a] L[s,b]; the second derivatives are constant, so sum_k g_k d2phi_k
# = 2 G[a,c] [b = d] with G the symmetric matrix of the gradient in Sigma_j
# (off-diagonal elements halved, as each is one parameter for two entries).
#
# Two traits and a component with fixed elements (`schur`: a list of
# (j, p, q), p and q the positions in its triple (1,1), (2,1), (2,2) of the
# pivot variance u and the other variance): Sigma_j has the covariance c and
# the other variance c^2 / u + v with u, v >= 0, so that semi-definiteness is
# the box v >= 0 (v is the Schur complement of u) whichever elements are held.
chol_map <- function(lay, chol, schur = list()) {
  vi <- lay$vi; nth <- lay$nth; T <- lay$T
  A <- vi[, 1L]; B <- vi[, 2L]
  same_b <- outer(B, B, `==`)
  phi <- function(psi) {
    th <- psi
    for (sp in schur) {
      ix <- lay$sigma[[sp[1L]]]; p <- ix[sp[2L]]; q <- ix[sp[3L]]
      c <- psi[ix[2L]]
      th[q] <- (if (c == 0) 0 else c^2 / psi[p]) + psi[q]
    }
    for (j in chol) {
      ix <- lay$sigma[[j]]
      L <- matrix(0, T, T); L[vi] <- psi[ix]
      th[ix] <- tcrossprod(L)[vi]
    }
    th
  }
  jac <- function(psi) {
    Jm <- diag(lay$P)
    for (sp in schur) {
      ix <- lay$sigma[[sp[1L]]]; p <- ix[sp[2L]]; q <- ix[sp[3L]]
      u <- psi[p]; c <- psi[ix[2L]]
      if (c != 0) {
        Jm[q, p] <- -c^2 / u^2
        Jm[q, ix[2L]] <- 2 * c / u
      }
    }
    for (j in chol) {
      ix <- lay$sigma[[j]]
      L <- matrix(0, T, T); L[vi] <- psi[ix]
      Jm[ix, ix] <- outer(A, A, `==`) * matrix(L[cbind(rep(B, nth), rep(B, each = nth))], nth) +
        outer(B, A, `==`) * matrix(L[cbind(rep(A, nth), rep(B, each = nth))], nth)
    }
    Jm
  }
  d2 <- function(gt, psi) {
    Hm <- matrix(0, lay$P, lay$P)
    # second derivatives of c^2 / u: 2 c^2 / u^3, -2 c / u^2, 2 / u
    for (sp in schur) {
      ix <- lay$sigma[[sp[1L]]]; p <- ix[sp[2L]]; q <- ix[sp[3L]]
      u <- psi[p]; c <- psi[ix[2L]]
      if (!(u > 0)) next
      Hm[p, p] <- gt[q] * 2 * c^2 / u^3
      Hm[p, ix[2L]] <- Hm[ix[2L], p] <- -gt[q] * 2 * c / u^2
      Hm[ix[2L], ix[2L]] <- gt[q] * 2 / u
    }
    for (j in chol) {
      ix <- lay$sigma[[j]]
      G <- matrix(0, T, T); G[vi] <- gt[ix] / ifelse(A == B, 1, 2)
      G[vi[, 2:1, drop = FALSE]] <- G[vi]
      Hm[ix, ix] <- 2 * matrix(G[cbind(rep(A, nth), rep(A, each = nth))], nth) * same_b
    }
    Hm
  }
  from_theta <- function(theta) {
    psi <- theta
    for (sp in schur) {
      ix <- lay$sigma[[sp[1L]]]; p <- ix[sp[2L]]; q <- ix[sp[3L]]
      c <- theta[ix[2L]]
      psi[q] <- max(0, theta[q] - (if (c == 0) 0 else c^2 / theta[p]))
    }
    for (j in chol) {
      ix <- lay$sigma[[j]]
      S <- matrix(0, T, T); S[vi] <- theta[ix]; S[vi[, 2:1, drop = FALSE]] <- theta[ix]
      psi[ix] <- t(chol(S))[vi]
    }
    psi
  }
  list(phi = phi, jac = jac, d2 = d2, from_theta = from_theta)
}

# The positive semi-definite joint fit: first with the component matrices
# free (those with fixed elements keep a non-negative diagonal and are checked
# for semi-definiteness at every step); if that maximum has every matrix
# positive semi-definite it is the constrained maximum too.  Otherwise the
# fit goes on from its projection onto the semi-definite matrices in the
# Cholesky parametrisation of the components without fixed elements.
fit_cholesky <- function(obj, lay, th0, fixedmask, control, free_first = TRUE) {
  J <- lay$J
  active <- !fixedmask
  if (!is.null(obj$profiled)) active <- active & !obj$profiled
  has_fixed <- vapply(lay$sigma, function(ix) any(fixedmask[ix]), logical(1))
  chol <- which(!has_fixed)
  inel <- which(has_fixed)
  lower <- rep(-Inf, lay$P)
  for (j in inel) lower[lay$sigma[[j]][lay$vi[, 1L] == lay$vi[, 2L]]] <- 0
  check <- psd_check(lay, inel)
  th0 <- psd_start(th0, lay, inel, fixedmask)
  r1 <- NULL
  if (free_first) {
    if (control$trace) cat("component matrices free:\n")
    # a free route that cannot start or go on is not the answer; the
    # Cholesky route below is.  Other errors are real and go through.
    r1 <- tryCatch(newton_core(th0, obj$theta_fn(check), lower, rep(Inf, lay$P), active,
                               control), kinlik_route = function(e) NULL)
  }
  it1 <- if (is.null(r1)) 0L else r1$iterations
  if (!is.null(r1) && r1$converged &&
      all(vapply(lay_sigma(r1$theta, lay)[chol], psd_ok, logical(1)))) {
    r1$route <- "free maximum (positive semi-definite)"
    return(r1)
  }
  from <- chol_start(if (!is.null(r1) && is.finite(r1$value)) r1$theta else th0, lay, chol)
  sb <- schur_boxes(lay, inel, fixedmask, from, lower)
  schur <- sb$schur; lower2 <- sb$lower; upper2 <- sb$upper; rest <- sb$rest; from <- sb$from
  check2 <- psd_check(lay, rest)
  cm <- chol_map(lay, chol, schur)
  psi0 <- cm$from_theta(from)
  for (j in chol) lower2[lay$sigma[[j]][lay$vi[, 1L] == lay$vi[, 2L]]] <- 0
  ux <- vapply(schur, function(sp) lay$sigma[[sp[1L]]][sp[2L]], 1L)
  cx <- vapply(schur, function(sp) lay$sigma[[sp[1L]]][2L], 1L)
  fn <- function(psi, what) {
    if (length(ux) && any(psi[ux] <= 0 & psi[cx] != 0))
      return(list(value = -Inf, infeasible = TRUE))
    th <- cm$phi(psi)
    if (!is.null(check2) && !check2(th)) return(list(value = -Inf, infeasible = TRUE))
    r <- obj$eval_theta(th, what)
    if (is.null(r$theta)) r$theta <- th
    if (!is.finite(r$value)) return(r)
    if (what >= 1L) {
      Jm <- cm$jac(psi)
      r$g <- drop(crossprod(Jm, r$gt))
      if (what >= 2L) r$H <- crossprod(Jm, r$Ht %*% Jm) + cm$d2(r$gt, psi)
    }
    r
  }
  if (control$trace) cat("Cholesky factors of the component matrices:\n")
  r2 <- newton_core(psi0, fn, lower2, upper2, active, control)
  r2$iterations <- r2$iterations + it1
  r2$route <- "Cholesky"
  # a Schur complement held at 0 puts the second variance on its bound
  r2$at_bound <- rep(FALSE, lay$P)
  for (sp in schur) {
    q <- lay$sigma[[sp[1L]]][sp[3L]]
    if (r2$psi[q] <= 0 && r2$g[q] <= 0) r2$at_bound[q] <- TRUE
  }
  for (j in setdiff(inel, rest)) {
    k <- lay$sigma[[j]][2L]
    if (is.finite(upper2[k]) && !fixedmask[k] && upper2[k] > lower2[k] &&
        (r2$psi[k] <= lower2[k] && r2$g[k] <= 0 || r2$psi[k] >= upper2[k] && r2$g[k] >= 0))
      r2$at_bound[k] <- TRUE
  }
  r2
}

# The start of the Cholesky route: the components `chol` of theta projected
# onto the positive definite matrices, with a small positive floor on their
# eigenvalues that keeps L_j regular (the Newton steps take the factor to the
# boundary where the maximum is).
chol_start <- function(from, lay, chol) {
  S <- lay_sigma(from, lay)
  top <- max(eigen(Reduce(`+`, S), symmetric = TRUE, only.values = TRUE)$values)
  for (j in chol) {
    M <- psd_project(S[[j]], 0)
    e <- eigen(M, symmetric = TRUE)
    M <- e$vectors %*% (pmax(e$values, 1e-4 * top) * t(e$vectors))
    from[lay$sigma[[j]]] <- M[lay$vi]
  }
  from
}

# Two traits: whatever elements of a component with fixed elements (`inel`)
# are held, semi-definiteness becomes a box -- through the Schur form with a
# free variance as the one derived, or, with both variances held,
# |c| <= sqrt(u w).  Returns the Schur triples (j, pivot, derived), the
# boxes, the components that keep the check (three or more traits: all of
# them) and the start, whose covariance is 0 where a pivot held at 0 leaves
# it no room.
schur_boxes <- function(lay, inel, fixedmask, from, lower) {
  schur <- list(); upper <- rep(Inf, lay$P); rest <- inel
  if (lay$T == 2L) {
    for (j in inel) {
      ix <- lay$sigma[[j]]; m <- fixedmask[ix]
      if (all(m)) next
      rest <- setdiff(rest, j)
      if (m[1L] && m[3L]) {
        r <- sqrt(max(0, from[ix[1L]] * from[ix[3L]]))
        lower[ix[2L]] <- -r; upper[ix[2L]] <- r
        next
      }
      sp <- if (!m[3L]) c(j, 1L, 3L) else c(j, 3L, 1L)
      schur[[length(schur) + 1L]] <- sp
      if (m[sp[2L]] && from[ix[sp[2L]]] == 0 && !m[2L]) {
        lower[ix[2L]] <- upper[ix[2L]] <- 0
        from[ix[2L]] <- 0
      }
    }
  }
  list(schur = schur, lower = lower, upper = upper, rest = rest, from = from)
}

# A start for the components fitted in their elements (those with fixed
# elements) must be positive semi-definite: where it is not, its free diagonal
# elements are raised until the matrix is diagonally dominant, which adds a
# positive semi-definite matrix and so keeps every cluster covariance positive
# definite.  Fixed values that allow no such start stay as they are and are
# refused at the start.
psd_start <- function(th, lay, comps, fixedmask) {
  for (j in comps) {
    ix <- lay$sigma[[j]]
    S <- lay_sigma(th, lay)[[j]]
    if (psd_ok(S)) next
    dg <- which(lay$vi[, 1L] == lay$vi[, 2L])
    for (q in dg[!fixedmask[ix[dg]]]) {
      s <- lay$vi[q, 1L]
      need <- sum(abs(S[s, -s]))
      S[s, s] <- max(S[s, s], 1.01 * need + 1e-8 * max(abs(S)))
    }
    th[ix] <- S[lay$vi]
  }
  th
}

# Derivatives of a map psi -> theta = phi(psi): its own where it gives them
# (jac(psi), the P x n Jacobian, and d2(psi, g) = sum_k g_k d2 theta_k /
# dpsi dpsi'), otherwise numerical ones: a central difference of phi per
# coordinate for the Jacobian, four evaluations of g' phi per pair of
# coordinates for the curvature (phi is cheap R code next to an evaluation
# of the likelihood).  The units are those of phi.
map_derivatives <- function(map, P) {
  if (is.function(map$jac) && is.function(map$d2)) return(list(jac = map$jac, d2 = map$d2))
  n <- length(map$psi0)
  step <- function(psi) 1e-5 * ifelse(psi != 0, abs(psi), 1)
  jac <- function(psi) {
    h <- step(psi)
    vapply(seq_len(n), function(i) {
      e <- replace(numeric(n), i, h[i])
      (map$phi(psi + e) - map$phi(psi - e)) / (2 * h[i])
    }, numeric(P))
  }
  d2 <- function(psi, g) {
    h <- step(psi) * 10
    q <- function(x) sum(g * map$phi(x))
    Hm <- matrix(0, n, n)
    for (i in seq_len(n)) for (k in seq_len(i)) {
      ei <- replace(numeric(n), i, h[i]); ek <- replace(numeric(n), k, h[k])
      Hm[i, k] <- Hm[k, i] <- (q(psi + ei + ek) - q(psi + ei - ek) - q(psi - ei + ek) +
                                 q(psi - ei - ek)) / (4 * h[i] * h[k])
    }
    Hm
  }
  list(jac = jac, d2 = d2)
}

# A caller's parametrisation theta = map$phi(psi) (units of the data), with
# the derivatives of map_derivatives(), rescaled to the fit's units.
fit_map <- function(obj, lay, map, D, bounds, control) {
  need <- c("phi", "psi0", "lower", "upper", "names")
  if (!is.list(map) || !all(need %in% names(map)) || !is.function(map$phi))
    stop("'map' must be list(phi = <function>, psi0, lower, upper, names)", call. = FALSE)
  n <- length(map$psi0)
  phis <- function(psi) map$phi(psi) / D
  md <- map_derivatives(map, lay$P)
  jac <- function(psi) md$jac(psi) / D
  d2 <- function(psi, gt) md$d2(psi, gt / D)
  check <- if (!bounds) NULL else if (lay$T == 1L) function(th) all(th[lay_is_sigma(lay)] >= 0)
           else psd_check(lay, seq_len(lay$J))
  fn <- function(psi, what) {
    th <- phis(psi)
    if (length(th) != lay$P || any(!is.finite(th)))
      return(list(value = -Inf, infeasible = TRUE))
    if (!is.null(check) && !check(th)) return(list(value = -Inf, infeasible = TRUE))
    r <- obj$eval_theta(th, what)
    r$theta <- th
    if (!is.finite(r$value)) return(r)
    if (what >= 1L) {
      Jm <- jac(psi)
      r$g <- drop(crossprod(Jm, r$gt))
      r$Jm <- Jm
      if (what >= 2L) r$H <- crossprod(Jm, r$Ht %*% Jm) + d2(psi, r$gt)
    }
    r
  }
  psi0 <- as.numeric(map$psi0)
  # map$fixed (indices or names of psi) holds those at their psi0 values
  held <- rep(FALSE, n)
  if (!is.null(map$fixed)) {
    i <- if (is.character(map$fixed)) match(map$fixed, map$names) else as.integer(map$fixed)
    if (anyNA(i) || any(i < 1L | i > n))
      stop("'map$fixed' must give elements of psi by index or name", call. = FALSE)
    held[i] <- TRUE
  }
  res <- newton_core(psi0, fn, rep_len(map$lower, n), rep_len(map$upper, n), !held, control)
  res$active <- !held
  free <- !held & !res$held
  res$Vpsi <- information_inverse(res$H, free)
  dimnames(res$Vpsi) <- list(map$names, map$names)
  Vp <- res$Vpsi; Vp[is.na(Vp)] <- 0
  res$Vtheta <- res$Jm %*% Vp %*% t(res$Jm)
  res$route <- "map"
  res
}
