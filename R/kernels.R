# Kernel classes of kinData(): twins (one class per kind of pair, shared by
# all pairs of that kind), groups (one class per cluster size) and families
# (one class per family, from kinship, relationship and dominance matrices),
# with the checks that keep a user's matrix from silently changing the
# model: names that match, symmetry, positive semi-definiteness, no relation
# between persons of different clusters.

# Twins: class of each pair from its number of rows (after missing
# covariates) and zygosity; zc is 1 (MZ) or 2 (DZ) per pair.
twin_kernels <- function(size, zc, components) {
  code <- size                                     # 0, 1, 2 = MZ pair, 3 = DZ pair
  two <- which(size == 2L)
  code[two] <- 1L + zc[two]
  # the codes in order of first appearance, and each cluster's among them
  at <- vapply(0:3, function(cd) {
    w <- which.max(code == cd)
    if (length(w) && code[w] == cd) w else NA_integer_
  }, 1L)
  used <- (0:3)[order(at, na.last = NA)]
  lut <- integer(4L)
  lut[used + 1L] <- seq_along(used)
  make <- function(cd) {
    n <- if (cd >= 2L) 2L else cd
    mz <- cd == 2L
    off <- c(A = if (mz) 1 else 0.5, C = 1, D = if (mz) 1 else 0.25, E = 0)
    lapply(stats::setNames(components, components), function(j) {
      M <- matrix(off[[j]], n, n)
      diag(M) <- 1
      M
    })
  }
  list(kclass = lut[code + 1L], kernels = lapply(used, make))
}

# Groups (components C and E only): one class per cluster size.
group_kernels <- function(size, components) {
  used <- unique(size)
  make <- function(n) lapply(stats::setNames(components, components), function(j)
    if (j == "C") matrix(1, n, n) else diag(n))
  list(kclass = match(size, used), kernels = lapply(used, make))
}

# Families: one class per family.  `ord` lists all rows by cluster (before
# rows with missing covariates are dropped), `keep` marks the rows kept.  The
# user's matrices are checked over all members of a family and then cut down
# to the members kept.  The checks run over all families of one size at once;
# C and E kernels of one size are one shared object.
family_kernels <- function(ord, keep, fid, full_size, ids, pers, components,
                           kinship, relationship, dominance) {
  nK <- length(ids)
  fstart <- c(0L, cumsum(full_size))
  rows_of <- function(k) ord[fstart[k] + seq_len(full_size[k])]
  Asrc <- if (!is.null(relationship)) "relationship" else if (!is.null(kinship)) "kinship"
  matA <- if (!is.null(Asrc))
    family_matrices(if (Asrc == "kinship") kinship else relationship, Asrc, pers, fid, ids, rows_of,
                    # with A and E only, a large family is fitted by the band
                    # route, whose reduction of A is then also the check
                    reduce = if (setequal(components, c("A", "E"))) {
                      if (Asrc == "kinship") 2 else 1 })
  matD <- if ("D" %in% components) family_matrices(dominance, "dominance", pers, fid, ids, rows_of)
  # a matrix given under the other name halves or doubles A: the diagonal
  # (1/2 for kinship, 1 for relationship, without inbreeding) tells them apart
  dmean <- if (!is.null(matA)) vapply(matA, function(M) {
    n <- nrow(M)
    if (n) sum(M[seq.int(1L, n * n, by = n + 1L)]) / n else NA_real_
  }, 0)
  if (!is.null(matA) && Asrc == "relationship") {
    low <- which(dmean < 0.7)
    if (length(low))
      warning(sprintf("the relationship matrix of famil%s %s has diagonal values near 1/2, as a kinship matrix has; a kinship matrix goes in kinship =, where it is doubled",
                      if (length(low) == 1L) "y" else "ies",
                      paste(sQuote(utils::head(ids[low], 5L), FALSE), collapse = ", ")),
              call. = FALSE)
  }
  if (!is.null(matA) && Asrc == "kinship") {
    near <- which(dmean > 0.75)
    if (length(near))
      warning(sprintf("the kinship matrix of famil%s %s has diagonal values near 1; kinship coefficients are 1/2 on the diagonal for non-inbred persons. A relationship matrix (2 x kinship, such as a genomic relationship matrix) goes in relationship =, where it is used as it is",
                      if (length(near) == 1L) "y" else "ies",
                      paste(sQuote(utils::head(ids[near], 5L), FALSE), collapse = ", ")),
              call. = FALSE)
  }
  shared <- list()
  shared_kernel <- function(j, m) {
    key <- paste(j, m)
    if (is.null(shared[[key]]))
      shared[[key]] <<- if (j == "C") matrix(1, m, m) else diag(m)
    shared[[key]]
  }
  kernels <- vector("list", nK)
  for (k in seq_len(nK)) {
    kk <- which(keep[rows_of(k)])
    whole <- length(kk) == full_size[k]
    m <- length(kk)
    # kernels are unnamed; a large matrix used whole keeps its names, since
    # dropping them would copy it
    cut <- function(M) {
      if (!whole) M <- M[kk, kk, drop = FALSE]
      if (!is.null(dimnames(M)) && nrow(M) <= 2000L) dimnames(M) <- NULL
      M
    }
    kl <- lapply(stats::setNames(components, components), function(j) switch(j,
      A = if (Asrc == "kinship") 2 * cut(matA[[k]]) else cut(matA[[k]]),
      D = cut(matD[[k]]),
      shared_kernel(j, m)))
    kernels[[k]] <- kl
  }
  list(kclass = seq_len(nK), kernels = kernels)
}

