# The data of a pack as every fit of it sees them, made once per pack and
# kept in it (pack$prepared), so that refits (profiles, fixed =, drop1) start
# from there: the scales (param.R), the least-squares start, the centring
# shift and the sufficient statistics of the groups whose clusters share V.
#
# A group of c clusters of m values with p covariates is m c (1 + p) values;
# its statistics list(n, yy, xy, xx) (kl_group_stats) are m^2 (1 + p + p^2),
# and an evaluation from them costs the same for any c.  Groups of many small
# clusters (twin pairs, nuclear families) go by their statistics, the others
# (pedigrees, a rotated relationship matrix, kernels per cluster) by their
# values.
#
# The statistics form residual sums as differences of sums, which lose
# digits in proportion to |y|^2 / |r|^2.  They are therefore taken of the
# rescaled outcomes less X beta_0, beta_0 the least-squares coefficients: a
# shift of the coefficients alone, beta = beta_0 + (the coefficients of the
# centred data), which the evaluator undoes (make_pack_evaluator(), the
# shift).

# The prepared data of `pack` for the layout `lay` (whose shape the pack
# fixes).  Returns list(scales, start, shift, stats, groups), `stats` one
# element per group (NULL where the group goes by its values), `groups` the
# rescaled and centred groups (only in the result of this call: a fit keeps
# the rest, and remakes those groups with centred_groups() when it needs
# them).
prepare_pack <- function(pack, lay) {
  sc <- pack_scales(pack, lay)
  # a mapped layout (mapped.R) has its own scales; the start is that of the
  # layout it maps to, or (large moderated data) that of a fit of a
  # subsample of its clusters, whose pack goes with the start
  sub <- NULL; n_sub <- NULL
  if (!is.null(lay$map)) {
    sc <- mapped_scales(sc, lay)
    n_sub <- lay$map$subsample
    lay <- lay$map$inner
  }
  spack <- scale_pack(pack, sc)
  sub <- subsample_pack(spack, n_sub)
  use <- stats_groups(spack$groups, lay$p)
  raw0 <- group_stats(spack$groups, use)
  b0 <- start_beta(spack$groups, raw0, lay)
  groups <- centre_groups(spack$groups, b0)
  st <- group_stats(groups, use)
  d <- start_beta(groups, st, lay)
  start <- c(as.vector(b0 + d), start_sigma(groups, st, d, lay))
  if (!is.null(sub)) attr(start, "subsample") <- sub
  list(scales = sc, start = start, shift = b0, stats = st, groups = groups)
}

# The prepared data of a pack: its own where a fit made them, else new.
pack_prepared <- function(pack, lay) {
  if (!is.null(pack$prepared)) return(pack$prepared)
  prepare_pack(pack, lay)
}

# Groups that go by their statistics: shared kernels and statistics smaller
# than the values.
stats_groups <- function(groups, p) {
  vapply(groups, function(g) {
    if (!is.null(g$kdiag) || !is.null(g$kcol) || is.null(g$kern)) return(FALSE)
    m <- nrow(g$y)
    m * m * (1 + p + p * p) < m * ncol(g$y) * (1 + p)
  }, logical(1))
}

group_stats <- function(groups, use) {
  st <- vector("list", length(groups))
  if (any(use)) st[use] <- .Call("kl_group_stats", groups[use], PACKAGE = "kinlik")
  st
}

# The groups with y less X beta (p x T).
centre_groups <- function(groups, beta) {
  if (!any(beta != 0)) return(groups)
  p <- NROW(beta); T <- NCOL(beta)
  if (plain_groups(groups)) {
    ys <- .Call("kl_centre_y", groups, as.double(beta), T, p, PACKAGE = "kinlik")
    for (g in which(!vapply(ys, is.null, TRUE))) groups[[g]]$y <- ys[[g]]
    return(groups)
  }
  centre_groups_r(groups, beta)
}

# The same in R.
centre_groups_r <- function(groups, beta) {
  lapply(groups, function(g) {
    if (!length(g$x)) return(g)
    m <- nrow(g$y)
    # column (i - 1) m + a of x times beta of the trait of observation a
    g$y <- g$y - matrix(colSums(g$x * as.vector(beta[, g$trait, drop = FALSE])), m, ncol(g$y))
    g
  })
}

# Groups of double values with integer traits, as the compiled passes over
# groups read them (kl_pack_extent, kl_centre_y); others go by R code.
plain_groups <- function(groups) {
  all(vapply(groups, function(g) is.double(g$y) && is.matrix(g$y) && is.integer(g$trait) &&
               (!length(g$x) || (is.double(g$x) && is.matrix(g$x))), TRUE))
}

# The rescaled, centred groups of a pack from its prepared data.
centred_groups <- function(pack, prep, which = seq_along(pack$groups)) {
  sp <- scale_pack(list(groups = pack$groups[which]), prep$scales)
  centre_groups(sp$groups, prep$shift)
}

