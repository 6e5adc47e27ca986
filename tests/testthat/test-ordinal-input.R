# Which traits are binary or ordinal, how their categories are numbered, and
# the data that cannot identify a liability-threshold model, each refused or
# warned about by name.

ordfit_sim <- function(seed = 1) {
  tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3, slope = 0.3, seed = seed)
  tw$case <- tw$y > 1
  tw$o3 <- cut(tw$y, c(-Inf, -0.5, 0.5, Inf), labels = c("low", "mid", "high"),
               ordered_result = TRUE)
  tw
}
param_status_of <- function(fit) kinlik:::param_status(fit)
ordfit_tw <- function(f, data = ordfit_sim(), ...)
  kinFit(f, data = data, id = "pair", zygosity = "zygosity", ...)

test_that("logicals, two-level factors, ordered factors and declared traits are ordinal", {
  tw <- ordfit_sim()
  tw$f2 <- factor(ifelse(tw$case, "yes", "no"))
  tw$num <- as.numeric(tw$case)
  tw$chr <- ifelse(tw$case, "b", "a")
  tw$u3 <- factor(as.character(tw$o3), levels = c("low", "mid", "high"))
  ref <- ordfit_tw(case ~ x, tw)
  expect_s3_class(ref, "kinOrdinal")
  same <- list(list(f = f2 ~ x, label = "no|yes"), list(f = num ~ x, ordinal = "num", label = "0|1"),
               list(f = chr ~ x, ordinal = "chr", label = "a|b"))
  for (cs in same) {
    fit <- ordfit_tw(cs$f, tw, ordinal = cs$ordinal)
    # the same categories give the same fit, the threshold named by the levels
    tr <- all.vars(cs$f)[1]
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-10, info = tr)
    expect_identical(names(coef(fit))[6], sprintf("tau[%s,%s]", tr, cs$label))
  }
  # an unordered factor declared ordinal takes the order of its levels
  a <- ordfit_tw(o3 ~ x, tw)
  b <- ordfit_tw(u3 ~ x, tw, ordinal = "u3")
  expect_equal(unname(coef(a)), unname(coef(b)), tolerance = 1e-10)
  expect_identical(names(coef(a))[6:7], c("tau[o3,low|mid]", "tau[o3,mid|high]"))
  # twin data one row per pair keep an ordered factor ordered
  w <- data.frame(pair = 1:4, zyg = c("MZ", "DZ", "MZ", "DZ"),
                  o1 = factor(c("a", "b", "c", "a"), levels = c("a", "b", "c"), ordered = TRUE),
                  o2 = factor(c("b", "b", "c", "a"), levels = c("a", "b", "c"), ordered = TRUE))
  expect_true(is.ordered(twinLong(w)$o))
  # the intercept of an ordinal trait is fixed at 0: the thresholds take its place
  expect_identical(param_status_of(ref)[["(Intercept)"]], "fixed")
  expect_identical(param_status_of(ref)[["E"]], "fixed")
})

test_that("a 0/1 numeric trait fitted as Gaussian warns and names the ordinal route", {
  tw <- ordfit_sim()
  tw$obese <- as.numeric(tw$case)
  expect_warning(ordfit_tw(obese ~ x, tw),
                 "trait 'obese' has only two distinct values \\(0, 1\\).*ordinal = \"obese\"")
  expect_no_warning(ordfit_tw(obese ~ x, tw, ordinal = "obese"))
})

