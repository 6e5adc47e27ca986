# From a long data frame to the per-cluster lists the engine reads: outcomes,
# designs and kernels of every cluster, for one trait or two.  Missing trait
# values are dropped trait by trait and every kernel is cut down to the
# members that remain, so a cluster's lists always agree in size.

component_labels <- c(A = "additive genetic", C = "shared environment",
                      E = "unique environment")

#' Prepare family or twin data for fitting
#'
#' Builds, from a data frame with one row per person, the per-cluster
#' outcomes, design matrices and kernel matrices that \code{\link{kinFit}}
#' and the engine functions (\code{\link{computeLL}},
#' \code{\link{computeDeriv}}) read.
#'
#' @section Kernels:
#' Each variance component has a kernel matrix per cluster:
#' \describe{
#'   \item{\code{"A"} (additive genetic)}{For twins (\code{zygosity} given):
#'     1 on the diagonal, 1 between the members of an MZ pair and 1/2 between
#'     those of a DZ pair.  For families (\code{kinship} given): twice the
#'     kinship matrix, \code{2 * phi}.  The kinship coefficient \code{phi_ij}
#'     is the probability that an allele drawn at random from \code{i} and one
#'     drawn at random from \code{j} at the same locus are identical by
#'     descent, so \code{phi_ii = 1/2} for a non-inbred person and
#'     \code{2 * phi} is 1 on the diagonal, 1/2 between parent and child and
#'     between full siblings, 1/4 between half siblings, grandparent and
#'     grandchild, avuncular pairs, 1/8 between first cousins, 1 between MZ
#'     twins, 0 between unrelated spouses.  (Kinship matrices as pedigree
#'     software computes them follow this convention.)}
#'   \item{\code{"C"} (shared environment)}{all ones: every member of the
#'     cluster shares it.  With \code{components = c("C", "E")} the model is
#'     a random-intercept model for any grouping.}
#'   \item{\code{"E"} (unique environment)}{the identity.}
#' }
#' With two traits the cross-trait kernels are the same matrices between the
#' members observed on trait 1 (rows) and on trait 2 (columns); for
#' \code{"E"} this is the within-person covariance of the two traits.
#'
#' @section Missing values:
#' Rows whose cluster id (or, where needed, zygosity or person id) is missing
#' are refused with an error.  Rows with a missing covariate are dropped for
#' both traits.  A missing trait value drops that person from that trait only
#' (a twin pair with one twin measured contributes a single observation), and
#' the kernels are reduced to the remaining members.
#'
#' @param formula a model formula.  One trait: \code{y ~ x1 + x2}; two
#'   traits: \code{cbind(y1, y2) ~ x1 + x2} (both traits get the same
#'   covariates).
#' @param data a data frame with one row per person.
#' @param id the cluster (family, pair) identifier: a column name of
#'   \code{data} or a vector with one element per row.
#' @param zygosity for twin data: column name or vector with the zygosity of
#'   each row, the values \code{mz} and \code{dz}; constant within a pair.
#' @param kinship for family data: either a list of kinship matrices with one
#'   element per family, named by family id, or a single kinship matrix over
#'   all persons.  Rows and columns are named by person id (\code{person});
#'   a per-family matrix without names must list the family's members in
#'   the order of their rows in \code{data}.
#' @param person person identifier (column name or vector), needed with
#'   \code{kinship} when the kinship matrices have dimnames.
#' @param components the variance components, a subset of
#'   \code{c("A", "C", "E")} that includes \code{"E"}.
#' @param mz,dz the values of \code{zygosity} that mark MZ and DZ pairs.
#' @return An object of class \code{"kinData"}: a list with the traits, the
#'   coefficient and component names, the cluster ids, and per trait the
#'   per-cluster lists \code{y}, \code{x} and \code{kern} (and
#'   \code{kern12}, the cross kernels, with two traits).
#'   \code{\link{modelLists}} extracts the lists in the form the engine
#'   functions take them.
#' @seealso \code{\link{kinFit}}, \code{\link{kinLists}} for clusters with
#'   kernels of your own, \code{\link{simTwins}}.
#' @examples
#' tw <- simTwins(nMZ = 50, nDZ = 50, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' head(tw)
#' kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' kd
#' # the kernels of the first pair (an MZ pair): A, C, E
#' kd$kern[[1]][[1]]
#'
#' # a nuclear family of two parents and two children, one child unmeasured
#' fam <- data.frame(family = 1, person = c("mother", "father", "kid1", "kid2"),
#'                   height = c(165, 180, 172, NA), age = c(45, 47, 15, 12))
#' phi <- matrix(c(.5, 0, .25, .25,  0, .5, .25, .25,
#'                 .25, .25, .5, .25,  .25, .25, .25, .5), 4, 4,
#'               dimnames = list(fam$person, fam$person))
#' kf <- kinData(height ~ age, data = fam, id = "family", kinship = phi,
#'               person = "person")
#' kf$kern[[1]][[1]]   # 2 * phi for mother, father and kid1
#' @export
kinData <- function(formula, data, id, zygosity = NULL, kinship = NULL, person = NULL,
                    components = c("A", "C", "E"), mz = "MZ", dz = "DZ") {
  call <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as y ~ x or cbind(y1, y2) ~ x",
         call. = FALSE)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  components <- check_components(components)
  n <- nrow(data)
  if (n == 0L) stop("'data' has no rows", call. = FALSE)

  idv <- column_or_vector(id, data, "id")
  bad <- which(is.na(idv))
  if (length(bad))
    stop(sprintf("the cluster id is missing in %d row%s of 'data' (row%s %s); every row needs one",
                 length(bad), plural(length(bad)), plural(length(bad)), row_list(bad)),
         call. = FALSE)

  mf <- stats::model.frame(formula, data, na.action = stats::na.pass)
  Y <- stats::model.response(mf)
  if (is.null(dim(Y))) {
    Y <- matrix(Y, ncol = 1L, dimnames = list(NULL, deparse(formula[[2L]])))
  }
  if (!is.numeric(Y)) stop("the trait values must be numeric", call. = FALSE)
  if (!ncol(Y) %in% 1:2)
    stop(sprintf("the formula gives %d traits; kinData() takes one or two", ncol(Y)),
         call. = FALSE)
  if (is.null(colnames(Y))) colnames(Y) <- paste0("trait", seq_len(ncol(Y)))
  X <- stats::model.matrix(attr(mf, "terms"), mf)
  keep <- stats::complete.cases(X)
  dropped <- sum(!keep)

  type <- if (!is.null(zygosity)) "twins" else if (!is.null(kinship)) "families" else "groups"
  if (!is.null(zygosity) && !is.null(kinship))
    stop("give either 'zygosity' (twins) or 'kinship' (families), not both", call. = FALSE)
  if ("A" %in% components && type == "groups")
    stop("component \"A\" needs 'zygosity' (twin data) or 'kinship' (family data)",
         call. = FALSE)

  zyg <- NULL
  if (type == "twins") {
    zyg <- column_or_vector(zygosity, data, "zygosity")
    zyg <- as.character(zyg)
    bad <- which(is.na(zyg) | !zyg %in% c(mz, dz))
    if (length(bad))
      stop(sprintf("zygosity must be \"%s\" or \"%s\"; row%s %s ha%s %s", mz, dz,
                   plural(length(bad)), row_list(bad), if (length(bad) == 1) "s" else "ve",
                   paste(unique(sQuote(zyg[bad], FALSE)), collapse = ", ")), call. = FALSE)
  }
  pers <- NULL
  if (!is.null(person)) {
    pers <- as.character(column_or_vector(person, data, "person"))
    if (anyNA(pers)) stop("the person id is missing in row", plural(sum(is.na(pers))), " ",
                          row_list(which(is.na(pers))), call. = FALSE)
  }

  # rows of each cluster, in the order of first appearance of the ids
  rows <- split(seq_len(n), factor(idv, levels = unique(idv)))
  ids <- names(rows)
  full <- lapply(seq_along(rows), function(k) {
    r <- rows[[k]]
    cluster_kernels(r, ids[k], components, type, zyg, mz, kinship, pers)
  })
  names(full) <- ids

  traits <- colnames(Y)
  out <- list(y = list(), x = list(), kern = list())
  obs <- vector("list", length(traits))
  for (t in seq_along(traits)) {
    obs[[t]] <- lapply(rows, function(r) which(keep[r] & !is.na(Y[r, t])))
    out$y[[t]] <- Map(function(r, o) unname(Y[r[o], t]), rows, obs[[t]])
    out$x[[t]] <- Map(function(r, o) X[r[o], , drop = FALSE], rows, obs[[t]])
    out$kern[[t]] <- Map(function(Kf, o) lapply(Kf, function(M) M[o, o, drop = FALSE]),
                         full, obs[[t]])
  }
  kern12 <- NULL
  if (length(traits) == 2L)
    kern12 <- Map(function(Kf, o1, o2) lapply(Kf, function(M) M[o1, o2, drop = FALSE]),
                  full, obs[[1L]], obs[[2L]])
  kd <- new_kinData(out$y, out$x, out$kern, kern12, traits = traits, components = components,
                    coefNames = colnames(X), ids = ids, type = type)
  kd$call <- call
  kd$formula <- formula
  kd$droppedRows <- dropped
  kd
}