# The groups the evaluator reads: statistics where the pack has them, the
# rescaled and centred values elsewhere; with `raw`, a function giving all
# groups as values (the per-cluster scores need them).
evaluation_pack <- function(pack, prep) {
  use <- !vapply(prep$stats, is.null, logical(1))
  groups <- if (!is.null(prep$groups)) prep$groups else vector("list", length(pack$groups))
  if (is.null(prep$groups) && any(!use)) groups[!use] <- centred_groups(pack, prep, which(!use))
  raw <- if (!is.null(prep$groups)) function() prep$groups else local({
    cache <- NULL
    function() {
      if (is.null(cache)) cache <<- centred_groups(pack, prep)
      cache
    }
  })
  for (g in which(use))
    groups[[g]] <- list(stats = prep$stats[[g]], trait = pack$groups[[g]]$trait,
                        kern = pack$groups[[g]]$kern)
  list(groups = groups, raw = raw, shift = prep$shift, nclusters = pack$nclusters,
       T = pack$T, p = pack$p, J = pack$J)
}

# Least-squares coefficients of each trait on its observed values (p x T),
# from the statistics `st` where a group has them and from its values
# elsewhere.  A singular design gets the minimum-norm-like QR solution with
# 0 for aliased columns.
start_beta <- function(groups, st, lay) {
  T <- lay$T; p <- lay$p
  XtX <- array(0, c(p, p, T)); Xty <- matrix(0, p, T)
  for (g in seq_along(groups)) {
    gr <- groups[[g]]; s <- st[[g]]; tr <- gr$trait
    if (!is.null(s)) {
      for (a in seq_along(tr)) {
        blk <- (a - 1L) * p + seq_len(p)
        XtX[, , tr[a]] <- XtX[, , tr[a]] + s$xx[blk, blk]
        Xty[, tr[a]] <- Xty[, tr[a]] + s$xy[blk, a]
      }
      next
    }
    m <- nrow(gr$y); off <- (seq_len(ncol(gr$y)) - 1L) * m
    for (t in unique(tr)) {
      rows <- which(tr == t)
      Xt <- gr$x[, as.vector(outer(rows, off, `+`)), drop = FALSE]
      XtX[, , t] <- XtX[, , t] + tcrossprod(Xt)
      Xty[, t] <- Xty[, t] + Xt %*% as.vector(gr$y[rows, , drop = FALSE])
    }
  }
  beta <- vapply(seq_len(T), function(t)
    tryCatch(solve(XtX[, , t], Xty[, t]),
             error = function(e) qr.coef(qr(XtX[, , t]), Xty[, t])), numeric(p))
  beta <- matrix(beta, p, T)
  beta[is.na(beta)] <- 0
  beta
}

# The residual covariance of the traits within persons at the coefficients
# `beta`, split equally among the components: the start of the component
# matrices (the lower triangles of the J Sigma_j in the order of theta).
start_sigma <- function(groups, st, beta, lay) {
  T <- lay$T; p <- lay$p
  R <- matrix(0, T, T); N <- matrix(0, T, T)
  for (g in seq_along(groups)) {
    gr <- groups[[g]]; s <- st[[g]]; tr <- gr$trait
    m <- length(tr)
    per <- if (!is.null(gr$person) && !anyNA(gr$person)) gr$person else seq_len(m)
    same <- which(outer(per, per, `==`) & outer(tr, tr, `<=`), arr.ind = TRUE)
    if (is.null(s)) {
      cc <- ncol(gr$y)
      fitted <- colSums(gr$x * as.vector(beta[, tr, drop = FALSE]))
      r <- gr$y - matrix(fitted, m, cc)
    } else cc <- s$n
    for (q in seq_len(nrow(same))) {
      a <- same[q, 1L]; b <- same[q, 2L]
      if (tr[a] == tr[b] && a != b) next
      if (is.null(s)) {
        rab <- sum(r[a, ] * r[b, ])
      } else {
        ba <- (a - 1L) * p + seq_len(p); bb <- (b - 1L) * p + seq_len(p)
        B1 <- beta[, tr[a]]; B2 <- beta[, tr[b]]
        rab <- s$yy[a, b] - sum(B1 * s$xy[ba, b]) - sum(B2 * s$xy[bb, a]) +
          sum(B1 * (s$xx[ba, bb, drop = FALSE] %*% B2))
      }
      R[tr[a], tr[b]] <- R[tr[a], tr[b]] + rab
      N[tr[a], tr[b]] <- N[tr[a], tr[b]] + cc
    }
  }
  R <- ifelse(N > 0, R / pmax(N, 1), 0)
  R[lower.tri(R)] <- t(R)[lower.tri(R)]
  R <- psd_project(R, 1e-2)
  rep(R[lay$vi], lay$J) / lay$J
}

# Least squares and moments from the values of every group of a rescaled
# pack, no statistics (the start of the ordinal fits, whose groups hold
# category codes).
start_values_pack <- function(spack, lay) {
  none <- rep(list(NULL), length(spack$groups))
  b <- start_beta(spack$groups, none, lay)
  c(as.vector(b), start_sigma(spack$groups, none, b, lay))
}
