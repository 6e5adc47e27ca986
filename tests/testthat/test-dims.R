# Matrices whose "dim" attribute disagrees with their length (as read from a
# damaged .rds file) are refused by name before anything is read, on every
# route: the direct conversions, the fast route's reader of cluster 1 and its
# chunked reader of later clusters.  malformed-cases.csv has the per-argument
# rows; these tests cover what a table of small fixtures cannot.

test_that("corrupt_dim() makes the objects R itself refuses to make", {
  x <- matrix(as.double(1:6), 2, 3)
  expect_error(`dim<-`(x, c(4L, 4L)))
  for (d in list(c(4L, 4L), c(-2L, -3L), c(NA, 3L), c(2, 3), c(2L, 3L, 2L))) {
    y <- corrupt_dim(x, d)
    expect_identical(attr(y, "dim"), d, info = deparse(d))
    expect_identical(as.vector(unclass(y)), as.vector(x), info = deparse(d))
  }
})

test_that("a corrupt kernel deep in a large data set is refused by cluster and component", {
  # 600 clusters: clusters after the first are read in chunks of 256, in
  # place; a chunk with a bad object is read again one by one and refused
  m <- make_model(rep(c(2, 3), 300), K = 2, p = 2, seed = 71)
  args <- m[entry_args$computeLL]
  good <- c(computeLL = call_entry("computeLL", args),
            dPar = sum(call_entry("computeDeriv", args)$dPar))
  cases <- list(
    list(at = c("kernList1", "300", "2"), dim = c(3L, 4L),
         want = "^kernList1\\[\\[300\\]\\]\\[\\[2\\]\\] \\(cluster 300, component 2\\) has a dim attribute of 3 x 4, which needs 12 values, but holds 9"),
    list(at = c("xList1", "513"), dim = c(3L, 3L),
         want = "^xList1\\[\\[513\\]\\] \\(cluster 513\\) has a dim attribute of 3 x 3, which needs 9 values, but holds 4"),
    list(at = c("kernList1", "257", "1"), dim = c(-3L, -3L),
         want = "^kernList1\\[\\[257\\]\\]\\[\\[1\\]\\] \\(cluster 257, component 1\\) has a dim attribute of -3 x -3, negative or NA"),
    list(at = c("xList1", "600"), dim = c(3L, 1L),
         want = "^xList1\\[\\[600\\]\\] \\(cluster 600\\) has a dim attribute of 3 x 1, which needs 3 values, but holds 6"))
  for (cs in cases) {
    bad <- edit_at(args, cs$at, function(x) corrupt_dim(x, cs$dim))
    for (e in c("computeLL", "computeDeriv")) {
      got <- try_entry(e, bad)
      expect_false(got$ok, info = paste(e, cs$at[1]))
      if (!got$ok) expect_match(conditionMessage(got$error), cs$want, info = paste(e, cs$at[1]))
    }
  }
  # and nothing of it stays behind
  expect_identical(c(computeLL = call_entry("computeLL", args),
                     dPar = sum(call_entry("computeDeriv", args)$dPar)), good)
})

test_that("ALTREP wrappers and compact sequences give the values of ordinary objects", {
  m <- make_model(rep(c(2, 3), 300), K = 2, p = 2, seed = 72)
  args <- m[entry_args$computeLL]
  wrapped <- args
  wrapped$kernList1 <- lapply(args$kernList1, function(L) lapply(L, altrep_wrap))
  wrapped$xList1 <- lapply(args$xList1, altrep_wrap)
  wrapped$beta <- altrep_wrap(args$beta)
  for (e in c("computeLL", "computeDeriv"))
    expect_identical(call_entry(e, wrapped), call_entry(e, args), info = e)
  # outcomes given as compact integer sequences are read as the doubles 1, 2, ...
  seqs <- args
  seqs$yList1 <- lapply(args$yList1, function(y) seq_len(length(y)))
  plain <- args
  plain$yList1 <- lapply(args$yList1, function(y) as.double(seq_len(length(y))))
  expect_identical(call_entry("computeLL", seqs), call_entry("computeLL", plain))
})
