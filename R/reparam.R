# Reparametrisations for profiles of derived quantities, with their analytic
# first and second derivatives.
#
# A proportion or correlation is held at a value by refitting in a map
# psi -> theta in which it is one coordinate of psi and every bound of the
# model is a box in psi: the diagonal of every Sigma_j of one trait as total
# variance x proportions, the proportions split by stick-breaking; the
# off-diagonals through canonical partial correlations, so that each Sigma_j
# stays positive semi-definite under box bounds.
#
# The map is two stages, psi -> u -> theta.  u is theta with the partial
# correlations in the slots of the covariances they become: stage 1 writes
# the variances of the proportion's trait from the total, the proportion and
# the stick coordinates; stage 2 turns partial correlations (or a held
# correlation) and the variances into covariances.  Every element of either
# stage is a product of functions of one coordinate each, or a correlation
# times the square roots of two variances, whose derivatives are closed
# forms.  The Newton core needs the Jacobian J = J2 J1 and the curvature
# term sum_k g_k d2 theta_k / dpsi dpsi' = J1' H2(g) J1 + H1(J2' g).

# ---------------------------------------------------------------------------
# Building blocks

# Value, gradient and Hessian of prod_k f_k(x_k), a product of functions of
# distinct variables, from the factors' values f, first derivatives d1 and
# second derivatives d2 (products of the other factors, never a division,
# so a factor at zero is fine).
prod_factors <- function(f, d1, d2) {
  n <- length(f)
  g <- numeric(n); H <- matrix(0, n, n)
  for (k in seq_len(n)) {
    rest <- prod(f[-k])
    g[k] <- d1[k] * rest
    H[k, k] <- d2[k] * rest
    for (l in seq_len(k - 1L)) H[k, l] <- H[l, k] <- d1[k] * d1[l] * prod(f[-c(k, l)])
  }
  list(value = prod(f), gradient = g, hessian = H)
}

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

# Canonical partial correlations: z holds the strict lower triangle of a
# T x T correlation matrix column-major, (2,1), (3,1), ..., (T,1), (3,2), ...
# Row i of the Cholesky factor L is L[i, c] = z_ic prod_{l < c} s_il
# (c < i) and L[i, i] = prod_{l < i} s_il, s = sqrt(1 - z^2), so |z| <= 1
# gives every positive semi-definite correlation matrix R = L L', and z[1]
# is the correlation of the first two variables.  Each row depends on its
# own coordinates only.  With `deriv`, also dR/dz (T x T x m) and a
# function of a symmetric weight matrix G giving sum_ab G[a, b] d2R[a, b] /
# dz dz'.  The derivative of s is infinite at |z| = 1; there it is taken at
# 1 - z^2 = 1e-12 (a correlation at +-1 is a bound of the box).
cpc_derivs <- function(z, T, deriv = FALSE) {
  m <- length(z)
  L <- matrix(0, T, T); L[1L, 1L] <- 1
  dL <- d2L <- NULL
  if (deriv) { dL <- array(0, c(T, T, m)); d2L <- array(0, c(T, T, m, m)) }
  col0 <- c(0L, cumsum(T - seq_len(T - 1L)))
  if (T >= 2L) for (i in 2:T) {
    ks <- col0[seq_len(i - 1L)] + i - seq_len(i - 1L)
    zi <- z[ks]
    s <- sqrt(pmax(1 - zi^2, 0))
    if (deriv) {
      se <- sqrt(pmax(1 - zi^2, 1e-12))
      s1 <- -zi / se; s2 <- -1 / se^3
    }
    for (cc in seq_len(i)) {
      l <- seq_len(cc - 1L)
      last <- cc == i
      f <- c(s[l], if (!last) zi[cc])
      if (!deriv) { L[i, cc] <- prod(f); next }
      pd <- prod_factors(f, c(s1[l], if (!last) 1), c(s2[l], if (!last) 0))
      vars <- ks[c(l, if (!last) cc)]
      L[i, cc] <- pd$value
      dL[i, cc, vars] <- pd$gradient
      d2L[i, cc, vars, vars] <- pd$hessian
    }
  }
  out <- llt_derivs(L, dL, d2L)
  # a correlation matrix: the unit diagonal is exact
  diag(out$R) <- 1
  if (deriv) out$dR[rep(seq.int(1L, T * T, T + 1L), m) + rep((seq_len(m) - 1L) * T * T, each = T)] <- 0
  out
}

