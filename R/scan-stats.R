# The fast route of kinScan() (scan.R), its data and its likelihood: the
# design by kinds of cluster, the sums of every trait over the groups of
# clusters of one kind and one pattern of observed values, the rotation of
# groups whose kernels one orthogonal matrix diagonalises into independent
# values, and the log-likelihood with its gradient and Hessian of all traits
# at once, on small matrices of many traits (N x n x n arrays) worked on
# with vector operations across traits.

# ---------------------------------------------------------------------------
# The design of the fast route: for each kernel class (after merging equal
# ones, as the packing does) its clusters' rows, the kernels and the
# covariates of each position within the cluster.
scan_design <- function(kd) {
  kc <- shared_classes(kd)
  size <- diff(kd$start)
  key <- paste(kc, size)
  cls <- split(seq_along(kc), factor(key, unique(key)))
  X <- kd$X
  p <- ncol(X)
  classes <- lapply(cls, function(k) {
    m <- size[k[1L]]
    rows <- matrix(rep(kd$start[k] - 1L, m) + rep(seq_len(m), each = length(k)), length(k), m)
    Xa <- lapply(seq_len(m), function(a) X[rows[, a], , drop = FALSE])
    list(rows = rows, m = m, kern = lapply(unname(kd$kernels[[kc[k[1L]]]]), unname), X = Xa)
  })
  xmax <- apply(abs(X), 2L, max)
  b <- pow2(xmax)
  xs <- colSums(sweep(X, 2L, b, `/`)^2)
  list(classes = unname(classes), p = p, J = length(kd$components),
       components = kd$components, coefNames = kd$coefNames,
       xscale = b * pow2(sqrt(xs / max(nrow(X), 1))))
}

# Sufficient statistics of the traits `Y` (rows of the design x traits) in
# the groups of clusters of one class with one pattern of observed members,
# in the units `st` (per trait) and design$xscale.  Per group: the kernels
# over the observed members, cnt (clusters per trait), Syy (N x m x m),
# Txy (N x p x m x m: sum_i x_ia y_ib) and Sxx (N x p x p x m x m: sum_i
# x_ia x_ib').
scan_stats <- function(design, Y, st) {
  N <- ncol(Y); p <- design$p
  iy <- 1 / st
  # the sums are quadratic and linear in y: in the units st they are the
  # sums of the raw values times 1/st^2 and 1/st (exactly, st being powers
  # of two), unless the raw values are so large or small that their squares
  # leave double precision, which a division first avoids
  pre <- any(st > 2^200 | st < 2^-200)
  if (pre) Y <- Y * rep(iy, each = nrow(Y))
  sy <- if (pre) 1 else iy
  groups <- list()
  for (cl in design$classes) {
    m <- cl$m
    Ya <- lapply(seq_len(m), function(a) Y[cl$rows[, a], , drop = FALSE])
    Oa <- lapply(Ya, function(v) !is.na(v))
    code <- Oa[[1L]] * 1L
    for (a in seq_len(m)[-1L]) code <- code + Oa[[a]] * 2L^(a - 1L)
    for (a in seq_len(m)) Ya[[a]][!Oa[[a]]] <- 0
    Xa <- lapply(cl$X, function(x) sweep(x, 2L, design$xscale, `/`))
    for (o in sort(unique(as.vector(code[code > 0L])))) {
      pos <- which(bitwAnd(as.integer(o), 2L^(seq_len(m) - 1L)) > 0)
      mo <- length(pos)
      P <- code == o
      g <- list(kern = lapply(cl$kern, function(K) K[pos, pos, drop = FALSE]),
                cnt = colSums(P), m = mo,
                Syy = array(0, c(N, mo, mo)), Txy = array(0, c(N, p, mo, mo)),
                Sxx = array(0, c(N, p, p, mo, mo)))
      PY <- lapply(pos, function(a) P * Ya[[a]])
      Pd <- NULL
      for (i in seq_len(mo)) for (j in seq_len(mo)) {
        a <- pos[i]; b <- pos[j]
        if (j >= i) {
          g$Syy[, i, j] <- colSums(PY[[i]] * Ya[[b]]) * (sy * sy)
          g$Syy[, j, i] <- g$Syy[, i, j]
          xx <- Xa[[a]][, rep(seq_len(p), p), drop = FALSE] *
            Xa[[b]][, rep(seq_len(p), each = p), drop = FALSE]
          if (is.null(Pd)) Pd <- P * 1
          s <- array(t(crossprod(xx, Pd)), c(N, p, p))
          g$Sxx[, , , i, j] <- s
          g$Sxx[, , , j, i] <- aperm(s, c(1L, 3L, 2L))
        }
        g$Txy[, , i, j] <- t(crossprod(Xa[[a]], PY[[j]])) * sy
      }
      groups[[length(groups) + 1L]] <- g
    }
  }
  groups
}

