# Evaluation of the log-likelihood and its derivatives over packed groups
# (pack.R), in this process or spread over the workers of a parallel
# cluster.  Clusters are independent, so every quantity is a sum over them:
# each worker is sent its chunk of groups once per fit and keeps it, every
# evaluation sends only the parameters and returns the worker's sums, and
# the sums are added here.  Chunks are cut by work, not by number of
# clusters: one pedigree of 2,000 costs as much as millions of twin pairs.
# The worker protocol (tagged requests, time limits) is in parallel.R.

# packed_eval(groups, beta, sigma, what = 2L, nclusters = 0L)
#
#   groups     list of groups, each a list with
#                y        double m x c, one column per cluster of the group
#                x        double p x (m c): column (i - 1) m + a holds the
#                         covariates of observation a of the i-th cluster
#                trait    integer m, trait (1..T) of each observation
#                kern     list of J symmetric double m x m kernels (an
#                         asymmetry of round-off size, up to 1e-8 of the
#                         largest entry, is averaged away; more is refused)
#                cluster  integer c, the cluster (1..nclusters) of each column
#                kdiag    optional, only where m = 1: double J x c, the kernel
#                         values of every column (column i has kernels
#                         kdiag[, i]); kern is then not read.  This serves
#                         observations rotated by the eigenvectors of one
#                         relationship matrix: each is a "cluster" of size 1
#                         with kernels (lambda_i, 1), and all of them may carry
#                         the index of the one real cluster, whose score column
#                         then sums their scores.
#   beta       double p x T (a plain vector is one trait)
#   sigma      list of J double T x T matrices; only their lower triangles
#              are read
#   what       0 log-likelihood, 1 + gradient, 2 + Hessian, 3 + scores
#   nclusters  columns of the scores; with what < 3, 0 leaves the cluster
#              indices unbounded
#
# Returns list(loglik, gradient (P), hessian (P x P), scores (P x nclusters),
# singular), the parts not asked for NULL.  A V that is not positive definite
# gives singular = TRUE, loglik = -Inf and NaN derivatives.  Nothing is
# coerced: every argument is checked in the compiled code (types, sizes,
# trait and cluster indices, finite values) and a malformed one is an error
# naming the argument, the group (from 1) and the sizes found and expected.
packed_eval <- function(groups, beta, sigma, what = 2L, nclusters = 0L)
  .Call("kl_packed_eval", groups, beta, sigma, what, nclusters, PACKAGE = "kinlik")

# Work of one evaluation of a group of c clusters of m values: the
# factorisation and the trace terms, m^3 per variance parameter, once per
# group; the residual terms, m^2 per parameter, once per cluster, plus
# reading the cluster and adding its terms (as much as m^2 = 4: a cluster of
# one value takes about two thirds of the time of a pair); and a constant
# for visiting the group.  A group with kernels per cluster (kcol) factorises
# once per cluster.
group_cost <- function(m, c, nb, ns, kcol = FALSE)
  c * (m^2 + 4) * (nb + ns) + m^3 * ns * ifelse(kcol, c, 1) + 1000

