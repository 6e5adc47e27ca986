# Installs what kinlik needs for one task and is not yet usable, from the
# repository this R is configured with.  Debian's r-cran-* binaries are the
# fallback where a source build fails, and the first choice for OpenMx, whose
# source build takes far longer than the whole test run.
#   Rscript tools/deps.R            build the package and run the demo
#   Rscript tools/deps.R test       ... and the tests' independent references
#   Rscript tools/deps.R check      ... and what R CMD check --as-cran needs
#   Rscript tools/deps.R bench      ... and what the benchmarks compare with
#
# Whether a package is usable is read from the DESCRIPTION files on disk, in
# the order of .libPaths(), never by loading it: a namespace loaded in this
# session (say Debian's older Rcpp, pulled in by r-cran-openmx) would go on
# answering version queries after a newer copy has been installed in front of
# it, and the fresh install would look missing.
args <- commandArgs(trailingOnly = TRUE)
task <- if (length(args)) args[[1]] else "build"
groups <- list(
  build = c("Rcpp", "RcppArmadillo", "RcppEigen", "generics", "mvtnorm"),
  # independent references; a test whose reference is missing is skipped
  test = c("testthat", "mvtnorm", "lme4", "OpenMx", "future", "future.apply"),
  # the tests run under check too, and the vignette reads OpenMx's twinData
  check = c("testthat", "mvtnorm", "lme4", "OpenMx", "knitr", "markdown"),
  bench = c("bench", "mvnfast", "lme4", "OpenMx", "gaston")
)
if (!task %in% names(groups)) stop("unknown task '", task, "'; use one of ",
                                   paste(names(groups), collapse = ", "))
need <- unique(c(groups$build, groups[[task]]))
required <- c(groups$build, if (task %in% c("test", "check")) "testthat")
binary_first <- "OpenMx"

# The engine's tests check messages of the Rcpp and Armadillo versions below;
# older builds count as missing, and newer ones from the repository go to the
# library searched first.
minimum <- c(Rcpp = "1.1.2", RcppArmadillo = "15.6")

# Version of the copy library() would load: the first one on .libPaths().
installed_version <- function(pkg) {
  for (lib in .libPaths()) {
    desc <- file.path(lib, pkg, "DESCRIPTION")
    if (file.exists(desc)) {
      d <- tryCatch(read.dcf(desc, fields = c("Version", "Built")), error = function(e) NULL)
      if (is.null(d) || is.na(d[1, "Built"])) next     # a half-installed copy
      return(package_version(d[1, "Version"]))
    }
  }
  NULL
}
usable <- function(pkg) {
  v <- installed_version(pkg)
  !is.null(v) && (is.na(minimum[pkg]) || v >= minimum[[pkg]])
}
missing <- function(pkgs) pkgs[!vapply(pkgs, usable, logical(1))]

have_apt <- nzchar(Sys.which("apt-get")) && identical(unname(Sys.info()[["user"]]), "root")
apt_updated <- FALSE
apt <- function(debs) {
  if (!have_apt || !length(debs)) return(invisible())
  if (!apt_updated) {
    system2("apt-get", c("update", "-q"), stdout = FALSE)
    apt_updated <<- TRUE
  }
  message("installing Debian packages: ", paste(debs, collapse = ", "))
  system2("apt-get", c("install", "-y", "-q", "--no-install-recommends", debs), stdout = FALSE)
}
r_debs <- function(pkgs) if (length(pkgs)) paste0("r-cran-", tolower(pkgs))

apt(r_debs(intersect(missing(need), binary_first)))
todo <- missing(need)
if (length(todo)) {
  message("installing: ", paste(todo, collapse = ", "))
  install.packages(todo, Ncpus = max(1L, min(8L, parallel::detectCores())), quiet = TRUE)
}
# Debian's build where the repository's failed; too old a build stays missing.
apt(r_debs(missing(need)))
# R CMD check --as-cran compresses the PDFs it finds with qpdf
if (task == "check" && !nzchar(Sys.which("qpdf"))) apt("qpdf")

todo <- missing(need)
if (length(bad <- intersect(todo, required))) {
  found <- vapply(bad, function(p) {
    v <- installed_version(p)
    if (is.null(v)) "not installed" else paste("found", format(v))
  }, character(1))
  stop("could not install: ", paste0(bad, " (", found,
       ifelse(is.na(minimum[bad]), "", paste0(", need >= ", minimum[bad])), ")",
       collapse = ", "), call. = FALSE)
}
if (length(todo)) warning("not installed (the checks that use them are skipped): ",
                          paste(todo, collapse = ", "), call. = FALSE)
