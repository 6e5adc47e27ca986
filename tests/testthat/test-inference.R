# Derived quantities, their standard errors, the reparametrisations behind
# profile intervals, the root search for interval ends, and (with the fitter)
# profile intervals against OpenMx's and their coverage.

test_that("chi-bar-square weights match projections of simulated normals", {
  # Monte Carlo with 4e4 draws: the weights are proportions, SE <= 0.0025,
  # so 0.01 is four standard errors
  set.seed(1)
  cases <- list(list(k = 2, rho = 0), list(k = 2, rho = -0.7), list(k = 2, rho = 0.5),
                list(k = 3, rho = 0))
  for (cs in cases) {
    V <- matrix(cs$rho, cs$k, cs$k); diag(V) <- 1
    Q <- solve(V)
    Z <- rmvn_rows(4e4, V)
    r <- apply(Z, 1, orthant_rank, Q = Q)
    emp <- tabulate(r + 1, cs$k + 1) / nrow(Z)
    w <- kinlik:::chibar_weights(cs$k, V)
    expect_equal(w, emp, tolerance = 0.01, info = sprintf("k = %d, rho = %g", cs$k, cs$rho))
  }
  expect_identical(kinlik:::chibar_weights(1), c(0.5, 0.5))
  # three correlated boundary components: weights not settled, NULL
  V <- matrix(0.3, 3, 3); diag(V) <- 1
  expect_null(kinlik:::chibar_weights(3, V))
})

test_that("mixture p-values against hand computations", {
  # 50:50 mixture of chi2(0) and chi2(1): P = P(chi2_1 > s) / 2 = 1 - pnorm(sqrt(s))
  cases <- data.frame(stat = c(0, 0.5, 2.71, 3, 10), d = 0)
  for (i in seq_len(nrow(cases))) {
    s <- cases$stat[i]
    expect_equal(kinlik:::chibar_pvalue(s, 0, c(0.5, 0.5)),
                 if (s == 0) 1 else 1 - pnorm(sqrt(s)), tolerance = 1e-12, info = paste("stat", s))
  }
  # one interior and one boundary restriction: (P(chi2_1 > s) + P(chi2_2 > s)) / 2,
  # with P(chi2_2 > s) = exp(-s / 2)
  s <- 4.2
  expect_equal(kinlik:::chibar_pvalue(s, 1, c(0.5, 0.5)),
               (2 * (1 - pnorm(sqrt(s))) + exp(-s / 2)) / 2, tolerance = 1e-12)
  # two independent boundary components: 1/4 chi2_0 + 1/2 chi2_1 + 1/4 chi2_2
  expect_equal(kinlik:::chibar_pvalue(s, 0, c(0.25, 0.5, 0.25)),
               0.5 * 2 * (1 - pnorm(sqrt(s))) + 0.25 * exp(-s / 2), tolerance = 1e-12)
})

test_that("stick-breaking and partial-correlation coordinates invert", {
  set.seed(2)
  for (k in 1:5) {
    w <- prop.table(rexp(k))
    u <- kinlik:::stick_coords(w)
    expect_true(all(u >= 0 & u <= 1), info = paste("k", k))
    expect_equal(kinlik:::stick_weights(u), w, tolerance = 1e-14, info = paste("k", k))
  }
  for (T in 2:4) {
    R <- cov2cor(rand_cov(T, T))
    z <- kinlik:::cor_cpc(R)
    expect_true(all(abs(z) <= 1), info = paste("T", T))
    expect_equal(kinlik:::cpc_cor(z, T), R, tolerance = 1e-12, info = paste("T", T))
    expect_equal(z[1], R[2, 1], tolerance = 1e-14, info = paste("T", T))
    # any box point gives a positive semi-definite correlation matrix
    zr <- runif(T * (T - 1) / 2, -1, 1)
    expect_gt(min(eigen(kinlik:::cpc_cor(zr, T))$values), -1e-12)
  }
})

