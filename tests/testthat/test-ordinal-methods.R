# What a fit of binary or ordinal traits reports: the total-variance-1
# view, thresholds, polychoric correlations, observed and expected
# frequencies, predicted category probabilities, simulation, tidy(), the
# model family and tests, and the model generics that do not apply.

ordm_twins <- function(seed = 1, n = 400) {
  tw <- simTwins(nMZ = n, nDZ = n, A = 0.5, C = 0.2, E = 0.3, slope = 0.4, seed = seed)
  tw$case <- tw$y > 0.8
  tw$grade <- cut(tw$y, c(-Inf, -0.5, 0.6, Inf), labels = c("low", "mid", "high"),
                  ordered_result = TRUE)
  tw$case[c(3, 10)] <- NA
  tw
}
ordm_fit <- function(f, data, ...) kinFit(f, data = data, id = "pair", zygosity = "zygosity", ...)

test_that("the total-variance-1 view divides by the liability's total variance", {
  fit <- ordm_fit(grade ~ x, ordm_twins())
  th <- coef(fit); st <- coef(fit, scale = "total")
  tot <- sum(th[c("A", "C", "E")])
  expect_equal(st[c("A", "C", "E")], th[c("A", "C", "E")] / tot)
  expect_equal(sum(st[c("A", "C", "E")]), 1)
  expect_equal(st[c("x", "tau[grade,low|mid]", "tau[grade,mid|high]")],
               th[c("x", "tau[grade,low|mid]", "tau[grade,mid|high]")] / sqrt(tot))
  # the standard errors by the delta method, against numerical derivatives
  # of the map from the fitted scale; E has one on the total scale only
  f <- function(t) kinlik:::ordinal_standardized(fit, t)$theta
  free <- kinlik:::param_status(fit) == ""
  Jn <- vapply(which(free), function(k) {
    h <- 1e-6 * max(1, abs(th[k])); e <- replace(numeric(length(th)), k, h)
    (f(th + e) - f(th - e)) / (2 * h) }, numeric(length(th)))
  V <- Jn %*% vcov(fit)[free, free] %*% t(Jn)
  est <- names(th) != "(Intercept)"
  # central differences of a smooth map: 1e-9 relative
  expect_equal(unname(diag(vcov(fit, scale = "total"))[est]), unname(diag(V)[est]),
               tolerance = 1e-7)
  expect_true(is.na(vcov(fit)["E", "E"]) && vcov(fit, scale = "total")["E", "E"] > 0)
  tb <- thresholds(fit)
  expect_identical(tb$term, c("tau[grade,low|mid]", "tau[grade,mid|high]"))
  expect_identical(c(tb$below, tb$above), c("low", "mid", "mid", "high"))
  expect_equal(tb$proportion, pnorm(tb$estimate))
  expect_equal(thresholds(fit, "fitted")$estimate, unname(th[tb$term]))
})

test_that("polychoric correlations are those of each zygosity's own C + E model", {
  tw <- ordm_twins()
  fit <- ordm_fit(case ~ x, tw)
  pc <- polychoric(fit)
  st <- coef(fit, scale = "total")
  for (z in c("MZ", "DZ")) {
    row <- pc[pc$zygosity == z, ]
    # the saturated correlation: thresholds shared by both twins, one
    # correlation, no covariates, that is C / (C + E) of a C + E model of
    # this zygosity's pairs alone (a different route through the fitter)
    one <- ordm_fit(case ~ 1, tw[tw$zygosity == z, ], components = c("C", "E"))
    expect_equal(row$observed, unname(coef(one, scale = "total")["C"]), tolerance = 1e-7,
                 info = z)
    expect_equal(row$se, sqrt(vcov(one, scale = "total")["C", "C"]), tolerance = 1e-4,
                 info = z)
    expect_equal(row$model, unname(if (z == "MZ") st["A"] + st["C"] else st["A"] / 2 + st["C"]),
                 info = z)
  }
  expect_identical(pc$pairs, c(sum(tapply(!is.na(tw$case[tw$zygosity == "MZ"]),
                                           tw$pair[tw$zygosity == "MZ"], all)),
                               sum(tapply(!is.na(tw$case[tw$zygosity == "DZ"]),
                                          tw$pair[tw$zygosity == "DZ"], all))))
})

