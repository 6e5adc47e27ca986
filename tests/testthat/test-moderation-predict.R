# Conditional predictions, ranef() and simulate() of moderated fits against
# plain-R predictions with V built per pair.

test_that("ranef() and conditional values of a moderated fit equal the plain-R predictions", {
  w <- sim_moderated(120, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 6)
  w$y1[c(3, 10)] <- NA; w$y2[17] <- NA
  f <- kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  ref <- ref_moderated_blup(coef(f), w)
  long <- twinLong(w, id = "pair")
  re <- ranef(f)
  key <- function(pair, twin, comp) paste(pair, twin, comp)
  got <- re[match(key(ref$pair, ref$twin, ref$component),
                  key(long$pair[re$row], long$twin[re$row], re$component)), ]
  # both are a few products of 2 x 2 matrices: round-off near 1e-15
  expect_equal(got$estimate, ref$estimate, tolerance = 1e-10)
  expect_equal(got$variance, ref$variance, tolerance = 1e-10)
  # conditional means: X beta + A + C, and + E where the twin is not measured
  cm <- function(t) {
    s <- ref[ref$twin == t, ]
    u <- tapply(s$estimate * (s$component != "E" | is.na(w[[paste0("y", t)]][match(s$pair, w$pair)])),
                s$pair, sum)
    coef(f)[[1]] + coef(f)[[2]] * w[[paste0("m", t)]] + u[as.character(w$pair)]
  }
  both <- rbind(cm(1), cm(2))                  # twins x pairs, the order of twinLong
  obs <- !is.na(long$y)
  expect_equal(unname(fitted(f, type = "conditional")), unname(as.vector(both)[obs]), tolerance = 1e-10)
  # new data: the pairs given, each predicted from its own observed twins
  nd <- w[c(3, 17, 40), ]
  expect_equal(unname(predict(f, newdata = nd, type = "conditional")),
               unname(as.vector(both[, c(3, 17, 40)])), tolerance = 1e-10)
})

test_that("simulate() of a moderated fit draws each pair from its own covariance", {
  # two pairs far apart on the moderator: their covariances differ by a
  # factor of about 9, which 4000 draws resolve to a few per cent; and a
  # twin without a co-twin (a group of single values)
  w <- sim_moderated(300, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 7)
  f <- kinFit(y ~ m, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  w2 <- w[1:3, ]
  w2$m1 <- c(-2, 3, 2.5); w2$m2 <- c(-1.5, 2.5, 0); w2$zygosity <- c("MZ", "DZ", "MZ")
  w2$y2[3] <- NA
  g <- update(f, data = rbind(w2, w[-(1:3), ]), start = coef(f))
  s <- as.matrix(simulate(g, nsim = 4000, seed = 3))
  psi <- coef(g)
  for (i in 1:2) {
    m <- c(w2$m1[i], w2$m2[i]); r <- c(1, 0.5)[i]
    p <- lapply(1:3, function(k) psi[[2 + 2 * k - 1]] + psi[[2 + 2 * k]] * m)
    V <- outer(p[[1]], p[[1]]) * matrix(c(1, r, r, 1), 2) + outer(p[[2]], p[[2]]) +
      diag(p[[3]]^2)
    S <- stats::cov(t(s[2 * i - 1:0, ]))
    # the sampling error of a (co)variance from 4000 draws is about
    # sqrt(2 / 4000) = 2.2% of the variances, of a mean 1.6% of the standard
    # deviation: about six standard errors
    expect_lt(max(abs(S - V) / sqrt(diag(V) %o% diag(V))), 0.14, label = paste("pair", i))
    mu <- psi[[1]] + psi[[2]] * m
    expect_lt(max(abs(rowMeans(s[2 * i - 1:0, ]) - mu) / sqrt(diag(V))), 0.1)
  }
  v <- sum(vapply(1:3, function(k) (psi[[2 + 2 * k - 1]] + psi[[2 + 2 * k]] * 2.5)^2, 0))
  expect_lt(abs(stats::var(s[5, ]) / v - 1), 0.14)
})

test_that("a person without a moderator value gets no prediction; the co-twin's are unchanged", {
  w <- sim_moderated(120, c(A = 0.7, C = 0.3, E = 0.5), c(A = 0.2, C = -0.1, E = 0.1), seed = 6)
  w$y2[5] <- NA
  f <- kinFit(y ~ 1, data = w, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
  long <- twinLong(w, id = "pair")
  # (the moderator not in the means, where a missing value would drop the
  # row and an infinite one is refused): the row stays, without a usable
  # moderator
  for (bad in c(NA, Inf)) {
    w2 <- w; w2$m2[5] <- bad
    g <- kinFit(y ~ 1, data = w2, id = "pair", zygosity = "zygosity", wide = TRUE, moderator = ~ m)
    # the moderator of an unmeasured twin does not enter the likelihood
    expect_equal(g$loglik, f$loglik, tolerance = 1e-12, info = format(bad))
    expect_equal(coef(g), coef(f), tolerance = 1e-10, info = format(bad))
    p <- predict(g, newdata = w2[5, ], type = "conditional")
    expect_true(is.na(p[[2]]), info = format(bad))
    expect_equal(p[[1]], predict(f, newdata = w[5, ], type = "conditional")[[1]], tolerance = 1e-10,
                 info = format(bad))
    re <- ranef(g)
    miss <- long$pair[re$row] == 5 & long$twin[re$row] == 2
    expect_identical(sum(miss), 3L, info = format(bad))
    expect_true(all(is.na(re$estimate[miss]) & is.na(re$variance[miss])), info = format(bad))
    expect_false(anyNA(re$estimate[!miss]), info = format(bad))
  }
})
