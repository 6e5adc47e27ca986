# The compiled liability-threshold evaluator: the bivariate normal
# distribution and rectangle probabilities against independent references,
# the log-likelihood against the plain-R reference cluster by cluster,
# derivatives against numerical ones, multiplicities, the random number
# state, and the refusals.

ordinal_eval <- kinlik:::ordinal_eval

# log P(lo1 < X1 <= hi1, lo2 < X2 <= hi2) for a standard bivariate normal of
# correlation r, through the evaluator: a cluster of two traits with
# thresholds (lo, hi), one kernel of ones and Sigma the correlation matrix.
engine_logrect <- function(lo1, hi1, lo2, hi2, r) {
  one <- function(lo, hi) {
    if (lo == -Inf) list(thr = hi, y = 1L)
    else if (hi == Inf) list(thr = lo, y = 2L)
    else list(thr = c(lo, hi), y = 2L)
  }
  a <- one(lo1, hi1); b <- one(lo2, hi2)
  g <- list(list(y = matrix(c(a$y, b$y), 2), x = matrix(0, 0, 2), trait = 1:2,
                 kern = list(matrix(1, 2, 2)), cluster = 1L))
  ordinal_eval(g, matrix(0, 0, 2), list(matrix(c(1, r, r, 1), 2)), list(a$thr, b$thr), 0L)$loglik
}

test_that("Phi2 matches the one-dimensional integral over a table of limits and correlations", {
  # lower orthants P(X1 <= h, X2 <= k): centre, tails, opposite signs, |r|
  # near 1 and near the switches between the rules (0.3, 0.75, 0.9, 0.925)
  cases <- expand.grid(h = c(-6, -3.5, -1.2, 0, 0.8, 2.5), k = c(-5, -2, -0.3, 0.4, 3),
                       r = c(-0.999, -0.95, -0.925, -0.8, -0.5, -0.29, 0, 0.31, 0.6, 0.76,
                             0.9, 0.93, 0.99, 0.99999))
  lp <- mapply(function(h, k, r) engine_logrect(-Inf, h, -Inf, k, r), cases$h, cases$k, cases$r)
  ref <- mapply(ord_ref_rect2, -Inf, cases$h, -Inf, cases$k, cases$r)
  ok <- ref > 0
  # the reference integrates a positive integrand to 1e-13 relative; the
  # rules reach 1e-13 relative over most of the table and 1e-11 where the
  # probability is tiny (r = -0.999 with h + k < 0, or h = -6 with r near
  # -0.3; limits near -8 would need 1e-9)
  err <- abs(lp[ok] - log(ref[ok]))
  expect_lt(max(err), 2e-11)
  expect_lt(median(err), 1e-14)
  # and mvtnorm's own bivariate routine agrees in absolute terms
  pm <- mapply(function(h, k, r) mvtnorm::pmvnorm(upper = c(h, k),
                                                  corr = matrix(c(1, r, r, 1), 2)),
               cases$h, cases$k, cases$r)
  expect_lt(max(abs(exp(lp) - pm)), 1e-14)
})

test_that("the joint tails of negative correlations keep their relative accuracy", {
  # P far below Phi(h) Phi(k): a difference of those numbers would lose every digit
  cases <- data.frame(h = c(-4, -6, -3, -5, -2.5), k = c(-4, -5, -7, -2, -6),
                      r = c(-0.5, -0.3, -0.8, -0.95, -0.6))
  lp <- mapply(function(h, k, r) engine_logrect(-Inf, h, -Inf, k, r), cases$h, cases$k, cases$r)
  ref <- mapply(ord_ref_rect2, -Inf, cases$h, -Inf, cases$k, cases$r)
  expect_true(all(ref < 1e-5 * pnorm(cases$h) * pnorm(cases$k)))
  # measured: 1e-13 at worst, against a reference good to 1e-13
  expect_lt(max(abs(lp - log(ref))), 1e-12)
})