test_that("expected category frequencies are the model's probabilities summed", {
  tw <- ordm_twins()
  fit <- ordm_fit(grade ~ 1, tw)
  ct <- categoryTable(fit)
  st <- coef(fit, scale = "total")
  tau <- st[c("tau[grade,low|mid]", "tau[grade,mid|high]")]
  p1 <- diff(pnorm(c(-Inf, tau, Inf)))
  for (z in c("MZ", "DZ")) {
    obs <- tw$grade[tw$zygosity == z]
    cz <- ct$categories[ct$categories$group == z, ]
    expect_identical(cz$observed, as.vector(table(obs)))
    expect_equal(cz$expected, unname(sum(!is.na(obs)) * p1), info = z)
    # complete pairs: n times the bivariate normal rectangle of each cell
    pz <- ct$pairs[ct$pairs$zygosity == z, ]
    n <- sum(pz$observed)
    r <- if (z == "MZ") st[["A"]] + st[["C"]] else st[["A"]] / 2 + st[["C"]]
    lim <- c(-Inf, tau, Inf)
    ex <- mapply(function(a, b) n * mvtnorm::pmvnorm(lower = lim[c(a, b)], upper = lim[c(a, b) + 1],
                                                     corr = matrix(c(1, r, r, 1), 2)),
                 match(pz$twin1, levels(tw$grade)), match(pz$twin2, levels(tw$grade)))
    # mvtnorm's bivariate routine is good to 1e-14 absolute
    expect_equal(pz$expected, ex, tolerance = 1e-10, info = z)
  }
})

test_that("predicted probabilities: marginal from the thresholds, conditional from the co-twin", {
  tw <- ordm_twins()
  fit <- ordm_fit(case ~ x, tw)
  st <- coef(fit, scale = "total")
  pm <- predict(fit)
  expect_identical(dim(pm), c(nrow(tw), 2L))
  expect_identical(colnames(pm), c("FALSE", "TRUE"))
  expect_equal(unname(pm[, "TRUE"]), pnorm(st[["x"]] * tw$x - st[["tau[case,FALSE|TRUE]"]]))
  pc <- predict(fit, type = "conditional")
  expect_equal(unname(rowSums(pc)), rep(1, nrow(tw)), tolerance = 1e-12)
  # P(case | the co-twin's category) from the bivariate normal, in MZ and DZ
  # pairs; rows 3 and 10 are missing (predicted from their co-twins), so
  # their co-twins 4 and 9 are predicted from nothing
  for (i in c(1, 2, 4, 9, 10, 1001, 1002)) {
    j <- if (i %% 2) i + 1 else i - 1
    r <- if (tw$zygosity[i] == "MZ") st[["A"]] + st[["C"]] else st[["A"]] / 2 + st[["C"]]
    m <- st[["x"]] * tw$x[c(i, j)]; t <- st[["tau[case,FALSE|TRUE]"]]
    lim <- function(v) if (v) c(t, Inf) else c(-Inf, t)
    want <- if (is.na(tw$case[j])) pnorm(m[1] - t) else {
      lj <- lim(tw$case[j])
      mvtnorm::pmvnorm(lower = c(t, lj[1]) - m, upper = c(Inf, lj[2]) - m,
                       corr = matrix(c(1, r, r, 1), 2)) / diff(pnorm(lj - m[2]))
    }
    expect_equal(unname(pc[i, "TRUE"]), as.numeric(want), tolerance = 1e-10, info = i)
  }
  # new data: the same pairs give the same predictions, a missing value is
  # predicted from the co-twin
  nd <- tw[1:4, ]
  expect_equal(predict(fit, nd, type = "conditional"), pc[1:4, ])
  nd$case[2] <- NA
  p2 <- predict(fit, nd, type = "conditional")
  expect_equal(p2[1, ], pm[1, ])
  expect_gt(p2[2, tw$case[1] + 1], pm[2, tw$case[1] + 1])
  expect_error(residuals(fit), "residuals are not defined for binary and ordinal traits")
  expect_error(ranef(fit), "predict\\(type = \"conditional\"\\)")
})

