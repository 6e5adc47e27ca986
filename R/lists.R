# Per-cluster lists: kinLists() builds a "kinData" object from the lists of
# one's own kernels, and modelLists() expands a "kinData" object into the
# seven per-cluster lists that the documented engine entry points
# (engine.R) take.

#' Build fitting data from per-cluster lists
#'
#' For kernels that \code{\link{kinData}} does not build (household,
#' spatial, ...): takes the per-cluster outcomes, designs and kernel lists of
#' one trait, checks that their sizes agree and that every kernel is
#' symmetric and positive semi-definite, and returns a \code{"kinData"}
#' object for \code{\link{kinFit}} (one kernel class per cluster).
#'
#' @param yList list with one numeric vector of trait values per cluster
#'   (\code{NA}: not observed).
#' @param xList list with one design matrix per cluster, one row per value
#'   and the same columns in every cluster.
#' @param kernList list with, per cluster, a list of the kernel matrices of
#'   the components (square, one row per value), in the same order in every
#'   cluster.
#' @param components names of the components; the default takes the names
#'   of the first cluster's kernel list or \code{"K1"}, \code{"K2"}, ...
#' @param ids cluster ids (default: the names of \code{yList} or
#'   \code{1, 2, ...}).
#' @param trait name of the trait.
#' @return An object of class \code{"kinData"} (see \code{\link{kinData}}).
#' @examples
#' # random-intercept model: 30 groups of 4, kernels all-ones and identity
#' set.seed(2)
#' y <- lapply(1:30, function(k) rnorm(1) + rnorm(4))
#' kd <- kinLists(y, rep(list(matrix(1, 4, 1)), 30),
#'                rep(list(list(group = matrix(1, 4, 4), residual = diag(4))), 30))
#' kd
#' @export
kinLists <- function(yList, xList, kernList, components = NULL, ids = NULL, trait = "y") {
  if (!is.list(yList) || !is.list(xList) || !is.list(kernList))
    stop("'yList', 'xList' and 'kernList' must be lists with one element per cluster",
         call. = FALSE)
  nK <- length(yList)
  if (length(xList) != nK || length(kernList) != nK)
    stop(sprintf("'yList' has %d clusters but 'xList' has %d and 'kernList' %d",
                 nK, length(xList), length(kernList)), call. = FALSE)
  if (nK == 0L) stop("there are no clusters", call. = FALSE)
  if (is.null(components))
    components <- if (!is.null(names(kernList[[1L]]))) names(kernList[[1L]]) else
      paste0("K", seq_along(kernList[[1L]]))
  components <- as.character(components)
  J <- length(components)
  if (!J || anyNA(components) || anyDuplicated(components))
    stop("'components' must be distinct names, one per kernel", call. = FALSE)
  if (is.null(ids)) ids <- if (!is.null(names(yList))) names(yList) else as.character(seq_len(nK))
  ids <- as.character(ids)
  if (length(ids) != nK) stop(sprintf("'ids' has %d elements for %d clusters", length(ids), nK),
                              call. = FALSE)
  where <- function(k) sprintf("cluster %s (number %d)", sQuote(ids[k], FALSE), k)
  for (k in seq_len(nK)) {
    yk <- yList[[k]]
    if (!(is.numeric(yk) || (is.logical(yk) && all(is.na(yk)))) || is.factor(yk) ||
        !is.null(dim(yk)) && length(dim(yk)) > 1L && ncol(as.matrix(yk)) != 1L)
      stop(sprintf("%s: the trait values must be a numeric vector, not %s", where(k),
                   if (is.factor(yk)) "a factor" else class(yk)[1L]), call. = FALSE)
  }
  xList <- lapply(xList, function(X) if (is.data.frame(X)) as.matrix(X) else X)
  cn <- colnames(xList[[1L]])
  p <- NCOL(xList[[1L]])
  if (is.null(cn)) cn <- paste0("x", seq_len(p))
  size <- lengths(yList)
  check_cluster_sizes(size, ids, J)
  for (k in seq_len(nK)) {
    nk <- size[k]
    X <- xList[[k]]
    if (!is.matrix(X) || !is.numeric(X) || nrow(X) != nk || ncol(X) != p)
      stop(sprintf("%s: the design of trait %s is %s but %d x %d is needed (%d values, %d coefficients)",
                   where(k), sQuote(trait, FALSE), shape(X), nk, p, nk, p), call. = FALSE)
    kl <- kernList[[k]]
    if (!is.list(kl) || length(kl) != J)
      stop(sprintf("%s: %d kernel%s given for trait %s but there are %d components",
                   where(k), length(kl), plural(length(kl)), sQuote(trait, FALSE), J),
           call. = FALSE)
    for (j in seq_len(J)) {
      M <- kl[[j]]
      if (!is.matrix(M) || !is.numeric(M) || nrow(M) != nk || ncol(M) != nk)
        stop(sprintf("%s: kernel %s of trait %s is %s but the cluster has %d value%s of it, so %d x %d is needed",
                     where(k), sQuote(components[j], FALSE), sQuote(trait, FALSE),
                     shape(M), nk, plural(nk), nk, nk), call. = FALSE)
    }
  }
  for (j in seq_len(J))
    check_kernel_set(lapply(kernList, function(kl) {
      M <- kl[[j]]; if (!is.double(M)) storage.mode(M) <- "double"; M }),
      function(k) sprintf("%s: kernel %s", where(k), sQuote(components[j], FALSE)))
  Y <- matrix(as.double(unlist(yList, use.names = FALSE)), ncol = 1L,
              dimnames = list(NULL, trait))
  X <- do.call(rbind, lapply(xList, function(X) { storage.mode(X) <- "double"; unname(X) }))
  bad <- which(!is.finite(X))
  if (length(bad))
    stop(sprintf("the designs have missing or infinite values (%d of them); kinLists() takes complete designs",
                 length(bad)), call. = FALSE)
  colnames(X) <- cn
  kernels <- lapply(kernList, function(kl) {
    kl <- lapply(kl, function(M) { M <- unname(M); storage.mode(M) <- "double"; M })
    names(kl) <- components
    kl
  })
  names(kernels) <- NULL
  kd <- structure(list(
    traits = trait, components = components, coefNames = cn, ids = ids, type = "lists",
    cluster = rep.int(seq_len(nK), size), start = c(1L, cumsum(size) + 1L),
    rows = seq_len(sum(size)), subsetRows = NULL, person = NULL, Y = Y, X = X, offset = NULL,
    kclass = seq_len(nK), kernels = kernels, zygosity = NULL, nobs = NULL,
    call = match.call(), formula = NULL, terms = NULL, xlevels = NULL, contrasts = NULL,
    na.action = NULL, droppedRows = 0L), class = "kinData")
  kd$nobs <- check_traits(kd)
  kd
}

