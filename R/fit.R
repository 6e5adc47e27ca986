# Maximum-likelihood fitting of the variance-component model over packed
# groups of clusters: kinControl(), kinFit() and the refit entry used by
# profiles, over fit_packed(), which reads as its steps: the layout, the
# rescaling, the start, the evaluator, the route to the maximum (newton.R,
# param.R) and the fit object.
#
# All of it runs on a copy of the data rescaled by powers of two, so that the
# fit sees numbers near one whatever the units of traits and covariates;
# estimates, derivatives and covariances are scaled back exactly.

#' Control settings of the fitter
#'
#' @param maxit the iteration limit (Newton steps), a whole number from 0 to
#'   \code{.Machine$integer.max}.
#' @param tol convergence tolerance, finite and positive: the fit stops when
#'   the log-likelihood gain that the Newton step predicts, \code{t(g)
#'   solve(-H) g / 2} over the parameters not held at a bound, falls below
#'   \code{tol}.  The criterion is in log-likelihood units and does not depend
#'   on the scale of the data.
#' @param maxHalving the largest number of step halvings in one iteration, a
#'   whole number from 0 to 1074 (after 1074 halvings of a unit step nothing
#'   of it is left in double precision).
#' @param trace print the log-likelihood at each iteration.
#' @param timeout kept so that older code runs; a fit no longer sends work
#'   to other processes, so nothing reads it (a finite positive number is
#'   still required).
#' @param pairwise for binary and ordinal traits: fit the pairwise (composite)
#'   likelihood, the sum over all pairs of values of a cluster of their
#'   bivariate log-probabilities, instead of the likelihood of the whole
#'   cluster; its standard errors are the sandwich (robust) ones.  For
#'   pedigrees too large for the full likelihood (see \code{\link{kinFit}},
#'   Binary and ordinal traits).
#' @param rotate fit a cluster whose kernels are one relationship matrix and
#'   the identity (a genomic relationship matrix, a large pedigree with
#'   components A and E), for any number of traits observed on the same
#'   persons, after one reduction of the relationship matrix to band form
#'   (no eigenvectors are formed): every Newton step then costs a few band
#'   solves instead of a factorisation.  The reduction is kept for the
#'   session, so the semi-definiteness check of \code{kinData()},
#'   \code{update()}, \code{kinModels()}, profiles and refits of the same
#'   matrix share it.  Traits observed on different persons keep the dense
#'   route.  \code{FALSE} keeps the dense route.
#' @param threads the threads of the compiled evaluator for this fit, a
#'   whole number >= 1, or \code{NULL} (the default) for the session's
#'   setting (see Threads).
#' @section Threads:
#' The log-likelihood and its derivatives are sums over clusters, which the
#' compiled evaluator can share among threads (where it was built with
#' OpenMP).  The count is \code{threads} here, else
#' \code{getOption("kinlik.threads")}, else the environment variable
#' \code{KINLIK_THREADS}, else 1.  Every count gives the same values to
#' the bit (the sums are cut into blocks by the data alone and added in
#' their order), so a fit here, on 8 threads and in a worker of a
#' \pkg{future} plan agree exactly.  Under \code{R CMD check} (\code{_R_CHECK_LIMIT_CORES_} set)
#' at most 2 threads are used, and inside worker processes (forks of
#' \pkg{parallel}, workers of \code{\link{kinScan}}) one.  Threads pay
#' where one evaluation is large (many pedigrees of hundreds, dense
#' relationship matrices); twin pairs go by sufficient statistics of their
#' groups, whose evaluation takes microseconds on one thread.  A single
#' large cluster uses the BLAS's own threads.
#' @return A list of the settings.
#' @examples
#' kinControl(tol = 1e-10)
#' @export
kinControl <- function(maxit = 100L, tol = 1e-10, maxHalving = 30L, trace = FALSE,
                       timeout = 3600, rotate = TRUE, pairwise = FALSE, threads = NULL) {
  maxit <- whole_number(maxit, "maxit", .Machine$integer.max)
  maxHalving <- whole_number(maxHalving, "maxHalving", 1074)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0)
    stop(sprintf("'tol' must be one finite number > 0, not %s", show_value(tol)), call. = FALSE)
  if (!is.logical(trace) && !is.numeric(trace) || length(trace) != 1L || is.na(trace))
    stop(sprintf("'trace' must be TRUE or FALSE, not %s", show_value(trace)), call. = FALSE)
  if (!is.numeric(timeout) || length(timeout) != 1L || !is.finite(timeout) || timeout <= 0)
    stop(sprintf("'timeout' must be one finite number of seconds > 0, not %s",
                 show_value(timeout)), call. = FALSE)
  if (!is.logical(rotate) || length(rotate) != 1L || is.na(rotate))
    stop(sprintf("'rotate' must be TRUE or FALSE, not %s", show_value(rotate)), call. = FALSE)
  if (!is.logical(pairwise) || length(pairwise) != 1L || is.na(pairwise))
    stop(sprintf("'pairwise' must be TRUE or FALSE, not %s", show_value(pairwise)), call. = FALSE)
  threads <- threads_value(threads, "'threads'")
  structure(list(maxit = maxit, tol = as.numeric(tol), maxHalving = maxHalving,
                 trace = isTRUE(as.logical(trace)), timeout = as.numeric(timeout),
                 rotate = rotate, pairwise = pairwise, threads = threads),
            class = "kinControl")
}