test_that("small rectangles in the tails keep their relative accuracy", {
  # upper tails, where P(X > 3) computed as 1 - P(X <= 3) would keep only
  # a few digits of a rectangle of probability 1e-7
  cases <- data.frame(
    lo1 = c(3, 3, -Inf, -3.6, 2.8, -1e-3, 4.5),
    hi1 = c(3.1, Inf, -3.4, -3.5, 2.9, 1e-3, Inf),
    lo2 = c(3.2, 3.5, 3.3, 3.4, -2.9, 2, 4),
    hi2 = c(3.3, Inf, Inf, 3.5, -2.8, 2.001, Inf),
    r = c(0.5, 0.9, -0.3, -0.7, -0.2, 0.6, 0.97))
  lp <- with(cases, mapply(engine_logrect, lo1, hi1, lo2, hi2, r))
  ref <- with(cases, mapply(ord_ref_rect2, lo1, hi1, lo2, hi2, r))
  # 1e-14 where a corner carries the mass; the rectangle of width 0.002 x
  # 0.001 is a difference of its corners and keeps 1e-12
  for (i in seq_len(nrow(cases)))
    expect_lt(abs(lp[i] - log(ref[i])), 1e-11, label = paste("rectangle", i))
})

# Data sets: size classes, traits, categories, covariates, multiplicities.
ord_cases <- list(
  list(label = "singletons, 3 categories", sizes = 1, T = 1, ncat = 3, p = 2, n = 25),
  list(label = "MZ pairs, binary", sizes = 2, T = 1, ncat = 2, p = 2, n = 25, kind = "mz"),
  list(label = "sib pairs, 4 categories", sizes = 2, T = 1, ncat = 4, p = 3, n = 25),
  list(label = "two traits, pairs and singles", sizes = c(1, 2), T = 2, ncat = c(3, 2), p = 2,
       n = 20),
  list(label = "no covariates, multiplicities", sizes = c(1, 2), T = 1, ncat = 3, p = 0,
       n = 15, w = TRUE)
)

test_that("clusters of one and two match the plain-R likelihood, with exact derivatives", {
  for (cs in ord_cases) {
    d <- do.call(ord_sim, c(cs[setdiff(names(cs), c("label", "n"))], list(n = cs$n, seed = 11)))
    th <- ord_theta(d$beta, d$sigma, d$thr)
    e <- ord_fun(d, 3L)(th)
    ref <- ord_ref(d)
    # the reference's integrals are good to 1e-13 relative per cluster
    expect_equal(e$loglik, as.numeric(ref(th)), tolerance = 1e-12, info = cs$label)
    expect_identical(e$error, 0, info = cs$label)
    expect_false(e$approximate, info = cs$label)
    # central differences of the reference with h = 1e-5: truncation about
    # 1e-10, and the reference's rounding (1e-13 of a log-likelihood of
    # about 50) divided by 2h, 3e-7
    gn <- ord_num_grad(ref, th, 1e-5)
    expect_lt(max(abs(e$gradient - gn)) / max(1, abs(gn)), 1e-6, label = cs$label)
    # the Hessian against differences of the analytic gradient just checked:
    # truncation 1e-10, rounding 1e-16 / 1e-5 of gradients of order 10
    Hn <- ord_num_jac(function(t) ord_fun(d, 1L)(t)$gradient, th, 1e-5)
    expect_lt(max(abs(e$hessian - Hn)) / max(1, abs(Hn)), 1e-7, label = cs$label)
    expect_true(isSymmetric(e$hessian), info = cs$label)
    # the scores of the clusters sum to the gradient
    expect_equal(rowSums(e$scores), e$gradient, tolerance = 1e-12, info = cs$label)
    # pairwise is the full likelihood for clusters of one and two
    pw <- ord_fun(d, 3L, pairwise = TRUE)(th)
    expect_equal(pw[c("loglik", "gradient", "hessian", "scores")],
                 e[c("loglik", "gradient", "hessian", "scores")], tolerance = 1e-14,
                 info = cs$label)
  }
})