test_that("profile maps reproduce theta and carry the quantity as one coordinate", {
  S3 <- rand_cov(3, 4)
  fits <- list(
    ACE = fake_fit(1, list(A = 0.5, C = 0.2, E = 0.3)),
    ADE_Cheld = fake_fit(c(1, 2), list(A = 0.5, C = 0, E = 0.3), coefNames = c("(Intercept)", "x"),
                         boundary = "C"),
    T2 = fake_fit(matrix(1:2, 1), list(A = matrix(c(1, 0.3, 0.3, 0.8), 2), C = diag(c(0.2, 0.1)),
                                       E = matrix(c(0.5, 0.1, 0.1, 0.4), 2)), traits = c("a", "b")),
    T3 = fake_fit(matrix(1:3, 1), list(A = S3, E = diag(3) + 0.2), traits = c("a", "b", "c")),
    # C + E < 0: the other components of h2 sum to about zero
    unbounded = fake_fit(1, list(A = 1.1, C = -0.33, E = 0.28), bounds = FALSE))
  parms <- list(ACE = c("h2", "prop:A+C", "prop:E"), ADE_Cheld = c("prop:C", "h2"),
                T2 = c("h2[b]", "cor:A[a,b]", "cor:C[a,b]", "prop:E[a]"),
                T3 = c("cor:A[a,c]", "cor:E[b,c]", "prop:A[c]"),
                unbounded = c("h2", "prop:C", "prop:A+C"))
  for (nm in names(fits)) for (pp in parms[[nm]]) {
    f <- fits[[nm]]
    q <- kinlik:::parse_parm(f, pp)[[1]]
    mp <- kinlik:::profile_map(f, q)
    lab <- paste(nm, pp)
    expect_equal(mp$phi(mp$psi0), f$coefficients, tolerance = 1e-8, info = lab)
    expect_equal(unname(mp$psi0[mp$index]), kinlik:::quantity(f, q)$value, tolerance = 1e-8,
                 info = lab)
    # holding the coordinate at another value gives theta with that value
    psi <- mp$psi0
    psi[mp$index] <- 0.4 * psi[mp$index] + 0.1
    th <- mp$phi(psi)
    expect_equal(kinlik:::quantity(f, q, th)$value, unname(psi[mp$index]), tolerance = 1e-10,
                 info = lab)
    expect_true(all(mp$psi0 >= mp$lower & mp$psi0 <= mp$upper), info = lab)
  }
})

test_that("delta-method standard errors: numerical gradients, NA where none exists", {
  V <- rand_cov(4, 7) * 0.01
  f <- fake_fit(1, list(A = 0.5, C = 0.2, E = 0.3), vcov = V)
  th <- f$coefficients
  hf <- function(x) x[2] / sum(x[2:4])
  g <- cd_grad(hf, th)
  # central differences of a smooth ratio: error ~1e-10 relative
  expect_equal(kinlik:::quantity(f, list(kind = "prop", trait = 1, S = "A"))$se,
               sqrt(drop(t(g) %*% V %*% g)), tolerance = 1e-7)
  # C held at 0: the proportion of C depends on no estimated parameter (NA),
  # heritability on A and E only
  fh <- fake_fit(1, list(A = 0.5, C = 0, E = 0.3), vcov = V, boundary = "C")
  expect_true(is.na(kinlik:::quantity(fh, list(kind = "prop", trait = 1, S = "C"))$se))
  g <- cd_grad(function(x) x[2] / sum(x[2:4]), fh$coefficients)
  keep <- c(1, 2, 4)
  expect_equal(kinlik:::quantity(fh, list(kind = "prop", trait = 1, S = "A"))$se,
               sqrt(drop(t(g[keep]) %*% V[keep, keep] %*% g[keep])), tolerance = 1e-7)
  # two traits: a fixed zero covariance gives a correlation 0 without SE; a
  # correlation of 1 has none either
  S <- list(A = matrix(c(1, 0, 0, 0.8), 2), E = matrix(c(0.5, 0.1, 0.1, 0.4), 2))
  f2 <- fake_fit(matrix(1:2, 1), S, traits = c("a", "b"), fixed = "A[a,b]")
  q <- kinlik:::quantity(f2, list(kind = "cor", j = 1, s = 1, t = 2))
  expect_identical(c(q$value, q$se), c(0, NA_real_))
  S$A[1, 2] <- S$A[2, 1] <- sqrt(0.8)
  f3 <- fake_fit(matrix(1:2, 1), S, traits = c("a", "b"), boundary = "A[a,b]")
  q <- kinlik:::quantity(f3, list(kind = "cor", j = 1, s = 1, t = 2))
  expect_equal(q$value, 1)
  expect_true(is.na(q$se))
})

