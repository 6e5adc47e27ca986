# Plain-R references for the twin fits that go by sufficient statistics:
# the ACE log-likelihood of twin pairs written from the normal density, and
# the rank of a design from R's QR with lm's tolerance; data sets for the
# compiled passes of kinData() and pack_data().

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

# Data sets that take the compiled passes of kinData() and pack_data(), each
# a list(label, kd): twins (one trait, missing values and covariates, an
# offset, rows out of order, a factor zygosity), two traits, groups of
# several sizes and nuclear families.
rowpass_cases <- function() {
  tw <- twins_shifted(pairs = 300, shift = 3, seed = 41)
  set.seed(42)
  tw$z <- rnorm(nrow(tw))
  tw$y2 <- tw$y + rnorm(nrow(tw))
  tw$y2[sample(nrow(tw), 40)] <- NA
  tw$off <- runif(nrow(tw))
  miss_x <- tw
  miss_x$x[c(3, 50, 51)] <- NA
  shuffled <- tw[sample(nrow(tw)), ]
  fz <- tw
  fz$zygosity <- factor(fz$zygosity)
  grp <- data.frame(g = rep(1:120, rep(1:4, 30)), y = rnorm(300), x = rnorm(300))
  fam <- sim_families(30)
  twin <- function(f, d, ...) kinData(f, data = d, id = "pair", zygosity = "zygosity", ...)
  list(
    list(label = "twins", kd = twin(y ~ x, tw)),
    list(label = "twins, AE", kd = twin(y ~ x + z, tw, components = "AE")),
    list(label = "twins, missing covariates", kd = twin(y ~ x, miss_x)),
    list(label = "twins, offset", kd = twin(y ~ x + offset(off), tw)),
    list(label = "twins, rows out of order", kd = twin(y ~ x, shuffled)),
    list(label = "twins, factor zygosity", kd = twin(y ~ x, fz)),
    list(label = "twins, two traits", kd = twin(cbind(y, y2) ~ x, tw)),
    list(label = "groups", kd = kinData(y ~ x, data = grp, id = "g", components = c("C", "E"))),
    list(label = "families", kd = kinData(y ~ age, data = fam$data, id = "fam", person = "who",
                                          kinship = fam$kinship, components = c("A", "E"))))
}
