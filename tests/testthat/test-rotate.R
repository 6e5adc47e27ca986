# The rotated route of pack_data(): a cluster whose kernels are one
# relationship matrix and the identity becomes independent values after
# rotation by the eigenvectors of the relationship matrix.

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

# Log-likelihood of a rotated group from its definition: each column an
# independent normal value with variance sum_j sigma_j kdiag[j, i].
rotated_ll <- function(g, beta, sigma) {
  mu <- drop(crossprod(g$x, beta))
  v <- drop(crossprod(g$kdiag, sigma))
  sum(stats::dnorm(g$y[1, ], mu, sqrt(v), log = TRUE))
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
  expect_identical(dim(g$kdiag), c(2L, n))
  expect_identical(g$kdiag[2, ], rep(1, n))                # the identity
  expect_identical(g$cluster, rep(1L, n))                  # scores add up in cluster 1
  expect_identical(g$rotation$person, which(!is.na(kd$Y[, 1])))
  # the eigenvalues are those of the relationship matrix over the observed
  obs <- !is.na(gd$data$y)
  expect_equal(sort(g$kdiag[1, ]), sort(eigen(gd$G[obs, obs], only.values = TRUE)$values),
               tolerance = 1e-12)
  pars <- list(list(b = c(1, 0.5, 0.1), s = c(0.6, 0.4)), list(b = c(0, 0, 0), s = c(2, 0.01)),
               list(b = c(-1, 2, 1), s = c(0, 1)))
  for (i in seq_along(pars)) {
    b <- pars[[i]]$b; s <- pars[[i]]$s
    dense <- packed_eval_R(den$groups, matrix(b), lapply(s, as.matrix), what = 0L)$loglik
    # an orthogonal rotation and an eigendecomposition against a Cholesky
    # factorisation: round-off of order 1e-13 relative in n = 57 terms
    expect_equal(rotated_ll(g, b, s), dense, tolerance = 1e-10, info = paste("point", i))
  }
})

test_that("the route applies only where it is exact, and rotate = FALSE turns it off", {
  gd <- grm_data(n = 40)
  d <- gd$data
  d$y2 <- d$y + rnorm(nrow(d))
  K <- function(kd, ...) vapply(kinlik:::pack_data(kd, ...)$groups, function(g) !is.null(g$kdiag), TRUE)
  ae <- kinData(y ~ x, data = d, id = "g", relationship = gd$G, person = "person",
                components = c("A", "E"))
  ace <- kinData(y ~ x, data = d, id = "g", relationship = gd$G, person = "person")
  two <- kinData(cbind(y, y2) ~ x, data = d, id = "g", relationship = gd$G, person = "person",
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
    list(label = "two traits", kd = two, rotated = c(FALSE)),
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
  expect_identical(unique(pr$groups[[which(r)]]$cluster), 4L)
})