test_that("names of quantities: accepted forms and refusals", {
  f1 <- fake_fit(1, list(A = 0.5, D = 0.1, E = 0.3))
  f2 <- fake_fit(matrix(1:2, 1), list(A = diag(2), E = diag(2)), traits = c("bmi", "ht"))
  ok <- list(list(f1, "h2", "prop", "A"), list(f1, "prop:A+D", "prop", c("A", "D")),
             list(f1, "D", "theta", NULL), list(f2, "h2[ht]", "prop", "A"),
             list(f2, "cor:A[ht,bmi]", "cor", NULL), list(f2, "A[bmi,ht]", "theta", NULL))
  for (cs in ok) {
    q <- kinlik:::parse_parm(cs[[1]], cs[[2]])[[1]]
    expect_identical(q$kind, cs[[3]], info = cs[[2]])
    if (!is.null(cs[[4]])) expect_identical(q$S, cs[[4]], info = cs[[2]])
  }
  bad <- list(list(f1, "prop:C", "names component C"), list(f1, "rA", "not a coefficient"),
              list(f2, "h2", "name the trait"), list(f2, "h2[wt]", "no trait 'wt'"),
              list(f2, "cor:A[bmi,bmi]", "two different traits"))
  for (cs in bad)
    expect_error(kinlik:::parse_parm(cs[[1]], cs[[2]]), cs[[3]], info = cs[[2]])
})

test_that("the root search finds interval ends of known profiles, and stops at bounds", {
  zc <- sqrt(qchisq(0.95, 1))
  # the profile log-likelihood of a normal variance with n = 30, SS = 45:
  # ll(s) = -n/2 log s - SS / (2 s), maximum at SS / n; the ends by uniroot
  n <- 30; SS <- 45
  ll <- function(s) -n / 2 * log(s) - SS / (2 * s)
  est <- SS / n
  f <- function(v, start) list(loglik = ll(v), theta = NULL)
  ref <- c(uniroot(function(s) ll(est) - ll(s) - zc^2 / 2, c(1e-3, est), tol = 1e-12)$root,
           uniroot(function(s) ll(est) - ll(s) - zc^2 / 2, c(est, 100), tol = 1e-12)$root)
  se <- est * sqrt(2 / n)
  lo <- kinlik:::profile_end(f, est, ll(est), -1, zc, zc * se, 0)
  hi <- kinlik:::profile_end(f, est, ll(est), 1, zc, zc * se, Inf)
  # a relative tolerance of 1e-5 on the signed root gives ends to ~1e-5 * se
  expect_equal(c(lo$value, hi$value), ref, tolerance = 1e-5)
  expect_false(lo$boundary || hi$boundary)
  expect_lt(nrow(lo$points) + nrow(hi$points), 16)
  # quadratic profile near a bound: the lower end is the bound, flagged
  q <- function(v, start) list(loglik = -0.5 * (v - 0.05)^2 / 0.2^2, theta = NULL)
  lo <- kinlik:::profile_end(q, 0.05, 0, -1, zc, 0.3, 0)
  expect_identical(c(lo$value, lo$boundary), c(0, TRUE))
  # an estimate at the bound: no search on that side
  lo <- kinlik:::profile_end(q, 0, 0, -1, zc, 0.3, 0)
  expect_identical(nrow(lo$points), 1L)
  # refits that fail (-Inf) are outside the interval: bisection recovers
  g <- function(v, start) list(loglik = if (v > 1.3) -Inf else -0.5 * (v - 1)^2 / 0.1^2,
                               theta = NULL)
  hi <- kinlik:::profile_end(g, 1, 0, 1, zc, 0.5, Inf)
  expect_equal(hi$value, 1 + zc * 0.1, tolerance = 1e-6)
})