# R = L L' from a lower-triangular L(x) whose entries depend on n
# coordinates with first derivatives dL (T x T x n) and second derivatives
# d2L (T x T x n x n, NULL where L is linear in x): R, dR/dx (T x T x n) and
# a function of a symmetric weight matrix G giving sum_ab G[a, b] d2R[a, b] /
# dx dx' = 2 sum_ac (G L)[a, c] d2L[a, c] + 2 sum_c D_c' G D_c, D_c = dL[, c, ].
llt_derivs <- function(L, dL = NULL, d2L = NULL) {
  T <- nrow(L)
  R <- tcrossprod(L)
  if (is.null(dL)) return(list(R = R))
  m <- dim(dL)[3L]
  dR <- array(0, c(T, T, m))
  for (k in seq_len(m)) {
    X <- tcrossprod(matrix(dL[, , k], T, T), L)
    dR[, , k] <- X + t(X)
  }
  d2 <- function(G) {
    H <- matrix(0, m, m)
    if (!is.null(d2L)) {
      GL <- G %*% L
      for (a in seq_len(T)) for (cc in seq_len(T)) if (GL[a, cc] != 0)
        H <- H + GL[a, cc] * matrix(d2L[a, cc, , ], m, m)
    }
    for (cc in seq_len(T)) {
      D <- matrix(dL[, cc, ], T, m)
      H <- H + crossprod(D, G %*% D)
    }
    2 * H
  }
  list(R = R, dR = dR, d2 = d2)
}

cpc_cor <- function(z, T) cpc_derivs(z, T)$R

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

# sqrt(d) with its first and second derivatives.  At zero (or within
# `floor` of it) the derivative is infinite; it is taken as 0 there, as
# for a negative variance (bounds = FALSE), whose square root counts as 0:
# whether a variance at zero should leave it is decided by
# zero_variance_escape() instead.
sqrt_derivs <- function(d, floor) {
  pos <- d > floor
  de <- ifelse(pos, d, 1)
  list(s = sqrt(pmax(d, 0)), s1 = ifelse(pos, 0.5 / sqrt(de), 0),
       s2 = ifelse(pos, -0.25 / de^1.5, 0))
}

# ---------------------------------------------------------------------------
# The map of a profile

# Build the map psi -> theta for a profile of the proportion q (kind "prop")
# or the correlation q (kind "cor").  Returns list(phi, jac, d2, psi0,
# lower, upper, names, index = the coordinate of psi that is the quantity,
# inert = coordinates theta does not depend on (fixed values), inverse =
# theta -> psi).  jac(psi) is dtheta/dpsi (P x n) and d2(psi, g) the n x n
# matrix sum_k g_k d2 theta_k / dpsi dpsi', both in the units of the data.
profile_map <- function(fit, q) {
  # a proportion of an ordinal trait, whose E holds the scale (ordinal.R)
  if (!is.null(om <- ordinal_profile_map(fit, q))) return(om)
  if (!is.null(fit_layout(fit)$map)) return(group_profile_map(fit, q))
  if (q$kind == "theta") return(element_map(fit, q))
  m <- profile_setup(fit, q)
  m <- c(m, profile_psi(m))
  inverse <- profile_inverse(m)
  ev <- map_evaluator(m)
  psi0 <- inverse(m$th0)
  # the scale of each coordinate: a variance that of its trait's total
  scale <- pmax(abs(psi0), ifelse(is.finite(m$up - m$lo), m$up - m$lo, 0))
  isvar <- m$src > 0L & param_kind(fit)[pmax(m$src, 1L)] == "var"
  scale[isvar] <- trait_totals(fit)[m$lay$par$trait[m$src[isvar]]]
  list(phi = function(psi) ev(psi, FALSE)$theta,
       jac = function(psi) ev(psi, TRUE)$J,
       d2 = function(psi, g) ev(psi, TRUE)$d2(g),
       psi0 = stats::setNames(psi0, m$nm),
       lower = stats::setNames(m$lo, m$nm), upper = stats::setNames(m$up, m$nm), names = m$nm,
       index = m$index, inert = m$inert, inverse = inverse, scale = scale)
}

