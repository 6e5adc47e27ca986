# The fitter's steps on many traits at once, for the fast route of
# kinScan() (scan.R): the Newton core (newton.R) with its held set, steps,
# halvings and stopping rule per trait, the covariance of the estimates,
# and the profile-likelihood interval of h2 with the secant steps of
# profile_end() (profile.R).

# ---------------------------------------------------------------------------
# The Newton core of the fitter (newton.R) run on many traits at once: for
# each trait the same held set, step, halvings, acceptance and stopping rule
# as newton_core(), traits leaving the loop as they finish.  fn(psi, what,
# rows) evaluates the rows `rows` of the problems at psi (length(rows) x P).
scan_newton <- function(psi, fn, lower, upper, active, control) {
  N <- nrow(psi); P <- ncol(psi)
  full <- function(b) if (is.matrix(b)) b else matrix(b, N, P, byrow = TRUE)
  lower <- full(lower); upper <- full(upper); active <- full(active)
  psi <- pmin(pmax(psi, lower), upper)
  cur <- fn(psi, 2L, seq_len(N))
  value <- cur$value; g <- cur$g; H <- cur$H
  held <- matrix(FALSE, N, P)
  it <- integer(N); converged <- logical(N); gain <- rep(NA_real_, N)
  message <- character(N)
  message[!is.finite(value)] <- paste("the log-likelihood cannot be evaluated at the starting",
                                      "values (a cluster covariance matrix is not positive definite)")
  run <- which(is.finite(value))
  while (length(run)) {
    gg <- g[run, , drop = FALSE]
    HH <- H[run, , , drop = FALSE]
    nf <- rsum(!is.finite(gg)) > 0 | rsum(matrix(!is.finite(HH), length(run))) > 0
    if (any(nf)) {
      message[run[nf]] <- paste("the derivatives are not finite at iteration", it[run[nf]])
      run <- run[!nf]; gg <- gg[!nf, , drop = FALSE]; HH <- HH[!nf, , , drop = FALSE]
      if (!length(run)) break
    }
    pr <- psi[run, , drop = FALSE]
    hd <- !active[run, , drop = FALSE] | (pr <= lower[run, , drop = FALSE] & gg <= 0) |
      (pr >= upper[run, , drop = FALSE] & gg >= 0)
    held[run, ] <- hd
    step <- scan_step(gg, HH, hd)
    gn <- rsum(gg * step) / 2
    gain[run] <- gn
    done <- gn < control$tol
    converged[run[done]] <- TRUE
    message[run[done]] <- sprintf("predicted gain %.2g < tol %.2g", gn[done], control$tol)
    lim <- !done & it[run] >= control$maxit
    message[run[lim]] <- sprintf("iteration limit %d reached (predicted gain %.2g)",
                                 control$maxit, gn[lim])
    keep <- !done & !lim
    run <- run[keep]; step <- step[keep, , drop = FALSE]; hd <- hd[keep, , drop = FALSE]
    gn <- gn[keep]
    if (!length(run)) break
    it[run] <- it[run] + 1L
    # step halving, all traits of the loop at the same halving at once
    pend <- seq_along(run)
    t <- 1
    again <- logical(length(run))
    for (h in 0:control$maxHalving) {
      rr <- run[pend]
      p0 <- psi[rr, , drop = FALSE]
      cand <- pmin(pmax(p0 + t * step[pend, , drop = FALSE], lower[rr, , drop = FALSE]),
                   upper[rr, , drop = FALSE])
      cand[hd[pend, , drop = FALSE]] <- p0[hd[pend, , drop = FALSE]]
      fc <- fn(cand, if (h == 0L) 2L else 0L, rr)
      ok <- is.finite(fc$value) &
        fc$value >= value[rr] + 1e-4 * pmax(0, rsum(g[rr, , drop = FALSE] * (cand - p0)))
      if (any(ok)) {
        a <- rr[ok]
        psi[a, ] <- cand[ok, , drop = FALSE]
        value[a] <- fc$value[ok]
        if (h == 0L) {
          g[a, ] <- fc$g[ok, , drop = FALSE]
          H[a, , ] <- fc$H[ok, , , drop = FALSE]
        } else again[pend[ok]] <- TRUE
      }
      pend <- pend[!ok]
      if (!length(pend)) break
      t <- t / 2
    }
    if (length(pend)) {
      # a predicted gain within the rounding of the log-likelihood cannot
      # be realised: the point is as good as double precision allows
      f <- run[pend]
      tiny <- gn[pend] < 1e3 * .Machine$double.eps * pmax(1, abs(value[f]))
      converged[f[tiny]] <- TRUE
      message[f[tiny]] <- sprintf("predicted gain %.2g at the rounding of the log-likelihood",
                                  gn[pend][tiny])
      message[f[!tiny]] <- sprintf("no increase after %d step halvings (predicted gain %.2g)",
                                   control$maxHalving, gn[pend][!tiny])
      run <- run[-pend]; again <- again[-pend]
    }
    if (any(again)) {
      a <- run[again]
      r2 <- fn(psi[a, , drop = FALSE], 2L, a)
      g[a, ] <- r2$g; H[a, , ] <- r2$H
    }
  }
  list(psi = psi, value = value, g = g, H = H, held = held, iterations = it,
       converged = converged, message = message, gain = gain)
}

