# Packed-group evaluation against the per-cluster entry points on the same
# data: 200,000 twin pairs (one trait, ACE, 10% of values missing) and one
# pedigree of 2,000.  Prints one table of times and ratios.
#
#   R_LIBS=<library with kinlik> Rscript bench/packed.R
suppressPackageStartupMessages(library(kinlik))
options(width = 140)
ns <- asNamespace("kinlik")
packed_eval <- get("packed_eval", ns)

# Timings of the entry point (old) and of the packed route (new), taken in
# turns so that both meet the same load on a shared machine; the shortest of
# `reps` is kept for each, as the run least disturbed by other work.  `inner`
# packed evaluations per timing where one is below the clock's resolution.
race <- function(old, new, reps = 5, inner = 1) {
  t <- replicate(reps, c(system.time(old())[["elapsed"]],
                         system.time(for (k in seq_len(inner)) new())[["elapsed"]] / inner))
  apply(t, 1, min)
}
rel <- function(a, b) max(abs(a - b)) / max(abs(b))

rows <- list()
add <- function(data, what, t, diff)
  rows[[length(rows) + 1L]] <<- data.frame(data = data, evaluation = what, entry_s = t[1],
                                           packed_s = t[2], ratio = t[1] / t[2], rel_diff = diff)

# --- 200,000 twin pairs -----------------------------------------------------
# From a data frame, through kinData(): pack_data() gives the groups and
# modelLists() the per-cluster lists of the entry points, of the same data.
tw <- simTwins(nMZ = 80000, nDZ = 120000, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 1)
set.seed(2)
tw$y[runif(nrow(tw)) < 0.1] <- NA
kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
pkd <- get("pack_data", ns)(kd)
L <- modelLists(kd)
td <- list(groups = pkd$groups, nclusters = pkd$nclusters, beta = matrix(c(0.1, 0.5)),
           sigma = list(matrix(0.5), matrix(0.2), matrix(0.3)))
ll_entry <- function() computeLL(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2,
                                 L$kernList2, L$kernList12, td$beta, td$sigma)
d_entry <- function() computeDeriv(L$yList1, L$xList1, L$kernList1, L$yList2, L$xList2,
                                   L$kernList2, L$kernList12, td$beta, td$sigma)
pk <- function(w) packed_eval(td$groups, td$beta, td$sigma, w, td$nclusters)
a <- ll_entry(); b <- pk(0L)
add("twins 200k", "loglik", race(ll_entry, function() pk(0L), 7, 20), abs(a - b$loglik) / abs(a))
d <- d_entry(); b <- pk(2L)
add("twins 200k", "gradient + Hessian", race(d_entry, function() pk(2L), 5, 10),
    max(rel(rowSums(d$dPar), b$gradient), rel(d$d2Par, b$hessian)))
b3 <- pk(3L)
add("twins 200k", "+ scores (what = 3)", race(d_entry, function() pk(3L), 5, 10),
    max(rel(d$dPar, b3$scores), rel(d$d2Par, b3$hessian)))

# --- 200,000 twin pairs, two traits ------------------------------------------
# computeLL gives the same joint log-likelihood; computeDeriv's two-trait
# derivatives are those of the cross-covariances only (their blocks map onto
# rows and columns of the joint ones), so its time is a reference, not the
# same work.
tw2 <- simTwins(nMZ = 80000, nDZ = 120000, A = matrix(c(.5, .2, .2, .4), 2), C = diag(2) * 0.2,
                E = matrix(c(.3, .1, .1, .3), 2), slope = 0.5, seed = 4)
set.seed(5)
tw2$y1[runif(nrow(tw2)) < 0.1] <- NA
tw2$y2[runif(nrow(tw2)) < 0.1] <- NA
kd2 <- kinData(cbind(y1, y2) ~ x, data = tw2, id = "pair", zygosity = "zygosity")
pk2 <- get("pack_data", ns)(kd2)
L2 <- modelLists(kd2, 1:2)
b2 <- matrix(c(0.1, 0.5, -0.1, 0.4), 2)
s2 <- list(matrix(c(.5, .2, .2, .4), 2), diag(2) * 0.2, matrix(c(.3, .1, .1, .3), 2))
ll2 <- function() do.call(computeLL, c(L2, list(b2, s2)))
d2 <- function() do.call(computeDeriv, c(L2, list(b2, s2)))
pp2 <- function(w) packed_eval(pk2$groups, b2, s2, w, pk2$nclusters)
a <- ll2(); b <- pp2(0L)
add("twins 200k, 2 traits", "loglik", race(ll2, function() pp2(0L), 5, 20), abs(a - b$loglik) / abs(a))
d <- d2(); b <- pp2(2L)
cross <- 4 + 3 * (0:2) + 2
add("twins 200k, 2 traits", "all derivatives / cross only", race(d2, function() pp2(2L), 3, 10),
    max(rel(rowSums(d$dPar), b$gradient[cross]), rel(d$d2Par, b$hessian[cross, cross])))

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
add("pedigree 2000", "loglik", race(lp, function() pp(0L), 7), abs(a - b$loglik) / abs(a))
d <- dp(); b <- pp(2L)
add("pedigree 2000", "gradient + Hessian", race(dp, function() pp(2L), 7),
    max(rel(rowSums(d$dPar), b$gradient), rel(d$d2Par, b$hessian)))

# The same pedigree rotated by the eigenvectors of A: with the identity as
# the only other kernel (here A and E), each rotated value is a cluster of
# its own with kernel values (lambda_i, 1).  The eigendecomposition is paid
# once per fit; its time is in the label.
sigAE <- list(matrix(0.5), matrix(0.5))
te <- system.time(eg <- eigen(A, symmetric = TRUE))[["elapsed"]]
U <- eg$vectors
rg <- list(list(y = matrix(crossprod(U, y), 1), x = t(crossprod(U, X)), trait = 1L,
                kdiag = rbind(eg$values, 1), cluster = rep(1L, n)))
dae <- function() computeDeriv(list(y), list(X), list(list(A, E)), list(), list(), list(),
                               list(), matrix(c(1, 0.5)), sigAE)
pr <- function() packed_eval(rg, matrix(c(1, 0.5)), sigAE, 2L, 1L)
d <- dae(); b <- pr()
add(sprintf("pedigree 2000, rotated (eigen once %.1f s)", te), "gradient + Hessian, A + E",
    race(dae, pr, 3, 200), max(rel(rowSums(d$dPar), b$gradient), rel(d$d2Par, b$hessian)))

tab <- do.call(rbind, rows)
cat(sprintf("kinlik packed evaluation, %s, %s, BLAS %s, %d cores\n", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            R.version.string, basename(extSoftVersion()[["BLAS"]]), parallel::detectCores()))
tab$entry_s <- signif(tab$entry_s, 3); tab$packed_s <- signif(tab$packed_s, 3)
tab$ratio <- round(tab$ratio, 2); tab$rel_diff <- signif(tab$rel_diff, 2)
print(tab, row.names = FALSE)
