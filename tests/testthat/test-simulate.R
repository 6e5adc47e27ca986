# simTwins(): the session's random state kept, counts checked, dominance and
# any number of traits.

test_that("seed = leaves .Random.seed as it was, also when there was none", {
  set.seed(99)
  before <- .Random.seed
  a <- simTwins(nMZ = 3, nDZ = 3, A = 0.5, C = 0.2, E = 0.3, seed = 1)
  expect_identical(.Random.seed, before)
  expect_identical(simTwins(nMZ = 3, nDZ = 3, A = 0.5, C = 0.2, E = 0.3, seed = 1), a)
  # without seed the draws come from (and advance) the session's stream
  b <- simTwins(nMZ = 3, nDZ = 3, A = 0.5, C = 0.2, E = 0.3)
  expect_false(identical(.Random.seed, before))
  g <- globalenv()
  saved <- get(".Random.seed", g)
  rm(".Random.seed", envir = g)
  simTwins(nMZ = 1, nDZ = 1, A = 0.5, C = 0.2, E = 0.3, seed = 2)
  expect_false(exists(".Random.seed", envir = g, inherits = FALSE))
  assign(".Random.seed", saved, envir = g)
})

test_that("counts that are not whole numbers >= 0 are refused", {
  cases <- list(list(n = -1, label = "negative"), list(n = 2.5, label = "fractional"),
                list(n = NA, label = "NA"), list(n = "10", label = "character"),
                list(n = c(1, 2), label = "two numbers"), list(n = Inf, label = "infinite"))
  for (cs in cases)
    expect_error(simTwins(nMZ = cs$n, nDZ = 2, A = 0.5, C = 0.2, E = 0.3),
                 "'nMZ' must be one whole number >= 0", info = cs$label)
  expect_error(simTwins(nMZ = 0, nDZ = 0, A = 0.5, C = 0.2, E = 0.3), "no pairs")
  expect_error(simTwins(nMZ = 2, nDZ = 2, A = diag(2), C = 0.2, E = 0.3), "must all be numbers or all 2 x 2 matrices")
  expect_error(simTwins(nMZ = 2, nDZ = 2, A = -0.5, C = 0.2, E = 0.3), "positive semi-definite")
})

test_that("simulated covariances follow A, C, D and E for three traits", {
  skip_if_not(Sys.getenv("KINLIK_SLOW_TESTS") == "true", "slow check: KINLIK_SLOW_TESTS=true")
  A <- matrix(c(.4, .1, 0, .1, .5, .2, 0, .2, .3), 3); C <- diag(c(.1, .2, 0))
  D <- diag(c(.2, 0, .1)); E <- diag(3) * 0.3
  tw <- simTwins(nMZ = 40000, nDZ = 40000, A = A, C = C, D = D, E = E, seed = 3)
  Y <- as.matrix(tw[c("y1", "y2", "y3")])
  t1 <- tw$twin == 1
  mz <- tw$zygosity == "MZ"
  cross <- function(sel) crossprod(Y[t1 & sel, ], Y[!t1 & sel, ]) / sum(t1 & sel)
  # each moment has a standard error of at most about 0.005 at 40,000
  # pairs; 0.025 is five of them
  expect_lt(max(abs(crossprod(Y) / nrow(Y) - (A + C + D + E))), 0.025)
  expect_lt(max(abs(cross(mz) - (A + C + D))), 0.025)
  expect_lt(max(abs(cross(!mz) - (A / 2 + C + D / 4))), 0.025)
})

test_that("columns y1..yT for T traits; D = NULL leaves the draws of ACE data unchanged", {
  tw <- simTwins(nMZ = 4, nDZ = 4, A = diag(3) * .5, C = diag(3) * .2, E = diag(3) * .3, seed = 5)
  expect_identical(names(tw), c("pair", "twin", "zygosity", "x", "y1", "y2", "y3"))
  a <- simTwins(nMZ = 4, nDZ = 4, A = 0.5, C = 0.2, E = 0.3, seed = 5)
  b <- simTwins(nMZ = 4, nDZ = 4, A = 0.5, C = 0.2, E = 0.3, seed = 5, D = NULL)
  expect_identical(a, b)
  d <- simTwins(nMZ = 4, nDZ = 4, A = 0.5, C = 0.2, E = 0.3, seed = 5, D = 0.1)
  expect_false(identical(d$y, a$y))
})
