# What print(), summary() and kinModels() show a reader: counts of the
# data that carry information, the design in words.

test_that("the header counts the clusters that carry data and names the design", {
  tw <- simTwins(60, 60, A = 0.5, C = 0.2, E = 0.3, slope = 0.3, seed = 12)
  tw$y[tw$pair == 3] <- NA                        # a pair without values
  tw$x[tw$pair == 7] <- NA                        # a pair without the covariate
  tw$x[tw$pair == 9 & tw$twin == 1] <- NA         # one twin of a pair
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  used <- !is.na(tw$y) & !is.na(tw$x)
  npairs <- length(unique(tw$pair[used]))
  expect_identical(npairs, 118L)
  expect_identical(as.integer(fit$nclusters), npairs)
  expect_identical(glance(fit)$nclusters, npairs)
  head <- sprintf("'y': %d observed values in %d twin pairs", sum(used), npairs)
  expect_output(print(fit), head, fixed = TRUE)
  expect_output(print(summary(fit, ci = "none")), head, fixed = TRUE)
  m <- kinModels(y ~ x, data = tw, id = "pair", zygosity = "zygosity", ci = "none")
  expect_output(print(m), sprintf("(%d observed values in %d twin pairs)", sum(used), npairs),
                fixed = TRUE)

  # one relationship matrix over everybody: said as such
  set.seed(21)
  n <- 40
  Z <- scale(matrix(rbinom(n * 3 * n, 2, 0.3), n))
  G <- tcrossprod(Z) / ncol(Z)
  ids <- sprintf("id%03d", seq_len(n)); dimnames(G) <- list(ids, ids)
  d <- data.frame(person = ids, g = "all", x = rnorm(n))
  d$y <- drop(t(chol(0.6 * G + 0.4 * diag(n))) %*% rnorm(n))
  d$y[c(5, 17)] <- NA
  grm <- kinFit(y ~ x, data = d, id = "g", relationship = G, person = "person",
                components = c("A", "E"))
  expect_output(print(grm), "'y': 38 observed values of 38 persons, one relationship matrix over them",
                fixed = TRUE)
  # clusters of a random-intercept model
  ri <- kinFit(y ~ x, data = tw, id = "pair", components = c("C", "E"))
  expect_output(print(ri), sprintf("in %d clusters", npairs), fixed = TRUE)
})
