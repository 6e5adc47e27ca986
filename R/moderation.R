# Components moderated by person-level variables (age, SES): the path of
# component k, its standard deviation, is a_k + b_k' m_i for person i, so
# that the component contributes K_k[i, j] (a_k + b_k' m_i) (a_k + b_k' m_j)
# between persons i and j (Purcell 2002).  Expanded, that is
#   a^2 K + sum_l a b_l K o (m_l 1' + 1 m_l') + sum_l b_l^2 K o (m_l m_l')
#     + sum_{l < l'} b_l b_l' K o (m_l m_l'' + m_l' m_l')
# -- kernels that differ between clusters, with coefficients that are
# products of two paths: theta (the coefficients) maps from psi (the paths)
# with a Jacobian linear in psi and constant second derivatives.  The means
# are moderated by putting the moderators in the formula.

# The moderators of the rows of kd, checked: numeric, finite where the
# trait is measured.  `data` holds the rows of kd.
moderator_data <- function(kd, moderator, data) {
  if (!inherits(moderator, "formula") || length(moderator) != 2L)
    stop("'moderator' must be a one-sided formula such as ~ ses or ~ age + ses", call. = FALSE)
  if (!is.null(kd$groups))
    stop("group = and moderator = cannot be combined in one model", call. = FALSE)
  if (length(kd$traits) != 1L)
    stop(sprintf("moderators are fitted for one trait; the formula has %d (%s)", length(kd$traits),
                 paste(kd$traits, collapse = ", ")), call. = FALSE)
  mf <- stats::model.frame(moderator, data, na.action = stats::na.pass)
  fac <- !vapply(mf, is.numeric, logical(1))
  if (any(fac))
    stop(sprintf("moderator %s is not numeric; moderators are continuous (code a factor as a group = instead)",
                 paste(sQuote(names(mf)[fac], FALSE), collapse = ", ")), call. = FALSE)
  M <- stats::model.matrix(stats::delete.response(stats::terms(moderator)), mf)
  M <- M[, colnames(M) != "(Intercept)", drop = FALSE]
  if (!ncol(M)) stop("'moderator' names no variable", call. = FALSE)
  if (nrow(M) != nrow(kd$Y)) {
    # model.matrix dropped rows with missing values: rebuild them as NA
    full <- matrix(NA_real_, nrow(kd$Y), ncol(M), dimnames = list(NULL, colnames(M)))
    full[as.integer(rownames(M)), ] <- M
    M <- full
  }
  obs <- !is.na(kd$Y[, 1L])
  for (l in seq_len(ncol(M))) {
    bad <- which(obs & !is.finite(M[, l]))
    if (length(bad))
      stop(sprintf("moderator %s is %s in %d row%s with an observed trait (row%s %s); every measured person needs a finite value",
                   sQuote(colnames(M)[l], FALSE),
                   if (all(is.na(M[bad, l]))) "missing" else "missing or infinite",
                   length(bad), plural(length(bad)), plural(length(bad)),
                   row_list(sort(kd$rows[bad]), kd$subsetRows)), call. = FALSE)
  }
  # persons without a value of the trait may lack a moderator: 0 keeps the
  # kernels finite (their rows meet no observed value); `missing` keeps
  # them from predictions
  miss <- which(rowSums(!is.finite(M)) > 0L)
  M[!is.finite(M)] <- 0
  dimnames(M) <- list(NULL, colnames(M))
  kd$moderators <- list(formula = moderator, names = colnames(M), M = M, missing = miss)
  kd
}

