# Sex limitation and moderation on simulated twin pairs against the same
# models written in OpenMx, in one run: a general sex-limitation ACE fit of
# `pairs` pairs in the five zygosity groups (MZFF, MZMM, DZFF, DZMM, DZOS;
# age as a covariate of the means of each sex), and a moderated ACE fit
# (paths and means linear in a moderator that differs within pairs) of
# `pairs` pairs, with OpenMx's moderator a definition variable.  Then the
# moderated ACE fit of `large` pairs, kinlik alone.  Prints one table of
# times (median of `reps` runs, seconds), ratios to OpenMx and the
# log-likelihoods.
#
#   R_LIBS=<library with kinlik> Rscript bench/groups.R [pairs] [large] [reps]
suppressPackageStartupMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
npairs <- if (length(args) >= 1L) as.integer(args[1L]) else 20000L
large <- if (length(args) >= 2L) as.integer(args[2L]) else 200000L
reps <- if (length(args) >= 3L) as.integer(args[3L]) else 3L
have_omx <- requireNamespace("OpenMx", quietly = TRUE)

timed <- function(f, n = reps) {
  out <- NULL
  t <- vapply(seq_len(n), function(i) system.time(out <<- f())[["elapsed"]], 0)
  list(time = median(t), value = out)
}
rows <- list()
add <- function(what, pairs, r, ll, ref = NA_real_)
  rows[[length(rows) + 1L]] <<- data.frame(fit = what, pairs = pairs, seconds = r$time,
                                           loglik = ll, ratio = ref / r$time)

# ---------------------------------------------------------------------------
# Sex limitation: A, C, E of each sex, rg = 0.6 between the sexes, C shared
# fully by opposite-sex twins; means 21 + 0.02 age (women), 21.3 + 0.02 age
# (men); one row per pair.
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
  data.frame(fam = seq_len(n), zygosity = z, age = age, sex1 = s1, sex2 = s2,
             bmi1 = y(s1, a1), bmi2 = y(s2, a2))
}

omx_sexlim <- function(d) {
  one <- function(nm, v, lb = 0)
    OpenMx::mxMatrix("Full", 1, 1, TRUE, v, lbound = lb, labels = paste0("p_", nm), name = nm)
  grp <- function(z, s1, s2, r) {
    V <- function(s) sprintf("a%s^2 + c%s^2 + e%s^2", s, s, s)
    cross <- if (s1 == s2) sprintf("%g * a%s^2 + c%s^2", r, s1, s1) else
      sprintf("%g * rg * a%s * a%s + c%s * c%s", r, s1, s2, s1, s2)
    B <- c(f = "Bf", m = "Bm")
    mu <- sprintf("cbind(%s[1,1] + %s[1,2] * age, %s[1,1] + %s[1,2] * age)", B[s1], B[s1], B[s2], B[s2])
    S <- sprintf("rbind(cbind(%s, %s), cbind(%s, %s))", V(s1), cross, cross, V(s2))
    OpenMx::mxModel(z, one("af", 0.7), one("cf", 0.3), one("ef", 0.5), one("am", 0.6),
      one("cm", 0.2), one("em", 0.5), one("rg", 0.5, lb = -1),
      OpenMx::mxMatrix("Full", 1, 2, TRUE, c(21, 0.02), labels = c("p_b0f", "p_b1f"), name = "Bf"),
      OpenMx::mxMatrix("Full", 1, 2, TRUE, c(21, 0.02), labels = c("p_b0m", "p_b1m"), name = "Bm"),
      OpenMx::mxData(d[d$zygosity == z, ], type = "raw"),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.age", name = "age"),
      eval(bquote(OpenMx::mxAlgebra(.(str2lang(mu)), name = "mu"))),
      eval(bquote(OpenMx::mxAlgebra(.(str2lang(S)), name = "S"))),
      OpenMx::mxExpectationNormal("S", "mu", dimnames = c("bmi1", "bmi2")),
      OpenMx::mxFitFunctionML())
  }
  gs <- list(grp("MZFF", "f", "f", 1), grp("MZMM", "m", "m", 1), grp("DZFF", "f", "f", 0.5),
             grp("DZMM", "m", "m", 0.5), grp("DZOS", "f", "m", 0.5))
  m <- OpenMx::mxModel("sexlim", gs,
                       OpenMx::mxFitFunctionMultigroup(vapply(gs, function(g) g$name, "")))
  suppressMessages(OpenMx::mxRun(m, silent = TRUE))
}