as_control <- function(control) {
  if (inherits(control, "kinControl")) return(control)
  if (!is.list(control))
    stop("'control' must be a list of settings from kinControl()", call. = FALSE)
  bad <- setdiff(names(control), names(formals(kinControl)))
  if (length(bad) || is.null(names(control)) && length(control))
    stop(sprintf("'control' has unknown setting%s %s; kinControl() takes %s",
                 plural(length(bad)), paste(sQuote(bad, FALSE), collapse = ", "),
                 paste(names(formals(kinControl)), collapse = ", ")), call. = FALSE)
  do.call(kinControl, control)
}

#' Fit a family or twin variance-component model by maximum likelihood
#'
#' Fits the coefficients and the variance components of the model in which
#' the trait values of a cluster are normal with mean \code{X beta} and
#' covariance \code{sum_j Sigma_j (x) K_j}: for one trait \code{sum_j sigma_j
#' K_j}, for \code{T} traits one \code{T x T} matrix \code{Sigma_j} per
#' component, whose element \code{[s, t]} scales the kernel \code{K_j} between
#' the values of trait \code{s} and trait \code{t} (see \code{\link{kinData}}
#' for the kernels).  With two or more traits all coefficients and all
#' \code{Sigma_j} are estimated jointly, which gives the genetic and
#' environmental correlations.
#'
#' @section Algorithm:
#' Newton-Raphson on the log-likelihood with its analytic gradient and
#' Hessian, starting from the least-squares coefficients of each trait and the
#' residual covariance split equally among the components.  Each step is
#' halved until the log-likelihood increases enough (an Armijo condition);
#' where the Hessian is not negative definite the step uses its absolute
#' eigenvalues.  The fit has converged when the gain that a full Newton step
#' predicts is below \code{control$tol}.  Traits and covariates are rescaled
#' internally by powers of two, so the fit and its standard errors do not
#' depend on the units of the data.
#'
#' One trait: variance components are kept at or above zero
#' (\code{bounds = TRUE}); a component at zero whose gradient points below zero
#' is held there and reported as on the boundary.  With \code{bounds = FALSE}
#' components may be negative as long as every cluster's covariance matrix is
#' positive definite.
#'
#' Two or more traits, \code{method = "cholesky"} (the default): every
#' \code{Sigma_j} is kept positive semi-definite.  The fitter first maximises
#' with the \code{Sigma_j} free; if that maximum has all of them positive
#' semi-definite it is the answer, otherwise the fit goes on in the Cholesky
#' parametrisation \code{Sigma_j = L_j t(L_j)} (with \code{diag(L_j) >= 0}), as
#' in Cholesky ACE models.  A component with fixed elements (\code{fixed =})
#' is fitted in its elements instead, with its diagonal kept at or above zero
#' and positive semi-definiteness checked at every step.  For two traits the
#' constraint becomes a bound whatever is fixed: with a free variance, the
#' component is \code{[u, c; c, c^2 / u + v]} with \code{u, v >= 0} (the
#' Schur complement \code{v} at 0 is the boundary); with both variances
#' fixed, \code{|c| <= sqrt(u w)}.  With three or more traits a maximum on the
#' semi-definite boundary of a component with fixed elements may end the fit
#' before it converges.
#' \code{method = "unconstrained"} (or \code{bounds = FALSE}) leaves every
#' \code{Sigma_j} free, requiring only positive definite cluster covariances,
#' for tests of boundaries.  \code{method = "two-step"} fits each of two traits
#' alone and then the cross-covariances with the rest held (each within
#' \code{|c_j| <= sqrt(s1_j s2_j)}), with sandwich standard errors from the
#' stacked per-cluster scores of the two steps; the result is a fit like any
#' other, whose \code{vcov} is the sandwich and whose intervals are Wald
#' intervals (its estimate is not the maximum of one likelihood, so it has
#' no profile intervals).
#'
#' @section REML:
#' Maximum likelihood is the default, for twin models as for every other
#' design (as in twin software; \pkg{lme4} defaults to REML).  With
#' \code{REML = TRUE} the variance components maximise the restricted
#' (residual) likelihood \code{l_R(theta) = l(beta_hat(theta), theta) - 1/2
#' log det A + (q / 2) log(2 pi)}, with \code{beta_hat} the generalised
#' least-squares estimate of the \code{q} coefficients and \code{A = sum_i
#' t(X_i) V_i^-1 X_i}, as \pkg{lme4} (\code{REML = TRUE}) and \pkg{gaston}
#' do: Newton steps with its analytic gradient and Hessian in the variance
#' parameters only, under the same bounds and positive semi-definite routes
#' as maximum likelihood.  The coefficients are the GLS estimates at the
#' REML variance components, with covariance \code{A^-1}.
#' \code{logLik()} is then the restricted log-likelihood (attribute
#' \code{REML = TRUE}); it depends on the fixed effects, so
#' \code{\link{anova.kinFit}} refuses REML fits with different fixed
#' effects (and REML next to ML fits), and AIC and BIC of REML fits compare
#' only models with the same fixed effects.  A coefficient held by
#' \code{fixed =} is part of the mean as an offset, and the restricted
#' likelihood is over the others.  Coefficients have Wald intervals; the
#' components have profile intervals of the restricted likelihood.
#' \code{method = "two-step"} has no REML form and refuses it, as do
#' models with \code{group =} or \code{moderator =}.  A relationship matrix
#' fitted on its band route (\code{rotate = TRUE}) gives the same
#' restricted likelihood as the dense route.
#'
#' @section Standard errors:
#' From the inverse of the observed information (the negative Hessian in the
#' covariance elements, whatever parametrisation the fit used), inverted after
#' scaling it by the square root of its diagonal.  Parameters fixed or held at
#' a bound have no standard error: their rows and columns of \code{vcov} are
#' \code{NA}, and the standard errors of the others are conditional on them
#' (taken as known), which \code{print} and \code{summary} state.  For one
#' trait, a component held at 0 is such a parameter: the other standard
#' errors are those of the model without it (as a path model with that path
#' at 0 gives them).
#'
#' For a component matrix on the positive semi-definite boundary the
#' elements at a bound are those of a trait whose variance is 0 (held, as
#' above, with its covariances) and the covariances whose correlation is +1
#' or -1.  There the maximum is not a stationary point in the elements (the
#' likelihood would rise outside the semi-definite matrices), so treating a
#' correlation of -1 as known would understate the uncertainty of the rest.
#' The standard errors are instead those on the matrices of the estimated
#' rank, where the maximum is interior: the information in the factors
#' \code{Sigma_j = L_j t(L_j)} with \code{rank(Sigma_j)} columns,
#' \code{t(J) (-H) J - sum_k g_k d2phi_k}, mapped to the elements by the delta
#' method (as a Cholesky ACE model with a factor element at 0 gives them).
#' They are conditional on the rank (for two traits: on the correlation of
#' +-1), which is printed.
#'
#' @section Groups:
#' With \code{group =} (an argument of \code{\link{kinData}}: the column
#' with the group of each person, such as sex or cohort; in data with one
#' row per twin pair, twin-specific columns \code{sex1}, \code{sex2} become
#' one column \code{sex} through \code{wide =}, and \code{\link{zygositySex}}
#' reads the sexes from labels such as \code{"DZOS"}), the components and the
#' coefficients differ between the groups: component \code{k} contributes
#' \code{K_k[i, j] s_k(g_i) s_k(g_j) rho_k(g_i, g_j)} between persons
#' \code{i} and \code{j} of groups \code{g_i}, \code{g_j}, where
#' \code{s_k(g)^2} is the variance of the component in group \code{g} and
#' \code{rho_k} its correlation between two groups (1 within a group).  The
#' parameters (\code{coef()}) are the coefficients of each group
#' (\code{"(Intercept)@female"}), the variances of each component in each
#' group (\code{"A@female"}, at or above 0) and the correlations between
#' groups that the form estimates (\code{"rA[female,male]"}, within
#' \eqn{\pm 1}{+-1}): all of them boxes.  A correlation is only defined
#' between groups that meet in some cluster (the opposite-sex pairs); groups
#' that never meet (cohorts of twin pairs) are fitted as separate models
#' unless \code{equal =} ties them.  The forms of sex limitation
#' (\code{limitation =}):
#' \describe{
#'   \item{\code{"general"}}{the variances per group, the correlation of the
#'     first of A, D and C between groups estimated (the cross-sex genetic
#'     correlation rg), the others 1: opposite-sex pairs identify one.}
#'   \item{\code{"common"}}{common effects (quantitative sex limitation): the
#'     variances per group, every correlation 1, so the genetic covariance
#'     of an opposite-sex DZ pair is \code{0.5 a_f a_m}.}
#'   \item{\code{"scalar"}}{every variance of a group the same multiple
#'     \code{"ratio@<group>"} of the variance of that component in the first
#'     group, every correlation 1.}
#'   \item{\code{"none"}}{one variance per component for all groups.}
#' }
#' \code{equal =} ties parameters across groups (\code{equal = c("A", "E")},
#' \code{"means"} for all coefficients).  With twins, each group needs MZ and
#' DZ pairs of its own (both twins in the group).  \code{heritability()}
#' gives one row per group, \code{confint()} knows \code{"prop:A[bmi@female]"}
#' and the names of \code{coef()}, \code{summary()} shows the components of
#' each group; \code{\link{groupModels}} compares the forms and
#' \code{anova()} tests nested group fits, with the 50:50 mixture for a
#' correlation set to 1 (its bound).  One trait at a time, with
#' \code{bounds = TRUE}; not with \code{method = "two-step"}.
#'
#' @section Moderation:
#' With \code{moderator =} (an argument of \code{\link{kinData}}, e.g.
#' \code{moderator = ~ ses}), the path (standard deviation) of each component
#' is linear in the moderators, \code{a_k + sum_l b_kl m_il} for person \code{i}, so
#' that component \code{k} contributes \code{K_k[i, j] (a_k + sum_l b_kl m_il) (a_k +
#' sum_l b_kl m_jl)} between persons \code{i} and \code{j} (Purcell, 2002); the
#' moderators may differ within a pair.  The parameters are the
#' coefficients, the path of each component at the moderators' 0
#' (\code{"A:(Intercept)"}, at or above 0, as \code{(a, b)} and \code{(-a, -b)}
#' are one model) and its slopes (\code{"A:ses"}); centre a moderator to read
#' the paths at its mean.  The means are moderated by the moderators in the
#' formula (\code{y ~ ses}), which keeps a main effect of the moderator from
#' being taken for moderation of the components.
#' \code{\link{componentsAt}} gives the components and proportions at chosen
#' moderator values, \code{heritability(fit, at = )} the heritability there,
#' \code{plot(fit)} both over the observed range with pointwise intervals,
#' and \code{\link{moderationTests}} the likelihood-ratio tests of each
#' moderation.  One trait, and not with \code{group =}.  \code{ranef()} and
#' the conditional predictions give each person's moderated components (the
#' path at the person's moderator values times the component).
#'
#' @section Parallel computing:
#' One fit runs in this process: clusters are independent, and the compiled
#' evaluator sums over them on its threads
#' (\code{options(kinlik.threads = )}).  Many fits of one analysis
#' (\code{\link{kinModels}}, \code{\link{kinScan}}) run on the
#' \pkg{future} plan the user sets; see \code{\link{kinlik_parallel}}.
#'
#' @section Binary and ordinal traits:
#' A trait that is a logical, a factor of two levels, an ordered factor, or
#' declared with \code{ordinal =} (\code{\link{kinData}}) is the
#' categorisation of a normal liability by K - 1 increasing thresholds (the
#' liability-threshold model): the liabilities of a cluster are normal with
#' mean \code{X beta} and the covariance of the Gaussian model, and the
#' likelihood of a cluster is the probability of the rectangle of its
#' categories.  The scale of a liability is not identified, and an intercept
#' moves with the thresholds: for each such trait E is fixed at 1 and the
#' intercept at 0.  \code{coef()}, \code{vcov()}, \code{fixed =} and
#' \code{start =} use that scale; \code{print()}, \code{summary()},
#' \code{\link{tidy.kinOrdinal}}, \code{\link{thresholds}} and
#' \code{coef(fit, scale = "total")} (\code{\link{coef.kinOrdinal}}) report
#' the total-variance-1 scale, on which the components of the trait are the
#' proportions of its liability's variance (A + C + E = 1, A the
#' heritability of liability) and the thresholds are z-scores.  Proportions
#' (\code{\link{heritability}}, \code{confint()}) are the same on both.
#'
#' Twin pairs, and every cluster of one or two liabilities, are integrated
#' to near machine precision with analytic gradient and Hessian; clusters
#' with the same categories and covariates are evaluated once, so that a fit
#' of 200,000 pairs without covariates costs about as much as one of their
#' patterns.  Clusters of three or more liabilities (families; twins with two
#' ordinal traits) use mvtnorm's randomised lattice rule from a fixed seed:
#' the fit reports the rule's error bound on the log-likelihood, the
#' gradient comes from lower-dimensional probabilities, the Hessian is the
#' outer product of the clusters' scores (so standard errors are of that
#' kind), and the fit stops at a predicted gain of 1e-6; a family of six to
#' eight takes tenths of a second per evaluation.  For large pedigrees
#' \code{kinControl(pairwise = TRUE)} fits the pairwise (composite)
#' likelihood, the sum over the pairs of values of each cluster of their
#' bivariate log-probabilities, which is exact and fast, with sandwich
#' standard errors; it has no profile intervals or likelihood-ratio tests.
#'
#' Gaussian and ordinal traits are fitted jointly (\code{cbind(ht, obese) ~
#' age}): the likelihood of the Gaussian values times the probability of the
#' categories given them.  Offsets, \code{method = "two-step"},
#' \code{group =} and \code{moderator =} are not available with binary or
#' ordinal traits.  \code{predict()}
#' (\code{\link{predict.kinOrdinal}}) gives the probabilities of the
#' categories, given the relatives' if asked; \code{\link{polychoric}} the MZ
#' and DZ liability correlations; \code{\link{categoryTable}} observed
#' against expected frequencies.
#'
#' @param x a \code{"kinData"} object (\code{\link{kinData}},
#'   \code{\link{kinLists}}), or a formula, in which case \code{x} and
#'   \code{...} are passed to \code{\link{kinData}}.
#' @param ... arguments of \code{\link{kinData}} when \code{x} is a formula.
#' @param start starting values: a numeric vector in the order and with the
#'   names of \code{coef()} (all of them, or some by name), or a list with
#'   \code{beta} and \code{sigma} as in the fit object.
#' @param fixed parameters held at given values: a named numeric vector (or
#'   list) with names from \code{coef()}, e.g. \code{c(C = 0)},
#'   \code{c("A[bmi,ht]" = 0)}, \code{c("(Intercept)" = 1)}.  The degrees of
#'   freedom count only the parameters estimated.
#' @param bounds \code{TRUE}: variance components at or above zero (one
#'   trait), component matrices positive semi-definite (several traits);
#'   \code{FALSE}: only the cluster covariance matrices must be positive
#'   definite.
#' @param method for two or more traits: \code{"cholesky"},
#'   \code{"unconstrained"} or \code{"two-step"} (see Algorithm).
#' @param cl deprecated and ignored, with a warning: the fit runs in this
#'   process (see Parallel computing).
#' @param control settings from \code{\link{kinControl}}.
#' @param limitation with groups (\code{group =} of \code{\link{kinData}}): the
#'   form of the group differences, \code{"general"} (the default),
#'   \code{"common"}, \code{"scalar"} or \code{"none"} (see Groups).
#' @param equal with groups: parameters equal across the groups, names of
#'   coefficients or components (each tied across all groups; \code{"means"}
#'   for every coefficient), or a list of vectors of names
#'   \code{"<coefficient or component>@<group>"} tied with each other, such as
#'   \code{list(c("A@young", "A@old"))}.
#' @param REML \code{FALSE} (the default): maximum likelihood; \code{TRUE}:
#'   the variance components by restricted maximum likelihood (see REML).
#' @return An object of class \code{"kinFit"}: a list with
#'   \code{coefficients} (the coefficients of every trait, then the elements
#'   of every component matrix), \code{beta}, \code{sigma} and \code{Sigma}
#'   (the component matrices), \code{vcov}, \code{loglik}, \code{df},
#'   \code{nobs}, \code{fixed} and \code{boundary} (logical, per parameter),
#'   \code{layout} (one row per parameter: its name, kind, traits, component,
#'   bounds and status; see DESIGN.md of the sources), \code{iterations},
#'   \code{converged}, \code{message}, \code{time}, \code{REML} and the data.  A fit
#'   that stops before it converges gives a warning.  A fit with binary or
#'   ordinal traits is of class \code{c("kinOrdinal", "kinFit")} and has
#'   \code{thresholds} (per trait, on the fitted scale), \code{error} (the
#'   lattice rule's error bound on the log-likelihood, 0 when exact),
#'   \code{approximate} and \code{pairwise}.
#' @references
#' Purcell, S. (2002) Variance components models for gene-environment
#' interaction in twin analysis.  \emph{Twin Research} \bold{5}, 554--571.
#' @seealso \code{\link{kinData}}, \code{\link{heritability}},
#'   \code{\link{kinPath}}, \code{\link{simTwins}}, \code{\link{groupModels}},
#'   \code{\link{twinAssumptions}}, \code{\link{componentsAt}}.
#' @examples
#' tw <- simTwins(nMZ = 300, nDZ = 300, A = 0.5, C = 0.2, E = 0.3,
#'                intercept = 1, slope = 0.5, seed = 1)
#' fit <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' fit
#'
#' # the same model with C held at zero equals the AE model
#' ae <- kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity",
#'              fixed = c(C = 0))
#' logLik(ae)
#'
#' # two traits, jointly: genetic and environmental correlations
#' tw2 <- simTwins(nMZ = 300, nDZ = 300,
#'                 A = matrix(c(0.5, 0.3, 0.3, 0.6), 2), C = diag(c(0.2, 0.1)),
#'                 E = matrix(c(0.3, 0.1, 0.1, 0.3), 2), seed = 2)
#' fit2 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity")
#' fit2$Sigma$A
#' # no genetic correlation: a likelihood-ratio statistic
#' fit0 <- kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity",
#'                fixed = c("A[y1,y2]" = 0))
#' 2 * (fit2$loglik - fit0$loglik)
#' @export
kinFit <- function(x, ..., start = NULL, fixed = NULL, bounds = TRUE,
                   method = c("cholesky", "unconstrained", "two-step"), cl = NULL,
                   control = kinControl(), limitation = NULL, equal = NULL,
                   REML = FALSE) {
  call <- match.call()
  method <- match.arg(method)
  if (!is.null(cl)) warn_cl_deprecated()
  if (!is.logical(REML) || length(REML) != 1L || is.na(REML))
    stop(sprintf("'REML' must be TRUE or FALSE, not %s", show_value(REML)), call. = FALSE)
  if (inherits(x, "formula")) x <- kinData(x, ...)
  else if (length(list(...)))
    stop("extra arguments are only used when 'x' is a formula", call. = FALSE)
  if (!inherits(x, "kinData"))
    stop("'x' must be a \"kinData\" object or a formula", call. = FALSE)
  control <- as_control(control)
  if (!is.logical(bounds) || length(bounds) != 1L || is.na(bounds))
    stop("'bounds' must be TRUE or FALSE", call. = FALSE)
  t0 <- proc.time()[["elapsed"]]
  if (method == "two-step") {
    if (is_ordinal_data(x))
      stop("method = \"two-step\" fits Gaussian traits; fit binary and ordinal traits jointly (method = \"cholesky\")",
           call. = FALSE)
    refuse_model_data(x, "method = \"two-step\"")
    if (length(x$traits) != 2L)
      stop(sprintf("method = \"two-step\" fits two traits; the data have %d",
                   length(x$traits)), call. = FALSE)
    if (!is.null(fixed) || !is.null(start) || !bounds)
      stop("method = \"two-step\" takes no 'start', 'fixed' or 'bounds = FALSE'; ",
           "use method = \"cholesky\" or \"unconstrained\"", call. = FALSE)
    if (REML)
      stop("method = \"two-step\" has no REML form (its sandwich covariance needs the ",
           "per-cluster scores of the likelihood); use REML = TRUE with method = ",
           "\"cholesky\" or \"unconstrained\"", call. = FALSE)
    fit <- fit_twostep(x, control)
  } else {
    pack <- fit_pack(x, limitation, equal, control)
    fit <- fit_packed(pack, x, start = start, fixed = fixed, bounds = bounds,
                      method = method, control = control, REML = REML)
  }
  fit$call <- call
  fit$time <- proc.time()[["elapsed"]] - t0
  warn_unconverged(fit)
}