# The Newton steps of many traits: ascent_step() (newton.R) on the free
# parameters of each, by one Cholesky factorisation of the equilibrated
# -H across traits, with the held parameters' rows and columns set to the
# identity (they decouple and get no step).  Traits whose -H is not
# positive definite enough take ascent_step() itself.
scan_step <- function(g, H, held) {
  N <- nrow(g); P <- ncol(g)
  M <- -(H + aperm(H, c(1L, 3L, 2L))) / 2
  gs <- g
  gs[held] <- 0
  for (k in seq_len(P)) {
    hk <- held[, k]
    M[hk, k, ] <- 0; M[hk, , k] <- 0; M[hk, k, k] <- 1
  }
  d <- matrix(0, N, P)
  for (k in seq_len(P)) d[, k] <- sqrt(abs(M[, k, k]))
  d[!(d > 0)] <- 1
  Ms <- M
  for (i in seq_len(P)) for (j in seq_len(P)) Ms[, i, j] <- M[, i, j] / (d[, i] * d[, j])
  ch <- vchol(Ms)
  dmin <- do.call(pmin, lapply(seq_len(P), function(k) ch$L[, k, k]))
  good <- ch$ok & dmin^2 > 1e-14
  step <- matrix(0, N, P)
  if (any(good))
    step[good, ] <- vchol_solve(ch$L[good, , , drop = FALSE], gs[good, , drop = FALSE] /
                                  d[good, , drop = FALSE]) / d[good, , drop = FALSE]
  for (i in which(!good)) {
    free <- !held[i, ]
    if (any(free)) step[i, free] <- ascent_step(g[i, free], matrix(H[i, free, free], sum(free)))
  }
  step[held] <- 0
  step
}

# The covariance of the estimates of each trait over its free parameters
# (N x P x P, NA elsewhere): information_inverse() (newton.R) across traits.
# NA throughout where the information is singular.
scan_vcov <- function(H, free) {
  N <- dim(H)[1L]; P <- dim(H)[2L]
  I <- -(H + aperm(H, c(1L, 3L, 2L))) / 2
  for (k in seq_len(P)) {
    fk <- !free[, k]
    I[fk, k, ] <- 0; I[fk, , k] <- 0; I[fk, k, k] <- 1
  }
  dg <- vapply(seq_len(P), function(k) I[, k, k], numeric(N))
  dg <- matrix(dg, N, P)
  okd <- rowSums(!(is.finite(dg) & dg > 0)) == 0
  d <- sqrt(abs(dg)); d[!(d > 0)] <- 1
  Is <- I
  for (i in seq_len(P)) for (j in seq_len(P)) Is[, i, j] <- I[, i, j] / (d[, i] * d[, j])
  ch <- vchol(Is)
  dmin <- do.call(pmin, lapply(seq_len(P), function(k) ch$L[, k, k]))
  ok <- okd & ch$ok & dmin^2 >= 1e-14
  V <- array(NA_real_, c(N, P, P))
  if (any(ok)) {
    Vi <- vchol_inverse(ch$L[ok, , , drop = FALSE])
    for (i in seq_len(P)) for (j in seq_len(P))
      V[ok, i, j] <- Vi[, i, j] / (d[ok, i] * d[ok, j])
  }
  for (k in seq_len(P)) { V[!free[, k], k, ] <- NA; V[!free[, k], , k] <- NA }
  list(V = V, singular = !ok & rowSums(free) > 0)
}