# The total variance of each trait (the sum of its variances over the
# components, in absolute value).
trait_totals <- function(fit) {
  lay <- fit_layout(fit)
  vapply(seq_len(lay$T), function(t) sum(abs(fit$coefficients[lay_diag(lay, t)])), 0)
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
# or partial correlations.  Names, boxes, where each block starts, and the
# coordinates that theta does not depend on (those of fixed values).
profile_psi <- function(m) with(m, {
  nm <- character(0); lo <- numeric(0); up <- numeric(0); src <- integer(0)
  # src: the element of theta a coordinate stands for (0: none of its own)
  add <- function(n, l, u, k = 0L) {
    nm <<- c(nm, n); lo <<- c(lo, l); up <<- c(up, u); src <<- c(src, k)
  }
  for (k in seq_len(p * T)) add(names(th0)[k], -Inf, Inf, k)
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
        add(names(th0)[k], if (b) 0 else -Inf, Inf, k)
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
      # the pairs (a < b) of the permuted order, the element of theta each
      # becomes, and the slots of u that hold the partial correlations
      pr <- which(upper.tri(diag(T)), arr.ind = TRUE)
      offs[[j]] <- list(cpc = TRUE, at = length(nm), n = length(zn), order = o, pairs = pr,
                        pairpos = lay$pos[cbind(j, o[pr[, 1L]], o[pr[, 2L]])],
                        slots = lay_offdiag(lay, j))
      for (z in zn) add(z, -1, 1)
    } else {
      pos <- lay_offdiag(lay, j)
      offs[[j]] <- list(cpc = FALSE, at = length(nm), pos = pos)
      for (k in pos) {
        if (q$kind == "cor" && j == q$j && k == lay_pos(lay, j, q$s, q$t))
          add(q$name, -Inf, Inf) else add(names(th0)[k], -Inf, Inf, k)
      }
    }
  }
  index <- match(q$name, nm)
  keepvar <- fx & param_kind(fit) == "var"
  Spos <- if (tp) DP[Sset, tp] else integer(0)
  Rpos <- if (tp) DP[Rset, tp] else integer(0)
  inert <- which(src > 0L & fx[pmax(src, 1L)])
  list(nm = nm, lo = lo, up = up, src = src, blk = blk, offs = offs, index = index,
       keepvar = keepvar, Spos = Spos, Rpos = Rpos, inert = inert)
})

# The evaluator of the map: ev(psi, deriv) gives theta and, with deriv, the
# Jacobian J and the curvature term d2(g).  The last point's derivatives are
# kept, since the Newton core asks for the Jacobian and the curvature at the
# same point.
map_evaluator <- function(m) {
  last <- NULL
  stage1 <- map_stage1(m); stage2 <- map_stage2(m)
  function(psi, deriv) {
      if (deriv && !is.null(last) && identical(last$psi, psi)) return(last)
      s1 <- stage1(psi, deriv)
      s2 <- stage2(s1$u, deriv)
      out <- list(psi = psi, theta = stats::setNames(s2$theta, names(m$th0)))
      if (deriv) {
        J1 <- s1$J; J2 <- s2$J
        out$J <- J2 %*% J1
        out$d2 <- function(g) {
          H <- crossprod(J1, s2$d2(g) %*% J1) + s1$d2(drop(crossprod(J2, g)))
          (H + t(H)) / 2
        }
        last <<- out
      }
      out
  }
}

