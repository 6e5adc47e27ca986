# The covariance of the estimates at a maximum on the positive
# semi-definite boundary of a multi-trait fit, and the conditions the
# standard errors of any fit are conditional on.
#
# At such a maximum the gradient in theta is not zero (the likelihood would
# rise outside the cone), so the inverse of -H in theta over the free
# elements treats the elements on the boundary as known and understates the
# uncertainty of the others.  The maximum is interior to the manifold of the
# matrices of its rank, and the covariance is taken there: in the factors
# Sigma_j = L_j L_j' of a component of rank r (L_j of r columns), with the
# information J'(-H)J - sum_k g_k d2phi_k, mapped back by the delta method.
# At a stationary point of the manifold any parametrisation gives the same
# covariance in theta, so the factors are built afresh from the estimate
# (pivoted, so that a zero need not sit in the last trait).
#
# A trait whose variance in a component is 0 is held there with its
# covariances, and a variance of one trait held at 0 stays held: their
# standard errors are conditional on that value, as for any parameter at a
# bound.

# Per component of theta: the traits whose variance is 0 (relative to the
# trait's total, as psd_boundary() judges it), the others, and the rank of
# the component over those others (eigenvalues of their correlation matrix
# above 1e-6; for two traits a correlation within 1e-6 of +-1).
component_ranks <- function(theta, lay) {
  S <- lay_sigma(theta, lay)
  tot <- abs(diag(Reduce(`+`, S)))
  lapply(S, function(M) {
    d <- diag(M)
    pos <- which(d > 1e-8 * tot)
    r <- 0L
    if (length(pos)) {
      ev <- eigen(stats::cov2cor(M[pos, pos, drop = FALSE]), symmetric = TRUE,
                  only.values = TRUE)$values
      r <- sum(ev > 1e-6)
    }
    list(zero = setdiff(seq_len(lay$T), pos), pos = pos, rank = r)
  })
}

# The components whose standard errors are taken on the manifold of their
# rank: in a bounded fit of several traits by the Cholesky route, those
# without fixed elements that are singular over their traits of positive
# variance.
manifold_components <- function(theta, lay, route) {
  if (lay$T < 2L || !isTRUE(lay$bounds) || !identical(route, "Cholesky")) return(integer(0))
  rk <- component_ranks(theta, lay)
  which(vapply(seq_len(lay$J), function(j)
    !any(lay$par$fixed[lay$sigma[[j]]]) && rk[[j]]$rank < length(rk[[j]]$pos), logical(1)))
}

# The factor L (n x r, zero above the diagonal in the pivoted order o) of a
# positive semi-definite M of rank r: the pivots are chosen greedily by the
# largest remaining variance relative to the trait's own, so that they are
# the traits the others are combinations of.
pivoted_factor <- function(M, r) {
  n <- nrow(M)
  d0 <- diag(M)
  R <- M
  o <- integer(0)
  for (k in seq_len(r)) {
    rest <- setdiff(seq_len(n), o)
    p <- rest[which.max(diag(R)[rest] / d0[rest])]
    o <- c(o, p)
    R <- R - tcrossprod(R[, p]) / R[p, p]
  }
  o <- c(o, setdiff(seq_len(n), o))
  Mo <- M[o, o, drop = FALSE]
  L1 <- t(chol(Mo[seq_len(r), seq_len(r), drop = FALSE]))
  L <- rbind(L1, if (r < n) Mo[-seq_len(r), seq_len(r), drop = FALSE] %*% t(solve(L1)))
  list(L = L, order = o)
}