# The matrix of every family, over all its members in row order, from a list
# of per-family matrices or one matrix over everybody; checked.
family_matrices <- function(src, what, pers, fid, ids, rows_of, reduce = NULL) {
  arg <- sQuote(what, FALSE)
  nK <- length(ids)
  out <- vector("list", nK)
  if (is.list(src) && !is.data.frame(src)) {
    if (is.null(names(src)) && length(src))
      stop(sprintf("a list given as %s must be named by family id", arg), call. = FALSE)
    at <- match(ids, names(src))
    if (anyNA(at))
      stop(sprintf("family %s has no %s matrix in %s", sQuote(ids[which(is.na(at))[1L]], FALSE),
                   what, arg), call. = FALSE)
    for (k in seq_len(nK)) {
      M <- src[[at[k]]]
      fam <- sQuote(ids[k], FALSE)
      r <- rows_of(k)
      if (!is.matrix(M) || !(is.numeric(M) || is.logical(M)))
        stop(sprintf("the %s matrix of family %s is not a numeric matrix", what, fam), call. = FALSE)
      rn <- rownames(M)
      if (!is.null(pers)) {
        if (is.null(rn) || !identical(rn, colnames(M)))
          check_names(M, what, sprintf("the %s matrix of family %s", what, fam), pers)
        who <- pers[r]
        if (!identical(who, rn)) {
          ix <- match(who, rn)
          if (anyNA(ix)) {
            miss <- unique(who[is.na(ix)])
            stop(sprintf("family %s: person%s %s not in its %s matrix", fam, plural(length(miss)),
                         paste(sQuote(miss, FALSE), collapse = ", "), what), call. = FALSE)
          }
          if (anyDuplicated(who))
            stop(sprintf("family %s: person %s appears more than once", fam,
                         sQuote(who[anyDuplicated(who)], FALSE)), call. = FALSE)
          M <- M[ix, ix, drop = FALSE]
        }
      } else {
        if (!is.null(rn) || !is.null(colnames(M)))
          stop(sprintf("the %s matrices are indexed by person: give 'person'", what), call. = FALSE)
        if (nrow(M) != length(r) || ncol(M) != length(r))
          stop(sprintf("family %s has %d member%s but its %s matrix is %s", fam, length(r),
                       plural(length(r)), what, shape(M)), call. = FALSE)
      }
      if (!is.double(M)) storage.mode(M) <- "double"
      out[[k]] <- M
    }
  } else {
    if (is.data.frame(src) || !is.matrix(src) || !(is.numeric(src) || is.logical(src)))
      stop(sprintf("%s must be a numeric matrix over all persons or a list of matrices, one per family",
                   arg), call. = FALSE)
    check_names(src, what, sprintf("the %s matrix", what), pers)
    if (is.null(pers) && nK > 1L)
      stop(sprintf("one %s matrix over everybody needs row and column names (the person ids) and 'person'; or give a list of matrices, one per family",
                   what), call. = FALSE)
    if (!is.null(pers)) {
      pos <- match(pers, rownames(src))
      if (anyNA(pos)) {
        miss <- unique(pers[is.na(pos)])
        fam <- unique(ids[fid[is.na(pos)]])
        stop(sprintf("person%s %s (famil%s %s) not in the %s matrix", plural(length(miss)),
                     paste(sQuote(utils::head(miss, 5L), FALSE), collapse = ", "),
                     if (length(fam) == 1L) "y" else "ies",
                     paste(sQuote(utils::head(fam, 5L), FALSE), collapse = ", "), what),
             call. = FALSE)
      }
      check_global(src, pos, pers, fid, ids, what)
    }
    for (k in seq_len(nK)) {
      r <- rows_of(k)
      M <- src
      if (!is.null(pers)) {
        p <- pos[r]
        # one family holding the whole matrix in its order: no copy
        if (!identical(p, seq_len(nrow(M)))) M <- M[p, p, drop = FALSE]
      } else if (nrow(M) != length(r) || ncol(M) != length(r)) {
        stop(sprintf("family %s has %d member%s but the %s matrix is %s", sQuote(ids[k], FALSE),
                     length(r), plural(length(r)), what, shape(M)), call. = FALSE)
      }
      if (!is.double(M)) storage.mode(M) <- "double"
      out[[k]] <- M
    }
  }
  check_kernel_set(out, function(k) sprintf("the %s matrix of family %s", what, sQuote(ids[k], FALSE)),
                   diagonal = TRUE, reduce = reduce)
  out
}

