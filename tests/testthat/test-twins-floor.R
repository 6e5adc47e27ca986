# Twin fits from sufficient statistics: the digits of data with a large
# mean, refits from the data prepared once, the rank check of kinData() on
# the cross-product of the design, the keys of observation patterns, and the
# compiled passes over the rows (the same objects as the R code, refusals),
# among them the count of the pairs of each group.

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

test_that("the compiled passes make the objects the R code makes", {
  for (cs in rowpass_cases()) {
    kd <- cs$kd
    lab <- cs$label
    # the trait checks
    expect_identical(kinlik:::check_traits(kd), kinlik:::check_traits_exact(kd), info = lab)
    # the packing: rotate_min = 1 sends every data set down the general
    # code (no cluster here is rotated, none being alone or of two kernels
    # with ACE; for AE the general code would rotate, so rotation is off)
    rot <- length(kd$components) != 2L
    fast <- kinlik:::pack_data(kd, rotate = rot)
    general <- kinlik:::pack_data(kd, rotate = rot, rotate_min = 1L)
    if (!rot) general <- kinlik:::pack_data(kd, rotate = FALSE, rotate_min = 1L)
    expect_identical(fast, general, info = lab)
    # the scales and the centring of the packed groups
    f <- kinFit(kd)
    lay <- kinlik:::fit_layout(f)
    expect_identical(kinlik:::pack_scales(f$pack, lay), kinlik:::pack_scales_r(f$pack, lay),
                     info = lab)
    set.seed(1)
    beta <- matrix(rnorm(lay$p * lay$T), lay$p, lay$T)
    expect_identical(kinlik:::centre_groups(f$pack$groups, beta),
                     kinlik:::centre_groups_r(f$pack$groups, beta), info = lab)
  }
})

test_that("kinData keeps the rows of data in cluster order as they are", {
  d <- twins_shifted(pairs = 200, shift = 0, seed = 8)
  mf <- model.frame(y ~ x, d)
  X <- model.matrix(y ~ x, mf)            # with "assign" and row names
  i <- seq_len(nrow(X))
  expect_identical(kinlik:::matrix_rows(X, i, TRUE), kinlik:::matrix_rows(X, i, FALSE))
  Y <- matrix(d$y, ncol = 1L, dimnames = list(NULL, "y"))
  j <- seq_len(nrow(Y))
  expect_identical(kinlik:::matrix_rows(Y, j, TRUE), kinlik:::matrix_rows(Y, j, FALSE))
  # the same data in another row order: the same clusters, the same fit
  kd <- kinData(y ~ x, data = d, id = "pair", zygosity = "zygosity")
  set.seed(9)
  ks <- kinData(y ~ x, data = d[sample(nrow(d)), ], id = "pair", zygosity = "zygosity")
  expect_identical(kd$zygosity[order(kd$ids)], ks$zygosity[order(ks$ids)])
  expect_identical(kd$kclass[order(kd$ids)], ks$kclass[order(ks$ids)])
  # the log-likelihood is a sum of 200 pair terms in another order
  expect_equal(kinFit(ks)$loglik, kinFit(kd)$loglik, tolerance = 1e-10)
})

test_that("clusters and zygosities read in one pass are those of the R code", {
  set.seed(14)
  ids <- list(double = as.double(rep(c(3, 7, 8, 20), c(2, 1, 2, 2))),
              integer = rep(c(1L, 5L, 6L), c(1L, 2L, 2L)),
              unsorted = c(4, 4, 2, 9, 2), character = c("b", "b", "a", "c", "c"))
  for (nm in names(ids)) {
    idv <- ids[[nm]]
    ci <- kinlik:::cluster_index(idv)
    uid <- unique(idv)
    expect_identical(ci$fid, match(idv, uid), info = nm)
    expect_identical(ci$uid, uid, info = nm)
    if (!is.null(ci$first))
      expect_identical(ci$first, match(uid, idv), info = nm)
  }
  # zygosity of pairs from strings and from a factor, several labels each,
  # against the label of each pair's first row
  lab <- c("MZFF", "MZMM", "DZFF", "DZOS")
  pair_zyg <- sample(lab, 300, replace = TRUE)
  size <- sample(1:2, 300, replace = TRUE)
  fid <- rep(seq_len(300), size)
  zyg <- pair_zyg[fid]
  ref <- ifelse(startsWith(pair_zyg, "MZ"), 1L, 2L)
  for (z in list(zyg, factor(zyg), factor(zyg, levels = c("other", rev(lab))))) {
    zc <- kinlik:::twin_zygosity(z, fid, 300L, as.character(1:300), lab[1:2], lab[3:4])
    expect_identical(zc, ref, info = class(z))
  }
})