# The moderated kernels of the clusters of a group, as the packed evaluator
# reads them (kcol): for base kernels Kb (one per component, rows x cols, the
# same in every cluster) and the moderator values of the row persons Mr and
# of the column persons Mc (rows x c x L and cols x c x L, c clusters), per
# component K, then K o (m_l 1' + 1 m_l') for each l, then K o (m_l m_l'' +
# m_l' m_l') for l <= l' (for l = l' only once: K o m_l m_l').  Returns the
# rows x cols x (J c) array whose slice J (i - 1) + j is kernel j of cluster
# i.  Built a kernel at a time over all clusters at once: each kernel is a
# column of products of the base values and the moderators.
moderated_kcol <- function(Kb, Mr, Mc = Mr) {
  nr <- dim(Mr)[1L]; nc <- dim(Mc)[1L]; cc <- dim(Mr)[2L]; L <- dim(Mr)[3L]
  # (row, col) entries down, clusters across: the value of the row person
  # and of the column person of every entry
  ri <- rep.int(seq_len(nr), nc); ci <- rep(seq_len(nc), each = nr)
  ma <- lapply(seq_len(L), function(l) matrix(Mr[, , l], nr, cc)[ri, , drop = FALSE])
  mb <- lapply(seq_len(L), function(l) matrix(Mc[, , l], nc, cc)[ci, , drop = FALSE])
  # the factors of the kernels of one component, the same for every component
  fac <- c(list(matrix(1, nr * nc, cc)), lapply(seq_len(L), function(l) ma[[l]] + mb[[l]]))
  for (l in seq_len(L)) for (l2 in l:L)
    fac <- c(fac, list(if (l == l2) ma[[l]] * mb[[l]] else ma[[l]] * mb[[l2]] + ma[[l2]] * mb[[l]]))
  slices <- unlist(lapply(Kb, function(K) lapply(fac, `*`, as.vector(K))), recursive = FALSE)
  # stacked, each cluster's column holds its kernels one after the other
  out <- do.call(rbind, slices)
  dim(out) <- c(nr, nc, length(slices) * cc)
  out
}

# The moderator values (rows x c x L) of the persons `person` (rows within
# the cluster) of the clusters cl.
moderator_values <- function(kd, M, person, cl) {
  rows <- outer(person - 1L, kd$start[cl], "+")
  array(M[as.vector(rows), , drop = FALSE], c(length(person), length(cl), ncol(M)))
}

# Names of the kernels of moderated_kcol().
moderated_names <- function(components, mods) {
  L <- length(mods)
  pairs <- which(upper.tri(diag(L), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  sq <- ifelse(pairs[, 1L] == pairs[, 2L], paste0(mods[pairs[, 1L]], "^2"),
               paste0(mods[pairs[, 1L]], "*", mods[pairs[, 2L]]))
  unlist(lapply(components, function(k) c(k, paste0(k, ":", mods), paste0(k, ":", sq))))
}

# The pack of moderated data: clusters are grouped as without moderators
# (kernel class and pattern of observed values: MZ pairs, DZ pairs,
# singles, ...), and each group carries the moderated kernels of each of
# its clusters (kcol) in place of shared ones; `kbase` keeps the base
# kernels over the observed persons, which the predictions read.
moderated_pack <- function(kd, control = NULL) {
  M <- kd$moderators$M
  pack <- pack_data(kd, rotate = FALSE)
  pack$groups <- lapply(pack$groups, function(g) {
    g$kcol <- moderated_kcol(g$kern, moderator_values(kd, M, g$person, g$cluster))
    g$kbase <- g$kern
    g$kern <- NULL
    g
  })
  inner <- moderated_names(kd$components, kd$moderators$names)
  pack$J <- length(inner)
  pack$components <- inner
  pack$model <- list(type = "moderation", components = kd$components,
                     moderators = kd$moderators$names)
  pack
}

# The layout of a moderated fit: the coefficients, then per component its
# path at the moderators' 0 ("A:(Intercept)", at or above 0: the sign of a
# path is not identified, (a, b) and (-a, -b) give the same model) and its
# slopes ("A:ses").
moderation_layout <- function(pack, bounds) {
  sp <- pack$model
  comps <- sp$components; mods <- sp$moderators
  J <- length(comps); L <- length(mods); p <- length(pack$coefNames)
  inner <- layout_build(pack$traits, pack$coefNames, pack$components, bounds)
  nk <- 1L + L + L * (L + 1L) / 2L
  rows <- data.frame(name = pack$coefNames, kind = "coef", trait = 1L, trait2 = NA_integer_,
                     component = NA_integer_, coef = seq_len(p), lower = -Inf, upper = Inf,
                     stringsAsFactors = FALSE)
  Q <- list(); idx <- list()
  pairs <- which(upper.tri(diag(L), diag = TRUE), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1L], pairs[, 2L]), , drop = FALSE]
  for (k in seq_len(J)) {
    at <- nrow(rows)
    rows <- rbind(rows, data.frame(
      name = paste0(comps[k], ":", c("(Intercept)", mods)), kind = c("path", rep("slope", L)),
      trait = 1L, trait2 = NA_integer_, component = k, coef = NA_integer_,
      lower = c(if (bounds) 0 else -Inf, rep(-Inf, L)), upper = Inf, stringsAsFactors = FALSE))
    a <- at + 1L; b <- at + 1L + seq_len(L)
    pos <- inner$pos[cbind((k - 1L) * nk + seq_len(nk), 1L, 1L)]
    Q[[k]] <- data.frame(pos = pos, i1 = c(a, rep(a, L), b[pairs[, 1L]]),
                         i2 = c(a, b, b[pairs[, 2L]]))
    # the positions of a^2, of a b_l and of b_l^2
    idx[[k]] <- list(a = a, b = b, aa = pos[1L], ab = pos[1L + seq_len(L)],
                     bb = pos[1L + L + which(pairs[, 1L] == pairs[, 2L])])
  }
  Q <- do.call(rbind, Q)
  map <- moderation_map(Q, idx, p, nrow(rows), inner$P)
  map$model <- "moderation"
  map$subsample <- 10000L
  map$moderators <- mods
  map$tables <- list(Q = Q, paths = idx)
  mapped_layout(inner, rows, map, components = comps)
}