test_that("ordinal values given Gaussian ones match the conditional law, with exact derivatives", {
  # joint groups: trait 1 Gaussian, trait 2 ordinal; which persons have which
  cases <- list(
    list(label = "twin pairs, both traits", size = 2),
    list(label = "singles, both traits", size = 1),
    list(label = "pairs, one Gaussian value", size = 2, gauss = 1),
    list(label = "pairs, one ordinal value", size = 2, ord = 2),
    list(label = "trios, pairwise", size = 3, gauss = 1:2, ord = 1:3, pw = TRUE))
  for (cs in cases) {
    d <- do.call(ord_sim_joint, c(list(n = 6, seed = 3, kind = "nuclear"),
                                  cs[setdiff(names(cs), c("label", "pw"))]))
    pw <- isTRUE(cs$pw)
    th <- ord_theta(d$beta, d$sigma, d$thr)
    e <- ord_fun(d, 3L, pairwise = pw)(th)
    ref <- ord_cond_ref(d, pairwise = pw)
    # tolerances as for the ordinal-only clusters above
    expect_equal(e$loglik, as.numeric(ref(th)), tolerance = 1e-12, info = cs$label)
    gn <- ord_num_grad(ref, th, 1e-5)
    expect_lt(max(abs(e$gradient - gn)) / max(1, abs(gn)), 1e-6, label = cs$label)
    Hn <- ord_num_jac(function(t) ord_fun(d, 1L, pairwise = pw)(t)$gradient, th, 1e-5)
    expect_lt(max(abs(e$hessian - Hn)) / max(1, abs(Hn)), 1e-7, label = cs$label)
    expect_true(isSymmetric(e$hessian), info = cs$label)
    expect_equal(rowSums(e$scores), e$gradient, tolerance = 1e-12, info = cs$label)
    expect_false(e$approximate, info = cs$label)
  }
  # three ordinal values given one Gaussian: the lattice rule, against the
  # smooth three-dimensional reference (tolerances as for trios below)
  d <- ord_sim_joint(n = 4, size = 3, gauss = 1, ord = 1:3, seed = 3, kind = "nuclear")
  th <- ord_theta(d$beta, d$sigma, d$thr)
  e <- ord_fun(d, 3L)(th)
  ref <- ord_cond_ref(d, smooth = TRUE)
  expect_true(e$approximate)
  expect_lt(abs(e$loglik - ref(th)), 5 * e$error)
  gn <- ord_num_grad(ref, th, 1e-4)
  expect_lt(max(abs(e$gradient - gn)), 5 * e$error * max(1, abs(gn)) + 1e-6)
  expect_equal(e$hessian, -tcrossprod(e$scores), tolerance = 1e-14)
})

test_that("the pairwise likelihood of families sums bivariate log-probabilities exactly", {
  d <- ord_sim(n = 8, sizes = c(1, 3, 5), T = 2, ncat = c(3, 2), p = 2, kind = "nuclear",
               seed = 5)
  th <- ord_theta(d$beta, d$sigma, d$thr)
  e <- ord_fun(d, 3L, pairwise = TRUE)(th)
  ref <- ord_ref(d, pairwise = TRUE)
  expect_equal(e$loglik, as.numeric(ref(th)), tolerance = 1e-12)
  expect_identical(e$error, 0)
  expect_false(e$approximate)
  # tolerances as for pairs above
  gn <- ord_num_grad(ref, th, 1e-5)
  expect_lt(max(abs(e$gradient - gn)) / max(1, abs(gn)), 1e-6)
  Hn <- ord_num_jac(function(t) ord_fun(d, 1L, pairwise = TRUE)(t)$gradient, th, 1e-5)
  expect_lt(max(abs(e$hessian - Hn)) / max(1, abs(Hn)), 1e-7)
  expect_equal(rowSums(e$scores), e$gradient, tolerance = 1e-12)
  # per-cluster scores: a family's column is the gradient of its own pairs
  one <- d; one$groups <- lapply(d$groups[3], function(g) {
    g$y <- g$y[, 2, drop = FALSE]; g$x <- g$x[, 5 + 1:5, drop = FALSE]; g$cluster <- 1L; g })
  one$nclusters <- 1L
  s1 <- ord_fun(one, 1L, pairwise = TRUE)(th)$gradient
  expect_equal(e$scores[, d$groups[[3]]$cluster[2]], s1, tolerance = 1e-13)
})

