# Many independent pieces of one analysis (the trait chunks of a scan; later
# the models of kinModels(), the ends of profile intervals, bootstrap and
# power replicates) mapped over the user's `future` plan.  The package sets
# no plan of its own: sequential by default, multisession, cluster or a
# scheduler backend when the user has chosen one.  Without future.apply, or
# under a sequential plan, the map is a plain lapply() in this process, so
# sequential users need neither package at run time.
#
# Results do not depend on the plan.  Where the pieces draw random numbers
# (seed = TRUE or a number), each piece gets its own L'Ecuyer-CMRG stream,
# made here before anything is sent anywhere and handed to future.apply as
# its per-element seeds (or set here, piece by piece, in the lapply() route),
# so the same pieces see the same numbers on one core or on a hundred.
#
# On a worker, the piece runs only if the worker's kinlik is the session's
# (version and build stamp), and with the compiled evaluator's threads at 1:
# the workers are the parallelism.

# The identity of this kinlik build: its version and a stamp of its
# installed R code (an MD5 of the lazy-load database, which changes with any
# change of the package's R code, whatever the version says), with where it
# was loaded from for the messages.  NA stamp where the code is not from an
# installed package (a source tree loaded for development).
kin_build <- function() {
  ns <- asNamespace("kinlik")
  path <- getNamespaceInfo(ns, "path")
  rdb <- file.path(path, "R", "kinlik.rdb")
  list(version = as.character(getNamespaceVersion(ns)),
       stamp = if (file.exists(rdb)) unname(tools::md5sum(rdb)) else NA_character_,
       path = path)
}

# The refusal of a worker whose kinlik is not the session's, as the error a
# worker raises.
check_kin_build <- function(session, worker = kin_build()) {
  same <- identical(session$version, worker$version) &&
    (is.na(session$stamp) || is.na(worker$stamp) || identical(session$stamp, worker$stamp))
  if (same) return(invisible(TRUE))
  what <- if (!identical(session$version, worker$version))
    sprintf("kinlik %s, the session kinlik %s", worker$version, session$version)
  else sprintf("another build of kinlik %s than the session (its R code differs)", worker$version)
  stop(sprintf(paste("a worker (%s, pid %d) has %s, loaded from %s (the session's: %s);",
                     "install the session's kinlik where the workers load packages from,",
                     "or start the workers with the session's library paths"),
               Sys.info()[["nodename"]], Sys.getpid(), what, worker$path, session$path),
       call. = FALSE)
}

# TRUE when the pieces would run in this process anyway: no future.apply, or
# a sequential plan (explicit or the default).
map_locally <- function() {
  if (!requireNamespace("future.apply", quietly = TRUE)) return(TRUE)
  inherits(future::plan(), "sequential")
}

# The session's generator (kinds and state) as it is now: the value is a
# function that puts it back, for on.exit().
rng_keeper <- function() {
  old <- if (exists(".Random.seed", globalenv(), inherits = FALSE))
    get(".Random.seed", globalenv(), inherits = FALSE)
  kinds <- RNGkind()
  function() {
    RNGkind(kinds[1L], kinds[2L], kinds[3L])
    if (is.null(old)) {
      if (exists(".Random.seed", globalenv(), inherits = FALSE))
        rm(".Random.seed", envir = globalenv())
    } else assign(".Random.seed", old, envir = globalenv())
  }
}

# One L'Ecuyer-CMRG stream per piece.  seed = TRUE draws the first stream's
# seed from the session's generator (one draw, as any random function would
# make); a number gives the same streams every time and leaves the session's
# generator alone.  The session's generator kind is restored either way.
map_seeds <- function(n, seed) {
  if (isFALSE(seed) || is.null(seed) || n == 0L) return(NULL)
  if (!isTRUE(seed) && !(is.numeric(seed) && length(seed) == 1L && is.finite(seed)))
    stop(sprintf("'seed' must be TRUE, FALSE or one number, not %s", show_value(seed)),
         call. = FALSE)
  first <- if (isTRUE(seed)) sample.int(.Machine$integer.max, 1L) else as.integer(seed)
  restore <- rng_keeper()
  on.exit(restore())
  set.seed(first, kind = "L'Ecuyer-CMRG", normal.kind = "Inversion", sample.kind = "Rejection")
  s <- get(".Random.seed", globalenv(), inherits = FALSE)
  out <- vector("list", n)
  for (i in seq_len(n)) {
    out[[i]] <- s
    s <- parallel::nextRNGStream(s)
  }
  out
}

# Runs FUN(x, ...) for one piece on a worker: refuses a worker whose kinlik
# is not the session's, holds the compiled evaluator to one thread, and
# gives the piece its random stream when it has one.
map_piece <- function(x, .fun, .session, .timeout, ...) {
  check_kin_build(.session)
  old <- options(kinlik.threads = 1L)
  on.exit(options(old))
  timed_piece(.fun(x, ...), .timeout)
}