# The warning of a fit that stopped before it converged; the fit.
warn_unconverged <- function(fit) {
  if (!fit$converged)
    warning("the fit did not converge: ", fit$message,
            "; see kinControl() for the iteration limit", call. = FALSE)
  fit
}

#' Refit a model with other fixed values, starts or parametrisation
#'
#' Internal: reuses the packed data of \code{fit} (no re-packing) and starts
#' from its estimates.  \code{fixed} adds to (and overrides) the values the
#' fit held.  \code{map = list(phi, psi0, lower, upper, names, fixed)} fits
#' in a parametrisation of the caller: \code{phi(psi)} gives the full
#' coefficient vector (in the order and units of \code{coef(fit)}), and
#' \code{map$fixed} (indices or names of psi) holds elements of psi at their
#' \code{psi0} values; \code{phi} must itself keep the fit's fixed values,
#' so \code{fixed} is refused with a map.  The result has \code{psi} and
#' \code{vcovPsi} besides the usual fields; \code{df} counts the free
#' elements of \code{psi}.
#' @keywords internal
#' @noRd
kin_refit <- function(fit, fixed = NULL, start = NULL, map = NULL, control = fit$control) {
  if (!inherits(fit, "kinFit") || is.null(fit$pack))
    stop("'fit' must be a \"kinFit\" object of the joint fitter", call. = FALSE)
  control <- as_control(control)
  t0 <- proc.time()[["elapsed"]]
  REML <- is_reml(fit)
  reml_refit_check(fit, fixed)
  if (is.null(map)) {
    fx <- fit$coefficients[param_fixed(fit)]
    if (!is.null(fixed)) {
      fixed <- unlist(fixed)
      fx[names(fixed)] <- fixed
    }
    if (is.null(start)) start <- fit$coefficients
    # a warm start from a maximum on the semi-definite boundary goes straight
    # to the Cholesky factors instead of leaving the boundary first
    out <- fit_packed(fit$pack, fit$data, start = start, fixed = fx, bounds = fit$bounds,
                      method = refit_method(fit), control = control,
                      free_first = !identical(fit$route, "Cholesky"), REML = REML)
  } else {
    if (!is.null(fixed))
      stop("with 'map', hold elements of psi through map$fixed (at their psi0 values)",
           call. = FALSE)
    out <- fit_packed(fit$pack, fit$data, start = start, bounds = fit$bounds,
                      method = "map", control = control, map = map, REML = REML)
  }
  out$call <- fit$call
  out$time <- proc.time()[["elapsed"]] - t0
  out
}