# OpenMx's mxCI ends solve the same equation with its optimiser's
# tolerances; on these data they sit within 1e-3 of the exact ends (their
# likelihood-ratio statistic is 3.81-3.88 where 3.84 is wanted), so 1e-3 is
# the comparison with them, and the exactness of our ends is checked by
# OpenMx fits with the parameter fixed at our end.
omx_cases <- list(
  list(name = "twinData BMI, ADE", second = "D", data = function() twin_data_bmi(),
       comps = c("A", "D", "E"), ci = c(h2 = "top.h2", A = "varA", D = "varS", "prop:D" = "top.s2")),
  list(name = "twinData BMI, ACE (C at 0)", second = "C", data = function() twin_data_bmi(),
       comps = c("A", "C", "E"), ci = c(h2 = "top.h2", "prop:C" = "top.s2")),
  list(name = "simulated ACE", second = "C",
       data = function() to_wide(sim_twins(400, 400, A = 0.4, C = 0.2, E = 0.4, seed = 41), cov = "x"),
       comps = c("A", "C", "E"), ci = c(h2 = "top.h2", A = "varA", C = "varS", "prop:C" = "top.s2")))

test_that("log-likelihoods and profile intervals agree with OpenMx", {
  skip_if_not_installed("OpenMx")
  for (cs in omx_cases) {
    w <- cs$data()
    trait <- if ("bmi1" %in% names(w)) "bmi" else "y"
    cov <- if (trait == "bmi") "age" else "x"
    long <- twin_long(w, trait, cov)
    fml <- stats::as.formula(paste(trait, "~", cov))
    fit <- kinFit(fml, data = long, id = "pair", zygosity = "zygosity", components = cs$comps)
    m <- omx_twin(w, cs$second, trait = trait, cov = cov, ci = unname(cs$ci),
                  start = c(A = 0.4, S = 0.1, E = 0.3) * var(long[[trait]], na.rm = TRUE))
    r <- omx_run(m, ci = TRUE)
    expect_abs(fit$loglik, omx_ll(r), 1e-6, info = cs$name)
    ours <- confint(fit, names(cs$ci))
    oci <- r$output$confidenceIntervals
    rownames(oci) <- sub("\\[1,1\\]$", "", rownames(oci))
    for (nm in names(cs$ci)) {
      o <- oci[sub("\\[1,1\\]$", "", cs$ci[[nm]]), c("lbound", "ubound")]
      atb <- attr(ours, "atBound")[nm, ]
      for (side in 1:2) {
        lab <- paste(cs$name, nm, c("lower", "upper")[side])
        if (atb[side]) {
          # an end at the bound: OpenMx finds no end there, or the bound
          expect_true(is.na(o[[side]]) || abs(o[[side]]) < 1e-3, info = lab)
          expect_identical(unname(ours[nm, side]), 0, info = lab)
        } else if (!is.na(o[[side]])) {
          expect_abs(unname(ours[nm, side]), o[[side]], 1e-3, info = lab)
        }
      }
    }
    # our ends are where OpenMx's own likelihood, maximised with the
    # component fixed there, has dropped by qchisq(0.95, 1) / 2 (to 2e-3 in
    # the statistic: OpenMx's optimum is good to ~1e-4 in -2 log L)
    for (nm in intersect(names(cs$ci), cs$comps)) for (side in 1:2) {
      if (attr(ours, "atBound")[nm, side]) next
      v <- unname(ours[nm, side])
      lab <- paste(cs$name, nm, "fixed at our", c("lower", "upper")[side], "end")
      st <- c(A = 0.4, S = 0.1, E = 0.3) * var(long[[trait]], na.rm = TRUE)
      key <- c(A = "A", C = "S", D = "S", E = "E")[[nm]]
      st[[key]] <- v
      mf <- omx_twin(w, cs$second, trait = trait, cov = cov, start = st)
      mf <- OpenMx::omxSetParameters(mf, labels = paste0("var", key), free = FALSE, values = v)
      rf <- omx_run(mf)
      expect_abs(2 * (omx_ll(r) - omx_ll(rf)), qchisq(0.95, 1), 2e-3, info = lab)
    }
  }
})

