# Installs what building, testing and benchmarking kinlik need and are not yet
# installed, from the repository this R is configured with.  Debian's r-cran-*
# binaries are the fallback where a source build fails.
#   Rscript tools/deps.R            packages needed to build and test
#   Rscript tools/deps.R bench      ... and those the benchmark compares with
args <- commandArgs(trailingOnly = TRUE)
need <- c("Rcpp", "RcppArmadillo", "testthat")
# independent references for the tests, which are skipped where these are missing
optional <- c("mvtnorm", "lme4")
if ("bench" %in% args) optional <- c(optional, "bench", "mvnfast")
need <- c(need, optional)

missing <- function(pkgs) pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
todo <- missing(need)
if (length(todo)) {
  message("installing: ", paste(todo, collapse = ", "))
  install.packages(todo, Ncpus = max(1L, min(8L, parallel::detectCores())), quiet = TRUE)
}
todo <- missing(need)
if (length(todo) && nzchar(Sys.which("apt-get"))) {
  message("falling back to Debian packages for: ", paste(todo, collapse = ", "))
  system2("apt-get", c("install", "-y", "-q", "--no-install-recommends", paste0("r-cran-", tolower(todo))))
}
todo <- missing(need)
required <- setdiff(todo, optional)
if (length(required)) stop("could not install: ", paste(required, collapse = ", "))
if (length(todo)) warning("not installed (the checks that use them are skipped): ",
                          paste(todo, collapse = ", "), call. = FALSE)
