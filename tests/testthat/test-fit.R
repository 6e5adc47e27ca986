# The maximum-likelihood fitter against independent routes: lme4 for a
# random-intercept model, optim on a plain-R twin likelihood, numerical
# derivatives for optimality and standard errors, and simulated truth.

test_that("a random-intercept model agrees with lme4 (REML = FALSE)", {
  skip_if_not_installed("lme4")
  set.seed(5)
  g <- rep(1:40, times = rep(1:4, 10))
  d <- data.frame(g = g, x = rnorm(length(g)))
  d$y <- 2 + 0.7 * d$x + rnorm(40, sd = 0.8)[g] + rnorm(length(g))
  fit <- kinFit(y ~ x, data = d, id = "g", components = c("C", "E"))
  m <- lme4::lmer(y ~ x + (1 | g), data = d, REML = FALSE,
                  control = lme4::lmerControl(optimizer = "bobyqa",
                                              optCtrl = list(rhobeg = 0.1, rhoend = 1e-10)))
  vc <- as.data.frame(lme4::VarCorr(m))
  expect_true(fit$converged)
  expect_equal(unname(fit$beta), unname(lme4::fixef(m)), tolerance = 1e-5)
  expect_equal(unname(fit$sigma), vc$vcov, tolerance = 1e-5)
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(m)), tolerance = 1e-8)
  expect_equal(attr(logLik(fit), "df"), attr(logLik(m), "df"))
  expect_equal(AIC(fit), AIC(m), tolerance = 1e-8)
  expect_equal(BIC(fit), BIC(m), tolerance = 1e-8)
  # lme4's standard errors of the coefficients are (X' V^-1 X)^-1, the
  # coefficient block of the Hessian; vcov() inverts the whole Hessian
  expect_equal(solve(-fit$hessian[1:2, 1:2]), as.matrix(vcov(m)), tolerance = 1e-5,
               ignore_attr = TRUE)
})

test_that("a twin ACE fit agrees with optim on a plain-R likelihood", {
  tw <- simTwins(nMZ = 120, nDZ = 120, A = 0.5, C = 0.2, E = 0.3, intercept = 1, slope = 0.5,
                 seed = 21)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                control = kinControl(tol = 1e-14))
  f <- function(th) ref_twin_ll(th, tw)
  opt <- optim(c(0, 0, 0.3, 0.3, 0.3), function(th) -f(th), method = "L-BFGS-B",
               lower = c(-Inf, -Inf, 0, 0, 1e-6), control = list(factr = 1, pgtol = 0, maxit = 500))
  expect_true(fit$converged)
  expect_equal(unname(coef(fit)), opt$par, tolerance = 1e-4)
  expect_equal(fit$loglik, -opt$value, tolerance = 1e-9)
  expect_gte(fit$loglik, -opt$value - 1e-9)
  expect_equal(fit$loglik, f(coef(fit)), tolerance = 1e-12)
  # first-order optimality of the plain-R likelihood, and the standard errors
  # from its numerical Hessian
  expect_equal(cd_grad(f, coef(fit)), rep(0, 5), tolerance = 1e-5)
  expect_equal(unname(vcov(fit)), solve(-cd_hess(f, unname(coef(fit)))), tolerance = 1e-4)
})

test_that("known components are recovered from a few thousand pairs", {
  truth <- c(`(Intercept)` = 1, x = 0.5, A = 0.5, C = 0.2, E = 0.3)
  tw <- simTwins(nMZ = 1500, nDZ = 1500, A = 0.5, C = 0.2, E = 0.3, intercept = 1,
                 slope = 0.5, seed = 2026)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  se <- sqrt(diag(vcov(fit)))
  expect_true(all(abs(coef(fit) - truth) < 4 * se), info = paste(format(coef(fit)), collapse = " "))
  h <- heritability(fit)
  expect_lt(abs(h[["estimate"]] - 0.5), 4 * h[["se"]])
  expect_lt(fit$iterations, 15)
})