#' Build fitting data from per-cluster lists
#'
#' For kernels that \code{\link{kinData}} does not build (dominance,
#' household, spatial, ...): takes the per-cluster outcomes, designs and
#' kernel lists of one trait, checks that their sizes agree and returns a
#' \code{"kinData"} object for \code{\link{kinFit}}.
#'
#' @param yList list with one numeric vector of trait values per cluster.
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
#' coef(kinFit(kd))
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
  if (is.null(ids)) ids <- if (!is.null(names(yList))) names(yList) else as.character(seq_len(nK))
  xList <- lapply(xList, as.matrix)
  cn <- colnames(xList[[1L]])
  if (is.null(cn)) cn <- paste0("x", seq_len(ncol(xList[[1L]])))
  new_kinData(list(lapply(yList, as.numeric)), list(xList), list(kernList), NULL,
              traits = trait, components = components, coefNames = cn, ids = ids,
              type = "lists")
}

# The one constructor: checks every size the engine reads, so the fitter can
# rely on them and errors name the cluster and the kernel.
new_kinData <- function(y, x, kern, kern12, traits, components, coefNames, ids, type) {
  K <- length(components)
  p <- length(coefNames)
  nK <- length(ids)
  for (t in seq_along(traits)) {
    for (k in seq_len(nK)) {
      where <- sprintf("cluster %s (number %d)", sQuote(ids[k], FALSE), k)
      n <- length(y[[t]][[k]])
      X <- x[[t]][[k]]
      if (!is.matrix(X) || nrow(X) != n || ncol(X) != p)
        stop(sprintf("%s: the design of trait %s is %s but %d x %d is needed (%d values, %d coefficients)",
                     where, sQuote(traits[t], FALSE), shape(X), n, p, n, p), call. = FALSE)
      kl <- kern[[t]][[k]]
      if (!is.list(kl) || length(kl) != K)
        stop(sprintf("%s: %d kernel%s given for trait %s but there are %d components",
                     where, length(kl), plural(length(kl)), sQuote(traits[t], FALSE), K),
             call. = FALSE)
      for (j in seq_len(K)) {
        M <- kl[[j]]
        if (!is.matrix(M) || !is.numeric(M) || nrow(M) != n || ncol(M) != n)
          stop(sprintf("%s: kernel %s of trait %s is %s but the cluster has %d value%s of it, so %d x %d is needed",
                       where, sQuote(components[j], FALSE), sQuote(traits[t], FALSE),
                       shape(M), n, plural(n), n, n), call. = FALSE)
        if (anyNA(M))
          stop(sprintf("%s: kernel %s of trait %s has missing values", where,
                       sQuote(components[j], FALSE), sQuote(traits[t], FALSE)), call. = FALSE)
      }
    }
  }
  if (length(traits) == 2L) {
    for (k in seq_len(nK)) {
      n1 <- length(y[[1L]][[k]]); n2 <- length(y[[2L]][[k]])
      for (j in seq_len(K)) {
        M <- kern12[[k]][[j]]
        if (!is.matrix(M) || nrow(M) != n1 || ncol(M) != n2)
          stop(sprintf("cluster %s (number %d): cross kernel %s is %s but %d x %d is needed",
                       sQuote(ids[k], FALSE), k, sQuote(components[j], FALSE), shape(M), n1, n2),
               call. = FALSE)
      }
    }
  }
  nobs <- vapply(seq_along(traits), function(t) sum(lengths(y[[t]])), numeric(1))
  names(nobs) <- traits
  for (t in seq_along(traits)) {
    yy <- unlist(y[[t]])
    if (!length(yy))
      stop(sprintf("trait %s has no observed values", sQuote(traits[t], FALSE)), call. = FALSE)
    if (any(!is.finite(yy)))
      stop(sprintf("trait %s has infinite values", sQuote(traits[t], FALSE)), call. = FALSE)
    if (length(unique(yy)) < 2L)
      stop(sprintf("trait %s is constant (all %d observed values are %g); its variance components cannot be estimated",
                   sQuote(traits[t], FALSE), length(yy), yy[1L]), call. = FALSE)
    XX <- do.call(rbind, x[[t]])
    q <- qr(XX)
    if (q$rank < p)
      stop(sprintf("the design of trait %s is rank deficient (rank %d for %d columns); drop or combine: %s",
                   sQuote(traits[t], FALSE), q$rank, p,
                   paste(coefNames[q$pivot[-seq_len(q$rank)]], collapse = ", ")), call. = FALSE)
    res <- qr.resid(q, yy)
    if (sum(res^2) <= 1e-12 * sum((yy - mean(yy))^2))
      stop(sprintf("trait %s is fitted exactly by its covariates; no variance is left for the components",
                   sQuote(traits[t], FALSE)), call. = FALSE)
  }
  names(y) <- names(x) <- names(kern) <- traits
  structure(list(y = y, x = x, kern = kern, kern12 = kern12, traits = traits,
                 components = components, coefNames = coefNames, ids = ids, type = type,
                 nobs = nobs),
            class = "kinData")
}

