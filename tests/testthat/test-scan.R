# kinScan(): every row is the fit of that trait alone (kinFit(), confint(),
# the fits with a component held at 0), on both routes, for twins and
# families; traits that cannot be fitted get a row that says why; the input
# forms and their refusals.

test_that("a scan of twin traits equals the single fits of kinFit()", {
  sd <- scan_twins(ntraits = if (slow_tests()) 100L else 12L)
  s <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity")
  tab <- as.data.frame(s)
  expect_identical(tab$trait, colnames(sd$Y))
  expect_identical(s$route, "sufficient statistics")
  nm <- c("(Intercept)", "x", "A", "C", "E")
  for (k in seq_len(ncol(sd$Y))) {
    r <- scan_reference(sd, k)
    info <- colnames(sd$Y)[k]
    # the same Newton path in the same units: agreement to the rounding of
    # the sums, far inside 1e-10
    expect_lt(rel_diff(unlist(tab[k, nm]), coef(r$fit)), 1e-10, label = paste(info, "estimates"))
    expect_lt(abs(tab$logLik[k] - r$fit$loglik), 1e-10 * abs(r$fit$loglik), label = info)
    se <- sqrt(diag(vcov(r$fit)))
    expect_identical(unname(is.na(unlist(tab[k, paste0("se.", nm)]))), unname(is.na(se)),
                     info = info)
    ok <- !is.na(se)
    expect_lt(rel_diff(unlist(tab[k, paste0("se.", nm)])[ok], se[ok]), 1e-8,
              label = paste(info, "standard errors"))
    expect_identical(tab$iterations[k], r$fit$iterations, info = info)
    expect_lt(abs(tab$h2[k] - r$h2$estimate), 1e-10, label = info)
    expect_equal(tab$h2.se[k], r$h2$se, tolerance = 1e-8, info = info)
    # confint() stops when the signed root is within 1e-5 of its target,
    # the scan within 1e-6: the ends agree to about 1e-5 of the interval's
    # half-width
    w <- max(r$h2$upper - r$h2$lower, 0.01)
    expect_lt(abs(tab$h2.lower[k] - r$h2$lower), 2e-5 * w, label = paste(info, "lower end"))
    expect_lt(abs(tab$h2.upper[k] - r$h2$upper), 2e-5 * w, label = paste(info, "upper end"))
    expect_identical(tab$h2.bound[k], r$h2$atBound, info = info)
    for (c in c("C", "A")) {
      ref <- anova(r$fit, r[[paste0("no", c)]])
      stat <- ref$Chisq[2]
      got <- tab[[paste0("LRT.", c)]][k]
      expect_lt(abs(got - stat), 1e-8 * max(1, stat), label = paste(info, "LRT of", c))
      # a component at 0 in the full fit: the same maximum, statistic 0 and
      # p = 1 (anova() sees the rounding of two equal maxima instead)
      if (grepl(c, tab$bound[k])) {
        expect_identical(c(got, tab[[paste0("p.", c)]][k]), c(0, 1), info = info)
      } else {
        expect_equal(tab[[paste0("p.", c)]][k], ref$`Pr(>Chisq)`[2], tolerance = 1e-6,
                     info = paste(info, "p of", c))
      }
    }
  }
  expect_true(all(tab$converged))
  expect_true(any(grepl("C", tab$bound)), info = "the data include C at the bound")
})

test_that("the per-trait route gives the table of the fast route", {
  sd <- scan_twins(ntraits = 4, seed = 5)
  cases <- list(list(comps = c("A", "C", "E")), list(comps = c("A", "E")))
  for (cs in cases) {
    fast <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity",
                    components = cs$comps)
    slow <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity",
                    components = cs$comps, max_cluster = 1)
    info <- paste(cs$comps, collapse = "")
    expect_identical(slow$route, "kinFit per trait", info = info)
    a <- as.data.frame(fast); b <- as.data.frame(slow)
    expect_identical(names(a), names(b), info = info)
    num <- vapply(a, is.numeric, logical(1))
    ends <- names(a) %in% c("h2.lower", "h2.upper")
    # estimates to rounding; interval ends to confint()'s tolerance
    expect_lt(max(abs(as.matrix(a[num & !ends]) - as.matrix(b[num & !ends])) /
                    pmax(1, abs(as.matrix(b[num & !ends]))), na.rm = TRUE), 1e-8, label = info)
    expect_lt(max(abs(as.matrix(a[ends]) - as.matrix(b[ends]))), 1e-5, label = info)
    expect_identical(a[!num], b[!num], info = info)
  }
})

