# Simulates twin pairs under an ACE model (additive genetic, shared
# environment, unique environment) and evaluates their log-likelihood with
# kinlik at the true parameters and at perturbed ones.
library(kinlik)
set.seed(2026)
n_mz <- 150; n_dz <- 150
A <- 0.5; C <- 0.2; E <- 0.3; mu <- 1.0

pairs <- c(rep("MZ", n_mz), rep("DZ", n_dz))
kinship <- lapply(pairs, function(z) matrix(c(1, if (z == "MZ") 1 else 0.5)[c(1, 2, 2, 1)], 2, 2))
shared <- matrix(1, 2, 2)
unique_env <- diag(2)

y <- lapply(kinship, function(Ka) {
  V <- A * Ka + C * shared + E * unique_env
  mu + drop(t(chol(V)) %*% rnorm(2))
})
x <- rep(list(matrix(1, 2, 1)), length(y))
kern <- lapply(kinship, function(Ka) list(Ka, shared, unique_env))

loglik <- function(a, c, e, m) {
  .Call("computeLL", y, x, kern, list(), list(), list(), list(),
        matrix(m), list(matrix(a), matrix(c), matrix(e)), PACKAGE = "kinlik")
}

cat(sprintf("%d MZ and %d DZ twin pairs, A = %.2f, C = %.2f, E = %.2f, mean = %.2f\n\n",
            n_mz, n_dz, A, C, E, mu))
grid <- data.frame(
  what = c("true parameters", "A + 0.2", "C + 0.2", "E + 0.2", "mean + 0.3", "no A (E + A)"),
  A = c(A, A + 0.2, A, A, A, 0), C = c(C, C, C + 0.2, C, C, C),
  E = c(E, E, E, E + 0.2, E, E + A), mean = c(mu, mu, mu, mu, mu + 0.3, mu))
grid$logLik <- mapply(loglik, grid$A, grid$C, grid$E, grid$mean)
print(grid, row.names = FALSE, digits = 6)
