# Groups whose clusters carry kernels of their own (kcol): against the
# plain-R reference with V built per cluster, the direct formula of a
# moderated twin model, numerical derivatives, the shared-kernel groups they
# generalise, and their refusals.

rel_err <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))

kcol_cases <- function() {
  tw <- moderated_twins(60, p = 2, seed = 3)
  fam <- function(c, m, T, J, p, seed) {
    pr <- sim_params(p, T, J, s = 0.6, seed = seed)
    list(groups = list(kcol_families(c, m, T, J, p, seed)), beta = pr$beta, sigma = pr$sigma,
         nclusters = c)
  }
  list(
    "moderated twins (m = 2 and 1, J = 9)" = tw[c("groups", "beta", "sigma", "nclusters")],
    "m = 3, two traits" = fam(15, 3, 1, 2, 2, 4),
    "m = 4 of two traits, J = 3" = fam(12, 2, 2, 3, 2, 5),
    "m = 3 of three traits, p = 0" = fam(10, 1, 3, 2, 0, 6),
    "m = 6 of two traits (explicit route per cluster)" = fam(6, 3, 2, 3, 2, 7),
    "m = 70 (congruence route per cluster)" = fam(2, 70, 1, 3, 2, 8))
}

test_that("kcol groups equal the plain-R reference with V built per cluster", {
  for (nm in names(kcol_cases())) {
    d <- kcol_cases()[[nm]]
    ref <- kcol_eval_R(d$groups, d$beta, d$sigma, 3L, d$nclusters)
    expect_false(ref$singular, info = nm)
    for (what in 0:3) {
      info <- paste(nm, "what =", what)
      got <- kl_eval(d$groups, d$beta, d$sigma, what, d$nclusters)
      expect_false(got$singular, info = info)
      # the same formulas in another order on well-conditioned matrices of
      # order up to 70: rounding ~1e-13 relative
      expect_lt(abs(got$loglik - ref$loglik) / abs(ref$loglik), 1e-10, label = info)
      if (what >= 1) expect_lt(rel_err(got$gradient, ref$gradient), 1e-9, label = info)
      if (what >= 2) {
        expect_lt(rel_err(got$hessian, ref$hessian), 1e-9, label = info)
        expect_identical(got$hessian, t(got$hessian), info = info)
      }
      if (what >= 3) expect_lt(rel_err(got$scores, ref$scores), 1e-9, label = info)
    }
  }
})

test_that("moderated twins: the log-likelihood is that of V = K o (a + b m)(a + b m)'", {
  skip_if_not_installed("mvtnorm")
  tw <- moderated_twins(80, p = 2, seed = 8)
  got <- kl_eval(tw$groups, tw$beta, tw$sigma, 0L)$loglik
  ll <- 0
  for (k in seq_len(tw$nclusters)) {
    obs <- !is.na(tw$y[k, ])
    if (!any(obs)) next
    r <- if (tw$mz[k]) 1 else 0.5
    Ks <- list(matrix(c(1, r, r, 1), 2), matrix(1, 2, 2), diag(2))
    V <- Reduce(`+`, lapply(1:3, function(j) {
      s <- tw$a[j] + tw$b[j] * tw$mod[k, ]
      Ks[[j]] * tcrossprod(s)
    }))
    mu <- c(tw$X1[k, ] %*% tw$beta, tw$X2[k, ] %*% tw$beta)
    ll <- ll + mvtnorm::dmvnorm(tw$y[k, obs], mu[obs], V[obs, obs, drop = FALSE], log = TRUE)
  }
  # mvtnorm factors V its own way: agreement to rounding over 80 clusters
  expect_lt(abs(got - ll) / abs(ll), 1e-12)
})

test_that("kcol gradient and Hessian are the central differences of the log-likelihood", {
  cs <- kcol_cases()
  for (nm in names(cs)[c(1, 3, 5, 6)]) {
    d <- cs[[nm]]
    p <- nrow(d$beta); T <- ncol(d$beta); J <- length(d$sigma)
    th <- theta_of(d$beta, d$sigma)
    ev <- function(th, what) {
      pr <- params_of(th, p, T, J)
      kl_eval(d$groups, pr$beta, pr$sigma, what)
    }
    got <- ev(th, 2L)
    h <- 1e-5
    ng <- numeric(length(th)); nh <- NULL
    for (k in seq_along(th)) {
      e <- replace(numeric(length(th)), k, h)
      ng[k] <- (ev(th + e, 0L)$loglik - ev(th - e, 0L)$loglik) / (2 * h)
      nh <- cbind(nh, (ev(th + e, 1L)$gradient - ev(th - e, 1L)$gradient) / (2 * h))
    }
    # central differences with h = 1e-5: truncation ~h^2 and rounding
    # ~1e-16 |loglik| / h, about 1e-8 relative; 1e-6 is safe
    expect_lt(rel_err(got$gradient, ng), 1e-6, label = nm)
    expect_lt(rel_err(got$hessian, nh), 1e-6, label = nm)
  }
})