test_that("families of 3 to 8 match the reference within the reported error", {
  for (m in c(3, 4, 6, 8)) {
    if (m > 4) skip_if_not(slow_tests(), "families of 6 and 8: set KINLIK_SLOW_TESTS=true")
    d <- ord_sim(n = 3, sizes = m, T = 1, ncat = 3, p = 2, kind = "nuclear", seed = m)
    th <- ord_theta(d$beta, d$sigma, d$thr)
    e <- ord_fun(d, 1L)(th)
    r <- ord_loglik_R(d$groups, d$beta, d$sigma, d$thr, abseps = 1e-7)
    expect_true(e$approximate, info = m)
    expect_gt(e$error, 0)
    # both sides are lattice-rule estimates with "99%" error estimates that a
    # fixed seed can exceed a few times over: 5 times their sum
    expect_lt(abs(e$loglik - r), 5 * (e$error + attr(r, "error")), label = paste("m =", m))
  }
})

test_that("the gradient of trios matches numerical derivatives of a smooth reference", {
  d <- ord_sim(n = 4, sizes = 3, T = 1, ncat = 3, p = 2, seed = 3)
  th <- ord_theta(d$beta, d$sigma, d$thr)
  e <- ord_fun(d, 3L)(th)
  ref <- ord_ref(d, smooth = TRUE)
  expect_lt(abs(e$loglik - ref(th)), 5 * e$error)
  # the reference is a nested integral good to 1e-11, differenced with h =
  # 1e-4 (truncation 1e-8); the engine's gradient is exact up to dividing by
  # the lattice rule's probability, so it carries that relative error
  gn <- ord_num_grad(ref, th, 1e-4)
  expect_lt(max(abs(e$gradient - gn)), 5 * e$error * max(1, abs(gn)) + 1e-6)
  # the Hessian of such clusters is minus the outer product of their scores
  expect_equal(e$hessian, -tcrossprod(e$scores), tolerance = 1e-14)
})

test_that("lattice-rule clusters are reproducible and leave the random number state alone", {
  d <- ord_sim(n = 2, sizes = 4, T = 1, ncat = 2, p = 1, seed = 8)
  f <- function() ordinal_eval(d$groups, d$beta, d$sigma, d$thr, 1L)
  set.seed(1)
  before <- .Random.seed
  a <- f()
  expect_identical(.Random.seed, before)
  set.seed(99)
  expect_identical(f(), a)
  # a session that has drawn no random numbers yet still has none after
  had <- exists(".Random.seed", envir = globalenv())
  saved <- if (had) get(".Random.seed", envir = globalenv())
  rm(".Random.seed", envir = globalenv())
  expect_identical(f(), a)
  expect_false(exists(".Random.seed", envir = globalenv()))
  if (had) assign(".Random.seed", saved, envir = globalenv())
})

test_that("an interrupt stops lattice-rule families and restores the random number state", {
  skip_if_not(slow_tests(), "slow check: set KINLIK_SLOW_TESTS=true")
  skip_on_os("windows")
  # 400 families of 6 with their gradient take about a minute; the child
  # sends itself SIGINT after a second
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    'suppressMessages(library(kinlik))',
    sprintf('source("%s")', normalizePath(test_path("helper-ordinal.R"))),
    'd <- ord_sim(n = 400, sizes = 6, T = 1, ncat = 3, p = 2, seed = 1)',
    'set.seed(3); before <- .Random.seed',
    'system(sprintf("(sleep 1; kill -INT %d) >/dev/null 2>&1", Sys.getpid()), wait = FALSE)',
    't0 <- proc.time()[["elapsed"]]',
    'res <- tryCatch({ kinlik:::ordinal_eval(d$groups, d$beta, d$sigma, d$thr, 1L); "finished" },',
    '                interrupt = function(c) "interrupted")',
    'cat(res, proc.time()[["elapsed"]] - t0 - 1, identical(.Random.seed, before), "\\n")'),
    script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = FALSE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  f <- strsplit(trimws(tail(out, 1)), " ")[[1]]
  expect_identical(f[1], "interrupted")
  # seen within a few lattice calls of the signal; generous for a loaded machine
  expect_lt(as.numeric(f[2]), 4)
  expect_identical(f[3], "TRUE")
})

