# A scan of many traits over one design (gene expression, imaging, thousands
# of phenotypes of one twin or family sample): the same variance-component
# model fitted to every trait, reported in one table.
#
# The design (clusters, kernels, covariates) is prepared once.  For small
# clusters (twins, nuclear families) every trait is then reduced to the
# sufficient statistics of its groups -- clusters of one kernel class with
# the same pattern of observed values share a covariance matrix V, and all
# the likelihood needs of them is the count, sum_i y_i y_i', sum_i x_i y_i'
# and sum_i x_i x_i' -- so an evaluation costs the same for 100 or 100,000
# pairs, and the fits of all traits run together, vectorised across traits:
# the Newton steps of the fitter (the same start, steps, halvings, bounds and
# stopping rule as kinFit(), in the same rescaled units), the fits with one
# component at zero for the likelihood-ratio tests, and the profile-
# likelihood interval of h2 (secant steps on the signed root, as confint()).
# Other designs (large pedigrees, a relationship matrix over everybody,
# four components) are fitted trait by trait as kinFit() fits them, with one
# pack per pattern of observed values.  The traits go
# in chunks over the user's future plan (future.R).  Here: the interface,
# the routes, a chunk's table and the methods; the sums and the likelihood
# in scan-stats.R, the fitter's steps across traits in scan-fit.R.

