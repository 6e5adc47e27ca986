# Sufficient statistics of groups whose clusters share V (kl_group_stats)
# and their evaluation in place of y and x: the same values as the raw
# groups, for what 0, 1, 2 and 4, and their refusals.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))
group_stats <- function(groups) .Call("kl_group_stats", groups, PACKAGE = "kinlik")

# The groups with statistics in place of y and x where kl_group_stats gives them.
with_stats <- function(groups, keep_cluster = FALSE) {
  st <- group_stats(groups)
  Map(function(g, s) {
    if (is.null(s)) return(g)
    g$stats <- s
    g$y <- g$x <- NULL
    if (!keep_cluster) g$cluster <- NULL
    g
  }, groups, st)
}

stats_cases <- function() {
  sims <- function(n, sizes, T, J, p, miss) {
    clus <- sim_clusters(n, sizes, T = T, J = J, p = p, miss = miss, seed = n + T + J)
    c(list(groups = pack_clusters(clus)), sim_params(p, T, J))
  }
  tw <- twin_data(400, p = 3, seed = 7, lists = FALSE)
  mt <- moderated_twins(40, p = 3, seed = 2)
  list(
    "twin pairs and singles" = tw[c("groups", "beta", "sigma")],
    "families of two traits" = sims(40, c(2, 3, 4), 2, 3, 2, 0.3),
    "three traits, p = 0" = sims(25, c(2, 3), 3, 2, 0, 0.2),
    "m = 30, many clusters" = sims(40, 30, 1, 3, 3, 0),
    "m = 60, p m beyond the cross-product" = sims(12, 30, 2, 2, 12, 0),
    "m = 80, few clusters" = sims(3, 80, 1, 3, 2, 0),
    # the twins' kernels A, C, E each three times, beside the moderated
    # twins' nine kernels per pair
    "with kcol groups, which stay as they are" =
      list(groups = c(lapply(tw$groups, function(g) { g$kern <- rep(g$kern, each = 3); g }),
                      mt$groups),
           beta = tw$beta, sigma = mt$sigma))
}

test_that("kl_group_stats gives n, yy, xy and xx of every shared-V group", {
  d <- stats_cases()[["with kcol groups, which stay as they are"]]
  st <- group_stats(d$groups)
  expect_length(st, length(d$groups))
  for (g in seq_along(d$groups)) {
    gr <- d$groups[[g]]
    if (!is.null(gr$kcol)) { expect_null(st[[g]], info = g); next }
    X <- matrix(gr$x, nrow(gr$x) * nrow(gr$y))
    expect_identical(st[[g]]$n, ncol(gr$y), info = g)
    # BLAS products against R's: ~1e-15 relative on sums of 400 terms
    expect_lt(rel_err(st[[g]]$yy, tcrossprod(gr$y)), 1e-13, label = g)
    expect_lt(rel_err(st[[g]]$xy, tcrossprod(X, gr$y)), 1e-13, label = g)
    expect_lt(rel_err(st[[g]]$xx, tcrossprod(X)), 1e-13, label = g)
    expect_identical(st[[g]]$xx, t(st[[g]]$xx), info = g)
    expect_identical(st[[g]]$yy, t(st[[g]]$yy), info = g)
  }
})

test_that("groups of statistics give the raw groups' values, what 0, 1, 2 and 4", {
  cs <- stats_cases()
  for (nm in names(cs)) {
    d <- cs[[nm]]
    sg <- with_stats(d$groups)
    for (what in c(0L, 1L, 2L, 4L)) {
      info <- paste(nm, "what =", what)
      a <- kl_eval(d$groups, d$beta, d$sigma, what)
      b <- kl_eval(sg, d$beta, d$sigma, what)
      expect_named(b, names(a), info = info)
      # The statistics form the residual sums as differences of sums:
      # sum_i r_i r_i' = yy - ... loses digits in proportion to |y|^2 / |r|^2,
      # about 2 here (outcomes of mean ~1 and residual sd ~1), on sums of up
      # to a few thousand terms of order 1: ~1e-14 relative.  1e-12 leaves
      # room and is still far below any change in the formulas.
      expect_lt(abs(a$loglik - b$loglik) / abs(a$loglik), 1e-12, label = info)
      for (part in intersect(c("gradient", "hessian", "A", "dA", "d2A"), names(a)))
        if (length(a[[part]]))
          expect_lt(rel_err(b[[part]], a[[part]]), 1e-12, label = paste(info, part))
    }
    # cluster indices may stay; they are read but give nothing
    b <- kl_eval(with_stats(d$groups, keep_cluster = TRUE), d$beta, d$sigma, 2L)
    expect_identical(b, kl_eval(sg, d$beta, d$sigma, 2L), info = nm)
  }
})

