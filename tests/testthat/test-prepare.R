# From a data frame to the compact kinData object: the layout (rows by
# cluster, kernel classes shared), the engine lists modelLists() builds from
# it (equal to those of the per-cluster preparation, kept in a fixture), and
# the errors for data that cannot be used.

twin_frame <- function() {
  data.frame(pair = c(1, 1, 2, 2, 3, 4, 4), zygosity = c("MZ", "MZ", "DZ", "DZ", "DZ", "MZ", "MZ"),
             x = c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7),
             y = c(1.0, 1.5, NA, 0.2, 0.7, 2.0, 1.1), z = c(0.5, NA, 0.1, 0.3, 0.9, NA, NA))
}

strip_dimnames <- function(L)
  rapply(L, function(M) { if (is.matrix(M)) dimnames(M) <- NULL; M }, how = "replace")

test_that("modelLists() gives the lists of the per-cluster preparation", {
  # Each case: a data set, the kinData() arguments, the traits asked for and
  # the lists that kinData()/modelLists() returned when every cluster's
  # matrices were built and stored one by one.  Values must be identical:
  # both take the same subsets of the same numbers.
  cases <- readRDS(test_path("fixtures", "prepare-lists.rds"))
  for (cs in cases) {
    kd <- do.call(kinData, c(cs$args, list(data = cs$data)))
    expect_identical(kd$ids, cs$ids, info = cs$label)
    expect_identical(as.numeric(kd$nobs), as.numeric(cs$nobs), info = cs$label)
    expect_identical(kd$coefNames, cs$coefNames, info = cs$label)
    expect_identical(kd$droppedRows, cs$droppedRows, info = cs$label)
    for (i in seq_along(cs$traits))
      expect_identical(strip_dimnames(modelLists(kd, cs$traits[[i]])),
                       strip_dimnames(cs$lists[[i]]),
                       info = paste(cs$label, deparse(cs$traits[[i]])))
  }
})

