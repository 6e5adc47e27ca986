# The fitter on a two-worker socket cluster: chunks of clusters evaluated on
# the workers and summed give the single-process fit.

test_that("a 2-worker PSOCK cluster gives the single-process fit", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 41)
  tw$y[c(5, 6, 77)] <- NA
  kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  one <- kinFit(kd)
  two <- kinFit(kd, cl = cl)
  expect_identical(two$workers, 2L)
  expect_identical(one$workers, 1L)
  expect_equal(coef(two), coef(one), tolerance = 1e-10)
  expect_equal(vcov(two), vcov(one), tolerance = 1e-10)
  expect_equal(two$loglik, one$loglik, tolerance = 1e-12)
  expect_identical(two$iterations, one$iterations)
  expect_equal(two$scores, one$scores, tolerance = 1e-10)

  # two traits, with the cross-covariance step and the sandwich
  tw2 <- simTwins(nMZ = 100, nDZ = 100, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                  C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 42)
  tw2$y2[c(1, 2)] <- NA
  b1 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity")
  b2 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity", cl = cl)
  expect_equal(coef(b2), coef(b1), tolerance = 1e-10)
  expect_equal(vcov(b2), vcov(b1), tolerance = 1e-10)
  expect_equal(b2$correlation, b1$correlation, tolerance = 1e-10)

  # uneven chunks, one worker, and fewer clusters than workers
  small <- kinData(y ~ 1, data = tw[tw$pair %in% c(1, 2, 200), ], id = "pair",
                   zygosity = "zygosity", components = c("C", "E"))
  ref <- kinFit(small)
  for (w in list(cl, cl[1])) {
    f <- kinFit(small, cl = w)
    expect_equal(f$loglik, ref$loglik, tolerance = 1e-12, info = length(w))
    expect_identical(f$workers, length(w))
  }
  # one cluster is not cut; one on the relationship-matrix route is
  # evaluated in this process (a few band solves), with no worker at all
  A3 <- matrix(c(1, 0.5, 0.25, 0.5, 1, 0.5, 0.25, 0.5, 1), 3)
  singles <- list(
    dense = list(kd = kinLists(list(c(1, 2, 4)), list(matrix(1, 3, 1)),
                               list(list(A = A3, C = matrix(1, 3, 3), E = diag(3)))),
                 workers = 1L),
    rotated = list(kd = kinLists(list(c(1, 2, 4)), list(matrix(1, 3, 1)),
                                 list(list(C = matrix(1, 3, 3), E = diag(3)))),
                   workers = 1L))
  for (nm in names(singles)) {
    fs <- kinFit(singles[[nm]]$kd, cl = cl)
    expect_identical(fs$workers, singles[[nm]]$workers, info = nm)
    expect_equal(fs$loglik, kinFit(singles[[nm]]$kd)$loglik, tolerance = 1e-12, info = nm)
  }

  # the workers keep nothing after a fit
  left <- parallel::clusterCall(cl, function() length(ls(asNamespace("kinlik")$chunk_store)))
  expect_identical(unlist(left), c(0L, 0L))
})

test_that("a cluster argument that is not a cluster is refused", {
  kd <- kinData(y ~ 1, data = simTwins(5, 5, 0.5, 0.2, 0.3, seed = 1), id = "pair",
                zygosity = "zygosity")
  expect_error(kinFit(kd, cl = list(1, 2)), "'cl' must be a cluster made by parallel::makeCluster")
})