test_that("heritability() reports the profile interval and marks an end at the bound", {
  tw <- sim_twins(200, 200, A = 0.05, C = 0.3, E = 0.65, seed = 42)
  fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
  h <- heritability(fit)
  ci <- confint(fit, "h2")
  expect_equal(c(h$lower, h$upper), unname(ci[1, ]), tolerance = 1e-12)
  if (fit$boundary[["A"]]) {
    expect_identical(h$lower, 0)
    expect_identical(h$atBound, "lower")
    expect_output(print(h), "at a bound")
    expect_output(print(ci), "(bound)", fixed = TRUE)
  }
  # each end that is not a bound is where the statistic is qchisq(0.95, 1),
  # checked by a refit with the proportion held there (1e-4: the refits
  # converge to 1e-10 in the log-likelihood, the end search to 1e-5 in the
  # signed root)
  q <- kinlik:::parse_parm(fit, "h2")[[1]]
  for (side in 1:2) if (!attr(ci, "atBound")[1, side]) {
    r <- kinlik:::profile_point(fit, q, ci[1, side])
    expect_abs(2 * (fit$loglik - r$loglik), qchisq(0.95, 1), 1e-4, info = side)
  }
  pr <- profile(fit, "h2", values = seq(0, 0.5, by = 0.1))
  expect_s3_class(pr, "kinProfile")
  expect_named(pr, c("value", "loglik"))
  expect_true(all(pr$loglik <= fit$loglik + 1e-8))
  expect_identical(attr(pr, "parm"), "h2")
  expect_equal(attr(pr, "loglik"), fit$loglik)
  # the broad-sense heritability of an ADE fit is the proportion of A + D
  ade <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", components = c("A", "D", "E"))
  b <- heritability(ade, c("A", "D"), method = "Wald")
  expect_equal(b$estimate, sum(ade$sigma[c("A", "D")]) / sum(ade$sigma), tolerance = 1e-12)
  expect_error(heritability(fit, c("A", "D")), "no component 'D'")
  # several components: the proportion of their sum, with its Wald SE from
  # the gradient (1[i in S] - h) / V over the estimated components
  ac <- heritability(fit, c("A", "C"), method = "Wald")
  s <- fit$sigma
  expect_equal(ac$estimate, sum(s[c("A", "C")]) / sum(s), tolerance = 1e-12)
  free <- !fit$boundary[names(s)]
  g <- ((names(s) %in% c("A", "C")) - ac$estimate) / sum(s)
  V <- vcov(fit)[names(s), names(s)][free, free, drop = FALSE]
  expect_equal(ac$se, sqrt(drop(t(g[free]) %*% V %*% g[free])), tolerance = 1e-10)
  expect_error(heritability(fit, character(0)), "'component' must be")
})

test_that("two traits: profile intervals of a genetic correlation and a heritability", {
  skip_if_not_installed("OpenMx")
  long <- twin_long(twin_data_bmi("older"), c("bmi", "ht"), covs = NULL)
  fit <- kinFit(cbind(bmi, ht) ~ 1, data = long, id = "pair", zygosity = "zygosity")
  ci <- confint(fit, c("cor:A[bmi,ht]", "h2[bmi]", "A[bmi,ht]", "E[ht,ht]"))
  for (nm in rownames(ci)) {
    q <- kinlik:::parse_parm(fit, nm)[[1]]
    for (side in 1:2) {
      r <- kinlik:::profile_point(fit, q, ci[nm, side])
      expect_abs(2 * (fit$loglik - r$loglik), qchisq(0.95, 1), 1e-4, info = paste(nm, side))
    }
  }
  # the ends of the genetic correlation are where a maximum found by another
  # optimiser in another parametrisation (BFGS over log standard deviations
  # with the correlation fixed and Cholesky factors; helper-profile.R) has
  # dropped by qchisq(0.95, 1) / 2.  (With C at zero the interval is not
  # close to the Wald one: its upper end is 0.229 against Wald's 0.208.)
  # 1e-3: BFGS stops within ~1e-5 of the maximum in the log-likelihood
  for (side in 1:2) {
    m <- twotrait_max(fit, 1, "cor", ci["cor:A[bmi,ht]", side])
    expect_abs(2 * (fit$loglik - m), qchisq(0.95, 1), 1e-3, info = paste("cor:A", side))
  }
})

