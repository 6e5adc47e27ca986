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

test_that("components held at 0 print as 0 and are marked; tables keep fixed notation", {
  # C of both traits is held at 0 (its fit ends at 1e-16, not exactly 0)
  tw <- simTwins(300, 300, A = matrix(c(0.6, 0.2, 0.2, 0.5), 2), C = diag(0, 2),
                 E = matrix(c(0.4, 0.1, 0.1, 0.5), 2), seed = 4)
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  expect_true(all(fit$boundary[c("C[y1,y1]", "C[y1,y2]", "C[y2,y2]")]))
  expect_gt(fit$Sigma$C[2, 2], 0)
  s <- summary(fit, ci = "none")
  out <- capture.output(print(s))
  block <- function(from, n) out[match(from, out) + seq_len(n)]
  expect_false(any(grepl("e-1[0-9]", c(block("C:", 3), block("Standardised proportions of each trait's variance:", 3)))))
  expect_match(block("C:", 3)[2:3], "0 \\(bound\\) +0 \\(bound\\)$")
  expect_true(any(grepl("^\\(bound\\): held at the boundary", out)))
  expect_identical(s$conditions, "C = 0 held")
  po <- capture.output(print(fit))
  expect_match(po[match("C:", po) + 2:3], "^y[12] +0 +0$")

  # a small slope beside the intercept: fixed notation in the coefficients
  tw1 <- simTwins(300, 300, A = 0.5, C = 0, E = 0.5, intercept = 21, slope = 0.001, seed = 2)
  f1 <- kinFit(y ~ x, data = tw1, id = "pair", zygosity = "zygosity")
  co <- capture.output(print(summary(f1, ci = "none")))
  expect_false(any(grepl("e[+-]0", co[grep("^\\(Intercept\\)|^x ", co)])))

  # kinModels: one heading per column, the interval explained below
  m <- kinModels(y ~ x, data = tw1, id = "pair", zygosity = "zygosity", ci = "Wald")
  mo <- capture.output(print(m))
  expect_match(mo[2], "^ +logLik +df +AIC +BIC +LRT +p +h2 +lower +upper$")
  expect_true(any(grepl("h2: heritability, the proportion of the variance due to A; lower, upper: its 95% Wald interval",
                        mo, fixed = TRUE)))
})