# Splits the groups into at most n chunks of about equal work.  Groups of one
# cluster cannot be split; they are placed first, largest first, each on the
# least loaded chunk.  The groups of many clusters then fill the chunks up to
# a common level, cut into sub-groups of columns where a chunk is full (each
# piece repeats the group's factorisation, which is counted).
# Returns a list of chunks, each a list of groups.
split_groups <- function(groups, n, nb, ns) {
  m <- vapply(groups, function(g) nrow(g$y), numeric(1))
  cc <- vapply(groups, function(g) ncol(g$y), numeric(1))
  kc <- vapply(groups, function(g) !is.null(g$kcol), logical(1))
  cost <- group_cost(m, cc, nb, ns, kc)
  chunks <- rep(list(list()), n)
  load <- numeric(n)
  one <- which(cc == 1)
  for (g in one[order(-cost[one])]) {
    b <- which.min(load)
    chunks[[b]] <- c(chunks[[b]], groups[g])
    load[b] <- load[b] + cost[g]
  }
  many <- which(cc > 1)
  if (length(many)) {
    many <- many[order(-m[many])]
    # the level L at which sum(pmax(L - load, 0)) is the work left, with a
    # factorisation more for each of the (about n - 1) cuts
    W <- sum(cost[many]) + (n - 1) * mean(group_cost(m[many], 0, nb, ns))
    lo <- sort(load)
    k <- n
    while (k > 1 && (lo[k] * k - sum(lo[seq_len(k)])) > W) k <- k - 1L
    level <- (W + sum(lo[seq_len(k)])) / k
    room <- pmax(level - load, 0)
    bins <- order(load)
    bins <- bins[room[bins] > 0]
    if (!length(bins)) bins <- which.min(load)
    bi <- 1L
    for (g in many) {
      gr <- groups[[g]]
      fixed <- group_cost(m[g], 0, nb, ns, kc[g])
      each <- group_cost(m[g], 1, nb, ns, kc[g]) - fixed
      done <- 0                                   # columns of g placed so far
      while (done < cc[g]) {
        b <- bins[bi]
        rest <- cc[g] - done
        last <- bi == length(bins)
        k <- if (last || fixed + each * rest <= room[b] * 1.01) rest
             else min(rest, floor((room[b] - fixed) / each))
        if (k < 1) { bi <- bi + 1L; next }
        chunks[[b]] <- c(chunks[[b]],
                         list(if (k == cc[g]) gr else group_columns(gr, done + seq_len(k))))
        room[b] <- room[b] - fixed - each * k
        load[b] <- load[b] + fixed + each * k
        done <- done + k
        if (done < cc[g]) bi <- bi + 1L
      }
    }
  }
  chunks[lengths(chunks) > 0L]
}

# A chunk as a worker keeps it: its clusters renumbered 1..n, so that
# per-cluster scores come back as P x n (and `clusters` maps them back).
# What the engine does not read (the persons, the eigenvectors of a rotated
# cluster) stays here.
local_chunk <- function(groups, nclusters) {
  seen <- tabulate(unlist(lapply(groups, `[[`, "cluster"), use.names = FALSE), nclusters)
  clusters <- which(seen > 0L)
  local <- integer(nclusters)
  local[clusters] <- seq_along(clusters)
  groups <- lapply(groups, function(g) {
    g$cluster <- local[g$cluster]
    g$rotation <- NULL
    g$person <- NULL
    g
  })
  list(groups = groups, clusters = clusters, nclusters = length(clusters))
}

# With native = TRUE the scores (P x clusters, the one large reply) come
# back serialized in this machine's byte order, as raw bytes that the
# worker loop sends without converting them.
worker_pack_eval <- function(key, beta, sigma, what, native = FALSE) {
  ch <- worker_chunk(key)
  r <- packed_eval(ch$groups, beta, sigma, what, if (what >= 3L) ch$nclusters else 0L)
  r <- r[c("loglik", "gradient", "hessian", "scores", "singular")]
  if (native && !is.null(r$scores)) r$scores <- serialize(r$scores, NULL, xdr = FALSE)
  r
}

# Adds the workers' sums; scores are added to the columns of their clusters.
combine_pack <- function(parts, chunks, what, nclusters) {
  add <- function(name) if (what >= match(name, c("loglik", "gradient", "hessian")) - 1L)
    Reduce(`+`, lapply(parts, `[[`, name))
  out <- list(loglik = add("loglik"), gradient = add("gradient"), hessian = add("hessian"),
              scores = NULL, singular = any(vapply(parts, function(r) isTRUE(r$singular),
                                                   logical(1))))
  if (what >= 3L) {
    S <- matrix(0, length(out$gradient), nclusters)
    # a rotated cluster may be cut between workers: its parts add up
    shared <- !isFALSE(attr(chunks, "shared"))
    for (w in seq_along(parts)) {
      k <- chunks[[w]]$clusters
      Sw <- parts[[w]]$scores
      if (is.raw(Sw)) Sw <- unserialize(Sw)
      S[, k] <- if (shared) S[, k] + Sw else Sw
    }
    out$scores <- S
  }
  if (out$singular) {
    out$loglik <- -Inf
    if (!is.null(out$gradient)) out$gradient[] <- NaN
    if (!is.null(out$hessian)) out$hessian[] <- NaN
  }
  out
}

