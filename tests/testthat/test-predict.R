# Fitted values, residuals, predictions, component BLUPs and simulation
# against plain-R computations from the model's formulas (helper-predict.R),
# and, for a random-intercept model, against lme4.

twin_fit <- function(T, d = predict_twins(T), ...) {
  f <- if (T == 1) y ~ x else cbind(y1, y2) ~ x
  kinFit(f, data = d, id = "pair", zygosity = "zygosity", ...)
}
traits_of <- function(T) if (T == 1) "y" else c("y1", "y2")
sigma_of <- function(fit) lapply(fit$Sigma, as.matrix)

test_that("fitted, residuals and ranef equal the plain-R BLUP of every cluster", {
  for (T in 1:2) {
    d <- predict_twins(T)
    # data not sorted by pair, so data order and cluster order differ
    d <- d[order(-d$x), ]
    fit <- twin_fit(T, d)
    ref <- ref_blup_twins(d, traits_of(T), "x", matrix(fit$beta, ncol = T), sigma_of(fit))
    Y <- as.matrix(d[traits_of(T)])
    info <- paste(T, "trait(s)")
    # the values are those of the observations, rows with an observed trait
    # value, named by the data's row names in the order of the data
    obs <- rowSums(!is.na(Y)) > 0
    expect_identical(rownames(as.matrix(fitted(fit))), rownames(d)[obs], info = info)
    # the same formulas in another order of operations, on well-conditioned
    # 2 x 2 to 4 x 4 covariances: agreement to near rounding
    tol <- 1e-10
    expect_equal(unname(as.matrix(fitted(fit))), unname(ref$marginal[obs, , drop = FALSE]),
                 tolerance = tol, info = info)
    expect_equal(unname(as.matrix(fitted(fit, type = "conditional"))),
                 unname(ref$conditional[obs, , drop = FALSE]), tolerance = tol, info = info)
    expect_equal(unname(as.matrix(residuals(fit))), unname((Y - ref$marginal)[obs, , drop = FALSE]),
                 tolerance = tol, info = info)
    expect_equal(unname(as.matrix(residuals(fit, type = "conditional"))),
                 unname((Y - ref$conditional)[obs, , drop = FALSE]), tolerance = tol, info = info)
    expect_equal(unname(as.matrix(predict(fit, type = "conditional"))),
                 unname(ref$conditional[obs, , drop = FALSE]), tolerance = tol, info = info)
    # persons without a value are predicted from their relatives by
    # predict(newdata =)
    expect_equal(unname(as.matrix(predict(fit, newdata = d, type = "conditional"))),
                 unname(ref$conditional), tolerance = tol, info = info)
    re <- ranef(fit)
    expect_named(re, c("cluster", "row", "trait", "component", "estimate", "variance"),
                 info = info)
    expect_equal(nrow(re), nrow(d) * T * length(fit$components), info = info)
    for (j in fit$components) for (t in traits_of(T)) {
      r <- re[re$component == j & re$trait == t, ]
      expect_equal(r$row, seq_len(nrow(d)), info = info)
      expect_equal(r$estimate, unname(ref$estimate[, t, j]), tolerance = tol,
                   info = paste(info, j, t))
      expect_equal(r$variance, unname(ref$variance[, t, j]), tolerance = tol,
                   info = paste(info, j, t))
    }
  }
})

test_that("a person without a value is predicted from the relatives only", {
  fit <- twin_fit(1)
  d <- predict_twins(1)
  b <- fit$beta; s <- fit$sigma
  mzpair <- d[d$zygosity == "MZ" & !is.na(d$y), ][1, "pair"]
  nd <- d[d$pair == mzpair, ]
  nd$y[2] <- NA
  # E[y2 | y1] = x2 b + (A + C) / (A + C + E) (y1 - x1 b) for an MZ pair
  mu <- b[1] + b[2] * nd$x
  want <- mu[2] + (s[["A"]] + s[["C"]]) / sum(s) * (nd$y[1] - mu[1])
  got <- predict(fit, newdata = nd, type = "conditional")
  expect_equal(unname(got[2]), unname(want), tolerance = 1e-12)
  expect_equal(unname(predict(fit, newdata = nd)), unname(mu), tolerance = 1e-12)
  # a pair with no value at all: the prediction is the mean
  nd$y <- NA
  expect_equal(unname(predict(fit, newdata = nd, type = "conditional")), unname(mu),
               tolerance = 1e-12)
})