test_that("a component estimated at zero stays on the boundary and equals the smaller model", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = 0.6, C = 0, E = 0.4, seed = 3)
  ace <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  ae <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", components = c("A", "E"))
  expect_true(ace$converged)
  expect_identical(unname(ace$boundary), c(FALSE, FALSE, TRUE, FALSE))
  expect_identical(ace$sigma[["C"]], 0)
  expect_lte(ace$gradient[["C"]], 0)             # the likelihood falls as C grows
  expect_equal(ace$loglik, ae$loglik, tolerance = 1e-10)
  expect_equal(ace$sigma[c("A", "E")], ae$sigma, tolerance = 1e-6)
  # no standard error exists for a component held at its bound
  expect_true(all(is.na(vcov(ace)["C", ])) && all(is.na(vcov(ace)[, "C"])))
  expect_true(is.na(summary(ace)$components["C", "Std. Error"]))
  # held fixed at zero, the others' standard errors are those of the AE model
  expect_equal(sqrt(diag(vcov(ace)))[c("A", "E")], sqrt(diag(vcov(ae)))[c("A", "E")],
               tolerance = 1e-5)
  tab <- anova(ae, ace)
  expect_equal(tab$Chisq[2], 0, tolerance = 1e-8)
  expect_equal(tab$`Chi Df`[2], 1)
})

test_that("starting values far away and on the boundary still reach the maximum", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, seed = 8)
  ref <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  starts <- list(far = c(5, 10, 0, 0.01), zeroA = list(beta = 0, sigma = c(0, 1, 1)),
                 large = c(-3, 50, 50, 50))
  for (nm in names(starts)) {
    fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity", start = starts[[nm]])
    expect_true(fit$converged, info = nm)
    expect_equal(coef(fit), coef(ref), tolerance = 1e-5, info = nm)
  }
})

test_that("the iteration limit is reported as non-convergence", {
  tw <- simTwins(nMZ = 60, nDZ = 60, A = 0.5, C = 0.2, E = 0.3, seed = 9)
  expect_warning(fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                               control = kinControl(maxit = 1)),
                 "did not converge: iteration limit 1 reached")
  expect_false(fit$converged)
  expect_identical(fit$iterations, 1L)
  expect_match(fit$message, "iteration limit 1 reached")
  expect_output(print(fit), "NOT converged after 1 iteration")
})

test_that("rescaling the trait rescales the estimates and leaves the proportions", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, intercept = 3, seed = 10)
  ref <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  for (a in c(1e-3, 1e3)) {
    fit <- kinFit(y ~ 1, data = transform(tw, y = a * y), id = "pair", zygosity = "zygosity")
    expect_true(fit$converged, info = a)
    expect_equal(fit$beta, a * ref$beta, tolerance = 1e-6, info = a)
    expect_equal(fit$sigma, a^2 * ref$sigma, tolerance = 1e-6, info = a)
    expect_equal(heritability(fit), heritability(ref), tolerance = 1e-6, info = a)
    expect_equal(fit$loglik, ref$loglik - 400 * log(a), tolerance = 1e-9, info = a)
  }
})

test_that("missing trait values drop the person only and match the plain-R likelihood", {
  tw <- simTwins(nMZ = 80, nDZ = 80, A = 0.5, C = 0.2, E = 0.3, slope = 1, seed = 12)
  tw$y[c(1, 4, 7, 100, 200)] <- NA
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
                control = kinControl(tol = 1e-14))
  expect_identical(nobs(fit), 315)
  f <- function(th) ref_twin_ll(th, tw)
  expect_equal(fit$loglik, f(coef(fit)), tolerance = 1e-12)
  expect_equal(cd_grad(f, coef(fit)), rep(0, 5), tolerance = 1e-5)
  # the same as leaving the rows out
  fit2 <- kinFit(y ~ x, data = tw[!is.na(tw$y), ], id = "pair", zygosity = "zygosity")
  expect_equal(coef(fit2), coef(fit), tolerance = 1e-12)
})