# ---------------------------------------------------------------------------
# Small matrices of many traits at once: N x n x n arrays, one matrix per
# trait, worked on element by element with vector operations across traits.

# Cholesky factors (lower) and whether each matrix is positive definite.
vchol <- function(M) {
  n <- dim(M)[2L]
  L <- array(0, dim(M))
  ok <- rep(TRUE, dim(M)[1L])
  for (j in seq_len(n)) {
    d <- M[, j, j]
    for (k in seq_len(j - 1L)) d <- d - L[, j, k]^2
    ok <- ok & is.finite(d) & d > 0
    d <- sqrt(pmax(d, 0))
    L[, j, j] <- d
    for (i in seq_len(n - j) + j) {
      s <- M[, i, j]
      for (k in seq_len(j - 1L)) s <- s - L[, i, k] * L[, j, k]
      L[, i, j] <- s / d
    }
  }
  list(L = L, ok = ok)
}

# Solves L L' x = b for N right-hand sides b (N x n).
vchol_solve <- function(L, b) {
  n <- dim(L)[2L]
  z <- b
  for (i in seq_len(n)) {
    s <- z[, i]
    for (k in seq_len(i - 1L)) s <- s - L[, i, k] * z[, k]
    z[, i] <- s / L[, i, i]
  }
  for (i in rev(seq_len(n))) {
    s <- z[, i]
    for (k in seq_len(n - i) + i) s <- s - L[, k, i] * z[, k]
    z[, i] <- s / L[, i, i]
  }
  z
}

# The inverse from the Cholesky factor.
vchol_inverse <- function(L) {
  n <- dim(L)[2L]; N <- dim(L)[1L]
  W <- array(0, dim(L))
  for (j in seq_len(n)) {
    e <- matrix(0, N, n); e[, j] <- 1
    W[, , j] <- vchol_solve(L, e)
  }
  W
}

vmul <- function(A, B) {
  n <- dim(A)[2L]
  C <- array(0, dim(A))
  for (i in seq_len(n)) for (j in seq_len(n)) {
    s <- 0
    for (k in seq_len(n)) s <- s + A[, i, k] * B[, k, j]
    C[, i, j] <- s
  }
  C
}

# A %*% K for a constant n x n matrix K.
vmul_const <- function(A, K) {
  n <- dim(A)[2L]
  C <- array(0, dim(A))
  for (i in seq_len(n)) for (j in seq_len(n)) {
    s <- 0
    for (k in seq_len(n)) if (K[k, j] != 0) s <- s + A[, i, k] * K[k, j]
    C[, i, j] <- s
  }
  C
}

# tr(A B) per trait.
vtrace <- function(A, B) {
  n <- dim(A)[2L]
  s <- 0
  for (i in seq_len(n)) for (k in seq_len(n)) s <- s + A[, i, k] * B[, k, i]
  s
}

vdiag_sum <- function(A) {
  s <- 0
  for (i in seq_len(dim(A)[2L])) s <- s + A[, i, i]
  s
}

# ---------------------------------------------------------------------------
# The log-likelihood of every trait (rows of beta, N x p, and sigma, N x J,
# in the rescaled units), with the gradient (N x P) and Hessian (N x P x P)
# in theta = (beta, sigma) for what >= 1 and 2.  -Inf where a group's
# covariance is not positive definite.  `rows`: the traits of the groups'
# statistics that these rows are.
scan_eval <- function(stats, beta, sigma, what, rows, p, J) {
  r <- scan_eval_groups(stats$groups, beta, sigma, what, rows, p, J)
  if (is.null(stats$scalar)) return(r)
  s <- scan_eval_scalar(stats$scalar, beta, sigma, what, rows, p, J)
  r$value <- r$value + s$value
  if (what >= 1L) r$g <- r$g + s$g
  if (what >= 2L) r$H <- r$H + s$H
  r$singular <- r$singular | s$singular
  r$value[r$singular] <- -Inf
  r
}