# The warning of a call that gives the retired `cl =`: the fit then runs in
# this process.
warn_cl_deprecated <- function()
  warning("the argument 'cl' is deprecated: a fit now runs in this process on the ",
          "compiled evaluator's threads (options(kinlik.threads)), and many fits ",
          "(kinModels(), kinScan()) run on the future plan you set, e.g. ",
          "future::plan(future::cluster, workers = cl) for the workers of this cluster ",
          "or future::plan(future::multisession, workers = 4); 'cl' is ignored",
          call. = FALSE)

# The method a constrained refit of `fit` uses: its own, except that the
# refit of a two-step fit is a joint maximum.
refit_method <- function(fit) if (identical(fit$method, "two-step")) "cholesky" else fit$method

# The fit over packed groups, for any number of traits; `data` (the kinData
# object) is only kept in the result.  method "map" fits in the caller's
# parametrisation `map` (kin_refit).  `layout`: the layout to fit in, with
# its fixed values and boxes (the two-step fit sets both); by default the
# layout of the pack with `fixed`.  REML: the restricted likelihood
# (reml.R) in place of the likelihood.
fit_packed <- function(pack, data, start = NULL, fixed = NULL, bounds = TRUE,
                       method = "cholesky", control = kinControl(), map = NULL,
                       free_first = TRUE, layout = NULL, REML = FALSE) {
  if (inherits(pack, "kinOrdinalPack")) {
    if (isTRUE(REML))
      stop("REML = TRUE is for Gaussian traits; binary and ordinal traits are fitted by maximum likelihood (REML = FALSE)",
           call. = FALSE)
    return(fit_ordinal(pack, data, start, fixed, bounds, method, control, map, free_first,
                       layout))
  }
  setup <- fit_setup(pack, fixed, bounds, method, map, layout, REML)
  prep <- pack_prepared(pack, setup$layout)
  sc <- prep$scales
  th0 <- if (is.null(map)) fit_start(setup, start, sc, prep$start)
  ev <- make_pack_evaluator(evaluation_pack(pack, prep), control)
  on.exit(ev$close(), add = TRUE)
  obj <- fit_objective(setup, ev, th0, prep$start)
  res <- fit_route(setup, obj, th0, sc$D, map, control, free_first)
  if (is.null(start)) res <- band_second_start(pack, setup, obj, res, sc$D, control)
  prep$groups <- NULL
  pack$prepared <- prep
  fit_result(pack, data, setup, sc, res, control, ev$workers, map)
}