test_that("family data with a kinship matrix fit the plain-R likelihood of 2 * kinship", {
  fam <- sim_families()
  fit <- kinFit(y ~ age, data = fam$data, id = "fam", kinship = fam$kinship, person = "who",
                components = c("A", "E"), control = kinControl(tol = 1e-14))
  expect_true(fit$converged)
  d <- fam$data
  f <- function(th) sum(vapply(split(seq_len(nrow(d)), d$fam), function(i) {
    phi <- fam$kinship[[d$fam[i[1]]]][d$who[i], d$who[i]]
    ref_dmvn(d$y[i] - th[1] - th[2] * d$age[i], th[3] * 2 * phi + th[4] * diag(length(i)))
  }, numeric(1)))
  expect_equal(fit$loglik, f(coef(fit)), tolerance = 1e-12)
  expect_equal(cd_grad(f, coef(fit)), rep(0, 4), tolerance = 1e-5)
})

test_that("variance proportions carry delta-method standard errors", {
  tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.2, E = 0.3, seed = 13)
  fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity")
  s <- fit$sigma
  Vs <- vcov(fit)[names(s), names(s)]
  vp <- varProportions(fit)
  for (j in names(s)) {
    g <- cd_grad(function(v) v[[j]] / sum(v), setNames(unname(s), names(s)))
    expect_equal(vp[j, "Estimate"], s[[j]] / sum(s), info = j)
    expect_equal(vp[j, "Std. Error"], sqrt(drop(t(g) %*% Vs %*% g)), tolerance = 1e-6, info = j)
  }
  h <- heritability(fit)
  expect_equal(c(h$estimate, h$se), c(vp["A", "Estimate"], vp["A", "Std. Error"]))
  expect_error(heritability(fit, "D"), "no component 'D'")
})

test_that("print, summary, logLik, AIC, BIC and anova report the fit", {
  tw <- simTwins(nMZ = 100, nDZ = 100, A = 0.5, C = 0.2, E = 0.3, slope = 0.5, seed = 14)
  ace <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  ae <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", components = c("A", "E"))
  ll <- logLik(ace)
  expect_equal(attr(ll, "df"), 5)
  expect_equal(AIC(ace), -2 * ace$loglik + 2 * 5)
  expect_equal(BIC(ace), -2 * ace$loglik + log(400) * 5)
  s <- summary(ace)
  expect_equal(unname(s$coefficients[, "Std. Error"]), unname(sqrt(diag(vcov(ace)))[1:2]))
  expect_equal(s$components$Variance, unname(ace$sigma))
  expect_output(print(ace), "Converged after")
  expect_output(print(s), "Variance components and proportions")
  tab <- anova(ace, ae)
  expect_identical(rownames(tab), c("ae", "ace"))
  expect_equal(tab$Chisq[2], 2 * (ace$loglik - ae$loglik))
  # C = 0 is on the boundary: the 50:50 mixture of chi-square 0 and 1
  expect_equal(tab$`Pr(>Chisq)`[2], 0.5 * pchisq(tab$Chisq[2], 1, lower.tail = FALSE))
  expect_error(anova(ace, kinFit(y ~ x, data = tw[-1, ], id = "pair", zygosity = "zygosity")),
               "same number of observations")
})

