# Evaluation of the log-likelihood and its derivatives over all clusters, in
# this process or spread over the workers of a parallel cluster.  Clusters are
# independent, so both are sums over them: each worker holds a contiguous
# chunk of clusters (sent once per fit) and returns its part, and the parts
# are added here.  Per-cluster gradients are bound back in cluster order.
#
# The engine reports a singular covariance matrix on the console rather than
# as an R condition; every evaluation captures that output, so the fitter can
# treat such a point as infeasible instead of trusting its value.

# Workers keep their chunks here, under a key unique to one fit.
chunk_store <- new.env(parent = emptyenv())

eval_ll <- function(L, beta, sigmaList) {
  out <- utils::capture.output(
    v <- computeLL(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2, L$kernList2,
                   L$kernList12, beta, sigmaList))
  list(value = v, singular = any(grepl("singular", out, fixed = TRUE)))
}

eval_deriv <- function(L, beta, sigmaList) {
  out <- utils::capture.output(
    d <- computeDeriv(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2, L$kernList2,
                      L$kernList12, beta, sigmaList))
  d$singular <- any(grepl("singular", out, fixed = TRUE))
  d
}

# The functions the workers run.  Their environment is this package's
# namespace, so a worker that receives one loads kinlik.
worker_put <- function(chunk, key) {
  assign(key, chunk, envir = chunk_store)
  TRUE
}
worker_ll <- function(key, beta, sigmaList) eval_ll(get(key, envir = chunk_store), beta, sigmaList)
worker_deriv <- function(key, beta, sigmaList)
  eval_deriv(get(key, envir = chunk_store), beta, sigmaList)
worker_drop <- function(key) {
  if (exists(key, envir = chunk_store, inherits = FALSE)) rm(list = key, envir = chunk_store)
  TRUE
}

# Sums the parts of the workers.
combine_deriv <- function(parts) {
  add <- function(name) Reduce(`+`, lapply(parts, `[[`, name))
  list(dPar = do.call(cbind, lapply(parts, `[[`, "dPar")),
       d2Par = add("d2Par"), dP1dS = add("dP1dS"), dP2dS = add("dP2dS"),
       singular = any(vapply(parts, `[[`, logical(1), "singular")))
}

# An evaluator over the seven per-cluster lists L: functions ll(beta,
# sigmaList) and deriv(beta, sigmaList), and close() to free the workers.
make_evaluator <- function(L, cl = NULL) {
  if (is.null(cl)) {
    return(list(ll = function(beta, sigmaList) eval_ll(L, beta, sigmaList),
                deriv = function(beta, sigmaList) eval_deriv(L, beta, sigmaList),
                close = function() invisible(NULL), workers = 1L))
  }
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by parallel::makeCluster()", call. = FALSE)
  nK <- length(L$yList1)
  nw <- min(length(cl), nK)
  if (nw < 1L) stop("'cl' has no workers", call. = FALSE)
  cl <- cl[seq_len(nw)]
  found <- unlist(on_workers(parallel::clusterCall(cl, requireNamespace, "kinlik",
                                                   quietly = TRUE)))
  if (!all(found))
    stop(sprintf("%d of the %d workers of 'cl' cannot load kinlik; install it where they look ",
                 sum(!found), nw),
         "or pass your library paths, e.g. parallel::clusterCall(cl, .libPaths, .libPaths())",
         call. = FALSE)
  chunk_of <- split(seq_len(nK), ceiling(seq_len(nK) * nw / nK))
  chunks <- lapply(chunk_of, function(ix) lapply(L, function(x) if (length(x)) x[ix] else x))
  key <- paste0("kinlik_", Sys.getpid(), "_", format(Sys.time(), "%H%M%OS6"), "_",
                sample.int(.Machine$integer.max, 1L))
  on_workers(parallel::clusterApply(cl, unname(chunks), worker_put, key = key))
  list(ll = function(beta, sigmaList) {
         parts <- on_workers(parallel::clusterCall(cl, worker_ll, key, beta, sigmaList))
         list(value = sum(vapply(parts, `[[`, numeric(1), "value")),
              singular = any(vapply(parts, `[[`, logical(1), "singular")))
       },
       deriv = function(beta, sigmaList)
         combine_deriv(on_workers(parallel::clusterCall(cl, worker_deriv, key, beta, sigmaList))),
       close = function() {
         try(parallel::clusterCall(cl, worker_drop, key), silent = TRUE)
         invisible(NULL)
       },
       workers = nw)
}

# Runs a cluster call and turns a worker's failure into one clear error.
on_workers <- function(expr) {
  res <- tryCatch(expr, error = function(e) e)
  if (inherits(res, "error")) {
    m <- conditionMessage(res)
    if (grepl("kinlik", m) && grepl("package|namespace", m))
      stop("the workers of 'cl' could not load kinlik (", m, "); install it where they look ",
           "or pass your library paths, e.g. parallel::clusterCall(cl, .libPaths, .libPaths())",
           call. = FALSE)
    stop("a worker of 'cl' failed: ", m, call. = FALSE)
  }
  res
}

# An evaluator over packed groups (pack_data()): eval(beta, sigma, what)
# gives the packed log-likelihood and, by `what`, its gradient, Hessian and
# per-cluster scores, summed over all clusters; close() frees the workers.
make_pack_evaluator <- function(pack, cl = NULL, control = kinControl()) {
  if (is.null(cl))
    return(list(eval = function(beta, sigma, what = 2L)
                  packed_eval(pack$groups, beta, sigma, what, pack$nclusters),
                close = function() invisible(NULL), workers = 1L))
  stop("a parallel evaluator over packed groups is not built yet", call. = FALSE)
}
