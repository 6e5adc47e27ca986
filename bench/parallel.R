# Evaluations over packed groups on socket workers against one process, in
# one run: 200,000 twin pairs on 4 workers and 16 pedigrees of 500 on 8.
#
# A fit is taken to be what the Newton fitter does with an evaluator: open it
# (the chunks are sent to the workers once), 8 evaluations with the Hessian
# (what = 2), 8 of the log-likelihood alone (what = 0, step halving), one
# with the per-cluster scores (what = 3, for standard errors), close.  Every
# time is the median of `reps` repetitions; ratios are one process over the
# workers (> 1: the workers are faster).
#
#   R_LIBS=<library with kinlik> Rscript bench/parallel.R [reps]

suppressPackageStartupMessages(library(kinlik))
ns <- asNamespace("kinlik")
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 5L

# Additive relationship matrix of a random pedigree: founders, then each
# person a child of two earlier ones.
relationship <- function(n) {
  A <- matrix(0, n, n)
  nf <- n %/% 5L
  A[seq_len(nf), seq_len(nf)] <- diag(nf)
  for (i in (nf + 1L):n) {
    par <- sample.int(i - 1L, 2L)
    a <- (A[par[1L], seq_len(i - 1L)] + A[par[2L], seq_len(i - 1L)]) / 2
    A[i, seq_len(i - 1L)] <- A[seq_len(i - 1L), i] <- a
    A[i, i] <- 1 + A[par[1L], par[2L]] / 2
  }
  A
}

set.seed(20261220)
tw <- simTwins(nMZ = 100000, nDZ = 100000, A = 0.5, C = 0.2, E = 0.3, slope = 0.5)
tw$y[sample.int(nrow(tw), nrow(tw) %/% 10)] <- NA
twins_kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
twins <- ns$pack_data(twins_kd)

# ADE pedigrees (dominance kernel A * A, elementwise): three kernels, so the
# dense route (the rotation needs one relationship matrix and E)
ped <- lapply(1:16, function(k) {
  A <- relationship(500)
  list(y = rnorm(500), x = cbind(1, rnorm(500)), kern = list(A = A, D = A * A, E = diag(500)))
})
pedigrees_kd <- kinLists(lapply(ped, `[[`, "y"), lapply(ped, `[[`, "x"), lapply(ped, `[[`, "kern"))
pedigrees <- ns$pack_data(pedigrees_kd)

point <- function(pack) list(beta = matrix(0, pack$p, pack$T),
                             sigma = rep(list(diag(1 / pack$J, pack$T)), pack$J))

# Median times (seconds) of opening, each kind of evaluation, closing, and
# of the whole fit-like sequence.
measure <- function(pack, cl) {
  pt <- point(pack)
  one <- function() {
    t <- numeric(5)
    t[1] <- system.time(ev <- ns$make_pack_evaluator(pack, cl, list(timeout = 600)))[["elapsed"]]
    t[2] <- system.time(for (i in 1:8) ev$eval(pt$beta, pt$sigma, 2L))[["elapsed"]] / 8
    t[3] <- system.time(for (i in 1:8) ev$eval(pt$beta, pt$sigma, 0L))[["elapsed"]] / 8
    t[4] <- system.time(ev$eval(pt$beta, pt$sigma, 3L))[["elapsed"]]
    t[5] <- system.time(ev$close())[["elapsed"]]
    c(open = t[1], hessian = t[2], loglik = t[3], scores = t[4], close = t[5],
      fit = t[1] + 8 * t[2] + 8 * t[3] + t[4] + t[5])
  }
  apply(replicate(reps, one()), 1L, stats::median)
}