# ---------------------------------------------------------------------------
# Moderation: paths a + b m with (a, b) = (0.7, 0.2) for A, (0.3, -0.1) for
# C, (0.5, 0.1) for E; means 1 + 0.3 m; m of the twins correlated 0.5.
sim_moderated <- function(n, seed) {
  set.seed(seed)
  zyg <- rep(c("MZ", "DZ"), length.out = n)
  m1 <- rnorm(n); m2 <- 0.5 * m1 + sqrt(0.75) * rnorm(n)
  A1 <- rnorm(n); A2 <- ifelse(zyg == "MZ", A1, 0.5 * A1 + sqrt(0.75) * rnorm(n))
  C <- rnorm(n)
  y <- function(m, A) 1 + 0.3 * m + (0.7 + 0.2 * m) * A + (0.3 - 0.1 * m) * C +
    (0.5 + 0.1 * m) * rnorm(n)
  data.frame(pair = seq_len(n), zygosity = zyg, m1 = m1, m2 = m2, y1 = y(m1, A1), y2 = y(m2, A2))
}

omx_moderated <- function(w) {
  grp <- function(z) {
    r <- if (z == "MZ") 1 else 0.5
    path <- function(k, t) sprintf("(a%s + b%s * m%d)", k, k, t)
    cross <- sprintf("%g * %s * %s + %s * %s", r, path("A", 1), path("A", 2), path("C", 1), path("C", 2))
    v <- function(t) sprintf("%s^2 + %s^2 + %s^2", path("A", t), path("C", t), path("E", t))
    S <- sprintf("rbind(cbind(%s, %s), cbind(%s, %s))", v(1), cross, cross, v(2))
    one <- function(nm, v) OpenMx::mxMatrix("Full", 1, 1, TRUE, v, labels = paste0("p_", nm), name = nm)
    OpenMx::mxModel(z, OpenMx::mxData(w[w$zygosity == z, ], type = "raw"),
      one("aA", 0.7), one("bA", 0.2), one("aC", 0.3), one("bC", -0.1), one("aE", 0.5),
      one("bE", 0.1), one("b0", 1), one("b1", 0.3),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.m1", name = "m1"),
      OpenMx::mxMatrix("Full", 1, 1, FALSE, labels = "data.m2", name = "m2"),
      OpenMx::mxAlgebra(cbind(b0 + b1 * m1, b0 + b1 * m2), name = "mu"),
      eval(bquote(OpenMx::mxAlgebra(.(str2lang(S)), name = "S"))),
      OpenMx::mxExpectationNormal("S", "mu", dimnames = c("y1", "y2")),
      OpenMx::mxFitFunctionML())
  }
  m <- OpenMx::mxModel("moderated", grp("MZ"), grp("DZ"),
                       OpenMx::mxFitFunctionMultigroup(c("MZ", "DZ")))
  suppressMessages(OpenMx::mxRun(m, silent = TRUE))
}

if (have_omx) OpenMx::mxOption(NULL, "Default optimizer", "SLSQP")

d <- sim_sexlim(npairs, 1)
kd <- kinData(bmi ~ age, data = d, id = "fam", zygosity = "zygosity", mz = c("MZFF", "MZMM"),
              dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE, group = "sex")
sl <- timed(function() kinFit(kd))
sle <- timed(function() kinFit(bmi ~ age, data = d, id = "fam", zygosity = "zygosity",
                               mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"),
                               wide = TRUE, group = "sex"))
om <- if (have_omx) timed(function() omx_sexlim(d), 1L)
omt <- if (have_omx) om$time else NA_real_
add("kinlik general sex limitation (kinData given)", npairs, sl, sl$value$loglik, omt)
add("kinlik general sex limitation (from the data frame)", npairs, sle, sle$value$loglik, omt)
if (have_omx) add("OpenMx general sex limitation", npairs, om, -0.5 * om$value$output$minimum, omt)

w <- sim_moderated(npairs, 2)
mkd <- kinData(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
mf <- timed(function() kinFit(mkd))
mfe <- timed(function() kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE,
                               moderator = ~ m), 1L)
mo <- if (have_omx) timed(function() omx_moderated(w), 1L)
mot <- if (have_omx) mo$time else NA_real_
add("kinlik moderated ACE (kinData given)", npairs, mf, mf$value$loglik, mot)
add("kinlik moderated ACE (from the data frame)", npairs, mfe, mfe$value$loglik, mot)
if (have_omx) add("OpenMx moderated ACE (definition variable)", npairs, mo,
                  -0.5 * mo$value$output$minimum, mot)

if (large > 0L) {
  wl <- sim_moderated(large, 3)
  ml <- timed(function() kinFit(y ~ m, data = wl, id = "pair", zygosity = "zygosity", wide = TRUE,
                                moderator = ~ m), 1L)
  add("kinlik moderated ACE (from the data frame)", large, ml, ml$value$loglik)
}

cat(sprintf("%s; %s; R %s; BLAS %s\n", format(Sys.Date()), utils::sessionInfo()$running,
            paste(R.version$major, R.version$minor, sep = "."), extSoftVersion()[["BLAS"]]))
out <- do.call(rbind, rows)
names(out)[names(out) == "ratio"] <- "OpenMx / this"
print(out, digits = 4, row.names = FALSE)
