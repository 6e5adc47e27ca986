# A trait scan: `ntraits` simulated traits (h2 and c2 drawn per trait, 5% of
# values missing) over `pairs` twin pairs (half MZ), ACE with the profile
# interval of h2 and the tests of A and C, in this process and over
# `workers` multisession workers, in one run; and the first 100 traits
# against 100 single fits (kinFit(), heritability()) for agreement and the
# time they take.  Prints one table of times (median of `reps` runs) and
# ratios, and the largest differences from the single fits.
#
#   R_LIBS=<library with kinlik> Rscript bench/scan.R [traits] [pairs] [workers] [reps]
suppressPackageStartupMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
ntraits <- if (length(args) >= 1L) as.integer(args[1L]) else 10000L
npairs <- if (length(args) >= 2L) as.integer(args[2L]) else 1000L
workers <- if (length(args) >= 3L) as.integer(args[3L]) else 4L
reps <- if (length(args) >= 4L) as.integer(args[4L]) else 3L

set.seed(1)
tw <- simTwins(nMZ = npairs / 2, nDZ = npairs / 2, A = 0.5, C = 0.2, E = 0.3, seed = 1)
tw$x <- rnorm(nrow(tw))
mz <- tw$zygosity == "MZ"
pair <- match(tw$pair, unique(tw$pair))
h2 <- runif(ntraits, 0, 0.8); c2 <- runif(ntraits, 0, 0.2)
Y <- vapply(seq_len(ntraits), function(k) {
  a <- rnorm(npairs)[pair]
  a <- ifelse(mz, a, sqrt(0.5) * a + sqrt(0.5) * rnorm(nrow(tw)))
  0.3 * tw$x + sqrt(h2[k]) * a + sqrt(c2[k]) * rnorm(npairs)[pair] +
    sqrt(1 - h2[k] - c2[k]) * rnorm(nrow(tw))
}, numeric(nrow(tw)))
Y[runif(length(Y)) < 0.05] <- NA
colnames(Y) <- paste0("g", seq_len(ntraits))

# The runs in this process and on the workers alternate, so that on a
# shared machine, whose load changes from one minute to the next, both sides
# see the same.  Each multisession plan starts its workers afresh; one
# untimed scan on them grows their memory and compiles the code, as the
# first call of a plan's workers does (and the first call of a session did
# for this process).  Medians of `reps` runs each.
scan <- function() kinScan(Y, ~ x, data = tw, id = "pair", zygosity = "zygosity")
old <- future::plan()
invisible(scan())
t1 <- tw_ <- numeric(reps)
for (i in seq_len(reps)) {
  future::plan(future::sequential)
  t1[i] <- system.time(s1 <- scan())[["elapsed"]]
  future::plan(future::multisession, workers = workers)
  invisible(scan())
  tw_[i] <- system.time(sw <- scan())[["elapsed"]]
}
future::plan(old)
t1 <- stats::median(t1); tw_ <- stats::median(tw_)
load <- if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3]
same <- identical(as.data.frame(s1), as.data.frame(sw))

# the first 100 traits one by one, as a user would fit them
k <- seq_len(min(100L, ntraits))
t100 <- system.time(single <- lapply(k, function(i) {
  d <- tw; d$y <- Y[, i]
  f <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity")
  list(fit = f, h = heritability(f))
}))[["elapsed"]]
tab <- as.data.frame(s1)[k, ]
nm <- c("(Intercept)", "x", "A", "C", "E")
est <- as.matrix(tab[nm])
ref <- t(vapply(single, function(r) coef(r$fit), numeric(5)))
rel <- max(abs(est - ref) / pmax(abs(ref), 1e-8))
ll <- max(abs(tab$logLik - vapply(single, function(r) r$fit$loglik, 0)))
ends <- max(abs(c(tab$h2.lower - vapply(single, function(r) r$h$lower, 0),
                  tab$h2.upper - vapply(single, function(r) r$h$upper, 0))))

cat(sprintf("kinlik %s, %s, %s, %d cores, %s\n", packageVersion("kinlik"), R.version.string,
            utils::sessionInfo()$BLAS, parallel::detectCores(),
            format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")))
cat(sprintf(paste("%d traits over %d twin pairs, ACE with h2 profile intervals and LR tests",
                  "of A and C; median of %d runs; load average after the runs %s\n"),
            ntraits, npairs, reps, paste(load, collapse = " ")))
out <- data.frame(
  run = c("kinScan, this process", sprintf("kinScan, %d multisession workers", workers),
          sprintf("%d x (kinFit + heritability)", length(k))),
  traits = c(ntraits, ntraits, length(k)),
  seconds = c(t1, tw_, t100),
  ms_per_trait = 1000 * c(t1, tw_, t100) / c(ntraits, ntraits, length(k)),
  ratio = c(1, t1 / tw_, (t100 / length(k)) / (t1 / ntraits)),
  note = c("", "ratio: this process / workers",
           "ratio: per-trait time / kinScan's per-trait time"))
print(out, row.names = FALSE, digits = 3)
cat(sprintf(paste("tables of this process and the workers identical: %s; first %d traits",
                  "against the single fits: estimates %.2g (relative), logLik %.2g,",
                  "h2 interval ends %.2g\n"), same, length(k), rel, ll, ends))