test_that("values come in data order, padded for rows dropped by na.exclude", {
  d <- predict_twins(1)
  # single rows and a whole pair (rows 9 and 10) without the covariate
  drop <- c(5, 9, 10, 20)
  d$x[drop] <- NA
  cases <- list(exclude = stats::na.exclude, omit = stats::na.omit)
  for (nm in names(cases)) {
    fit <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity",
                  na.action = cases[[nm]])
    f <- fitted(fit); r <- residuals(fit); fc <- fitted(fit, type = "conditional")
    # the observations: neither x nor y missing (as lm's rows); na.exclude
    # pads both kinds of rows left out
    obs <- setdiff(which(!is.na(d$y)), drop)
    expect_identical(length(obs), as.integer(nobs(fit)))
    n <- if (nm == "exclude") nrow(d) else length(obs)
    expect_length(f, n); expect_length(r, n); expect_length(fc, n)
    keep <- if (nm == "exclude") seq_len(nrow(d)) else obs
    expect_identical(names(f), rownames(d)[keep], info = nm)
    mu <- fit$beta[[1]] + fit$beta[[2]] * d$x[keep]
    mu[!keep %in% obs] <- NA
    expect_equal(unname(f), mu, tolerance = 1e-12, info = nm)
    expect_equal(unname(r), d$y[keep] - mu, tolerance = 1e-12, info = nm)
    l <- lm(y ~ x, data = d, na.action = cases[[nm]])
    expect_identical(names(f), names(fitted(l)), info = nm)
    expect_identical(nrow(model.frame(fit)), nrow(model.frame(l)), info = nm)
    expect_identical(rownames(model.frame(fit)), rownames(model.frame(l)), info = nm)
    expect_identical(rownames(model.matrix(fit)), rownames(model.matrix(l)), info = nm)
    expect_identical(class(attr(model.frame(fit), "na.action")), nm, info = nm)
    re <- ranef(fit)
    expect_equal(nrow(re), (nrow(d) - length(drop)) * length(fit$components), info = nm)
    expect_false(anyNA(re$variance), info = nm)
  }
})

test_that("families with a kinship matrix: BLUPs against the plain-R computation", {
  fam <- sim_families(nfam = 30)
  fam$data$y[c(3, 9)] <- NA
  fit <- kinFit(y ~ age, data = fam$data, id = "fam", kinship = fam$kinship, person = "who",
                components = c("A", "E"))
  cl <- split(seq_len(nrow(fam$data)), factor(fam$data$fam, unique(fam$data$fam)))
  kern <- lapply(names(cl), function(f) {
    K <- 2 * fam$kinship[[f]][fam$data$who[cl[[f]]], fam$data$who[cl[[f]]]]
    list(A = unname(K), E = diag(nrow(K)))
  })
  ref <- ref_blup(matrix(fam$data$y, dimnames = list(NULL, "y")), cbind(1, fam$data$age),
                  matrix(fit$beta), sigma_of(fit), unname(cl), kern)
  re <- ranef(fit)
  a <- re[re$component == "A", ]
  # same formulas, families of up to five: near rounding
  expect_equal(a$estimate, unname(ref$estimate[, "y", "A"]), tolerance = 1e-10)
  expect_equal(a$variance, unname(ref$variance[, "y", "A"]), tolerance = 1e-10)
  expect_equal(a$person, fam$data$who)
  obs <- !is.na(fam$data$y)
  expect_equal(unname(fitted(fit, type = "conditional")), unname(ref$conditional[obs, 1]),
               tolerance = 1e-10)
  # the two persons without a value, from their relatives
  expect_equal(unname(predict(fit, newdata = fam$data, type = "conditional")),
               unname(ref$conditional[, 1]), tolerance = 1e-10)
})

