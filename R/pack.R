# Packing a "kinData" object into groups for the packed evaluator: clusters
# with the same kernel class and the same pattern of observed values (rows x
# traits) have the same covariance matrix, so they are stored side by side
# (outcomes as the columns of one matrix, designs transposed and
# concatenated) and one factorisation serves the whole group.
#
# Families have a kernel class each, but many share the same matrices (all
# nuclear families of two parents and two children): such classes are
# merged before grouping, so their clusters share one factorisation too.
#
# A cluster whose only kernels are one relationship matrix K and the
# identity, with every trait observed on the same persons, is instead
# rotated once by the orthogonal Q of K's band form K = Q B Q'
# (relationship.R), after which every evaluation costs a few band solves.

#' Pack prepared data into groups of clusters
#'
#' Groups the clusters of a \code{"kinData"} object by kernel class and
#' pattern of observed values, for the packed evaluator of the fitter.
#'
#' Each group is a list with \code{y} (\code{m x c}: one column per
#' cluster), \code{x} (\code{p x (m c)}: column \code{(i - 1) m + a} holds
#' the covariates of observation \code{a} of the group's \code{i}-th
#' cluster), \code{trait} (the trait, \code{1..T}, of each observation;
#' observations trait-major: all values of the first trait in row order,
#' then the second, ...), \code{kern} (the \code{J} kernels over the
#' observations, \code{m x m}), \code{cluster} (the clusters, indices into
#' \code{kd$ids}) and \code{person} (the row within the cluster of each
#' observation).  With an offset, \code{y} is the trait minus the offset.
#' Clusters without any observation are in no group.
#'
#' @section Rotated clusters:
#' With \code{rotate = TRUE}, a cluster whose kernels are one relationship
#' matrix and the identity (two components, one of them \code{"E"}, or in
#' \code{\link{kinLists}} data one kernel equal to the identity), whose
#' traits are all observed on the same persons, and which is either the only
#' cluster with observations or has at least \code{rotate_min} observed
#' persons, is rotated by the orthogonal \code{Q} of the band form
#' \code{K = Q B Q'} of its relationship matrix over the observed persons
#' (\code{band_group()}): \code{t(Q) Y} and \code{t(Q) X} have the
#' covariance \code{Sigma_K (x) B + Sigma_E (x) I}.  It becomes one group
#' with \code{m = T} values per rotated person: \code{y} is \code{T x n},
#' \code{x} \code{p x (T n)}, \code{kern} is \code{NULL}, every element
#' of \code{cluster} is the real cluster (so its scores add up there), and
#' \code{band} holds the band matrix, its eigenvalues and the decomposition.
#' The log-likelihood is unchanged (Q is orthogonal); one reduction (O(n^3),
#' shared through a cache) replaces a factorisation per evaluation.  Traits
#' observed on different persons keep the dense route.
#'
#' @param kd a \code{"kinData"} object.
#' @param traits the traits to pack (indices or names, any number).
#' @param rotate rotate the clusters where the route applies (see above).
#' @param rotate_min the smallest number of values for which a cluster
#'   among others is rotated.
#' @return \code{list(groups, nclusters, T, p, J, traits, components,
#'   coefNames)}.
#' @noRd
pack_data <- function(kd, traits = seq_along(kd$traits), rotate = TRUE, rotate_min = 500L) {
  if (!inherits(kd, "kinData")) stop("'kd' must be a \"kinData\" object", call. = FALSE)
  traits <- trait_index(kd, traits)
  nK <- length(kd$ids)
  T <- length(traits)
  X <- kd$X
  J <- length(kd$components)
  kd$kclass <- shared_classes(kd)
  small <- pack_small(kd, traits, rotate, rotate_min)
  if (!is.null(small)) return(pack_of_groups(kd, traits, small$groups, small$nused))
  Y <- kd$Y[, traits, drop = FALSE]
  if (!is.null(kd$offset)) Y <- Y - kd$offset
  obs <- !is.na(Y)
  key <- pattern_key(kd, obs)
  has <- tabulate(kd$cluster[rowSums(obs) > 0], nK) > 0L
  key[!has] <- NA_integer_
  used <- which(has)
  nused <- length(used)
  # clusters of each group in cluster order; groups in the order of their
  # first clusters
  gk <- key[used]
  ukey <- unique(gk)
  members <- split(used, factor(gk, levels = ukey))
  groups <- vector("list", length(members))
  for (g in seq_along(members)) {
    cl <- members[[g]]
    k0 <- cl[1L]
    r0 <- seq.int(kd$start[k0], length.out = kd$start[k0 + 1L] - kd$start[k0])
    o0 <- obs[r0, , drop = FALSE]
    person <- unlist(lapply(seq_len(T), function(t) which(o0[, t])), use.names = FALSE)
    trait <- rep.int(seq_len(T), colSums(o0))
    m <- length(person)
    cc <- length(cl)
    rowidx <- rep(kd$start[cl] - 1L, each = m) + rep.int(person, cc)
    y <- matrix(Y[cbind(rowidx, rep.int(trait, cc))], m, cc)
    Kc <- kd$kernels[[kd$kclass[k0]]]
    # every trait observed on the same persons: one rotation serves them all
    same <- all(rowSums(o0) %in% c(0L, T))
    if (rotate && cc == 1L && J == 2L && same &&
        (nused == 1L || m >= rotate_min * T) &&
        !is.na(ie <- identity_kernel(Kc, kd$components, person[trait == 1L], kd$type))) {
      pe <- which(o0[, 1L])
      groups[[g]] <- band_group(Kc, ie, pe, matrix(y[, 1L], ncol = T),
                                X[kd$start[k0] - 1L + pe, , drop = FALSE], k0)
      next
    }
    groups[[g]] <- list(
      y = y,
      x = t(X[rowidx, , drop = FALSE]),
      trait = trait,
      kern = group_kernels_of(Kc, person),
      cluster = cl,
      person = person)
    dimnames(groups[[g]]$x) <- NULL
  }
  pack_of_groups(kd, traits, groups, nused)
}