test_that("kcol with the same kernels in every cluster equals the shared kernels", {
  sets <- list(
    list(label = "twin pairs and singles", d = twin_data(150, p = 2, seed = 4, lists = FALSE)),
    list(label = "families of two traits", d = local({
      clus <- sim_clusters(40, c(2, 3, 4), T = 2, J = 3, p = 2, miss = 0.2, seed = 5)
      c(list(groups = pack_clusters(clus), nclusters = length(clus)), sim_params(2, 2, 3))
    })),
    list(label = "m = 30 and m = 80", d = local({
      clus <- sim_clusters(4, c(30, 80), T = 1, J = 3, p = 2, miss = 0, seed = 6)
      c(list(groups = pack_clusters(clus), nclusters = length(clus)), sim_params(2, 1, 3))
    })))
  for (s in sets) {
    d <- s$d
    kc <- lapply(d$groups, as_kcol)
    for (what in 0:3) {
      info <- paste(s$label, "what =", what)
      a <- kl_eval(d$groups, d$beta, d$sigma, what, d$nclusters)
      b <- kl_eval(kc, d$beta, d$sigma, what, d$nclusters)
      # one factorisation per group against one per cluster: the same
      # values summed in another order, ~1e-14 relative
      expect_lt(abs(a$loglik - b$loglik) / abs(a$loglik), 1e-12, label = info)
      for (part in c("gradient", "hessian", "scores")[seq_len(what)])
        expect_lt(rel_err(b[[part]], a[[part]]), 1e-11, label = paste(info, part))
    }
  }
})

test_that("a kcol V that is not positive definite gives singular = TRUE, -Inf and NaN", {
  tw <- moderated_twins(30, seed = 2)
  g <- tw$groups
  g[[2]]$kcol[1, 2, 9 * 3 + 1] <- g[[2]]$kcol[2, 1, 9 * 3 + 1] <- 5  # A kernel of pair 4
  for (what in 0:3) {
    got <- kl_eval(g, tw$beta, tw$sigma, what, tw$nclusters)
    expect_true(got$singular, info = what)
    expect_identical(got$loglik, -Inf, info = what)
    for (part in c("gradient", "hessian", "scores")[seq_len(what)])
      expect_true(all(is.nan(got[[part]])), info = paste(what, part))
  }
  big <- kcol_cases()[["m = 70 (congruence route per cluster)"]]
  big$groups[[1]]$kcol[, , 3 + 3] <- 0  # cluster 2 without its identity kernel
  big$sigma[[3]][] <- 0.01
  big$groups[[1]]$kcol[, , 3 + 1] <- -big$groups[[1]]$kcol[, , 3 + 1]
  expect_true(kl_eval(big$groups, big$beta, big$sigma, 2L)$singular)
})

test_that("kcol slices asymmetric by round-off are read as their symmetric part", {
  d <- kcol_cases()[["m = 3, two traits"]]
  g <- d$groups
  g[[1]]$kcol[2, 1, 5] <- g[[1]]$kcol[2, 1, 5] * (1 + 1e-12)
  sym <- g
  sym[[1]]$kcol[, , 5] <- (g[[1]]$kcol[, , 5] + t(g[[1]]$kcol[, , 5])) / 2
  expect_identical(kl_eval(g, d$beta, d$sigma, 3L, d$nclusters),
                   kl_eval(sym, d$beta, d$sigma, 3L, d$nclusters))
})