test_that("data that cannot identify the model are refused naming the trait and category", {
  tw <- ordfit_sim()
  tw$o4 <- factor(tw$o3, levels = c("low", "mid", "high", "top"), ordered = TRUE)
  tw$cst <- factor(rep("a", nrow(tw)), levels = c("a", "b"))
  tw$one <- tw$case; tw$one[] <- TRUE
  tw$u3 <- factor(as.character(tw$o3))
  mz <- tw[tw$zygosity == "MZ", ]
  cases <- list(
    list("empty category", function() ordfit_tw(o4 ~ x, tw),
         "trait 'o4' has no observations in category 'top' \\(of low < mid < high < top\\)"),
    list("category emptied by a missing covariate",
         function() { d <- tw; d$x[d$o3 == "high"] <- NA; ordfit_tw(o3 ~ x, d) },
         "trait 'o3' has no observations in category 'high'"),
    list("one category", function() ordfit_tw(cst ~ x, tw),
         "trait 'cst' is constant: all 1200 observed values are in category 'a'"),
    list("one category of a logical", function() ordfit_tw(one ~ x, tw),
         "trait 'one' is constant: all 1200 observed values are in category 'TRUE'"),
    list("unordered factor", function() ordfit_tw(u3 ~ x, tw),
         "trait 'u3' is a factor of 3 levels that is not ordered: make it an ordered factor.*ordinal = \"u3\""),
    list("not identified: MZ pairs only", function() ordfit_tw(case ~ x, mz),
         "the components A, C of the ordinal trait 'case' are not identified.*fixed = c\\(C = 0\\)"),
    list("not identified: single twins", function() ordfit_tw(case ~ x, tw[tw$twin == 1, ],
                                                             components = c("A", "E")),
         "the component A of the ordinal trait 'case' is not identified.*no two observed values in a cluster"),
    list("E fixed elsewhere", function() ordfit_tw(case ~ x, tw, fixed = c(E = 2)),
         "'E' cannot be fixed at 2: for a binary or ordinal trait E is fixed at 1"),
    list("intercept fixed elsewhere", function() ordfit_tw(case ~ x, tw, fixed = c("(Intercept)" = 1)),
         "'\\(Intercept\\)' cannot be fixed at 1"),
    list("offset", function() ordfit_tw(case ~ x + offset(x), tw),
         "offset\\(\\) is not supported with binary or ordinal traits \\('case'\\)"),
    list("design with a constant and no intercept", function() ordfit_tw(case ~ 0 + factor(twin), tw),
         "the design of the ordinal trait 'case' contains a constant"),
    list("ordinal names no trait", function() ordfit_tw(case ~ x, tw, ordinal = "nope"),
         "'ordinal' names 'nope', which is not a trait of the formula; the traits are 'case'"),
    list("two-step", function() ordfit_tw(cbind(case, y) ~ x, tw, method = "two-step"),
         "method = \"two-step\" fits Gaussian traits"),
    list("groups", function() ordfit_tw(case ~ x, tw, group = ifelse(tw$x > 0, "f", "m")),
         "group = and moderator = are not available with binary or ordinal traits \\(here 'case'\\)"),
    list("moderator", function() ordfit_tw(case ~ x, tw, moderator = ~ x),
         "group = and moderator = are not available with binary or ordinal traits"),
    list("pairwise for Gaussian traits", function() ordfit_tw(y ~ x, tw, control = kinControl(pairwise = TRUE)),
         "pairwise = TRUE\\) applies to binary and ordinal traits"))
  for (cs in cases) expect_error(cs[[2]](), cs[[3]], info = cs[[1]])
  # the model that the MZ pairs do identify
  expect_s3_class(ordfit_tw(case ~ x, mz, fixed = c(C = 0)), "kinOrdinal")
})

test_that("categories the covariates separate are named in a warning", {
  tw <- ordfit_sim(2)
  # x decides the category exactly: the slope and threshold run off to
  # infinity until the likelihood is 1 in double precision
  tw$s <- tw$x > 0.5
  expect_warning(ordfit_tw(s ~ x, tw),
                 "tau\\[s,FALSE\\|TRUE\\] of trait 's' is .* standard deviations.*'TRUE' is \\(nearly\\) separated")
})

test_that("a category the data hardly separate from its neighbours is named in a warning", {
  # one person of 40,000 in the middle category, at the median: its two
  # thresholds sit about 1 / (40000 dnorm(0)) = 6e-5 apart on the liability
  # scale, below the 1e-4 at which the warning speaks
  tw <- simTwins(nMZ = 10000, nDZ = 10000, A = 0.5, C = 0.2, E = 0.3, seed = 4)
  m <- stats::median(tw$y)
  tw$o3 <- factor(ifelse(tw$y < m, "low", "high"), levels = c("low", "mid", "high"),
                  ordered = TRUE)
  tw$o3[which.min(abs(tw$y - m))] <- "mid"
  expect_warning(fit <- ordfit_tw(o3 ~ 1, tw),
                 "thresholds of trait 'o3' around category 'mid' nearly coincide .*hardly separate 'mid'")
  expect_lt(diff(thresholds(fit)$estimate), 1e-4)
})