test_that("a scan of family traits equals kinFit() with kinship matrices", {
  fam <- sim_families(nfam = 60)
  d <- fam$data
  Y <- with_seed(3, cbind(y = d$y, y2 = d$y + rnorm(nrow(d)), z = rnorm(nrow(d)) + 0.1 * d$age))
  Y[c(3, 10, 11, 40), 1] <- NA
  for (comps in list(c("A", "E"), c("A", "C", "E"))) {
    s <- kinScan(Y, ~ age, data = d, id = "fam", kinship = fam$kinship, person = "who",
                 components = comps)
    expect_identical(s$route, "sufficient statistics")
    tab <- as.data.frame(s)
    for (k in seq_len(ncol(Y))) {
      d$.y <- Y[, k]
      f <- kinFit(.y ~ age, data = d, id = "fam", kinship = fam$kinship, person = "who",
                  components = comps)
      info <- paste(paste(comps, collapse = ""), colnames(Y)[k])
      expect_lt(rel_diff(unlist(tab[k, c("(Intercept)", "age", comps)]), coef(f)), 1e-10,
                label = info)
      expect_lt(abs(tab$logLik[k] - f$loglik), 1e-10 * abs(f$loglik), label = info)
      h <- heritability(f)
      expect_lt(abs(tab$h2.lower[k] - h$lower), 1e-5, label = info)
      expect_lt(abs(tab$h2.upper[k] - h$upper), 1e-5, label = info)
    }
  }
})

test_that("traits that cannot be fitted get a row with NA and kinData()'s reason", {
  sd <- scan_twins(ntraits = 3, seed = 8)
  n <- nrow(sd$data)
  bad <- cbind(sd$Y, const = 2, none = NA, inf = replace(sd$Y[, 1], 5, Inf),
               onex = sd$data$x * 3 + 1)
  s <- kinScan(bad, ~ x, data = sd$data, id = "pair", zygosity = "zygosity")
  tab <- as.data.frame(s)
  cases <- list(const = "is constant", none = "has no observed values",
                inf = "has infinite values", onex = "fitted exactly by its covariates")
  for (nm in names(cases)) {
    i <- match(nm, tab$trait)
    expect_match(tab$message[i], cases[[nm]], info = nm)
    expect_true(is.na(tab$logLik[i]) && is.na(tab$h2[i]) && !tab$converged[i], info = nm)
  }
  # the other traits are those of the scan without the bad ones
  good <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity")
  expect_identical(tab[1:3, ], as.data.frame(good))
  out <- capture.output(summary(s))
  expect_true(any(grepl("is constant", out)))
  expect_true(any(grepl("not fitted: 4", out)))
})

test_that("traits as column names or formulas give the rows of the matrix", {
  sd <- scan_twins(ntraits = 3, seed = 9)
  d <- cbind(sd$data, sd$Y)
  m <- as.data.frame(kinScan(sd$Y, ~ x, data = d, id = "pair", zygosity = "zygosity"))
  byname <- as.data.frame(kinScan(c("g1", "g2", "g3"), ~ x, data = d, id = "pair",
                                  zygosity = "zygosity"))
  expect_identical(byname, m)
  # formulas with two designs: each row as in a scan of its own design
  fl <- as.data.frame(kinScan(list(g1 ~ x, g2 ~ 1, g3 ~ x), data = d, id = "pair",
                              zygosity = "zygosity"))
  expect_identical(fl$trait, c("g1", "g2", "g3"))
  expect_equal(fl[c(1, 3), names(m)], m[c(1, 3), ], ignore_attr = TRUE)
  one <- as.data.frame(kinScan("g2", ~ 1, data = d, id = "pair", zygosity = "zygosity"))
  expect_equal(fl$h2[2], one$h2)
  expect_true(is.na(fl$x[2]))
})

test_that("kinScan() refuses malformed input with a message that says what to do", {
  sd <- scan_twins(ntraits = 2, seed = 10)
  d <- sd$data
  call <- function(...) kinScan(..., data = d, id = "pair", zygosity = "zygosity")
  cases <- list(
    list(quote(call(sd$Y[-1, ])), "one row per row of 'data'"),
    list(quote(call(letters[1:2])), "does not have"),
    list(quote(call(sd$Y, components = c("C", "E"))), "components A and E"),
    list(quote(call(list(y ~ x, "g"))), "two-sided formulas"),
    list(quote(call(sd$Y, formula = y ~ x)), "one-sided formula"),
    list(quote(call(sd$Y, level = 2)), "'level'"),
    list(quote(call(sd$Y, wide = TRUE)), "twinLong"),
    list(quote(call(data.frame(a = letters[seq_len(nrow(d))]))), "must be numeric"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], info = deparse(cs[[1]]))
})

test_that("print and as.data.frame show the table", {
  sd <- scan_twins(ntraits = 8, seed = 12)
  s <- kinScan(sd$Y, ~ x, data = sd$data, id = "pair", zygosity = "zygosity", tests = FALSE)
  out <- capture.output(print(s))
  expect_match(out[1], "Scan of 8 traits, model ACE")
  expect_true(any(grepl("2 more rows", out)))
  expect_false("LRT.C" %in% names(as.data.frame(s)) && any(!is.na(as.data.frame(s)$LRT.C)))
  expect_s3_class(as.data.frame(s), "data.frame")
  expect_match(s$interval, "qchisq\\(0.95, 1\\) / 2")
})