# Groups whose kernels one orthogonal U diagonalises (every group of one
# value; a twin pair, whose kernels have equal diagonals) are, after the
# rotation U'y, independent values with variances lambda_e = sum_j sigma_j
# d_je linear in sigma.  All of them together are one block: D (E x J),
# the counts, sum (u_e'y)^2, sum X'u_e u_e'y and sum X'u_e u_e'X per trait,
# as N x E matrices, and the likelihood of all traits takes a few matrix
# operations.  The other groups stay as they are.
scan_rotate <- function(groups, p, J) {
  keep <- list(); sc <- list()
  for (gr in groups) {
    m <- gr$m
    U <- if (m == 1L) matrix(1) else {
      M <- Reduce(`+`, Map(function(K, w) w * K, gr$kern, sqrt(seq_len(J) + 1)))
      eigen(M, symmetric = TRUE)$vectors
    }
    d <- vapply(gr$kern, function(K) {
      R <- crossprod(U, K %*% U)
      off <- R; diag(off) <- 0
      if (max(abs(off)) > 1e-12 * max(abs(K), 1)) rep(NA_real_, m) else diag(R)
    }, numeric(m))
    d <- matrix(d, m, J)
    if (anyNA(d)) { keep[[length(keep) + 1L]] <- gr; next }
    for (e in seq_len(m)) {
      w <- outer(U[, e], U[, e])
      N <- length(gr$cnt)
      syy <- 0; txy <- matrix(0, N, p); sxx <- array(0, c(N, p, p))
      for (a in seq_len(m)) for (b in seq_len(m)) {
        syy <- syy + w[a, b] * gr$Syy[, a, b]
        txy <- txy + w[a, b] * matrix(gr$Txy[, , a, b], N, p)
        sxx <- sxx + w[a, b] * array(gr$Sxx[, , , a, b], c(N, p, p))
      }
      sc[[length(sc) + 1L]] <- list(d = d[e, ], cnt = gr$cnt, syy = syy, txy = txy, sxx = sxx)
    }
  }
  scalar <- if (length(sc)) {
    list(D = t(vapply(sc, `[[`, numeric(J), "d")),
         cnt = vapply(sc, `[[`, numeric(length(sc[[1L]]$cnt)), "cnt"),
         syy = vapply(sc, `[[`, numeric(length(sc[[1L]]$cnt)), "syy"),
         txy = lapply(seq_len(p), function(k) vapply(sc, function(x) x$txy[, k], sc[[1L]]$cnt)),
         sxx = lapply(seq_len(p * p), function(kl) {
           k <- (kl - 1L) %% p + 1L; l <- (kl - 1L) %/% p + 1L
           vapply(sc, function(x) x$sxx[, k, l], sc[[1L]]$cnt)
         }))
  }
  if (!is.null(scalar)) {
    # N x E matrices also for one trait or one value
    n <- length(sc[[1L]]$cnt); E <- length(sc)
    for (nm in c("cnt", "syy")) scalar[[nm]] <- matrix(scalar[[nm]], n, E)
    scalar$txy <- lapply(scalar$txy, matrix, n, E)
    scalar$sxx <- lapply(scalar$sxx, matrix, n, E)
    scalar$DD <- t(vapply(seq_len(E), function(e) as.vector(outer(scalar$D[e, ], scalar$D[e, ])),
                          numeric(J * J)))
    scalar$D <- matrix(scalar$D, E, J)
    scalar$DD <- matrix(scalar$DD, E, J * J)
  }
  list(groups = keep, scalar = scalar)
}

# The block of rotated values (scan_rotate()) for the traits `rows`.
# Row sums without the checks of rowSums() (called thousands of times on
# plain matrices).
rsum <- function(M) .rowSums(M, nrow(M), ncol(M))

scan_eval_scalar <- function(sc, beta, sigma, what, rows, p, J) {
  n <- length(rows)
  cnt <- sc$cnt[rows, , drop = FALSE]
  lam <- sigma %*% t(sc$D)
  use <- cnt > 0
  bad <- rsum(use & !(lam > 0)) > 0
  lam[!use | !(lam > 0)] <- 1
  il <- 1 / lam
  txy <- lapply(sc$txy, function(M) M[rows, , drop = FALSE])
  sxx <- lapply(sc$sxx, function(M) M[rows, , drop = FALSE])
  # residual sums per value: Srr = Syy - 2 b'T + b'Sxx b, R_k = T_k - (Sxx b)_k
  R <- txy
  srr <- sc$syy[rows, , drop = FALSE]
  for (k in seq_len(p)) {
    for (l in seq_len(p)) R[[k]] <- R[[k]] - sxx[[(l - 1L) * p + k]] * beta[, l]
    srr <- srr - beta[, k] * (txy[[k]] + R[[k]])
  }
  value <- -0.5 * rsum(cnt * (log(lam) + log(2 * pi)) + srr * il)
  out <- list(value = value, singular = bad)
  if (what < 1L) return(out)
  il2 <- il * il
  g <- matrix(0, n, p + J)
  for (k in seq_len(p)) g[, k] <- rsum(R[[k]] * il)
  g[, p + seq_len(J)] <- -0.5 * ((cnt * il - srr * il2) %*% sc$D)
  out$g <- g
  if (what < 2L) return(out)
  H <- array(0, c(n, p + J, p + J))
  for (k in seq_len(p)) {
    for (l in seq_len(p)) H[, k, l] <- -rsum(sxx[[(l - 1L) * p + k]] * il)
    hb <- -((R[[k]] * il2) %*% sc$D)
    H[, k, p + seq_len(J)] <- hb
    H[, p + seq_len(J), k] <- hb
  }
  w <- 0.5 * cnt * il2 - srr * il2 * il
  H[, p + seq_len(J), p + seq_len(J)] <- array(w %*% sc$DD, c(n, J, J))
  out$H <- H
  out
}