# theta: the coefficients, and each kernel's coefficient psi[i1] psi[i2].
moderation_map <- function(Q, idx, p, P, Pin) {
  beta <- seq_len(p)
  phi <- function(psi) {
    th <- numeric(Pin)
    th[beta] <- psi[beta]
    th[Q$pos] <- psi[Q$i1] * psi[Q$i2]
    th
  }
  jac <- function(psi) {
    Jm <- matrix(0, Pin, P)
    Jm[cbind(beta, beta)] <- 1
    Jm[cbind(Q$pos, Q$i1)] <- psi[Q$i2]
    Jm[cbind(Q$pos, Q$i2)] <- Jm[cbind(Q$pos, Q$i2)] + psi[Q$i1]
    Jm
  }
  d2 <- function(g, psi) {
    H <- matrix(0, P, P)
    for (q in seq_len(nrow(Q))) {
      i <- Q$i1[q]; j <- Q$i2[q]; w <- g[Q$pos[q]]
      H[i, j] <- H[i, j] + w
      H[j, i] <- H[j, i] + w
    }
    H
  }
  # psi from the kernels' coefficients: the path from a^2, the slopes from
  # a b_l, or from b_l^2 where a is 0
  from <- function(th) {
    psi <- numeric(P)
    psi[beta] <- th[beta]
    for (k in idx) {
      a <- sqrt(max(th[k$aa], 0))
      psi[k$a] <- a
      psi[k$b] <- if (a > 0) th[k$ab] / a else sqrt(pmax(th[k$bb], 0))
    }
    psi
  }
  # the start: the residual variance (spread over the kernels by the start
  # of theta) shared equally by the components, without moderation
  start <- function(th) {
    psi <- numeric(P)
    psi[beta] <- th[beta]
    a <- sqrt(max(sum(th[Q$pos]), 0) / length(idx))
    for (k in idx) psi[k$a] <- a
    psi
  }
  # a path held at 0 whose slopes the data want with the other sign: at
  # (0, b) the gradient in a is minus that at (0, -b)
  settle <- function(res, free) {
    psi <- res$psi; g <- res$g
    out <- NULL
    for (k in idx) {
      if (!free[k$a] || !all(free[k$b]) || psi[k$a] > 0 || !(g[k$a] < 0) || all(psi[k$b] == 0))
        next
      if (is.null(out)) out <- psi
      out[k$b] <- -psi[k$b]
    }
    out
  }
  # a component that is 0: its path held at 0 and its slopes, whose first
  # derivatives vanish there (the variance is b^2 m^2), creeping to 0
  snap <- function(res, free) {
    psi <- res$psi
    scale <- max(abs(psi[unlist(lapply(idx, `[[`, "a"))]), 1e-300)
    out <- NULL
    for (k in idx) {
      if (psi[k$a] > 0 || !all(free[k$b]) || !any(psi[k$b] != 0) ||
          any(abs(psi[k$b]) > 1e-6 * scale)) next
      if (is.null(out)) out <- psi
      out[k$b] <- 0
    }
    out
  }
  unidentified <- function(psi) {
    out <- rep(FALSE, P)
    for (k in idx) if (psi[k$a] <= 0 && all(psi[k$b] == 0)) out[k$b] <- TRUE
    out
  }
  list(phi = phi, jac = jac, d2 = d2, from = from, start = start, settle = settle, snap = snap,
       unidentified = unidentified)
}
