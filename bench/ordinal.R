# Binary ACE twin models fitted by kinFit() against OpenMx's ordinal FIML
# model of the same structure (A and C free, E = 1 - A - C, one threshold
# shared by both twins; with a covariate, its slope on the liability as a
# definition variable), on simulated pairs (40% MZ; A = 0.5, C = 0.2,
# E = 0.3; prevalence about 15%).  Without covariates kinFit() merges the
# pairs into their distinct patterns; with a pair-level covariate of 40
# values (age in years) pairs merge only where both coincide; with a
# continuous one of each twin's own (a score) every pair is its own pattern.
# OpenMx, too, evaluates rows with equal values and definition variables
# once.  Times are the whole fit from the data frame, the shortest of
# `reps` runs (OpenMx's fits with the continuous covariate once).  Prints
# one table, with the ratio OpenMx / kinlik and the difference in
# log-likelihood.
#
#   R_LIBS=<library with kinlik> Rscript bench/ordinal.R
suppressPackageStartupMessages(library(kinlik))
have_omx <- requireNamespace("OpenMx", quietly = TRUE)
if (have_omx) suppressPackageStartupMessages(library(OpenMx))
options(width = 160)

sim_pairs <- function(n, seed = 1) {
  set.seed(seed)
  nmz <- round(0.4 * n)
  zyg <- rep(c("MZ", "DZ"), c(nmz, n - nmz))
  r <- ifelse(zyg == "MZ", 0.7, 0.45)
  age <- sample(20:59, n, replace = TRUE)
  agez <- (age - 40) / 10
  s1 <- rnorm(n); s2 <- rnorm(n)
  z1 <- rnorm(n); z2 <- r * z1 + sqrt(1 - r^2) * rnorm(n)
  l1 <- 0.3 * agez + 0.3 * s1 + z1; l2 <- 0.3 * agez + 0.3 * s2 + z2
  t <- 1.05
  data.frame(pair = rep(seq_len(n), each = 2), zyg = rep(zyg, each = 2),
             agez = rep(agez, each = 2), score = as.vector(rbind(s1, s2)),
             case = as.vector(rbind(l1 > t, l2 > t)))
}

# cov: "none", "age" (pair-level, 40 values) or "score" (continuous, each twin's own)
kin <- function(d, cov) {
  f <- switch(cov, none = case ~ 1, age = case ~ agez, score = case ~ score)
  kinFit(f, data = d, id = "pair", zygosity = "zyg")
}

omx <- function(d, cov) {
  w <- data.frame(zygo = d$zyg[c(TRUE, FALSE)], agez = d$agez[c(TRUE, FALSE)],
                  s1 = d$score[c(TRUE, FALSE)], s2 = d$score[c(FALSE, TRUE)],
                  y1 = mxFactor(as.integer(d$case[c(TRUE, FALSE)]), levels = 0:1),
                  y2 = mxFactor(as.integer(d$case[c(FALSE, TRUE)]), levels = 0:1))
  defs <- switch(cov, none = NULL, age = "agez", score = c("s1", "s2"))
  sel <- c("y1", "y2")
  top <- mxModel("top",
    mxMatrix("Full", 1, 1, TRUE, 0.3, lbound = 0, labels = "vA", name = "A"),
    mxMatrix("Full", 1, 1, TRUE, 0.2, lbound = 0, labels = "vC", name = "C"),
    mxAlgebra(1 - A - C, name = "E"),
    mxAlgebra(rbind(cbind(A + C + E, A + C), cbind(A + C, A + C + E)), name = "expMZ"),
    mxAlgebra(rbind(cbind(A + C + E, 0.5 %x% A + C), cbind(0.5 %x% A + C, A + C + E)),
              name = "expDZ"),
    mxMatrix("Full", 1, 2, TRUE, 1, labels = c("t1", "t1"), name = "thr",
             dimnames = list(NULL, sel)),
    mxMatrix("Full", 1, 1, cov != "none", 0, labels = "beta", name = "b"))
  grp <- function(z) {
    parts <- list(mxData(w[w$zygo == z, c(sel, defs)], type = "raw"))
    parts <- c(parts, if (cov != "none") list(
      mxMatrix("Full", 1, 2, FALSE, labels = c(paste0("data.", defs[1]), if (cov == "score")
        "data.s2" else paste0("data.", defs[1])), name = "x"),
      mxAlgebra(top.b %x% x, name = "mu")) else
      list(mxMatrix("Full", 1, 2, FALSE, 0, name = "mu")))
    do.call(mxModel, c(list(z), parts, list(
      mxExpectationNormal(paste0("top.exp", z), "mu", thresholds = "top.thr", dimnames = sel),
      mxFitFunctionML())))
  }
  m <- mxModel("ace", top, grp("MZ"), grp("DZ"), mxFitFunctionMultigroup(c("MZ", "DZ")))
  r <- mxRun(m, silent = TRUE, suppressWarnings = TRUE)
  -0.5 * r$output$Minus2LogLikelihood
}

best <- function(f, reps) {
  val <- NULL
  t <- min(replicate(reps, system.time(val <<- f())[["elapsed"]]))
  list(time = t, value = val)
}

rows <- list()
add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
for (n in c(20000, 200000)) for (cov in c("none", "age", "score")) {
  d <- sim_pairs(n)
  label <- sprintf("%s pairs, %s", format(n, big.mark = ",", scientific = FALSE),
                   switch(cov, none = "no covariate", age = "age (40 values)",
                          score = "a continuous covariate"))
  k <- best(function() kin(d, cov), if (n > 20000) 3 else 5)
  patterns <- sum(vapply(k$value$pack$ogroups, function(g) ncol(g$y), 1L))
  o <- if (have_omx && n == 20000) best(function() omx(d, cov), if (cov == "score") 1 else 3)
  add(data = label, patterns = patterns, kinlik_s = k$time,
      openmx_s = if (is.null(o)) NA else o$time,
      ratio = if (is.null(o)) NA else o$time / k$time,
      loglik_kinlik = k$value$loglik,
      loglik_diff = if (is.null(o)) NA else k$value$loglik - o$value)
}
tab <- do.call(rbind, rows)
cat(sprintf("kinlik binary ACE fits, %s UTC, %s, %d cores, BLAS %s%s\n",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), R.version.string,
            parallel::detectCores(), basename(extSoftVersion()[["BLAS"]]),
            if (have_omx) sprintf(", OpenMx %s", packageVersion("OpenMx")) else ", OpenMx not installed"))
print(tab, row.names = FALSE, digits = 4)
cat("goals: 20,000 pairs >= 50x faster than OpenMx; 200,000 pairs under 2 s\n")