#' Fit one variance-component model to many traits
#'
#' Fits the same model (by default ACE) to every trait of a matrix, every
#' column named, or every formula of a list, over one twin or family design,
#' and returns one table: the coefficients and variance components with
#' their standard errors, the heritability with its profile-likelihood
#' interval, the log-likelihood, and likelihood-ratio tests of each
#' component but E.
#'
#' @section How it is fitted:
#' The design (clusters, kernels and covariates) is prepared once, as
#' \code{\link{kinData}} prepares it.  With clusters of at most
#' \code{max_cluster} persons, at most 200 different kinds of cluster (by
#' size and kernels) and two or three components including A and E,
#' each trait is reduced to sums over the groups of clusters with the same
#' kernels and the same observed members, and all traits are fitted
#' together, vectorised across traits, by the steps of \code{\link{kinFit}}
#' (its start values, Newton steps, step halvings, bounds and convergence
#' rule in the same units): the estimates are those of \code{kinFit()} on
#' each trait.  Other designs are fitted trait by trait as \code{kinFit()}
#' fits them, the design packed once for all traits with the same observed
#' values (for a relationship matrix over everybody, one eigendecomposition
#' for them all).  The \code{route} element of the result says which was
#' used.
#'
#' @section Intervals and tests:
#' The heritability interval is the profile-likelihood interval of
#' \code{h2 = A / (A + C + E)} (\code{A / (A + D + E)}, \code{A / (A + E)}):
#' the values of h2 at which the log-likelihood maximised with h2 held is
#' within \code{qchisq(level, 1) / 2} of the maximum, as
#' \code{confint(fit, "h2")} finds them, with the ends found to a tighter
#' tolerance (the signed root within \code{1e-6} of its target).  An end at
#' 0 or 1 is marked in \code{h2.bound}.  Each component but E is tested by
#' the fit with it held at 0 (ACE against AE for C, against CE for A):
#' \code{LRT.C} is the statistic and \code{p.C} its p-value from the 50:50
#' mixture of chi-square(0) and chi-square(1), the null value being on the
#' boundary (as in \code{\link{anova.kinFit}}).
#'
#' @section Several processes:
#' The traits are split into chunks mapped over the \code{future} plan the
#' user has set (\code{future::plan(multisession, workers = 4)},
#' \code{cluster}, or a scheduler's backend); the default, sequential plan
#' fits them in this process.  The results do not depend on the plan.  A
#' worker whose kinlik is not the session's is refused with an error.
#'
#' @param traits the traits: a numeric matrix (or data frame) with one row
#'   per row of \code{data} and one named column per trait, a character
#'   vector of column names of \code{data}, or a list of two-sided formulas
#'   (each \code{trait ~ covariates}; formulas with the same covariates are
#'   fitted together, and \code{formula} is then not used).
#' @param formula the covariates, a one-sided formula such as \code{~ age +
#'   sex} (default \code{~ 1}).
#' @param data a data frame with one row per person.
#' @param ... the arguments of \code{\link{kinData}} that give the design:
#'   \code{id}, \code{zygosity}, \code{kinship}, \code{relationship},
#'   \code{person}, \code{mz}, \code{dz}, \code{na.action}, ...
#'   (\code{wide} is not taken: reshape with \code{\link{twinLong}} first).
#' @param subset an optional expression or vector selecting rows of
#'   \code{data}, evaluated in \code{data}, as in \code{\link{kinData}}.
#' @param components the components of the model, e.g. \code{c("A", "C",
#'   "E")} (default) or \code{c("A", "E")}; they must include A and E.
#' @param level the level of the heritability intervals.
#' @param tests \code{TRUE}: likelihood-ratio tests of the components.
#' @param control settings from \code{\link{kinControl}}.
#' @param max_cluster the largest cluster size of the fast route.
#' @param chunk_size traits per chunk sent to a worker; by default the
#'   traits are split evenly over the workers of the plan, in chunks of at
#'   most 5,000.
#' @return An object of class \code{"kinScan"}: a list with \code{table} (a
#'   data frame with one row per trait: \code{trait}, \code{nobs},
#'   \code{converged}, \code{iterations}, \code{logLik}, the estimates and
#'   (\code{se.}) standard errors of the coefficients and components,
#'   \code{bound} (the components at 0), \code{h2}, \code{h2.se},
#'   \code{h2.lower}, \code{h2.upper}, \code{h2.bound}, the tests
#'   \code{LRT.<component>} and \code{p.<component>}, and \code{message}:
#'   empty, or why the trait was not fitted or did not converge), and
#'   \code{components}, \code{coefNames}, \code{level}, \code{interval} (the
#'   rule of the interval), \code{route}, \code{workers}, \code{time} and
#'   \code{call}.  \code{as.data.frame()} gives the table.
#' @seealso \code{\link{kinFit}}, \code{\link{kinModels}},
#'   \code{\link{heritability}}.
#' @examples
#' tw <- simTwins(nMZ = 200, nDZ = 200, A = 0.5, C = 0.1, E = 0.4, seed = 1)
#' set.seed(2)
#' Y <- cbind(y = tw$y, noise = rnorm(nrow(tw)), half = tw$y + rnorm(nrow(tw)))
#' s <- kinScan(Y, ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#' s
#' as.data.frame(s)[, c("trait", "A", "C", "E", "h2", "h2.lower", "h2.upper")]
#'
#' # one trait of the table is the fit of that trait alone
#' coef(kinFit(y ~ 1, data = tw, id = "pair", zygosity = "zygosity"))
#' \donttest{
#' # the same scan on two local processes
#' if (requireNamespace("future.apply", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   s2 <- kinScan(Y, ~ 1, data = tw, id = "pair", zygosity = "zygosity")
#'   future::plan(old)
#' }
#' }
#' @export
kinScan <- function(traits, formula = ~ 1, data, ..., subset = NULL,
                    components = c("A", "C", "E"), level = 0.95, tests = TRUE,
                    control = kinControl(), max_cluster = 8L, chunk_size = NULL) {
  call <- match.call()
  t0 <- proc.time()[["elapsed"]]
  check_level(level)
  control <- as_control(control)
  max_cluster <- whole_number(max_cluster, "max_cluster", 64)
  if (!is.null(chunk_size)) chunk_size <- whole_number(chunk_size, "chunk_size",
                                                       .Machine$integer.max)
  if (!is.null(chunk_size) && chunk_size < 1L)
    stop("'chunk_size' must be at least 1", call. = FALSE)
  if (!is.logical(tests) || length(tests) != 1L || is.na(tests))
    stop("'tests' must be TRUE or FALSE", call. = FALSE)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if ("wide" %in% names(list(...)))
    stop("kinScan() takes data with one row per person; reshape with twinLong() first",
         call. = FALSE)
  comps <- check_components(components)
  if (!all(c("A", "E") %in% comps))
    stop("kinScan() fits models with the components A and E (h2 = A over the total); ",
         "components are ", paste(comps, collapse = ", "), call. = FALSE)
  # the rows selected, as kinData() takes them: a vector
  sel <- if (!missing(subset)) eval(substitute(subset), data, parent.frame())
  sets <- scan_trait_sets(traits, formula, data)
  scan_binary_check(sets)
  parts <- lapply(sets, function(s)
    scan_design_set(s$Y, s$rhs, data, comps, sel, level, tests, control, max_cluster,
                    chunk_size, ...))
  tab <- scan_bind(lapply(parts, `[[`, "table"), comps)
  tab <- tab[order(unlist(lapply(sets, function(s) s$order))), , drop = FALSE]
  rownames(tab) <- NULL
  routes <- unique(vapply(parts, `[[`, "", "route"))
  structure(list(table = tab, components = comps,
                 coefNames = unique(unlist(lapply(parts, `[[`, "coefNames"))),
                 level = level, interval = interval_rule(level), route = routes,
                 workers = max(vapply(parts, `[[`, 1L, "workers")),
                 time = proc.time()[["elapsed"]] - t0, call = call),
            class = "kinScan")
}