#' Engine arguments of prepared data
#'
#' Returns the seven per-cluster lists of a \code{"kinData"} object in the
#' order and form that \code{\link{computeLL}} and \code{\link{computeDeriv}}
#' take them, for one trait (block 1 only) or for two (trait 1 as block 1,
#' trait 2 as block 2).
#'
#' @param data a \code{"kinData"} object from \code{\link{kinData}} or
#'   \code{\link{kinLists}}.
#' @param traits which traits: one index or name, or two.
#' @return A named list: \code{yList1}, \code{xList1}, \code{kernList1},
#'   \code{yList2}, \code{xList2}, \code{kernList2}, \code{kernList12}.
#' @examples
#' tw <- simTwins(nMZ = 5, nDZ = 5, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' kd <- kinData(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' L <- modelLists(kd)
#' do.call(computeLL, c(L, list(beta = matrix(0),
#'                              sigmaList = list(matrix(0.5), matrix(0.2), matrix(0.3)))))
#' @export
modelLists <- function(data, traits = 1L) {
  if (!inherits(data, "kinData")) stop("'data' must be a \"kinData\" object", call. = FALSE)
  if (is.character(traits)) traits <- match(traits, data$traits)
  if (anyNA(traits) || !length(traits) %in% 1:2 || any(traits > length(data$traits)))
    stop("'traits' must name one or two of the traits: ",
         paste(data$traits, collapse = ", "), call. = FALSE)
  t1 <- traits[1L]
  L <- list(yList1 = unname(data$y[[t1]]), xList1 = unname(data$x[[t1]]),
            kernList1 = unname(data$kern[[t1]]),
            yList2 = list(), xList2 = list(), kernList2 = list(), kernList12 = list())
  if (length(traits) == 2L) {
    t2 <- traits[2L]
    L$yList2 <- unname(data$y[[t2]]); L$xList2 <- unname(data$x[[t2]])
    L$kernList2 <- unname(data$kern[[t2]])
    k12 <- data$kern12
    if (t1 > t2) k12 <- lapply(k12, function(kl) lapply(kl, t))
    L$kernList12 <- unname(k12)
  }
  if (length(traits) == 2L && traits[1L] == traits[2L])
    stop("'traits' must be two different traits", call. = FALSE)
  L
}