# The checks of check_kernel_matrix() over many small matrices at once: all
# matrices of one size n <= 30 are stacked into an n x n x F array and
# checked with vectorised arithmetic (a Cholesky factorisation of
# M + 2 tol I run over all F matrices together); a matrix that fails, and
# every larger one, goes through check_kernel_matrix(), which names the
# problem.
check_kernel_set <- function(mats, label, diagonal = FALSE, reduce = NULL) {
  sizes <- vapply(mats, nrow, 1L)
  for (n in unique(sizes)) {
    idx <- which(sizes == n)
    if (n > 30L || length(idx) < 4L || n == 0L) {
      for (k in idx) check_kernel_matrix(mats[[k]], label(k), diagonal, reduce)
      next
    }
    F <- length(idx)
    A <- matrix(unlist(mats[idx], use.names = FALSE), n * n, F)
    fail <- function(f) check_kernel_matrix(mats[[idx[f]]], label(idx[f]), diagonal)
    bad <- which(colSums(!is.finite(A)) > 0L)
    for (f in bad) fail(f)
    scale <- apply(abs(A), 2L, max)
    tr <- as.vector(matrix(seq_len(n * n), n, n, byrow = TRUE))   # index of the transpose
    asym <- apply(abs(A - A[tr, , drop = FALSE]), 2L, max)
    bad <- which(asym > 1e-8 * scale)
    for (f in bad) fail(f)
    # column-by-column Cholesky, each entry a vector over the F matrices
    ij <- function(i, j) (j - 1L) * n + i
    L <- A
    tol <- 2e-8 * scale
    ok <- rep(TRUE, F)
    for (j in seq_len(n)) {
      d <- L[ij(j, j), ] + tol
      if (j > 1L) for (k in seq_len(j - 1L)) d <- d - L[ij(j, k), ]^2
      ok <- ok & d > 0
      d <- sqrt(pmax(d, 1e-300))
      L[ij(j, j), ] <- d
      if (j < n) for (i in (j + 1L):n) {
        v <- L[ij(i, j), ]
        if (j > 1L) for (k in seq_len(j - 1L)) v <- v - L[ij(i, k), ] * L[ij(j, k), ]
        L[ij(i, j), ] <- v / d
      }
    }
    bad <- which(!ok & scale > 0)
    for (f in bad) fail(f)
  }
  invisible()
}

# With person ids the rows and columns must be named, and named alike, or
# the matrix would be read by position.
check_names <- function(M, what, label, pers) {
  rn <- rownames(M); cn <- colnames(M)
  if (!is.null(pers)) {
    if (is.null(rn) || is.null(cn) || !identical(rn, cn))
      stop(sprintf("%s needs identical row and column names (the person ids of 'person'); it has %s",
                   label, if (is.null(rn) && is.null(cn)) "none" else
                     if (is.null(rn) || is.null(cn)) "names on one side only" else
                       "different row and column names"), call. = FALSE)
    if (anyDuplicated(rn))
      stop(sprintf("%s names person %s twice", label, sQuote(rn[anyDuplicated(rn)], FALSE)),
           call. = FALSE)
  } else if (!is.null(rn) || !is.null(cn)) {
    stop(sprintf("the %s matrices are indexed by person: give 'person'", what), call. = FALSE)
  }
}