# The tables of designs with different covariates as one: the columns of
# all, NA where a design has no such coefficient.
scan_bind <- function(tabs, comps) {
  if (length(tabs) == 1L) return(tabs[[1L]])
  cols <- unique(unlist(lapply(tabs, names)))
  # the coefficients of all designs before the components, as in one table
  first <- names(tabs[[1L]])
  at <- match(comps[1L], first)
  extra <- setdiff(cols, first)
  se <- startsWith(extra, "se.")
  cols <- append(first, extra[!se], at - 1L)
  cols <- append(cols, extra[se], match(paste0("se.", comps[1L]), cols) - 1L)
  do.call(rbind, lapply(tabs, function(t) {
    for (nm in setdiff(cols, names(t))) t[[nm]] <- NA_real_
    t[cols]
  }))
}

interval_rule <- function(level)
  sprintf(paste("profile likelihood, level %g: the h2 values whose log-likelihood maximised",
                "with h2 held is within qchisq(%g, 1) / 2 = %.4g of the maximum"),
          level, level, stats::qchisq(level, 1) / 2)

# The traits as sets of one design each: list(Y = numeric matrix with one
# row per row of data, rhs = one-sided formula, order = the positions of its
# traits among all).
scan_trait_sets <- function(traits, formula, data) {
  n <- nrow(data)
  if (is.list(traits) && !is.data.frame(traits)) {
    if (!length(traits) || !all(vapply(traits, function(f) inherits(f, "formula") &&
                                       length(f) == 3L, logical(1))))
      stop("a list of 'traits' must hold two-sided formulas such as y1 ~ age", call. = FALSE)
    rhs <- vapply(traits, function(f) paste(deparse(f[[3L]]), collapse = " "), "")
    nm <- vapply(traits, function(f) paste(deparse(f[[2L]]), collapse = " "), "")
    if (!is.null(names(traits))) nm[nzchar(names(traits))] <- names(traits)[nzchar(names(traits))]
    return(lapply(unique(rhs), function(r) {
      i <- which(rhs == r)
      Y <- vapply(i, function(k) {
        v <- eval(traits[[k]][[2L]], data, environment(traits[[k]]))
        if (!is.numeric(v) && !is.logical(v) || length(v) != n)
          stop(sprintf("the trait of formula %d (%s) must be numeric with one value per row of 'data' (%d)",
                       k, nm[k], n), call. = FALSE)
        as.double(v)
      }, numeric(n))
      Y <- matrix(Y, n, length(i), dimnames = list(NULL, nm[i]))
      list(Y = Y, rhs = stats::as.formula(call("~", traits[[i[1L]]][[3L]]),
                                          env = environment(traits[[i[1L]]])),
           order = i)
    }))
  }
  if (!inherits(formula, "formula") || length(formula) != 2L)
    stop("'formula' must be a one-sided formula of the covariates, such as ~ age + sex",
         call. = FALSE)
  if (is.character(traits)) {
    bad <- setdiff(traits, names(data))
    if (length(bad))
      stop(sprintf("'traits' names column%s %s, which 'data' does not have", plural(length(bad)),
                   paste(sQuote(bad, FALSE), collapse = ", ")), call. = FALSE)
    traits <- data[traits]
  }
  if (is.data.frame(traits)) {
    ok <- vapply(traits, function(v) is.numeric(v) || is.logical(v), logical(1))
    if (!all(ok))
      stop(sprintf("the traits must be numeric; %s %s not",
                   paste(sQuote(names(traits)[!ok], FALSE), collapse = ", "),
                   if (sum(!ok) == 1L) "is" else "are"), call. = FALSE)
    traits <- as.matrix(traits)
  }
  if (is.null(dim(traits)) && (is.numeric(traits) || is.logical(traits)))
    traits <- matrix(traits, ncol = 1L, dimnames = list(NULL, "trait1"))
  if (!is.matrix(traits) || !(is.numeric(traits) || is.logical(traits)))
    stop("'traits' must be a numeric matrix, column names of 'data' or a list of formulas",
         call. = FALSE)
  if (nrow(traits) != n)
    stop(sprintf("'traits' must have one row per row of 'data' (%d), not %d", n, nrow(traits)),
         call. = FALSE)
  if (!ncol(traits)) stop("'traits' has no columns", call. = FALSE)
  if (!is.double(traits)) storage.mode(traits) <- "double"
  nm <- colnames(traits)
  if (is.null(nm)) nm <- paste0("trait", seq_len(ncol(traits)))
  nm[is.na(nm) | !nzchar(nm)] <- paste0("trait", which(is.na(nm) | !nzchar(nm)))
  # (a copy of a large matrix only where its names change)
  if (!identical(colnames(traits), nm)) colnames(traits) <- nm
  list(list(Y = traits, rhs = formula, order = seq_len(ncol(traits))))
}

