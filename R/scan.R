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
# four components) are fitted trait by trait with kinFit().  The traits go
# in chunks over the user's future plan (future.R).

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
#' each trait.  Other designs are fitted trait by trait with
#' \code{kinFit()} itself.  The \code{route} element of the result says
#' which was used.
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

# Traits fitted one by one with kinFit() on the design `kd` (rows of the
# design x traits): the route of designs the fast one does not take, with
# the same table.
scan_chunk_fits <- function(Y, kd, level, tests, control) {
  comps <- kd$components
  tab <- scan_rows(colnames(Y), colSums(!is.na(Y)), comps, kd$coefNames)
  nm <- c(kd$coefNames, comps)
  for (i in seq_len(ncol(Y))) {
    warn <- character(0)
    r <- tryCatch(withCallingHandlers({
      kt <- scan_trait_data(kd, Y[, i], colnames(Y)[i])
      kt$nobs <- check_traits(kt)
      f <- kinFit(kt, control = control)
      h <- heritability(f, "A", level = level)
      tests_of <- lapply(setdiff(comps, "E"), function(c) {
        if (!tests) return(NULL)
        if (param_status(f)[[c]] == "at bound") return(0)
        f0 <- kinFit(kt, fixed = stats::setNames(0, c), control = control)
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
# The design of the fast route: for each kernel class (after merging equal
# ones, as the packing does) its clusters' rows, the kernels and the
# covariates of each position within the cluster.
scan_design <- function(kd) {
  kc <- shared_classes(kd)
  size <- diff(kd$start)
  key <- paste(kc, size)
  cls <- split(seq_along(kc), factor(key, unique(key)))
  X <- kd$X
  p <- ncol(X)
  classes <- lapply(cls, function(k) {
    m <- size[k[1L]]
    rows <- matrix(rep(kd$start[k] - 1L, m) + rep(seq_len(m), each = length(k)), length(k), m)
    Xa <- lapply(seq_len(m), function(a) X[rows[, a], , drop = FALSE])
    list(rows = rows, m = m, kern = lapply(unname(kd$kernels[[kc[k[1L]]]]), unname), X = Xa)
  })
  xmax <- apply(abs(X), 2L, max)
  b <- pow2(xmax)
  xs <- colSums(sweep(X, 2L, b, `/`)^2)
  list(classes = unname(classes), p = p, J = length(kd$components),
       components = kd$components, coefNames = kd$coefNames,
       xscale = b * pow2(sqrt(xs / max(nrow(X), 1))))
}

# Sufficient statistics of the traits `Y` (rows of the design x traits) in
# the groups of clusters of one class with one pattern of observed members,
# in the units `st` (per trait) and design$xscale.  Per group: the kernels
# over the observed members, cnt (clusters per trait), Syy (N x m x m),
# Txy (N x p x m x m: sum_i x_ia y_ib) and Sxx (N x p x p x m x m: sum_i
# x_ia x_ib').
scan_stats <- function(design, Y, st) {
  N <- ncol(Y); p <- design$p
  iy <- 1 / st
  # the sums are quadratic and linear in y: in the units st they are the
  # sums of the raw values times 1/st^2 and 1/st (exactly, st being powers
  # of two), unless the raw values are so large or small that their squares
  # leave double precision, which a division first avoids
  pre <- any(st > 2^200 | st < 2^-200)
  if (pre) Y <- Y * rep(iy, each = nrow(Y))
  sy <- if (pre) 1 else iy
  groups <- list()
  for (cl in design$classes) {
    m <- cl$m
    Ya <- lapply(seq_len(m), function(a) Y[cl$rows[, a], , drop = FALSE])
    Oa <- lapply(Ya, function(v) !is.na(v))
    code <- Oa[[1L]] * 1L
    for (a in seq_len(m)[-1L]) code <- code + Oa[[a]] * 2L^(a - 1L)
    for (a in seq_len(m)) Ya[[a]][!Oa[[a]]] <- 0
    Xa <- lapply(cl$X, function(x) sweep(x, 2L, design$xscale, `/`))
    for (o in sort(unique(as.vector(code[code > 0L])))) {
      pos <- which(bitwAnd(as.integer(o), 2L^(seq_len(m) - 1L)) > 0)
      mo <- length(pos)
      P <- code == o
      g <- list(kern = lapply(cl$kern, function(K) K[pos, pos, drop = FALSE]),
                cnt = colSums(P), m = mo,
                Syy = array(0, c(N, mo, mo)), Txy = array(0, c(N, p, mo, mo)),
                Sxx = array(0, c(N, p, p, mo, mo)))
      PY <- lapply(pos, function(a) P * Ya[[a]])
      Pd <- NULL
      for (i in seq_len(mo)) for (j in seq_len(mo)) {
        a <- pos[i]; b <- pos[j]
        if (j >= i) {
          g$Syy[, i, j] <- colSums(PY[[i]] * Ya[[b]]) * (sy * sy)
          g$Syy[, j, i] <- g$Syy[, i, j]
          xx <- Xa[[a]][, rep(seq_len(p), p), drop = FALSE] *
            Xa[[b]][, rep(seq_len(p), each = p), drop = FALSE]
          if (is.null(Pd)) Pd <- P * 1
          s <- array(t(crossprod(xx, Pd)), c(N, p, p))
          g$Sxx[, , , i, j] <- s
          g$Sxx[, , , j, i] <- aperm(s, c(1L, 3L, 2L))
        }
        g$Txy[, , i, j] <- t(crossprod(Xa[[a]], PY[[j]])) * sy
      }
      groups[[length(groups) + 1L]] <- g
    }
  }
  groups
}

# ---------------------------------------------------------------------------
# Small matrices of many traits at once: N x n x n arrays, one matrix per
# trait, worked on element by element with vector operations across traits.

# Cholesky factors (lower) and whether each matrix is positive definite.
vchol <- function(M) {
  n <- dim(M)[2L]
  L <- array(0, dim(M))
  ok <- rep(TRUE, dim(M)[1L])
  for (j in seq_len(n)) {
    d <- M[, j, j]
    for (k in seq_len(j - 1L)) d <- d - L[, j, k]^2
    ok <- ok & is.finite(d) & d > 0
    d <- sqrt(pmax(d, 0))
    L[, j, j] <- d
    for (i in seq_len(n - j) + j) {
      s <- M[, i, j]
      for (k in seq_len(j - 1L)) s <- s - L[, i, k] * L[, j, k]
      L[, i, j] <- s / d
    }
  }
  list(L = L, ok = ok)
}

# Solves L L' x = b for N right-hand sides b (N x n).
vchol_solve <- function(L, b) {
  n <- dim(L)[2L]
  z <- b
  for (i in seq_len(n)) {
    s <- z[, i]
    for (k in seq_len(i - 1L)) s <- s - L[, i, k] * z[, k]
    z[, i] <- s / L[, i, i]
  }
  for (i in rev(seq_len(n))) {
    s <- z[, i]
    for (k in seq_len(n - i) + i) s <- s - L[, k, i] * z[, k]
    z[, i] <- s / L[, i, i]
  }
  z
}

# The inverse from the Cholesky factor.
vchol_inverse <- function(L) {
  n <- dim(L)[2L]; N <- dim(L)[1L]
  W <- array(0, dim(L))
  for (j in seq_len(n)) {
    e <- matrix(0, N, n); e[, j] <- 1
    W[, , j] <- vchol_solve(L, e)
  }
  W
}

vmul <- function(A, B) {
  n <- dim(A)[2L]
  C <- array(0, dim(A))
  for (i in seq_len(n)) for (j in seq_len(n)) {
    s <- 0
    for (k in seq_len(n)) s <- s + A[, i, k] * B[, k, j]
    C[, i, j] <- s
  }
  C
}

# A %*% K for a constant n x n matrix K.
vmul_const <- function(A, K) {
  n <- dim(A)[2L]
  C <- array(0, dim(A))
  for (i in seq_len(n)) for (j in seq_len(n)) {
    s <- 0
    for (k in seq_len(n)) if (K[k, j] != 0) s <- s + A[, i, k] * K[k, j]
    C[, i, j] <- s
  }
  C
}

# tr(A B) per trait.
vtrace <- function(A, B) {
  n <- dim(A)[2L]
  s <- 0
  for (i in seq_len(n)) for (k in seq_len(n)) s <- s + A[, i, k] * B[, k, i]
  s
}

vdiag_sum <- function(A) {
  s <- 0
  for (i in seq_len(dim(A)[2L])) s <- s + A[, i, i]
  s
}

# ---------------------------------------------------------------------------
# The log-likelihood of every trait (rows of beta, N x p, and sigma, N x J,
# in the rescaled units), with the gradient (N x P) and Hessian (N x P x P)
# in theta = (beta, sigma) for what >= 1 and 2.  -Inf where a group's
# covariance is not positive definite.  `rows`: the traits of the groups'
# statistics that these rows are.
scan_eval <- function(stats, beta, sigma, what, rows, p, J) {
  r <- scan_eval_groups(stats$groups, beta, sigma, what, rows, p, J)
  if (is.null(stats$scalar)) return(r)
  s <- scan_eval_scalar(stats$scalar, beta, sigma, what, rows, p, J)
  r$value <- r$value + s$value
  if (what >= 1L) r$g <- r$g + s$g
  if (what >= 2L) r$H <- r$H + s$H
  r$singular <- r$singular | s$singular
  r$value[r$singular] <- -Inf
  r
}

# Groups whose kernels one orthogonal U diagonalises (every group of one
# value; a twin pair, whose kernels have equal diagonals) are, after the
# rotation U'y, independent values with variances lambda_e = sum_j sigma_j
# d_je linear in sigma.  All of them together are one block: D (E x J),
# the counts, sum (u_e'y)^2, sum X'u_e u_e'y and sum X'u_e u_e'X per trait,
# as N x E matrices, and the likelihood of all traits takes a few matrix
# operations.  The other groups stay as they are.
scan_rotate <- function(groups, p, J) {
  keep <- list(); sc <- list()
  for (gr in groups) {
    m <- gr$m
    U <- if (m == 1L) matrix(1) else {
      M <- Reduce(`+`, Map(function(K, w) w * K, gr$kern, sqrt(seq_len(J) + 1)))
      eigen(M, symmetric = TRUE)$vectors
    }
    d <- vapply(gr$kern, function(K) {
      R <- crossprod(U, K %*% U)
      off <- R; diag(off) <- 0
      if (max(abs(off)) > 1e-12 * max(abs(K), 1)) rep(NA_real_, m) else diag(R)
    }, numeric(m))
    d <- matrix(d, m, J)
    if (anyNA(d)) { keep[[length(keep) + 1L]] <- gr; next }
    for (e in seq_len(m)) {
      w <- outer(U[, e], U[, e])
      N <- length(gr$cnt)
      syy <- 0; txy <- matrix(0, N, p); sxx <- array(0, c(N, p, p))
      for (a in seq_len(m)) for (b in seq_len(m)) {
        syy <- syy + w[a, b] * gr$Syy[, a, b]
        txy <- txy + w[a, b] * matrix(gr$Txy[, , a, b], N, p)
        sxx <- sxx + w[a, b] * array(gr$Sxx[, , , a, b], c(N, p, p))
      }
      sc[[length(sc) + 1L]] <- list(d = d[e, ], cnt = gr$cnt, syy = syy, txy = txy, sxx = sxx)
    }
  }
  scalar <- if (length(sc)) {
    E <- length(sc)
    list(D = t(vapply(sc, `[[`, numeric(J), "d")),
         cnt = vapply(sc, `[[`, numeric(length(sc[[1L]]$cnt)), "cnt"),
         syy = vapply(sc, `[[`, numeric(length(sc[[1L]]$cnt)), "syy"),
         txy = lapply(seq_len(p), function(k) vapply(sc, function(x) x$txy[, k], sc[[1L]]$cnt)),
         sxx = lapply(seq_len(p * p), function(kl) {
           k <- (kl - 1L) %% p + 1L; l <- (kl - 1L) %/% p + 1L
           vapply(sc, function(x) x$sxx[, k, l], sc[[1L]]$cnt)
         }))
  }
  if (!is.null(scalar)) {
    # N x E matrices also for one trait or one value
    n <- length(sc[[1L]]$cnt); E <- length(sc)
    for (nm in c("cnt", "syy")) scalar[[nm]] <- matrix(scalar[[nm]], n, E)
    scalar$txy <- lapply(scalar$txy, matrix, n, E)
    scalar$sxx <- lapply(scalar$sxx, matrix, n, E)
    scalar$DD <- t(vapply(seq_len(E), function(e) as.vector(outer(scalar$D[e, ], scalar$D[e, ])),
                          numeric(J * J)))
    scalar$D <- matrix(scalar$D, E, J)
    scalar$DD <- matrix(scalar$DD, E, J * J)
  }
  list(groups = keep, scalar = scalar)
}

# The block of rotated values (scan_rotate()) for the traits `rows`.
# Row sums without the checks of rowSums() (called thousands of times on
# plain matrices).
rsum <- function(M) .rowSums(M, nrow(M), ncol(M))

scan_eval_scalar <- function(sc, beta, sigma, what, rows, p, J) {
  n <- length(rows)
  cnt <- sc$cnt[rows, , drop = FALSE]
  lam <- sigma %*% t(sc$D)
  use <- cnt > 0
  bad <- rsum(use & !(lam > 0)) > 0
  lam[!use | !(lam > 0)] <- 1
  il <- 1 / lam
  txy <- lapply(sc$txy, function(M) M[rows, , drop = FALSE])
  sxx <- lapply(sc$sxx, function(M) M[rows, , drop = FALSE])
  # residual sums per value: Srr = Syy - 2 b'T + b'Sxx b, R_k = T_k - (Sxx b)_k
  R <- txy
  srr <- sc$syy[rows, , drop = FALSE]
  for (k in seq_len(p)) {
    for (l in seq_len(p)) R[[k]] <- R[[k]] - sxx[[(l - 1L) * p + k]] * beta[, l]
    srr <- srr - beta[, k] * (txy[[k]] + R[[k]])
  }
  value <- -0.5 * rsum(cnt * (log(lam) + log(2 * pi)) + srr * il)
  out <- list(value = value, singular = bad)
  if (what < 1L) return(out)
  il2 <- il * il
  g <- matrix(0, n, p + J)
  for (k in seq_len(p)) g[, k] <- rsum(R[[k]] * il)
  g[, p + seq_len(J)] <- -0.5 * ((cnt * il - srr * il2) %*% sc$D)
  out$g <- g
  if (what < 2L) return(out)
  H <- array(0, c(n, p + J, p + J))
  for (k in seq_len(p)) {
    for (l in seq_len(p)) H[, k, l] <- -rsum(sxx[[(l - 1L) * p + k]] * il)
    hb <- -((R[[k]] * il2) %*% sc$D)
    H[, k, p + seq_len(J)] <- hb
    H[, p + seq_len(J), k] <- hb
  }
  w <- 0.5 * cnt * il2 - srr * il2 * il
  H[, p + seq_len(J), p + seq_len(J)] <- array(w %*% sc$DD, c(n, J, J))
  out$H <- H
  out
}

scan_eval_groups <- function(groups, beta, sigma, what, rows, p, J) {
  N <- length(rows)
  P <- p + J
  ll <- numeric(N)
  bad <- logical(N)
  g <- if (what >= 1L) matrix(0, N, P)
  H <- if (what >= 2L) array(0, c(N, P, P))
  ib <- seq_len(p); is <- p + seq_len(J)
  for (gr in groups) {
    cnt <- gr$cnt[rows]
    use <- cnt > 0
    if (!any(use)) next
    m <- gr$m
    V <- array(0, c(N, m, m))
    for (j in seq_len(J)) {
      K <- gr$kern[[j]]
      for (a in seq_len(m)) for (b in seq_len(m)) if (K[a, b] != 0)
        V[, a, b] <- V[, a, b] + sigma[, j] * K[a, b]
    }
    ch <- vchol(V)
    bad <- bad | (use & !ch$ok)
    ld <- 0
    for (a in seq_len(m)) ld <- ld + 2 * log(ifelse(ch$ok, ch$L[, a, a], 1))
    W <- vchol_inverse(ifelse_array(ch$ok, ch$L))
    Syy <- gr$Syy[rows, , , drop = FALSE]
    Txy <- gr$Txy[rows, , , , drop = FALSE]
    Sxx <- gr$Sxx[rows, , , , , drop = FALSE]
    # residual cross-products: Srr[a, b] = sum_i r_ia r_ib; Rxy[a, b] =
    # sum_i x_ia r_ib
    Srr <- array(0, c(N, m, m))
    Rxy <- array(0, c(N, p, m, m))
    for (a in seq_len(m)) for (b in seq_len(m)) {
      Sab <- array(Sxx[, , , a, b], c(N, p, p))
      xb <- matrix(0, N, p)
      for (k in ib) xb[, k] <- rowSums(matrix(Sab[, k, ], N, p) * beta)
      Rxy[, , a, b] <- matrix(Txy[, , a, b], N, p) - xb
      Srr[, a, b] <- Syy[, a, b] - rowSums(beta * matrix(Txy[, , a, b], N, p)) -
        rowSums(beta * matrix(Txy[, , b, a], N, p)) + rowSums(beta * xb)
    }
    lg <- -0.5 * (cnt * ld + vtrace(W, Srr) + cnt * m * log(2 * pi))
    ll <- ll + ifelse(use, lg, 0)
    if (what < 1L) next
    w <- as.numeric(use & ch$ok)
    WK <- lapply(gr$kern, function(K) vmul_const(W, K))
    WS <- vmul(W, Srr)
    for (a in seq_len(m)) for (b in seq_len(m))
      g[, ib] <- g[, ib] + w * W[, a, b] * matrix(Rxy[, , a, b], N, p)
    for (j in seq_len(J))
      g[, p + j] <- g[, p + j] - 0.5 * w * (cnt * vdiag_sum(WK[[j]]) - vtrace(WK[[j]], WS))
    if (what < 2L) next
    for (a in seq_len(m)) for (b in seq_len(m)) {
      Sab <- array(Sxx[, , , a, b], c(N, p, p))
      H[, ib, ib] <- H[, ib, ib, drop = FALSE] - w * W[, a, b] * Sab
    }
    for (j in seq_len(J)) {
      Bj <- vmul(WK[[j]], W)
      hb <- matrix(0, N, p)
      for (a in seq_len(m)) for (b in seq_len(m))
        hb <- hb + Bj[, a, b] * matrix(Rxy[, , a, b], N, p)
      H[, ib, p + j] <- H[, ib, p + j] - w * hb
      H[, p + j, ib] <- H[, ib, p + j]
      for (k in seq_len(j)) {
        M <- vmul(WK[[j]], WK[[k]])
        h <- w * (0.5 * cnt * vdiag_sum(M) - vtrace(M, WS))
        H[, p + j, p + k] <- H[, p + j, p + k] + h
        if (k != j) H[, p + k, p + j] <- H[, p + j, p + k]
      }
    }
  }
  ll[bad] <- -Inf
  list(value = ll, g = g, H = H, singular = bad)
}

# Factors of the traits whose matrix is not positive definite replaced by
# the identity, so that the inverse is finite (their values are not used).
ifelse_array <- function(ok, L) {
  if (all(ok)) return(L)
  n <- dim(L)[2L]
  L[!ok, , ] <- 0
  for (a in seq_len(n)) L[!ok, a, a] <- 1
  L
}

# ---------------------------------------------------------------------------
# The Newton core of the fitter (newton.R) run on many traits at once: for
# each trait the same held set, step, halvings, acceptance and stopping rule
# as newton_core(), traits leaving the loop as they finish.  fn(psi, what,
# rows) evaluates the rows `rows` of the problems at psi (length(rows) x P).

scan_newton <- function(psi, fn, lower, upper, active, control) {
  N <- nrow(psi); P <- ncol(psi)
  full <- function(b) if (is.matrix(b)) b else matrix(b, N, P, byrow = TRUE)
  lower <- full(lower); upper <- full(upper); active <- full(active)
  psi <- pmin(pmax(psi, lower), upper)
  cur <- fn(psi, 2L, seq_len(N))
  value <- cur$value; g <- cur$g; H <- cur$H
  held <- matrix(FALSE, N, P)
  it <- integer(N); converged <- logical(N); gain <- rep(NA_real_, N)
  message <- character(N)
  message[!is.finite(value)] <- paste("the log-likelihood cannot be evaluated at the starting",
                                      "values (a cluster covariance matrix is not positive definite)")
  run <- which(is.finite(value))
  while (length(run)) {
    gg <- g[run, , drop = FALSE]
    HH <- H[run, , , drop = FALSE]
    nf <- rsum(!is.finite(gg)) > 0 | rsum(matrix(!is.finite(HH), length(run))) > 0
    if (any(nf)) {
      message[run[nf]] <- paste("the derivatives are not finite at iteration", it[run[nf]])
      run <- run[!nf]; gg <- gg[!nf, , drop = FALSE]; HH <- HH[!nf, , , drop = FALSE]
      if (!length(run)) break
    }
    pr <- psi[run, , drop = FALSE]
    hd <- !active[run, , drop = FALSE] | (pr <= lower[run, , drop = FALSE] & gg <= 0) |
      (pr >= upper[run, , drop = FALSE] & gg >= 0)
    held[run, ] <- hd
    step <- scan_step(gg, HH, hd)
    gn <- rsum(gg * step) / 2
    gain[run] <- gn
    done <- gn < control$tol
    converged[run[done]] <- TRUE
    message[run[done]] <- sprintf("predicted gain %.2g < tol %.2g", gn[done], control$tol)
    lim <- !done & it[run] >= control$maxit
    message[run[lim]] <- sprintf("iteration limit %d reached (predicted gain %.2g)",
                                 control$maxit, gn[lim])
    keep <- !done & !lim
    run <- run[keep]; step <- step[keep, , drop = FALSE]; hd <- hd[keep, , drop = FALSE]
    gn <- gn[keep]
    if (!length(run)) break
    it[run] <- it[run] + 1L
    # step halving, all traits of the loop at the same halving at once
    pend <- seq_along(run)
    t <- 1
    again <- logical(length(run))
    for (h in 0:control$maxHalving) {
      rr <- run[pend]
      p0 <- psi[rr, , drop = FALSE]
      cand <- pmin(pmax(p0 + t * step[pend, , drop = FALSE], lower[rr, , drop = FALSE]),
                   upper[rr, , drop = FALSE])
      cand[hd[pend, , drop = FALSE]] <- p0[hd[pend, , drop = FALSE]]
      fc <- fn(cand, if (h == 0L) 2L else 0L, rr)
      ok <- is.finite(fc$value) &
        fc$value >= value[rr] + 1e-4 * pmax(0, rsum(g[rr, , drop = FALSE] * (cand - p0)))
      if (any(ok)) {
        a <- rr[ok]
        psi[a, ] <- cand[ok, , drop = FALSE]
        value[a] <- fc$value[ok]
        if (h == 0L) {
          g[a, ] <- fc$g[ok, , drop = FALSE]
          H[a, , ] <- fc$H[ok, , , drop = FALSE]
        } else again[pend[ok]] <- TRUE
      }
      pend <- pend[!ok]
      if (!length(pend)) break
      t <- t / 2
    }
    if (length(pend)) {
      # a predicted gain within the rounding of the log-likelihood cannot
      # be realised: the point is as good as double precision allows
      f <- run[pend]
      tiny <- gn[pend] < 1e3 * .Machine$double.eps * pmax(1, abs(value[f]))
      converged[f[tiny]] <- TRUE
      message[f[tiny]] <- sprintf("predicted gain %.2g at the rounding of the log-likelihood",
                                  gn[pend][tiny])
      message[f[!tiny]] <- sprintf("no increase after %d step halvings (predicted gain %.2g)",
                                   control$maxHalving, gn[pend][!tiny])
      run <- run[-pend]; again <- again[-pend]
    }
    if (any(again)) {
      a <- run[again]
      r2 <- fn(psi[a, , drop = FALSE], 2L, a)
      g[a, ] <- r2$g; H[a, , ] <- r2$H
    }
  }
  list(psi = psi, value = value, g = g, H = H, held = held, iterations = it,
       converged = converged, message = message, gain = gain)
}

# The Newton steps of many traits: ascent_step() (newton.R) on the free
# parameters of each, by one Cholesky factorisation of the equilibrated
# -H across traits, with the held parameters' rows and columns set to the
# identity (they decouple and get no step).  Traits whose -H is not
# positive definite enough take ascent_step() itself.
scan_step <- function(g, H, held) {
  N <- nrow(g); P <- ncol(g)
  M <- -(H + aperm(H, c(1L, 3L, 2L))) / 2
  gs <- g
  gs[held] <- 0
  for (k in seq_len(P)) {
    hk <- held[, k]
    M[hk, k, ] <- 0; M[hk, , k] <- 0; M[hk, k, k] <- 1
  }
  d <- matrix(0, N, P)
  for (k in seq_len(P)) d[, k] <- sqrt(abs(M[, k, k]))
  d[!(d > 0)] <- 1
  Ms <- M
  for (i in seq_len(P)) for (j in seq_len(P)) Ms[, i, j] <- M[, i, j] / (d[, i] * d[, j])
  ch <- vchol(Ms)
  dmin <- do.call(pmin, lapply(seq_len(P), function(k) ch$L[, k, k]))
  good <- ch$ok & dmin^2 > 1e-14
  step <- matrix(0, N, P)
  if (any(good))
    step[good, ] <- vchol_solve(ch$L[good, , , drop = FALSE], gs[good, , drop = FALSE] /
                                  d[good, , drop = FALSE]) / d[good, , drop = FALSE]
  for (i in which(!good)) {
    free <- !held[i, ]
    if (any(free)) step[i, free] <- ascent_step(g[i, free], matrix(H[i, free, free], sum(free)))
  }
  step[held] <- 0
  step
}

# The covariance of the estimates of each trait over its free parameters
# (N x P x P, NA elsewhere): information_inverse() (newton.R) across traits.
# NA throughout where the information is singular.
scan_vcov <- function(H, free) {
  N <- dim(H)[1L]; P <- dim(H)[2L]
  I <- -(H + aperm(H, c(1L, 3L, 2L))) / 2
  for (k in seq_len(P)) {
    fk <- !free[, k]
    I[fk, k, ] <- 0; I[fk, , k] <- 0; I[fk, k, k] <- 1
  }
  dg <- vapply(seq_len(P), function(k) I[, k, k], numeric(N))
  dg <- matrix(dg, N, P)
  okd <- rowSums(!(is.finite(dg) & dg > 0)) == 0
  d <- sqrt(abs(dg)); d[!(d > 0)] <- 1
  Is <- I
  for (i in seq_len(P)) for (j in seq_len(P)) Is[, i, j] <- I[, i, j] / (d[, i] * d[, j])
  ch <- vchol(Is)
  dmin <- do.call(pmin, lapply(seq_len(P), function(k) ch$L[, k, k]))
  ok <- okd & ch$ok & dmin^2 >= 1e-14
  V <- array(NA_real_, c(N, P, P))
  if (any(ok)) {
    Vi <- vchol_inverse(ch$L[ok, , , drop = FALSE])
    for (i in seq_len(P)) for (j in seq_len(P))
      V[ok, i, j] <- Vi[, i, j] / (d[ok, i] * d[ok, j])
  }
  for (k in seq_len(P)) { V[!free[, k], k, ] <- NA; V[!free[, k], , k] <- NA }
  list(V = V, singular = !ok & rowSums(free) > 0)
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
# Profile-likelihood intervals of h2 for the traits `idx` of the fit: both
# ends of every trait as problems of their own, run together.  The
# log-likelihood with h2 held at v is maximised over the coefficients, the
# total variance and the split of the rest between the other component and
# E (as profile_map() writes a proportion: total x proportions, the rest by
# stick-breaking); each end is found by the secant steps of profile_end() on
# the signed root, to a tighter tolerance.
scan_profile <- function(stats, fit, idx, h2, h2se, st, level, control, p, J, iA, iE,
                         tol = 1e-6, maxit = 30L) {
  n <- length(idx)
  zcrit <- sqrt(stats::qchisq(level, 1))
  iO <- setdiff(seq_len(J), c(iA, iE))
  Q <- 1L + length(iO)                      # total, and the split of the rest
  # problems: the lower ends, then the upper ends
  tr <- rep(seq_len(n), 2L)
  dir <- rep(c(-1, 1), each = n)
  est <- h2[tr]
  bound <- ifelse(dir < 0, 0, 1)
  ll0 <- fit$value[tr]
  step <- ifelse(is.finite(h2se[tr]) & h2se[tr] > 0, zcrit * h2se[tr], 0.1)
  # psi = (beta, total, split) from the estimates (profile_inverse())
  sg <- fit$psi[tr, p + seq_len(J), drop = FALSE]
  psi <- cbind(fit$psi[tr, seq_len(p), drop = FALSE], rowSums(sg))
  if (length(iO)) {
    rest <- sg[, iO] + sg[, iE]
    psi <- cbind(psi, ifelse(rest > 0, pmin(1, sg[, iO] / rest), 0.5))
  }
  hv <- numeric(2L * n)
  phi <- function(ps, h) {
    tot <- ps[, p + 1L]
    s <- matrix(0, nrow(ps), J)
    s[, iA] <- tot * h
    if (length(iO)) {
      u <- ps[, p + 2L]
      s[, iO] <- tot * (1 - h) * u
      s[, iE] <- tot * (1 - h) * (1 - u)
    } else s[, iE] <- tot * (1 - h)
    s
  }
  fn <- function(ps, what, rows) {
    h <- hv[rows]
    r <- scan_eval(stats, ps[, seq_len(p), drop = FALSE], phi(ps, h), what, idx[tr[rows]], p, J)
    if (what < 1L) return(r)
    m <- nrow(ps)
    tot <- ps[, p + 1L]
    # Jacobian of the components in (total, split): m x J x Q
    Jm <- array(0, c(m, J, Q))
    Jm[, iA, 1L] <- h
    if (length(iO)) {
      u <- ps[, p + 2L]
      Jm[, iO, 1L] <- (1 - h) * u; Jm[, iE, 1L] <- (1 - h) * (1 - u)
      Jm[, iO, 2L] <- tot * (1 - h); Jm[, iE, 2L] <- -tot * (1 - h)
    } else Jm[, iE, 1L] <- 1 - h
    is <- p + seq_len(J); iq <- p + seq_len(Q)
    g <- matrix(0, m, p + Q)
    g[, seq_len(p)] <- r$g[, seq_len(p)]
    for (q in seq_len(Q)) g[, p + q] <- rowSums(r$g[, is, drop = FALSE] * Jm[, , q])
    out <- list(value = r$value, g = g)
    if (what >= 2L) {
      H <- array(0, c(m, p + Q, p + Q))
      H[, seq_len(p), seq_len(p)] <- r$H[, seq_len(p), seq_len(p)]
      for (q in seq_len(Q)) {
        hb <- 0
        for (j in seq_len(J)) hb <- hb + r$H[, seq_len(p), p + j] * Jm[, j, q]
        H[, seq_len(p), p + q] <- hb
        H[, p + q, seq_len(p)] <- hb
        for (q2 in seq_len(q)) {
          s <- 0
          for (j in seq_len(J)) for (k in seq_len(J))
            s <- s + Jm[, j, q] * r$H[, p + j, p + k] * Jm[, k, q2]
          H[, p + q, p + q2] <- s
          H[, p + q2, p + q] <- s
        }
      }
      # the split times the total is bilinear: d2 sigma / d total d split
      if (length(iO)) {
        cross <- (r$g[, p + iO] - r$g[, p + iE]) * (1 - h)
        H[, p + 1L, p + 2L] <- H[, p + 1L, p + 2L] + cross
        H[, p + 2L, p + 1L] <- H[, p + 2L, p + 1L] + cross
      }
      out$H <- H
    }
    out
  }
  lower <- c(rep(-Inf, p), 0, rep(0, Q - 1L)); upper <- c(rep(Inf, p), Inf, rep(1, Q - 1L))
  zeta <- function(ll, l0) ifelse(is.finite(ll), sqrt(pmax(0, 2 * (l0 - ll))), Inf)
  value <- rep(NA_real_, 2L * n); atb <- logical(2L * n); done <- logical(2L * n)
  note <- character(2L * n)
  # an estimate at the bound is its own end
  at <- is.finite(est) & dir * (bound - est) <= 0
  value[at] <- bound[at]; atb[at] <- TRUE; done[at] <- TRUE
  skip <- !is.finite(est)
  done[skip] <- TRUE
  v_in <- est; z_in <- rep(0, 2L * n); v_out <- z_out <- rep(NA_real_, 2L * n)
  pv1 <- pz1 <- rep(NA_real_, 2L * n); pv2 <- est; pz2 <- rep(0, 2L * n)
  v <- est + dir * step
  v <- ifelse(dir * (v - bound) > 0, bound, v)
  above <- rep(0, 2L * n)
  for (it in seq_len(maxit)) {
    act <- which(!done)
    if (!length(act)) break
    hv[act] <- v[act]
    res <- scan_newton(psi[act, , drop = FALSE], function(ps, what, rows) fn(ps, what, act[rows]),
                       lower, upper, rep(TRUE, p + Q), control)
    ll <- res$value
    fin <- is.finite(ll)
    psi[act[fin], ] <- res$psi[fin, , drop = FALSE]
    above[act] <- pmax(above[act], ifelse(fin, ll - ll0[act], 0))
    z <- zeta(ll, ll0[act])
    va <- v[act]
    inside <- z < zcrit
    v_in[act[inside]] <- va[inside]; z_in[act[inside]] <- z[inside]
    v_out[act[!inside]] <- va[!inside]; z_out[act[!inside]] <- z[!inside]
    pv1[act[fin]] <- pv2[act[fin]]; pz1[act[fin]] <- pz2[act[fin]]
    pv2[act[fin]] <- va[fin]; pz2[act[fin]] <- z[fin]
    hitb <- inside & va == bound[act]
    close <- !hitb & abs(z - zcrit) < tol * zcrit
    value[act[hitb]] <- bound[act[hitb]]; atb[act[hitb]] <- TRUE
    value[act[close]] <- va[close]
    done[act[hitb | close]] <- TRUE
    act <- act[!(hitb | close)]
    if (!length(act)) break
    d <- dir[act]; e <- est[act]
    # not bracketed yet: the secant through the estimate, overshooting a
    # little to bracket the end
    slope <- ifelse(z_in[act] > 0, z_in[act] / abs(v_in[act] - e), NA)
    vn <- ifelse(is.finite(slope) & slope > 0, e + d * 1.05 * zcrit / slope,
                 e + d * 4 * abs(v_in[act] - e))
    vn <- ifelse(d * (vn - v_in[act]) <= 0, v_in[act] + d * abs(v_in[act] - e), vn)
    vn <- ifelse(d * (vn - bound[act]) > 0, bound[act], vn)
    # bracketed: the secant on the two latest finite points, bisection when
    # it leaves the bracket
    br <- !is.na(v_out[act])
    sec <- ifelse(!is.na(pv1[act]) & pz2[act] != pz1[act],
                  pv2[act] + (zcrit - pz2[act]) * (pv2[act] - pv1[act]) / (pz2[act] - pz1[act]),
                  NA)
    lo <- pmin(v_in[act], v_out[act]); hi <- pmax(v_in[act], v_out[act])
    sec <- ifelse(!is.finite(sec) | sec <= lo | sec >= hi, (v_in[act] + v_out[act]) / 2, sec)
    tight <- br & abs(v_out[act] - v_in[act]) < 1e-10 * pmax(1, abs(e))
    value[act[tight]] <- (v_in[act[tight]] + v_out[act[tight]]) / 2
    done[act[tight]] <- TRUE
    v[act] <- ifelse(br, sec, vn)
  }
  left <- which(!done)
  if (length(left)) {
    value[left] <- ifelse(is.na(v_out[left]), v_in[left], (v_in[left] + v_out[left]) / 2)
    note[left] <- sprintf("the profile interval end did not settle after %d refits", maxit)
  }
  up <- above[seq_len(n)] > 1e-6 | above[n + seq_len(n)] > 1e-6
  nt <- ifelse(nzchar(note[seq_len(n)]), note[seq_len(n)], note[n + seq_len(n)])
  nt[up] <- paste("a refit with h2 held found a higher log-likelihood than the fit:",
                  "the fit is not at the maximum, so the interval is not reliable")
  list(lower = value[seq_len(n)], upper = value[n + seq_len(n)], lb = atb[seq_len(n)],
       ub = atb[n + seq_len(n)], note = nt)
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