test_that("a random-intercept model agrees with lme4's ranef() and predict()", {
  skip_if_not_installed("lme4")
  set.seed(7)
  g <- rep(1:50, times = rep(1:5, 10))
  d <- data.frame(g = g, x = rnorm(length(g)))
  d$y <- 1 + 0.5 * d$x + rnorm(50, sd = 0.7)[g] + rnorm(length(g))
  fit <- kinFit(y ~ x, data = d, id = "g", components = c("C", "E"),
                control = kinControl(tol = 1e-14))
  m <- lme4::lmer(y ~ x + (1 | g), data = d, REML = FALSE,
                  control = lme4::lmerControl(optimizer = "bobyqa",
                                              optCtrl = list(rhobeg = 0.1, rhoend = 1e-10)))
  re <- ranef(fit)
  cc <- re[re$component == "C", ]
  b_lme4 <- lme4::ranef(m, condVar = TRUE)$g
  first <- !duplicated(cc$cluster)
  # Both are at the ML optimum; they differ by the optimisers' tolerances
  # (bobyqa's rhoend on lme4's side), which move the variance components by
  # about 1e-6 relative; the BLUPs follow at that order.  1e-5 leaves room.
  tol <- 1e-5
  expect_equal(cc$estimate[first], b_lme4[cc$cluster[first], 1], tolerance = tol)
  expect_equal(cc$variance[first],
               as.vector(attr(b_lme4, "postVar"))[match(cc$cluster[first], rownames(b_lme4))],
               tolerance = tol)
  expect_equal(unname(fitted(fit, type = "conditional")), unname(stats::predict(m)),
               tolerance = tol)
  expect_equal(unname(fitted(fit)), unname(stats::predict(m, re.form = NA)), tolerance = tol)
  # a new member of an existing group and a member of a new group
  nd <- data.frame(g = c(3, 999), x = c(0.2, -0.4), y = NA)
  nd2 <- rbind(d[d$g == 3, ], nd[1, ])
  expect_equal(unname(predict(fit, newdata = nd2, type = "conditional"))[nrow(nd2)],
               unname(stats::predict(m, newdata = nd[1, ])), tolerance = tol)
  expect_equal(unname(predict(fit, newdata = nd[2, ], type = "conditional")),
               unname(stats::predict(m, newdata = nd[2, ], allow.new.levels = TRUE)),
               tolerance = tol)
})

test_that("simulate() reproduces the fitted covariances and keeps the missing pattern", {
  for (T in 1:2) {
    d <- predict_twins(T, nMZ = 40, nDZ = 40)
    fit <- twin_fit(T, d)
    nsim <- 3000
    s <- simulate(fit, nsim = nsim, seed = 1)
    info <- paste(T, "trait(s)")
    Y <- as.matrix(d[traits_of(T)])
    # the rows of the fitted values: those with an observed value
    obs <- which(rowSums(!is.na(Y)) > 0)
    expect_equal(dim(s), c(length(obs), nsim), info = info)
    expect_identical(rownames(s), rownames(d)[obs], info = info)
    S <- sigma_of(fit)
    mu <- matrix(NA_real_, nrow(d), T)
    mu[obs, ] <- as.matrix(fitted(fit))
    draws <- array(NA_real_, c(nrow(d), T, nsim))
    draws[obs, , ] <- array(unlist(lapply(s, as.matrix)), c(length(obs), T, nsim))
    expect_identical(matrix(is.na(draws[, , 1]), nrow(d)), unname(is.na(Y)), info = info)
    dev <- sweep(draws, c(1, 2), mu)
    # products of deviations pooled over pairs and draws estimate the model
    # covariances; compare within 4 Monte Carlo standard errors of the
    # pooled mean (the products are independent across pairs and draws)
    check <- function(a, b, want, what) {
      pr <- as.vector(a * b); pr <- pr[!is.na(pr)]
      se <- stats::sd(pr) / sqrt(length(pr))
      expect_lt(abs(mean(pr) - want), 4 * se, label = paste(info, what))
    }
    first <- seq(1, nrow(d), 2); second <- first + 1
    mz <- d$zygosity[first] == "MZ"
    for (t in seq_len(T)) {
      tot <- sum(vapply(S, function(M) M[t, t], 0))
      check(dev[, t, ], dev[, t, ], tot, paste("variance of trait", t))
      check(dev[first[mz], t, ], dev[second[mz], t, ], S$A[t, t] + S$C[t, t],
            paste("MZ covariance of trait", t))
      check(dev[first[!mz], t, ], dev[second[!mz], t, ], S$A[t, t] / 2 + S$C[t, t],
            paste("DZ covariance of trait", t))
      check(dev[, t, ], 1, 0, paste("mean of trait", t))
    }
    if (T == 2)
      check(dev[, 1, ], dev[, 2, ], S$A[1, 2] + S$C[1, 2] + S$E[1, 2], "cross-trait covariance")
  }
})

