# The rotated route of pack_data(): a cluster whose kernels are one
# relationship matrix and the identity is rotated by the orthogonal Q of the
# band form K = Q B Q' of its relationship matrix, and evaluated with band
# solves.

# A genomic-relationship-like matrix of n persons (dense, positive definite)
# and one cluster of data on them.
grm_data <- function(n = 60, seed = 21) {
  set.seed(seed)
  Z <- scale(matrix(rbinom(n * 3 * n, 2, 0.3), n))
  G <- tcrossprod(Z) / ncol(Z)
  ids <- sprintf("id%03d", seq_len(n))
  dimnames(G) <- list(ids, ids)
  d <- data.frame(person = ids, g = "all", x = rnorm(n), sex = rep(c("f", "m"), length.out = n))
  d$y <- 1 + 0.5 * d$x + drop(t(chol(0.6 * G + 0.4 * diag(n))) %*% rnorm(n))
  d$y[c(5, 17, 40)] <- NA
  list(data = d, G = G)
}

# Log-likelihood of a band group from its definition: the rotated values
# are normal with covariance sigma_1 B + sigma_2 I, B the band matrix.
rotated_ll <- function(g, beta, sigma) {
  bd <- g$band
  n <- ncol(bd$band); b <- nrow(bd$band) - 1L
  B <- matrix(0, n, n)
  for (j in seq_len(n)) for (i in j:min(n, j + b)) B[i, j] <- B[j, i] <- bd$band[i - j + 1L, j]
  V <- sigma[bd$kj] * B + sigma[3L - bd$kj] * diag(n)
  r <- g$y[1, ] - drop(crossprod(g$x, beta))
  mvtnorm::dmvnorm(r, sigma = V, log = TRUE)
}

test_that("the rotated cluster has the log-likelihood of the dense one", {
  gd <- grm_data()
  kd <- kinData(y ~ x + sex, data = gd$data, id = "g", relationship = gd$G, person = "person",
                components = c("A", "E"))
  rot <- kinlik:::pack_data(kd)
  den <- kinlik:::pack_data(kd, rotate = FALSE)
  expect_length(rot$groups, 1)
  g <- rot$groups[[1]]
  n <- kd$nobs[["y"]]
  expect_identical(dim(g$y), c(1L, n))
  expect_identical(dim(g$x), c(3L, n))
  expect_identical(g$cluster, rep(1L, n))                  # scores add up in cluster 1
  expect_identical(g$band$person, which(!is.na(kd$Y[, 1])))
  # the eigenvalues of the band are those of the relationship matrix over the
  # observed persons
  obs <- !is.na(gd$data$y)
  expect_equal(sort(g$band$values), sort(eigen(gd$G[obs, obs], only.values = TRUE)$values),
               tolerance = 1e-12)
  # Q is orthogonal and Q B Q' is the matrix
  dec <- g$band$dec
  Q <- kinlik:::band_rotate(dec, diag(n), trans = FALSE)
  expect_lt(max(abs(crossprod(Q) - diag(n))), 1e-13)
  B <- crossprod(Q, gd$G[obs, obs] %*% Q)
  b <- dec$b
  expect_lt(max(abs(B[abs(row(B) - col(B)) > b])), 1e-13)
  ev <- kinlik:::make_pack_evaluator(rot)
  pars <- list(list(b = c(1, 0.5, 0.1), s = c(0.6, 0.4)), list(b = c(0, 0, 0), s = c(2, 0.01)),
               list(b = c(-1, 2, 1), s = c(0, 1)))
  for (i in seq_along(pars)) {
    b <- pars[[i]]$b; s <- pars[[i]]$s
    dense <- packed_eval_R(den$groups, matrix(b), lapply(s, as.matrix), what = 0L)$loglik
    # an orthogonal rotation and band solves against a Cholesky
    # factorisation: round-off of order 1e-13 relative in n = 57 terms
    expect_equal(rotated_ll(g, b, s), dense, tolerance = 1e-10, info = paste("point", i))
    expect_equal(ev$eval(matrix(b), lapply(s, as.matrix), 0L)$loglik, dense, tolerance = 1e-10,
                 info = paste("evaluator, point", i))
  }
})

