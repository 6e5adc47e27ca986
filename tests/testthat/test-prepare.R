# From a data frame to per-cluster lists: kernels from zygosity and kinship,
# missing values, two traits, and the errors for data that cannot be used.

twin_frame <- function() {
  data.frame(pair = c(1, 1, 2, 2, 3, 4, 4), zygosity = c("MZ", "MZ", "DZ", "DZ", "DZ", "MZ", "MZ"),
             x = c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7),
             y = c(1.0, 1.5, NA, 0.2, 0.7, 2.0, 1.1), z = c(0.5, NA, 0.1, 0.3, 0.9, NA, NA))
}

test_that("twin kernels follow zygosity, and missing values shrink them", {
  kd <- kinData(y ~ x, data = twin_frame(), id = "pair", zygosity = "zygosity")
  expect_s3_class(kd, "kinData")
  expect_identical(kd$ids, c("1", "2", "3", "4"))
  expect_identical(kd$components, c("A", "C", "E"))
  cases <- list(
    list(k = 1, A = matrix(1, 2, 2), n = 2, label = "MZ pair"),
    list(k = 2, A = matrix(1), n = 1, label = "DZ pair with one twin missing"),
    list(k = 3, A = matrix(1), n = 1, label = "DZ singleton"),
    list(k = 4, A = matrix(1, 2, 2), n = 2, label = "second MZ pair"))
  for (cs in cases) {
    kl <- kd$kern$y[[cs$k]]
    expect_identical(names(kl), c("A", "C", "E"), info = cs$label)
    expect_identical(kl$A, cs$A, info = cs$label)
    expect_identical(kl$C, matrix(1, cs$n, cs$n), info = cs$label)
    expect_identical(kl$E, diag(cs$n), info = cs$label)
  }
  expect_identical(kd$y$y[[2]], 0.2)
  expect_identical(kd$x$y[[2]], cbind(`(Intercept)` = 1, x = 0.4), ignore_attr = TRUE)
  expect_identical(unname(kd$nobs), 6)
  expect_output(print(kd), "4 clusters \\(twins\\), 1 trait")
})

test_that("a complete DZ pair gets 1/2 off the diagonal of A", {
  d <- data.frame(pair = c("a", "a"), zygosity = "DZ", y = c(1, 2))
  kd <- kinData(y ~ 1, data = d, id = "pair", zygosity = "zygosity")
  expect_identical(kd$kern$y[[1]]$A, matrix(c(1, 0.5, 0.5, 1), 2, 2))
  # other codes for the zygosity
  d$zygosity <- 2
  kd2 <- kinData(y ~ 1, data = d, id = "pair", zygosity = "zygosity", mz = "1", dz = "2")
  expect_identical(kd2$kern$y[[1]]$A, kd$kern$y[[1]]$A)
})

test_that("two traits: per-trait lists and cross kernels between the observed members", {
  kd <- kinData(cbind(y, z) ~ 1, data = twin_frame(), id = "pair", zygosity = "zygosity")
  expect_identical(kd$traits, c("y", "z"))
  # pair 1 (MZ): y observed for both twins, z for twin 1 only
  expect_identical(kd$kern12[[1]]$A, matrix(1, 2, 1))
  expect_identical(kd$kern12[[1]]$E, matrix(c(1, 0), 2, 1))
  # pair 2 (DZ): y for twin 2, z for both
  expect_identical(kd$kern12[[2]]$A, matrix(c(0.5, 1), 1, 2))
  expect_identical(kd$kern12[[2]]$E, matrix(c(0, 1), 1, 2))
  # pair 4: no z at all
  expect_identical(dim(kd$kern12[[4]]$C), c(2L, 0L))
  L <- modelLists(kd, 1:2)
  expect_identical(names(L), c("yList1", "xList1", "kernList1", "yList2", "xList2",
                               "kernList2", "kernList12"))
  R <- modelLists(kd, c("z", "y"))
  expect_identical(R$kernList12[[1]][[1]], t(L$kernList12[[1]][[1]]))
  expect_error(modelLists(kd, c(1, 1)), "two different traits")
  expect_error(modelLists(kd, "w"), "must name one or two of the traits: y, z")
})

