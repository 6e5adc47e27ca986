# Sex limitation and moderation on simulated twin pairs against the same
# models written in OpenMx, in one run: a general sex-limitation ACE fit of
# `pairs` pairs in the five zygosity groups (MZFF, MZMM, DZFF, DZMM, DZOS;
# age as a covariate of the means of each sex), and a moderated ACE fit
# (paths and means linear in a moderator that differs within pairs) of
# `pairs` pairs, with OpenMx's moderator a definition variable.  Then the
# moderated ACE fit of `large` pairs, kinlik alone (one core: the compiled
# evaluator runs one thread unless told otherwise).  Prints one table of
# times (median of `reps` runs of each kinlik fit, a run of a fit of
# milliseconds repeating it for about 0.2 s; one run of each OpenMx fit;
# seconds), ratios to OpenMx and the log-likelihoods.
#
#   R_LIBS=<library with kinlik> Rscript bench/groups.R [pairs] [large] [reps]
suppressPackageStartupMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
npairs <- if (length(args) >= 1L) as.integer(args[1L]) else 20000L
large <- if (length(args) >= 2L) as.integer(args[2L]) else 200000L
reps <- if (length(args) >= 3L) as.integer(args[3L]) else 3L
have_omx <- requireNamespace("OpenMx", quietly = TRUE)

# Median over n runs; a run of a call that takes milliseconds repeats it
# until the run lasts about 0.2 s (the clock ticks in milliseconds) and
# gives the time per call.
timed <- function(f, n = reps) {
  out <- NULL
  first <- system.time(out <- f())[["elapsed"]]
  k <- if (first < 0.05) max(1L, ceiling(0.2 / max(first, 0.001))) else 1L
  t <- vapply(seq_len(n), function(i)
    system.time(for (j in seq_len(k)) out <<- f())[["elapsed"]] / k, 0)
  list(time = median(t), value = out)
}
rows <- list()
add <- function(what, pairs, r, ll, ref = NA_real_)
  rows[[length(rows) + 1L]] <<- data.frame(fit = what, pairs = pairs, seconds = r$time,
                                           loglik = ll, ratio = ref / r$time)

# ---------------------------------------------------------------------------
# Sex limitation: A, C, E of each sex, rg = 0.6 between the sexes, C shared
# fully by opposite-sex twins; means 21 + 0.02 age (women), 21.3 + 0.02 age
# (men); one row per pair.  The OpenMx model is that of the tests
# (tests/testthat/helper-groups.R).
sim_sexlim <- function(n, seed) {
  set.seed(seed)
  z <- rep(c("MZFF", "MZMM", "DZFF", "DZMM", "DZOS"), length.out = n)
  s1 <- ifelse(z %in% c("MZMM", "DZMM"), "male", "female")
  s2 <- ifelse(z %in% c("MZFF", "DZFF"), "female", "male")
  v <- list(female = c(A = 0.5, C = 0.1, E = 0.3), male = c(A = 0.35, C = 0.05, E = 0.25))
  rg <- 0.6
  age <- round(runif(n, 18, 60))
  g1 <- rnorm(n); g2 <- rnorm(n)
  mz <- substr(z, 1, 2) == "MZ"
  r <- ifelse(mz, 1, ifelse(z == "DZOS", 0.5 * rg, 0.5))
  a1 <- g1; a2 <- r * g1 + sqrt(1 - r^2) * g2
  cc <- rnorm(n)
  y <- function(s, a) {
    p <- t(vapply(s, function(x) sqrt(v[[x]]), numeric(3)))
    mu <- ifelse(s == "female", 21, 21.3) + 0.02 * age
    mu + p[, "A"] * a + p[, "C"] * cc + p[, "E"] * rnorm(n)
  }
  data.frame(fam = seq_len(n), zygosity = z, age = age,
             sex1 = factor(s1, c("female", "male")), sex2 = factor(s2, c("female", "male")),
             bmi1 = y(s1, a1), bmi2 = y(s2, a2))
}

# Moderation: paths a + b m with (a, b) = (0.7, 0.2) for A, (0.3, -0.1) for
# C, (0.5, 0.1) for E; means 1 + 0.3 m; m of the twins correlated 0.5.  The
# simulation and the OpenMx models are those of the tests.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
for (h in c("helper-groups.R", "helper-moderation.R"))
  source(file.path(here, "..", "tests", "testthat", h))
ab <- list(a = c(A = 0.7, C = 0.3, E = 0.5), b = c(A = 0.2, C = -0.1, E = 0.1))
omx_start <- c(aA = 0.7, bA = 0.2, aC = 0.3, bC = -0.1, aE = 0.5, bE = 0.1, b0 = 1, b1 = 0.3)

if (have_omx) OpenMx::mxOption(NULL, "Default optimizer", "SLSQP")

d <- sim_sexlim(npairs, 1)
kd <- kinData(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = c("MZFF", "MZMM"),
              dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE, group = "sex")
sl <- timed(function() kinFit(kd))
sle <- timed(function() kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity",
                               mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"),
                               wide = TRUE, group = "sex"))
om <- if (have_omx) timed(function() omx_sexlim(d, "general"), 1L)
omt <- if (have_omx) om$time else NA_real_
add("kinlik general sex limitation (kinData given)", npairs, sl, sl$value$loglik, omt)
add("kinlik general sex limitation (from the data frame)", npairs, sle, sle$value$loglik, omt)
if (have_omx) add("OpenMx general sex limitation", npairs, om, -0.5 * om$value$output$minimum, omt)

w <- sim_moderated(npairs, ab$a, ab$b, seed = 2)
mkd <- kinData(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
mf <- timed(function() kinFit(mkd))
mfe <- timed(function() kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE,
                               moderator = ~ m))
mo <- if (have_omx) timed(function() omx_moderated(w, omx_start), 1L)
mot <- if (have_omx) mo$time else NA_real_
add("kinlik moderated ACE (kinData given)", npairs, mf, mf$value$loglik, mot)
add("kinlik moderated ACE (from the data frame)", npairs, mfe, mfe$value$loglik, mot)
if (have_omx) add("OpenMx moderated ACE (definition variable)", npairs, mo,
                  -0.5 * mo$value$output$minimum, mot)

if (large > 0L) {
  wl <- sim_moderated(large, ab$a, ab$b, seed = 3)
  lkd <- kinData(y ~ m, data = wl, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  mlk <- timed(function() kinFit(lkd))
  ml <- timed(function() kinFit(y ~ m, data = wl, id = "pair", zygosity = "zygosity", wide = TRUE,
                                moderator = ~ m))
  add("kinlik moderated ACE (kinData given)", large, mlk, mlk$value$loglik)
  add("kinlik moderated ACE (from the data frame)", large, ml, ml$value$loglik)
}

cat(sprintf("%s; %s; R %s; BLAS %s\n", format(Sys.Date()), utils::sessionInfo()$running,
            paste(R.version$major, R.version$minor, sep = "."), extSoftVersion()[["BLAS"]]))
out <- do.call(rbind, rows)
names(out)[names(out) == "ratio"] <- "OpenMx / this"
print(out, digits = 4, row.names = FALSE)
