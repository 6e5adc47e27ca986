# Packed-group evaluation against the per-cluster entry points on the same
# data: 200,000 twin pairs (one trait, ACE, 10% of values missing) and one
# pedigree of 2,000.  Prints one table of times and ratios.
#
#   R_LIBS=<library with kinlik> Rscript bench/packed.R
suppressPackageStartupMessages(library(kinlik))
ns <- asNamespace("kinlik")
helper <- file.path("tests", "testthat", "helper-packed.R")
sys.source(helper, envir = h <- new.env(parent = ns))
packed_eval <- get("packed_eval", ns)

# Median of `reps` timings of expr, in seconds.
tm <- function(expr, reps = 5) {
  expr <- substitute(expr); env <- parent.frame()
  median(vapply(seq_len(reps), function(i) system.time(eval(expr, env))[["elapsed"]], 0))
}
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

rows <- list()
add <- function(data, what, old, new, diff)
  rows[[length(rows) + 1L]] <<- data.frame(data = data, evaluation = what, entry_s = old,
                                           packed_s = new, ratio = old / new, rel_diff = diff)

# --- 200,000 twin pairs -----------------------------------------------------
td <- h$twin_data(200000, miss = 0.1, p = 2, seed = 1)
L <- td$lists
ll_entry <- function() computeLL(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2,
                                 L$kernList2, L$kernList12, td$beta, td$sigma)
d_entry <- function() computeDeriv(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2,
                                   L$kernList2, L$kernList12, td$beta, td$sigma)
pk <- function(w) packed_eval(td$groups, td$beta, td$sigma, w, td$nclusters)
a <- ll_entry(); b <- pk(0L)
add("twins 200k", "loglik", tm(ll_entry(), 7), tm(pk(0L), 21), abs(a - b$loglik) / abs(a))
d <- d_entry(); b <- pk(2L)
add("twins 200k", "gradient + Hessian", tm(d_entry(), 5), tm(pk(2L), 11),
    max(rel(rowSums(d$dPar), b$gradient), rel(d$d2Par, b$hessian)))
b3 <- pk(3L)
add("twins 200k", "+ scores (what = 3)", tm(d_entry(), 5), tm(pk(3L), 11),
    max(rel(d$dPar, b3$scores), rel(d$d2Par, b3$hessian)))

# --- one pedigree of 2,000 --------------------------------------------------
# A relationship matrix of nuclear families of 4 (parents unrelated, children
# 1/2 to parents and to each other) linked by random half-sib ties, a shared
# household kernel and the identity.
set.seed(3)
n <- 2000
A <- diag(n)
fam <- rep(seq_len(n / 4), each = 4)
for (f in unique(fam)) {
  i <- which(fam == f)
  A[i[3:4], i[1:2]] <- A[i[1:2], i[3:4]] <- 0.5
  A[i[3], i[4]] <- A[i[4], i[3]] <- 0.5
}
tie <- matrix(sample(n), ncol = 2)
for (r in seq_len(nrow(tie))[1:200]) A[tie[r, 1], tie[r, 2]] <- A[tie[r, 2], tie[r, 1]] <- 0.125
Ch <- outer(fam, fam, "==") * 1
E <- diag(n)
X <- cbind(1, rnorm(n))
y <- drop(X %*% c(1, 0.5)) + drop(t(chol(0.5 * A + 0.2 * Ch + diag(0.3, n))) %*% rnorm(n))
sig <- list(matrix(0.5), matrix(0.2), matrix(0.3))
pg <- list(list(y = matrix(y, n, 1), x = t(X), trait = rep(1L, n), kern = list(A, Ch, E),
                cluster = 1L, person = seq_len(n)))
dp <- function() computeDeriv(list(y), list(X), list(list(A, Ch, E)), list(), list(), list(),
                              list(), matrix(c(1, 0.5)), sig)
lp <- function() computeLL(list(y), list(X), list(list(A, Ch, E)), list(), list(), list(),
                           list(), matrix(c(1, 0.5)), sig)
pp <- function(w) packed_eval(pg, matrix(c(1, 0.5)), sig, w, 1L)
a <- lp(); b <- pp(0L)
add("pedigree 2000", "loglik", tm(lp(), 3), tm(pp(0L), 3), abs(a - b$loglik) / abs(a))
d <- dp(); b <- pp(2L)
add("pedigree 2000", "gradient + Hessian", tm(dp(), 3), tm(pp(2L), 3),
    max(rel(rowSums(d$dPar), b$gradient), rel(d$d2Par, b$hessian)))

tab <- do.call(rbind, rows)
cat(sprintf("kinlik packed evaluation, %s, %s, BLAS %s, %d cores\n", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            R.version.string, basename(extSoftVersion()[["BLAS"]]), parallel::detectCores()))
print(format(tab, digits = 3), row.names = FALSE)
