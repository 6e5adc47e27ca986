# Twin fits from sufficient statistics: the digits of data with a large
# mean, refits from the data prepared once, the rank check of kinData() on
# the cross-product of the design, and the keys of observation patterns.

test_that("fits by sufficient statistics keep the digits of data with a large mean", {
  for (shift in c(0, 1e4)) {
    tw <- twins_shifted(shift = shift)
    kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
    f <- kinFit(kd, control = kinControl(tol = 1e-12))
    cf <- coef(f)
    lab <- sprintf("mean %g", shift)
    # the statistics are in use: groups of many pairs, not their values
    ep <- kinlik:::evaluation_pack(f$pack, f$pack$prepared)
    expect_true(any(vapply(ep$groups, function(g) !is.null(g$stats), TRUE)), info = lab)
    # the log-likelihood at the estimates, against the density written out
    # from the data (its residuals formed directly, exact to ~1e-16 of
    # |y|): a sum of 1200 terms, so 1e-10 relative leaves room for its
    # rounding and none for the ~1e-8 that uncentred sums would lose
    ref <- ref_loglik_ace(tw, cf[1:2], cf[["A"]], cf[["C"]], cf[["E"]])
    expect_equal(f$loglik, ref, tolerance = 1e-10, info = lab)
    # and a maximum of it: central differences of the reference in each
    # parameter, with h = 1e-4 (error ~h^2 |l'''|) against a slope of
    # order 1e3 per unit
    h <- 1e-4
    g <- vapply(1:5, function(i) {
      a <- b <- cf; a[i] <- a[i] + h; b[i] <- b[i] - h
      (ref_loglik_ace(tw, a[1:2], a[["A"]], a[["C"]], a[["E"]]) -
         ref_loglik_ace(tw, b[1:2], b[["A"]], b[["C"]], b[["E"]])) / (2 * h)
    }, 0)
    # (a component held at 0 has a slope into the bound instead)
    held <- f$boundary
    expect_lt(max(abs(g[!held])), 1e-3)
    expect_true(all(g[held] < 0), info = lab)
  }
  # a shift of the outcome moves the intercept only: the components agree
  # to the convergence of the two fits (tol 1e-12 on the relative step)
  f0 <- kinFit(y ~ x, data = twins_shifted(shift = 0), id = "pair", zygosity = "zygosity",
               control = kinControl(tol = 1e-12))
  f1 <- kinFit(y ~ x, data = twins_shifted(shift = 1e4), id = "pair", zygosity = "zygosity",
               control = kinControl(tol = 1e-12))
  expect_equal(coef(f1)[-1], coef(f0)[-1], tolerance = 1e-9)
  expect_equal(coef(f1)[[1]] - 1e4, coef(f0)[[1]], tolerance = 1e-9)
  expect_equal(f1$loglik, f0$loglik, tolerance = 1e-10)
})

test_that("refits start from the data prepared by the fit and agree with fresh fits", {
  tw <- twins_shifted(pairs = 400, shift = 50, seed = 5)
  kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  f <- kinFit(kd)
  expect_false(is.null(f$pack$prepared))
  expect_null(f$pack$prepared$groups)       # the centred values are not kept twice
  # a refit with C held (as profiles and drop1 do) against a fresh fit
  r <- kinlik:::kin_refit(f, fixed = c(C = 0.1))
  g <- kinFit(kd, fixed = c(C = 0.1))
  expect_equal(coef(r), coef(g), tolerance = 1e-8)
  expect_equal(r$loglik, g$loglik, tolerance = 1e-10)
  # the per-cluster scores (from the values, as the statistics have none)
  # sum to the gradient from the statistics, and the log-likelihoods of the
  # two agree: both sums of the same 400 terms, to round-off
  prep <- f$pack$prepared
  ev <- kinlik:::make_pack_evaluator(kinlik:::evaluation_pack(f$pack, prep))
  lay <- kinlik:::fit_layout(f)
  th <- f$coefficients / prep$scales$D
  b <- kinlik:::lay_beta(th, lay); s <- kinlik:::lay_sigma(th, lay)
  e2 <- ev$eval(b, s, 2L); e3 <- ev$eval(b, s, 3L)
  expect_equal(e3$loglik, e2$loglik, tolerance = 1e-12)
  # scores of order 1 per pair: their sum is exact to ~1e-13
  expect_lt(max(abs(rowSums(e3$scores) - e2$gradient)), 1e-10)
})