# Stage 1, psi -> u (a function of psi and deriv, made once per map): the
# coefficients, variances and partial correlations copied; the variances
# of the proportion's trait from (total, proportion, stick coordinates);
# fixed variances at their values.  The plan of which element comes from
# which coordinates is made here, once.
map_stage1 <- function(m) {
  P <- m$P; p <- m$p; T <- m$T; J <- m$J; tp <- m$tp; DP <- m$DP; b <- m$b
  blk <- m$blk; keepvar <- unname(m$keepvar); th0 <- unname(m$th0)
  # elements copied from one coordinate each
  to <- seq_len(p * T); from <- seq_len(p * T)
  i <- p * T
  prods <- list()                  # the proportion's trait: products or linear forms
  for (t in seq_len(T)) {
    if (t == tp) {
      a <- blk$prop$at
      tot <- a + 1L; h <- a + 2L
      us <- a + 2L + seq_len(blk$prop$nS)
      ur <- a + 2L + blk$prop$nS + seq_len(blk$prop$nR)
      group <- function(pos, hs, st) lapply(seq_along(pos), function(w) {
        last <- w == length(pos)
        if (b) {
          # tot * h * w_i(st), tot * (1 - h) * w_i(st): w_i = st_i prod_{l<i}
          # (1 - st_l), the last weight prod_l (1 - st_l); one factor per
          # coordinate, a0 + b0 psi
          list(k = pos[w], prod = TRUE, vars = c(tot, h, st[seq_len(w - 1L)], if (!last) st[w]),
               a0 = c(0, if (hs > 0) 0 else 1, rep(1, w - 1L), if (!last) 0),
               b0 = c(1, hs, rep(-1, w - 1L), if (!last) 1))
        } else {
          # unbounded: each component but the last of its group as a
          # fraction of the total, the last takes the rest of its group;
          # linear in psi, so a group whose sum passes through zero is fine:
          # tot * (c0 + ch h + cs' st)
          list(k = pos[w], prod = FALSE, vars = c(tot, h, st), c0 = if (last) (1 - hs) / 2 else 0,
               coef = c(if (last) hs else 0,
                        if (last) rep(-1, length(st)) else replace(numeric(length(st)), w, 1)))
        }
      })
      prods <- c(group(m$Spos, 1, us), group(m$Rpos, -1, ur))
      i <- a + 2L + blk$prop$nS + blk$prop$nR
    } else {
      to <- c(to, DP[, t]); from <- c(from, i + seq_len(J))
      i <- i + J
    }
  }
  if (T >= 2L) for (j in seq_len(J)) {
    of <- m$offs[[j]]
    if (of$cpc) { to <- c(to, of$slots); from <- c(from, of$at + seq_len(of$n)) }
    else { to <- c(to, of$pos); from <- c(from, of$at + seq_along(of$pos)) }
  }
  function(psi, deriv) {
    n <- length(psi)
    u <- numeric(P)
    u[to] <- psi[from]
    J1 <- NULL
    if (deriv) { J1 <- matrix(0, P, n); J1[cbind(to, from)] <- 1 }
    curv <- vector("list", length(prods))
    for (e in seq_along(prods)) {
      pr <- prods[[e]]
      x <- psi[pr$vars]
      if (pr$prod) {
        f <- pr$a0 + pr$b0 * x
        if (!deriv) { u[pr$k] <- prod(f); next }
        pd <- prod_factors(f, pr$b0, numeric(length(f)))
        u[pr$k] <- pd$value
        J1[pr$k, pr$vars] <- pd$gradient
        curv[[e]] <- pd$hessian
      } else {
        fr <- pr$c0 + sum(pr$coef * x[-1L])
        u[pr$k] <- x[1L] * fr
        if (!deriv) next
        J1[pr$k, pr$vars] <- c(fr, x[1L] * pr$coef)
        H <- matrix(0, length(x), length(x))
        H[1L, -1L] <- H[-1L, 1L] <- pr$coef
        curv[[e]] <- H
      }
    }
    u[keepvar] <- th0[keepvar]
    if (deriv) J1[keepvar, ] <- 0
    d2 <- function(gu) {
      H <- matrix(0, n, n)
      for (e in seq_along(prods)) {
        k <- prods[[e]]$k; v <- prods[[e]]$vars
        if (gu[k] != 0) H[v, v] <- H[v, v] + gu[k] * curv[[e]]
      }
      H
    }
    list(u = u, J = J1, d2 = d2)
  }
}