# One matrix over everybody: every person in one cluster only, and no
# relation between persons of different clusters (it would be dropped).
check_global <- function(M, pos, pers, fid, ids, what) {
  first <- !duplicated(pers)
  dup <- which(!first)
  if (length(dup)) {
    clash <- dup[fid[dup] != fid[match(pers[dup], pers)]]
    if (length(clash)) {
      i <- clash[1L]
      stop(sprintf("person %s is in two clusters (%s and %s); a person can belong to one cluster only",
                   sQuote(pers[i], FALSE), sQuote(ids[fid[match(pers[i], pers)]], FALSE),
                   sQuote(ids[fid[i]], FALSE)), call. = FALSE)
    }
    i <- dup[1L]
    stop(sprintf("family %s: person %s appears more than once", sQuote(ids[fid[i]], FALSE),
                 sQuote(pers[i], FALSE)), call. = FALSE)
  }
  if (length(ids) < 2L) return(invisible())
  # the persons' submatrix read in column blocks (no N x N copy); within a
  # block only the nonzero entries are compared by cluster
  N <- length(pos)
  b <- max(1L, as.integer(2^22 / N))
  for (s in seq(1L, N, by = b)) {
    cols <- s:min(N, s + b - 1L)
    B <- M[pos, pos[cols], drop = FALSE]
    li <- which(B != 0) - 1
    nz <- cbind(li %% N + 1, li %/% N + 1)
    cross <- nz[fid[nz[, 1L]] != fid[cols[nz[, 2L]]], , drop = FALSE]
    if (nrow(cross)) {
      v <- B[cross[1L, 1L], cross[1L, 2L]]
      a <- min(cross[1L, 1L], cols[cross[1L, 2L]]); c <- max(cross[1L, 1L], cols[cross[1L, 2L]])
      stop(sprintf("the %s matrix relates persons of different clusters: %s (cluster %s) and %s (cluster %s) have %g; clusters must be independent - merge them into one cluster (same 'id') or set the entry to 0",
                   what, sQuote(pers[a], FALSE), sQuote(ids[fid[a]], FALSE),
                   sQuote(pers[c], FALSE), sQuote(ids[fid[c]], FALSE), v),
           call. = FALSE)
    }
  }
  invisible()
}

# A kernel must be finite, symmetric and positive semi-definite, up to
# round-off: asymmetry up to 1e-8 of the largest entry, eigenvalues down to
# -1e-8 times the largest.  Large matrices are read in column blocks for the
# symmetry check, so no n x n temporary is made.  Above n = 200 their
# semi-definiteness is tested with one compiled Cholesky factorisation of
# M + tol I (a third of the work of the eigenvalues, which are computed only
# to report a failure), or, with `reduce` (the factor that makes M the
# kernel: 2 for a kinship matrix) and n >= 500, by the eigenvalues of the
# band reduction of the kernel, which a fit of the band route then finds in
# its cache (relationship.R): one O(n^3) step serves both.
check_kernel_matrix <- function(M, label, diagonal = FALSE, reduce = NULL) {
  n <- nrow(M)
  if (!n) return(invisible())
  if (diagonal) {
    d <- diag(M)
    bad <- which(!is.finite(d))
    if (length(bad))
      stop(sprintf("%s has %s diagonal values (row%s %s)", label,
                   if (all(is.na(d[bad]))) "missing" else "infinite or missing",
                   plural(length(bad)), row_list(bad)), call. = FALSE)
  }
  # sums and ranges instead of abs(M) or is.infinite(M): no n x n temporaries
  if (anyNA(M)) stop(sprintf("%s has missing values", label), call. = FALSE)
  rg <- range(M)
  if (any(is.infinite(rg))) stop(sprintf("%s has infinite values", label), call. = FALSE)
  scale <- max(-rg[1L], rg[2L])
  if (scale == 0) return(invisible())
  asym <- 0
  b <- 512L
  for (s in seq(1L, n, by = b)) {
    j <- s:min(n, s + b - 1L)
    asym <- max(asym, abs(M[, j, drop = FALSE] - t(M[j, , drop = FALSE])))
  }
  if (asym > 1e-8 * scale)
    stop(sprintf("%s is not symmetric (largest difference between M[i, j] and M[j, i]: %.3g)",
                 label, asym), call. = FALSE)
  tol <- 1e-8 * scale
  ok <- if (n <= 200L) {
    ev <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
    min(ev) >= -1e-8 * max(abs(ev))
  } else if (!is.null(reduce) && n >= 500L && !is.na(r <- relationship_psd(
               if (reduce == 1) M else reduce * M))) {
    r
  } else {
    # a singular relationship matrix (from fewer markers than persons) passes
    # with the tolerance on the diagonal; one factorisation whatever M is
    .Call("kl_chol_ok", M, 2 * tol, PACKAGE = "kinlik")
  }
  if (!ok) {
    ev <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
    stop(sprintf("%s is not positive semi-definite: its smallest eigenvalue is %.3g (largest %.3g); check the entries (e.g. a relation that is too close for the others)",
                 label, min(ev), max(ev)), call. = FALSE)
  }
  invisible()
}
