# The joint two-trait ACE fit on 20,000 simulated twin pairs (5% of values
# missing, one covariate) against the single-trait fit of one of its traits
# and against OpenMx's joint bivariate ACE Cholesky model on the same data,
# in one run.  Prints one table of times (median of `reps` runs, seconds) and
# ratios to the joint fit, and the log-likelihoods.
#
#   R_LIBS=<library with kinlik> Rscript bench/multi.R [pairs] [reps]
suppressPackageStartupMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
npairs <- if (length(args) >= 1L) as.integer(args[1L]) else 20000L
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 3L

tw <- simTwins(nMZ = npairs / 2, nDZ = npairs / 2, A = matrix(c(0.5, 0.2, 0.2, 0.4), 2),
               C = matrix(c(0.2, 0.05, 0.05, 0.2), 2), E = matrix(c(0.3, 0.1, 0.1, 0.4), 2),
               intercept = c(1, 2), slope = c(0.5, -0.3), seed = 1)
set.seed(2)
tw$y1[sample(nrow(tw), nrow(tw) %/% 20)] <- NA
tw$y2[sample(nrow(tw), nrow(tw) %/% 20)] <- NA

timed <- function(f) {
  out <- NULL
  t <- vapply(seq_len(reps), function(i) system.time(out <<- f())[["elapsed"]], 0)
  list(time = median(t), value = out)
}
rows <- list()
add <- function(what, r, ll)
  rows[[length(rows) + 1L]] <<- data.frame(fit = what, seconds = r$time, loglik = ll)

kd2 <- kinData(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity")
kd1 <- kinData(y1 ~ x, data = tw, id = "pair", zygosity = "zygosity")
joint <- timed(function() kinFit(kd2))
add("kinlik joint, two traits (kinData given)", joint, joint$value$loglik)
e2e <- timed(function() kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair",
                               zygosity = "zygosity"))
add("kinlik joint, two traits (from the data frame)", e2e, e2e$value$loglik)
one <- timed(function() kinFit(kd1))
add("kinlik one trait (y1, kinData given)", one, one$value$loglik)
ts <- timed(function() kinFit(kd2, method = "two-step"))
add("kinlik two-step, two traits", ts, ts$value$loglik)

# the same pairs with no shared environment: the free maximum of C is
# indefinite and the fit goes on in the Cholesky factors
tw0 <- simTwins(nMZ = npairs / 2, nDZ = npairs / 2, A = matrix(c(0.5, 0.2, 0.2, 0.4), 2),
                C = diag(0, 2), E = matrix(c(0.5, 0.1, 0.1, 0.6), 2),
                intercept = c(1, 2), slope = c(0.5, -0.3), seed = 3)
kd0 <- kinData(cbind(y1, y2) ~ x, data = tw0, id = "pair", zygosity = "zygosity")
b0 <- timed(function() kinFit(kd0))
add(sprintf("kinlik joint, two traits, C = 0 (route: %s)", b0$value$route), b0, b0$value$loglik)
# three traits: the third a mix of the first two and noise
tw$y3 <- 0.5 * tw$y1 - 0.3 * tw$y2 + rnorm(nrow(tw))
kd3 <- kinData(cbind(y1, y2, y3) ~ x, data = tw, id = "pair", zygosity = "zygosity")
b3 <- timed(function() kinFit(kd3))
add(sprintf("kinlik joint, three traits (route: %s)", b3$value$route), b3, b3$value$loglik)

