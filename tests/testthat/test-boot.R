# The parametric bootstrap: its replicates against simulate() and kinFit()
# on a data frame, the same replicates with workers, its seeds, and the
# percentile and basic intervals against quantile().

test_that("a replicate is simulate() of the fit in its stream, refitted by kinFit()", {
  d <- predict_twins(1)
  fit <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity")
  parm <- c("x", "A", "h2", "prop:C")
  bt <- kinBoot(fit, B = 3, parm = parm, seed = 11)
  streams <- kinlik:::map_seeds(3, 11)
  # the streams are L'Ecuyer-CMRG: the session's generator is put back
  restore <- kinlik:::rng_keeper()
  on.exit(restore())
  for (b in 1:3) {
    # the same draws from the same stream, through the data frame and
    # kinData(): the replicate's estimates (1e-6: both fits converge to
    # 1e-10 in the log-likelihood from different starts)
    assign(".Random.seed", streams[[b]], envir = globalenv())
    y <- simulate(fit)$sim_1
    db <- d
    db$y[!is.na(d$y)] <- y[!is.na(y)]
    fb <- kinFit(y ~ x, data = db, id = "pair", zygosity = "zygosity")
    want <- vapply(kinlik:::parse_parm(fb, parm), function(q) kinlik:::quantity(fb, q)$value, 0)
    expect_equal(unname(bt$t[b, ]), unname(want), tolerance = 1e-6, info = b)
  }
})

test_that("replicates of relationship-matrix fits are their draws refitted, one trait and two", {
  # the band-reduced cluster takes the drawn values rotated by the factor of
  # its reduction: each replicate must equal kinFit() of the data frame with
  # simulate()'s draw from the same stream, started as the replicate is from
  # the fit's estimates (a relationship-matrix likelihood can have a second,
  # lower maximum at E = 0, which another start may reach; 1e-6: both
  # converge to 1e-10 in the log-likelihood, from the original and the
  # rotated data)
  G <- sim_grm(120, 300, seed = 7)
  cases <- list(
    list(label = "one trait", f = y1 ~ x, SA = matrix(0.6), SE = matrix(0.4), parm = c("x", "h2"),
         ys = "y1"),
    list(label = "two traits", f = cbind(y1, y2) ~ x, SA = matrix(c(0.6, 0.2, 0.2, 0.5), 2),
         SE = matrix(c(0.4, 0.1, 0.1, 0.5), 2), parm = c("h2[y1]", "cor:A[y1,y2]"),
         ys = c("y1", "y2")))
  restore <- kinlik:::rng_keeper()
  on.exit(restore())
  for (cs in cases) {
    d <- sim_grm_data(G, cs$SA, cs$SE, seed = 8)
    d[c(3, 40), cs$ys] <- NA
    fit_of <- function(data, ...) kinFit(cs$f, data = data, id = "fam", relationship = G,
                                         person = "id", components = c("A", "E"), ...)
    fit <- fit_of(d)
    expect_false(is.null(fit$pack$groups[[1]]$band), info = cs$label)
    bt <- kinBoot(fit, B = 2, parm = cs$parm, seed = 5)
    expect_false(any(bt$failed), info = cs$label)
    streams <- kinlik:::map_seeds(2, 5)
    for (b in 1:2) {
      assign(".Random.seed", streams[[b]], envir = globalenv())
      # the draws of the measured persons, in the order of the data (one
      # cluster: the data's order)
      sim <- matrix(simulate(fit)$sim_1, ncol = length(cs$ys))
      sim <- sim[stats::complete.cases(sim), , drop = FALSE]
      db <- d
      db[!is.na(d[[cs$ys[1]]]), cs$ys] <- sim
      fb <- fit_of(db, start = fit$coefficients)
      want <- vapply(kinlik:::parse_parm(fb, cs$parm), function(q) kinlik:::quantity(fb, q)$value, 0)
      expect_equal(unname(bt$t[b, ]), unname(want), tolerance = 1e-6, info = paste(cs$label, b))
    }
  }
})

test_that("the values of a pack put back reproduce the fit, one trait or several with missing values", {
  for (T in 1:2) {
    d <- predict_twins(T)
    fml <- if (T == 1) y ~ x else cbind(y1, y2) ~ x
    fit <- kinFit(fml, data = d, id = "pair", zygosity = "zygosity")
    kd <- fit$data
    pk <- kinlik:::pack_values(fit$pack, kd, kd$Y)
    expect_identical(lapply(pk$groups, `[[`, "y"), lapply(fit$pack$groups, `[[`, "y"), info = T)
  }
})

test_that("bootstrap replicates do not depend on the workers; seeds and the session's stream", {
  skip_if_not_installed("future.apply")
  fit <- kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair", zygosity = "zygosity")
  parm <- c("h2[y1]", "cor:E[y1,y2]")
  a <- kinBoot(fit, B = 12, parm = parm, seed = 4)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  b <- kinBoot(fit, B = 12, parm = parm, seed = 4)
  future::plan(old)
  expect_identical(a$t, b$t)
  # a seed leaves the session's stream alone; without one, the stream
  # advances and two calls differ
  set.seed(1); before <- .Random.seed
  kinBoot(fit, B = 2, parm = parm, seed = 9)
  expect_identical(.Random.seed, before)
  c1 <- kinBoot(fit, B = 2, parm = parm)
  c2 <- kinBoot(fit, B = 2, parm = parm)
  expect_false(identical(.Random.seed, before))
  expect_false(identical(c1$t, c2$t))
  # and the generator is the session's, not the streams'
  expect_identical(RNGkind()[1L], "Mersenne-Twister")
})

test_that("percentile and basic intervals from the replicates; refusals", {
  fit <- kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity")
  bt <- kinBoot(fit, B = 60, parm = c("h2", "C"), seed = 2)
  ci <- confint(bt, level = 0.9)
  x <- bt$t[!bt$failed, "h2"]
  expect_equal(unname(ci["h2", ]), unname(quantile(x, c(0.05, 0.95), type = 6)))
  bs <- confint(bt, "h2", level = 0.9, type = "basic")
  # twice the estimate less the quantiles, kept within [0, 1]
  expect_equal(unname(bs[1, ]),
               pmin(pmax(0, 2 * bt$t0[["h2"]] - unname(rev(quantile(x, c(0.05, 0.95), type = 6)))), 1))
  expect_identical(attr(ci, "method"), "boot")
  expect_output(print(ci), "Parametric bootstrap percentile intervals")
  expect_output(print(bt), "60 replicates")
  # confint(method = "boot") is the same as kinBoot() then confint()
  expect_equal(unclass(confint(fit, c("h2", "C"), method = "boot", B = 60, seed = 2, level = 0.9)),
               unclass(ci))
  expect_error(confint(bt, "A"), "did not record")
  expect_error(kinBoot(fit, B = 0), "'B'")
  two <- kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair", zygosity = "zygosity",
                method = "two-step")
  expect_error(kinBoot(two, B = 2), "two-step")
})
