# kinModels() of `pairs` simulated twin pairs (half MZ; A = 0.5, C = 0.2,
# E = 0.3; one covariate): ACE against AE, CE and E with the profile
# interval of h2 of each, from the data frame, in this process and on
# `workers` multisession workers.  Prints one table: seconds (median of
# `reps` runs), the ratio sequential / workers, whether the tables are
# identical, and where the time goes (the part before the pieces, the pieces).
#
#   R_LIBS=<library with kinlik> Rscript bench/models.R [pairs] [workers] [reps] [tol]
suppressPackageStartupMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
npairs <- if (length(args) >= 1L) as.integer(args[1L]) else 200000L
workers <- if (length(args) >= 2L) as.integer(args[2L]) else 4L
reps <- if (length(args) >= 3L) as.integer(args[3L]) else 3L
tol <- if (length(args) >= 4L) as.numeric(args[4L]) else kinControl()$tol

tw <- simTwins(nMZ = npairs / 2, nDZ = npairs / 2, A = 0.5, C = 0.2, E = 0.3, slope = 0.5,
               seed = 1)
tw$y[seq(7, nrow(tw), by = 10)] <- NA
models <- function() kinModels(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                               control = kinControl(tol = tol))

# The runs in this process and on the workers alternate, so that on a
# shared machine both sides see the same load.  Each plan's workers do one
# untimed run first (loading kinlik, growing their memory).
old <- future::plan()
t1 <- tw_ <- numeric(reps)
for (i in seq_len(reps)) {
  future::plan(future::sequential)
  t1[i] <- system.time(s1 <- models())[["elapsed"]]
  future::plan(future::multisession, workers = workers)
  invisible(models())
  tw_[i] <- system.time(sw <- models())[["elapsed"]]
}
# Where the time goes, in `reps` more runs of each (traced; medians): the
# part before the pieces (the data, the full fit), which no plan shortens,
# and the map of the pieces, with each piece's time in this process.
ns <- asNamespace("kinlik")
tr <- new.env()
clock <- function() proc.time()[["elapsed"]]
invisible(suppressMessages({
  trace("model_piece", where = ns, print = FALSE,
        tracer = quote(assign("p0", proc.time()[["elapsed"]], envir = tr)),
        exit = quote(assign(paste(task$comps, collapse = ""),
                            proc.time()[["elapsed"]] - tr$p0, envir = tr$pieces)))
  trace("kin_map", where = ns, print = FALSE,
        tracer = quote(assign("m0", proc.time()[["elapsed"]], envir = tr)),
        exit = quote(assign("map", proc.time()[["elapsed"]] - tr$m0, envir = tr)))
}))
traced <- function() {
  tr$pieces <- new.env()
  t0 <- clock()
  invisible(models())
  c(total = clock() - t0, before = tr$m0 - t0, map = tr$map,
    unlist(as.list(tr$pieces))[sort(ls(tr$pieces))])
}
medians <- function(runs) as.list(apply(do.call(rbind, runs), 2L, stats::median))
future::plan(future::sequential)
ts <- medians(lapply(seq_len(reps), function(i) traced()))
# (the pieces on the workers run the package's own model_piece())
suppressMessages(untrace("model_piece", where = ns))
future::plan(future::multisession, workers = workers)
invisible(models())
tm <- medians(lapply(seq_len(reps), function(i) traced()))
suppressMessages(untrace("kin_map", where = ns))
future::plan(old)
same <- identical(s1$table, sw$table) &&
  all(vapply(names(s1$fits), function(nm)
    identical(coef(s1$fits[[nm]]), coef(sw$fits[[nm]])), logical(1)))
load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3]

cat(sprintf("kinlik %s, %s, %s, %d cores, %s\n", packageVersion("kinlik"), R.version.string,
            basename(utils::sessionInfo()$BLAS), parallel::detectCores(),
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
cat(sprintf(paste("kinModels(y ~ x) of %d twin pairs (10%% of values missing): ACE, AE, CE, E",
                  "with profile intervals of h2; tol = %g; median of %d runs;",
                  "load average after the runs %s\n"),
            npairs, tol, reps, paste(load, collapse = " ")))
out <- data.frame(
  run = c("sequential", sprintf("multisession, %d workers", workers)),
  seconds = c(stats::median(t1), stats::median(tw_)),
  ratio = c(1, stats::median(t1) / stats::median(tw_)),
  goal = c(NA, 2),
  identical = c(NA, same))
print(out, row.names = FALSE, digits = 3)
cat(sprintf(paste("a sequential run %.2f s: before the pieces (data, full fit) %.2f s, the pieces %.2f s (%s);",
                  "on the workers: a run %.2f s, the pieces %.2f s\n"),
            ts$total, ts$before, ts$map,
            paste(sprintf("%s %.3f s", names(ts)[-(1:3)], unlist(ts[-(1:3)])), collapse = ", "),
            tm$total, tm$map))