# Covariance of theta on the manifold: identity for the parameters in
# `free` outside the components `comps`, the factors for those components
# over their traits of positive variance.  theta, gt, Ht: the estimate and
# the gradient and Hessian of the log-likelihood there (in theta).  Rows and
# columns of parameters not in `free` are NA.
manifold_vcov <- function(theta, gt, Ht, lay, free, comps) {
  rk <- component_ranks(theta, lay)
  S <- lay_sigma(theta, lay)
  infactor <- rep(FALSE, lay$P)
  for (j in comps) {
    tr <- rk[[j]]$pos
    infactor[lay$pos[j, tr, tr]] <- TRUE
  }
  id <- which(free & !infactor)
  blocks <- lapply(comps, function(j) {
    tr <- rk[[j]]$pos
    f <- pivoted_factor(S[[j]][tr, tr, drop = FALSE], rk[[j]]$rank)
    el <- which(lower.tri(f$L, diag = TRUE), arr.ind = TRUE)
    list(j = j, tr = tr[f$order], L = f$L, el = el)
  })
  Q <- length(id) + sum(vapply(blocks, function(b) nrow(b$el), integer(1)))
  Jm <- matrix(0, lay$P, Q)
  D2 <- matrix(0, Q, Q)
  Jm[cbind(id, seq_along(id))] <- 1
  q <- length(id)
  for (b in blocks) {
    n <- length(b$tr); el <- b$el; ne <- nrow(el)
    pos <- matrix(lay$pos[cbind(b$j, rep(b$tr, n), rep(b$tr, each = n))], n, n)
    for (e in seq_len(ne)) {
      a <- el[e, 1L]; k <- el[e, 2L]
      # dSigma[a, c] / dL[a, k] = L[c, k], and 2 L[a, k] on the diagonal
      dv <- b$L[, k]; dv[a] <- 2 * b$L[a, k]
      Jm[pos[a, ], q + e] <- dv
      # d2 Sigma[a, c] / dL[a, k] dL[c, k] = 1, 2 on the diagonal: with the
      # gradient, sum_i g_i d2phi_i
      same <- which(el[, 2L] == k)
      c2 <- el[same, 1L]
      D2[q + e, q + same] <- gt[pos[cbind(a, c2)]] * ifelse(c2 == a, 2, 1)
    }
    q <- q + ne
  }
  Hpsi <- crossprod(Jm, Ht %*% Jm) + D2
  Vpsi <- information_inverse(Hpsi, rep(TRUE, Q))
  V <- Jm %*% Vpsi %*% t(Jm)
  V[!free, ] <- NA_real_
  V[, !free] <- NA_real_
  V
}

# What the standard errors of a fit are conditional on: the rank of each
# component at the semi-definite boundary (with the correlations of +-1 it
# holds), variances held at 0 (with the covariances of that trait, which
# vanish with them), and other parameters held at a bound.  character(0)
# when nothing is held.
se_conditions <- function(fit) {
  lay <- fit_layout(fit)
  par <- lay$par
  th <- fit$coefficients
  held <- par$status == "at bound"
  mc <- manifold_components(th, lay, fit$route)
  if (!any(held) && !length(mc)) return(character(0))
  out <- character(0)
  done <- rep(FALSE, lay$P)
  rk <- component_ranks(th, lay)
  for (j in mc) {
    tr <- rk[[j]]$pos
    ks <- intersect(which(held & par$kind == "cov"), lay$pos[j, tr, tr])
    rs <- vapply(ks, function(k) sprintf("r%s[%s,%s] = %s", lay$components[j],
                                         lay$traits[par$trait[k]], lay$traits[par$trait2[k]],
                                         if (th[[k]] < 0) "-1" else "1"), character(1))
    out <- c(out, sprintf("rank(%s) = %d%s", lay$components[j], rk[[j]]$rank,
                          if (length(rs)) paste0(", i.e. ", paste(rs, collapse = ", "), " held")
                          else ""))
    done[lay$pos[j, tr, tr]] <- TRUE
  }
  zero <- which(held & !done & par$kind == "var")
  # a component whose every variance is held at 0 is 0
  for (j in unique(par$component[zero])) {
    dj <- lay$pos[cbind(j, seq_len(lay$T), seq_len(lay$T))]
    if (lay$T >= 2L && all(dj %in% zero)) {
      out <- c(out, sprintf("%s = 0 held", lay$components[j]))
      done[lay$sigma[[j]]] <- TRUE
    }
  }
  for (k in zero[!done[zero]]) {
    with_cov <- lay$T >= 2L && any(held & par$kind == "cov" & par$component == par$component[k] &
                                   (par$trait == par$trait[k] | par$trait2 == par$trait[k]))
    out <- c(out, sprintf("%s = 0 held%s", par$name[k], if (with_cov) " (with its covariances)" else ""))
    done[k] <- TRUE
  }
  # covariances of a trait whose variance is held at 0 go with it
  zt <- function(k, t) lay$pos[par$component[k], t, t] %in% zero
  for (k in which(held & !done)) {
    if (par$kind[k] == "cov" && (zt(k, par$trait[k]) || zt(k, par$trait2[k]))) next
    out <- c(out, sprintf("%s held at its bound", par$name[k]))
  }
  out
}

# The line of print() and summary() that says so.
print_conditions <- function(cond) {
  if (length(cond))
    cat(strwrap(paste0("Standard errors are conditional on ", paste(cond, collapse = "; ")),
                width = getOption("width"), exdent = 2), sep = "\n")
  invisible(cond)
}