# Traits of two distinct values (0/1 codes, logicals) are fitted here as
# Gaussian, which puts their components on the wrong scale: one warning
# naming them, with the way to the liability-threshold model.
scan_binary_check <- function(sets) {
  two <- unlist(lapply(sets, function(s) {
    Y <- s$Y
    lo <- suppressWarnings(apply(Y, 2L, min, na.rm = TRUE))
    hi <- suppressWarnings(apply(Y, 2L, max, na.rm = TRUE))
    ends <- Y == rep(lo, each = nrow(Y)) | Y == rep(hi, each = nrow(Y))
    colnames(Y)[is.finite(lo) & lo < hi & colSums(!ends, na.rm = TRUE) == 0]
  }))
  if (length(two))
    warning(sprintf("%s %s only two distinct values and %s fitted as Gaussian: %s%s; for binary traits use the liability-threshold model of kinFit() (a logical or factor trait, or ordinal =)",
                    if (length(two) == 1L) "trait" else sprintf("%d traits", length(two)),
                    if (length(two) == 1L) "has" else "have",
                    if (length(two) == 1L) "is" else "are",
                    paste(sQuote(utils::head(two, 5L), FALSE), collapse = ", "),
                    if (length(two) > 5L) ", ..." else ""), call. = FALSE)
  invisible()
}

# One set of traits over one design: the design prepared once, the route
# chosen, the traits fitted in chunks over the plan.
scan_design_set <- function(Y, rhs, data, comps, sel, level, tests, control, max_cluster,
                            chunk_size, ...) {
  kd <- scan_kindata(rhs, data, comps, sel, ...)
  # the trait values in the rows of the design (sorted by cluster, after
  # subset and the rows na.action drops)
  rows <- if (is.null(kd$subsetRows)) kd$rows else kd$subsetRows[kd$rows]
  same <- length(rows) == nrow(Y) && !is.unsorted(rows)
  trait_rows <- function(i) {
    v <- if (same) Y[, i, drop = FALSE] else Y[rows, i, drop = FALSE]
    if (!is.null(kd$offset)) v <- v - kd$offset
    v
  }
  # the fast route: small clusters of few kinds (each kind of cluster and
  # pattern of observed values is a group the evaluations visit)
  nclass <- length(unique(paste(shared_classes(kd), diff(kd$start))))
  fast <- max(diff(kd$start)) <= max_cluster && length(comps) <= 3L && nclass <= 200L
  nw <- map_workers()
  N <- ncol(Y)
  # by default two chunks per worker, so that the sending of the second
  # ones overlaps the work on the first, of at most 5,000 traits (the
  # working arrays of a chunk grow with its traits times the persons)
  per <- if (nw > 1L) 2L * nw else 1L
  size <- if (!is.null(chunk_size)) chunk_size else max(1L, min(5000L, ceiling(N / per)))
  idx <- split(seq_len(N), ceiling(seq_len(N) / size))
  if (fast) {
    design <- scan_design(kd)
    # the chunks are the futures' pieces already: one future each
    out <- kin_map(lapply(idx, trait_rows), scan_chunk, chunk_size = 1L,
                   design = design, level = level, tests = tests, control = control)
    tab <- do.call(rbind, out)
    # traits the quick checks stopped: kinData()'s checks say why, and one
    # that passes them after all is fitted alone (as are traits whose
    # estimates overflow)
    for (i in which(tab$message == "precheck")) {
      y <- trait_rows(i)
      msg <- trait_refusal(kd, y, colnames(y))
      tab[i, ] <- if (is.null(msg))
        scan_chunk_fits(y, scan_plain(kd), level, tests, control)
      else replace(tab[i, ], "message", msg)
    }
  } else {
    out <- kin_map(lapply(idx, trait_rows), scan_chunk_fits, chunk_size = 1L,
                   kd = scan_plain(kd), level = level, tests = tests, control = control)
    tab <- do.call(rbind, out)
  }
  list(table = tab, route = if (fast) "sufficient statistics" else "kinFit per trait",
       coefNames = kd$coefNames, workers = nw)
}

