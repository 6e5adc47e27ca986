# Threads in the packed evaluator: 16 pedigrees of 500 (kernels A from a
# genomic relationship matrix, household, E) and 200,000 twin pairs (ACE),
# the Hessian (what = 2) on 1, 2, 4 and 8 threads, and the serial sums
# (setting 0) beside them; then whole fits through kinFit() with
# options(kinlik.threads =) 1, 2, 4 and 8 (the twins end to end, from the
# data frame).  Prints one table of each, times and ratios to one thread.
#
#   R_LIBS=<library with kinlik> Rscript bench/threads.R
suppressPackageStartupMessages(library(kinlik))
options(width = 140)
ev <- function(groups, beta, sigma, what)
  .Call("kl_packed_eval", groups, beta, sigma, what, 0L, PACKAGE = "kinlik")
set_threads <- function(n) .Call("kl_threads", n, PACKAGE = "kinlik")
# the shortest of `reps` timings, each of `inner` calls (the clock ticks in ms)
best <- function(f, reps, inner = 1)
  min(replicate(reps, system.time(for (k in seq_len(inner)) f())[["elapsed"]])) / inner

# --- 16 pedigrees of 500 ----------------------------------------------------
set.seed(1)
n <- 500
pedigree <- function() {
  G <- matrix(rbinom(n * 1000, 2, runif(1000, 0.05, 0.5)), n)
  Z <- scale(G)
  A <- tcrossprod(Z) / ncol(Z)
  hh <- rep(seq_len(n / 4), each = 4)
  list(y = matrix(rnorm(n)), x = rbind(1, rnorm(n)), trait = rep(1L, n),
       kern = list(A, outer(hh, hh, `==`) * 1, diag(n)), cluster = 1L)
}
peds <- replicate(16, pedigree(), simplify = FALSE)
for (i in seq_along(peds)) peds[[i]]$cluster <- i
sig_ped <- list(matrix(0.4), matrix(0.2), matrix(0.4))

# --- 200,000 twin pairs -----------------------------------------------------
npairs <- 200000
mz <- runif(npairs) < 0.4
x1 <- rnorm(npairs); x2 <- rnorm(npairs)
y1 <- 0.5 + 0.3 * x1 + rnorm(npairs); y2 <- 0.5 + 0.3 * x2 + rnorm(npairs)
y1[runif(npairs) < 0.1] <- NA; y2[runif(npairs) < 0.1] <- NA
both <- !is.na(y1) & !is.na(y2)
single <- which(xor(is.na(y1), is.na(y2)))
pairs <- function(ix, kern) {
  x <- matrix(1, 2, 2 * length(ix))
  x[2, seq(1, by = 2, length.out = length(ix))] <- x1[ix]
  x[2, seq(2, by = 2, length.out = length(ix))] <- x2[ix]
  list(y = rbind(y1[ix], y2[ix]), x = x, trait = c(1L, 1L), kern = kern, cluster = ix)
}
twins <- list(pairs(which(both & mz), list(matrix(1, 2, 2), matrix(1, 2, 2), diag(2))),
              pairs(which(both & !mz), list(matrix(c(1, .5, .5, 1), 2), matrix(1, 2, 2), diag(2))),
              list(y = matrix(ifelse(is.na(y1), y2, y1)[single], 1),
                   x = rbind(1, ifelse(is.na(y1), x2, x1)[single]), trait = 1L,
                   kern = list(matrix(1), matrix(1), matrix(1)), cluster = single))
sig_tw <- list(matrix(0.5), matrix(0.2), matrix(0.3))
beta <- matrix(c(0.5, 0.3))

old <- set_threads(0L)
rows <- list()
settings <- c(0L, 1L, 2L, 4L, 8L)
tp <- tt <- numeric(length(settings))
# the settings in turns, so that all meet the same load on a shared machine
rounds <- 5
for (round in seq_len(rounds))
  for (k in seq_along(settings)) {
    set_threads(settings[k])
    a <- best(function() ev(peds, beta, sig_ped, 2L), reps = 1)
    b <- best(function() ev(twins, beta, sig_tw, 2L), reps = 3, inner = 10)
    tp[k] <- if (round == 1) a else min(tp[k], a)
    tt[k] <- if (round == 1) b else min(tt[k], b)
  }
invisible(set_threads(old))
one <- which(settings == 1L)
out <- data.frame(threads = ifelse(settings == 0L, "0 (serial sums)", settings),
                  pedigrees_s = round(tp, 3), pedigrees_speedup = round(tp[one] / tp, 2),
                  twins_ms = round(1000 * tt, 2), twins_speedup = round(tt[one] / tt, 2))
cat(format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), "; ", utils::sessionInfo()$running,
    "; R ", format(getRversion()), "; BLAS ", extSoftVersion()[["BLAS"]], "; ",
    parallel::detectCores(), " cores; load average ",
    paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " "), "\n", sep = "")
cat("16 pedigrees of 500 (A, household, E), 200,000 twin pairs (ACE); Hessian, best of", rounds, "rounds\n")
print(out, row.names = FALSE)

# --- whole fits through kinFit() ----------------------------------------------
ped_lists <- kinLists(lapply(peds, function(g) drop(g$y)), lapply(peds, function(g) t(g$x)),
                      lapply(peds, function(g) stats::setNames(g$kern, c("A", "C", "E"))))
tw_df <- data.frame(pair = rep(seq_len(npairs), each = 2), twin = rep(1:2, npairs),
                    zygosity = rep(ifelse(mz, "MZ", "DZ"), each = 2),
                    x = as.vector(rbind(x1, x2)), y = as.vector(rbind(y1, y2)))
fit_settings <- c(1L, 2L, 4L, 8L)
fp <- ft <- numeric(length(fit_settings))
old_opt <- options(kinlik.threads = 1L)
for (round in seq_len(3))
  for (k in seq_along(fit_settings)) {
    options(kinlik.threads = fit_settings[k])
    a <- best(function() kinFit(ped_lists), reps = 1)
    b <- best(function() kinFit(y ~ x, data = tw_df, id = "pair", zygosity = "zygosity"), reps = 1)
    fp[k] <- if (round == 1) a else min(fp[k], a)
    ft[k] <- if (round == 1) b else min(ft[k], b)
  }
options(old_opt)
cat("\nkinFit(): 16 pedigrees of 500 (A, household, E); 200,000 twin pairs ACE end to end;",
    "best of 3 rounds\n")
print(data.frame(threads = fit_settings, pedigrees_s = round(fp, 3),
                 pedigrees_speedup = round(fp[1] / fp, 2), twins_s = round(ft, 3),
                 twins_speedup = round(ft[1] / ft, 2)), row.names = FALSE)