#' Engine arguments of prepared data
#'
#' Returns the seven per-cluster lists of a \code{"kinData"} object in the
#' order and form that \code{\link{computeLL}} and \code{\link{computeDeriv}}
#' take them, for one trait (block 1 only) or for two (the first as block 1,
#' the second as block 2).  Each cluster's values are those observed of the
#' trait, its kernels those of its members observed; clusters of one kernel
#' class and one pattern of observed values share one kernel list object.
#'
#' @param data a \code{"kinData"} object from \code{\link{kinData}} or
#'   \code{\link{kinLists}}.
#' @param traits which traits: one index or name, or two.
#' @return A named list: \code{yList1}, \code{xList1}, \code{kernList1},
#'   \code{yList2}, \code{xList2}, \code{kernList2}, \code{kernList12}.
#'   With an offset, the values are the trait minus the offset.
#' @examples
#' tw <- simTwins(nMZ = 5, nDZ = 5, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' kd <- kinData(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' L <- modelLists(kd)
#' do.call(computeLL, c(L, list(beta = matrix(0),
#'                              sigmaList = list(matrix(0.5), matrix(0.2), matrix(0.3)))))
#' @export
modelLists <- function(data, traits = 1L) {
  if (!inherits(data, "kinData")) stop("'data' must be a \"kinData\" object", call. = FALSE)
  traits <- trait_index(data, traits, max = 2L)
  if (length(traits) == 2L && traits[1L] == traits[2L])
    stop("'traits' must be two different traits", call. = FALSE)
  kd <- data
  nK <- length(kd$ids)
  Y <- kd$Y
  if (!is.null(kd$offset)) Y <- Y - kd$offset
  obs <- !is.na(Y[, traits, drop = FALSE])
  one <- function(t) {
    o <- which(obs[, t])
    f <- factor(kd$cluster[o], levels = seq_len(nK))
    y <- unname(split(unname(Y[o, traits[t]]), f))
    x <- split_rows(kd$X, o, kd$cluster[o], nK)
    key <- pattern_key(kd, obs[, t, drop = FALSE])
    first <- match(unique(key), key)
    shared <- lapply(first, function(k) {
      r <- seq.int(kd$start[k], length.out = kd$start[k + 1L] - kd$start[k])
      oo <- which(obs[r, t])
      lapply(kd$kernels[[kd$kclass[k]]], function(M) M[oo, oo, drop = FALSE])
    })
    list(y = y, x = x, kern = shared[match(key, key[first])], key = key)
  }
  b1 <- one(1L)
  L <- list(yList1 = b1$y, xList1 = b1$x, kernList1 = b1$kern,
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list())
  if (length(traits) == 2L) {
    b2 <- one(2L)
    L$yList2 <- b2$y; L$xList2 <- b2$x; L$kernList2 <- b2$kern
    key <- pattern_key(kd, obs)
    first <- match(unique(key), key)
    shared <- lapply(first, function(k) {
      r <- seq.int(kd$start[k], length.out = kd$start[k + 1L] - kd$start[k])
      o1 <- which(obs[r, 1L]); o2 <- which(obs[r, 2L])
      lapply(kd$kernels[[kd$kclass[k]]], function(M) M[o1, o2, drop = FALSE])
    })
    L$kernList12 <- shared[match(key, key[first])]
  }
  L
}

# Rows `o` of X split by cluster into a list of nK matrices (empty clusters
# get 0-row matrices).  Clusters are handled by size, so the work is a few
# vectorised subsets rather than one per cluster.
split_rows <- function(X, o, cl, nK) {
  p <- ncol(X)
  cn <- colnames(X)
  cnt <- tabulate(cl, nK)
  out <- vector("list", nK)
  empty <- matrix(0, 0L, p, dimnames = list(NULL, cn))
  out[cnt == 0L] <- list(empty)
  if (!length(o)) return(out)
  # rows of o are sorted by cluster: the cluster's rows are consecutive in o
  st <- c(0L, cumsum(cnt))
  for (m in unique(cnt[cnt > 0L])) {
    ks <- which(cnt == m)
    idx <- o[rep(st[ks], each = m) + rep.int(seq_len(m), length(ks))]
    A <- X[idx, , drop = FALSE]
    dimnames(A) <- NULL
    # one m x p matrix per cluster from consecutive blocks of m rows
    arr <- array(t(A), c(p, m, length(ks)))
    out[ks] <- lapply(seq_along(ks), function(i)
      matrix(arr[, , i], m, p, byrow = TRUE, dimnames = list(NULL, cn)))
  }
  out
}
