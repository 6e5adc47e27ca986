# The model generics of a fit: update() against fresh fits, the formula,
# terms, model frame and design against lm's, and the residual counts.

gen_twins <- function(seed = 31) {
  d <- simTwins(80, 80, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5, seed = seed)
  set.seed(seed)
  d$sex <- factor(sample(c("f", "m"), nrow(d), replace = TRUE))
  d$y <- d$y + 0.3 * (d$sex == "m")
  d
}

same_fit <- function(a, b, info) {
  # the same data and settings reach the same arithmetic: equal to rounding
  expect_equal(coef(a), coef(b), tolerance = 1e-10, info = info)
  expect_equal(a$loglik, b$loglik, tolerance = 1e-10, info = info)
  expect_equal(a$components, b$components, info = info)
  expect_equal(nobs(a), nobs(b), info = info)
}

test_that("update() equals a fresh fit", {
  d <- gen_twins(); d2 <- gen_twins(32)
  kd <- kinData(y ~ x, data = d, id = "pair", zygosity = "zygosity")
  base <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity")
  from_kd <- kinFit(kd)
  fresh <- function(f = y ~ x, data = d, ...)
    kinFit(f, data = data, id = "pair", zygosity = "zygosity", ...)
  cases <- list(
    list("add a covariate", function(fit) update(fit, . ~ . + sex), fresh(y ~ x + sex)),
    list("drop a covariate", function(fit) update(fit, . ~ . - x), fresh(y ~ 1)),
    list("components", function(fit) update(fit, components = c("A", "E")),
         fresh(components = c("A", "E"))),
    list("other data", function(fit) update(fit, data = d2), fresh(data = d2)),
    list("formula and components", function(fit) update(fit, . ~ . + sex, components = c("C", "E")),
         fresh(y ~ x + sex, components = c("C", "E"))),
    list("control", function(fit) update(fit, control = kinControl(tol = 1e-12)),
         fresh(control = kinControl(tol = 1e-12))))
  for (start in list(list("formula", base), list("kinData", from_kd))) {
    for (cs in cases) {
      info <- paste(start[[1]], "fit:", cs[[1]])
      same_fit(cs[[2]](start[[2]]), cs[[3]], info)
    }
  }
  expect_true(is.call(update(base, . ~ . + sex, evaluate = FALSE)))
  # the call of a fit of a kinData object prepares the data with the change
  same_fit(eval(update(from_kd, . ~ . + sex, evaluate = FALSE)), fresh(y ~ x + sex),
           "call of a kinData fit")
  # arguments of kinData() passed by position through kinFit()
  pos <- kinFit(y ~ x, d, "pair", "zygosity")
  same_fit(update(pos, . ~ . + sex), fresh(y ~ x + sex), "positional arguments")
})

test_that("update() of a two-trait fit", {
  d <- predict_twins(2)
  fit <- kinFit(cbind(y1, y2) ~ 1, data = d, id = "pair", zygosity = "zygosity")
  same_fit(update(fit, . ~ . + x),
           kinFit(cbind(y1, y2) ~ x, data = d, id = "pair", zygosity = "zygosity"), "two traits")
})

test_that("formula, terms, model.frame and model.matrix follow lm", {
  d <- gen_twins()
  d$x[4] <- NA
  fit <- kinFit(y ~ x + sex, data = d, id = "pair", zygosity = "zygosity")
  l <- lm(y ~ x + sex, data = d)
  expect_equal(formula(fit), y ~ x + sex, ignore_attr = TRUE)
  expect_equal(attr(terms(fit), "term.labels"), attr(terms(l), "term.labels"))
  mf <- model.frame(fit)
  expect_equal(nrow(mf), nrow(model.frame(l)))
  expect_equal(as.list(mf), as.list(model.frame(l)), ignore_attr = TRUE)
  X <- model.matrix(fit)
  expect_equal(colnames(X), colnames(model.matrix(l)))
  expect_equal(unname(X[rownames(model.matrix(l)), ]), unname(model.matrix(l)),
               ignore_attr = c("assign", "contrasts"))
  expect_equal(attr(X, "assign"), attr(model.matrix(l), "assign"))
  expect_equal(attr(X, "contrasts"), attr(model.matrix(l), "contrasts"))
})