# A relationship matrix with small eigenvalues can give the likelihood of
# one trait a second, lower maximum where the identity's variance (or the
# matrix's) is 0: V nearly singular, a spike of the determinant.  A fit from
# the default start that ends with a variance at 0 there is refitted once
# from a start with that variance at a quarter of the total, and the higher
# maximum kept (a relationship matrix of 120 persons: -162.30 at E = 0
# against -161.93 at E = 0.16).  Twin and family fits, whose components at 0
# are the usual answer, are not refitted.
band_second_start <- function(pack, setup, obj, res, D, control) {
  lay <- setup$layout
  if (lay$T != 1L || !setup$bounds || !is.null(lay$map) || is.null(res$psi) ||
      !any(vapply(pack$groups, is_band_group, logical(1))))
    return(res)
  sig <- which(lay_is_sigma(lay) & !lay$par$fixed)
  at0 <- sig[res$psi[sig] <= 0]
  if (!length(at0) || length(at0) == length(sig)) return(res)
  v <- res$psi * D
  v[at0] <- sum(v[sig]) / 4
  alt <- tryCatch(newton_core(v / D, obj$theta_fn(), scaled_bound(lay$par$lower, D),
                              scaled_bound(lay$par$upper, D), objective_active(obj, lay), control),
                  error = function(e) NULL)
  if (is.null(alt) || !isTRUE(alt$converged) || !is.finite(alt$value) ||
      alt$value <= res$value + control$tol)
    return(res)
  alt$route <- res$route
  alt$iterations <- res$iterations + alt$iterations
  alt$nsingular <- obj$nsingular()
  alt
}

