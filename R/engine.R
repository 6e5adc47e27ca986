# Thin R functions over the compiled entry points.  Each passes its arguments
# unchanged to the entry point of the same name, so the checks and messages
# are the engine's own; they exist so that users never need .Call and so that
# every entry point has a help page.
#
# The engine's linear algebra writes its own diagnostics ("error: inv():
# matrix is singular", "warning: solve(): system seems singular ...") on the
# console, where R code can neither catch nor silence them.  The wrappers run
# the entry point under engine_quietly(), which diverts that output and
# turns it into one R warning per call.  Called from the package's own code
# (the fitter reads the lines itself), they leave the output alone.

# Evaluates expr with the console output diverted, and signals the lines it
# wrote (blank ones dropped) as one warning of class "kinlik_engine_warning",
# whose element `lines` holds them; returns the value of expr.  When expr
# fails, its error is re-signalled unchanged, and the lines that only echo
# that error are not repeated as a warning.  Callers that want the lines
# rather than a warning catch the condition:
#   withCallingHandlers(engine_quietly(...), kinlik_engine_warning = function(w) {
#     lines <<- w$lines; invokeRestart("muffleWarning") })
engine_quietly <- function(expr, call = sys.call(-1L)) {
  # Nested calls (a wrapper called by kinPath, say) leave the output to the
  # outermost one, so that one call of a user-level function gives one warning.
  if (engine_state$depth > 0L) return(expr)
  force(call)
  engine_state$depth <- engine_state$depth + 1L
  on.exit(engine_state$depth <- engine_state$depth - 1L)
  out <- character()
  con <- textConnection("out", "w", local = TRUE)
  depth <- sink.number()
  sink(con)
  open <- TRUE
  restore <- function() {
    if (open) {
      while (sink.number() > depth) sink()
      close(con)
      open <<- FALSE
    }
  }
  on.exit(restore(), add = TRUE)
  value <- withCallingHandlers(expr, error = function(e) {
    restore()
    engine_warn(out, call, echo = conditionMessage(e))
  })
  restore()
  engine_warn(out, call)
  value
}

# What the wrappers use: engine_quietly() for calls from outside the package;
# calls from the package's own functions leave the output to their caller.
wrapper_quietly <- function(expr, call = sys.call(-1L)) {
  if (identical(topenv(parent.frame(2L)), topenv())) return(expr)
  engine_quietly(expr, call)
}

engine_state <- new.env(parent = emptyenv())
engine_state$depth <- 0L

# The warning of engine_quietly: each distinct line once, with its count.
engine_warn <- function(lines, call, echo = NULL) {
  if (!length(lines)) return(invisible())
  lines <- trimws(lines)
  lines <- lines[nzchar(lines)]
  if (!is.null(echo)) lines <- lines[lines != paste0("error: ", trimws(echo))]
  if (!length(lines)) return(invisible())
  u <- unique(lines)
  n <- vapply(u, function(l) sum(lines == l), 1L)
  shown <- ifelse(n > 1L, sprintf("%s (%d times)", u, n), u)
  if (length(shown) > 5L)
    shown <- c(shown[1:5], sprintf("... and %d more different lines", length(shown) - 5L))
  w <- warningCondition(paste0("the linear-algebra engine reported:\n  ",
                               paste(shown, collapse = "\n  ")),
                        lines = lines, class = "kinlik_engine_warning", call = call)
  warning(w)
}