# ---------------------------------------------------------------------------
# Profile-likelihood intervals of h2 for the traits `idx` of the fit: both
# ends of every trait as problems of their own, run together.  The
# log-likelihood with h2 held at v is maximised over the coefficients, the
# total variance and the split of the rest between the other component and
# E (as profile_map() writes a proportion: total x proportions, the rest by
# stick-breaking); each end is found by the secant steps of profile_end() on
# the signed root, to a tighter tolerance.
scan_profile <- function(stats, fit, idx, h2, h2se, st, level, control, p, J, iA, iE,
                         tol = 1e-6, maxit = 30L) {
  n <- length(idx)
  zcrit <- sqrt(stats::qchisq(level, 1))
  iO <- setdiff(seq_len(J), c(iA, iE))
  Q <- 1L + length(iO)                      # total, and the split of the rest
  # problems: the lower ends, then the upper ends
  tr <- rep(seq_len(n), 2L)
  dir <- rep(c(-1, 1), each = n)
  est <- h2[tr]
  bound <- ifelse(dir < 0, 0, 1)
  ll0 <- fit$value[tr]
  step <- ifelse(is.finite(h2se[tr]) & h2se[tr] > 0, zcrit * h2se[tr], 0.1)
  # psi = (beta, total, split) from the estimates (profile_inverse())
  sg <- fit$psi[tr, p + seq_len(J), drop = FALSE]
  psi <- cbind(fit$psi[tr, seq_len(p), drop = FALSE], rowSums(sg))
  if (length(iO)) {
    rest <- sg[, iO] + sg[, iE]
    psi <- cbind(psi, ifelse(rest > 0, pmin(1, sg[, iO] / rest), 0.5))
  }
  hv <- numeric(2L * n)
  phi <- function(ps, h) {
    tot <- ps[, p + 1L]
    s <- matrix(0, nrow(ps), J)
    s[, iA] <- tot * h
    if (length(iO)) {
      u <- ps[, p + 2L]
      s[, iO] <- tot * (1 - h) * u
      s[, iE] <- tot * (1 - h) * (1 - u)
    } else s[, iE] <- tot * (1 - h)
    s
  }
  fn <- function(ps, what, rows) {
    h <- hv[rows]
    r <- scan_eval(stats, ps[, seq_len(p), drop = FALSE], phi(ps, h), what, idx[tr[rows]], p, J)
    if (what < 1L) return(r)
    m <- nrow(ps)
    tot <- ps[, p + 1L]
    # Jacobian of the components in (total, split): m x J x Q
    Jm <- array(0, c(m, J, Q))
    Jm[, iA, 1L] <- h
    if (length(iO)) {
      u <- ps[, p + 2L]
      Jm[, iO, 1L] <- (1 - h) * u; Jm[, iE, 1L] <- (1 - h) * (1 - u)
      Jm[, iO, 2L] <- tot * (1 - h); Jm[, iE, 2L] <- -tot * (1 - h)
    } else Jm[, iE, 1L] <- 1 - h
    is <- p + seq_len(J)
    g <- matrix(0, m, p + Q)
    g[, seq_len(p)] <- r$g[, seq_len(p)]
    for (q in seq_len(Q)) g[, p + q] <- rowSums(r$g[, is, drop = FALSE] * Jm[, , q])
    out <- list(value = r$value, g = g)
    if (what >= 2L) {
      H <- array(0, c(m, p + Q, p + Q))
      H[, seq_len(p), seq_len(p)] <- r$H[, seq_len(p), seq_len(p)]
      for (q in seq_len(Q)) {
        hb <- 0
        for (j in seq_len(J)) hb <- hb + r$H[, seq_len(p), p + j] * Jm[, j, q]
        H[, seq_len(p), p + q] <- hb
        H[, p + q, seq_len(p)] <- hb
        for (q2 in seq_len(q)) {
          s <- 0
          for (j in seq_len(J)) for (k in seq_len(J))
            s <- s + Jm[, j, q] * r$H[, p + j, p + k] * Jm[, k, q2]
          H[, p + q, p + q2] <- s
          H[, p + q2, p + q] <- s
        }
      }
      # the split times the total is bilinear: d2 sigma / d total d split
      if (length(iO)) {
        cross <- (r$g[, p + iO] - r$g[, p + iE]) * (1 - h)
        H[, p + 1L, p + 2L] <- H[, p + 1L, p + 2L] + cross
        H[, p + 2L, p + 1L] <- H[, p + 2L, p + 1L] + cross
      }
      out$H <- H
    }
    out
  }
  lower <- c(rep(-Inf, p), 0, rep(0, Q - 1L)); upper <- c(rep(Inf, p), Inf, rep(1, Q - 1L))
  zeta <- function(ll, l0) ifelse(is.finite(ll), sqrt(pmax(0, 2 * (l0 - ll))), Inf)
  value <- rep(NA_real_, 2L * n); atb <- logical(2L * n); done <- logical(2L * n)
  note <- character(2L * n)
  # an estimate at the bound is its own end
  at <- is.finite(est) & dir * (bound - est) <= 0
  value[at] <- bound[at]; atb[at] <- TRUE; done[at] <- TRUE
  skip <- !is.finite(est)
  done[skip] <- TRUE
  v_in <- est; z_in <- rep(0, 2L * n); v_out <- z_out <- rep(NA_real_, 2L * n)
  pv1 <- pz1 <- rep(NA_real_, 2L * n); pv2 <- est; pz2 <- rep(0, 2L * n)
  v <- est + dir * step
  v <- ifelse(dir * (v - bound) > 0, bound, v)
  above <- rep(0, 2L * n)
  for (it in seq_len(maxit)) {
    act <- which(!done)
    if (!length(act)) break
    hv[act] <- v[act]
    res <- scan_newton(psi[act, , drop = FALSE], function(ps, what, rows) fn(ps, what, act[rows]),
                       lower, upper, rep(TRUE, p + Q), control)
    ll <- res$value
    fin <- is.finite(ll)
    psi[act[fin], ] <- res$psi[fin, , drop = FALSE]
    above[act] <- pmax(above[act], ifelse(fin, ll - ll0[act], 0))
    z <- zeta(ll, ll0[act])
    va <- v[act]
    inside <- z < zcrit
    v_in[act[inside]] <- va[inside]; z_in[act[inside]] <- z[inside]
    v_out[act[!inside]] <- va[!inside]; z_out[act[!inside]] <- z[!inside]
    pv1[act[fin]] <- pv2[act[fin]]; pz1[act[fin]] <- pz2[act[fin]]
    pv2[act[fin]] <- va[fin]; pz2[act[fin]] <- z[fin]
    hitb <- inside & va == bound[act]
    close <- !hitb & abs(z - zcrit) < tol * zcrit
    value[act[hitb]] <- bound[act[hitb]]; atb[act[hitb]] <- TRUE
    value[act[close]] <- va[close]
    done[act[hitb | close]] <- TRUE
    act <- act[!(hitb | close)]
    if (!length(act)) break
    d <- dir[act]; e <- est[act]
    # not bracketed yet: the secant through the estimate, overshooting a
    # little to bracket the end
    slope <- ifelse(z_in[act] > 0, z_in[act] / abs(v_in[act] - e), NA)
    vn <- ifelse(is.finite(slope) & slope > 0, e + d * 1.05 * zcrit / slope,
                 e + d * 4 * abs(v_in[act] - e))
    vn <- ifelse(d * (vn - v_in[act]) <= 0, v_in[act] + d * abs(v_in[act] - e), vn)
    vn <- ifelse(d * (vn - bound[act]) > 0, bound[act], vn)
    # bracketed: the secant on the two latest finite points, bisection when
    # it leaves the bracket
    br <- !is.na(v_out[act])
    sec <- ifelse(!is.na(pv1[act]) & pz2[act] != pz1[act],
                  pv2[act] + (zcrit - pz2[act]) * (pv2[act] - pv1[act]) / (pz2[act] - pz1[act]),
                  NA)
    lo <- pmin(v_in[act], v_out[act]); hi <- pmax(v_in[act], v_out[act])
    sec <- ifelse(!is.finite(sec) | sec <= lo | sec >= hi, (v_in[act] + v_out[act]) / 2, sec)
    tight <- br & abs(v_out[act] - v_in[act]) < 1e-10 * pmax(1, abs(e))
    value[act[tight]] <- (v_in[act[tight]] + v_out[act[tight]]) / 2
    done[act[tight]] <- TRUE
    v[act] <- ifelse(br, sec, vn)
  }
  left <- which(!done)
  if (length(left)) {
    value[left] <- ifelse(is.na(v_out[left]), v_in[left], (v_in[left] + v_out[left]) / 2)
    note[left] <- sprintf("the profile interval end did not settle after %d refits", maxit)
  }
  up <- above[seq_len(n)] > 1e-6 | above[n + seq_len(n)] > 1e-6
  nt <- ifelse(nzchar(note[seq_len(n)]), note[seq_len(n)], note[n + seq_len(n)])
  nt[up] <- paste("a refit with h2 held found a higher log-likelihood than the fit:",
                  "the fit is not at the maximum, so the interval is not reliable")
  list(lower = value[seq_len(n)], upper = value[n + seq_len(n)], lb = atb[seq_len(n)],
       ub = atb[n + seq_len(n)], note = nt)
}
