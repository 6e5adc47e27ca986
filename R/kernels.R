# Kernel classes of kinData(): twins (one class per kind of pair, shared by
# all pairs of that kind), groups (one class per cluster size) and families
# (one class per family, from kinship, relationship and dominance matrices),
# with the checks that keep a user's matrix from silently changing the
# model: names that match, symmetry, positive semi-definiteness, no relation
# between persons of different clusters.

# Twins: class of each pair from its number of rows (after missing
# covariates) and zygosity; zc is 1 (MZ) or 2 (DZ) per pair.
twin_kernels <- function(size, zc, components) {
  code <- ifelse(size == 2L, 1L + zc, size)        # 0, 1, 2 = MZ pair, 3 = DZ pair
  used <- unique(code)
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
  list(kclass = match(code, used), kernels = lapply(used, make))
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
# to the members kept.
family_kernels <- function(ord, keep, fid, full_size, ids, pers, components,
                           kinship, relationship, dominance) {
  nK <- length(ids)
  fstart <- c(0L, cumsum(full_size))
  srcA <- if (!is.null(relationship)) matrix_source(relationship, "relationship", pers, fid, ids)
    else if (!is.null(kinship)) matrix_source(kinship, "kinship", pers, fid, ids)
  srcD <- if ("D" %in% components) matrix_source(dominance, "dominance", pers, fid, ids)
  kernels <- vector("list", nK)
  near_one <- character(0)
  for (k in seq_len(nK)) {
    r <- ord[fstart[k] + seq_len(full_size[k])]
    kk <- which(keep[r])
    n <- length(r)
    m <- length(kk)
    whole <- m == n
    kl <- vector("list", length(components))
    names(kl) <- components
    if ("A" %in% components || !is.null(srcA)) {
      M <- srcA$get(k, r)
      if (srcA$what == "kinship") {
        d <- diag(M)
        if (n && stats::median(d) > 0.75) near_one <- c(near_one, ids[k])
      }
      if ("A" %in% components) {
        M <- if (whole) M else M[kk, kk, drop = FALSE]
        kl$A <- if (srcA$what == "kinship") 2 * M else M
      }
    }
    if ("C" %in% components) kl$C <- matrix(1, m, m)
    if ("D" %in% components) {
      M <- srcD$get(k, r)
      kl$D <- if (whole) M else M[kk, kk, drop = FALSE]
    }
    kl$E <- diag(m)
    kernels[[k]] <- kl
  }
  if (length(near_one))
    warning(sprintf("the kinship matrix of famil%s %s has diagonal values near 1; kinship coefficients are 1/2 on the diagonal for non-inbred persons. A relationship matrix (2 x kinship, such as a genomic relationship matrix) goes in relationship =, where it is used as it is",
                    if (length(near_one) == 1L) "y" else "ies",
                    paste(sQuote(utils::head(near_one, 5L), FALSE), collapse = ", ")),
            call. = FALSE)
  list(kclass = seq_len(nK), kernels = kernels)
}

# Access to the matrix of each family from a list of per-family matrices or
# one matrix over everybody, with its checks.  get(k, r) returns the checked
# matrix of family k over its rows r (all members, in row order).
matrix_source <- function(src, what, pers, fid, ids) {
  arg <- sQuote(what, FALSE)
  per_family <- is.list(src) && !is.data.frame(src)
  if (!per_family) {
    if (is.data.frame(src) || !is.matrix(src) || !(is.numeric(src) || is.logical(src)))
      stop(sprintf("%s must be a numeric matrix over all persons or a list of matrices, one per family",
                   arg), call. = FALSE)
    check_names(src, what, "the matrix", pers)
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
    } else if (length(ids) > 1L) {
      stop(sprintf("one %s matrix over everybody needs row and column names (the person ids) and 'person'; or give a list of matrices, one per family",
                   what), call. = FALSE)
    }
  } else {
    if (is.null(names(src)) && length(src))
      stop(sprintf("a list given as %s must be named by family id", arg), call. = FALSE)
  }
  get <- function(k, r) {
    fam <- sQuote(ids[k], FALSE)
    label <- sprintf("the %s matrix of family %s", what, fam)
    if (per_family) {
      M <- src[[ids[k]]]
      if (is.null(M))
        stop(sprintf("family %s has no %s matrix in %s", fam, what, arg), call. = FALSE)
      if (!is.matrix(M) || !(is.numeric(M) || is.logical(M)))
        stop(sprintf("%s is not a numeric matrix", label), call. = FALSE)
      check_names(M, what, label, pers)
      if (!is.null(pers)) {
        who <- pers[r]
        miss <- setdiff(who, rownames(M))
        if (length(miss))
          stop(sprintf("family %s: person%s %s not in its %s matrix", fam, plural(length(miss)),
                       paste(sQuote(miss, FALSE), collapse = ", "), what), call. = FALSE)
        if (anyDuplicated(who))
          stop(sprintf("family %s: person %s appears more than once", fam,
                       sQuote(who[anyDuplicated(who)], FALSE)), call. = FALSE)
        if (!identical(who, rownames(M))) M <- M[who, who, drop = FALSE]
      } else if (nrow(M) != length(r) || ncol(M) != length(r)) {
        stop(sprintf("family %s has %d member%s but its %s matrix is %s", fam, length(r),
                     plural(length(r)), what, shape(M)), call. = FALSE)
      }
    } else {
      M <- src
      if (!is.null(pers)) {
        p <- pos[r]
        if (!identical(p, seq_len(nrow(M)))) M <- M[p, p, drop = FALSE]
      } else if (nrow(M) != length(r) || ncol(M) != length(r)) {
        stop(sprintf("family %s has %d member%s but the %s matrix is %s", fam, length(r),
                     plural(length(r)), what, shape(M)), call. = FALSE)
      }
    }
    if (!is.double(M)) storage.mode(M) <- "double"
    check_kernel_matrix(M, label, diagonal = TRUE)
    M
  }
  list(get = get, what = what)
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
  # the submatrix of the persons in the data, in cluster blocks
  o <- order(fid, method = "radix")
  p <- pos[o]; f <- fid[o]
  bounds <- c(0L, cumsum(tabulate(f, length(ids))))
  for (k in seq_along(ids)) {
    inside <- bounds[k] + seq_len(bounds[k + 1L] - bounds[k])
    if (!length(inside)) next
    B <- M[p[inside], p[-inside], drop = FALSE]
    nz <- which(B != 0 & !is.na(B), arr.ind = TRUE)
    if (nrow(nz)) {
      a <- inside[nz[1L, 1L]]; b <- seq_along(p)[-inside][nz[1L, 2L]]
      stop(sprintf("the %s matrix relates persons of different clusters: %s (cluster %s) and %s (cluster %s) have %g; clusters must be independent - merge them into one cluster (same 'id') or set the entry to 0",
                   what, sQuote(pers[o[a]], FALSE), sQuote(ids[f[a]], FALSE),
                   sQuote(pers[o[b]], FALSE), sQuote(ids[f[b]], FALSE), B[nz[1L, 1L], nz[1L, 2L]]),
           call. = FALSE)
    }
  }
}