# The design as kinData() prepares it, with a stand-in trait that every
# check passes (the real traits are checked one by one).
scan_kindata <- function(rhs, data, comps, sel = NULL, ...) {
  nm <- ".kinScanTrait"
  while (nm %in% names(data)) nm <- paste0(nm, ".")
  d <- data
  d[[nm]] <- sin(seq_len(nrow(data)) * 1.618) + seq_len(nrow(data)) %% 7
  f <- stats::as.formula(call("~", as.name(nm), rhs[[2L]]), env = environment(rhs))
  args <- c(list(f, data = d), list(...), list(components = comps))
  if (!is.null(sel)) args$subset <- sel
  kd <- do.call(kinData, args)
  kd$Y[] <- NA_real_
  # the call of do.call() holds the data themselves; the workers of the
  # per-trait route need no copy of them
  kd$call <- NULL
  kd
}

# The design for fits of traits whose offset is taken off already.
scan_plain <- function(kd) {
  kd$offset <- NULL
  kd
}

# The design with the trait y (values in the rows of the design).
scan_trait_data <- function(kd, y, name) {
  kd$Y <- matrix(as.double(y), ncol = 1L, dimnames = list(NULL, name))
  kd$traits <- name
  kd
}

# Why a trait cannot be fitted, in the words of kinData()'s checks; NULL if
# they pass.
trait_refusal <- function(kd, y, name)
  tryCatch({ check_traits(scan_trait_data(scan_plain(kd), y, name)); NULL },
           error = conditionMessage)

# The pack of the design with the values of the trait of `kt` (as
# pack_data() would make it), from the pack `pk` of another trait with the
# same observed values: the groups, kernels and rotations are the same, only
# the values change.
pack_with_trait <- function(pk, kt) {
  y <- kt$Y[, 1L]
  pk$groups <- lapply(pk$groups, function(g) {
    if (is.null(g$rotation)) {
      rows <- rep(kt$start[g$cluster] - 1L, each = length(g$person)) + g$person
      g$y <- matrix(y[rows], length(g$person), length(g$cluster))
    } else {
      rows <- kt$start[g$cluster[1L]] - 1L + g$rotation$person
      g$y <- matrix(crossprod(g$rotation$vectors, y[rows]), 1L)
    }
    g
  })
  pk$traits <- kt$traits
  pk
}

# Traits fitted one by one as kinFit() fits them, on the design `kd` (rows
# of the design x traits): the route of designs the fast one does not take,
# with the same table.  The traits are taken by their pattern of observed
# values, and each pattern is packed once (for a relationship matrix over
# everybody the pack is its eigendecomposition).
scan_chunk_fits <- function(Y, kd, level, tests, control) {
  comps <- kd$components
  tab <- scan_rows(colnames(Y), colSums(!is.na(Y)), comps, kd$coefNames)
  nm <- c(kd$coefNames, comps)
  key <- apply(is.na(Y), 2L, function(m) paste(which(m), collapse = ","))
  pk <- NULL; pk_key <- NULL
  for (i in order(key)) {
    warn <- character(0)
    r <- tryCatch(withCallingHandlers({
      kt <- scan_trait_data(kd, Y[, i], colnames(Y)[i])
      kt$nobs <- check_traits(kt)
      if (identical(key[i], pk_key)) pk <- pack_with_trait(pk, kt)
      else {
        pk <- pack_data(kt, 1L, rotate = control$rotate)
        pk_key <- key[i]
      }
      fit <- function(fixed = NULL)
        warn_unconverged(fit_packed(pk, kt, fixed = fixed, control = control))
      f <- fit()
      h <- heritability(f, "A", level = level)
      tests_of <- lapply(setdiff(comps, "E"), function(c) {
        if (!tests) return(NULL)
        if (param_status(f)[[c]] == "at bound") return(0)
        f0 <- fit(stats::setNames(0, c))
        max(0, 2 * (f$loglik - f0$loglik))
      })
      list(f = f, h = h, lrt = stats::setNames(tests_of, setdiff(comps, "E")))
    }, warning = function(w) {
      warn <<- c(warn, conditionMessage(w))
      invokeRestart("muffleWarning")
    }), error = function(e) conditionMessage(e))
    if (is.character(r)) {
      tab$message[i] <- r
      next
    }
    f <- r$f
    se <- sqrt(pmax(diag(f$vcov), 0))
    tab$converged[i] <- f$converged
    tab$iterations[i] <- f$iterations
    tab$logLik[i] <- f$loglik
    for (k in seq_along(nm)) {
      tab[[nm[k]]][i] <- f$coefficients[[k]]
      tab[[paste0("se.", nm[k])]][i] <- se[[k]]
    }
    tab$bound[i] <- paste(nm[param_status(f) == "at bound"], collapse = ",")
    tab$h2[i] <- r$h$estimate; tab$h2.se[i] <- r$h$se
    tab$h2.lower[i] <- r$h$lower; tab$h2.upper[i] <- r$h$upper
    tab$h2.bound[i] <- r$h$atBound
    for (c in names(r$lrt)) if (!is.null(r$lrt[[c]])) {
      tab[[paste0("LRT.", c)]][i] <- r$lrt[[c]]
      tab[[paste0("p.", c)]][i] <- chibar_pvalue(r$lrt[[c]], 0, c(0.5, 0.5))
    }
    tab$message[i] <- paste(unique(warn), collapse = "; ")
  }
  tab
}

