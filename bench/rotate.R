# One cluster with a large relationship matrix and the identity (an AE
# model of a pedigree of n, as with a genomic relationship matrix): the fit
# after one reduction of the matrix to band form (the data rotated once,
# every Newton step a few band solves) against the dense route (one
# factorisation and one congruence per kernel at every evaluation),
# measured in one run, with the log-likelihoods.  kinData() includes the
# reduction, which its semi-definiteness check makes and the fit reuses.
#
#   R_LIBS=<library with kinlik> Rscript bench/rotate.R [n ...]     default 2000 5000
suppressMessages(library(kinlik))
args <- commandArgs(trailingOnly = TRUE)
ns <- if (length(args)) as.integer(args) else c(2000L, 5000L)

# Additive relationship matrix of a random pedigree: founders, then each
# person a child of two earlier ones.
relationship <- function(n) {
  A <- matrix(0, n, n)
  nf <- n %/% 5L
  A[seq_len(nf), seq_len(nf)] <- diag(nf)
  for (i in (nf + 1L):n) {
    par <- sample.int(i - 1L, 2L)
    a <- (A[par[1L], seq_len(i - 1L)] + A[par[2L], seq_len(i - 1L)]) / 2
    A[i, seq_len(i - 1L)] <- A[seq_len(i - 1L), i] <- a
    A[i, i] <- 1 + A[par[1L], par[2L]] / 2
  }
  A
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}

rows <- list()
for (n in ns) {
  set.seed(n)
  G <- relationship(n)
  ids <- sprintf("p%05d", seq_len(n))
  dimnames(G) <- list(ids, ids)
  x <- rnorm(n)
  y <- 1 + 0.5 * x + drop(crossprod(chol(0.6 * G + 0.4 * diag(n)), rnorm(n)))
  d <- data.frame(fam = 1, id = ids, x = x, y = y)
  t_prep <- elapsed(kd <- kinData(y ~ x, data = d, id = "fam", relationship = G,
                                  person = "id", components = c("A", "E")))
  t_rot <- elapsed(rot <- kinFit(kd))
  t_dense <- elapsed(den <- kinFit(kd, control = kinControl(rotate = FALSE)))
  r <- data.frame(n = n, kinData = t_prep, `fit rotated` = t_rot, `fit dense` = t_dense,
                  `dense / rotated` = t_dense / t_rot,
                  `iterations` = rot$iterations,
                  `logLik rel. diff` = abs(rot$loglik - den$loglik) / abs(den$loglik),
                  check.names = FALSE)
  print(r, digits = 3)
  rows[[length(rows) + 1L]] <- r
}
cat(sprintf("\n%s; %s; R %s; BLAS %s\n", format(Sys.time(), "%Y-%m-%d"),
            utils::sessionInfo()$running, getRversion(), extSoftVersion()[["BLAS"]]))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
