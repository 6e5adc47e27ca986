# kinModels() of `pairs` simulated twin pairs (half MZ; A = 0.5, C = 0.2,
# E = 0.3; one covariate): ACE against AE, CE and E with the profile
# interval of h2 of each, from the data frame, in this process and on
# `workers` multisession workers.  Prints one table: seconds (median of
# `reps` runs), the ratio sequential / workers, whether the tables are
# identical, and where the sequential time goes (the full fit, the pieces).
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

# Where a sequential run spends its time: the data, the full fit, and each
# piece (a model's fit and its interval), timed by tracing the pieces.
ns <- asNamespace("kinlik")
piece_times <- new.env()
suppressMessages(trace("model_piece", where = ns, print = FALSE,
                       tracer = quote(assign("t0", proc.time()[["elapsed"]], envir = piece_times)),
                       exit = quote(assign(paste(task$comps, collapse = ""),
                                           proc.time()[["elapsed"]] - piece_times$t0,
                                           envir = piece_times))))
future::plan(future::sequential)
total <- system.time(m0 <- models())[["elapsed"]]
suppressMessages(untrace("model_piece", where = ns))
pieces <- unlist(mget(ls(piece_times)[ls(piece_times) != "t0"], envir = piece_times))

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
cat(sprintf("one sequential run, %.2f s: the pieces after the full fit %s\n", total,
            paste(sprintf("%s %.2f s", names(pieces), pieces), collapse = ", ")))
