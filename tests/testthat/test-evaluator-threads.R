# Threads in the packed evaluator: fixed blocks of work summed alone and
# added in order, so that every thread count gives the same values, and
# those values are the serial ones (setting 0) up to the regrouped sums.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))
set_threads <- function(n) .Call("kl_threads", n, PACKAGE = "kinlik")

# Data sets large enough to be cut into several blocks, over every route.
thread_cases <- function() {
  sims <- function(n, sizes, T, J, p, miss, seed = 1) {
    clus <- sim_clusters(n, sizes, T = T, J = J, p = p, miss = miss, seed = seed)
    c(list(groups = pack_clusters(clus), nclusters = length(clus)), sim_params(p, T, J))
  }
  tw <- twin_data(8000, p = 2, seed = 3, lists = FALSE)
  mt <- moderated_twins(4000, p = 2, seed = 4)
  rot <- local({
    set.seed(5)
    n <- 8000
    list(groups = list(list(y = matrix(rnorm(n), 1), x = rbind(1, rnorm(n)), trait = 1L,
                            kdiag = rbind(rexp(n), 1), cluster = rep(1:3, length.out = n))),
         nclusters = 3L, beta = matrix(c(0.2, 0.1)), sigma = list(matrix(0.6), matrix(0.5)))
  })
  fam <- sims(1500, c(3, 4), 2, 2, 2, 0.1)
  st <- .Call("kl_group_stats", fam$groups, PACKAGE = "kinlik")
  stats <- fam
  stats$groups <- Map(function(g, s) { g$stats <- s; g$y <- g$x <- NULL; g }, fam$groups, st)
  list(
    "twin pairs and singles" = tw[c("groups", "nclusters", "beta", "sigma")],
    "families of two traits" = fam,
    "pedigrees of 80 (congruence route) and families" = sims(40, c(80, 3), 1, 3, 2, 0),
    "m = 60, p m beyond the cross-product" = sims(10, 30, 2, 2, 12, 0),
    "rotated observations of three clusters (kdiag)" = rot,
    "moderated twins (kcol)" = mt[c("groups", "nclusters", "beta", "sigma")],
    "kcol m = 6" = c(list(groups = list(kcol_families(700, 3, 2, 3, 2, 7)), nclusters = 700L),
                     sim_params(2, 2, 3, s = 0.6, seed = 7)),
    "statistics (what != 3)" = stats)
}

test_that("every thread count gives the same values, and the serial ones to rounding", {
  old <- set_threads(0L)
  on.exit(set_threads(old), add = TRUE)
  cases <- thread_cases()
  for (nm in names(cases)) {
    d <- cases[[nm]]
    for (what in c(0L, 1L, 2L, 3L, 4L)) {
      if (what == 3L && grepl("statistics", nm)) next
      info <- paste(nm, "what =", what)
      nK <- if (what == 3L) d$nclusters else 0L
      set_threads(0L)
      serial <- kl_eval(d$groups, d$beta, d$sigma, what, nK)
      got <- lapply(c(1L, 2L, 3L, 8L), function(n) {
        set_threads(n)
        kl_eval(d$groups, d$beta, d$sigma, what, nK)
      })
      for (k in 2:4) expect_identical(got[[k]], got[[1]], info = paste(info, "threads", k))
      # the blocks regroup sums over up to 8,000 clusters of terms of order
      # one: ~1e-15 relative, a few ulps of the totals; 1e-12 is far below any
      # change of the formulas
      b <- got[[1]]
      expect_lt(abs(b$loglik - serial$loglik) / abs(serial$loglik), 1e-12, label = info)
      for (part in c("gradient", "hessian", "scores", "A", "dA", "d2A"))
        if (length(serial[[part]]))
          expect_lt(rel_err(b[[part]], serial[[part]]), 1e-12, label = paste(info, part))
    }
  }
})

test_that("a singular V in one block is singular for every thread count", {
  old <- set_threads(0L)
  on.exit(set_threads(old), add = TRUE)
  d <- thread_cases()[["moderated twins (kcol)"]]
  g <- d$groups
  g[[2]]$kcol[1, 2, 9 * 1500 + 1] <- g[[2]]$kcol[2, 1, 9 * 1500 + 1] <- 9
  for (n in c(0L, 1L, 4L)) {
    set_threads(n)
    got <- kl_eval(g, d$beta, d$sigma, 3L, d$nclusters)
    expect_true(got$singular, info = n)
    expect_identical(got$loglik, -Inf, info = n)
    expect_true(all(is.nan(got$scores)), info = n)
  }
})

test_that("kl_threads sets and reports the thread count, and refuses what it cannot be", {
  old <- set_threads(NULL)
  on.exit(set_threads(old), add = TRUE)
  expect_type(old, "integer")
  expect_type(attr(old, "openmp"), "logical")
  expect_true(attr(old, "cores") >= 1L)
  set_threads(3L)
  expect_identical(as.vector(set_threads(NULL)), 3L)
  expect_identical(as.vector(set_threads(2)), 3L)
  expect_error(set_threads(-1L), "n is -1", fixed = TRUE)
  expect_error(set_threads(2000L), "at most 1024 threads", fixed = TRUE)
  expect_error(set_threads("2"), "n must be one integer number", fixed = TRUE)
  expect_identical(as.vector(set_threads(NULL)), 2L)
  expect_identical(getNativeSymbolInfo("kl_threads", "kinlik")$numParameters, 1L)
})

test_that("a forked child runs one thread and gives the parent's values", {
  skip_on_os("windows")
  old <- set_threads(4L)
  on.exit(set_threads(old), add = TRUE)
  d <- thread_cases()[["twin pairs and singles"]]
  here <- kl_eval(d$groups, d$beta, d$sigma, 2L)
  job <- parallel::mcparallel(kl_eval(d$groups, d$beta, d$sigma, 2L))
  there <- parallel::mccollect(job, wait = TRUE, timeout = 60)[[1]]
  expect_identical(there, here)
  # a count the fork sets itself is kept as its setting but runs one thread
  # there, while this process runs its four
  job <- parallel::mcparallel({
    set_threads(8L)
    list(now = set_threads(NULL), value = kl_eval(d$groups, d$beta, d$sigma, 2L))
  })
  there <- parallel::mccollect(job, wait = TRUE, timeout = 60)[[1]]
  expect_identical(there$value, here)
  expect_identical(as.vector(there$now), 8L)
  expect_identical(attr(there$now, "running"), 1L)
  if (isTRUE(attr(set_threads(NULL), "openmp")))
    expect_identical(attr(set_threads(NULL), "running"), 4L)
})