test_that("simulated categories follow the model and keep the trait's kind", {
  tw <- ordm_twins(n = 1500)
  fit <- ordm_fit(grade ~ x, tw)
  set.seed(7); before <- .Random.seed
  s <- simulate(fit, nsim = 2, seed = 3)
  expect_identical(.Random.seed, before)
  expect_identical(s, simulate(fit, nsim = 2, seed = 3))
  expect_true(is.ordered(s$sim_1) && identical(levels(s$sim_1), levels(tw$grade)))
  # the mean of the category probabilities against the simulated shares:
  # 6000 draws, standard error about 0.006
  p <- colMeans(predict(fit))
  expect_lt(max(abs(prop.table(table(s$sim_1)) - p)), 0.03)
  # within pairs, the draws are as correlated as the model says
  d <- ordm_fit(grade ~ x, transform(tw, grade = s$sim_2))
  expect_lt(abs(coef(d, scale = "total")[["A"]] - coef(fit, scale = "total")[["A"]]), 0.2)
  b <- ordm_fit(case ~ x, tw)
  expect_type(simulate(b, seed = 1)$sim_1, "logical")
})

test_that("tidy() gives the liability scale, thresholds as fixed effects", {
  fit <- ordm_fit(grade ~ x, ordm_twins())
  td <- tidy(fit, conf.int = TRUE)
  st <- coef(fit, scale = "total")
  expect_identical(td$term, c("x", "A", "C", "E", "tau[grade,low|mid]", "tau[grade,mid|high]"))
  expect_equal(td$estimate, unname(st[td$term]))
  expect_identical(td$effect, c("fixed", "ran_pars", "ran_pars", "ran_pars", "fixed", "fixed"))
  expect_true(all(td$conf.high[td$effect == "ran_pars"] <= 1))
  tf <- tidy(fit, scale = "fitted")
  expect_identical(tf$term, c("x", "A", "C", "tau[grade,low|mid]", "tau[grade,mid|high]"))
  expect_equal(tf$estimate, unname(coef(fit)[tf$term]))
  g <- glance(fit)
  expect_equal(g$nobs, nobs(fit))
})

test_that("kinModels() and anova() compare ordinal models with boundary-corrected tests", {
  tw <- ordm_twins()
  m <- kinModels(case ~ x, data = tw, id = "pair", zygosity = "zygosity", ci = "Wald")
  expect_identical(m$table$model, c("ACE", "AE", "CE", "E"))
  ae <- ordm_fit(case ~ x, tw, components = c("A", "E"))
  expect_equal(m$fits$AE$loglik, ae$loglik, tolerance = 1e-9)
  a <- anova(m$fits$ACE, ae)
  stat <- 2 * (m$fits$ACE$loglik - ae$loglik)
  expect_equal(a$`Pr(>Chisq)`[2], 0.5 * pchisq(stat, 1, lower.tail = FALSE))
  expect_true(any(grepl("50:50 mixture", attr(a, "heading"))))
  # update() keeps the declaration of a numeric trait
  tw$num <- as.numeric(tw$case)
  f <- ordm_fit(num ~ 1, tw, ordinal = "num")
  u <- update(f, . ~ . + x, data = tw)
  expect_s3_class(u, "kinOrdinal")
  expect_equal(u$loglik, m$fits$ACE$loglik, tolerance = 1e-9)
})

test_that("print and summary state the scale and show thresholds", {
  fit <- ordm_fit(grade ~ x, ordm_twins())
  out <- capture.output(print(fit))
  expect_true(any(grepl("E is fixed at 1 and the intercept at 0", out)))
  expect_true(any(grepl("tau\\[grade,low\\|mid\\]", out)))
  s <- summary(fit)
  expect_identical(rownames(s$liability), c("x", "tau[grade,low|mid]", "tau[grade,mid|high]"))
  so <- capture.output(print(s))
  expect_true(any(grepl("polychoric", so)))
  expect_true(any(grepl("profile-likelihood 95% interval", so)))
})