test_that("the two-step method gives the numbers it gave before the joint fitter", {
  # recorded from the two-step fitter as it stood before the joint fitter
  # replaced its Newton loop; the same iterations give the same numbers up to
  # the rounding of the linear algebra and the convergence tolerance (1e-10 in
  # the log-likelihood: estimates move by about its square root times the SE)
  tw <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                 C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 15)
  tw$y1[c(3, 50)] <- NA; tw$y2[c(4, 50, 99)] <- NA
  fit <- kinFit(cbind(y1, y2) ~ x, data = tw, id = "pair", zygosity = "zygosity",
                method = "two-step")
  est <- c(0.00107795489254545, -0.0145495929327094, 0.421484443368211, 0.27110774109686,
           0.29871000647355, 0.0406287627703978, 0.0420579786843218, 0.599501061302795,
           0.125680936004603, 0.302599524765059, 0.283910378933272, 0.0345945668892264,
           0.111467595367789)
  se <- c(0.0510656066217656, 0.0339568343611462, 0.14082246235861, 0.124800157582849,
          0.0355551154852935, 0.0513980720311751, 0.0305838056812106, 0.135481228071904,
          0.123370763449209, 0.0348252787301745, 0.102751555944808, 0.0896549552834487,
          0.0283337129417317)
  # recorded in the order trait 1, trait 2, cross-covariances
  old <- c("y1:(Intercept)", "y1:x", "A[y1,y1]", "C[y1,y1]", "E[y1,y1]", "y2:(Intercept)",
           "y2:x", "A[y2,y2]", "C[y2,y2]", "E[y2,y2]", "A[y1,y2]", "C[y1,y2]", "E[y1,y2]")
  expect_setequal(names(coef(fit)), old)
  expect_equal(unname(coef(fit)[old]), est, tolerance = 1e-6)
  expect_equal(unname(sqrt(diag(vcov(fit)))[old]), se, tolerance = 1e-6)
  expect_equal(fit$loglik, -1508.28168043335, tolerance = 1e-10)
  r <- summary(fit, ci = "none")$correlations
  expect_equal(vapply(r, function(m) m$estimate["y1", "y2"], 0),
               c(rA = 0.564801077158849, rC = 0.187414088628336, rE = 0.370757227592166),
               tolerance = 1e-6)
  expect_equal(vapply(r, function(m) m$se["y1", "y2"], 0),
               c(rA = 0.146893460830564, rC = 0.426022059870838, rE = 0.0735758086062811),
               tolerance = 1e-6)
})

test_that("two traits: cross-covariances maximise the two-trait likelihood", {
  tw <- simTwins(nMZ = 150, nDZ = 150, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                 C = diag(c(0.2, 0.1)), E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 15)
  tw$y1[c(3, 50)] <- NA; tw$y2[c(4, 50, 99)] <- NA
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                method = "two-step", control = kinControl(tol = 1e-14))
  # a fit like any other, in the joint layout
  expect_s3_class(fit, "kinFit")
  expect_identical(fit$method, "two-step")
  expect_true(fit$converged)
  # each trait alone is its own fit
  one <- kinFit(y1 ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                control = kinControl(tol = 1e-14))
  expect_equal(unname(coef(fit)[c("y1:(Intercept)", "A[y1,y1]", "C[y1,y1]", "E[y1,y1]")]),
               unname(coef(one)), tolerance = 1e-12)
  s1 <- sapply(fit$Sigma, function(S) S[1, 1]); s2 <- sapply(fit$Sigma, function(S) S[2, 2])
  cross <- sapply(fit$Sigma, function(S) S[1, 2])
  g <- function(s12) ref_twin_ll2(fit$beta[, 1], fit$beta[, 2], s1, s2, s12, tw)
  expect_equal(fit$loglik, g(cross), tolerance = 1e-12)
  expect_equal(cd_grad(g, unname(cross)), rep(0, 3), tolerance = 1e-5)
  r <- summary(fit, ci = "none")$correlations
  expect_equal(vapply(r, function(m) m$estimate["y1", "y2"], 0), cross / sqrt(s1 * s2),
               tolerance = 1e-12, ignore_attr = TRUE)
  expect_output(print(summary(fit)), "Component correlations")
  expect_output(print(summary(fit)), "sandwich standard errors")
  expect_identical(nrow(heritability(fit)), 2L)
  expect_identical(attr(heritability(fit), "method"), "Wald")
  expect_error(confint(fit, "h2[y1]", method = "profile"), "use method = \"Wald\"")
})