test_that("kinData's rank check on X'X finds the columns QR finds", {
  set.seed(3)
  n <- 200
  x <- rnorm(n); z <- rnorm(n)
  cases <- list(
    list(X = cbind(1, x, z), label = "full rank"),
    list(X = cbind(1, x, 2 * x), label = "a multiple"),
    list(X = cbind(1, x, z, x + z), label = "a sum"),
    list(X = cbind(1, x * 1e300, z * 1e-300), label = "extreme scales"),
    list(X = cbind(1, x, x + 1e-12 * z), label = "collinear to 1e-12"),
    list(X = cbind(1, x, x + 1e-3 * z), label = "collinear to 1e-3"),
    list(X = cbind(1, 1e8 + x), label = "a large mean"),
    list(X = cbind(1, x, 0 * z), label = "a zero column"))
  for (cs in cases) {
    X <- cs$X
    ref <- ref_rank(X)
    sc <- apply(abs(X), 2L, max); sc[sc == 0] <- 1
    dr <- kinlik:::design_rank(X, sc)
    expect_identical(dr$rank, ref$rank, info = cs$label)
    expect_identical(as.integer(dr$dropped), as.integer(ref$dropped), info = cs$label)
  }
  # the message names the dropped column
  d <- data.frame(pair = rep(1:50, each = 2), zygosity = rep(c("MZ", "DZ"), each = 50),
                  y = rnorm(100), x = rnorm(100))
  d$x2 <- 3 * d$x
  expect_error(kinData(y ~ x + x2, data = d, id = "pair", zygosity = "zygosity"),
               "rank deficient \\(rank 2 for 3 columns\\); drop or combine: x2")
  d$y <- 1 + 2 * d$x
  expect_error(kinData(y ~ x, data = d, id = "pair", zygosity = "zygosity"),
               "fitted exactly by its covariates")
})

test_that("clusters share a pattern key exactly when their observations match", {
  # the reference: the size and the observation matrix of each cluster as text
  check_keys <- function(size, T, seed, info) {
    set.seed(seed)
    size[2] <- size[1]                   # cluster 2 a copy of cluster 1
    start <- c(1L, 1L + cumsum(size))
    obs <- matrix(runif(sum(size) * T) < 0.7, sum(size), T)
    obs[start[2]:(start[3] - 1L), ] <- obs[start[1]:(start[2] - 1L), ]
    # clusters of different sizes have different kernel classes (kinData)
    kd <- list(ids = seq_along(size), start = start, kclass = size,
               cluster = rep(seq_along(size), size))
    key <- kinlik:::pattern_key(kd, obs)
    ref <- vapply(seq_along(size), function(k)
      paste(size[k], paste(as.integer(obs[start[k]:(start[k + 1L] - 1L), ]), collapse = "")), "")
    # the same partition of the clusters, numbered in the order of (size, code)
    expect_identical(match(key, key), match(ref, ref), info = info)
    expect_identical(key[1], key[2], info = info)
    expect_identical(sort(unique(key)), seq_len(length(unique(ref))), info = info)
  }
  set.seed(4)
  big <- sample(1:6, 300, replace = TRUE)
  big[1:3] <- c(30, 30, 26)              # past the bit codes (size x T > 50)
  check_keys(big, 2, 5, "large clusters beside small ones")
  check_keys(sample(1:2, 2000, replace = TRUE), 1, 6, "twins, one trait")
  check_keys(sample(1:4, 2000, replace = TRUE), 3, 7, "families of up to 4, three traits")
  check_keys(sample(1:12, 500, replace = TRUE), 4, 8, "up to 48 bits")
})
