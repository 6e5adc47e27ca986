# Many independent refits (interval ends, bootstrap replicates, power
# simulations) through one mapping function, in this process or over the
# workers of a parallel cluster, with a random-number stream per task drawn
# here, so that the results do not depend on where, or in which order, the
# tasks run.

# fun(task, shared) for every task, in the order of `tasks`.  `shared` (a
# list) is what every task reads; with `cl` it is sent once to each worker.
# `seeds`: NULL, or one .Random.seed per task (task_streams()), under which
# the task runs.  The same results with and without `cl`.
kin_map <- function(tasks, fun, shared = list(), cl = NULL, seeds = NULL) {
  if (!is.null(seeds) && length(seeds) != length(tasks))
    stop("internal: one seed per task is needed", call. = FALSE)
  if (is.null(cl) || !length(tasks))
    return(lapply(seq_along(tasks), function(i) run_task(fun, tasks[[i]], shared, seeds[[i]])))
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by parallel::makeCluster()", call. = FALSE)
  key <- new_pool_key()
  parallel::clusterCall(cl, task_put, key, shared)
  on.exit(try(parallel::clusterCall(cl, task_drop, key), silent = TRUE), add = TRUE)
  args <- lapply(seq_along(tasks), function(i) list(task = tasks[[i]], seed = seeds[[i]]))
  # (fun and key by position: clusterApplyLB() has an argument named fun)
  parallel::clusterApplyLB(cl, args, task_on_worker, fun, key)
}

# One task, under its own random-number stream when it has one; the
# process's generator and stream are put back afterwards.
run_task <- function(fun, task, shared, seed = NULL) {
  if (!is.null(seed)) {
    restore <- keep_generator()
    on.exit(restore(), add = TRUE)
    assign(".Random.seed", seed, envir = globalenv())
  }
  fun(task, shared)
}

# A function that puts back the session's generator (RNGkind(), which a
# stream of another kind changes even after its .Random.seed is removed)
# and its state, or the absence of one.
keep_generator <- function() {
  kinds <- RNGkind()
  restore <- save_random_state()
  function() {
    RNGkind(kinds[1L], kinds[2L], kinds[3L])
    restore()
  }
}

# What a worker keeps for the tasks of one call, by key.
task_store <- new.env(parent = emptyenv())
task_put <- function(key, shared) { assign(key, shared, envir = task_store); TRUE }
task_drop <- function(key) {
  if (exists(key, envir = task_store, inherits = FALSE)) rm(list = key, envir = task_store)
  TRUE
}
task_on_worker <- function(arg, what, key)
  run_task(what, arg$task, get(key, envir = task_store, inherits = FALSE), arg$seed)

# n independent L'Ecuyer-CMRG streams (as parallel::nextRNGStream() makes
# them) from `seed`, or from one number drawn from the session's stream
# when `seed` is NULL (which advances it, as any draw does).  Otherwise the
# session's random state and generator are left as they were.
task_streams <- function(n, seed = NULL) {
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))
    stop(sprintf("'seed' must be one number, not %s", show_value(seed)), call. = FALSE)
  restore <- keep_generator()
  on.exit(restore(), add = TRUE)
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- get(".Random.seed", envir = globalenv())
  out <- vector("list", n)
  for (i in seq_len(n)) {
    s <- parallel::nextRNGStream(s)
    out[[i]] <- s
  }
  out
}