# The pack of pack_data() from its groups and the number of clusters with an
# observation.
pack_of_groups <- function(kd, traits, groups, nused)
  list(groups = groups, nclusters = length(kd$ids), nused = nused, T = length(traits),
       p = ncol(kd$X), J = length(kd$components), traits = kd$traits[traits],
       components = kd$components, coefNames = kd$coefNames)

# The kernels Kc of a cluster over its observed persons; a large kernel
# observed in full and in order is used as it is.
group_kernels_of <- function(Kc, person) {
  m <- length(person)
  lapply(unname(Kc), function(M) {
    if (m < 1000L || m != nrow(M) || any(person != seq_len(m))) {
      M <- M[person, person, drop = FALSE]
      dimnames(M) <- NULL
    }
    M
  })
}

# The groups of pack_data() for data of many small clusters (at most 62
# values each, at least two clusters with observations, so that none is
# rotated) from one compiled pass over the rows (kl_pack_small): the same
# groups, in the same order, as the general code below makes.  NULL where
# it does not apply.
pack_small <- function(kd, traits, rotate, rotate_min) {
  if ((rotate && rotate_min * length(traits) <= 62) || !is.double(kd$Y) || !is.double(kd$X) ||
      !is.integer(kd$start) || (!is.null(kd$offset) && !is.double(kd$offset)))
    return(NULL)
  gs <- .Call("kl_pack_small", kd$Y, as.integer(traits), kd$offset, kd$X, kd$start,
              as.integer(kd$kclass), PACKAGE = "kinlik")
  if (is.null(gs)) return(NULL)
  nused <- 0L
  for (g in seq_along(gs)) {
    gr <- gs[[g]]
    Kc <- kd$kernels[[kd$kclass[gr$cluster[1L]]]]
    gs[[g]] <- list(y = gr$y, x = gr$x, trait = gr$trait,
                    kern = group_kernels_of(Kc, gr$person),
                    cluster = gr$cluster, person = gr$person)
    nused <- nused + length(gr$cluster)
  }
  list(groups = gs, nused = nused)
}

# Which of the two kernels is the identity over the observed persons (NA if
# neither): "E" by construction in kinData(); in kinLists() data, whichever
# user kernel equals it, whatever its name.
identity_kernel <- function(Kc, components, person, type) {
  if (type != "lists") return(match("E", components))
  for (j in seq_along(Kc)) {
    M <- Kc[[j]][person, person, drop = FALSE]
    if (all(M == diag(nrow(M)))) return(j)
  }
  NA_integer_
}

# Kernel class of each cluster after merging classes with identical kernels.
# Candidates are found by a fingerprint (the kernels' values against fixed
# weights, over all classes of one size at once) and confirmed with
# identical(), so only equal matrices are merged.
shared_classes <- function(kd) {
  kc <- kd$kclass
  K <- kd$kernels
  nC <- length(K)
  if (nC < 2L) return(kc)
  size <- vapply(K, function(kl) nrow(kl[[1L]]), 1L)
  canon <- seq_len(nC)
  for (n in unique(size)) {
    idx <- which(size == n)
    if (length(idx) < 2L || n > 50L) next
    J <- length(K[[idx[1L]]])
    A <- matrix(unlist(K[idx], use.names = FALSE), n * n * J, length(idx))
    w <- sin(seq_len(n * n * J) * 0.7071) + 2
    f <- drop(crossprod(A, w))
    first <- match(f, f)
    for (i in which(first != seq_along(idx))) {
      a <- idx[first[i]]; b <- idx[i]
      if (identical(unname(lapply(K[[a]], unname)), unname(lapply(K[[b]], unname))))
        canon[b] <- a
    }
  }
  canon[kc]
}

