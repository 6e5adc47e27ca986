# Simulates a few thousand twin pairs with known additive-genetic (A), shared
# environment (C) and unique environment (E) variances and a covariate
# effect, fits the ACE model by maximum likelihood, and prints the estimates
# against the truth with standard errors, the heritability and the time
# taken; then compares with the AE model and fits two traits for their
# genetic and environmental correlations.
library(kinlik)

truth <- c(`(Intercept)` = 1.0, age = 0.5, A = 0.5, C = 0.2, E = 0.3)
n_mz <- 1500; n_dz <- 1500
tw <- simTwins(nMZ = n_mz, nDZ = n_dz, A = truth[["A"]], C = truth[["C"]], E = truth[["E"]],
               intercept = truth[["(Intercept)"]], slope = truth[["age"]], seed = 2026)
names(tw)[names(tw) == "x"] <- "age"          # a standardised covariate
tw$y[sample(nrow(tw), 100)] <- NA             # some twins were not measured

cat(sprintf("Simulated %d MZ and %d DZ twin pairs (%d twins measured)\n", n_mz, n_dz,
            sum(!is.na(tw$y))))
cat(sprintf("True values: A = %.2f, C = %.2f, E = %.2f, heritability = %.2f\n\n",
            truth[["A"]], truth[["C"]], truth[["E"]],
            truth[["A"]] / sum(truth[c("A", "C", "E")])))

t0 <- proc.time()[["elapsed"]]
kd <- kinData(y ~ age, data = tw, id = "pair", zygosity = "zygosity")
t_prep <- proc.time()[["elapsed"]] - t0
fit <- kinFit(kd)

est <- coef(fit)
se <- sqrt(diag(vcov(fit)))
h2 <- heritability(fit)
tab <- data.frame(truth = c(truth, h2 = 0.5), estimate = c(est, h2[["estimate"]]),
                  std.error = c(se, h2[["se"]]))
tab$z <- (tab$estimate - tab$truth) / tab$std.error
cat("ACE model: estimates against the truth\n")
print(round(tab, 4))
cat(sprintf("\nlog-likelihood %.3f; %s after %d Newton-Raphson iterations\n", fit$loglik,
            if (fit$converged) "converged" else "NOT converged", fit$iterations))
cat(sprintf("time: %.2f s to prepare the data, %.2f s to fit\n\n", t_prep, fit$time))

ae <- kinFit(y ~ age, data = tw, id = "pair", zygosity = "zygosity", components = c("A", "E"))
cat("Is C needed?  ACE against AE:\n")
print(anova(ae, fit))

cat("\nTwo traits with genetic correlation 0.55 and environmental correlation 0.33:\n")
A2 <- matrix(c(0.5, 0.3, 0.3, 0.6), 2); C2 <- diag(c(0.2, 0.1))
E2 <- matrix(c(0.3, 0.1, 0.1, 0.3), 2)
tw2 <- simTwins(nMZ = n_mz, nDZ = n_dz, A = A2, C = C2, E = E2, seed = 7)
fit2 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity")
truth_r <- c(rA = A2[1, 2] / sqrt(A2[1, 1] * A2[2, 2]), rC = 0,  # C2 is diagonal
             rE = E2[1, 2] / sqrt(E2[1, 1] * E2[2, 2]))
# the joint fit: coefficients and component covariance matrices together
s2 <- summary(fit2, ci = "none")
est_r <- vapply(s2$correlations, function(r) r$estimate[1, 2], numeric(1))
se_r <- vapply(s2$correlations, function(r) r$se[1, 2], numeric(1))
# the correlations of each component between the traits: rA (genetic),
# rC and rE (environmental); rC has no standard error where C of a trait
# is estimated at 0
print(round(cbind(truth = truth_r, estimate = est_r[names(truth_r)],
                  std.error = se_r[names(truth_r)]), 4))
cat(sprintf("joint log-likelihood %.3f; time: %.2f s for both traits jointly\n",
            fit2$loglik, fit2$time))