test_that("a trait split into groups, and the pairs per group and zygosity, are those of the R code", {
  set.seed(15)
  # pairs of one or two rows, groups with NA, values missing, zygosities
  # other than MZ and DZ (not counted)
  nK <- 400L
  size <- sample(1:2, nK, replace = TRUE, prob = c(0.2, 0.8))
  n <- sum(size)
  g <- sample(c(1:3, NA), n, replace = TRUE, prob = c(0.3, 0.3, 0.3, 0.1))
  Y <- matrix(NA_real_, n, 3L)
  obs <- !is.na(g) & runif(n) > 0.15
  Y[cbind(which(obs), g[obs])] <- rnorm(sum(obs))
  kd <- list(ids = seq_len(nK), start = c(1L, cumsum(size) + 1L), Y = Y,
             zygosity = sample(c("MZ", "DZ", "other", NA), nK, replace = TRUE,
                               prob = c(0.45, 0.45, 0.05, 0.05)),
             groups = list(g = g))
  ref <- kinlik:::group_pair_counts(kd)
  # each count against the definition, pair by pair
  first <- kd$start[seq_len(nK)]
  two <- size == 2L
  both <- two & obs[first] & c(obs, FALSE)[first + 1L] &
    (g[first] == c(g, NA)[first + 1L]) %in% TRUE
  for (z in c("MZ", "DZ")) for (gr in 1:3)
    expect_identical(ref[gr, match(z, c("MZ", "DZ"))],
                     sum(both & kd$zygosity %in% z & g[first] %in% gr), info = paste(z, gr))
  # the trait split into its groups' columns, from codes through a map
  # (code 2 is not a group of the fit: its measured rows are "bad")
  y <- ifelse(obs, rnorm(n), NA)
  map <- c(2L, NA, 1L)
  sp <- .Call("kl_group_split", y, g, map, PACKAGE = "kinlik")
  gm <- map[g]
  Yr <- matrix(NA_real_, n, 2L)
  Yr[cbind(which(!is.na(gm)), gm[!is.na(gm)])] <- y[!is.na(gm)]
  expect_identical(sp$Y, Yr)
  expect_identical(sp$g, gm)
  expect_identical(sp$bad, which(g %in% 2L & !is.na(y))[1L])
  cc <- .Call("kl_group_codes", y, g, 3L, PACKAGE = "kinlik")
  expect_identical(cc$count, tabulate(g[!is.na(y)], 3L))
  expect_identical(cc$missing, which(is.na(g) & !is.na(y)))
  split_cases <- list(
    list(quote(.Call("kl_group_split", y, g, 1:2, PACKAGE = "kinlik")), "^code\\[[0-9]+\\] is 3; codes are 1 to 2"),
    list(quote(.Call("kl_group_split", y, g, c(1L, 0L, 2L), PACKAGE = "kinlik")), "^map\\[2\\] is 0"),
    list(quote(.Call("kl_group_split", y, g, c(1, 2, 3), PACKAGE = "kinlik")), "^map is of type double"),
    list(quote(.Call("kl_group_split", y[-1L], g, 1:3, PACKAGE = "kinlik")),
         sprintf("^code has length %d; expected %d", n, n - 1L)),
    list(quote(.Call("kl_group_codes", y, g, 2L, PACKAGE = "kinlik")), "^code\\[[0-9]+\\] is 3; codes are 1 to 2"),
    list(quote(.Call("kl_group_codes", as.integer(y), g, 3L, PACKAGE = "kinlik")), "^y is of type integer"))
  for (cs in split_cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  call <- function(...) .Call("kl_group_pairs", ..., PACKAGE = "kinlik")
  cases <- list(
    list(quote(call(kd$start[-1L], kd$groups$g, Y, kd$zygosity)), "^start has length 400; expected 401"),
    list(quote(call(kd$start, g[-1L], Y, kd$zygosity)), sprintf("^g has length %d; expected %d", n - 1L, n)),
    list(quote(call(kd$start, g, 1:3, kd$zygosity)), "^Y is of type integer"),
    list(quote(call(kd$start, g, Y, 1:400)), "^zyg is of type integer"),
    list(quote(call(c(1L, 3L, 6L), c(1L, 1L, 1L, 1L), Y[1:4, ], c("MZ", "DZ"))),
         "^start\\[3\\] is 6; expected 5"),
    list(quote(call(c(1L, 3L, 2L, 5L), rep(1L, 4L), Y[1:4, ], c("MZ", "DZ", "MZ"))),
         "^start\\[2\\] and start\\[3\\] are 3 and 2"),
    list(quote(call(c(1L, 3L, 5L), c(4L, 4L, 1L, 1L), Y[1:4, ], c("MZ", "DZ"))),
         "^g\\[1\\] is 4; groups are 1 to 3"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("twin kernel classes are numbered in order of first appearance", {
  set.seed(12)
  for (n in c(1L, 5L, 400L)) {
    size <- sample(0:2, n, replace = TRUE)
    zc <- sample(1:2, n, replace = TRUE)
    k <- kinlik:::twin_kernels(size, zc, c("A", "C", "E"))
    code <- ifelse(size == 2L, 1L + zc, size)
    expect_identical(k$kclass, match(code, unique(code)), info = n)
    # each class's kernels: pair size and zygosity of its first cluster
    for (j in seq_along(k$kernels)) {
      first <- match(j, k$kclass)
      expect_identical(nrow(k$kernels[[j]]$A), min(size[first], 2L), info = n)
      if (size[first] == 2L)
        expect_identical(k$kernels[[j]]$A[1, 2], c(1, 0.5)[zc[first]], info = n)
    }
  }
})

test_that("group statistics of small clusters are the cross-products", {
  set.seed(13)
  for (m in 1:3) for (p in 1:3) {
    c <- 50L
    g <- list(y = matrix(rnorm(m * c), m), x = matrix(rnorm(p * m * c), p),
              trait = rep(1L, m), kern = list(diag(m)))
    s <- .Call("kl_group_stats", list(g), PACKAGE = "kinlik")[[1]]
    Xs <- matrix(g$x, p * m)
    lab <- sprintf("m = %d, p = %d", m, p)
    # sums of 50 products of standard normals: agreement to 1e-12 leaves
    # room for another order of summation only
    expect_equal(s$yy, tcrossprod(g$y), tolerance = 1e-12, info = lab)
    expect_equal(s$xy, tcrossprod(Xs, g$y), tolerance = 1e-12, info = lab)
    expect_equal(s$xx, tcrossprod(Xs), tolerance = 1e-12, info = lab)
    expect_identical(s$xx, t(s$xx), info = lab)
    expect_identical(s$n, c)
  }
})

test_that("the compiled passes refuse arguments they cannot read", {
  Y <- matrix(c(1, 2, NA, 4), 4); X <- cbind(1, c(0.1, 0.5, 0.2, 0.9))
  gr <- list(list(y = matrix(c(1, 2), 2), x = matrix(1, 2, 2), trait = c(1L, 1L)))
  call <- function(name, ...) .Call(name, ..., PACKAGE = "kinlik")
  cases <- list(
    list(quote(call("kl_trait_check", "a", X, NULL)), "^Y is of type character"),
    list(quote(call("kl_trait_check", Y, X[1:3, ], NULL)), "^X has 3 rows but Y has 4"),
    list(quote(call("kl_trait_check", Y, X, c(1, 2))), "^offset has length 2; expected 4"),
    list(quote(call("kl_trait_check", Y, X, 1:4)), "^offset is of type integer"),
    list(quote(call("kl_pack_small", Y, 2L, NULL, X, c(1L, 3L, 5L), 1:2)),
         "^traits\\[1\\] is 2; Y has 1 columns"),
    list(quote(call("kl_pack_small", Y, 1L, NULL, X, c(1L, 3L), 1:2)),
         "^start has length 2; expected 3"),
    list(quote(call("kl_pack_small", Y, 1L, NULL, X, c(1L, 3L, 6L), 1:2)),
         "^start runs from 1 to 6; expected 1 to n \\+ 1 = 5"),
    list(quote(call("kl_pack_small", Y, 1L, NULL, X, c(1L, 4L, 3L, 5L), 1:3)),
         "^start\\[3\\] = 3 is below start\\[2\\] = 4"),
    list(quote(call("kl_pack_small", Y, 1L, NULL, X, c(1L, 3L, 5L), c(1, 2))),
         "^kclass is of type double"),
    list(quote(call("kl_pack_extent", gr, 1L, 3L)),
         "^groups\\[\\[1\\]\\]\\$x is 2 x 2; expected 3 x 2"),
    list(quote(call("kl_pack_extent", list(list(y = matrix(1, 2, 1), trait = 1L)), 1L, 2L)),
         "^groups\\[\\[1\\]\\]\\$trait has length 1; expected m = 2"),
    list(quote(call("kl_pack_extent", list(list(y = matrix(1, 1, 1), trait = 2L)), 1L, 0L)),
         "^groups\\[\\[1\\]\\]\\$trait\\[1\\] is 2; traits are 1 to 1"),
    list(quote(call("kl_pack_extent", gr, -1L, 2L)), "^T is -1"),
    list(quote(call("kl_pack_spread", gr, 1L, 2L, 1, 1, 1)), "^b has length 1; expected 2"),
    list(quote(call("kl_centre_y", gr, c(1, 2, 3), 1L, 2L)), "^beta has length 3; expected 2"),
    list(quote(call("kl_centre_y", list(1), c(1, 2), 1L, 2L)),
         "^groups\\[\\[1\\]\\] is of type double; a list is needed"),
    list(quote(call("kl_sorted_runs", "a")), "^id is of type character"),
    list(quote(call("kl_twin_zygosity", c("MZ", "DZ"), "MZ", 1L, 1:3, 2L)),
         "^fid has length 3; expected 2"),
    list(quote(call("kl_twin_zygosity", c("MZ", "DZ"), 1L, 1L, 1:2, 2L)),
         "^table is of type integer; the labels"),
    list(quote(call("kl_twin_zygosity", c(1, 2), "MZ", 1L, 1:2, 2L)), "^zyg is of type double"),
    list(quote(call("kl_twin_zygosity", c("MZ", "MZ"), "MZ", 1L, c(1L, 3L), 2L)),
         "^fid\\[2\\] is 3; pairs are 1 to 2"),
    list(quote(call("kl_twin_zygosity", c("MZ", "MZ"), "MZ", 1L, c(1L, 1L), 2L)),
         "^pair 2 has no row in fid"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
  # and read well-formed arguments
  expect_identical(call("kl_trait_check", Y, X, NULL)$nobs, 3L)
  expect_null(call("kl_pack_small", Y, 1L, NULL, X, c(1L, 5L), 1L))   # one cluster
  expect_identical(call("kl_pack_extent", gr, 1L, 2L)$ymax, 2)
  expect_identical(call("kl_sorted_runs", c(2, 2, 5))$first, c(1L, 3L))
  expect_null(call("kl_sorted_runs", c(2, 1)))
  # ids that R holds as a rule (1:1e8, unexpanded) are left to the R code,
  # which reads them as it reads any vector
  expect_null(call("kl_sorted_runs", seq_len(1e8)))
  # a pair of three rows, or of two zygosities: the R code words the refusal
  expect_null(call("kl_twin_zygosity", c("MZ", "MZ", "MZ"), "MZ", 1L, c(1L, 1L, 1L), 1L))
  expect_null(call("kl_twin_zygosity", c("MZ", "DZ"), c("MZ", "DZ"), 1L, c(1L, 1L), 1L))
})
