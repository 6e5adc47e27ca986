# One genomic relationship matrix (GREML): kinlik's relationship-matrix
# route against gaston's AI-REML (lmm.aireml) on the same data, in one run:
#  - the REML fit from the matrix (kinData(), whose check is the band
#    reduction, and the Newton fit on the restricted likelihood) against
#    lmm.aireml(y, X, K), with the relative difference of the estimates;
#  - the ML fit from the formula, and kinModels(AE, E) from the formula
#    (two fits on one reduction) against it;
#  - two traits on the matrix against one, with the log-likelihood of the
#    two-trait fit against the dense route's at the same estimates.
# G = Z Z' / m from m = 5,000 simulated markers (allele frequencies from a
# uniform on (0.05, 0.5), standardised): singular for n > 5,000.  The
# matrices are kept in a cache directory, since forming them costs more than
# the fits with the reference BLAS.
#
#   R_LIBS=<library with kinlik> Rscript bench/grm.R [n ...]     default 2000 5000 10000
#   KINLIK_BENCH_CACHE=<dir> (default: tempdir() of the session)
# With OpenBLAS loaded for the process, e.g.
#   R_LD_LIBRARY_PATH=<dir of OpenBLAS's libblas.so.3>:/usr/lib/R/lib \
#     OPENBLAS_NUM_THREADS=4 Rscript bench/grm.R
suppressMessages(library(kinlik))
if (!requireNamespace("gaston", quietly = TRUE)) stop("bench/grm.R compares with gaston")
args <- commandArgs(trailingOnly = TRUE)
ns <- if (length(args)) as.integer(args) else c(2000L, 5000L, 10000L)
m <- 5000L
cache <- Sys.getenv("KINLIK_BENCH_CACHE", tempdir())
dir.create(cache, showWarnings = FALSE, recursive = TRUE)

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# The relationship matrix and the standardised markers' effects on two traits.
grm_data <- function(n) {
  file <- file.path(cache, sprintf("grm-%d-%d.rds", n, m))
  if (file.exists(file)) return(readRDS(file))
  set.seed(n)
  f <- stats::runif(m, 0.05, 0.5)
  Z <- matrix(stats::rbinom(n * m, 2, rep(f, each = n)), n, m)
  Z <- scale(Z)
  G <- tcrossprod(Z) / m
  ids <- sprintf("p%05d", seq_len(n))
  dimnames(G) <- list(ids, ids)
  # genetic values with covariance SA (x) G: Z u / sqrt(m), u ~ N(0, SA)
  SA <- matrix(c(0.5, 0.2, 0.2, 0.4), 2); SE <- matrix(c(0.5, 0.1, 0.1, 0.6), 2)
  U <- matrix(stats::rnorm(m * 2), m) %*% chol(SA)
  E <- matrix(stats::rnorm(n * 2), n) %*% chol(SE)
  x <- stats::rnorm(n)
  Y <- Z %*% U / sqrt(m) + E + cbind(1 + 0.5 * x, 2 - 0.3 * x)
  out <- list(G = G, d = data.frame(fam = 1L, id = ids, x = x, y1 = Y[, 1], y2 = Y[, 2]))
  saveRDS(out, file)
  out
}

rows <- list()
for (n in ns) {
  gd <- grm_data(n)
  G <- gd$G; d <- gd$d
  kinlik:::relationship_cache_clear()
  gc()
  # REML from the matrix: the check's reduction, the rotation, the fit
  t_reml <- elapsed({
    kd <- kinData(y1 ~ x, data = d, id = "fam", relationship = G, person = "id",
                  components = c("A", "E"))
    reml <- kinlik:::band_reml_fit(kinlik:::pack_data(kd))
  })
  # one ML fit from the formula, against kinModels() of AE and E from it
  kinlik:::relationship_cache_clear()
  t_ml <- elapsed(ml <- kinFit(y1 ~ x, data = d, id = "fam", relationship = G, person = "id",
                               components = c("A", "E")))
  kinlik:::relationship_cache_clear()
  t_models <- elapsed(mods <- kinModels(y1 ~ x, data = d, id = "fam", relationship = G,
                                        person = "id", models = c("AE", "E"), ci = "none"))
  t_gaston <- elapsed(ga <- gaston::lmm.aireml(d$y1, X = cbind(1, d$x), K = G, verbose = FALSE,
                                               eps = 1e-9))
  est <- c(reml$sigma[[1]], reml$sigma[[2]])
  rdiff <- max(abs(est / c(ga$tau, ga$sigma2) - 1))
  r <- data.frame(n = n, `kinlik REML` = t_reml, `gaston AI-REML` = t_gaston,
                  `gaston / kinlik` = t_gaston / t_reml, `REML rel. diff` = rdiff,
                  `ML fit` = t_ml, `kinModels(AE, E)` = t_models,
                  `models / fit` = t_models / t_ml, check.names = FALSE)
  if (n <= 2000L) {
    # two traits: kinData and the fit, against the same for one trait
    kinlik:::relationship_cache_clear()
    t_one <- elapsed(kinFit(y1 ~ x, data = d, id = "fam", relationship = G, person = "id",
                            components = c("A", "E")))
    kinlik:::relationship_cache_clear()
    t_two <- elapsed({
      kd2 <- kinData(cbind(y1, y2) ~ x, data = d, id = "fam", relationship = G, person = "id",
                     components = c("A", "E"))
      two <- kinFit(kd2)
    })
    dense <- kinlik:::pack_data(kd2, rotate = FALSE)
    lay <- two$layout
    ll_dense <- kinlik:::packed_eval(dense$groups, kinlik:::lay_beta(two$coefficients, lay),
                                     unname(kinlik:::lay_sigma(two$coefficients, lay)), 0L)$loglik
    r$`two traits / one` <- t_two / t_one
    r$`two-trait logLik rel. diff to dense` <- abs(two$loglik - ll_dense) / abs(ll_dense)
  }
  print(r, digits = 3, row.names = FALSE)
  rows[[length(rows) + 1L]] <- r
  rm(kd, G, gd); gc()
}
cat(sprintf("\n%s; %s; R %s; BLAS %s; kinlik kernels: %s; %d cores\n", format(Sys.time(), "%Y-%m-%d"),
            utils::sessionInfo()$running, getRversion(), extSoftVersion()[["BLAS"]],
            kinlik:::kernel_choice()$kernels, parallel::detectCores()))
all <- Reduce(function(a, b) merge(a, b, all = TRUE, sort = FALSE), rows)
print(all, digits = 3, row.names = FALSE)