rows <- list()
for (cs in list(list(name = "200,000 twin pairs (ACE, 10% missing)", pack = twins, kd = twins_kd,
                     workers = 4L, goal = 2),
                list(name = "16 pedigrees of 500 (ADE, dense)", pack = pedigrees, kd = pedigrees_kd,
                     workers = 8L, goal = 6))) {
  cl <- parallel::makePSOCKcluster(cs$workers)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  # the first fit on a new cluster also loads kinlik on the workers
  first <- system.time(ns$make_pack_evaluator(cs$pack, cl)$close())[["elapsed"]]
  alone <- measure(cs$pack, NULL)
  spread <- measure(cs$pack, cl)
  # and the fitter itself, from the prepared data (packing included, the
  # same work in both)
  fit_time <- function(cl) stats::median(replicate(min(reps, 3L), system.time(
    f <<- kinFit(cs$kd, cl = cl))[["elapsed"]]))
  alone[["kinFit"]] <- fit_time(NULL)
  spread[["kinFit"]] <- fit_time(cl)
  parallel::stopCluster(cl)
  rows[[length(rows) + 1L]] <- data.frame(
    data = cs$name, workers = cs$workers, quantity = "first open",
    one_process_s = 0, workers_s = signif(first, 3), ratio = NA, goal = NA)
  for (q in names(alone))
    rows[[length(rows) + 1L]] <- data.frame(
      data = cs$name, workers = cs$workers, quantity = q,
      one_process_s = signif(alone[[q]], 3), workers_s = signif(spread[[q]], 3),
      ratio = if (q %in% c("open", "close")) NA else round(alone[[q]] / spread[[q]], 2),
      goal = if (q %in% c("fit", "kinFit")) cs$goal else NA)
}
tab <- do.call(rbind, rows)

cat(sprintf("kinlik %s, %s, %s\n", utils::packageVersion("kinlik"), R.version.string,
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
cat(sprintf("%d cores (shared), BLAS %s, median of %d runs\n", parallel::detectCores(),
            basename(sessionInfo()$BLAS), reps))
print(tab, row.names = FALSE)

# Run of 2026-12-20 08:44 UTC (kinlik 0.1.0 of this branch, R 4.2.2, 15
# cores of an AMD EPYC shared with other jobs: load average 3-5 before the
# run; reference BLAS libblas.so.3.11.0; median of 5 runs, kinFit of 3):
#
#   data                      workers quantity     one process   workers  ratio  goal
#   200,000 twin pairs (ACE)     4    first open        -        0.282 s
#                                     open              -        0.106 s
#                                     hessian        0.0107 s    0.0099 s  1.09
#                                     loglik         0.00275 s   0.00263 s 1.05
#                                     scores         0.031 s     0.062 s   0.50
#                                     fit            0.148 s     0.273 s   0.54    2
#                                     kinFit         0.583 s     0.668 s   0.87    2
#   16 pedigrees of 500 (ADE)    8    first open        -        0.863 s
#                                     open              -        0.460 s
#                                     hessian        2.26 s      0.413 s   5.47
#                                     loglik         0.325 s     0.069 s   4.72
#                                     scores         1.96 s      0.388 s   5.05
#                                     fit            22.8 s      4.63 s    4.93    6
#                                     kinFit         15.5 s      3.64 s    4.26    6
#
# Twins: missed (0.54x for the fit sequence, 0.87x for kinFit; goal 2x).
# The compiled packed engine evaluates the Hessian of 200,000 pairs in about
# 11 ms and the log-likelihood in 3 ms, in one process.  Against that the
# workers cannot win: sending the chunks once (10 MB; cutting and sending
# take about 0.1 s, most of a whole single-process fit), a round trip per
# evaluation (0.25 ms empty, 3-7 ms with a quarter of the pairs each, as the
# workers start cold), and the scores (8 MB) coming back through sockets
# slower than they are computed.  Per Hessian evaluation the 4 workers are
# 1.1-2.3x faster depending on the load of the machine.
# Pedigrees: missed (4.3-4.9x; goal 6x).  Each worker's two pedigrees take
# 0.20 s alone but 0.18-0.35 s when all 8 workers run at once (timed on the
# workers themselves): reference BLAS on 500 x 500 kernels is bound by
# memory, 8 workers' working sets (~16 MB each) do not fit the shared 32 MB
# L3, and the machine was shared with other jobs.  Messages are not the
# limit there (an evaluation sends and receives a few kB).