#' @export
print.kinData <- function(x, ...) {
  cat(sprintf("kinlik data: %d cluster%s (%s), %d trait%s\n", length(x$ids),
              plural(length(x$ids)), x$type, length(x$traits), plural(length(x$traits))))
  for (t in seq_along(x$traits)) {
    nt <- lengths(x$y[[t]])
    cat(sprintf("  %s: %d observations; clusters by size: %s\n", x$traits[t], x$nobs[t],
                paste(sprintf("%s: %d", names(table(nt)), as.integer(table(nt))), collapse = ", ")))
  }
  cat("  coefficients:", paste(x$coefNames, collapse = ", "), "\n")
  lab <- component_labels[x$components]
  cat("  components:", paste(ifelse(is.na(lab), x$components,
                                    sprintf("%s (%s)", x$components, lab)), collapse = ", "), "\n")
  if (isTRUE(x$droppedRows > 0))
    cat(sprintf("  %d row%s dropped for missing covariates\n", x$droppedRows, plural(x$droppedRows)))
  invisible(x)
}

#' @export
nobs.kinData <- function(object, ...) sum(object$nobs)

# Kernels of all members of one cluster, before missing values are dropped.
cluster_kernels <- function(r, id, components, type, zyg, mz, kinship, pers) {
  n <- length(r)
  A <- NULL
  if ("A" %in% components) {
    if (type == "twins") {
      if (n > 2L)
        stop(sprintf("twin pair %s has %d rows; twin data have at most two per pair",
                     sQuote(id, FALSE), n), call. = FALSE)
      z <- unique(zyg[r])
      if (length(z) > 1L)
        stop(sprintf("twin pair %s has two zygosities (%s)", sQuote(id, FALSE),
                     paste(z, collapse = ", ")), call. = FALSE)
      A <- matrix(if (z == mz) 1 else 0.5, n, n)
      diag(A) <- 1
    } else {
      A <- 2 * family_kinship(kinship, id, r, pers)
    }
  }
  out <- list(A = A, C = matrix(1, n, n), E = diag(n))[components]
  out
}

