# The model frame of kinData(): subset =, na.action =, offsets, refused
# weights, errors that name the covariate, and traits or covariates on any
# scale.

frame_twins <- function(seed = 7) {
  tw <- simTwins(nMZ = 10, nDZ = 10, A = 0.5, C = 0.2, E = 0.3, slope = 1, seed = seed)
  set.seed(seed)
  tw$z <- rnorm(nrow(tw))
  tw$y[c(3, 22)] <- NA
  tw
}
prep <- function(d, f = y ~ x, ...) kinData(f, data = d, id = "pair", zygosity = "zygosity", ...)
packed <- function(kd) kinlik:::pack_data(kd)

test_that("subset = selects rows as fitting the subset does", {
  tw <- frame_twins()
  cases <- list(
    list(label = "expression", a = prep(tw, subset = zygosity == "MZ" | pair > 15),
         b = prep(tw[tw$zygosity == "MZ" | tw$pair > 15, ])),
    list(label = "logical vector", a = prep(tw, subset = tw$x > 0), b = prep(tw[tw$x > 0, ])),
    list(label = "row numbers", a = prep(tw, subset = 5:30), b = prep(tw[5:30, ])),
    list(label = "negative row numbers", a = prep(tw, subset = -(1:4)), b = prep(tw[-(1:4), ])))
  for (cs in cases) {
    expect_identical(packed(cs$a), packed(cs$b), info = cs$label)
    expect_identical(cs$a$ids, cs$b$ids, info = cs$label)
  }
  a <- cases[[3]]$a
  expect_identical(a$subsetRows[a$rows], 4L + a$rows)     # rows of the data given
  expect_error(prep(tw, subset = x > 100), "'subset' selects no rows")
  # rows in messages are rows of the data given
  bad <- tw; bad$x[10] <- Inf
  expect_error(prep(bad, subset = -(1:4)), "covariate 'x' has infinite values in row 10")
  # a variable of the function that calls a wrapper of kinData()
  wrap <- function(...) prep(tw, ...)
  user <- function() { keep <- tw$pair <= 12; wrap(subset = keep) }
  expect_identical(packed(user()), packed(prep(tw[tw$pair <= 12, ])))
})

test_that("na.action: omit and exclude drop rows with missing covariates, fail refuses", {
  tw <- frame_twins()
  tw$x[c(5, 6, 17)] <- NA
  om <- prep(tw)
  ex <- prep(tw, na.action = na.exclude)
  ex2 <- prep(tw, na.action = "na.exclude")
  expect_identical(packed(ex), packed(om))
  expect_identical(unclass(om$na.action), c(`5` = 5L, `6` = 6L, `17` = 17L))
  expect_s3_class(om$na.action, "omit")
  expect_s3_class(ex$na.action, "exclude")
  expect_identical(ex2$na.action, ex$na.action)
  expect_identical(om$droppedRows, 3L)
  # a row whose trait is missing is not dropped: it stays for its relatives
  expect_true(3L %in% om$rows)
  expect_error(prep(tw, na.action = na.fail),
               "missing values in 'x' \\(rows 5, 6, 17\\) and na.action = na.fail")
  expect_error(prep(tw, na.action = na.pass), "na.pass cannot be used")
  expect_null(prep(frame_twins())$na.action)
})

test_that("offset() is kept per row and subtracted from the trait in the packed data", {
  tw <- frame_twins()
  tw$z[9] <- NA
  a <- prep(tw, y ~ x + offset(z))
  b <- prep(transform(tw, y = y - z)[-9, ])
  expect_identical(a$offset, tw$z[a$rows])
  expect_identical(a$coefNames, c("(Intercept)", "x"))
  expect_identical(unclass(a$na.action), c(`9` = 9L))
  expect_identical(packed(a)$groups, packed(b)$groups)
  expect_identical(modelLists(a)$yList1, modelLists(b)$yList1)
  expect_output(print(a), "with an offset")
  # several offsets add up
  c2 <- prep(tw, y ~ x + offset(z) + offset(2 * x))
  expect_equal(c2$offset, (tw$z + 2 * tw$x)[c2$rows], tolerance = 1e-15)
})

test_that("weights are refused; covariate problems are blamed on the covariate", {
  tw <- frame_twins()
  cases <- list(
    list(label = "weights", call = function() prep(tw, weights = rep(1, nrow(tw))),
         pattern = "'weights' is not supported"),
    list(label = "infinite covariate", call = function() { d <- tw; d$x[c(4, 8)] <- c(Inf, -Inf); prep(d) },
         pattern = "covariate 'x' has infinite values in rows 4, 8"),
    list(label = "all-NA covariate", call = function() { d <- tw; d$z <- NA_real_; prep(d, y ~ x + z) },
         pattern = "covariate 'z' has no observed values \\(all 40 are missing\\)"),
    list(label = "infinite offset", call = function() { d <- tw; d$z[2] <- Inf; prep(d, y ~ offset(z)) },
         pattern = "the offset has infinite values in row 2"),
    list(label = "infinite trait", call = function() { d <- tw; d$y[6] <- Inf; prep(d) },
         pattern = "trait 'y' has infinite values \\(row 6\\)"),
    list(label = "rank-deficient design", call = function() prep(transform(tw, w = 2 * x), y ~ x + w),
         pattern = "rank deficient \\(rank 2 for 3 columns\\); drop or combine: w"),
    list(label = "duplicated trait names", call = function() prep(tw, cbind(y, y) ~ x),
         pattern = "distinct names"))
  for (cs in cases) expect_error(cs$call(), cs$pattern, info = cs$label)
})

test_that("traits and covariates on any scale are taken, and exact fits refused at every scale", {
  tw <- frame_twins()
  for (s in c(1e-300, 1e-30, 1e-8, 1e8, 1e30, 1e200)) {
    d <- transform(tw, y = y * s)
    kd <- prep(d)
    expect_identical(kd$Y[, 1], d$y[kd$rows], info = paste("trait times", s))
    kx <- prep(transform(tw, x = x * s))
    expect_identical(kx$coefNames, c("(Intercept)", "x"), info = paste("covariate times", s))
    exact <- transform(tw, y = s * (2 + 3 * x))
    expect_error(prep(exact), "fitted exactly by its covariates", info = paste("exact, times", s))
  }
})