test_that("subset and offsets select and shift the traits as in kinFit()", {
  sd <- scan_twins(ntraits = 2, seed = 14)
  d <- sd$data
  d$z <- with_seed(1, rnorm(nrow(d)))
  # rows in another order than the clusters: the design sorts them
  shuffle <- with_seed(2, sample(nrow(d)))
  cases <- list(
    list(rhs = "x", sub = quote(pair > 30), rows = seq_len(nrow(d)), info = "subset"),
    list(rhs = "x + offset(z)", sub = NULL, rows = seq_len(nrow(d)), info = "offset"),
    list(rhs = "x", sub = NULL, rows = shuffle, info = "rows shuffled"))
  for (cs in cases) {
    f <- stats::as.formula(paste("~", cs$rhs))
    ds <- d[cs$rows, ]
    Ys <- sd$Y[cs$rows, ]
    s <- eval(bquote(kinScan(Ys, f, data = ds, id = "pair", zygosity = "zygosity",
                             subset = .(cs$sub))))
    tab <- as.data.frame(s)
    for (k in 1:2) {
      d$.y <- sd$Y[, k]
      fit <- eval(bquote(kinFit(stats::as.formula(paste(".y ~", cs$rhs)), data = d, id = "pair",
                                zygosity = "zygosity", subset = .(cs$sub))))
      expect_lt(rel_diff(unlist(tab[k, names(coef(fit))]), coef(fit)), 1e-10, label = cs$info)
      expect_lt(abs(tab$logLik[k] - fit$loglik), 1e-10 * abs(fit$loglik), label = cs$info)
    }
  }
})

test_that("traits at the edges of the model equal kinFit(): bounds, units, overflow", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, seed = 2)
  mz <- tw$zygosity == "MZ"
  pair <- match(tw$pair, unique(tw$pair))
  Y <- with_seed(5, {
    a <- rnorm(200)[pair]
    a <- ifelse(mz, a, sqrt(0.5) * a + sqrt(0.5) * rnorm(400))
    cbind(noise = rnorm(400), nearE0 = a + 0.01 * rnorm(400), big = 1e6 * (a + rnorm(400)),
          tiny = 1e-6 * (a + rnorm(400)), shared = rnorm(200)[pair] + rnorm(400),
          huge = 1e250 * (a + rnorm(400)))
  })
  tab <- as.data.frame(kinScan(Y, ~ 1, data = tw, id = "pair", zygosity = "zygosity"))
  for (k in 1:5) {
    d <- tw; d$y <- Y[, k]
    f <- kinFit(y ~ 1, data = d, id = "pair", zygosity = "zygosity")
    h <- heritability(f)
    info <- colnames(Y)[k]
    # near E = 0 the likelihood is flat along E: 1e-9
    expect_lt(rel_diff(unlist(tab[k, c("(Intercept)", "A", "C", "E")]), coef(f), 1e-300), 1e-9,
              label = info)
    expect_lt(abs(tab$logLik[k] - f$loglik), 1e-10 * abs(f$loglik), label = info)
    expect_lt(max(abs(c(tab$h2.lower[k] - h$lower, tab$h2.upper[k] - h$upper))), 1e-5,
              label = info)
  }
  expect_match(tab$bound[1], "A")
  # the variances of 1e250 units overflow: the scan says what kinFit() says
  expect_match(tab$message[6], "beyond the range of double precision")
})

test_that("a relationship matrix over everybody goes trait by trait, one pack per pattern", {
  gd <- scan_grm()
  s <- kinScan(gd$Y, ~ x, data = gd$data, id = "g", relationship = gd$G, person = "person",
               components = c("A", "E"))
  expect_identical(s$route, "kinFit per trait")
  tab <- as.data.frame(s)
  expect_identical(tab$trait, colnames(gd$Y))
  for (k in seq_len(ncol(gd$Y))) {
    d <- gd$data; d$y <- gd$Y[, k]
    f <- kinFit(y ~ x, data = d, id = "g", relationship = gd$G, person = "person",
                components = c("A", "E"))
    h <- heritability(f)
    f0 <- kinFit(y ~ x, data = d, id = "g", relationship = gd$G, person = "person",
                 components = c("A", "E"), fixed = c(A = 0))
    info <- colnames(gd$Y)[k]
    # the same pack (the same eigenvectors) and the same fit: identical
    expect_identical(unlist(tab[k, c("(Intercept)", "x", "A", "E")]),
                     unlist(as.list(coef(f))), info = info, ignore_attr = TRUE)
    expect_identical(tab$logLik[k], f$loglik, info = info)
    expect_identical(c(tab$h2.lower[k], tab$h2.upper[k]), c(h$lower, h$upper), info = info)
    expect_equal(tab$LRT.A[k], if (f$boundary[["A"]]) 0 else 2 * (f$loglik - f0$loglik),
                 tolerance = 1e-10, info = info)
  }
})
