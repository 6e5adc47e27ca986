# Plans of the future framework for the tests of the mapping: a local
# multisession plan of a few workers that load this kinlik, set for one
# block of code and undone after it.

have_future <- function() requireNamespace("future.apply", quietly = TRUE)

# Runs code under plan(multisession, workers = n) (n at most max_workers())
# and restores the plan before, whatever happens.
with_multisession <- function(n, code) {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  libs <- .libPaths()
  future::plan(future::multisession, workers = min(n, max_workers()), rscript_libs = libs)
  force(code)
}

# A copy of the installed kinlik with another version number, in a library
# of its own: what a worker that was not upgraded with the session loads.
other_kinlik <- function(version = "0.0.1") {
  lib <- tempfile("kinlik-lib")
  dir.create(lib)
  from <- dirname(system.file("DESCRIPTION", package = "kinlik"))
  file.copy(from, lib, recursive = TRUE)
  to <- file.path(lib, basename(from))
  meta <- file.path(to, "Meta", "package.rds")
  info <- readRDS(meta)
  info$DESCRIPTION[["Version"]] <- version
  saveRDS(info, meta)
  desc <- read.dcf(file.path(to, "DESCRIPTION"))
  desc[, "Version"] <- version
  write.dcf(desc, file.path(to, "DESCRIPTION"))
  lib
}
