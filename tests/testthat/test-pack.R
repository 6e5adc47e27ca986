# Packed groups: layout, and the same log-likelihood as the engine's
# per-cluster lists from modelLists().

pack_cases <- function() {
  tw <- simTwins(nMZ = 12, nDZ = 10, A = 0.5, C = 0.2, E = 0.3, slope = 1, seed = 8)
  tw$y[c(2, 9, 30, 31)] <- NA
  tw2 <- simTwins(nMZ = 9, nDZ = 9, A = matrix(c(.5, .2, .2, .4), 2), C = diag(2) * 0.2,
                  E = matrix(c(.3, .1, .1, .3), 2), seed = 9)
  tw2$y1[c(1, 4, 7, 20)] <- NA; tw2$y2[c(2, 4, 11, 25, 26)] <- NA
  fam <- sim_families(nfam = 8, seed = 3)
  fam$data$y[c(2, 11)] <- NA
  set.seed(4)
  grp <- data.frame(g = rep(1:9, c(1, 3, 2, 4, 1, 2, 3, 1, 5)), w = rnorm(22), y = rnorm(22))
  grp$y[c(1, 7)] <- NA
  list(
    list(label = "twins ACE, one trait", traits = 1L,
         kd = kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")),
    list(label = "twins AE, two traits", traits = 1:2,
         kd = kinData(cbind(y1, y2) ~ x, data = tw2, id = "pair", zygosity = "zygosity",
                      components = c("A", "E"))),
    list(label = "twins ACE, two traits reversed", traits = 2:1,
         kd = kinData(cbind(y1, y2) ~ x, data = tw2, id = "pair", zygosity = "zygosity")),
    list(label = "families", traits = 1L,
         kd = kinData(y ~ age, data = fam$data, id = "fam", kinship = fam$kinship,
                      person = "who")),
    list(label = "groups with clusters of one", traits = 1L,
         kd = kinData(y ~ w, data = grp, id = "g", components = c("C", "E"))))
}

# Engine parameters from packed ones (T <= 2): beta p x T, sigma J of T x T.
engine_ll <- function(kd, traits, beta, sigma) {
  L <- modelLists(kd, traits)
  do.call(computeLL, c(L, list(beta, sigma)))
}

test_that("packed groups give the engine's log-likelihood", {
  for (cs in pack_cases()) {
    kd <- cs$kd
    T <- length(cs$traits); p <- length(kd$coefNames); J <- length(kd$components)
    set.seed(1)
    beta <- matrix(rnorm(p * T, sd = 0.3), p, T)
    sigma <- lapply(seq_len(J), function(j) {
      S <- diag(runif(T, 0.3, 0.8), T)
      if (T == 2) S[1, 2] <- S[2, 1] <- 0.1
      S
    })
    pk <- pack_data(kd, cs$traits)
    got <- packed_eval_R(pk$groups, beta, sigma, what = 0L)$loglik
    # the same sums of the same terms in another order: round-off only
    expect_equal(got, engine_ll(kd, cs$traits, beta, sigma), tolerance = 1e-12, info = cs$label)
    expect_identical(pk$nclusters, length(kd$ids), info = cs$label)
    expect_identical(c(pk$T, pk$p, pk$J), c(T, p, J), info = cs$label)
    # every observed value is in exactly one group
    expect_identical(sum(vapply(pk$groups, function(g) length(g$y), 1L)),
                     sum(kd$nobs[cs$traits]), info = cs$label)
  }
})

test_that("a group holds its clusters side by side, trait-major", {
  d <- data.frame(pair = rep(1:4, each = 2), zygosity = rep(c("MZ", "DZ"), each = 4),
                  x = 1:8, y1 = c(1, 2.5, 3, 4, NA, 6, 7.5, 8), y2 = c(NA, 10, NA, 12, 13.5, 14, 15, 16))
  kd <- kinData(cbind(y1, y2) ~ x, data = d, id = "pair", zygosity = "zygosity")
  pk <- pack_data(kd)
  cl <- lapply(pk$groups, `[[`, "cluster")
  g <- pk$groups[[which(vapply(cl, function(k) identical(k, 1:2), TRUE))]]
  expect_identical(g$trait, c(1L, 1L, 2L))
  expect_identical(g$person, c(1L, 2L, 2L))
  expect_identical(g$y, matrix(c(1, 2.5, 10, 3, 4, 12), 3))
  expect_identical(g$x, rbind(1, c(1, 2, 2, 3, 4, 4)))
  expect_identical(g$kern[[1]], matrix(1, 3, 3))                 # A of an MZ pair
  # E: 1 between two values of one person (the within-person covariance)
  expect_identical(g$kern[[3]], matrix(c(1, 0, 0, 0, 1, 1, 0, 1, 1), 3))
  # a DZ pair observed on both traits for twin 2 only on trait 1
  g3 <- pk$groups[[which(vapply(cl, function(k) identical(k, 3L), TRUE))]]
  expect_identical(g3$person, c(2L, 1L, 2L))
  expect_identical(g3$kern[[1]], matrix(c(1, .5, 1, .5, 1, .5, 1, .5, 1), 3))
  # a cluster with no observations is in no group
  d$y1[7:8] <- NA; d$y2[7:8] <- NA
  pk2 <- pack_data(kinData(cbind(y1, y2) ~ x, data = d, id = "pair", zygosity = "zygosity"))
  expect_false(4L %in% unlist(lapply(pk2$groups, `[[`, "cluster")))
})

test_that("three traits: the packed log-likelihood is the multivariate normal of each pair", {
  A <- matrix(c(.4, .1, 0, .1, .5, .2, 0, .2, .3), 3); C <- diag(c(.1, .2, .1))
  E <- matrix(c(.3, .05, .05, .05, .3, 0, .05, 0, .3), 3)
  tw <- simTwins(nMZ = 8, nDZ = 8, A = A, C = C, E = E, slope = 1, seed = 14)
  set.seed(15)
  for (t in 1:3) tw[[paste0("y", t)]][sample(nrow(tw), 6)] <- NA
  kd <- kinData(cbind(y1, y2, y3) ~ x, data = tw, id = "pair", zygosity = "zygosity")
  beta <- matrix(c(0.1, 0.9, -0.2, 1.1, 0, 1), 2)
  S <- list(A, C, E)
  ref <- 0
  for (p in unique(tw$pair)) {
    r <- tw[tw$pair == p, ]
    rel <- if (r$zygosity[1] == "MZ") 1 else 0.5
    # one entry per observed (twin, trait), in any order
    ob <- which(!is.na(as.matrix(r[c("y1", "y2", "y3")])), arr.ind = TRUE)
    if (!nrow(ob)) next
    a <- ob[, 1]; t <- ob[, 2]
    K <- list(outer(a, a, function(i, j) ifelse(i == j, 1, rel)), matrix(1, length(a), length(a)),
              outer(a, a, function(i, j) (i == j) + 0))
    V <- Reduce(`+`, Map(function(Kj, Sj) Kj * Sj[t, t], K, S))
    y <- as.matrix(r[c("y1", "y2", "y3")])[ob]
    mu <- beta[1, t] + beta[2, t] * r$x[a]
    ref <- ref + ref_dmvn(y - mu, V)
  }
  pk <- kinlik:::pack_data(kd)
  expect_identical(pk$T, 3L)
  # 16 pair terms in another order
  expect_equal(packed_eval_R(pk$groups, beta, S, what = 0L)$loglik, ref, tolerance = 1e-12)
  expect_identical(kinlik:::pack_data(kd, c("y3", "y1"))$traits, c("y3", "y1"))
})

test_that("families with identical matrices share a group; different ones do not", {
  fam <- sim_families(nfam = 9, seed = 3)
  kin <- fam$kinship
  kin$F4["child1", "child2"] <- kin$F4["child2", "child1"] <- 0.3   # F4 differs from F1, F7
  kd <- kinData(y ~ age, data = fam$data, id = "fam", kinship = kin, person = "who")
  pk <- kinlik:::pack_data(kd)
  cl <- lapply(pk$groups, `[[`, "cluster")
  fid <- function(f) match(f, kd$ids)
  # families of one structure and no missing values: one group each
  expect_true(list(fid(c("F1", "F7"))) %in% cl)
  expect_true(list(fid("F4")) %in% cl)
  expect_true(list(fid(c("F2", "F5", "F8"))) %in% cl)
  for (g in pk$groups) for (k in g$cluster)
    expect_identical(g$kern[[1]], kd$kernels[[kd$kclass[k]]]$A[g$person, g$person],
                     info = kd$ids[k])
})
