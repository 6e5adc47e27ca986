# Benchmark of the data preparation: kinData() (the compact object, kernels
# stored once per class) against the per-cluster preparation it replaced
# (kept below as old_kinData(), which built and stored every cluster's
# outcomes, designs and kernels), pack_data(), and the fit on the same data,
# all measured in one run.  Peak memory is R's heap high-water mark
# (gc() "max used") during the call.
#
#   Rscript bench/prepare.R            all workloads
#   Rscript bench/prepare.R T1 R1      some of them
#
# Ratios: "old / new" is the time of old_kinData() over kinData();
# "prep / fit" is kinData() over kinFit() on the prepared data.
# Not run by CI or by the tests.
suppressMessages(library(kinlik))
options(width = 200)
args <- commandArgs(trailingOnly = TRUE)
all_w <- c("T1", "T2", "F1", "R1")
which_w <- intersect(args, all_w)
if (!length(which_w)) which_w <- all_w

# ---- the per-cluster preparation, as it was -----------------------------------
# From a long data frame to the per-cluster lists the engine reads: outcomes,
# designs and kernels of every cluster, for one trait or two.  Missing trait
# values are dropped trait by trait and every kernel is cut down to the
# members that remain, so a cluster's lists always agree in size.

old_component_labels <- c(A = "additive genetic", C = "shared environment",
                      E = "unique environment")

old_kinData <- function(formula, data, id, zygosity = NULL, kinship = NULL, person = NULL,
                    components = c("A", "C", "E"), mz = "MZ", dz = "DZ") {
  call <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as y ~ x or cbind(y1, y2) ~ x",
         call. = FALSE)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  components <- old_check_components(components)
  n <- nrow(data)
  if (n == 0L) stop("'data' has no rows", call. = FALSE)

  idv <- old_column_or_vector(id, data, "id")
  bad <- which(is.na(idv))
  if (length(bad))
    stop(sprintf("the cluster id is missing in %d row%s of 'data' (row%s %s); every row needs one",
                 length(bad), old_plural(length(bad)), old_plural(length(bad)), old_row_list(bad)),
         call. = FALSE)

  mf <- stats::model.frame(formula, data, na.action = stats::na.pass)
  Y <- stats::model.response(mf)
  if (is.null(dim(Y))) {
    Y <- matrix(Y, ncol = 1L, dimnames = list(NULL, deparse(formula[[2L]])))
  }
  if (!is.numeric(Y)) stop("the trait values must be numeric", call. = FALSE)
  if (!ncol(Y) %in% 1:2)
    stop(sprintf("the formula gives %d traits; old_kinData() takes one or two", ncol(Y)),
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
    zyg <- old_column_or_vector(zygosity, data, "zygosity")
    zyg <- as.character(zyg)
    bad <- which(is.na(zyg) | !zyg %in% c(mz, dz))
    if (length(bad))
      stop(sprintf("zygosity must be \"%s\" or \"%s\"; row%s %s ha%s %s", mz, dz,
                   old_plural(length(bad)), old_row_list(bad), if (length(bad) == 1) "s" else "ve",
                   paste(unique(sQuote(zyg[bad], FALSE)), collapse = ", ")), call. = FALSE)
  }
  pers <- NULL
  if (!is.null(person)) {
    pers <- as.character(old_column_or_vector(person, data, "person"))
    if (anyNA(pers)) stop("the person id is missing in row", old_plural(sum(is.na(pers))), " ",
                          old_row_list(which(is.na(pers))), call. = FALSE)
  }

  # rows of each cluster, in the order of first appearance of the ids
  rows <- split(seq_len(n), factor(idv, levels = unique(idv)))
  ids <- names(rows)
  full <- lapply(seq_along(rows), function(k) {
    r <- rows[[k]]
    old_cluster_kernels(r, ids[k], components, type, zyg, mz, kinship, pers)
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
  kd <- old_new_kinData(out$y, out$x, out$kern, kern12, traits = traits, components = components,
                    coefNames = colnames(X), ids = ids, type = type)
  kd$call <- call
  kd$formula <- formula
  kd$droppedRows <- dropped
  kd
}

# The one constructor: checks every size the engine reads, so the fitter can
# rely on them and errors name the cluster and the kernel.
old_new_kinData <- function(y, x, kern, kern12, traits, components, coefNames, ids, type) {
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
                     where, sQuote(traits[t], FALSE), old_shape(X), n, p, n, p), call. = FALSE)
      kl <- kern[[t]][[k]]
      if (!is.list(kl) || length(kl) != K)
        stop(sprintf("%s: %d kernel%s given for trait %s but there are %d components",
                     where, length(kl), old_plural(length(kl)), sQuote(traits[t], FALSE), K),
             call. = FALSE)
      for (j in seq_len(K)) {
        M <- kl[[j]]
        if (!is.matrix(M) || !is.numeric(M) || nrow(M) != n || ncol(M) != n)
          stop(sprintf("%s: kernel %s of trait %s is %s but the cluster has %d value%s of it, so %d x %d is needed",
                       where, sQuote(components[j], FALSE), sQuote(traits[t], FALSE),
                       old_shape(M), n, old_plural(n), n, n), call. = FALSE)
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
                       sQuote(ids[k], FALSE), k, sQuote(components[j], FALSE), old_shape(M), n1, n2),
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
            class = "old_kinData")
}