test_that("simulate() with a seed leaves .Random.seed as it was; without one it advances it", {
  genv <- globalenv()
  saved <- if (exists(".Random.seed", envir = genv)) get(".Random.seed", envir = genv)
  on.exit(if (is.null(saved)) suppressWarnings(rm(".Random.seed", envir = genv)) else
    assign(".Random.seed", saved, envir = genv))
  for (T in 1:2) {
    fit <- twin_fit(T, predict_twins(T, nMZ = 15, nDZ = 15))
    info <- paste(T, "trait(s)")
    for (state in c("set", "absent")) {
      if (state == "set") set.seed(99) else suppressWarnings(rm(".Random.seed", envir = genv))
      expect_true(seed_unchanged(function() simulate(fit, nsim = 2, seed = 3)),
                  info = paste(info, "state", state))
    }
    expect_identical(simulate(fit, 2, seed = 5), simulate(fit, 2, seed = 5))
    expect_false(identical(simulate(fit, 2, seed = 5)$sim_1, simulate(fit, 2, seed = 6)$sim_1))
    # as stats::simulate(): the session's stream, used and advanced, so
    # that calls in a row are different draws and set.seed() reproduces them
    set.seed(2)
    a <- simulate(fit); b <- simulate(fit)
    expect_false(identical(a$sim_1, b$sim_1), info = info)
    set.seed(2)
    expect_identical(simulate(fit)$sim_1, a$sim_1, info = info)
    expect_false(seed_unchanged(function() simulate(fit)), info = info)
    # and the stream after one call is where lm's simulate() leaves it, a
    # draw of one normal per observed value
    set.seed(2); simulate(fit); after <- stats::runif(1)
    set.seed(2); stats::rnorm(nobs(fit)); expect_identical(stats::runif(1), after, info = info)
    # attribute "seed" of simulate.lm: the state before the draws
    set.seed(2); st <- get(".Random.seed", envir = genv)
    expect_identical(attr(simulate(fit), "seed"), st, info = info)
  }
  expect_error(simulate(fit, nsim = 0), "nsim")
  expect_error(simulate(fit, seed = "a"), "'seed' must be one number")
})

test_that("ranef() answers through nlme's and lme4's generic too", {
  skip_if_not_installed("lme4")
  fit <- twin_fit(1, predict_twins(1, nMZ = 15, nDZ = 15))
  expect_identical(lme4::ranef(fit), ranef(fit))
  expect_identical(nlme::ranef(fit), ranef(fit))
  # and kinlik's generic passes lme4's fits on to their method
  d <- predict_twins(1, nMZ = 15, nDZ = 15)
  m <- lme4::lmer(y ~ 1 + (1 | pair), data = d, REML = FALSE)
  expect_identical(kinlik::ranef(m), lme4::ranef(m))
})

test_that("the two-step fit predicts from its estimates like any fit", {
  d <- predict_twins(2, nMZ = 30, nDZ = 30)
  two <- kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity",
                method = "two-step")
  # the joint fit held at the two-step estimates is the same model
  same <- kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity",
                 fixed = coef(two))
  expect_equal(fitted(two, type = "conditional"), fitted(same, type = "conditional"),
               tolerance = 1e-12)
  expect_equal(residuals(two), residuals(same), tolerance = 1e-12)
  expect_equal(ranef(two), ranef(same), tolerance = 1e-12)
  expect_equal(sigma(two), sigma(same), tolerance = 1e-12)
  expect_identical(dim(simulate(two, nsim = 2, seed = 1)$sim_1), dim(fitted(two)))
})

test_that("kernels of one's own: the identity kernel plays the residual", {
  set.seed(8)
  g <- rep(1:40, times = rep(2:5, 10))
  d <- data.frame(g = g, x = rnorm(length(g)))
  d$y <- 1 + 0.5 * d$x + rnorm(40, sd = 0.7)[g] + rnorm(length(g))
  d$y[c(4, 17)] <- NA
  rows <- split(seq_len(nrow(d)), g)
  kl <- kinLists(lapply(rows, function(r) d$y[r]), lapply(rows, function(r) cbind(1, d$x[r])),
                 lapply(rows, function(r) list(group = matrix(1, length(r), length(r)),
                                               residual = diag(length(r)))))
  own <- kinFit(kl)
  ce <- kinFit(y ~ x, data = d, id = "g", components = c("C", "E"))
  # two routes to the same model; both fits converge to 1e-10 in
  # log-likelihood gain, which leaves the estimates equal to about 1e-6
  expect_equal(sigma(own), sigma(ce), tolerance = 1e-6)
  expect_equal(unname(fitted(own, type = "conditional")),
               unname(fitted(ce, type = "conditional")), tolerance = 1e-6)
  expect_equal(ranef(own)$estimate, ranef(ce)$estimate, tolerance = 1e-6)
})
