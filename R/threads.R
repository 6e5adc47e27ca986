# Threads of the compiled evaluator: how many an evaluation may use, read
# from R's usual places, and setting them around an evaluation.
#
# The count comes from kinControl(threads =), else the option
# "kinlik.threads", else the environment variable KINLIK_THREADS, else 1.
# One thread adds the same blocks in the same order as any other count, so
# a fit gives the same values to the bit in this session, on 8 threads and
# in a worker of a future plan (which runs one thread).  Under R CMD check
# (_R_CHECK_LIMIT_CORES_ set) at most 2 are used.
# Workers do not multiply threads: the package's own mapping sets the
# option to 1 in its workers, and a fork (parallel::mclapply) is left to the
# compiled side, which runs one thread in any process other than the one
# that loaded the library, whatever count is set there (OpenMP's thread pool
# does not survive a fork); the R side sets none in a fork.

kinlik_session <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  kinlik_session$pid <- Sys.getpid()
  invisible(NULL)
}

# A thread count given by the caller: NULL, or one whole number >= 1
# (a string, as environment variables are, is read as a number).
threads_value <- function(n, what) {
  if (is.null(n)) return(NULL)
  v <- if (is.character(n) && length(n) == 1L) suppressWarnings(as.numeric(n)) else n
  if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v < 1 || v != round(v))
    stop(sprintf("%s must be one whole number of threads >= 1, not %s", what, show_value(n)),
         call. = FALSE)
  as.integer(min(v, 1024))
}

# The threads of an evaluation: 1 where nothing asks for more, else the
# count asked for (at most 1024, the compiled limit), limited as above; NULL
# in a fork (the setting is left alone).
eval_threads <- function(control = NULL) {
  n <- threads_value(control$threads, "kinControl(threads =)")
  if (is.null(n)) n <- threads_value(getOption("kinlik.threads"), "option 'kinlik.threads'")
  if (is.null(n)) {
    env <- Sys.getenv("KINLIK_THREADS", "")
    if (nzchar(env)) n <- threads_value(env, "environment variable KINLIK_THREADS")
  }
  if (!is.null(kinlik_session$pid) && Sys.getpid() != kinlik_session$pid) return(NULL)
  if (is.null(n)) return(1L)
  lim <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(lim) && !identical(toupper(lim), "FALSE")) n <- min(n, 2L)
  n
}

# `f(...)` with the evaluator's threads set to n, the setting before
# restored however f ends; n = NULL leaves the setting alone.
with_threads <- function(n, f, ...) {
  if (is.null(n)) return(f(...))
  old <- .Call("kl_threads", n, PACKAGE = "kinlik")
  on.exit(.Call("kl_threads", old, PACKAGE = "kinlik"))
  f(...)
}