test_that("a two-step cross-covariance without room is held, without a standard error", {
  # C of y1 is estimated at 0, so |C[y1,y2]| <= sqrt(0 * C[y2,y2]) holds it at 0
  tw <- simTwins(100, 100, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2), C = diag(c(0.2, 0.1)),
                 E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 2)
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                method = "two-step")
  expect_identical(unname(fit$Sigma$C[1, 1]), 0)
  expect_identical(names(which(fit$boundary)), c("C[y1,y1]", "C[y1,y2]"))
  expect_true(all(is.na(vcov(fit)[c("C[y1,y1]", "C[y1,y2]"), ])))
  expect_true(all(is.finite(diag(vcov(fit))[!fit$boundary])))
})

test_that("two-trait standard errors are the sandwich of numerically differentiated scores", {
  tw <- simTwins(nMZ = 40, nDZ = 40, A = matrix(c(0.5, 0.3, 0.3, 0.6), 2),
                 C = diag(c(0, 0)), E = matrix(c(0.5, 0.2, 0.2, 0.4), 2), seed = 16)
  tw$y2[c(5, 6)] <- NA
  fit <- kinFit(cbind(y1, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                components = c("A", "E"), method = "two-step", control = kinControl(tol = 1e-14))
  # estimating equations per pair: scores of trait 1 alone, trait 2 alone, and
  # of the two-trait likelihood in the cross-covariances
  d1 <- transform(tw, y = y1); d2 <- transform(tw, y = y2)
  psi <- function(th) {
    u1 <- function(a) ref_twin_ll(a, d1, covs = character(0), comps = c("A", "E"), per_pair = TRUE)
    u2 <- function(a) ref_twin_ll(a, d2, covs = character(0), comps = c("A", "E"), per_pair = TRUE)
    u3 <- function(s) ref_twin_ll2(th[1], th[4], th[2:3], th[5:6], s, tw, per_pair = TRUE,
                                   comps = c("A", "E"))
    pd <- function(f, x) vapply(seq_along(x), function(i) {
      e <- replace(numeric(length(x)), i, 1e-5)
      (f(x + e) - f(x - e)) / 2e-5
    }, numeric(80))
    cbind(pd(u1, th[1:3]), pd(u2, th[4:6]), pd(u3, th[7:8]))
  }
  # the parameters in the order of the estimating equations
  ord <- c("y1:(Intercept)", "A[y1,y1]", "E[y1,y1]", "y2:(Intercept)", "A[y2,y2]", "E[y2,y2]",
           "A[y1,y2]", "E[y1,y2]")
  th <- unname(coef(fit)[ord])
  S <- psi(th)
  J <- vapply(seq_along(th), function(i) {
    e <- replace(numeric(length(th)), i, 1e-4)
    (colSums(psi(th + e)) - colSums(psi(th - e))) / 2e-4
  }, numeric(8))
  Ji <- solve(J)
  V <- Ji %*% crossprod(S) %*% t(Ji)
  expect_equal(unname(vcov(fit)[ord, ord]), V, tolerance = 1e-4)
  # and the correlations' standard errors by the delta method
  gr <- function(j) {
    pos <- c(1 + j, 4 + j, 6 + j)
    r <- th[pos[3]] / sqrt(th[pos[1]] * th[pos[2]])
    g <- c(-r / (2 * th[pos[1]]), -r / (2 * th[pos[2]]), 1 / sqrt(th[pos[1]] * th[pos[2]]))
    sqrt(drop(t(g) %*% V[pos, pos] %*% g))
  }
  r <- summary(fit, ci = "none")$correlations
  expect_equal(unname(vapply(r, function(m) m$se["y1", "y2"], 0)), c(gr(1), gr(2)),
               tolerance = 1e-4)
})

test_that("data that cannot be fitted are refused with clear errors", {
  tw <- simTwins(nMZ = 20, nDZ = 20, A = 0.5, C = 0.2, E = 0.3, seed = 17)
  const <- transform(tw, y = 3)
  expect_error(kinFit(y ~ 1, data = const, id = "pair", zygosity = "zygosity"),
               "trait 'y' is constant")
  expect_error(kinFit(y ~ 1, data = transform(tw, y = 2 * x), id = "pair",
                      zygosity = "zygosity", components = c("A", "E")),
               NA)  # a covariate-free model is fine
  expect_error(kinFit(y ~ x, data = transform(tw, y = 2 * x), id = "pair", zygosity = "zygosity"),
               "fitted exactly by its covariates")
  expect_error(kinFit(y ~ x + I(2 * x), data = tw, id = "pair", zygosity = "zygosity"),
               "rank deficient .*I\\(2 \\* x\\)")
  expect_error(kinFit(kinData(y ~ 1, tw, "pair", "zygosity"), start = c(0, 1, 1)),
               "'start' must give 1 coefficient and 3 variance components")
  expect_error(kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                      start = c(0, -1, 1, 1)), "must be >= 0")
  expect_error(kinFit(list()), "must be a \"kinData\" object or a formula")
})