# The packed evaluator on workers against the same evaluator in one process.
# Sums over workers are added in another order than over groups in one
# process; for these sizes that moves the results by a few units in the last
# place, far below 1e-12 relative.
test_that("packed groups evaluated on workers give the single-process sums", {
  cl <- local_workers(3)
  on.exit(stop_workers(cl))
  fam <- sim_families(nfam = 12, seed = 17)
  cases <- list(
    twins = sim_twin_pack(300, seed = 11),
    families = sim_family_pack(c(40, 3, 7, 25, 5, 2, 60, 4), seed = 12),
    two_traits = sim_twin_pack(200, T = 2L, seed = 13),
    families_two_traits = sim_family_pack(c(12, 30, 5, 8), T = 2L, seed = 14),
    prepared_twins = pack_data(kinData(y ~ x, id = "pair", zygosity = "zygosity",
                                       data = within(simTwins(90, 70, 0.5, 0.2, 0.3, slope = 1,
                                                              seed = 15), y[c(3, 8, 50)] <- NA))),
    # families rotated by the eigenvectors of their relationship matrices
    rotated_families = pack_data(kinData(y ~ age, data = fam$data, id = "fam",
                                         kinship = fam$kinship, person = "who",
                                         components = c("A", "E")), rotate_min = 3L),
    # one rotated pedigree (the relationship-matrix route, evaluated here)
    # next to nothing on the workers: its scores are its one column
    rotated_pedigree = pack_data(with_seed(16, kinLists(list(rnorm(40)),
                                                        list(cbind(1, rnorm(40))),
                                                        list(list(A = sim_relationship(40),
                                                                  E = diag(40)))))))
  expect_true(!is.null(cases$rotated_pedigree$groups[[1]]$band))
  for (nm in names(cases)) {
    pack <- cases[[nm]]
    pt <- pack_point(pack)
    ref <- kinlik:::make_pack_evaluator(pack)$eval(pt$beta, pt$sigma, 3L)
    for (w in unique(list(cl, cl[1:2], cl[1]))) {
      ev <- kinlik:::make_pack_evaluator(pack, w, list(timeout = 60))
      lab <- paste(nm, length(w), "workers")
      # groups of the relationship-matrix route stay in this process
      local <- all(vapply(pack$groups, function(g) !is.null(g$band), TRUE))
      expect_identical(ev$workers, if (local) 1L else length(w), info = lab)
      for (what in 0:3) {
        r <- ev$eval(pt$beta, pt$sigma, what)
        expect_equal(r$loglik, ref$loglik, tolerance = 1e-12, info = paste(lab, what))
        expect_identical(r$singular, FALSE, info = lab)
        if (what >= 1L) expect_equal(r$gradient, ref$gradient, tolerance = 1e-12, info = lab)
        else expect_null(r$gradient, info = lab)
        if (what >= 2L) expect_equal(r$hessian, ref$hessian, tolerance = 1e-12, info = lab)
        else expect_null(r$hessian, info = lab)
        if (what >= 3L) expect_equal(r$scores, ref$scores, tolerance = 1e-12, info = lab)
        else expect_null(r$scores, info = lab)
      }
      ev$close()
    }
  }
  # a point where a group's covariance is not positive definite
  pack <- cases$twins
  pt <- pack_point(pack)
  pt$sigma <- list(diag(1, 1), diag(1, 1), diag(-3, 1))
  ev <- kinlik:::make_pack_evaluator(pack, cl, list(timeout = 60))
  r <- ev$eval(pt$beta, pt$sigma, 2L)
  ev$close()
  expect_true(r$singular)
  expect_identical(r$loglik, -Inf)
  expect_true(all(is.nan(r$gradient)))
  left <- parallel::clusterCall(cl, function() length(ls(asNamespace("kinlik")$chunk_store)))
  expect_identical(unlist(left), integer(length(cl)))
})