test_that("the engine reads the prepared lists as the plain-R twin likelihood", {
  tw <- simTwins(nMZ = 10, nDZ = 10, A = 0.5, C = 0.2, E = 0.3, slope = 1, seed = 31)
  tw$y[c(2, 9, 30)] <- NA
  kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  th <- c(0.1, 0.9, 0.4, 0.3, 0.2)
  L <- modelLists(kd)
  ll <- do.call(computeLL, c(L, list(matrix(th[1:2]), lapply(th[3:5], as.matrix))))
  expect_equal(ll, ref_twin_ll(th, tw), tolerance = 1e-12)
})

test_that("family kernels are twice the kinship, from a list or one matrix", {
  fam <- sim_families(nfam = 3)
  d <- fam$data
  kd <- kinData(y ~ age, data = d, id = "fam", kinship = fam$kinship, person = "who")
  for (f in c("F1", "F2", "F3")) {
    phi <- fam$kinship[[f]]
    expect_identical(kd$kern$y[[f]]$A, unname(2 * phi), info = f)
  }
  # one matrix over all persons, named by unique person ids
  d$pid <- paste(d$fam, d$who)
  n <- vapply(fam$kinship, nrow, 1)
  big <- matrix(0, sum(n), sum(n))
  at <- c(0, cumsum(n))
  for (f in seq_along(n)) big[at[f] + seq_len(n[f]), at[f] + seq_len(n[f])] <- fam$kinship[[f]]
  dimnames(big) <- list(d$pid, d$pid)
  kb <- kinData(y ~ age, data = d, id = "fam", kinship = big, person = "pid")
  expect_identical(kb$kern$y, kd$kern$y)
  # a child without a value: its row and column go
  d$y[d$fam == "F2" & d$who == "child1"] <- NA
  km <- kinData(y ~ age, data = d, id = "fam", kinship = fam$kinship, person = "who")
  keep <- rownames(fam$kinship$F2) != "child1"
  expect_identical(km$kern$y$F2$A, unname(2 * fam$kinship$F2[keep, keep]))
  # members listed in another order than the matrix: the kernel follows the rows
  r <- d[c(3, 1, 2), ]
  kr <- kinData(y ~ 1, data = r, id = "fam", kinship = fam$kinship, person = "who",
                components = c("A", "E"))
  o <- c("child1", "mother", "father")
  expect_identical(kr$kern$y$F1$A, unname(2 * fam$kinship$F1[o, o]))
})

test_that("rows with a missing covariate are dropped for both traits", {
  d <- twin_frame()
  d$x[1] <- NA
  kd <- kinData(cbind(y, z) ~ x, data = d, id = "pair", zygosity = "zygosity")
  expect_identical(kd$droppedRows, 1L)
  expect_identical(kd$y$y[[1]], 1.5)
  expect_length(kd$y$z[[1]], 0)
  expect_output(print(kd), "1 row dropped for missing covariates")
})

test_that("clusters given as lists are checked and named", {
  y <- list(c(1, 2), 3)
  x <- list(matrix(1, 2, 1), matrix(1, 1, 1))
  k <- list(list(u = matrix(1, 2, 2), e = diag(2)), list(u = matrix(1), e = matrix(1)))
  kd <- kinLists(y, x, k)
  expect_identical(kd$components, c("u", "e"))
  expect_identical(kd$coefNames, "x1")
  expect_identical(modelLists(kd)$kernList1, unname(k))
})

refusals <- list(
  list(label = "missing cluster id", pattern = "cluster id is missing in 1 row of 'data' \\(row 3\\)",
       call = function() { d <- twin_frame(); d$pair[3] <- NA
         kinData(y ~ x, d, id = "pair", zygosity = "zygosity") }),
  list(label = "constant trait", pattern = "trait 'y' is constant",
       call = function() kinData(y ~ 1, transform(twin_frame(), y = 1), "pair", "zygosity")),
  list(label = "unknown zygosity", pattern = "zygosity must be \"MZ\" or \"DZ\"; row 2 has 'OS'",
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
  list(label = "three traits", pattern = "the formula gives 3 traits",
       call = function() kinData(cbind(y, z, x) ~ 1, twin_frame(), "pair", "zygosity")),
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