# ---------------------------------------------------------------------------
# One chunk of traits on the fast route: units, checks, statistics, the
# fits, the intervals and the tests; one row of the table per trait.
scan_chunk <- function(Y, design, level, tests, control) {
  N <- ncol(Y); p <- design$p; J <- design$J; P <- p + J
  comps <- design$components
  inf <- colSums(is.infinite(Y)) > 0
  Y[is.infinite(Y)] <- NA
  n <- colSums(!is.na(Y))
  # the units of each trait, as the fitter chooses them (pack_scales()):
  # st, the power of two nearest the standard deviation, is found after a
  # first division by a power of two of the size of the values (the mean
  # absolute value; pack_scales() takes the largest, which gives the same
  # st but for rounding, and powers of two change nothing else)
  a <- pow2(colMeans(abs(Y), na.rm = TRUE))
  Ya <- Y * rep(1 / a, each = nrow(Y))
  mu <- colSums(Ya, na.rm = TRUE) / pmax(n, 1)
  s2 <- colSums((Ya - rep(mu, each = nrow(Y)))^2, na.rm = TRUE)
  st <- a * pow2(sqrt(s2 / pmax(n - 1, 1)))
  groups <- scan_stats(design, Y, st)
  # least-squares start (start_values_pack()) and the checks it allows
  XtX <- array(0, c(N, p, p)); Xty <- matrix(0, N, p); yy <- numeric(N)
  for (gr in groups) for (i in seq_len(gr$m)) {
    XtX <- XtX + array(gr$Sxx[, , , i, i], c(N, p, p))
    Xty <- Xty + matrix(gr$Txy[, , i, i], N, p)
    yy <- yy + gr$Syy[, i, i]
  }
  dx <- sqrt(pmax(vapply(seq_len(p), function(k) XtX[, k, k], numeric(N)), 0))
  dx <- matrix(dx, N, p); dx[!(dx > 0)] <- 1
  Xs <- XtX
  for (i in seq_len(p)) for (j in seq_len(p)) Xs[, i, j] <- XtX[, i, j] / (dx[, i] * dx[, j])
  chx <- vchol(Xs)
  rank_ok <- chx$ok & do.call(pmin, lapply(seq_len(p), function(k) chx$L[, k, k])) > 1e-7
  beta0 <- matrix(0, N, p)
  if (any(rank_ok))
    beta0[rank_ok, ] <- vchol_solve(chx$L[rank_ok, , , drop = FALSE],
                                    Xty[rank_ok, , drop = FALSE] / dx[rank_ok, , drop = FALSE]) /
      dx[rank_ok, , drop = FALSE]
  rss <- yy - rowSums(beta0 * Xty)
  ok <- !inf & n > 0 & s2 > 0 & rank_ok & rss > 1e-12 * yy
  tab <- scan_rows(colnames(Y), n, comps, design$coefNames)
  tab$message[!ok] <- "precheck"
  idx <- which(ok)
  if (!length(idx)) return(tab)
  stats <- scan_rotate(groups, p, J)
  R0 <- rss[idx] / n[idx]
  R0[!(R0 > 0)] <- 1
  start <- cbind(beta0[idx, , drop = FALSE], matrix(R0 / J, length(idx), J))
  fn <- function(psi, what, rows)
    scan_eval(stats, psi[, seq_len(p), drop = FALSE], psi[, p + seq_len(J), drop = FALSE],
              what, idx[rows], p, J)
  lower <- c(rep(-Inf, p), rep(0, J)); upper <- rep(Inf, P)
  fit <- scan_newton(start, fn, lower, upper, rep(TRUE, P), control)
  # units of the data: theta = D * (scaled theta)
  D <- cbind(st[idx] %o% (1 / design$xscale), matrix(st[idx]^2, length(idx), J))
  theta <- fit$psi * D
  held <- fit$held & matrix(c(rep(FALSE, p), rep(TRUE, J)), length(idx), P, byrow = TRUE)
  vc <- scan_vcov(fit$H, !held)
  V <- vc$V
  for (i in seq_len(P)) for (j in seq_len(P)) V[, i, j] <- vc$V[, i, j] * D[, i] * D[, j]
  se <- sqrt(pmax(vapply(seq_len(P), function(k) V[, k, k], numeric(length(idx))), 0))
  se <- matrix(se, length(idx), P)
  llshift <- -n[idx] * log(st[idx])
  iA <- match("A", comps); iE <- match("E", comps)
  sg <- theta[, p + seq_len(J), drop = FALSE]
  tot <- rowSums(sg)
  h2 <- sg[, iA] / tot
  # delta method over the free parameters (delta_se())
  gr <- matrix(0, length(idx), P)
  gr[, p + seq_len(J)] <- ((seq_len(J) == iA)[rep(seq_len(J), each = length(idx))] - h2) / tot
  gfree <- gr * !held
  small <- rsum(abs(gfree) > 1e-12 * do.call(pmax, unname(as.data.frame(abs(gr))))) == 0
  Vz <- V
  Vz[is.na(Vz)] <- 0
  h2se <- 0
  for (i in seq_len(P)) for (j in seq_len(P)) h2se <- h2se + gfree[, i] * gfree[, j] * Vz[, i, j]
  h2se <- sqrt(pmax(0, h2se))
  h2se[small | vc$singular] <- NA
  ci <- scan_profile(stats, fit, idx, h2, h2se, st, level, control, p, J, iA, iE)
  tab <- scan_fill(tab, idx, design, fit, theta, se, llshift, h2, h2se, ci, held, vc$singular)
  if (tests) {
    for (c in setdiff(comps, "E")) {
      jc <- match(c, comps)
      s0 <- start; s0[, p + jc] <- 0
      act <- rep(TRUE, P); act[p + jc] <- FALSE
      f0 <- scan_newton(s0, fn, lower, upper, act, control)
      # a component at 0 in the fit leaves the same maximum: no statistic
      stat <- ifelse(held[, p + jc], 0, pmax(0, 2 * (fit$value - f0$value)))
      tab[[paste0("LRT.", c)]][idx] <- stat
      tab[[paste0("p.", c)]][idx] <- vapply(stat, chibar_pvalue, 0, d = 0, w = c(0.5, 0.5))
      nc <- !f0$converged
      if (any(nc))
        tab$message[idx[nc]] <- paste0(tab$message[idx[nc]],
                                       ifelse(nzchar(tab$message[idx[nc]]), "; ", ""),
                                       sprintf("the fit with %s = 0 did not converge: %s", c,
                                               f0$message[nc]))
    }
  }
  # estimates beyond double precision in the units of the data (a trait
  # near 1e200): such a trait goes to kinFit() alone, which says so
  tab$message[idx[rsum(!is.finite(theta)) > 0]] <- "precheck"
  tab
}

