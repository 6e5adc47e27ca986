# The packed evaluator on 200,000 twin pairs: groups with kernels per pair
# (moderated A, C and E: nine kernels per pair), and an ACE model from its
# raw groups against the same groups as sufficient statistics.  Prints one
# table of times.
#
#   R_LIBS=<library with kinlik> Rscript bench/evaluator.R
suppressPackageStartupMessages(library(kinlik))
options(width = 140)
ev <- function(groups, beta, sigma, what, nclusters = 0L)
  .Call("kl_packed_eval", groups, beta, sigma, what, nclusters, PACKAGE = "kinlik")
# the shortest of `reps` timings (the run least disturbed by other work), each
# of `inner` calls where one is below the clock's resolution
best <- function(f, reps = 15, inner = 1)
  min(replicate(reps, system.time(for (k in seq_len(inner)) f())[["elapsed"]])) / inner

npairs <- 200000
set.seed(1)
mz <- runif(npairs) < 0.4
x1 <- rnorm(npairs); x2 <- rnorm(npairs)
m1 <- rnorm(npairs); m2 <- rnorm(npairs)
y1 <- 0.5 + 0.3 * x1 + rnorm(npairs, sd = 1 + 0.2 * abs(m1))
y2 <- 0.5 + 0.3 * x2 + rnorm(npairs, sd = 1 + 0.2 * abs(m2))
y1[runif(npairs) < 0.1] <- NA; y2[runif(npairs) < 0.1] <- NA
both <- !is.na(y1) & !is.na(y2)
single <- which(xor(is.na(y1), is.na(y2)))
ys <- ifelse(is.na(y1), y2, y1)[single]
xs <- ifelse(is.na(y1), x2, x1)[single]
ms <- ifelse(is.na(y1), m2, m1)[single]

# kernels of a pair: for each of A (r = 1 or 1/2), C (1) and E (identity, r = 0)
# K, K o (m 1' + 1 m') and K o m m', as the 2 x 2 values (k11, k21, k12, k22)
pair_kcol <- function(ix) {
  r <- ifelse(mz[ix], 1, 0.5)
  a <- m1[ix]; b <- m2[ix]
  one <- function(r) { r <- rep(r, length.out = length(ix)); rbind(1, r, r, 1) }
  term <- function(k) list(k, k * rbind(2 * a, a + b, a + b, 2 * b), k * rbind(a^2, a * b, a * b, b^2))
  kk <- c(term(one(r)), term(one(1)), term(one(0)))
  array(do.call(rbind, kk), c(2, 2, 9 * length(ix)))
}
pairs <- function(ix, kern) {
  x <- matrix(0, 2, 2 * length(ix))
  x[1, ] <- 1
  x[2, seq(1, by = 2, length.out = length(ix))] <- x1[ix]
  x[2, seq(2, by = 2, length.out = length(ix))] <- x2[ix]
  g <- list(y = rbind(y1[ix], y2[ix]), x = x, trait = c(1L, 1L), cluster = as.integer(ix))
  if (is.null(kern)) g$kcol <- pair_kcol(ix) else g$kern <- kern
  g
}
singles <- function(kern) {
  g <- list(y = matrix(ys, 1), x = rbind(1, xs), trait = 1L, cluster = as.integer(single))
  if (is.null(kern)) {
    g$kcol <- array(rbind(1, 2 * ms, ms^2)[rep(1:3, 3), ], c(1, 1, 9 * length(single)))
  } else g$kern <- kern
  g
}
imz <- which(both & mz); idz <- which(both & !mz)
mod <- list(pairs(imz, NULL), pairs(idz, NULL), singles(NULL))
ace <- list(pairs(imz, list(matrix(1, 2, 2), matrix(1, 2, 2), diag(2))),
            pairs(idz, list(matrix(c(1, .5, .5, 1), 2), matrix(1, 2, 2), diag(2))),
            singles(list(matrix(1), matrix(1), matrix(1))))
beta <- matrix(c(0.5, 0.3))
ab <- cbind(a = c(0.7, 0.45, 0.55), b = c(0.1, -0.05, 0.1))
sig_mod <- lapply(as.vector(rbind(ab[, 1]^2, ab[, 1] * ab[, 2], ab[, 2]^2)), matrix)
sig_ace <- list(matrix(0.5), matrix(0.2), matrix(0.3))

rows <- list()
add <- function(data, what, s) rows[[length(rows) + 1L]] <<-
  data.frame(data = data, what = what, ms = round(1000 * s, 3))
for (w in 0:3) add("moderated ACE, kcol (J = 9)", w, best(function() ev(mod, beta, sig_mod, w, npairs)))
for (w in c(0L, 2L, 4L)) add("ACE, raw groups", w, best(function() ev(ace, beta, sig_ace, w)))
t_stats <- best(function() .Call("kl_group_stats", ace, PACKAGE = "kinlik"), reps = 5)
st <- .Call("kl_group_stats", ace, PACKAGE = "kinlik")
sg <- Map(function(g, s) { g$stats <- s; g$y <- g$x <- g$cluster <- NULL; g }, ace, st)
add("ACE, kl_group_stats once", NA, t_stats)
for (w in c(0L, 2L, 4L)) add("ACE, statistics", w, best(function() ev(sg, beta, sig_ace, w), inner = 2000))
a <- ev(ace, beta, sig_ace, 2L); b <- ev(sg, beta, sig_ace, 2L)
cat(format(Sys.Date()), "; ", utils::sessionInfo()$running, "; R ", format(getRversion()), "; BLAS ",
    extSoftVersion()[["BLAS"]], "; ", parallel::detectCores(), " cores\n", sep = "")
cat(sprintf("%d pairs (%d MZ, %d DZ with both values, %d singles); statistics against raw: loglik %.1e, Hessian %.1e relative\n",
            npairs, length(imz), length(idz), length(single), abs(a$loglik - b$loglik) / abs(a$loglik),
            max(abs(a$hessian - b$hessian)) / max(abs(a$hessian))))
print(do.call(rbind, rows), row.names = FALSE)