test_that("the object is one row per person, sorted by cluster, with shared kernel classes", {
  d <- twin_frame()[c(3, 1, 5, 2, 4, 6, 7), ]   # pairs interleaved
  kd <- kinData(cbind(y, z) ~ x, data = d, id = "pair", zygosity = "zygosity")
  expect_identical(kd$ids, c("2", "1", "3", "4"))
  expect_identical(kd$cluster, c(1L, 1L, 2L, 2L, 3L, 4L, 4L))
  expect_identical(kd$start, c(1L, 3L, 5L, 6L, 8L))
  expect_identical(kd$rows, c(1L, 5L, 2L, 4L, 3L, 6L, 7L))
  expect_identical(kd$X[, "x"], d$x[kd$rows])
  expect_identical(unname(kd$Y[, "z"]), d$z[kd$rows])
  expect_identical(kd$zygosity, c("DZ", "MZ", "DZ", "MZ"))
  # both MZ pairs share one class; three classes in all (DZ pair, MZ pair, single)
  expect_identical(kd$kclass[2], kd$kclass[4])
  expect_length(kd$kernels, 3)
  expect_identical(kd$kernels[[kd$kclass[1]]]$A, matrix(c(1, 0.5, 0.5, 1), 2))
  expect_identical(kd$kernels[[kd$kclass[3]]]$E, matrix(1))
  expect_identical(kd$nobs, c(y = 6L, z = 4L))
  # modelLists shares one kernel list among clusters of one class and pattern
  tw <- simTwins(nMZ = 30, nDZ = 30, A = 0.5, C = 0.2, E = 0.3, seed = 2)
  L <- modelLists(kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity"))
  expect_identical(length(unique(lapply(L$kernList1, function(k) k$A))), 2L)
  expect_output(print(kd), "4 clusters \\(twins\\), 2 traits")
})

test_that("clusters are the same whether ids are sorted numbers, unsorted numbers or strings", {
  # sorted numeric ids are read off their runs, the others by hashing: the
  # clusters, their order and the fit must not depend on the route
  tw <- simTwins(nMZ = 40, nDZ = 40, A = 0.5, C = 0.2, E = 0.3, seed = 3)
  tw$pair <- as.numeric(tw$pair) * 10 + 0.5
  tw <- tw[order(tw$pair), ]
  ref <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  rev_rows <- tw[rev(seq_len(nrow(tw))), ]
  cases <- list(
    list(label = "sorted numbers", d = tw, ids = ref$ids),
    list(label = "strings", d = transform(tw, pair = format(pair)), ids = format(tw$pair[!duplicated(tw$pair)])),
    list(label = "decreasing numbers", d = rev_rows, ids = rev(ref$ids)))
  for (cs in cases) {
    kd <- kinData(y ~ x, data = cs$d, id = "pair", zygosity = "zygosity")
    expect_identical(kd$ids, cs$ids, info = cs$label)
    expect_identical(diff(kd$start), tabulate(kd$cluster), info = cs$label)
    # the same persons in each cluster: sums of y per cluster, matched by id
    sums <- rowsum(kd$Y[, 1], kd$cluster)[, 1]
    expect_equal(unname(sums[match(as.numeric(ref$ids), as.numeric(kd$ids))]),
                 unname(rowsum(ref$Y[, 1], ref$cluster)[, 1]), tolerance = 1e-14, info = cs$label)
  }
  expect_identical(ref$cluster, rep(seq_len(80), each = 2))
})

test_that("any number of traits; modelLists() takes one or two of them", {
  set.seed(5)
  d <- data.frame(g = rep(1:20, each = 3), x = rnorm(60), a = rnorm(60), b = rnorm(60),
                  c = rnorm(60), e = rnorm(60))
  d$b[c(4, 9)] <- NA
  kd <- kinData(cbind(a, b, c, e) ~ x, data = d, id = "g", components = c("C", "E"))
  expect_identical(kd$traits, c("a", "b", "c", "e"))
  expect_identical(dim(kd$Y), c(60L, 4L))
  expect_identical(kd$nobs[["b"]], 58L)
  L <- modelLists(kd, c("c", "b"))
  expect_identical(L$yList1[[2]], d$c[4:6])
  expect_identical(L$yList2[[2]], d$b[5:6])
  bad <- list(list(t = 0, label = "zero"), list(t = 5, label = "too large"),
              list(t = 1:3, label = "three"), list(t = "w", label = "unknown name"),
              list(t = 1.5, label = "fractional"), list(t = NA, label = "NA"),
              list(t = list(1), label = "a list"), list(t = integer(0), label = "empty"))
  for (cs in bad)
    expect_error(modelLists(kd, cs$t), "'traits' must name one or two of the traits: a, b, c, e",
                 info = cs$label)
  expect_error(modelLists(kd, c(2, 2)), "two different traits")
})

test_that("rows with a missing covariate are dropped for every trait", {
  d <- twin_frame()
  d$x[1] <- NA
  kd <- kinData(cbind(y, z) ~ x, data = d, id = "pair", zygosity = "zygosity")
  expect_identical(kd$droppedRows, 1L)
  L <- modelLists(kd, 1:2)
  expect_identical(L$yList1[[1]], 1.5)
  expect_length(L$yList2[[1]], 0)
  expect_identical(kd$start[1:2], c(1L, 2L))      # the pair keeps one row
  expect_output(print(kd), "1 row dropped for missing covariates")
})

test_that("clusters given as lists are checked and named", {
  y <- list(c(1, 2), 3)
  x <- list(matrix(1, 2, 1), matrix(1, 1, 1))
  k <- list(list(u = matrix(1, 2, 2), e = diag(2)), list(u = matrix(1), e = matrix(1)))
  kd <- kinLists(y, x, k)
  expect_identical(kd$components, c("u", "e"))
  expect_identical(kd$coefNames, "x1")
  expect_identical(kd$kclass, 1:2)
  expect_identical(modelLists(kd)$kernList1, unname(k))
})

refusals <- list(
  list(label = "missing cluster id", pattern = "cluster id is missing in 1 row of 'data' \\(row 3\\)",
       call = function() { d <- twin_frame(); d$pair[3] <- NA
         kinData(y ~ x, d, id = "pair", zygosity = "zygosity") }),
  list(label = "constant trait", pattern = "trait 'y' is constant",
       call = function() kinData(y ~ 1, transform(twin_frame(), y = 1), "pair", "zygosity")),
  list(label = "unknown zygosity",
       pattern = "zygosity must be one of the labels given as mz = \\(\"MZ\"\\) or dz = \\(\"DZ\"\\); row 2 has 'OS'",
       call = function() { d <- twin_frame(); d$zygosity[2] <- "OS"
         kinData(y ~ x, d, id = "pair", zygosity = "zygosity") }),
  list(label = "missing zygosity", pattern = "row 4 has 'NA'",
       call = function() { d <- twin_frame(); d$zygosity[4] <- NA
         kinData(y ~ x, d, id = "pair", zygosity = "zygosity") }),
  list(label = "three twins", pattern = "twin pair '3' has 3 rows",
       call = function() { d <- twin_frame(); d$pair[c(6, 7)] <- 3; d$zygosity[6:7] <- "DZ"
         kinData(y ~ x, d, id = "pair", zygosity = "zygosity") }),
  list(label = "two zygosities in a pair", pattern = "twin pair '1' has two zygosities",
       call = function() { d <- twin_frame(); d$zygosity[1] <- "DZ"
         kinData(y ~ x, d, id = "pair", zygosity = "zygosity") }),
  list(label = "A without zygosity or kinship", pattern = "component \"A\" needs",
       call = function() kinData(y ~ x, twin_frame(), id = "pair")),
  list(label = "no E", pattern = "must include \"E\"",
       call = function() kinData(y ~ x, twin_frame(), id = "pair", zygosity = "zygosity",
                                 components = c("A", "C"))),
  list(label = "unknown column", pattern = "'id' names a column, 'fam', that 'data' does not have",
       call = function() kinData(y ~ x, twin_frame(), id = "fam", zygosity = "zygosity")),
  # a factor of two levels or an ordered factor is a binary or ordinal trait
  # (test-ordinal-input.R); one of more levels without an order is refused
  list(label = "factor trait", pattern = "trait 'zygosity' is a factor of 3 levels that is not ordered",
       call = function() kinData(zygosity ~ x, transform(twin_frame(),
                                                         zygosity = factor(c(zygosity[-5], "OS"))),
                                 "pair", components = c("C", "E"))),
  list(label = "character trait", pattern = "trait 'zygosity' is character",
       call = function() kinData(zygosity ~ x, twin_frame(), "pair", components = c("C", "E"))),
  list(label = "trait without values", pattern = "trait 'z' has no observed values",
       call = function() kinData(z ~ x, transform(twin_frame(), z = NA_real_), "pair",
                                 components = c("C", "E"))),
  list(label = "family without kinship", pattern = "family 'F2' has no kinship matrix",
       call = function() { fam <- sim_families(nfam = 2)
         kinData(y ~ 1, fam$data, "fam", kinship = fam$kinship[1], person = "who") }),
  list(label = "person not in kinship", pattern = "family 'F1': person 'aunt' not in its kinship matrix",
       call = function() { fam <- sim_families(nfam = 1); fam$data$who[2] <- "aunt"
         kinData(y ~ 1, fam$data, "fam", kinship = fam$kinship, person = "who") }),
  list(label = "kinship of the wrong size",
       pattern = "family 'F1' has 4 members but its kinship matrix is 2 x 2",
       call = function() { fam <- sim_families(nfam = 1)
         kinData(y ~ 1, fam$data, "fam", kinship = list(F1 = diag(2) / 2)) }),
  list(label = "kinship named but no person ids", pattern = "give 'person'",
       call = function() { fam <- sim_families(nfam = 1)
         kinData(y ~ 1, fam$data, "fam", kinship = fam$kinship) }),
  list(label = "asymmetric kinship", pattern = "kinship matrix of family '1' is not symmetric",
       call = function() kinData(y ~ 1, data.frame(f = 1, y = 1:2), "f",
                                 kinship = list(`1` = matrix(c(.5, .1, .2, .5), 2)))),
  list(label = "kernel of the wrong size",
       pattern = "cluster '2' \\(number 2\\): kernel 'e' of trait 'y' is 2 x 2 but the cluster has 1 value of it, so 1 x 1 is needed",
       call = function() kinLists(list(c(1, 2), 3), list(matrix(1, 2, 1), matrix(1)),
                                  list(list(e = diag(2)), list(e = diag(2))))),
  list(label = "too few kernels", pattern = "cluster '1' \\(number 1\\): 1 kernel given for trait 'y' but there are 2 components",
       call = function() kinLists(list(c(1, 2)), list(matrix(1, 2, 1)), list(list(diag(2))),
                                  components = c("a", "b"))),
  list(label = "design of the wrong size", pattern = "the design of trait 'y' is 1 x 1 but 2 x 1 is needed",
       call = function() kinLists(list(c(1, 2)), list(matrix(1)), list(list(diag(2))))),
  list(label = "lists of different lengths", pattern = "'yList' has 2 clusters but 'xList' has 1",
       call = function() kinLists(list(1, 2), list(matrix(1)), list(list(diag(1)), list(diag(1)))))
)

test_that("data that cannot be used are refused with errors naming the problem", {
  for (cs in refusals) expect_error(cs$call(), cs$pattern, info = cs$label)
})

test_that("a cluster whose kernels would not fit is refused before they are built", {
  set.seed(1)
  huge <- data.frame(g = "one", y = rnorm(1e6))
  expect_error(kinData(y ~ 1, data = huge, id = "g", components = c("C", "E")),
               "cluster 'one' has 1000000 rows: its 2 kernel matrices would need 2e\\+12 values \\(14.6 TiB\\)")
  old <- options(kinlik.maxKernelValues = 50)
  on.exit(options(old))
  d <- data.frame(g = rep(c("a", "b"), c(3, 5)), y = rnorm(8))
  # 2 kernels of 5 x 5 are 50 values: at the limit, accepted
  expect_s3_class(kinData(y ~ 1, data = d, id = "g", components = c("C", "E")), "kinData")
  options(kinlik.maxKernelValues = 49)
  expect_error(kinData(y ~ 1, data = d, id = "g", components = c("C", "E")),
               "cluster 'b' has 5 rows: its 2 kernel matrices would need 50 values .*the limit is 49 values \\(options\\(kinlik.maxKernelValues =\\)\\)")
  expect_error(kinLists(list(1:5 + 0.5), list(matrix(1, 5, 1)), list(list(diag(5), diag(5)))),
               "cluster '1' has 5 rows")
})

test_that("components as one string of letters, as kinModels(models =) reads them", {
  d <- twin_frame()
  for (cs in list(list("AE", c("A", "E")), list("ACE", c("A", "C", "E")), list("CE", c("C", "E")),
                  list("EA", c("A", "E")))) {
    kd <- kinData(y ~ x, d, id = "pair", zygosity = "zygosity", components = cs[[1]])
    expect_identical(kd$components, cs[[2]], info = cs[[1]])
  }
  fit <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity", components = "AE")
  ref <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity", components = c("A", "E"))
  expect_identical(coef(fit), coef(ref))
  expect_error(kinData(y ~ x, d, id = "pair", zygosity = "zygosity", components = "AXE"),
               "distinct elements")
  expect_error(kinData(y ~ x, d, id = "pair", zygosity = "zygosity", components = "AA"),
               "distinct elements")
  expect_error(kinData(y ~ x, d, id = "pair", zygosity = "zygosity", components = "AC"),
               "must include \"E\"")
})
