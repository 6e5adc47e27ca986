# Inputs too short for the sizes they are read with are refused before they
# are read.  Cases come small (within R's small-vector pages, where memory
# checkers see nothing) and large.

refusal_cases <- function(n) {
  n1 <- c(n, n + 1); n2 <- c(n, 2)
  list(
    list(label = "outcome one value short", two = FALSE,
         edit = function(m) { m$yList1[[2]] <- m$yList1[[2]][-1]; m },
         pattern = sprintf("^yList1\\[\\[2\\]\\] has %d values; cluster 2 needs %d", n, n + 1)),
    list(label = "block-2 outcome short", two = TRUE,
         edit = function(m) { m$yList2[[1]] <- m$yList2[[1]][-1]; m },
         pattern = sprintf("^yList2\\[\\[1\\]\\] has %d values?; cluster 1 needs %d", n - 1, n)),
    list(label = "design with fewer than p columns", two = FALSE,
         edit = function(m) { m$xList1[[1]] <- m$xList1[[1]][, 1, drop = FALSE]; m },
         pattern = "^xList1\\[\\[1\\]\\] has 1 column; cluster 1 needs 2 \\(the rows of beta\\)"),
    list(label = "block-2 design narrow", two = TRUE,
         edit = function(m) { m$xList2[[2]] <- m$xList2[[2]][, 1, drop = FALSE]; m },
         pattern = "^xList2\\[\\[2\\]\\] has 1 column; cluster 2 needs 2"),
    list(label = "kernel one value short", two = FALSE,
         edit = function(m) { m$kernList1[[2]][[2]] <- matrix(1, n + 1, n); m },
         pattern = sprintf("^kernList1\\[\\[2\\]\\]\\[\\[2\\]\\] has %d values; cluster 2 needs %d x %d = %d",
                           (n + 1) * n, n + 1, n + 1, (n + 1)^2)),
    list(label = "block-2 kernel short", two = TRUE,
         edit = function(m) { m$kernList2[[1]][[1]] <- matrix(1, 1, 1); m },
         pattern = sprintf("^kernList2\\[\\[1\\]\\]\\[\\[1\\]\\] has 1 value; cluster 1 needs %d x %d", n, n)),
    list(label = "cross kernel short", two = TRUE,
         edit = function(m) { m$kernList12[[2]][[2]] <- matrix(1, n + 1, 1); m },
         pattern = sprintf("^kernList12\\[\\[2\\]\\]\\[\\[2\\]\\] has %d values?; cluster 2 needs %d x 2", n + 1, n + 1)),
    list(label = "fewer kernels than components", two = FALSE,
         edit = function(m) { m$kernList1[[2]] <- m$kernList1[[2]][1]; m },
         pattern = "^kernList1\\[\\[2\\]\\] has 1 kernel; cluster 2 needs K = 2"),
    list(label = "fewer cross kernels than components", two = TRUE,
         edit = function(m) { m$kernList12[[1]] <- list(); m },
         pattern = "^kernList12\\[\\[1\\]\\] has 0 kernels; cluster 1 needs K = 2"),
    list(label = "design list one cluster short", two = FALSE,
         edit = function(m) { m$xList1 <- m$xList1[1]; m },
         pattern = "^xList1 has 1 element but yList1 has 2 clusters"),
    list(label = "kernel list one cluster short", two = FALSE,
         edit = function(m) { m$kernList1 <- m$kernList1[1]; m },
         pattern = "^kernList1 has 1 element but yList1 has 2 clusters"),
    list(label = "block-2 outcome list short", two = TRUE,
         edit = function(m) { m$yList2 <- m$yList2[1]; m },
         pattern = "^yList2 has 1 element but yList1 has 2 clusters"),
    list(label = "block-2 design list short", two = TRUE,
         edit = function(m) { m$xList2 <- m$xList2[1]; m },
         pattern = "^xList2 has 1 element but yList1 has 2 clusters"),
    list(label = "block-2 kernel list short", two = TRUE,
         edit = function(m) { m$kernList2 <- m$kernList2[1]; m },
         pattern = "^kernList2 has 1 element but yList1 has 2 clusters"),
    list(label = "cross kernel list empty beside kernList2", two = TRUE,
         edit = function(m) { m$kernList12 <- list(); m },
         pattern = "^kernList12 has 0 elements but yList1 has 2 clusters"),
    list(label = "sigma 0 x 0", two = FALSE,
         edit = function(m) { m$sigmaList[[2]] <- matrix(0, 0, 0); m },
         pattern = "^sigmaList\\[\\[2\\]\\] is 0 x 0; at least 1 x 1 is needed"),
    list(label = "sigma 1 x 1 with block 2", two = TRUE,
         edit = function(m) { m$sigmaList[[1]] <- matrix(1); m },
         pattern = "^sigmaList\\[\\[1\\]\\] is 1 x 1; block 2 needs at least 2 x 2"),
    list(label = "sigma 1 x 4 with block 2", two = TRUE,
         edit = function(m) { m$sigmaList[[2]] <- matrix(1, 1, 4); m },
         pattern = "^sigmaList\\[\\[2\\]\\] is 1 x 4; block 2 needs at least 2 x 2")
  )
}

for (n in c(3, 20)) {
  test_that(sprintf("short inputs are refused with names and sizes (clusters of %d and more)", n), {
    for (cs in refusal_cases(n)) {
      m <- if (cs$two) make_model(c(n, n + 1), c(n, 2), K = 2, p = 2, seed = n)
           else make_model(c(n, n + 1), K = 2, p = 2, seed = n)
      good <- LL(m)
      expect_error(LL(cs$edit(m)), cs$pattern, info = cs$label)
      expect_identical(LL(m), good, info = paste(cs$label, "(next call)"))
    }
  })
}

test_that("a kernel list that is not a list is read through as.list()", {
  m <- make_model(c(2, 2), K = 1, p = 1)
  m$kernList1[[1]] <- m$kernList1[[1]][[1]]   # a bare 2 x 2 matrix: as.list gives 4 numbers
  expect_error(LL(m), "Not a matrix")
})