test_that("chunks are cut by work and hold every cluster once", {
  cost <- function(ch) sum(vapply(ch, function(g)
    kinlik:::group_cost(nrow(g$y), ncol(g$y), 2, 3), numeric(1)))
  cases <- list(
    # 16 equal pedigrees on 8 workers: two each
    pedigrees = list(groups = lapply(1:16, function(k)
      list(y = matrix(0, 50, 1), x = matrix(0, 2, 50), cluster = k)), n = 8, spread = 1.0001),
    # many twin pairs in three groups on 4 workers: the groups are cut
    twins = list(groups = lapply(1:3, function(k) {
      c <- c(5000, 3000, 800)[k]
      list(y = matrix(0, 2, c), x = matrix(seq_len(4 * c), 2, 2 * c),
           cluster = (k - 1L) * 5000L + seq_len(c))
    }), n = 4, spread = 1.05),
    # one large pedigree and many small families: the pedigree alone on one
    mixed = list(groups = c(list(list(y = matrix(0, 200, 1), x = matrix(0, 2, 200), cluster = 1L)),
                            lapply(2:400, function(k) list(y = matrix(0, 5, 1), x = matrix(0, 2, 5),
                                                           cluster = k))), n = 3, spread = NA))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    ch <- kinlik:::split_groups(cs$groups, cs$n, 2, 3)
    expect_length(ch, cs$n)
    got <- sort(unlist(lapply(ch, function(c) lapply(c, `[[`, "cluster"))))
    want <- sort(unlist(lapply(cs$groups, `[[`, "cluster")))
    expect_identical(got, want, info = nm)
    loads <- vapply(ch, cost, numeric(1))
    if (!is.na(cs$spread)) expect_lte(max(loads) / min(loads), cs$spread)
  }
  # the cut columns keep each cluster's covariates with it
  tw <- cases$twins$groups
  for (g in unlist(kinlik:::split_groups(tw, 4, 2, 3), recursive = FALSE)) {
    src <- tw[[1L + (g$cluster[1L] > 5000) + (g$cluster[1L] > 10000)]]
    i <- match(g$cluster, src$cluster)
    expect_identical(g$x, src$x[, as.vector(rbind(2 * i - 1, 2 * i)), drop = FALSE])
  }
  # the mixed case: the pedigree's chunk holds nothing else
  mx <- kinlik:::split_groups(cases$mixed$groups, 3, 2, 3)
  big <- which(vapply(mx, function(c) any(vapply(c, function(g) 1L %in% g$cluster, NA)), NA))
  expect_length(mx[[big]], 1L)
})

test_that("kinFit(cl =) equals kinFit() for twins, families and two traits", {
  cl <- local_workers(3)
  on.exit(stop_workers(cl))
  tw <- simTwins(nMZ = 200, nDZ = 150, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 51)
  tw$y[c(3, 9, 100)] <- NA
  fam <- sim_families(nfam = 40, seed = 52)
  tw2 <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                  C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 53)
  tw2$y2[c(1, 2, 50)] <- NA
  two <- kinData(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity")
  cases <- list(
    twins = list(kd = kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")),
    families = list(kd = kinData(y ~ age, data = fam$data, id = "fam", kinship = fam$kinship,
                                 person = "who")),
    two_traits = list(kd = two),
    two_step = list(kd = two, method = "two-step"))
  for (nm in names(cases)) {
    args <- c(list(cases[[nm]]$kd), if (!is.null(cases[[nm]]$method))
      list(method = cases[[nm]]$method))
    one <- do.call(kinFit, args)
    par <- do.call(kinFit, c(args, list(cl = cl)))
    # the same Newton path with sums added in another order: the results
    # differ by rounding (seen: 1e-16 in the log-likelihood, 1e-14 in the
    # estimates), amplified at most by the conditioning of the information
    expect_equal(par$loglik, one$loglik, tolerance = 1e-12, info = nm)
    expect_equal(coef(par), coef(one), tolerance = 1e-10, info = nm)
    expect_equal(vcov(par), vcov(one), tolerance = 1e-10, info = nm)
    expect_identical(par$iterations, one$iterations, info = nm)
    expect_identical(par$workers, length(cl), info = nm)
  }
  left <- parallel::clusterCall(cl, function() length(ls(asNamespace("kinlik")$chunk_store)))
  expect_identical(unlist(left), integer(length(cl)))
})