#' Log-likelihood of clustered variance-component data
#'
#' Evaluates the Gaussian log-likelihood of independent clusters, summed over
#' the clusters.  Within cluster \code{k} the block-1 outcomes \code{y1}
#' (and, optionally, block-2 outcomes \code{y2}, a second trait) are jointly
#' normal with means \code{X1 \%*\% beta[, 1]} (\code{X2 \%*\% beta[, 2]}) and
#' covariance
#' \deqn{V = \sum_j \left(\begin{array}{cc} S_j[1,1] K1_j & S_j[1,2] K12_j \\
#'   S_j[1,2] K12_j^T & S_j[2,2] K2_j\end{array}\right),}{V = sum_j [S_j[1,1] K1_j, S_j[1,2] K12_j; S_j[1,2] t(K12_j), S_j[2,2] K2_j],}
#' where \code{S_j = sigmaList[[j]]} and \code{K1_j}, \code{K2_j},
#' \code{K12_j} are the \code{j}-th kernels of the cluster.
#'
#' Most users build these lists with \code{\link{kinData}} and never call
#' this function directly; \code{\link{kinFit}} maximises it.
#'
#' Sizes come from the design matrices: \code{n1} is \code{nrow(xList1[[k]])},
#' \code{p} is \code{nrow(beta)}.  Outcome vectors, kernels and designs must
#' hold at least the values these sizes need; a shorter object is refused with
#' an error naming the argument and the cluster (counted from 1).  A singular
#' covariance matrix is not an error: the engine goes on with a least-squares
#' solution, and its diagnostic lines come back as one R warning per call
#' (class \code{"kinlik_engine_warning"}), which \code{suppressWarnings()}
#' silences.
#'
#' @param yList1 list with one numeric vector of block-1 outcomes per cluster.
#' @param xList1 list with one block-1 design matrix per cluster (\code{n1}
#'   rows, at least \code{p} columns).
#' @param kernList1 list with, per cluster, a list of \code{K} block-1 kernel
#'   matrices (\code{n1 x n1}).
#' @param yList2,xList2,kernList2 the same for block 2; empty lists
#'   (\code{list()}) for a model of one trait.
#' @param kernList12 list with, per cluster, a list of \code{K} cross kernels
#'   (\code{n1 x n2}, rows block 1); \code{list()} without block 2.
#' @param beta coefficient matrix, \code{p x 1} for one block, \code{p x 2}
#'   with block 2 (column 1 for block 1, column 2 for block 2).
#' @param sigmaList list of \code{K} component matrices: \code{1 x 1} for one
#'   block, \code{2 x 2} with block 2 (element \code{[1, 2]} is the
#'   cross-covariance; \code{[2, 1]} is never read).
#' @return The log-likelihood, a numeric vector of length 1.
#' @seealso \code{\link{computeDeriv}} for its derivatives,
#'   \code{\link{kinData}} to build the lists, \code{\link{kinFit}}.
#' @examples
#' # one MZ and one DZ twin pair; kernels: additive genetic, shared, unique
#' A_mz <- matrix(1, 2, 2); A_dz <- matrix(c(1, .5, .5, 1), 2, 2)
#' C <- matrix(1, 2, 2);    E <- diag(2)
#' y    <- list(c(1.2, 0.9), c(0.1, 1.4))
#' x    <- list(matrix(1, 2, 1), matrix(1, 2, 1))
#' kern <- list(list(A_mz, C, E), list(A_dz, C, E))
#' computeLL(y, x, kern, list(), list(), list(), list(),
#'           beta = matrix(1), sigmaList = list(matrix(0.5), matrix(0.2), matrix(0.3)))
#'
#' # the same from the formula, cluster by cluster
#' ll1 <- function(y, A) {
#'   V <- 0.5 * A + 0.2 * C + 0.3 * E; r <- y - 1
#'   -0.5 * (c(determinant(V)$modulus) + sum(r * solve(V, r)) + 2 * log(2 * pi))
#' }
#' ll1(y[[1]], A_mz) + ll1(y[[2]], A_dz)
#' @export
computeLL <- function(yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12,
                      beta, sigmaList) {
  wrapper_quietly(.Call("computeLL", yList1, xList1, kernList1, yList2, xList2, kernList2,
                        kernList12, beta, sigmaList, PACKAGE = "kinlik"))
}