scan_eval_groups <- function(groups, beta, sigma, what, rows, p, J) {
  N <- length(rows)
  P <- p + J
  ll <- numeric(N)
  bad <- logical(N)
  g <- if (what >= 1L) matrix(0, N, P)
  H <- if (what >= 2L) array(0, c(N, P, P))
  ib <- seq_len(p); is <- p + seq_len(J)
  for (gr in groups) {
    cnt <- gr$cnt[rows]
    use <- cnt > 0
    if (!any(use)) next
    m <- gr$m
    V <- array(0, c(N, m, m))
    for (j in seq_len(J)) {
      K <- gr$kern[[j]]
      for (a in seq_len(m)) for (b in seq_len(m)) if (K[a, b] != 0)
        V[, a, b] <- V[, a, b] + sigma[, j] * K[a, b]
    }
    ch <- vchol(V)
    bad <- bad | (use & !ch$ok)
    ld <- 0
    for (a in seq_len(m)) ld <- ld + 2 * log(ifelse(ch$ok, ch$L[, a, a], 1))
    W <- vchol_inverse(ifelse_array(ch$ok, ch$L))
    Syy <- gr$Syy[rows, , , drop = FALSE]
    Txy <- gr$Txy[rows, , , , drop = FALSE]
    Sxx <- gr$Sxx[rows, , , , , drop = FALSE]
    # residual cross-products: Srr[a, b] = sum_i r_ia r_ib; Rxy[a, b] =
    # sum_i x_ia r_ib
    Srr <- array(0, c(N, m, m))
    Rxy <- array(0, c(N, p, m, m))
    for (a in seq_len(m)) for (b in seq_len(m)) {
      Sab <- array(Sxx[, , , a, b], c(N, p, p))
      xb <- matrix(0, N, p)
      for (k in ib) xb[, k] <- rowSums(matrix(Sab[, k, ], N, p) * beta)
      Rxy[, , a, b] <- matrix(Txy[, , a, b], N, p) - xb
      Srr[, a, b] <- Syy[, a, b] - rowSums(beta * matrix(Txy[, , a, b], N, p)) -
        rowSums(beta * matrix(Txy[, , b, a], N, p)) + rowSums(beta * xb)
    }
    lg <- -0.5 * (cnt * ld + vtrace(W, Srr) + cnt * m * log(2 * pi))
    ll <- ll + ifelse(use, lg, 0)
    if (what < 1L) next
    w <- as.numeric(use & ch$ok)
    WK <- lapply(gr$kern, function(K) vmul_const(W, K))
    WS <- vmul(W, Srr)
    for (a in seq_len(m)) for (b in seq_len(m))
      g[, ib] <- g[, ib] + w * W[, a, b] * matrix(Rxy[, , a, b], N, p)
    for (j in seq_len(J))
      g[, p + j] <- g[, p + j] - 0.5 * w * (cnt * vdiag_sum(WK[[j]]) - vtrace(WK[[j]], WS))
    if (what < 2L) next
    for (a in seq_len(m)) for (b in seq_len(m)) {
      Sab <- array(Sxx[, , , a, b], c(N, p, p))
      H[, ib, ib] <- H[, ib, ib, drop = FALSE] - w * W[, a, b] * Sab
    }
    for (j in seq_len(J)) {
      Bj <- vmul(WK[[j]], W)
      hb <- matrix(0, N, p)
      for (a in seq_len(m)) for (b in seq_len(m))
        hb <- hb + Bj[, a, b] * matrix(Rxy[, , a, b], N, p)
      H[, ib, p + j] <- H[, ib, p + j] - w * hb
      H[, p + j, ib] <- H[, ib, p + j]
      for (k in seq_len(j)) {
        M <- vmul(WK[[j]], WK[[k]])
        h <- w * (0.5 * cnt * vdiag_sum(M) - vtrace(M, WS))
        H[, p + j, p + k] <- H[, p + j, p + k] + h
        if (k != j) H[, p + k, p + j] <- H[, p + j, p + k]
      }
    }
  }
  ll[bad] <- -Inf
  list(value = ll, g = g, H = H, singular = bad)
}

# Factors of the traits whose matrix is not positive definite replaced by
# the identity, so that the inverse is finite (their values are not used).
ifelse_array <- function(ok, L) {
  if (all(ok)) return(L)
  n <- dim(L)[2L]
  L[!ok, , ] <- 0
  for (a in seq_len(n)) L[!ok, a, a] <- 1
  L
}
