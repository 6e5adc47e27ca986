# The compiled ordinal (liability-threshold) evaluator on twin pairs: one
# evaluation with what = 0 (log-likelihood), 1 (+ gradient) and 2 (+ Hessian)
# for 20,000 and 200,000 pairs (40% MZ, ACE), binary (prevalence 10%) and
# 4-category traits, with covariates (an intercept and two covariates, so
# that every pair has its own means) and without (the pairs grouped into
# their distinct patterns, each column carrying its multiplicity w).  The
# plain-R reference of the tests (a one-dimensional integral per pair) is
# timed on 400 pairs and its time given per 200,000.  Prints one table.
#
#   R_LIBS=<library with kinlik> Rscript bench/ordinal-engine.R
suppressPackageStartupMessages(library(kinlik))
options(width = 160)
ordinal_eval <- get("ordinal_eval", asNamespace("kinlik"))
helper <- file.path("tests", "testthat", "helper-ordinal.R")
if (!file.exists(helper)) stop("run from the package's top directory (", helper, " not found)")
source(helper)

kern <- function(a) list(matrix(c(1, a, a, 1), 2), matrix(1, 2, 2), diag(2))
sigma <- list(matrix(0.5), matrix(0.2), matrix(0.3))
thr_of <- function(K) if (K == 2) list(qnorm(0.9)) else list(qnorm(c(0.4, 0.7, 0.9)))

# Twin pairs with liabilities drawn from the model; with covariates, groups
# of MZ and DZ pairs with x = (1, x1, x2) per twin; without, the distinct
# (y1, y2) patterns of each zygosity with their counts.
twins <- function(n, K, covariates, seed = 1) {
  set.seed(seed)
  nz <- c(mz = round(0.4 * n), dz = n - round(0.4 * n))
  beta <- c(0, 0.3, -0.2)
  groups <- list(); k <- 0L
  for (z in names(nz)) {
    a <- if (z == "mz") 1 else 0.5
    r <- a * 0.5 + 0.2
    nn <- nz[[z]]
    x <- rbind(1, matrix(rnorm(2 * 2 * nn), 2))
    mu <- if (covariates) drop(crossprod(beta, x)) else numeric(2 * nn)
    z1 <- rnorm(nn); z2 <- r * z1 + sqrt(1 - r^2) * rnorm(nn)
    l <- rbind(z1, z2) + matrix(mu, 2)
    y <- matrix(findInterval(l, thr_of(K)[[1]]) + 1L, 2)
    if (covariates) {
      groups[[z]] <- list(y = y, x = x, trait = c(1L, 1L), kern = kern(a), cluster = k + seq_len(nn))
    } else {
      key <- paste(y[1, ], y[2, ])
      tab <- table(key)
      u <- do.call(rbind, strsplit(names(tab), " "))
      groups[[z]] <- list(y = matrix(as.integer(t(u)), 2), x = matrix(0, 0, 2 * length(tab)),
                          trait = c(1L, 1L), kern = kern(a),
                          cluster = k + seq_along(tab), w = as.numeric(tab))
    }
    k <- k + length(groups[[z]]$cluster)
  }
  list(groups = unname(groups), beta = if (covariates) beta else numeric(0), nclusters = k)
}

# The first `n` pairs of each group, as the reference sees them.
head_groups <- function(groups, n)
  lapply(groups, function(g) {
    c <- min(n, ncol(g$y)); m <- nrow(g$y)
    g$y <- g$y[, seq_len(c), drop = FALSE]
    g$x <- g$x[, seq_len(m * c), drop = FALSE]
    g$cluster <- g$cluster[seq_len(c)]
    if (!is.null(g$w)) g$w <- g$w[seq_len(c)]
    g
  })

# Shortest of `reps` runs, as the one least disturbed by other work on a
# shared machine (here the same run varies by half from one minute to the
# next); `inner` evaluations per run below the clock's resolution.
best <- function(f, reps = 7, inner = 1)
  min(replicate(reps, system.time(for (i in seq_len(inner)) f())[["elapsed"]])) / inner

rows <- list()
for (K in c(2, 4)) for (cov in c(TRUE, FALSE)) for (n in c(20000, 200000)) {
  d <- twins(n, K, cov)
  thr <- thr_of(K)
  npat <- sum(vapply(d$groups, function(g) ncol(g$y), 0))
  inner <- if (cov) 1 else 2000
  for (what in 0:2) {
    f <- function() ordinal_eval(d$groups, d$beta, sigma, thr, what, d$nclusters)
    t <- best(f, reps = 15, inner = inner)
    rows[[length(rows) + 1L]] <- data.frame(
      pairs = n, categories = K, covariates = cov, columns = npat, what = what,
      engine_ms = 1000 * t, stringsAsFactors = FALSE)
  }
  # the reference on 400 pairs (200 MZ, 200 DZ) of the with-covariates data,
  # or on all patterns of the grouped data, against the engine on the same
  sub <- head_groups(d$groups, 200)
  tr <- best(function() ord_loglik_R(sub, d$beta, sigma, thr), reps = 1)
  e <- ordinal_eval(sub, d$beta, sigma, thr, 0L)$loglik
  r <- ord_loglik_R(sub, d$beta, sigma, thr)
  ncl <- sum(vapply(sub, function(g) if (is.null(g$w)) ncol(g$y) else sum(g$w), 0))
  ref_ms <- if (cov) 1000 * tr * n / ncl else 1000 * tr
  k <- length(rows) - 0:2
  for (i in k) {
    rows[[i]]$reference_ms <- if (rows[[i]]$what == 0) ref_ms else NA
    rows[[i]]$rel_diff <- if (rows[[i]]$what == 0) abs(e - r) / abs(r) else NA
  }
}
tab <- do.call(rbind, rows)
tab$speedup <- ifelse(is.na(tab$reference_ms), "", sprintf("%.0fx", tab$reference_ms / tab$engine_ms))
tab$engine_ms <- signif(tab$engine_ms, 3)
tab$reference_ms <- ifelse(is.na(tab$reference_ms), "", format(signif(tab$reference_ms, 3)))
tab$rel_diff <- ifelse(is.na(tab$rel_diff), "", sprintf("%.1e", tab$rel_diff))
cat(sprintf("kinlik %s, %s, %s, %d cores (%s), %s\n", utils::packageVersion("kinlik"),
            R.version.string, Sys.info()[["machine"]], parallel::detectCores(),
            tryCatch(sub(".*: *", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                     error = function(e) "cpu unknown"),
            format(Sys.time(), tz = "UTC", usetz = TRUE)))
cat("reference_ms: the plain-R reference, timed on 400 pairs and scaled to all pairs (with\n",
    "covariates) or on all distinct patterns (without); rel_diff: |engine - reference| / |reference|\n",
    "of the log-likelihood on that subset\n", sep = "")
print(tab, row.names = FALSE, right = FALSE)