#' Gradients and Hessians of the log-likelihood
#'
#' Analytic first and second derivatives of the log-likelihood that
#' \code{\link{computeLL}} evaluates, with the same nine arguments.  The
#' gradients are returned cluster by cluster (one column per cluster: sum the
#' rows, \code{rowSums(d$dPar)}, for the gradient of the whole data set, or
#' use the columns for robust variance estimates); the second derivatives are
#' summed over the clusters.
#'
#' Which parameters are differentiated depends on whether block 2 is present
#' (\code{length(yList2) > 0}):
#' \describe{
#'   \item{one block}{the \code{p} coefficients \code{beta[, 1]}, then the
#'     \code{K} variances \code{sigmaList[[j]][1, 1]}.  \code{"dPar"} is
#'     \code{(p + K) x nK}, \code{"d2Par"} the \code{(p + K) x (p + K)}
#'     Hessian; \code{"dP1dS"} and \code{"dP2dS"} are \code{0 x 0}.}
#'   \item{two blocks}{the \code{K} cross-covariances
#'     \code{sigmaList[[j]][1, 2]}.  \code{"dPar"} is \code{K x nK},
#'     \code{"d2Par"} \code{K x K}; \code{"dP1dS"} (\code{(p + K) x K}) holds
#'     the mixed second derivatives of the block-1 parameters
#'     (\code{beta[, 1]}, then \code{sigmaList[[j]][1, 1]}) with the
#'     cross-covariances (columns), and \code{"dP2dS"} those of the block-2
#'     parameters (\code{beta[, 2]}, \code{sigmaList[[j]][2, 2]}).}
#' }
#'
#' @inheritParams computeLL
#' @return A list of four numeric matrices, \code{dPar}, \code{d2Par},
#'   \code{dP1dS} and \code{dP2dS}, as described above.
#' @seealso \code{\link{computeLL}}; \code{\link{kinFit}} uses these
#'   derivatives for its Newton-Raphson steps and standard errors.
#' @examples
#' A_mz <- matrix(1, 2, 2); A_dz <- matrix(c(1, .5, .5, 1), 2, 2)
#' C <- matrix(1, 2, 2);    E <- diag(2)
#' y    <- list(c(1.2, 0.9), c(0.1, 1.4))
#' x    <- list(matrix(1, 2, 1), matrix(1, 2, 1))
#' kern <- list(list(A_mz, C, E), list(A_dz, C, E))
#' sig  <- list(matrix(0.5), matrix(0.2), matrix(0.3))
#' d <- computeDeriv(y, x, kern, list(), list(), list(), list(), matrix(1), sig)
#' rowSums(d$dPar)   # gradient: mean, then A, C, E
#' d$d2Par           # Hessian
#'
#' # the gradient with respect to the mean, by a central difference
#' ll <- function(b) computeLL(y, x, kern, list(), list(), list(), list(), matrix(b), sig)
#' (ll(1 + 1e-5) - ll(1 - 1e-5)) / 2e-5
#' @export
computeDeriv <- function(yList1, xList1, kernList1, yList2, xList2, kernList2, kernList12,
                          beta, sigmaList) {
  wrapper_quietly(.Call("computeDeriv", yList1, xList1, kernList1, yList2, xList2, kernList2,
                        kernList12, beta, sigmaList, PACKAGE = "kinlik"))
}

#' Pack coefficients and component covariances into a delta vector
#'
#' The delta vector is one column holding an \code{m x p} coefficient matrix
#' and \code{K} component covariance matrices (\code{m x m}), grouped by
#' response index: for \code{q = 1, ..., m} in turn, the \code{p}
#' coefficients of response \code{q}, its \code{K} variances
#' \code{covList[[k]][q, q]}, then its covariances with the earlier responses
#' \code{covList[[k]][q, r]} for \code{r = q - 1, ..., 1} (and within each
#' \code{r}, \code{k = 1, ..., K}).  Its length is
#' \code{L = (K + p) * m + K * m * (m - 1) / 2}.  Only the lower triangle of
#' each covariance matrix is read.
#'
#' @param coefMat numeric matrix, \code{m x p}: row \code{q} holds the
#'   coefficients of response \code{q}.
#' @param covList list of \code{K} numeric matrices, each at least
#'   \code{m x m}.
#' @return The delta vector, an \code{L x 1} numeric matrix.
#' @seealso \code{\link{computeDelta}}, \code{\link{kinDelta}} for the delta
#'   vector of a fitted model.
#' @examples
#' # two traits, an intercept each, components A and E
#' coefMat <- matrix(c(10, 20), 2, 1)
#' A <- matrix(c(2, 0.5, 0.5, 1), 2, 2); E <- matrix(c(1, 0.2, 0.2, 3), 2, 2)
#' getDelta(coefMat, list(A, E))
#' # 10, A[1,1], E[1,1], 20, A[2,2], E[2,2], A[2,1], E[2,1]
#' @export
getDelta <- function(coefMat, covList) {
  wrapper_quietly(.Call("getDelta", coefMat, covList, PACKAGE = "kinlik"))
}

