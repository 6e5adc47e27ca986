# End to end, from the data frame to the answer: kinData() and kinFit() of
# the random-intercept (C + E) and ACE models on simulated twin pairs (10% of
# trait values missing, one covariate) against lme4's lmer() and OpenMx's
# ACE model on the same data, all measured in this run, and summary() of
# the ACE fit with its profile intervals.  Prints one table of times and
# ratios, and the log-likelihoods side by side.  Each kinlik time is the
# shortest of `reps` runs (default 3; the clock of a shared machine only
# adds), the rivals are run once.
#
#   Rscript bench/e2e.R [pairs ...]        default: 20000 200000
#   Rscript bench/e2e.R --memory 500000     peak resident memory of a fit
suppressMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)

# Peak resident memory of this process, from the kernel's high-water mark.
peak_mb <- function() {
  st <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", st, value = TRUE))) / 1024
}

sim <- function(pairs, seed = 11) {
  tw <- simTwins(nMZ = pairs %/% 2, nDZ = pairs - pairs %/% 2, A = 0.5, C = 0.2, E = 0.3,
                 intercept = 1, slope = 0.5, seed = seed)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  set.seed(seed + 1)
  tw$y[sample(nrow(tw), round(0.1 * nrow(tw)))] <- NA
  if (!is.null(old)) assign(".Random.seed", old, globalenv())
  tw
}

if (length(args) && args[1L] == "--memory") {
  pairs <- as.numeric(args[2L])
  tw <- sim(pairs)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  cat(sprintf("pairs %d: ACE fit, log-likelihood %.6f, peak resident memory %.0f MB\n",
              as.integer(pairs), fit$loglik, peak_mb()))
  quit(save = "no")
}

pairs_list <- if (length(args)) as.numeric(args) else c(20000, 200000)
reps <- as.integer(Sys.getenv("KINLIK_BENCH_REPS", "3"))
have_lme4 <- requireNamespace("lme4", quietly = TRUE)
have_mx <- requireNamespace("OpenMx", quietly = TRUE)

elapsed <- function(expr) {
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

# OpenMx's ACE model written as twin researchers do: one row per pair, MZ
# and DZ groups, Cholesky paths a, c, e, the covariate as a definition
# variable in the means.
mx_ace <- function(tw) {
  mx <- asNamespace("OpenMx")
  w <- reshape(tw[c("pair", "twin", "zygosity", "x", "y")], idvar = c("pair", "zygosity"),
               timevar = "twin", direction = "wide", sep = "")
  w$x1[is.na(w$x1)] <- 0; w$x2[is.na(w$x2)] <- 0   # definition variables may not be NA
  sv <- sqrt(stats::var(tw$y, na.rm = TRUE) / 3)
  top <- list(
    mx$mxMatrix("Lower", 1, 1, TRUE, sv, name = "a"),
    mx$mxMatrix("Lower", 1, 1, TRUE, sv, name = "c"),
    mx$mxMatrix("Lower", 1, 1, TRUE, sv, name = "e"),
    mx$mxAlgebra(a %*% t(a), name = "A"), mx$mxAlgebra(c %*% t(c), name = "C"),
    mx$mxAlgebra(e %*% t(e), name = "E"),
    mx$mxMatrix("Full", 1, 1, TRUE, mean(tw$y, na.rm = TRUE), labels = "mu", name = "b0"),
    mx$mxMatrix("Full", 1, 1, TRUE, 0, labels = "beta", name = "b1"),
    mx$mxMatrix("Unit", 1, 2, name = "U"),
    mx$mxAlgebra(rbind(cbind(A + C + E, A + C), cbind(A + C, A + C + E)), name = "covMZ"),
    mx$mxAlgebra(rbind(cbind(A + C + E, 0.5 %x% A + C), cbind(0.5 %x% A + C, A + C + E)),
                 name = "covDZ"))
  group <- function(name, d, cov) {
    mx$mxModel(name, mx$mxData(d[c("y1", "y2", "x1", "x2")], type = "raw"),
               mx$mxMatrix("Full", 1, 2, FALSE, labels = c("data.x1", "data.x2"), name = "X"),
               mx$mxAlgebra(ACE.b0 %x% ACE.U + ACE.b1 %x% X, name = "mean"),
               mx$mxExpectationNormal(paste0("ACE.", cov), "mean", dimnames = c("y1", "y2")),
               mx$mxFitFunctionML())
  }
  model <- do.call(mx$mxModel, c(list("ACE"), top,
                                  list(group("MZ", w[w$zygosity == "MZ", ], "covMZ"),
                                       group("DZ", w[w$zygosity == "DZ", ], "covDZ"),
                                       mx$mxFitFunctionMultigroup(c("MZ", "DZ")))))
  fit <- mx$mxRun(model, silent = TRUE, suppressWarnings = TRUE)
  -fit$output$minimum / 2   # OpenMx reports -2 log-likelihood, 2 pi included
}

rows <- list()
for (pairs in pairs_list) {
  tw <- sim(pairs)
  best <- function(f) min(vapply(seq_len(reps), function(i) elapsed(f()), 0))
  t_prep <- best(function() kd <<- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity"))
  t_ace <- best(function() ace <<- kinFit(kd))
  t_ace_all <- best(function() ace2 <<- kinFit(y ~ x, data = tw, id = "pair",
                                               zygosity = "zygosity"))
  t_ce <- best(function() ce <<- kinFit(y ~ x, data = tw, id = "pair", components = c("C", "E")))
  t_sum <- best(function() s <<- summary(ace2, ci = "profile"))
  r <- data.frame(pairs = pairs, kinData = t_prep, `fit ACE` = t_ace, `ACE end to end` = t_ace_all,
                  `CE end to end` = t_ce, `summary (profile)` = t_sum, check.names = FALSE)
  if (have_lme4) {
    t_lmer <- elapsed(lm4 <- lme4::lmer(y ~ x + (1 | pair), data = tw, REML = FALSE))
    r$lmer <- t_lmer
    r$`lmer / CE` <- t_lmer / t_ce
    r$`lmer / ACE` <- t_lmer / t_ace_all
    r$`logLik rel. diff CE vs lmer` <- abs(ce$loglik - as.numeric(logLik(lm4))) / abs(ce$loglik)
  }
  if (have_mx) {
    t_mx <- elapsed(mxll <- mx_ace(tw))
    r$OpenMx <- t_mx
    r$`OpenMx / ACE` <- t_mx / t_ace_all
    r$`logLik rel. diff ACE vs OpenMx` <- abs(ace2$loglik - mxll) / abs(ace2$loglik)
  }
  r$`prep / fit` <- t_prep / t_ace
  rows[[length(rows) + 1L]] <- r
  print(r, digits = 3)
}
cat(sprintf("\n%s; %s; R %s; BLAS %s\n", format(Sys.time(), "%Y-%m-%d"),
            utils::sessionInfo()$running, getRversion(), extSoftVersion()[["BLAS"]]))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