test_that("the route applies only where it is exact, and rotate = FALSE turns it off", {
  gd <- grm_data(n = 40)
  d <- gd$data
  d$y2 <- d$y + rnorm(nrow(d))
  d$y3 <- d$y2
  d$y3[1] <- NA
  K <- function(kd, ...) vapply(kinlik:::pack_data(kd, ...)$groups, function(g) !is.null(g$band), TRUE)
  ae <- kinData(y ~ x, data = d, id = "g", relationship = gd$G, person = "person",
                components = c("A", "E"))
  ace <- kinData(y ~ x, data = d, id = "g", relationship = gd$G, person = "person")
  two <- kinData(cbind(y, y2) ~ x, data = d, id = "g", relationship = gd$G, person = "person",
                 components = c("A", "E"))
  # traits observed on different persons: no common rotation
  apart <- kinData(cbind(y, y3) ~ x, data = d, id = "g", relationship = gd$G, person = "person",
                   components = c("A", "E"))
  # a user's kernel and the identity, from kinLists(): the identity is recognised
  o <- !is.na(d$y)
  kl <- kinLists(list(d$y[o]), list(cbind(1, d$x[o])),
                 list(list(grm = unname(gd$G[o, o]), noise = diag(sum(o)))))
  # a user kernel called "E" that is not the identity
  kE <- kinLists(list(d$y[o]), list(cbind(1, d$x[o])),
                 list(list(A = unname(gd$G[o, o]), E = matrix(0.5, sum(o), sum(o)) + diag(0.5, sum(o)))))
  cases <- list(
    list(label = "A + E, one trait", kd = ae, rotated = TRUE),
    list(label = "A + E, rotate = FALSE", kd = ae, args = list(rotate = FALSE), rotated = FALSE),
    list(label = "A + C + E: three kernels", kd = ace, rotated = FALSE),
    list(label = "two traits on the same persons", kd = two, rotated = TRUE),
    list(label = "two traits on different persons", kd = apart, rotated = FALSE),
    list(label = "kinLists kernel and identity", kd = kl, rotated = TRUE),
    list(label = "kinLists kernel named E, not the identity", kd = kE, rotated = FALSE),
    list(label = "one trait of two", kd = two, args = list(traits = 2L), rotated = TRUE))
  for (cs in cases)
    expect_identical(do.call(K, c(list(cs$kd), cs$args)), cs$rotated, info = cs$label)
  # among several clusters, only those with at least rotate_min values
  fam <- sim_families(nfam = 3)
  big <- data.frame(fam = "big", who = d$person, age = d$x, y = d$y)
  both <- rbind(fam$data, big)
  kin <- c(fam$kinship, list(big = gd$G / 2))
  kb <- kinData(y ~ age, data = both, id = "fam", kinship = kin, person = "who",
                components = c("A", "E"))
  expect_identical(K(kb), c(FALSE, FALSE, FALSE, FALSE))           # 37 < 500
  r <- K(kb, rotate_min = 30)
  expect_identical(r, c(FALSE, FALSE, FALSE, TRUE))
  # the packed data still add up to the dense log-likelihood
  pr <- kinlik:::pack_data(kb, rotate_min = 30)
  pd <- kinlik:::pack_data(kb, rotate = FALSE)
  b <- c(0.2, 0.4); s <- c(0.7, 0.5)
  dense <- packed_eval_R(pd$groups, matrix(b), lapply(s, as.matrix), what = 0L)$loglik
  mixed <- packed_eval_R(pr$groups[!r], matrix(b), lapply(s, as.matrix), what = 0L)$loglik +
    rotated_ll(pr$groups[[which(r)]], b, s)
  expect_equal(mixed, dense, tolerance = 1e-10)
  expect_equal(kinlik:::make_pack_evaluator(pr)$eval(matrix(b), lapply(s, as.matrix), 0L)$loglik,
               dense, tolerance = 1e-10)
  expect_identical(unique(pr$groups[[which(r)]]$cluster), 4L)
})
