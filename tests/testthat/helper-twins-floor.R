# Plain-R references for the twin fits that go by sufficient statistics:
# the ACE log-likelihood of twin pairs written from the normal density, and
# the rank of a design from R's QR with lm's tolerance.

# The log-likelihood of data d (columns pair, zygosity, y and x, as
# simTwins() makes them) at intercept and slope b and the variances
# A, C, E; a missing y drops that twin.
ref_loglik_ace <- function(d, b, A, C, E) {
  obs <- !is.na(d$y)
  d <- d[obs, ]
  r <- d$y - b[1] - b[2] * d$x
  ll <- 0
  for (i in split(seq_len(nrow(d)), d$pair)) {
    n <- length(i)
    rel <- if (d$zygosity[i[1]] == "MZ") 1 else 0.5
    V <- matrix(rel * A + C, n, n)
    diag(V) <- A + C + E
    ri <- r[i]
    ll <- ll - 0.5 * (n * log(2 * pi) + as.numeric(determinant(V)$modulus) +
                        sum(ri * solve(V, ri)))
  }
  ll
}

# Twin pairs with a large mean: y + shift, sd about 1.
twins_shifted <- function(pairs = 600, shift = 1e4, seed = 31, miss = 0.1) {
  tw <- simTwins(nMZ = pairs / 2, nDZ = pairs / 2, A = 0.5, C = 0.2, E = 0.3,
                 intercept = 1, slope = 0.5, seed = seed)
  set.seed(seed + 1)
  tw$y[sample(nrow(tw), round(miss * nrow(tw)))] <- NA
  tw$y <- tw$y + shift
  tw
}

# The rank of X (columns divided by their largest absolute values) and the
# columns QR leaves out, with the tolerance of lm().
ref_rank <- function(X) {
  cs <- apply(abs(X), 2L, max)
  cs[cs == 0] <- 1
  q <- qr(sweep(X, 2L, cs, `/`), tol = 1e-7)
  list(rank = q$rank, dropped = sort(q$pivot[-seq_len(q$rank)]))
}