# The empty table of traits: every estimate NA.
scan_rows <- function(traits, n, comps, coefNames) {
  na <- rep(NA_real_, length(traits))
  tab <- data.frame(trait = traits, nobs = as.integer(n), converged = FALSE,
                    iterations = NA_integer_, logLik = na, stringsAsFactors = FALSE)
  for (nm in c(coefNames, comps)) tab[[nm]] <- na
  for (nm in c(coefNames, comps)) tab[[paste0("se.", nm)]] <- na
  tab$bound <- ""
  tab$h2 <- na; tab$h2.se <- na; tab$h2.lower <- na; tab$h2.upper <- na
  tab$h2.bound <- ""
  for (c in setdiff(comps, "E")) {
    tab[[paste0("LRT.", c)]] <- na
    tab[[paste0("p.", c)]] <- na
  }
  tab$message <- ""
  tab
}

scan_fill <- function(tab, idx, design, fit, theta, se, llshift, h2, h2se, ci, held, singular) {
  nm <- c(design$coefNames, design$components)
  tab$converged[idx] <- fit$converged
  tab$iterations[idx] <- fit$iterations
  tab$logLik[idx] <- fit$value + llshift
  for (k in seq_along(nm)) {
    tab[[nm[k]]][idx] <- theta[, k]
    s <- se[, k]
    s[held[, k] | singular] <- NA
    tab[[paste0("se.", nm[k])]][idx] <- s
  }
  b <- character(length(idx))
  for (k in seq_along(nm))
    b <- ifelse(held[, k], ifelse(nzchar(b), paste0(b, ",", nm[k]), nm[k]), b)
  tab$bound[idx] <- b
  tab$h2[idx] <- h2; tab$h2.se[idx] <- h2se
  tab$h2.lower[idx] <- ci$lower; tab$h2.upper[idx] <- ci$upper
  tab$h2.bound[idx] <- bound_side(cbind(ci$lb, ci$ub))
  msg <- ifelse(fit$converged, "", paste("the fit did not converge:", fit$message))
  msg[singular & fit$converged] <- paste("the information matrix at the estimates is singular;",
                                         "standard errors are not available")
  msg[nzchar(ci$note) & !nzchar(msg)] <- ci$note[nzchar(ci$note) & !nzchar(msg)]
  tab$message[idx] <- msg
  tab
}