test_that("twinData, BMI on age: frame, design and values have the rows of lm's, nobs of them", {
  skip_if_not_installed("OpenMx")
  e <- new.env(); utils::data("twinData", package = "OpenMx", envir = e)
  zyg <- list(mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"))
  long <- twinLong(e$twinData, id = "fam")
  for (act in c("na.omit", "na.exclude")) {
    fit <- kinFit(bmi ~ age, data = e$twinData, id = "fam", zygosity = "zygosity", wide = TRUE,
                  mz = zyg$mz, dz = zyg$dz, components = c("A", "E"), na.action = act)
    l <- lm(bmi ~ age, data = long, na.action = act)
    # 7,362 persons with BMI, four of them without age
    expect_identical(as.integer(nobs(fit)), 7358L)
    expect_identical(nrow(model.frame(fit)), 7358L, info = act)
    expect_identical(rownames(model.frame(fit)), rownames(model.frame(l)), info = act)
    expect_identical(rownames(model.matrix(fit)), rownames(model.matrix(l)), info = act)
    expect_identical(names(fitted(fit)), names(fitted(l)), info = act)
    expect_identical(names(residuals(fit)), names(residuals(l)), info = act)
    expect_identical(is.na(residuals(fit)), is.na(residuals(l)), info = act)
  }
})

test_that("nobs, df.residual and sigma", {
  cases <- list(
    list("one trait", kinFit(y ~ x, data = predict_twins(1), id = "pair", zygosity = "zygosity"), 1),
    list("two traits", kinFit(cbind(y1, y2) ~ x, data = predict_twins(2), id = "pair",
                              zygosity = "zygosity"), 2))
  for (cs in cases) {
    fit <- cs[[2]]; info <- cs[[1]]
    expect_equal(nobs(fit), sum(!is.na(as.matrix(fit$data$Y))), info = info)
    expect_equal(df.residual(fit), nobs(fit) - fit$df, info = info)
    s <- sigma(fit)
    expect_length(s, cs[[3]])
    expect_equal(unname(s), unname(sqrt(diag(as.matrix(fit$Sigma$E)))), info = info)
  }
})

test_that("model.frame and predictions of fits with subset = and of wide data", {
  d <- gen_twins()
  sub <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity", subset = twin == 1 | pair > 40)
  keep <- d$twin == 1 | d$pair > 40
  expect_equal(nrow(model.frame(sub)), sum(keep))
  expect_equal(model.frame(sub)$x, d$x[keep])
  expect_length(fitted(sub), sum(keep))
  # one row per pair: the same fit as the long form, values per twin
  w <- data.frame(pair = unique(d$pair), zygosity = d$zygosity[d$twin == 1],
                  y1 = d$y[d$twin == 1], y2 = d$y[d$twin == 2],
                  x1 = d$x[d$twin == 1], x2 = d$x[d$twin == 2])
  long <- kinFit(y ~ x, data = d, id = "pair", zygosity = "zygosity")
  wide <- kinFit(y ~ x, data = w, id = "pair", zygosity = "zygosity", wide = TRUE)
  same_fit(wide, long, "wide")
  expect_equal(unname(fitted(wide, type = "conditional")),
               unname(fitted(long, type = "conditional")), tolerance = 1e-10)
  expect_equal(unname(predict(wide, newdata = w[1:5, ], type = "conditional")),
               unname(predict(long, newdata = d[1:10, ], type = "conditional")), tolerance = 1e-10)
  expect_equal(unname(predict(wide, newdata = w[1:5, ])), unname(predict(long, newdata = d[1:10, ])),
               tolerance = 1e-10)
  expect_equal(nrow(model.frame(wide)), nrow(d))
  expect_equal(augment(wide)$.fitted, unname(fitted(long)), tolerance = 1e-10)
  expect_equal(augment(wide, newdata = w[1:5, ])$.fitted_cond,
               augment(long, newdata = d[1:10, ])$.fitted_cond, tolerance = 1e-10)
  same_fit(update(wide, . ~ . + 1, components = c("A", "E")),
           update(long, components = c("A", "E")), "wide update")
})