# Stage 2, u -> theta (a function of u and deriv): covariances from
# partial correlations (or the held correlation) and the standard
# deviations; fixed values in place.
map_stage2 <- function(m) {
  # (the fields as visible locals: the byte compiler takes a T it cannot
  # see assigned for base's TRUE)
  P <- m$P; T <- m$T; J <- m$J; DP <- m$DP; offs <- m$offs; q <- m$q; lay <- m$lay
  fx <- unname(m$fx); th0 <- unname(m$th0)
  function(u, deriv) {
    th <- u
    J2 <- if (deriv) diag(P)
    blocks <- list()                # what the curvature needs, per block
    # a variance below 1e-40 of its trait's total counts as zero for the
    # derivatives of its square root
    floors <- vapply(seq_len(T), function(t) max(1e-40 * sum(abs(u[DP[, t]])), 1e-300), 0)
    if (T >= 2L) for (j in seq_len(J)) {
      of <- offs[[j]]
      if (of$cpc) {
        o <- of$order
        dpos <- DP[j, o]
        sq <- sqrt_derivs(u[dpos], floors[o])
        cd <- cpc_derivs(u[of$slots], T, deriv)
        a <- of$pairs[, 1L]; bb <- of$pairs[, 2L]
        r <- cd$R[of$pairs]
        th[of$pairpos] <- r * sq$s[a] * sq$s[bb]
        if (deriv) {
          J2[of$pairpos, ] <- 0
          for (k in seq_along(of$slots))
            J2[of$pairpos, of$slots[k]] <- cd$dR[, , k][of$pairs] * sq$s[a] * sq$s[bb]
          J2[cbind(of$pairpos, dpos[a])] <- r * sq$s1[a] * sq$s[bb]
          J2[cbind(of$pairpos, dpos[bb])] <- r * sq$s[a] * sq$s1[bb]
          blocks[[length(blocks) + 1L]] <- list(cpc = TRUE, of = of, dpos = dpos, sq = sq, cd = cd,
                                                r = r)
        }
      } else if (q$kind == "cor" && j == q$j) {
        k <- lay_pos(lay, j, q$s, q$t)
        dpos <- DP[j, c(q$s, q$t)]
        sq <- sqrt_derivs(u[dpos], floors[c(q$s, q$t)])
        r <- u[k]
        th[k] <- r * sq$s[1L] * sq$s[2L]
        if (deriv) {
          J2[k, ] <- 0
          J2[k, c(k, dpos)] <- c(sq$s[1L] * sq$s[2L], r * sq$s1[1L] * sq$s[2L],
                                r * sq$s[1L] * sq$s1[2L])
          blocks[[length(blocks) + 1L]] <- list(cpc = FALSE, k = k, dpos = dpos, sq = sq, r = r)
        }
      }
    }
    th[fx] <- th0[fx]
    if (deriv) J2[fx, ] <- 0
    d2 <- function(g) {
      g[fx] <- 0
      H <- matrix(0, P, P)
      for (bl in blocks) {
        sq <- bl$sq
        if (bl$cpc) {
          of <- bl$of; a <- of$pairs[, 1L]; bb <- of$pairs[, 2L]
          gp <- g[of$pairpos]
          if (!any(gp != 0)) next
          # partial correlations: sum over pairs of g s_a s_b d2 r_ab
          G <- matrix(0, T, T)
          G[of$pairs] <- gp * sq$s[a] * sq$s[bb] / 2
          G <- G + t(G)
          sl <- of$slots; dp <- bl$dpos
          H[sl, sl] <- H[sl, sl] + bl$cd$d2(G)
          for (e in seq_along(gp)) {
            if (gp[e] == 0) next
            ia <- dp[a[e]]; ib <- dp[bb[e]]
            dr <- bl$cd$dR[a[e], bb[e], ]
            # correlation x standard deviation
            ca <- gp[e] * sq$s1[a[e]] * sq$s[bb[e]] * dr
            cb <- gp[e] * sq$s[a[e]] * sq$s1[bb[e]] * dr
            H[sl, ia] <- H[sl, ia] + ca; H[ia, sl] <- H[ia, sl] + ca
            H[sl, ib] <- H[sl, ib] + cb; H[ib, sl] <- H[ib, sl] + cb
            # the two standard deviations
            re <- gp[e] * bl$r[e]
            H[ia, ia] <- H[ia, ia] + re * sq$s2[a[e]] * sq$s[bb[e]]
            H[ib, ib] <- H[ib, ib] + re * sq$s[a[e]] * sq$s2[bb[e]]
            H[ia, ib] <- H[ia, ib] + re * sq$s1[a[e]] * sq$s1[bb[e]]
            H[ib, ia] <- H[ib, ia] + re * sq$s1[a[e]] * sq$s1[bb[e]]
          }
        } else {
          ge <- g[bl$k]
          if (ge == 0) next
          k <- bl$k; ia <- bl$dpos[1L]; ib <- bl$dpos[2L]
          H[k, ia] <- H[ia, k] <- H[k, ia] + ge * sq$s1[1L] * sq$s[2L]
          H[k, ib] <- H[ib, k] <- H[k, ib] + ge * sq$s[1L] * sq$s1[2L]
          H[ia, ia] <- H[ia, ia] + ge * bl$r * sq$s2[1L] * sq$s[2L]
          H[ib, ib] <- H[ib, ib] + ge * bl$r * sq$s[1L] * sq$s2[2L]
          H[ia, ib] <- H[ia, ib] + ge * bl$r * sq$s1[1L] * sq$s1[2L]
          H[ib, ia] <- H[ib, ia] + ge * bl$r * sq$s1[1L] * sq$s1[2L]
        }
      }
      H
    }
    list(theta = th, J = J2, d2 = d2)
  }
}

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
# The map of a profile of one element of a component matrix (several traits,
# bounds = TRUE)