test_that("control settings that cannot be used are refused with the setting named", {
  cases <- list(
    list(args = list(maxit = Inf), msg = "'maxit' must be one whole number"),
    list(args = list(maxit = NA), msg = "'maxit' must be one whole number"),
    list(args = list(maxit = 1e10), msg = "'maxit' must be one whole number from 0 to 2147483647"),
    list(args = list(maxit = -1), msg = "'maxit'"),
    list(args = list(maxit = 2.5), msg = "'maxit'"),
    list(args = list(maxHalving = 1e10), msg = "'maxHalving' must be one whole number from 0 to 1074"),
    list(args = list(maxHalving = NA_real_), msg = "'maxHalving'"),
    list(args = list(tol = Inf), msg = "'tol' must be one finite number > 0"),
    list(args = list(tol = 0), msg = "'tol'"),
    list(args = list(tol = NA_real_), msg = "'tol'"),
    list(args = list(timeout = -1), msg = "'timeout' must be one finite number of seconds"),
    list(args = list(trace = NA), msg = "'trace'"))
  for (cs in cases)
    expect_error(do.call(kinControl, cs$args), cs$msg, info = deparse(cs$args))
  tw <- simTwins(nMZ = 20, nDZ = 20, A = 0.5, C = 0.2, E = 0.3, seed = 18)
  # a plain list goes through the same checks
  expect_error(kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                      control = list(maxit = Inf)), "'maxit' must be one whole number")
  expect_error(kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                      control = list(maxits = 3)), "unknown setting 'maxits'")
  fit <- kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity",
                control = list(maxit = 50, tol = 1e-12))
  expect_identical(fit$control$maxit, 50L)
  expect_true(fit$converged)
})

test_that("a two-step fit that stops among singular trial points says so once, silently", {
  # two copies of one trait: the cross-covariances go to their bounds, where
  # the cluster covariances are singular and the engine prints a line
  tw <- simTwins(nMZ = 30, nDZ = 30, A = 0.5, C = 0.2, E = 0.3, seed = 19)
  tw$y2 <- tw$y
  msgs <- character()
  out <- capture.output(withCallingHandlers(
    fit <- kinFit(cbind(y, y2) ~ 1, data = tw, id = "pair", zygosity = "zygosity",
           method = "two-step", control = kinControl(maxit = 10)),
    warning = function(w) {
      msgs <<- c(msgs, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  expect_identical(out, character())
  expect_identical(sum(grepl("singular cluster covariance matrix", msgs)), 1L)
})