test_that("multiplicities count a column as that many identical clusters", {
  d <- ord_sim(n = 12, sizes = c(1, 2), T = 1, ncat = 3, p = 2, seed = 4, w = TRUE)
  d$groups[[2]]$w[3] <- 0     # a column that counts for nothing
  d$groups[[1]]$w[2] <- 2.5   # weights need not be whole
  th <- ord_theta(d$beta, d$sigma, d$thr)
  e <- ord_fun(d, 3L)(th)
  # the same data with every column repeated floor(w) times under its own
  # cluster index, and the fractional part as a weight of its own
  rep_group <- function(g) {
    m <- nrow(g$y)
    idx <- unlist(lapply(seq_along(g$w), function(i) rep(i, ceiling(g$w[i]))))
    w <- unlist(lapply(g$w, function(v) c(rep(1, floor(v)), if (v %% 1) v %% 1)))
    list(y = g$y[, idx, drop = FALSE],
         x = g$x[, as.vector(outer(seq_len(m), (idx - 1L) * m, `+`)), drop = FALSE],
         trait = g$trait, kern = g$kern, cluster = g$cluster[idx], w = w)
  }
  x <- d; x$groups <- lapply(d$groups, rep_group)
  ex <- ord_fun(x, 3L)(th)
  expect_equal(ex[c("loglik", "gradient", "hessian", "scores")],
               e[c("loglik", "gradient", "hessian", "scores")], tolerance = 1e-13)
  expect_equal(e$loglik, as.numeric(ord_ref(d)(th)), tolerance = 1e-12)
})

test_that("a covariance that is not positive definite, or a zero probability, gives -Inf", {
  d <- ord_sim(n = 5, sizes = c(2, 3), T = 1, ncat = 2, p = 1, seed = 2)
  bad <- d$sigma; bad[[3]][] <- -0.9   # E negative: V_aa < 0 or |rho| > 1
  for (pw in c(FALSE, TRUE)) {
    e <- ordinal_eval(d$groups, d$beta, bad, d$thr, 2L, pairwise = pw)
    expect_true(e$singular, info = pw)
    expect_identical(e$loglik, -Inf)
    expect_true(all(is.nan(e$gradient)) && all(is.nan(e$hessian)))
  }
  # a probability below the smallest double
  far <- d; far$beta[] <- 60
  e <- ordinal_eval(far$groups[1], far$beta, far$sigma, far$thr, 1L)
  expect_false(e$singular)
  expect_identical(e$loglik, -Inf)
  expect_true(all(is.nan(e$gradient)))
})