#' Delta vector implied by a two-level path model
#'
#' For \code{n} inner quantities \code{u} and \code{m} responses \code{y}
#' with
#' \deqn{u = P u + B x + e, \qquad y = \Lambda u + \Gamma x + f,}{u = P u + B x + e,  y = Lambda u + Gamma x + f,}
#' (\code{P = innerPath}, \code{Lambda = outerLoad}, \code{B = innerCoef},
#' \code{Gamma = outerCoef}) and, in component \code{k}, \code{Cov(e) =
#' innerCovList[[k]]} and \code{Cov(f) = outerCovList[[k]]}, the responses
#' have coefficients \code{Gamma + A B} and component covariances
#' \code{A G_k t(A) + H_k}, where \code{A = Lambda (I - P)^-1} (a
#' pseudo-inverse when \code{I - P} is singular; the engine's message then
#' comes back as an R warning).  \code{computeDelta} returns these packed as
#' \code{\link{getDelta}} packs them.
#'
#' @param innerPath \code{n x n} matrix of paths among the inner quantities.
#' @param outerLoad \code{m x n} loadings of the responses on the inner
#'   quantities.
#' @param innerCoef \code{n x p} coefficients of the covariates on the inner
#'   quantities.
#' @param outerCoef \code{m x p} direct coefficients of the covariates on the
#'   responses.
#' @param innerCovList list of \code{K} inner covariance matrices
#'   (\code{n x n}), one per component.
#' @param outerCovList list of at least \code{K} outer (residual) covariance
#'   matrices (\code{m x m}).
#' @return The delta vector, an \code{L x 1} numeric matrix with
#'   \code{L = (K + p) * m + K * m * (m - 1) / 2}.
#' @seealso \code{\link{getDelta}}, \code{\link{kinPath}}.
#' @examples
#' # one inner factor loading on two traits; components A and E
#' lambda <- matrix(c(1, 0.8), 2, 1)
#' computeDelta(innerPath = matrix(0), outerLoad = lambda,
#'              innerCoef = matrix(0), outerCoef = matrix(c(10, 20), 2, 1),
#'              innerCovList = list(matrix(1), matrix(0.5)),
#'              outerCovList = list(diag(c(0.2, 0.3)), diag(c(0.5, 0.5))))
#' # the same, packed by hand
#' getDelta(matrix(c(10, 20), 2, 1),
#'          list(lambda %*% t(lambda) + diag(c(0.2, 0.3)),
#'               0.5 * lambda %*% t(lambda) + diag(c(0.5, 0.5))))
#' @export
computeDelta <- function(innerPath, outerLoad, innerCoef, outerCoef, innerCovList, outerCovList) {
  wrapper_quietly(.Call("computeDelta", innerPath, outerLoad, innerCoef, outerCoef,
                        innerCovList, outerCovList, PACKAGE = "kinlik"))
}

