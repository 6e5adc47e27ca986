# The fitter on a two-worker socket cluster: chunks of clusters evaluated on
# the workers and summed give the single-process fit.

test_that("a 2-worker PSOCK cluster gives the single-process fit", {
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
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
  single <- kinLists(list(c(1, 2, 4)), list(matrix(1, 3, 1)),
                     list(list(C = matrix(1, 3, 3), E = diag(3))))
  fs <- kinFit(single, cl = cl)
  expect_identical(fs$workers, 1L)
  expect_equal(fs$loglik, kinFit(single)$loglik, tolerance = 1e-12)

  # the workers keep nothing after a fit
  left <- parallel::clusterCall(cl, function() length(ls(asNamespace("kinlik")$chunk_store)))
  expect_identical(unlist(left), c(0L, 0L))
})

test_that("a cluster argument that is not a cluster is refused", {
  kd <- kinData(y ~ 1, data = simTwins(5, 5, 0.5, 0.2, 0.3, seed = 1), id = "pair",
                zygosity = "zygosity")
  expect_error(kinFit(kd, cl = list(1, 2)), "'cl' must be a cluster made by parallel::makeCluster")
})