# The kinship matrix of one family, rows and columns in the order of its rows.
family_kinship <- function(kinship, id, r, pers) {
  n <- length(r)
  fam <- sQuote(id, FALSE)
  if (is.list(kinship) && !is.data.frame(kinship)) {
    M <- kinship[[id]]
    if (is.null(M))
      stop(sprintf("family %s has no kinship matrix in 'kinship'", fam), call. = FALSE)
  } else {
    M <- kinship
  }
  if (!is.matrix(M) || !is.numeric(M))
    stop(sprintf("the kinship matrix of family %s is not a numeric matrix", fam), call. = FALSE)
  dn <- dimnames(M)
  if (!is.null(dn[[1L]]) && !is.null(dn[[2L]])) {
    if (is.null(pers))
      stop("the kinship matrices are indexed by person: give 'person'", call. = FALSE)
    who <- pers[r]
    miss <- setdiff(who, dn[[1L]])
    if (length(miss))
      stop(sprintf("family %s: person%s %s not in its kinship matrix", fam, plural(length(miss)),
                   paste(sQuote(miss, FALSE), collapse = ", ")), call. = FALSE)
    if (anyDuplicated(who))
      stop(sprintf("family %s: person %s appears more than once", fam,
                   sQuote(who[anyDuplicated(who)], FALSE)), call. = FALSE)
    M <- M[who, who, drop = FALSE]
  } else {
    if (nrow(M) != n || ncol(M) != n)
      stop(sprintf("family %s has %d member%s but its kinship matrix is %s", fam, n,
                   plural(n), shape(M)), call. = FALSE)
  }
  if (anyNA(M)) stop(sprintf("the kinship matrix of family %s has missing values", fam),
                     call. = FALSE)
  if (max(abs(M - t(M))) > 1e-8)
    stop(sprintf("the kinship matrix of family %s is not symmetric", fam), call. = FALSE)
  unname(M)
}

check_components <- function(components) {
  if (!is.character(components) || !length(components) ||
      !all(components %in% c("A", "C", "E")) || anyDuplicated(components))
    stop("'components' must be distinct elements of \"A\", \"C\", \"E\"", call. = FALSE)
  if (!"E" %in% components)
    stop("'components' must include \"E\" (without it the covariance of a cluster can be singular)",
         call. = FALSE)
  c("A", "C", "E")[c("A", "C", "E") %in% components]
}

column_or_vector <- function(v, data, what) {
  if (is.character(v) && length(v) == 1L && nrow(data) != 1L) {
    if (!v %in% names(data))
      stop(sprintf("'%s' names a column, %s, that 'data' does not have", what, sQuote(v, FALSE)),
           call. = FALSE)
    return(data[[v]])
  }
  if (length(v) != nrow(data))
    stop(sprintf("'%s' must be a column name or have one element per row of 'data' (%d), not %d",
                 what, nrow(data), length(v)), call. = FALSE)
  v
}

plural <- function(n) if (n == 1) "" else "s"
shape <- function(M) if (is.null(dim(M))) sprintf("a vector of length %d", length(M)) else
  paste(dim(M), collapse = " x ")
row_list <- function(i) {
  s <- paste(utils::head(i, 5L), collapse = ", ")
  if (length(i) > 5L) s <- paste0(s, ", ...")
  s
}