# Kernels of all members of one cluster, before missing values are dropped.
old_cluster_kernels <- function(r, id, components, type, zyg, mz, kinship, pers) {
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
      A <- 2 * old_family_kinship(kinship, id, r, pers)
    }
  }
  out <- list(A = A, C = matrix(1, n, n), E = diag(n))[components]
  out
}

# The kinship matrix of one family, rows and columns in the order of its rows.
old_family_kinship <- function(kinship, id, r, pers) {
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
      stop(sprintf("family %s: person%s %s not in its kinship matrix", fam, old_plural(length(miss)),
                   paste(sQuote(miss, FALSE), collapse = ", ")), call. = FALSE)
    if (anyDuplicated(who))
      stop(sprintf("family %s: person %s appears more than once", fam,
                   sQuote(who[anyDuplicated(who)], FALSE)), call. = FALSE)
    M <- M[who, who, drop = FALSE]
  } else {
    if (nrow(M) != n || ncol(M) != n)
      stop(sprintf("family %s has %d member%s but its kinship matrix is %s", fam, n,
                   old_plural(n), old_shape(M)), call. = FALSE)
  }
  if (anyNA(M)) stop(sprintf("the kinship matrix of family %s has missing values", fam),
                     call. = FALSE)
  if (max(abs(M - t(M))) > 1e-8)
    stop(sprintf("the kinship matrix of family %s is not symmetric", fam), call. = FALSE)
  unname(M)
}

old_check_components <- function(components) {
  if (!is.character(components) || !length(components) ||
      !all(components %in% c("A", "C", "E")) || anyDuplicated(components))
    stop("'components' must be distinct elements of \"A\", \"C\", \"E\"", call. = FALSE)
  if (!"E" %in% components)
    stop("'components' must include \"E\" (without it the covariance of a cluster can be singular)",
         call. = FALSE)
  c("A", "C", "E")[c("A", "C", "E") %in% components]
}