if (requireNamespace("OpenMx", quietly = TRUE)) {
  suppressPackageStartupMessages(library(OpenMx))
  mxOption(key = "Number of Threads", value = 1L)
  t1 <- tw[tw$twin == 1, ]; t2 <- tw[tw$twin == 2, ]
  wide <- data.frame(zyg = t1$zygosity, y11 = t1$y1, y21 = t1$y2, y12 = t2$y1, y22 = t2$y2,
                     x1 = t1$x, x2 = t2$x)
  sel <- c("y11", "y21", "y12", "y22")
  S0 <- cov(tw[c("y1", "y2")], use = "complete.obs")
  st <- t(chol(S0 / 3))
  lab <- function(x) ifelse(lower.tri(diag(2), diag = TRUE), paste0(x, c("11", "21", "", "22")), NA)
  path <- function(x) mxMatrix("Lower", 2, 2, free = TRUE, values = st, labels = lab(x), name = x)
  pars <- list(path("a"), path("c"), path("e"),
               mxAlgebra(a %*% t(a), name = "A"), mxAlgebra(c %*% t(c), name = "C"),
               mxAlgebra(e %*% t(e), name = "E"), mxAlgebra(A + C + E, name = "V"),
               mxMatrix("Full", 1, 4, free = TRUE, values = c(1, 2, 1, 2),
                        labels = c("m1", "m2", "m1", "m2"), name = "M0"),
               mxMatrix("Full", 1, 4, free = TRUE, values = 0,
                        labels = c("b1", "b2", "b1", "b2"), name = "B"),
               mxMatrix("Full", 1, 4, free = FALSE, labels = c("data.x1", "data.x1",
                                                               "data.x2", "data.x2"), name = "X"),
               mxAlgebra(M0 + B * X, name = "M"),
               mxMatrix("Full", 1, 1, free = FALSE, values = 0.5, name = "h"))
  grp <- function(name, data, cov)
    mxModel(name, pars, mxData(data, type = "raw"), cov,
            mxExpectationNormal(covariance = "S2", means = "M", dimnames = sel),
            mxFitFunctionML())
  mzm <- grp("MZ", wide[wide$zyg == "MZ", c(sel, "x1", "x2")],
             mxAlgebra(rbind(cbind(V, A + C), cbind(A + C, V)), name = "S2"))
  dzm <- grp("DZ", wide[wide$zyg == "DZ", c(sel, "x1", "x2")],
             mxAlgebra(rbind(cbind(V, h %x% A + C), cbind(h %x% A + C, V)), name = "S2"))
  model <- mxModel("ACE", mzm, dzm, mxFitFunctionMultigroup(c("MZ", "DZ")))
  omx <- timed(function() mxRun(model, silent = TRUE, suppressWarnings = TRUE))
  add("OpenMx joint bivariate ACE Cholesky (1 thread)", omx, -omx$value$output$minimum / 2)
}

tab <- do.call(rbind, rows)
tab$ratio_to_joint <- tab$seconds / tab$seconds[1L]
cat(sprintf("%d twin pairs, two traits (5%% missing each), one covariate; median of %d runs\n",
            npairs, reps))
cat(sprintf("%s; %s; BLAS: %s; %d cores\n", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            R.version.string, basename(extSoftVersion()[["BLAS"]]), parallel::detectCores()))
tab$loglik <- sprintf("%.6f", tab$loglik)
options(width = 200)
print(tab, digits = 4, row.names = FALSE)
cat(sprintf("joint fit: %d iterations, route %s\n", joint$value$iterations, joint$value$route))

# One run (machine: 15 cores shared with other jobs, load average 3-5; reference
# BLAS; R 4.2.2; OpenMx 2.21.1 on one thread):
#   20000 twin pairs, two traits (5% missing each), one covariate; median of 3 runs
#   2026-12-20 08:43 UTC; R version 4.2.2 Patched (2022-11-10 r83330); BLAS: libblas.so.3.11.0; 15 cores
#                                                                          fit seconds         loglik ratio_to_joint
#                                     kinlik joint, two traits (kinData given)   0.064  -98577.703293         1.0000
#                               kinlik joint, two traits (from the data frame)   0.080  -98577.703293         1.2500
#                                         kinlik one trait (y1, kinData given)   0.059  -49803.859428         0.9219
#                                                  kinlik two-step, two traits   1.707  -98577.734467        26.6719
#                            kinlik joint, two traits, C = 0 (route: Cholesky)   0.121 -108866.861072         1.8906
#    kinlik joint, three traits (route: free maximum (positive semi-definite))   0.100 -149570.121481         1.5625
#                               OpenMx joint bivariate ACE Cholesky (1 thread)  50.577  -98577.703293       790.2656
#   joint fit: 4 iterations, route free maximum (positive semi-definite)