test_that("malformed arguments are refused with the argument, group and element", {
  d <- ord_sim(n = 3, sizes = c(1, 2), T = 2, ncat = c(3, 2), p = 2, seed = 1, w = TRUE)
  g <- d$groups
  set <- function(gi, name, value) { h <- g; h[[gi]][name] <- list(value); h }
  run <- function(groups = g, beta = d$beta, sigma = d$sigma, thr = d$thr, what = 2L,
                  ncl = 0L, pw = FALSE)
    ordinal_eval(groups, beta, sigma, thr, what, ncl, pw)
  y2 <- g[[2]]$y
  cases <- list(
    list("y of type double", function() run(set(2, "y", y2 + 0)), "groups\\[\\[2\\]\\]\\$y is of type double"),
    list("category above K", function() run(set(2, "y", replace(y2, 4, 3L))),
         "groups\\[\\[2\\]\\]\\$y\\[2, 2\\] is 3; trait 2 has categories 1..2"),
    list("category 0", function() run(set(1, "y", replace(g[[1]]$y, 2, 0L))),
         "groups\\[\\[1\\]\\]\\$y\\[1, 2\\] is 0"),
    list("category NA", function() run(set(1, "y", replace(g[[1]]$y, 1, NA_integer_))),
         "groups\\[\\[1\\]\\]\\$y\\[1, 1\\] is NA"),
    list("trait out of range", function() run(set(2, "trait", c(1L, 3L))),
         "groups\\[\\[2\\]\\]\\$trait\\[2\\] is 3; traits are 1..2"),
    list("x of the wrong size", function() run(set(2, "x", g[[2]]$x[, -1])),
         "groups\\[\\[2\\]\\]\\$x is 2 x 5; expected 2 x 6"),
    list("non-finite x", function() run(set(1, "x", replace(g[[1]]$x, 4, NaN))),
         "groups\\[\\[1\\]\\]\\$x has a non-finite value at position 4"),
    list("one kernel too few", function() run(set(2, "kern", g[[2]]$kern[-1])),
         "groups\\[\\[2\\]\\]\\$kern has 2 elements; expected J = 3"),
    list("asymmetric kernel", function() run(set(2, "kern", replace(g[[2]]$kern, 1, list(matrix(c(1, .5, .2, 1), 2))))),
         "groups\\[\\[2\\]\\]\\$kern\\[\\[1\\]\\] is not symmetric"),
    list("cluster beyond nclusters", function() run(what = 3L, ncl = 2L),
         "groups\\[\\[1\\]\\]\\$cluster\\[3\\] is 3; clusters are 1..2"),
    list("w of the wrong length", function() run(set(1, "w", 1:2)),
         "groups\\[\\[1\\]\\]\\$w has length 2; expected 3"),
    list("negative w", function() run(set(2, "w", c(1, -1, 1))), "groups\\[\\[2\\]\\]\\$w\\[2\\] is -1"),
    list("w of type character", function() run(set(2, "w", c("1", "1", "1"))),
         "groups\\[\\[2\\]\\]\\$w is of type character"),
    list("thresholds not increasing", function() run(thr = list(c(0.5, 0.5), 0)),
         "thresholds\\[\\[1\\]\\] is not strictly increasing: element 2 is 0.5"),
    list("a trait without thresholds", function() run(thr = list(c(-1, 1), numeric(0))),
         "thresholds\\[\\[2\\]\\] is empty"),
    list("thresholds for one trait of two", function() run(thr = d$thr[1]),
         "thresholds has 1 element; expected T = 2"),
    list("infinite threshold", function() run(thr = list(c(-Inf, 1), 0)),
         "thresholds\\[\\[1\\]\\] has a non-finite value at position 1"),
    list("integer thresholds", function() run(thr = list(1:2, 0)), "thresholds\\[\\[1\\]\\] is of type integer"),
    list("sigma of the wrong size", function() run(sigma = list(diag(3), d$sigma[[2]], d$sigma[[3]])),
         "sigma\\[\\[1\\]\\] is 3 x 3; expected 2 x 2"),
    list("non-finite beta", function() run(beta = replace(d$beta, 2, Inf)), "beta has a non-finite value at position 2"),
    list("what = 4", function() run(what = 4L), "what is 4; 0 \\(log-likelihood\\) to 3"),
    list("pairwise NA", function() run(pw = NA), "pairwise must be TRUE or FALSE"),
    list("a group that is not a list", function() run(groups = list(g[[1]], 1)),
         "groups\\[\\[2\\]\\] is of type double; a list is needed"),
    list("no element y", function() run(set(1, "y", NULL)), "groups\\[\\[1\\]\\] has no element 'y'"),
    list("yc of the wrong width", function() run(set(2, "yc", matrix(0, 1, 2))),
         "groups\\[\\[2\\]\\]\\$yc is 1 x 2; expected 1 x 3"),
    list("yc without xc", function() run(set(2, "yc", matrix(0, 1, 3))),
         "groups\\[\\[2\\]\\] has no element 'xc'"),
    list("kernels not over the Gaussian values too",
         function() { h <- set(2, "yc", matrix(0, 1, 3)); h[[2]]$xc <- matrix(0, 2, 3)
                      h[[2]]$traitc <- 1L; run(h) },
         "groups\\[\\[2\\]\\]\\$kern\\[\\[1\\]\\] is 2 x 2; expected 3 x 3")
  )
  for (cs in cases) expect_error(cs[[2]](), cs[[3]], info = cs[[1]])
})

test_that("the evaluator is registered with its seven arguments", {
  routines <- getDLLRegisteredRoutines(getLoadedDLLs()[["kinlik"]])$.Call
  expect_identical(routines[["kl_ordinal_eval"]]$numParameters, 7L)
  expect_error(.Call("kl_ordinal_eval", NULL, PACKAGE = "kinlik"),
               "Incorrect number of arguments \\(1\\), expecting 7")
})