# The objective in theta: the log-likelihood, or under REML the restricted
# log-likelihood, whose linearisation starts at the start's coefficients
# (least squares where a map gives no start).
fit_objective <- function(setup, ev, th0, ls) {
  if (!setup$REML) return(packed_objective(ev, setup$layout))
  reml_objective(ev, setup$layout, if (is.null(th0)) ls else th0)
}

# What is fitted: the method (with more than one trait, bounds = FALSE is
# the unconstrained method and back) and the layout with the fixed values.
fit_setup <- function(pack, fixed, bounds, method, map, layout, REML = FALSE) {
  if (pack$T > 1L && !bounds && method == "cholesky") method <- "unconstrained"
  if (pack$T > 1L && method == "unconstrained") bounds <- FALSE
  lay <- layout
  if (is.null(lay)) {
    lay <- layout_of_pack(pack, bounds)
    lay <- layout_fix(lay, parse_fixed(if (is.null(map)) fixed, lay_names(lay)))
  }
  if (isTRUE(REML) && !is.null(lay$map))
    stop("REML = TRUE is not available for models with group = or moderator = (their ",
         "parameters map to the components nonlinearly); use REML = FALSE",
         call. = FALSE)
  list(layout = lay, bounds = bounds, method = if (!is.null(map)) "map" else method,
       REML = isTRUE(REML))
}