test_that("coverage of 95% profile intervals for heritability (slow)", {
  skip_if_not(Sys.getenv("KINLIK_SLOW_TESTS") == "true", "slow check (KINLIK_SLOW_TESTS=true)")
  # 300 replicates each; binomial SE of a 95% rate is 0.0126, so 0.035 is
  # nearly three of them
  truths <- list(list(A = 0.5, C = 0.2, E = 0.3), list(A = 0.6, C = 0, E = 0.4))
  for (tr in truths) {
    h <- tr$A / (tr$A + tr$C + tr$E)
    cover <- vapply(seq_len(300), function(r) {
      tw <- sim_twins(150, 150, A = tr$A, C = tr$C, E = tr$E, seed = 5000 + r)
      fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
      ci <- confint(fit, c("h2", "prop:C"))
      c(ci["h2", 1] <= h && h <= ci["h2", 2],
        ci["prop:C", 1] <= tr$C && tr$C <= ci["prop:C", 2])
    }, logical(2))
    lab <- sprintf("A = %g, C = %g", tr$A, tr$C)
    expect_abs(mean(cover[1, ]), 0.95, 0.035, info = paste(lab, "h2"))
    expect_abs(mean(cover[2, ]), 0.95, 0.035, info = paste(lab, "prop:C"))
  }
})

test_that("starts of refits with a component element held stay positive semi-definite", {
  S <- list(A = rand_cov(3, 8), E = diag(3))
  f <- fake_fit(matrix(1:3, 1), S, traits = c("a", "b", "c"))
  th <- f$coefficients
  cases <- list(list("A[a,c]", 5), list("A[a,c]", -5), list("A[b,b]", 1e-4), list("A[b,b]", 0))
  for (cs in cases) {
    k <- match(cs[[1]], names(th))
    st <- kinlik:::feasible_start(f, th, k, cs[[2]])
    expect_identical(st[[k]], cs[[2]], info = cs[[1]])
    # PSD to round-off of the matrix entries
    expect_gt(min(eigen(kinlik:::sigma_matrix(f, 1, st))$values), -1e-10, label = cs[[1]])
  }
})

test_that("two traits: our profile ends are where OpenMx's constrained likelihood has dropped", {
  skip_if_not_installed("OpenMx")
  skip_if_not(exists("omx_ace") && exists("older_males"), "the OpenMx Cholesky ACE helper is missing")
  suppressMessages(library(OpenMx))
  om <- older_males()
  w <- om$wide
  r <- omx_ace(w[w$zygosity == "MZMM", ], w[w$zygosity == "DZMM", ], c("bmi", "ht"))
  fit <- kinFit(cbind(bmi, ht) ~ 1, data = om$long, id = "pair", zygosity = "zygosity")
  expect_abs(fit$loglik, r$loglik, 1e-6)
  ci <- confint(fit, c("cor:A[bmi,ht]", "h2[bmi]"))
  alg <- c("cor:A[bmi,ht]" = "rA", "h2[bmi]" = "h2bmi")
  # OpenMx's Cholesky model maximised with the quantity constrained to our
  # end: the statistic is qchisq(0.95, 1) to the accuracy of its optimiser
  # (2e-3).  (Its own mxCI puts the upper end of rA at 0.292, where its
  # constrained likelihood gives a statistic of 3.06 only.)  Where OpenMx's
  # solution misses the constraint, it says nothing about our end.
  checked <- 0
  for (nm in names(alg)) for (side in 1:2) {
    m <- OpenMx::mxModel(r$fit,
      OpenMx::mxAlgebra(MZ.A[1, 2] / sqrt(MZ.A[1, 1] * MZ.A[2, 2]), name = "rA"),
      OpenMx::mxAlgebra(MZ.A[1, 1] / MZ.V[1, 1], name = "h2bmi"),
      OpenMx::mxMatrix("Full", 1, 1, free = FALSE, values = ci[nm, side], name = "target"),
      eval(parse(text = sprintf("OpenMx::mxConstraint(%s == target, name = 'con')", alg[[nm]]))))
    m <- OpenMx::mxOption(m, "Optimality tolerance", 1e-12)
    utils::capture.output(f <- suppressMessages(OpenMx::mxTryHard(m, silent = TRUE,
                                                                  extraTries = 10)))
    got <- drop(OpenMx::mxEval(rA, f, compute = TRUE))
    if (alg[[nm]] == "h2bmi") got <- drop(OpenMx::mxEval(h2bmi, f, compute = TRUE))
    if (abs(got - ci[nm, side]) > 1e-6) next
    checked <- checked + 1
    expect_abs(2 * (r$loglik + f$output$minimum / 2), qchisq(0.95, 1), 2e-3,
               info = paste(nm, c("lower", "upper")[side]))
  }
  expect_gte(checked, 3)
})
