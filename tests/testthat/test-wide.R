# Twin data with one row per pair: twinLong() and kinData(wide =), down to
# OpenMx's twinData as it ships.

wide_frame <- function() {
  data.frame(fam = c(10, 20, 30), zygosity = c("MZ", "DZ", "DZ"), age = c(30, 41, 25),
             bmi1 = c(22.1, 25.3, NA), bmi2 = c(21.7, 27.0, 23.4),
             sex1 = c("f", "m", "f"), sex2 = c("f", "f", "m"), stringsAsFactors = FALSE)
}

test_that("twinLong() makes one row per twin, pair-level columns repeated", {
  w <- wide_frame()
  long <- twinLong(w, id = "fam")
  expect_identical(names(long), c("fam", "twin", "zygosity", "age", "bmi", "sex"))
  expect_identical(long$fam, rep(c(10, 20, 30), each = 2))
  expect_identical(long$twin, rep(1:2, 3))
  expect_identical(long$age, rep(c(30, 41, 25), each = 2))
  expect_identical(long$bmi, c(22.1, 21.7, 25.3, 27.0, NA, 23.4))
  expect_identical(long$sex, c("f", "f", "m", "f", "f", "m"))
  # other suffixes, a separator, a created id, and a restricted set of stems
  names(w) <- sub("([12])$", "_T\\1", names(w))
  w$fam <- NULL
  l2 <- twinLong(w, suffix = c("T1", "T2"), sep = "_", varying = "bmi")
  expect_identical(l2$pair, rep(1:3, each = 2))
  expect_identical(l2$bmi, long$bmi)
  expect_identical(l2$sex_T1, rep(c("f", "m", "f"), each = 2))   # not converted
  cases <- list(
    list(label = "no pairs of columns", call = function() twinLong(data.frame(a = 1)),
         pattern = "no pairs of columns ending in '1' and '2'"),
    list(label = "unknown stem", call = function() twinLong(wide_frame(), varying = "wt"),
         pattern = "'varying' names 'wt'"),
    list(label = "one suffix", call = function() twinLong(wide_frame(), suffix = "1"),
         pattern = "'suffix' must be two different strings"))
  for (cs in cases) expect_error(cs$call(), cs$pattern, info = cs$label)
})

test_that("factor columns of the twins keep their labels, levels and order", {
  ref <- function(a, b)
    factor(c(rbind(as.character(a), as.character(b))),
           levels = union(levels(as.factor(a)), levels(as.factor(b))),
           ordered = is.ordered(a) || is.ordered(b))
  f3 <- c("f", "m", NA)
  cases <- list(
    "same levels" = list(factor(c("f", "m", "f")), factor(c("m", NA, "f"))),
    "other levels" = list(factor(f3), factor(c("x", "m", "f"), levels = c("x", "m", "f"))),
    "unused level" = list(factor(f3, levels = c("m", "u", "f")), factor(c("f", "f", "m"))),
    "ordered" = list(factor(c("lo", "hi", "lo"), levels = c("lo", "hi"), ordered = TRUE),
                     factor(c("hi", "hi", NA), levels = c("lo", "hi"), ordered = TRUE)),
    "factor and strings" = list(factor(f3), c("m", "z", NA)),
    "numbers and factor" = list(c(2, 1, 10), factor(c("10", "1", "3"))),
    "NA level" = list(factor(f3, exclude = NULL), factor(c("f", "f", "m"))))
  for (nm in names(cases)) {
    a <- cases[[nm]][[1]]; b <- cases[[nm]][[2]]
    w <- data.frame(pair = 1:3, s1 = I(a), s2 = I(b))
    w$s1 <- a; w$s2 <- b
    expect_identical(kinlik:::interleave(a, b), ref(a, b), info = nm)
    expect_identical(twinLong(w)$s, ref(a, b), info = nm)
  }
  # a data frame of another class goes the way of `[`: the same columns
  w <- wide_frame()
  w$sex1 <- factor(w$sex1); w$sex2 <- factor(w$sex2, levels = c("m", "f"))
  v <- structure(w, class = c("other_frame", "data.frame"))
  expect_identical(as.list(twinLong(v, id = "fam")), as.list(twinLong(w, id = "fam")))
})

test_that("wide and long input give the same packed data", {
  set.seed(6)
  np <- 30
  w <- data.frame(pair = sprintf("p%02d", 1:np), zygosity = rep(c("MZ", "DZ"), each = np / 2),
                  age = rnorm(np, 40, 5), y1 = rnorm(np), y2 = rnorm(np),
                  sex1 = sample(c("f", "m"), np, TRUE), sex2 = sample(c("f", "m"), np, TRUE))
  w$y1[c(3, 17)] <- NA; w$y2[c(3, 8)] <- NA
  long <- do.call(rbind, lapply(seq_len(np), function(i)
    data.frame(pair = w$pair[i], zygosity = w$zygosity[i], age = w$age[i],
               y = c(w$y1[i], w$y2[i]), sex = c(w$sex1[i], w$sex2[i]))))
  kw <- kinData(y ~ age + sex, data = w, id = "pair", zygosity = "zygosity", wide = TRUE)
  kl <- kinData(y ~ age + sex, data = long, id = "pair", zygosity = "zygosity")
  expect_identical(kinlik:::pack_data(kw), kinlik:::pack_data(kl))
  expect_identical(kw$ids, kl$ids)
})