# A kernel must be finite, symmetric and positive semi-definite, up to
# round-off: asymmetry up to 1e-8 of the largest entry, eigenvalues down to
# -1e-8 times the largest.  Large matrices are read in column blocks for the
# symmetry check, so no n x n temporary is made; their semi-definiteness is
# tested with a Cholesky factorisation of M + tol I (cheaper than the
# eigenvalues, which are computed only to report a failure).
check_kernel_matrix <- function(M, label, diagonal = FALSE) {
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
  if (anyNA(M)) stop(sprintf("%s has missing values", label), call. = FALSE)
  if (any(is.infinite(M))) stop(sprintf("%s has infinite values", label), call. = FALSE)
  scale <- max(abs(M))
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
  ok <- if (n <= 1000L) {
    ev <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
    min(ev) >= -1e-8 * max(abs(ev))
  } else {
    D <- M
    diag(D) <- diag(D) + 2 * tol
    !inherits(tryCatch(chol(D), error = function(e) e), "error")
  }
  if (!ok) {
    ev <- eigen(M, symmetric = TRUE, only.values = TRUE)$values
    stop(sprintf("%s is not positive semi-definite: its smallest eigenvalue is %.3g (largest %.3g); check the entries (e.g. a relation that is too close for the others)",
                 label, min(ev), max(ev)), call. = FALSE)
  }
  invisible()
}
