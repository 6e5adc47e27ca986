# Seeded data used by several test files (a seed of their own, relationship
# matrices of random pedigrees), the number of worker processes a test may
# start, and the result of R code run in a child process.

# Runs expr with a seed of its own and leaves the caller's random state alone.
with_seed <- function(seed, expr) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  expr
}

# Additive relationship matrix of a random pedigree of n persons: a few
# founders, then each person a child of two earlier ones.
sim_relationship <- function(n) {
  A <- matrix(0, n, n)
  nf <- min(n, max(2L, n %/% 5L))
  A[seq_len(nf), seq_len(nf)] <- diag(nf)
  if (n <= nf) return(A)
  for (i in (nf + 1L):n) {
    par <- sample.int(i - 1L, 2L)
    a <- (A[par[1L], seq_len(i - 1L)] + A[par[2L], seq_len(i - 1L)]) / 2
    A[i, seq_len(i - 1L)] <- A[seq_len(i - 1L), i] <- a
    A[i, i] <- 1 + A[par[1L], par[2L]] / 2
  }
  A
}

# Most workers a test may start: R CMD check --as-cran allows 2 processes
# (_R_CHECK_LIMIT_CORES_), make test 3, so that some split has more than two.
max_workers <- function() {
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "FALSE")) 2L else 3L
}

# Runs the R code `lines` in a child Rscript with this session's library
# paths and returns the fields of the line it prints starting "RESULT" (the
# word RESULT first); its whole output in the error where it prints none.
# A child still running after `limit` seconds is killed and the test fails
# with its output (a hung child must not hang the suite).
child_result <- function(lines, limit = 600) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- sprintf("R_LIBS=%s", paste(.libPaths(), collapse = .Platform$path.sep))
  out <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE,
                                  env = env, timeout = limit))
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line))
    stop(if (identical(attr(out, "status"), 124L)) sprintf("the child process was stopped after %d s:\n", limit)
         else "the child process gave no result:\n", paste(out, collapse = "\n"))
  strsplit(line, " +")[[1]]
}

# A socket cluster of up to n workers that load this kinlik (for the
# deprecated `cl =` arguments, which run as a plan over its workers).
local_workers <- function(n) {
  cl <- parallel::makePSOCKcluster(min(n, max_workers()))
  # (a function of the worker: .libPaths itself would carry its own copy
  # of the library list to the worker and set that)
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  cl
}