# The start in the rescaled units, with the fixed values in place.
fit_start <- function(setup, start, sc, ls) {
  lay <- setup$layout
  fixedmask <- lay$par$fixed
  th0 <- start_theta(start, lay, sc, ls, setup$bounds)
  if (setup$bounds && lay$T == 1L && any(lay$par$value[fixedmask & lay_is_sigma(lay)] < 0))
    stop("a variance component is fixed below 0 while bounds = TRUE; use bounds = FALSE",
         call. = FALSE)
  if (any(fixedmask)) th0[fixedmask] <- lay$par$value[fixedmask] / sc$D[fixedmask]
  th0
}

# The route to the maximum: a caller's map; Newton in theta with box bounds
# (one trait, no bounds, or boxes that are the whole constraint); or the
# positive semi-definite route of several traits (param.R).
fit_route <- function(setup, obj, th0, D, map, control, free_first) {
  lay <- setup$layout
  if (!is.null(map)) {
    res <- fit_map(obj, lay, map, D, setup$bounds, control)
  } else if (!is.null(lay$map)) {
    res <- map_route(obj, lay, th0, D, control)
  } else if (lay$T == 1L || !setup$bounds || box_only(lay)) {
    res <- newton_core(th0, obj$theta_fn(), scaled_bound(lay$par$lower, D),
                       scaled_bound(lay$par$upper, D), objective_active(obj, lay), control)
    res$route <- if (lay$T == 1L) "newton" else if (!setup$bounds) "unconstrained" else "box"
  } else {
    res <- fit_cholesky(obj, lay, th0, lay$par$fixed, control, free_first)
  }
  res$nsingular <- obj$nsingular()
  res
}

# The fit object from the maximum: the parameters held at a bound marked in
# the layout, the covariance of the estimates over the others.
fit_result <- function(pack, data, setup, sc, res, control, workers, map) {
  lay <- layout_hold(setup$layout, boundary_flags(res, setup$layout, setup$bounds))
  free <- lay$par$status == ""
  mc <- if (is.null(map)) manifold_components(res$theta, lay, res$route)
  Vs <- if (!is.null(map)) res$Vtheta else if (length(mc))
    manifold_vcov(res$theta, res$gt, res$Ht, lay, free, mc) else
    information_inverse(res$Ht, free, pseudo = TRUE)
  setup$layout <- lay
  structure_fit(pack, data, setup, sc, res, Vs, control, workers, map)
}

# A bound of theta in the rescaled units; infinite ones stay (D may be Inf
# where a variance of the data is not a double).
scaled_bound <- function(b, D) ifelse(is.finite(b), b / D, b)