old_column_or_vector <- function(v, data, what) {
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

old_plural <- function(n) if (n == 1) "" else "s"
old_shape <- function(M) if (is.null(dim(M))) sprintf("a vector of length %d", length(M)) else
  paste(dim(M), collapse = " x ")
old_row_list <- function(i) {
  s <- paste(utils::head(i, 5L), collapse = ", ")
  if (length(i) > 5L) s <- paste0(s, ", ...")
  s
}

# ---- measuring ------------------------------------------------------------------
# Median elapsed time of `reps` runs and the heap high-water mark (MB) of the first.
measure <- function(expr, reps = 3L) {
  e <- substitute(expr); env <- parent.frame()
  gc(reset = TRUE)
  g0 <- sum(gc()[, 2L])
  t <- numeric(reps)
  for (i in seq_len(reps)) {
    t[i] <- system.time(val <- eval(e, env))[["elapsed"]]
    if (i == 1L) peak <- sum(gc()[, 6L]) - g0
  }
  list(time = stats::median(t), peak = peak, value = val)
}
rows <- list()
add <- function(workload, what, m, ratio = NA, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(workload = workload, step = what,
    seconds = signif(m$time, 3), peak_MB = round(m$peak), ratio = signif(ratio, 3), note = note)
}
mb <- function(x) round(as.numeric(utils::object.size(x)) / 2^20, 1)

twins <- function(np, traits = 1L, seed = 1) {
  S <- if (traits == 1L) list(0.5, 0.2, 0.3) else
    list(matrix(c(.5, .2, .2, .4), 2), diag(2) * 0.2, matrix(c(.3, .1, .1, .3), 2))
  tw <- simTwins(nMZ = np / 2, nDZ = np / 2, A = S[[1]], C = S[[2]], E = S[[3]], slope = 1,
                 seed = seed)
  set.seed(seed + 1)
  for (y in grep("^y", names(tw), value = TRUE)) tw[[y]][sample(nrow(tw), 0.1 * nrow(tw))] <- NA
  tw
}

# ---- T1: 200,000 twin pairs, one trait, 10% of values missing, one covariate ----------
if ("T1" %in% which_w) {
  tw <- twins(200000)
  new <- measure(kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity"))
  old <- measure(old_kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity"), reps = 1L)
  kd <- new$value
  pk <- measure(kinlik:::pack_data(kd))
  ml <- measure(modelLists(kd), reps = 1L)
  fit <- measure(suppressWarnings(kinFit(kd)), reps = 1L)
  add("T1", "kinData()", new, old$time / new$time,
      sprintf("object %.1f MB (old %.1f MB)", mb(kd), mb(old$value)))
  add("T1", "old_kinData()", old)
  add("T1", "pack_data()", pk, pk$time / new$time, sprintf("%d groups; ratio: pack / kinData", length(pk$value$groups)))
  add("T1", "modelLists()", ml, ml$time / new$time, "engine lists for the per-cluster fitter; ratio: / kinData")
  add("T1", "kinFit(kd), ACE", fit, new$time / fit$time,
      sprintf("ratio: kinData / fit; %d iterations", fit$value$iterations))
  rm(tw, kd, old, new, pk, ml, fit); invisible(gc())
}

# ---- T2: 20,000 twin pairs, two traits ----------------------------------------------------
if ("T2" %in% which_w) {
  tw <- twins(20000, traits = 2L)
  new <- measure(kinData(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity"))
  old <- measure(old_kinData(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity"),
                 reps = 1L)
  pk <- measure(kinlik:::pack_data(new$value))
  add("T2", "kinData()", new, old$time / new$time,
      sprintf("object %.1f MB (old %.1f MB)", mb(new$value), mb(old$value)))
  add("T2", "old_kinData()", old)
  add("T2", "pack_data()", pk, pk$time / new$time, sprintf("%d groups", length(pk$value$groups)))
  rm(tw, new, old, pk); invisible(gc())
}

# ---- F1: 5,000 nuclear families (2 parents, 1 to 3 children), kinship per family --------------
if ("F1" %in% which_w) {
  set.seed(3)
  nf <- 5000
  nk <- 1 + (seq_len(nf) %% 3)
  kin <- lapply(nk, function(k) {
    n <- 2 + k; phi <- matrix(0.25, n, n); phi[1, 2] <- phi[2, 1] <- 0; diag(phi) <- 0.5
    who <- c("mother", "father", paste0("child", seq_len(k))); dimnames(phi) <- list(who, who)
    phi
  })
  names(kin) <- paste0("F", seq_len(nf))
  fd <- data.frame(fam = rep(names(kin), 2 + nk),
                   who = unlist(lapply(kin, rownames), use.names = FALSE))
  fd$age <- rnorm(nrow(fd), 40, 10); fd$y <- rnorm(nrow(fd))
  fd$y[sample(nrow(fd), 0.1 * nrow(fd))] <- NA
  new <- measure(kinData(y ~ age, data = fd, id = "fam", kinship = kin, person = "who",
                         components = c("A", "E")))
  old <- measure(old_kinData(y ~ age, data = fd, id = "fam", kinship = kin, person = "who",
                             components = c("A", "E")), reps = 1L)
  pk <- measure(kinlik:::pack_data(new$value))
  add("F1", "kinData()", new, old$time / new$time,
      sprintf("object %.1f MB (old %.1f MB)", mb(new$value), mb(old$value)))
  add("F1", "old_kinData()", old)
  add("F1", "pack_data()", pk, pk$time / new$time, sprintf("%d groups", length(pk$value$groups)))
  rm(fd, new, old, pk); invisible(gc())
}

# ---- R1: one cluster of 2,000 with a relationship matrix (AE) ----------------------------------
if ("R1" %in% which_w) {
  set.seed(4)
  n <- 2000
  Z <- matrix(rbinom(n * 400, 2, 0.3), n)
  Z <- scale(Z)
  G <- tcrossprod(Z) / ncol(Z)
  ids <- paste0("p", seq_len(n)); dimnames(G) <- list(ids, ids)
  d <- data.frame(id = ids, g = 1, x = rnorm(n))
  d$y <- drop(t(chol(0.5 * G + diag(0.5, n))) %*% rnorm(n)) + d$x
  new <- measure(kinData(y ~ x, data = d, id = "g", relationship = G, person = "id",
                         components = c("A", "E")), reps = 1L)
  dense <- measure(kinlik:::pack_data(new$value, rotate = FALSE), reps = 1L)
  rot <- measure(kinlik:::pack_data(new$value), reps = 1L)
  ch <- measure(chol(G + diag(n)), reps = 1L)
  add("R1", "kinData()", new, NA,
      sprintf("object %.1f MB; the matrix %.1f MB", mb(new$value), mb(G)))
  add("R1", "pack_data(rotate = FALSE)", dense)
  add("R1", "pack_data() (rotated)", rot, rot$time / ch$time,
      "ratio: rotation / one Cholesky factorisation of V")
  add("R1", "chol(V) (one dense evaluation's floor)", ch)
}

tab <- do.call(rbind, rows)
cat(sprintf("kinlik %s, %s, %s, BLAS %s, %s\n", utils::packageVersion("kinlik"), R.version.string,
            Sys.info()[["machine"]], basename(extSoftVersion()[["BLAS"]]), format(Sys.time(), tz = "UTC", usetz = TRUE)))
print(tab, row.names = FALSE, right = FALSE)
