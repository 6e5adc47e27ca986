# Profile intervals on 20,000 simulated twin pairs with three traits (and
# one trait), against an earlier kinlik in the same run: summary() with
# profile intervals, heritability(), confint() of all correlations, and
# with this kinlik also tidy(conf.int = TRUE) (every parameter) and
# confint() over a future plan of 4 workers.  Each workload runs in a child R process per
# library; times are medians of `reps` runs (one run for the earlier
# library, whose profiles take seconds each), in seconds.  ratio = before /
# after.  The intervals of both libraries are compared (largest difference
# of an end).
#
#   R_LIBS=<library with kinlik> Rscript bench/profile.R [before-library] [pairs] [reps]
#
# Without a before-library only this kinlik is timed.

args <- commandArgs(TRUE)
before <- if (length(args) >= 1L && nzchar(args[1L])) args[1L] else NA_character_
pairs <- if (length(args) >= 2L) as.integer(args[2L]) else 20000L
reps <- if (length(args) >= 3L) as.integer(args[3L]) else 3L

child <- function(lib, reps, new) {
  code <- sprintf('
    suppressPackageStartupMessages(library(kinlik))
    pairs <- %d; reps <- %d; new <- %s
    A <- matrix(c(0.5, 0.2, 0.1, 0.2, 0.4, 0.15, 0.1, 0.15, 0.45), 3)
    C <- matrix(c(0.2, 0.05, 0.02, 0.05, 0.15, 0.03, 0.02, 0.03, 0.1), 3)
    E <- matrix(c(0.3, 0.1, 0.05, 0.1, 0.45, 0.1, 0.05, 0.1, 0.45), 3)
    tw <- simTwins(nMZ = pairs / 2, nDZ = pairs / 2, A = A, C = C, E = E, seed = 11)
    fit <- kinFit(cbind(y1, y2, y3) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
    tw1 <- simTwins(nMZ = pairs / 2, nDZ = pairs / 2, A = 0.5, C = 0.1, E = 0.4, seed = 12)
    fit1 <- kinFit(y ~ 1, data = tw1, id = "pair", zygosity = "zygosity")
    cors <- grep("^cor:", kinlik:::default_parm(fit), value = TRUE)
    timed <- function(f, n = reps) {
      out <- NULL
      t <- vapply(seq_len(n), function(i) system.time(out <<- f())[["elapsed"]], 0)
      list(time = median(t), value = out)
    }
    rows <- list()
    add <- function(w, r, ends) rows[[length(rows) + 1L]] <<- list(workload = w, time = r$time, ends = ends)
    r <- timed(function() summary(fit, ci = "profile"))
    add("summary(), 3 traits, profile intervals", r, c(r$value$heritability$lower, r$value$heritability$upper))
    r <- timed(function() heritability(fit))
    add("heritability(), 3 traits", r, c(r$value$lower, r$value$upper))
    r <- timed(function() confint(fit, cors))
    add("confint() of the 9 correlations, 3 traits", r, as.vector(unclass(r$value)))
    r <- timed(function() summary(fit1, ci = "profile"))
    add("summary(), 1 trait, profile intervals", r, c(r$value$components$lower, r$value$components$upper))
    if (new) {
      r <- timed(function() tidy(fit, conf.int = TRUE))
      add("tidy(conf.int = TRUE), 3 traits (21 parameters)", r, c(r$value$conf.low, r$value$conf.high))
      if (requireNamespace("future.apply", quietly = TRUE)) {
        old <- future::plan(future::multisession, workers = 4)
        r <- timed(function() confint(fit, cors))
        add("confint() of the 9 correlations, future plan of 4 workers", r, as.vector(unclass(r$value)))
        future::plan(old)
      }
    }
    saveRDS(rows, "%s")
  ', pairs, reps, if (new) "TRUE" else "FALSE", out <- tempfile(fileext = ".rds"))
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  env <- if (is.na(lib)) character(0) else paste0("R_LIBS=", lib)
  status <- system2(file.path(R.home("bin"), "Rscript"), f, env = env)
  if (status != 0) stop("the child R process failed for ", if (is.na(lib)) "this kinlik" else lib)
  readRDS(out)
}

after <- child(NA_character_, reps, TRUE)
bef <- if (!is.na(before)) child(before, 1L, FALSE)
tab <- data.frame(workload = vapply(after, `[[`, "", "workload"),
                  after_s = vapply(after, `[[`, 0, "time"), stringsAsFactors = FALSE)
if (!is.null(bef)) {
  tab$before_s <- NA_real_; tab$ratio <- NA_real_; tab$max_end_diff <- NA_real_
  for (b in bef) {
    i <- match(b$workload, tab$workload)
    tab$before_s[i] <- b$time
    tab$ratio[i] <- b$time / tab$after_s[i]
    tab$max_end_diff[i] <- max(abs(b$ends - after[[i]]$ends))
  }
}
si <- utils::sessionInfo()
cat(sprintf("%d twin pairs (half MZ), three traits (A, C, E full matrices) and one trait; %s\n",
            pairs, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
cat(sprintf("%s; BLAS %s; %d cores; after: median of %d runs, before: one run\n",
            R.version.string, basename(si$BLAS), parallel::detectCores(), reps))
print(tab, row.names = FALSE, digits = 3)