# ---------------------------------------------------------------------------
# Methods

#' @export
print.kinScan <- function(x, digits = max(3L, getOption("digits") - 3L), n = 6L, ...) {
  tab <- x$table
  ok <- !is.na(tab$logLik)
  cat(sprintf("Scan of %d trait%s, model %s (%s): %d fitted, %d converged, %d not fitted\n",
              nrow(tab), plural(nrow(tab)), paste(x$components, collapse = ""),
              paste(x$route, collapse = ", "), sum(ok), sum(tab$converged), sum(!ok)))
  cols <- intersect(c("trait", x$components, "h2", "h2.lower", "h2.upper",
                      paste0("p.", setdiff(x$components, "E"))), names(tab))
  print(utils::head(tab[cols], n), digits = digits, row.names = FALSE)
  if (nrow(tab) > n) cat(sprintf("... %d more rows; as.data.frame() gives the table\n",
                                 nrow(tab) - n))
  cat(sprintf("h2: %g%% profile-likelihood intervals\n", 100 * x$level))
  invisible(x)
}

#' @export
summary.kinScan <- function(object, ...) structure(object, class = c("summary.kinScan", "kinScan"))

#' @export
print.summary.kinScan <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  tab <- x$table
  ok <- !is.na(tab$logLik)
  cat(sprintf("Scan of %d trait%s over one design: model %s\n", nrow(tab), plural(nrow(tab)),
              paste(x$components, collapse = "")))
  cat(sprintf("Route: %s; %d worker%s; %.3g s\n", paste(x$route, collapse = ", "), x$workers,
              plural(x$workers), x$time))
  cat(sprintf("Fitted: %d; converged: %d; not fitted: %d\n", sum(ok), sum(tab$converged),
              sum(!ok)))
  cat("Interval of h2:", x$interval, "\n")
  if (any(ok)) {
    cat("\nEstimates over the fitted traits (quartiles):\n")
    cols <- c(x$components, "h2", "h2.lower", "h2.upper")
    q <- t(vapply(cols, function(cc) stats::quantile(tab[[cc]][ok], c(0, 0.25, 0.5, 0.75, 1),
                                                    na.rm = TRUE), numeric(5)))
    print(q, digits = digits)
    for (c in setdiff(x$components, "E")) {
      pc <- tab[[paste0("p.", c)]]
      if (is.null(pc) || all(is.na(pc))) next
      cat(sprintf("LR test of %s = 0 (50:50 mixture of chi-square(0) and chi-square(1)): p < 0.05 for %d, p < 5e-8 for %d\n",
                  c, sum(pc < 0.05, na.rm = TRUE), sum(pc < 5e-8, na.rm = TRUE)))
    }
    nb <- table(unlist(strsplit(tab$bound[ok & nzchar(tab$bound)], ",")))
    if (length(nb)) cat("At the bound 0:", paste0(names(nb), " (", nb, ")", collapse = ", "), "\n")
  }
  msg <- tab$message[nzchar(tab$message)]
  if (length(msg)) {
    cat("\nMessages:\n")
    m <- table(msg)
    for (i in seq_along(m)) cat(sprintf("  %d trait%s: %s\n", m[[i]], plural(m[[i]]), names(m)[i]))
  }
  invisible(x)
}

#' @export
as.data.frame.kinScan <- function(x, row.names = NULL, optional = FALSE, ...) {
  tab <- x$table
  if (!is.null(row.names)) rownames(tab) <- row.names
  tab
}