test_that("a singular V from statistics gives singular = TRUE", {
  d <- stats_cases()[["families of two traits"]]
  d$sigma[[3]][] <- -5
  got <- kl_eval(with_stats(d$groups), d$beta, d$sigma, 2L)
  expect_true(got$singular)
  expect_identical(got$loglik, -Inf)
  expect_true(all(is.nan(got$hessian)))
})

test_that("malformed statistics are refused with errors naming what is wrong", {
  d <- stats_cases()[["families of two traits"]]
  s0 <- with_stats(d$groups)
  m2 <- nrow(s0[[2]]$stats$yy)
  g1 <- function(f) { g <- s0; g[[2]] <- f(g[[2]]); g }
  st1 <- function(f) g1(function(g) { g$stats <- f(g$stats); g })
  bad <- list(
    list("scores", s0, 3L, "groups[[1]] has stats in place of y and x; the scores (what = 3) need y and x"),
    list("stats not a list", g1(function(g) { g$stats <- 1; g }), 2L,
         "groups[[2]]$stats is of type double"),
    list("no n", st1(function(s) { s$n <- NULL; s }), 2L, "groups[[2]]$stats has no element 'n'"),
    list("n negative", st1(function(s) { s$n <- -1L; s }), 2L, "groups[[2]]$stats$n is -1"),
    list("no xx", st1(function(s) { s$xx <- NULL; s }), 2L, "groups[[2]]$stats has no element 'xx'"),
    list("yy not square", st1(function(s) { s$yy <- s$yy[, -1, drop = FALSE]; s }), 2L,
         sprintf("groups[[2]]$stats$yy is %d x %d; a square m x m matrix is needed", m2, m2 - 1)),
    list("xy short", st1(function(s) { s$xy <- s$xy[-1, , drop = FALSE]; s }), 2L,
         sprintf("groups[[2]]$stats$xy is %d x %d; expected %d x %d", 2 * m2 - 1, m2, 2 * m2, m2)),
    list("xx of another p", st1(function(s) { s$xx <- diag(3 * m2); s }), 2L,
         sprintf("groups[[2]]$stats$xx is %d x %d; expected %d x %d", 3 * m2, 3 * m2, 2 * m2, 2 * m2)),
    list("yy with NaN", st1(function(s) { s$yy[1, 1] <- NaN; s }), 2L,
         "groups[[2]]$stats$yy has a non-finite value at position 1"),
    list("xx not symmetric", st1(function(s) { s$xx[2, 1] <- s$xx[2, 1] + 1; s }), 2L,
         "groups[[2]]$stats$xx is not symmetric"),
    list("trait of another length", g1(function(g) { g$trait <- g$trait[-1]; g }), 2L,
         sprintf("groups[[2]]$trait has length %d; expected m = %d (the rows of stats$yy)", m2 - 1, m2)),
    list("stats and kcol", g1(function(g) { g$kcol <- array(0, c(m2, m2, 3)); g }), 2L,
         "groups[[2]] has stats and kcol"),
    list("cluster of another length", g1(function(g) { g$cluster <- 1:3; g }), 2L,
         "groups[[2]]$cluster has length 3; expected c ="))
  for (b in bad)
    expect_error(kl_eval(b[[2]], d$beta, d$sigma, b[[3]], 40L), b[[4]], fixed = TRUE, info = b[[1]])
  raw <- d$groups
  raw[[3]]$y[1, 1] <- Inf
  expect_error(group_stats(raw), "groups[[3]]$y has a non-finite value at position 1", fixed = TRUE)
  raw <- d$groups
  raw[[2]]$x <- raw[[2]]$x[, -1]
  expect_error(group_stats(raw), "groups[[2]]$x is 2 x", fixed = TRUE)
  expect_error(group_stats(list(1)), "groups[[1]] is of type double", fixed = TRUE)
  expect_error(group_stats(quote(a)), "groups is of type symbol", fixed = TRUE)
  expect_identical(getNativeSymbolInfo("kl_group_stats", "kinlik")$numParameters, 1L)
})