test_that("OpenMx's twinData goes to an ACE model without reshaping by hand", {
  skip_if_not_installed("OpenMx")
  e <- new.env()
  utils::data("twinData", package = "OpenMx", envir = e)
  td <- e$twinData
  mzl <- c("MZFF", "MZMM"); dzl <- c("DZFF", "DZMM", "DZOS")
  kd <- kinData(bmi ~ age, data = td, id = "fam", zygosity = "zygosity", mz = mzl, dz = dzl,
                wide = TRUE)
  expect_identical(kd$components, c("A", "C", "E"))
  expect_identical(length(kd$ids), nrow(td))
  expect_identical(sum(kd$zygosity == "MZ"), sum(td$zygosity %in% mzl))
  # twins without an age are dropped (na.omit), the others keep their values
  expect_identical(kd$nobs[["bmi"]], sum(!is.na(c(td$bmi1, td$bmi2)) & !is.na(c(td$age1, td$age2))))
  expect_identical(kd$droppedRows, sum(is.na(c(td$age1, td$age2))))
  # the zyg column codes the same groups in two cohorts: 1, 2, 6, 7 are MZ
  kz <- kinData(bmi ~ age, data = td, id = "fam", zygosity = "zyg", mz = c(1, 2, 6, 7),
                dz = c(3, 4, 5, 8, 9, 10), wide = TRUE)
  expect_identical(kinlik:::pack_data(kz), kinlik:::pack_data(kd))
  # the log-likelihood at a point, against the plain-R twin likelihood of the
  # data reshaped and recoded by hand
  long <- data.frame(pair = rep(td$fam, each = 2),
                     zygosity = rep(ifelse(td$zygosity %in% mzl, "MZ", "DZ"), each = 2),
                     age = c(rbind(td$age1, td$age2)), y = c(rbind(td$bmi1, td$bmi2)))
  long <- long[!is.na(long$age), ]
  th <- c(19, 0.15, 3, 1, 2)
  pk <- kinlik:::pack_data(kd)
  got <- packed_eval_R(pk$groups, matrix(th[1:2]), lapply(th[3:5], as.matrix), what = 0L)$loglik
  # sums of the same 3,800 cluster terms in another order
  expect_equal(got, ref_twin_ll(th, long, covs = "age"), tolerance = 1e-10)
})

test_that("data with one row per pair read without wide =: the error names the columns and wide =", {
  w <- wide_frame()
  names(w)[4:5] <- c("bmi_T1", "bmi_T2")
  w3 <- wide_frame(); names(w3)[4:5] <- c("bmi.a", "bmi.b")
  cases <- list(
    list(label = "bmi1, bmi2", data = wide_frame(), wide = TRUE,
         pattern = "no column 'bmi' but has 'bmi1' and 'bmi2'.*give wide = TRUE"),
    list(label = "bmi_T1, bmi_T2", data = w, wide = list(sep = "_T"),
         pattern = "has 'bmi_T1' and 'bmi_T2'.*give wide = list\\(sep = \"_T\"\\)"),
    list(label = "bmi.a, bmi.b", data = w3, wide = list(sep = ".", suffix = c("a", "b")),
         pattern = "give wide = list\\(sep = \".\", suffix = c\\(\"a\", \"b\"\\)\\)"))
  for (cs in cases) {
    expect_error(kinData(bmi ~ age, data = cs$data, id = "fam", zygosity = "zygosity"),
                 cs$pattern, info = cs$label)
    # and the argument named reads the data
    kd <- kinData(bmi ~ age, data = cs$data, id = "fam", zygosity = "zygosity", wide = cs$wide)
    expect_identical(kd$nobs[["bmi"]], 5L, info = cs$label)
  }
  # a variable found where the formula was made is not a mistake, nor is one
  # without twin columns (R's own error)
  bmi <- c(1, 3, 2)
  res <- tryCatch(kinData(bmi ~ 1, data = wide_frame(), id = "fam", components = c("C", "E")),
                  error = conditionMessage)
  expect_s3_class(res, "kinData")
  expect_error(kinData(zzz ~ 1, data = wide_frame(), id = "fam", zygosity = "zygosity"),
               "object 'zzz' not found")
})

test_that("OpenMx's twinData without wide =: the hint, not \"object 'bmi' not found\"", {
  skip_if_not_installed("OpenMx")
  e <- new.env()
  utils::data("twinData", package = "OpenMx", envir = e)
  expect_error(kinFit(bmi ~ age, data = e$twinData, id = "fam", zygosity = "zygosity",
                      mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS")),
               "'bmi1' and 'bmi2'.*wide = TRUE")
})

test_that("a twin's column without the other twin's is refused unless declared pair-level", {
  w <- wide_frame()
  w$ht1 <- c(170, 180, 165)
  expect_error(twinLong(w, id = "fam"),
               "'data' has 'ht1' but no 'ht2'.*add 'ht2'.*pairLevel")
  expect_error(kinData(bmi ~ age, data = w, id = "fam", zygosity = "zygosity", wide = TRUE),
               "'data' has 'ht1' but no 'ht2'")
  w2 <- wide_frame(); w2$ht2 <- c(170, 180, 165)
  expect_error(twinLong(w2, id = "fam"), "'data' has 'ht2' but no 'ht1'")
  # declared a value of the pair: repeated for both twins
  l <- twinLong(w, id = "fam", pairLevel = "ht1")
  expect_identical(l$ht1, rep(w$ht1, each = 2))
  expect_identical(l$bmi, c(rbind(w$bmi1, w$bmi2)))
  kd <- kinData(bmi ~ ht1, data = w, id = "fam", zygosity = "zygosity",
                wide = list(pairLevel = "ht1"))
  expect_identical(kd$nobs[["bmi"]], 5L)
  # with the stems named in varying the other columns are the caller's
  expect_identical(twinLong(w, id = "fam", varying = "bmi")$ht1, rep(w$ht1, each = 2))
  expect_error(twinLong(w, id = "fam", pairLevel = "height"), "'pairLevel' must name columns")
})