# A piece under a time limit of its own, lifted as the piece ends (so that
# nothing after it, an error handler of the framework included, runs under
# it); running out of time is an error that says so.
timed_piece <- function(expr, timeout) {
  if (!is.finite(timeout)) return(expr)
  setTimeLimit(elapsed = timeout, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  tryCatch(expr, error = function(e) {
    setTimeLimit(elapsed = Inf)
    if (!grepl("time limit", conditionMessage(e), fixed = TRUE)) stop(e)
    stop(sprintf("a piece of the work did not finish within the time limit of %s seconds",
                 format(timeout)), call. = FALSE)
  })
}

# The piece in this process, with its stream set for the call and the
# session's generator restored after it.
local_piece <- function(x, FUN, seed, timeout, ...) {
  if (is.null(seed)) return(timed_piece(FUN(x, ...), timeout))
  restore <- rng_keeper()
  on.exit(restore())
  assign(".Random.seed", seed, envir = globalenv())
  timed_piece(FUN(x, ...), timeout)
}

# lapply(X, FUN, ...) over the user's plan.  FUN gets what it needs through
# its arguments, its closure or a package's namespace: the workers are sent
# FUN and the arguments, and nothing of the global environment.  `seed`:
# FALSE where the pieces
# draw no random numbers, TRUE or a number where they do (see map_seeds()).
# `chunk_size`: pieces per future (NULL: the pieces are spread evenly, one
# chunk per worker).  The result is a list in the order of X, equal for
# every plan.  `timeout`: the seconds one piece may take; a piece that takes
# longer stops the map with an error (the framework cancels the others).
# `here = TRUE`: the pieces run in this process whatever the plan (for work
# that costs less than sending it).
kin_map <- function(X, FUN, ..., seed = FALSE, chunk_size = NULL, timeout = Inf, here = FALSE) {
  FUN <- match.fun(FUN)
  X <- as.list(X)
  seeds <- map_seeds(length(X), seed)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0)
    stop(sprintf("'timeout' must be a number of seconds > 0, not %s", show_value(timeout)),
         call. = FALSE)
  if (here || map_locally()) {
    out <- vector("list", length(X))
    for (i in seq_along(X)) {
      r <- local_piece(X[[i]], FUN, seeds[[i]], timeout, ...)
      if (!is.null(r)) out[[i]] <- r
    }
    names(out) <- names(X)
    return(out)
  }
  # future.apply leaves the session on the streams' generator when it is
  # given streams: the session's kind and state (advanced by the one draw
  # above) are put back
  if (!is.null(seeds)) {
    restore <- rng_keeper()
    on.exit(restore())
  }
  future.apply::future_lapply(X, map_piece, .fun = FUN, .session = kin_build(),
                              .timeout = timeout, ...,
                              future.seed = if (is.null(seeds)) FALSE else seeds,
                              future.scheduling = if (is.null(chunk_size)) 1 else Inf,
                              future.chunk.size = chunk_size,
                              future.packages = "kinlik", future.label = "kinlik-%d",
                              # everything a piece needs is an argument: no
                              # search of FUN's code for globals (seconds for
                              # a large function)
                              future.globals = FALSE)
}

# The number of workers of the user's plan (1 when the map runs here).
map_workers <- function() if (map_locally()) 1L else as.integer(future::nbrOfWorkers())

# What a piece that refits a Gaussian pack is sent of it, where the groups
# go by their statistics (scaled.R): the pack is then evaluated from
# pack$prepared and the groups' kernels and traits alone, and the outcomes,
# designs and cluster numbers of those groups (most of the pack) stay in the
# session.  What still reads them, the per-cluster scores (two-step fits)
# and the likelihood checks of the paths of several traits, meets groups
# without values and stops with the compiled evaluator's error; it is never
# run on a light pack.  Groups that go by their values (pedigrees, a rotated
# relationship matrix) keep them, and a pack without statistics (ordinal
# traits) is sent whole, with its data (is_light()).
light_pack <- function(pack) {
  use <- light_groups(pack)
  pack$groups[use] <- lapply(pack$groups[use], function(g)
    g[setdiff(names(g), c("y", "x", "cluster"))])
  pack
}

# The groups of `pack` that go by their statistics.
light_groups <- function(pack) {
  st <- pack$prepared$stats
  if (is.null(st)) return(logical(length(pack$groups)))
  !vapply(st, is.null, logical(1))
}

# Of a kinData object, the parts a fit keeps or reads besides the pack
# (type, names, formula, terms): those of more than `limit` values (cells of
# a data frame, elements of a vector or matrix, of the elements of a list or
# the arguments of a call, such as the data frame in the call of a kinData
# object that kinModels() made) are values per observation or cluster, left
# in the session.  (Counted, not measured: object.size() of the character
# columns takes longer than the pieces.)  The one reader of those on the way
# of a fit is the hint of not_identified_message(): a piece that meets a fit
# that is not identified asks for the data (see model_piece()).  The
# environment of the formula and terms (the caller's objects, the data
# among them) stays too: a piece evaluates nothing in it.
light_data <- function(kd, limit = 2000) {
  cells <- function(e) if (is.data.frame(e)) prod(dim(e)) else length(e)
  values <- function(e) if (is.list(e) || is.call(e))
    sum(vapply(seq_along(e), function(i) cells(e[[i]]), numeric(1))) else cells(e)
  keep <- vapply(kd, function(e) values(e) <= limit, logical(1))
  structure(lapply(unclass(kd)[keep], without_environment), class = class(kd))
}

# A formula or terms (also within a list) with the global environment in
# place of its own.
without_environment <- function(e) {
  if (!is.null(attr(e, ".Environment"))) attr(e, ".Environment") <- globalenv()
  if (is.list(e) && !is.data.frame(e)) e[] <- lapply(e, without_environment)
  e
}

# Whether a piece is better sent the light form of a pack and its data:
# some groups go by their statistics.
is_light <- function(pack) any(light_groups(pack))

# Whether every group of `pack` goes by its statistics: then a refit or a
# profile end costs milliseconds whatever the number of clusters, less than
# sending it to a worker, and the pieces run in this process (kin_map(here =)).
all_light <- function(pack) {
  lg <- light_groups(pack)
  length(lg) > 0L && all(lg)
}

# A fit as a piece that profiles or refits it is sent it: light pack and
# data where is_light(), else the fit itself.
light_fit <- function(fit) {
  if (!is_light(fit$pack)) return(fit)
  fit$pack <- light_pack(fit$pack)
  fit$data <- light_data(fit$data)
  fit
}