# Two traits whose every component has both variances fixed: the
# covariances are then bounded by boxes, |c_j| <= sqrt(u_j w_j), and the
# fit needs no other check (the second step of the two-step fit).
box_only <- function(lay) {
  if (lay$T != 2L) return(FALSE)
  var <- lay$par$kind == "var"
  all(lay$par$fixed[var]) && all(is.finite(lay$par$upper[lay$par$kind == "cov"]))
}

# The fit object, in the units of the data: theta = D * (scaled theta), the
# log-likelihood shifted by the Jacobian of the rescaling of the traits.
structure_fit <- function(pack, data, setup, sc, res, Vs, control, workers, map = NULL) {
  lay <- setup$layout; bounds <- setup$bounds; method <- setup$method
  D <- sc$D
  nm <- lay_names(lay)
  fixedmask <- lay$par$fixed
  theta <- stats::setNames(res$theta * D, nm)
  V <- Vs * outer(D, D)
  attr(V, "null") <- attr(V, "scale") <- NULL
  dimnames(V) <- list(nm, nm)
  # directions the data do not inform, in the coordinates z = theta *
  # scale of the equilibrated information (V is then the inverse on the
  # others; vcov() shows no standard error for the parameters along them)
  nullspace <- if (!is.null(attr(Vs, "null")))
    list(Z = attr(Vs, "null"), scale = stats::setNames(attr(Vs, "scale") / D, nm))

  g <- stats::setNames(res$gt / D, nm)
  H <- res$Ht / outer(D, D)
  dimnames(H) <- list(nm, nm)
  T <- lay$T
  beta <- lay_beta(theta, lay)
  dimnames(beta) <- list(lay$coefNames, lay$traits)
  Sigma <- lay_sigma(theta, lay, named = TRUE)
  if (T == 1L) {
    beta_out <- stats::setNames(beta[, 1L], lay$coefNames)
    sigma_out <- stats::setNames(vapply(Sigma, function(M) M[1L, 1L], numeric(1)),
                                 lay$components)
  } else {
    beta_out <- beta
    sigma_out <- Sigma
  }
  out <- list(
    coefficients = theta, beta = beta_out, sigma = sigma_out, Sigma = Sigma, vcov = V,
    loglik = res$value + if (setup$REML) reml_llshift(sc, lay) else sc$llshift,
    REML = setup$REML, df = if (is.null(map)) sum(!fixedmask) else sum(res$active),
    nobs = sum(sc$nobs), nobsTrait = sc$nobs,
    nclusters = if (!is.null(pack$nused)) pack$nused else pack$nclusters,
    traits = lay$traits, ntraits = T,
    components = lay$components, coefNames = lay$coefNames,
    type = if (!is.null(data$type)) data$type else "groups",
    fixed = stats::setNames(fixedmask, nm), boundary = stats::setNames(lay$par$held, nm),
    bounds = bounds, method = method, route = res$route, layout = lay,
    gradient = g, hessian = H, scores = NULL, nullspace = nullspace,
    iterations = res$iterations, converged = res$converged, message = res$message,
    gain = res$gain, tol = control$tol, workers = workers, control = control,
    data = data, pack = pack)
  if (T == 1L) out$trait <- lay$traits
  if (!is.null(map)) {
    out$psi <- stats::setNames(res$psi, map$names)
    out$vcovPsi <- res$Vpsi
    out$map <- map
  }
  # The rescaled fit is exact, but a variance of a trait near 1e200 is not a
  # double; say so instead of returning Inf or 0 without a word.
  est <- !fixedmask
  if (any(!is.finite(theta[est])) || any(theta[est] == 0 & res$theta[est] != 0))
    warning("some estimates are beyond the range of double precision in the units of ",
            "the data (overflow to Inf or underflow to 0); rescale the traits or covariates",
            call. = FALSE)
  else if (any(!is.finite(diag(V)[est]) & is.finite(diag(Vs)[est])))
    warning("some variances of the estimates are beyond the range of double precision ",
            "in the units of the data; rescale the traits or covariates", call. = FALSE)
  if (!is.null(nullspace))
    warning(not_identified_message(out), call. = FALSE)
  # Trial points with a singular cluster covariance are rejected like any
  # infeasible point; they matter only where the fit stopped among them.
  if (!res$converged && isTRUE(res$nsingular > 0L))
    warning(sprintf(paste("the evaluator found a singular cluster covariance matrix at %d trial",
                          "point%s of the fit, which stopped before converging"),
                    res$nsingular, plural(res$nsingular)), call. = FALSE)
  class(out) <- "kinFit"
  out
}

# Which elements of theta are at a bound of the final point.
boundary_flags <- function(res, lay, bounds) {
  if (!is.null(lay$map)) return(mapped_held(res, lay))
  b <- rep(FALSE, lay$P)
  if (!bounds) return(b)
  fixedmask <- lay$par$fixed
  if (lay$T == 1L) return(res$theta <= 0 & lay_is_sigma(lay) & res$gt <= 0 & !fixedmask)
  # boxes in theta: held where the last Newton step held them (a box with no
  # room, as a covariance whose variance is 0, holds its parameter)
  if (identical(res$route, "box")) return(res$held & !fixedmask)
  b <- psd_boundary(res$theta, lay)
  if (!is.null(res$at_bound)) b <- b | res$at_bound
  b & !fixedmask
}