# The sums of two evaluations of disjoint groups; a singular one makes the
# whole singular.
add_sums <- function(a, b) {
  out <- a
  for (nm in c("loglik", "gradient", "hessian", "scores", "A", "dA", "d2A"))
    if (!is.null(a[[nm]])) out[[nm]] <- a[[nm]] + b[[nm]]
  out$singular <- isTRUE(a$singular) || isTRUE(b$singular)
  if (out$singular) {
    out$loglik <- -Inf
    if (!is.null(out$gradient)) out$gradient[] <- NaN
    if (!is.null(out$hessian)) out$hessian[] <- NaN
  }
  out
}

# An evaluator over packed groups (pack_data()): eval(beta, sigma, what)
# gives the log-likelihood and, by `what`, its gradient (1), Hessian (2) and
# per-cluster scores (3), summed over all clusters; close() frees the
# workers.  With `cl`, evaluations that take longer than control$timeout
# seconds stop with an error naming the worker.
make_pack_evaluator <- function(pack, cl = NULL, control = list()) {
  band <- vapply(pack$groups, is_band_group, logical(1))
  if (any(band)) {
    # groups of the relationship-matrix route are evaluated here (a few band
    # solves each) and added to the sums of the others
    bms <- lapply(pack$groups[band], band_model)
    pack$groups <- pack$groups[!band]
    inner <- make_pack_evaluator(pack, if (length(pack$groups)) cl, control)
    nK <- pack$nclusters
    return(list(eval = function(beta, sigma, what = 2L) {
                  out <- inner$eval(beta, sigma, what)
                  for (bm in bms) out <- add_sums(out, band_eval(bm, beta, sigma, what, nK))
                  out
                },
                close = inner$close, workers = inner$workers))
  }
  nK <- pack$nclusters
  if (is.null(cl))
    return(list(eval = function(beta, sigma, what = 2L)
                  packed_eval(pack$groups, beta, sigma, what, nK),
                close = function() invisible(NULL), workers = 1L))
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by parallel::makeCluster()", call. = FALSE)
  timeout <- control_timeout(control)
  T <- pack$T
  nb <- pack$p * T
  ns <- pack$J * T * (T + 1) / 2
  used <- sum(vapply(pack$groups, function(g) ncol(g$y), numeric(1)))
  n <- max(1L, min(length(cl), used))
  chunks <- lapply(split_groups(pack$groups, n, nb, ns), local_chunk, nK)
  if (!length(chunks)) chunks <- list(local_chunk(list(), nK))
  pool <- open_pool(cl, length(chunks), timeout)
  ok <- FALSE
  on.exit(if (!ok) close_pool(pool))
  pool_put(pool, chunks)
  ok <- TRUE
  # the master keeps only the map from each worker's clusters to all clusters
  maps <- lapply(chunks, function(ch) list(clusters = ch$clusters))
  attr(maps, "shared") <- anyDuplicated(unlist(maps, use.names = FALSE)) > 0L
  rm(chunks)
  list(eval = function(beta, sigma, what = 2L) {
         what <- as.integer(what)
         parts <- pool_call(pool, worker_pack_eval,
                            lapply(pool$native, function(nat) list(pool$key, beta, sigma, what, nat)),
                            per_worker = TRUE)
         combine_pack(parts, maps, what, nK)
       },
       close = function() close_pool(pool),
       workers = length(maps))
}