# Every component matrix as Sigma = L L', L lower triangular with a
# non-negative diagonal, so that semi-definiteness is a box.  The component
# of the element held has its traits permuted so that the element is (1, 1)
# (a variance: u = L11^2 is the coordinate) or (2, 1) (a covariance: c =
# L21 L11 is the coordinate, L21 = c / L11).  A component with fixed
# elements is written in its elements, kept semi-definite by the fitter's
# check.  psi is laid out as theta: each block in the slots of its
# component, in the order of the lower triangle.  NULL where the element's
# own component has fixed elements (its profile then uses fixed =).
element_map <- function(fit, q) {
  lay <- fit_layout(fit)
  T <- lay$T; P <- lay$P
  th0 <- fit$coefficients; fx <- param_fixed(fit)
  par <- lay$par; k0 <- q$pos; j0 <- par$component[k0]
  if (any(fx[lay$sigma[[j0]]])) return(NULL)
  s <- par$trait[k0]; t <- par$trait2[k0]
  var <- s == t
  o <- if (var) c(s, setdiff(seq_len(T), s)) else c(s, t, setdiff(seq_len(T), c(s, t)))
  vi <- lay$vi; diagm <- vi[, 1L] == vi[, 2L]
  tr <- lay$traits
  type <- vapply(seq_len(lay$J), function(j)
    if (j == j0) "pivot" else if (any(fx[lay$sigma[[j]]])) "raw" else "chol", "")
  nm <- lay_names(lay); lo <- rep(-Inf, P); up <- rep(Inf, P)
  for (j in seq_len(lay$J)) {
    ix <- lay$sigma[[j]]
    if (type[j] == "raw") { lo[ix[diagm]] <- 0; next }
    ord <- if (type[j] == "pivot") o else seq_len(T)
    nm[ix] <- paste0("L:", lay$components[j], "[", tr[ord[vi[, 1L]]], ",", tr[ord[vi[, 2L]]], "]")
    lo[ix[diagm]] <- 0
  }
  # the held coordinate and, for a covariance, L11
  m0 <- if (var) 1L else 2L
  index <- lay$sigma[[j0]][m0]
  l11 <- lay$sigma[[j0]][1L]
  nm[index] <- q$name
  lo[index] <- if (var) 0 else -Inf
  # theta positions of the pivot block's lower triangle
  outpos <- lay$pos[cbind(j0, o[vi[, 1L]], o[vi[, 2L]])]
  nth <- nrow(vi)

  block <- function(psi, j, deriv) {
    ix <- lay$sigma[[j]]
    L <- matrix(0, T, T); L[vi] <- psi[ix]
    dL <- d2L <- NULL
    if (deriv) {
      dL <- array(0, c(T, T, nth))
      dL[cbind(vi, seq_len(nth))] <- 1
    }
    if (j == j0) {
      if (var) {
        u <- psi[index]
        L[1L, 1L] <- sqrt(max(u, 0))
        if (deriv && u > 0) {
          dL[1L, 1L, m0] <- 0.5 / sqrt(u)
          d2L <- array(0, c(T, T, nth, nth))
          d2L[1L, 1L, m0, m0] <- -0.25 / u^1.5
        } else if (deriv) dL[1L, 1L, m0] <- 0
      } else {
        a <- psi[l11]; cc <- psi[index]
        L[2L, 1L] <- if (cc == 0) 0 else cc / a
        if (deriv) {
          d2L <- array(0, c(T, T, nth, nth))
          if (a > 0) {
            dL[2L, 1L, m0] <- 1 / a
            dL[2L, 1L, 1L] <- -cc / a^2
            d2L[2L, 1L, 1L, 1L] <- 2 * cc / a^3
            d2L[2L, 1L, 1L, m0] <- d2L[2L, 1L, m0, 1L] <- -1 / a^2
          }
        }
      }
    }
    llt_derivs(L, dL, d2L)
  }
  ev <- function(psi, deriv) {
    th <- psi
    J <- if (deriv) diag(P)
    parts <- list()
    for (j in which(type != "raw")) {
      ix <- lay$sigma[[j]]
      out <- if (j == j0) outpos else ix
      b <- block(psi, j, deriv)
      th[out] <- b$R[vi]
      if (deriv) {
        J[out, ] <- 0
        J[out, ix] <- matrix(b$dR[cbind(rep(vi[, 1L], nth), rep(vi[, 2L], nth),
                                        rep(seq_len(nth), each = nth))], nth, nth)
        parts[[length(parts) + 1L]] <- list(ix = ix, out = out, d2 = b$d2)
      }
    }
    th[fx] <- th0[fx]
    res <- list(theta = stats::setNames(th, names(th0)))
    if (deriv) {
      J[fx, ] <- 0
      res$J <- J
      res$d2 <- function(g) {
        g[fx] <- 0
        H <- matrix(0, P, P)
        for (pt in parts) {
          G <- matrix(0, T, T)
          G[vi] <- g[pt$out] / ifelse(diagm, 1, 2)
          G[vi[, 2:1, drop = FALSE]] <- G[vi]
          H[pt$ix, pt$ix] <- pt$d2(G)
        }
        H
      }
    }
    res
  }
  inverse <- function(th) {
    psi <- th
    for (j in which(type != "raw")) {
      ix <- lay$sigma[[j]]
      S <- matrix(th[lay$full[[j]]], T, T)
      if (j == j0) S <- S[o, o, drop = FALSE]
      L <- psd_chol(S)
      psi[ix] <- L[vi]
      if (j == j0) {
        if (var) psi[index] <- S[1L, 1L] else psi[index] <- S[2L, 1L]
      }
    }
    pmin(pmax(psi, lo), up)
  }
  last <- NULL
  evc <- function(psi) {
    if (is.null(last) || !identical(last$psi, psi)) { last <<- ev(psi, TRUE); last$psi <<- psi }
    last
  }
  tot <- trait_totals(fit)
  scale <- pmax(abs(th0), 1e-300)
  for (j in seq_len(lay$J)) {
    ix <- lay$sigma[[j]]
    ord <- if (type[j] == "pivot") o else seq_len(T)
    scale[ix] <- if (type[j] == "raw") tot[vi[, 1L]] else sqrt(tot[ord[vi[, 1L]]])
  }
  if (var) scale[index] <- tot[s]
  list(phi = function(psi) ev(psi, FALSE)$theta, jac = function(psi) evc(psi)$J,
       d2 = function(psi, g) evc(psi)$d2(g),
       psi0 = stats::setNames(inverse(th0), nm), lower = stats::setNames(lo, nm),
       upper = stats::setNames(up, nm), names = nm, index = index,
       inert = which(fx), inverse = inverse, scale = scale,
       # a start with the element at v: a variance needs nothing; a covariance
       # needs L11 > 0, which a semi-definite start with the element at v has
       feasible = function(th, v) inverse(feasible_start(fit, th, k0, v)))
}

# The lower-triangular L with L L' = S of a positive semi-definite S; a
# column whose pivot is zero (to round-off) is zero below it.
psd_chol <- function(S) {
  T <- nrow(S)
  L <- matrix(0, T, T)
  tol <- 1e-14 * max(abs(diag(S)), 1e-300)
  for (k in seq_len(T)) {
    l <- seq_len(k - 1L)
    L[k, k] <- sqrt(max(S[k, k] - sum(L[k, l]^2), 0))
    if (k < T) for (i in (k + 1L):T)
      L[i, k] <- if (L[k, k]^2 > tol) (S[i, k] - sum(L[i, l] * L[k, l])) / L[k, k] else 0
  }
  L
}