#' Weighted least-squares fit of a target delta vector over covariance sets
#'
#' \code{computeThetaV} fits a target delta vector \code{t} by a base delta
#' vector plus a combination of changes:
#' \deqn{t \approx b + A \theta,}{t ~ b + A theta,}
#' where \code{b} is the delta vector (\code{\link{computeDelta}}) of the
#' path model with the base covariance set (element 1 of
#' \code{innerCovSets} and \code{outerCovSets}) and column \code{i} of
#' \code{A} is the delta vector with set \code{i + 1} minus \code{b}.
#' \code{theta} minimises \code{sum(w * (t - b - A theta)^2)} with the weights
#' \code{w = deltaWeights}.  \code{computeQstar} returns that minimum, the
#' weighted residual sum of squares.
#'
#' A singular normal matrix is not an error: the engine returns an
#' approximate (least-squares) solution, and its diagnostic lines come back
#' as one R warning per call.
#'
#' @inheritParams computeDelta
#' @param innerCovSets list of \code{J + 1} inner covariance lists (each as
#'   \code{innerCovList} of \code{\link{computeDelta}}); element 1 is the base
#'   set.
#' @param outerCovSets list of \code{J + 1} outer covariance lists, parallel
#'   to \code{innerCovSets}; its length fixes \code{J}.
#' @param targetDelta the delta vector to fit, an \code{L x 1} matrix.
#' @param deltaWeights the weights of its rows, an \code{L x 1} matrix
#'   (\code{computeThetaV} also takes \code{1 x L} or an \code{L x L} matrix,
#'   of which only the diagonal is used).
#' @return \code{computeThetaV}: \code{theta}, a \code{J x 1} numeric matrix.
#'   \code{computeQstar}: the weighted residual sum of squares, a number.
#' @seealso \code{\link{kinPath}}, which calls both and reports the fit.
#' @examples
#' # one response, one inner quantity, one component.  The base set gives
#' # the delta vector (13, 65); the alternative set raises the inner variance
#' # from 4 to 5, which changes the delta vector by (0, 16).
#' one <- matrix(1)
#' args <- list(innerPath = matrix(0.5), outerLoad = matrix(2), innerCoef = matrix(3),
#'              outerCoef = one,
#'              innerCovSets = list(list(matrix(4)), list(matrix(5))),
#'              outerCovSets = list(list(one), list(one)))
#' do.call(computeDelta, c(args[1:4], list(args$innerCovSets[[1]], args$outerCovSets[[1]])))
#' target <- matrix(c(14, 97)); w <- matrix(c(3, 1))
#' do.call(computeThetaV, c(args, list(target, w)))  # (97 - 65) / 16 = 2
#' do.call(computeQstar, c(args, list(target, w)))   # 3 * (14 - 13)^2 = 3
#' @export
computeThetaV <- function(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                           outerCovSets, targetDelta, deltaWeights) {
  wrapper_quietly(.Call("computeThetaV", innerPath, outerLoad, innerCoef, outerCoef,
                        innerCovSets, outerCovSets, targetDelta, deltaWeights,
                        PACKAGE = "kinlik"))
}

#' @rdname computeThetaV
#' @export
computeQstar <- function(innerPath, outerLoad, innerCoef, outerCoef, innerCovSets,
                          outerCovSets, targetDelta, deltaWeights) {
  wrapper_quietly(.Call("computeQstar", innerPath, outerLoad, innerCoef, outerCoef,
                        innerCovSets, outerCovSets, targetDelta, deltaWeights,
                        PACKAGE = "kinlik"))
}

#' Positions of sorted values between consecutive cut points
#'
#' For ascending \code{cutPoints} (length \code{L}) and ascending
#' \code{values}, finds in one merged pass which positions of the first
#' \code{nValues} values fall in each interval: interval 1 is everything
#' below \code{cutPoints[1]}, interval \code{k} is
#' \code{[cutPoints[k - 1], cutPoints[k])}.  A value equal to a cut point
#' belongs to the interval that the cut point opens.
#'
#' The caller must make sure that every scanned value lies below the last
#' cut point and that \code{nValues} does not exceed \code{length(values)};
#' the engine refuses calls that break this.
#'
#' @param nValues how many leading elements of \code{values} to scan (an
#'   integer).
#' @param cutPoints ascending numeric cut points, at least one.
#' @param values ascending numeric values.
#' @return A \code{2L x 1} numeric matrix read as \code{L} pairs: pair
#'   \code{k} holds the first and the last position (counted from 1) of the
#'   values in interval \code{k}.  An empty interval gives \code{(0, 0)} (or
#'   \code{(1, 0)} for interval 1), and the intervals after the last value
#'   are \code{(0, 0)}.
#' @examples
#' tab <- computeInterval(5L, c(2, 5, 100), c(1, 2, 3, 6, 7))
#' matrix(tab, ncol = 2, byrow = TRUE)  # rows: intervals; columns: first, last
#' @export
computeInterval <- function(nValues, cutPoints, values) {
  wrapper_quietly(.Call("computeInterval", nValues, cutPoints, values, PACKAGE = "kinlik"))
}
