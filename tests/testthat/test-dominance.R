# The component set: D (dominance) for twins from zygosity, any subset of
# A, C, D, E with E, several zygosity labels for MZ and for DZ.

test_that("twin D kernels: 1 within MZ pairs, 1/4 within DZ pairs, 1 on the diagonal", {
  d <- data.frame(pair = c(1, 1, 2, 2, 3), zygosity = c("MZ", "MZ", "DZ", "DZ", "DZ"),
                  y = c(1, 2.5, 0.3, 1.1, 0.2))
  kd <- kinData(y ~ 1, data = d, id = "pair", zygosity = "zygosity", components = c("A", "D", "E"))
  K <- function(k) kd$kernels[[kd$kclass[k]]]
  expect_identical(K(1)$D, matrix(1, 2, 2))
  expect_identical(K(2)$D, matrix(c(1, 0.25, 0.25, 1), 2))
  expect_identical(K(2)$A, matrix(c(1, 0.5, 0.5, 1), 2))
  expect_identical(K(3)$D, matrix(1))
  expect_identical(names(K(1)), c("A", "D", "E"))
})

test_that("every subset of A, C, D, E with E that twins identify", {
  tw <- simTwins(nMZ = 15, nDZ = 15, A = 0.4, C = 0, D = 0.2, E = 0.4, seed = 12)
  tw$y[c(4, 33)] <- NA
  sets <- list(c("A", "C", "E"), c("A", "D", "E"), c("A", "E"), c("C", "E"), c("D", "E"),
               c("C", "D", "E"), "E", c("E", "A"))
  th <- c(0.1, 0.4, 0.3)      # intercept, then the variances of the components in order
  for (cs in sets) {
    kd <- kinData(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", components = cs)
    comps <- c("A", "C", "D", "E")[c("A", "C", "D", "E") %in% cs]
    expect_identical(kd$components, comps, info = paste(cs, collapse = ""))
    v <- setNames(seq(0.5, by = 0.2, length.out = length(comps)), comps)
    # plain-R log-likelihood of the pairs from the kernels' definitions
    ref <- 0
    for (p in unique(tw$pair)) {
      r <- tw[tw$pair == p & !is.na(tw$y), ]
      n <- nrow(r)
      if (!n) next
      mz <- r$zygosity[1] == "MZ"
      off <- c(A = if (mz) 1 else 0.5, C = 1, D = if (mz) 1 else 0.25, E = 0)
      V <- Reduce(`+`, lapply(comps, function(j) v[[j]] * (matrix(off[[j]], n, n) + diag(1 - off[[j]], n))))
      ref <- ref + ref_dmvn(r$y - th[1], V)
    }
    pk <- kinlik:::pack_data(kd)
    got <- packed_eval_R(pk$groups, matrix(th[1]), lapply(v, as.matrix), what = 0L)$loglik
    # 30 pair terms summed in another order
    expect_equal(got, ref, tolerance = 1e-12, info = paste(cs, collapse = ""))
  }
  expect_error(kinData(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                       components = c("A", "C", "D", "E")),
               "A, C and D together are not identified in twin data")
  expect_error(kinData(y ~ 1, data = tw, id = "pair", components = c("D", "E")),
               "component \"D\" needs .zygosity. \\(twin data\\) or the dominance matrices")
  expect_error(kinData(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                       components = c("A", "B", "E")),
               "distinct elements of \"A\", \"C\", \"D\", \"E\"")
})

test_that("several labels for MZ and DZ give the kernels of the recoded data", {
  tw <- simTwins(nMZ = 6, nDZ = 9, A = 0.5, C = 0.2, E = 0.3, seed = 13)
  five <- tw
  sexes <- rep(c("FF", "MM", "OS"), length.out = max(tw$pair))[tw$pair]
  five$zygosity <- paste0(tw$zygosity, ifelse(tw$zygosity == "MZ" & sexes == "OS", "FF", sexes))
  a <- kinData(y ~ x, data = five, id = "pair", zygosity = "zygosity",
               mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"))
  b <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  expect_identical(kinlik:::pack_data(a), kinlik:::pack_data(b))
  expect_identical(a$zygosity, b$zygosity)
  # numeric codes, as in OpenMx's zyg column
  codes <- transform(tw, zygosity = ifelse(zygosity == "MZ", 1L, 3L))
  k <- kinData(y ~ x, data = codes, id = "pair", zygosity = "zygosity", mz = 1:2, dz = 3:5)
  expect_identical(kinlik:::pack_data(k), kinlik:::pack_data(b))
  cases <- list(
    list(label = "label outside both", mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM"),
         pattern = "zygosity must be one of the labels given as mz = \\(\"MZFF\", \"MZMM\"\\) or dz = \\(\"DZFF\", \"DZMM\"\\); rows .* have 'DZOS'"),
    list(label = "label in both", mz = c("MZFF", "DZOS"), dz = c("DZFF", "DZMM", "DZOS"),
         pattern = "label 'DZOS' given both in mz = and dz ="),
    list(label = "default labels", mz = "MZ", dz = "DZ",
         pattern = "mz = \\(\"MZ\"\\) or dz = \\(\"DZ\"\\)"))
  for (cs in cases)
    expect_error(kinData(y ~ x, data = five, id = "pair", zygosity = "zygosity", mz = cs$mz,
                         dz = cs$dz), cs$pattern, info = cs$label)
})