test_that("malformed kcol groups are refused with errors naming what is wrong", {
  tw <- moderated_twins(20, seed = 5)
  g0 <- tw$groups
  c2 <- ncol(g0[[2]]$y)
  g1 <- function(f) { g <- g0; g[[2]] <- f(g[[2]]); g }
  bad <- list(
    list("kcol integer", g1(function(g) { storage.mode(g$kcol) <- "integer"; g }),
         "groups[[2]]$kcol is of type integer; a double array m x m x (J c) is needed"),
    list("kcol without dim", g1(function(g) { g$kcol <- as.vector(g$kcol); g }),
         "groups[[2]]$kcol has no dim of length 3 or 4"),
    list("kcol a matrix", g1(function(g) { g$kcol <- matrix(g$kcol, 4); g }),
         "groups[[2]]$kcol has no dim of length 3 or 4"),
    list("kcol one slice short", g1(function(g) { g$kcol <- g$kcol[, , -1]; g }),
         sprintf("groups[[2]]$kcol is 2 x 2 x %d; expected 2 x 2 x %d", 9 * c2 - 1, 9 * c2)),
    list("kcol of the wrong order", g1(function(g) { g$kcol <- g$kcol[1, 1, , drop = FALSE]; g }),
         sprintf("groups[[2]]$kcol is 1 x 1 x %d; expected 2 x 2 x %d", 9 * c2, 9 * c2)),
    list("kcol 4-d of the wrong count",
         g1(function(g) { g$kcol <- array(g$kcol, c(2, 2, 3, 3 * c2)); g }),
         sprintf("groups[[2]]$kcol is 2 x 2 x 3 x %d; expected 2 x 2 x %d", 3 * c2, 9 * c2)),
    list("kcol not symmetric", g1(function(g) { g$kcol[2, 1, 12] <- g$kcol[2, 1, 12] + 1; g }),
         "groups[[2]]$kcol[, , 12] (column 2 of y, kernel 3) is not symmetric: [2, 1]"),
    list("kcol with NA", g1(function(g) { g$kcol[1, 2, 3] <- NA; g }),
         "groups[[2]]$kcol[, , 3] (column 1 of y, kernel 3) has a non-finite value at position 3"),
    list("kcol with Inf in both triangles",
         g1(function(g) { g$kcol[1, 2, 1] <- g$kcol[2, 1, 1] <- Inf; g }),
         "groups[[2]]$kcol has a non-finite value at position 2"),
    list("kcol and kdiag", g1(function(g) { g$kdiag <- matrix(1, 9, c2); g }),
         "groups[[2]] has both kdiag and kcol"))
  for (b in bad)
    expect_error(kl_eval(b[[2]], tw$beta, tw$sigma, 3L, tw$nclusters), b[[3]], fixed = TRUE,
                 info = b[[1]])
  # the 4-d layout m x m x J x c reads the same values
  g4 <- g1(function(g) { g$kcol <- array(g$kcol, c(2, 2, 9, c2)); g })
  expect_identical(kl_eval(g4, tw$beta, tw$sigma, 3L, tw$nclusters),
                   kl_eval(g0, tw$beta, tw$sigma, 3L, tw$nclusters))
})

test_that("random damage to kcol and statistics groups gives an error or a result, never a crash", {
  tw <- moderated_twins(15, seed = 9)
  fam <- kcol_families(4, 3, 2, 3, 2, 3)
  g0 <- c(tw$groups[1:2], list(fam))
  st <- .Call("kl_group_stats", tw$groups[1:2], PACKAGE = "kinlik")  # NULL: kcol groups
  expect_true(all(vapply(st, is.null, TRUE)))
  twk <- twin_data(20, p = 2, seed = 2, lists = FALSE)
  sg <- lapply(Map(function(g, s) { g$stats <- s; g$y <- g$x <- NULL; g }, twk$groups,
                   .Call("kl_group_stats", twk$groups, PACKAGE = "kinlik")),
               function(g) { g$kern <- rep(g$kern, each = 3); g })
  damage <- list(
    function(v) NULL, function(v) as.integer(unlist(v)), function(v) as.character(unlist(v)),
    function(v) if (length(v)) v[-1] else v, function(v) list(v), function(v) c(unlist(v), 1),
    function(v) { if (is.numeric(v) && length(v)) v[1] <- NA; v },
    function(v) { if (is.numeric(v) && length(v)) v[length(v)] <- 1e300; v },
    function(v) { if (length(v) > 1) dim(v) <- c(1L, length(v)); v },
    function(v) { if (length(v) > 1) dim(v) <- c(length(v), 1L, 1L); v })
  set.seed(13)
  for (r in 1:300) {
    a <- list(groups = c(g0[1:2], sg), beta = tw$beta, sigma = tw$sigma)
    g <- sample(length(a$groups), 1)
    f <- damage[[sample(length(damage), 1)]]
    if (!is.null(a$groups[[g]]$stats) && runif(1) < 0.7) {
      el <- sample(c("n", "yy", "xy", "xx"), 1)
      a$groups[[g]]$stats[el] <- list(f(a$groups[[g]]$stats[[el]]))
    } else {
      el <- sample(c("y", "x", "trait", "kcol", "cluster", "stats", "kern"), 1)
      a$groups[[g]][el] <- list(f(a$groups[[g]][[el]]))
    }
    res <- tryCatch(kl_eval(a$groups, a$beta, a$sigma, sample(c(0:2, 4L), 1), 0L),
                    error = function(e) "error")
    expect_true(identical(res, "error") || is.list(res), info = paste("round", r))
  }
  # and the same under a garbage collection at every allocation
  small <- list(g0[[1]], sg[[1]])
  want <- list(kl_eval(small, tw$beta, tw$sigma, 4L),
               .Call("kl_group_stats", twk$groups, PACKAGE = "kinlik"))
  gctorture(TRUE)
  got <- list(kl_eval(small, tw$beta, tw$sigma, 4L),
              .Call("kl_group_stats", twk$groups, PACKAGE = "kinlik"))
  gctorture(FALSE)
  expect_identical(got, want)
})
