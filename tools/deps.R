# Installs what building, testing and benchmarking kinlik need and are not yet
# installed, from the repository this R is configured with.  Debian's r-cran-*
# binaries are the fallback where a source build fails, and the first choice
# for OpenMx, whose source build takes far longer than the whole test run.
#   Rscript tools/deps.R            packages needed to build and test
#   Rscript tools/deps.R bench      ... and those the benchmark compares with
args <- commandArgs(trailingOnly = TRUE)
need <- c("Rcpp", "RcppArmadillo", "generics", "testthat")
# independent references for the tests, which are skipped where these are missing
optional <- c("mvtnorm", "lme4", "OpenMx", "knitr", "markdown")
if ("bench" %in% args) optional <- c(optional, "bench", "mvnfast")
need <- c(need, optional)
binary_first <- "OpenMx"

# The engine's tests check messages of the Rcpp and Armadillo versions below;
# Debian's older builds (pulled in by r-cran-openmx) count as missing, and
# the newer ones from the repository go to the library searched first.
minimum <- c(Rcpp = "1.1.2", RcppArmadillo = "15.6")
usable <- function(pkg) {
  if (!requireNamespace(pkg, quietly = TRUE)) return(FALSE)
  if (is.na(minimum[pkg])) return(TRUE)
  utils::packageVersion(pkg) >= minimum[[pkg]]
}
missing <- function(pkgs) pkgs[!vapply(pkgs, usable, logical(1))]
have_apt <- nzchar(Sys.which("apt-get")) && identical(unname(Sys.info()[["user"]]), "root")
apt_updated <- FALSE
apt <- function(pkgs) {
  if (!have_apt || !length(pkgs)) return(invisible())
  if (!apt_updated) {
    system2("apt-get", c("update", "-q"), stdout = FALSE)
    apt_updated <<- TRUE
  }
  message("installing Debian packages for: ", paste(pkgs, collapse = ", "))
  system2("apt-get", c("install", "-y", "-q", "--no-install-recommends",
                       paste0("r-cran-", tolower(pkgs))), stdout = FALSE)
}

apt(intersect(missing(need), binary_first))
todo <- missing(need)
if (length(todo)) {
  message("installing: ", paste(todo, collapse = ", "))
  install.packages(todo, Ncpus = max(1L, min(8L, parallel::detectCores())), quiet = TRUE)
}
apt(missing(need))
todo <- missing(need)
required <- setdiff(todo, optional)
if (length(required)) stop("could not install: ", paste(required, collapse = ", "))
if (length(todo)) warning("not installed (the checks that use them are skipped): ",
                          paste(todo, collapse = ", "), call. = FALSE)