# One number per cluster that is equal for two clusters exactly when they have
# the same kernel class and the same pattern of observed values `obs` (a
# logical matrix, rows of kd x traits).  Small clusters get a binary code
# (exact in a double up to 52 bits); larger ones a code from their pattern
# string, which is cheap because they are few.
pattern_key <- function(kd, obs) {
  nK <- length(kd$ids)
  T <- ncol(obs)
  st <- kd$start
  first <- st[seq_len(nK)]; after <- st[seq_len(nK) + 1L]   # (positive indices are faster)
  size <- after - first
  small <- size * T <= 50L
  code <- numeric(nK)
  if (any(small)) {
    # the traits observed in a row as T bits, at bit w T of the cluster's
    # code for its row w
    rowbits <- if (T == 1L) as.numeric(obs) else drop(obs %*% 2^(seq_len(T) - 1L))
    ms <- max(size[small])
    if (ms * T <= 20L && all(small) && length(rowbits) < 2^32) {
      # every code below 2^20 and every running sum below 2^52: the sums of
      # the rows of each cluster are differences of one exact cumulative sum
      pos <- seq_along(rowbits) - st[kd$cluster] + 1L     # the row in the cluster
      pw <- 2^(T * (0:(ms - 1L)))
      cs <- c(0, cumsum(rowbits * pw[pos]))
      code <- cs[after] - cs[first]
    } else {
      # added position by position over the clusters that have that row
      # (rows are sorted by cluster), so each sum is exact
      ks <- which(small)
      for (w in seq_len(ms) - 1L) {
        ks <- ks[size[ks] > w]
        code[ks] <- code[ks] + rowbits[st[ks] + w] * 2^(w * T)
      }
    }
  }
  # distinguish sizes: an unobserved trailing row changes the kernels' class
  # only through kclass, which is part of the key below
  if (any(!small)) {
    big <- which(!small)
    str <- vapply(big, function(k) {
      r <- seq.int(st[k], length.out = size[k])
      paste(as.integer(obs[r, , drop = FALSE]), collapse = "")
    }, "")
    u <- unique(str)
    code[big] <- -match(str, u)
  }
  kc <- kd$kclass
  # the rank of (kclass, code) among the distinct pairs: one exact number
  # per pair where both are small, else by ordering
  if (max(kc) < 2^20 && max(abs(code)) < 2^31) {
    combo <- kc * 2^32 + code
    return(match(combo, sort(unique(combo))))
  }
  o <- order(kc, code, method = "radix")
  new <- c(TRUE, diff(kc[o]) != 0 | diff(code[o]) != 0)
  key <- integer(nK)
  key[o] <- cumsum(new)
  key
}

# The columns (clusters) `idx` of a packed group: a sub-group with the same
# covariance matrix, or with those clusters' own kernels (kcol).
group_columns <- function(gr, idx) {
  m <- nrow(gr$y)
  if (!is.null(gr$kcol)) {
    J <- dim(gr$kcol)[3L] %/% ncol(gr$y)
    gr$kcol <- gr$kcol[, , as.vector(outer(seq_len(J), (idx - 1L) * J, `+`)), drop = FALSE]
  }
  gr$y <- gr$y[, idx, drop = FALSE]
  gr$x <- gr$x[, as.vector(outer(seq_len(m), (idx - 1L) * m, `+`)), drop = FALSE]
  gr$cluster <- gr$cluster[idx]
  if (!is.null(gr$kdiag)) gr$kdiag <- gr$kdiag[, idx, drop = FALSE]
  gr
}

# The covariance V = sum_j Sigma_j[trait, trait] * K_j of the observed values
# shared by the clusters of a packed group, from the component matrices (T x
# T, in the units of the data).  A group with kernels per cluster (kcol)
# gives the m x m x c array of each cluster's V.
group_cov <- function(g, Sigma) {
  tr <- g$trait
  if (!is.null(g$kcol)) {
    m <- length(tr); J <- length(Sigma)
    kc <- matrix(g$kcol, m * m * J)
    V <- 0
    for (j in seq_len(J))
      V <- V + as.vector(Sigma[[j]][tr, tr, drop = FALSE]) *
        kc[(j - 1L) * m * m + seq_len(m * m), , drop = FALSE]
    return(array(V, c(m, m, ncol(kc))))
  }
  V <- matrix(0, length(tr), length(tr))
  for (j in seq_along(Sigma)) V <- V + Sigma[[j]][tr, tr, drop = FALSE] * g$kern[[j]]
  V
}

# The variances of the values of a rotated cluster (all of one trait):
# sum_j Sigma_j[t, t] * kdiag[j, ].
rotated_var <- function(g, Sigma) {
  t0 <- g$trait[1L]
  colSums(vapply(Sigma, function(S) S[t0, t0], numeric(1)) * g$kdiag)
}
