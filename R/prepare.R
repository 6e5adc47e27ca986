# From a long data frame to the compact "kinData" object: one row per person
# (outcomes Y, design X, cluster index), rows sorted by cluster, and the
# kernel matrices stored once per kernel class (all complete MZ pairs share
# one set), never once per cluster (kernels.R builds them).  The arguments
# are checked before anything is built.  pack_data() (pack.R) groups the
# object for the evaluator; modelLists() (lists.R) expands it into the
# per-cluster lists of the engine entry points.

component_labels <- c(A = "additive genetic", C = "shared environment",
                      D = "dominance", E = "unique environment")

#' Prepare family or twin data for fitting
#'
#' Builds, from a data frame with one row per person, the outcomes, design
#' and kernel matrices that \code{\link{kinFit}} and the engine functions
#' (through \code{\link{modelLists}}) read.
#'
#' @section Kernels:
#' Each variance component has a kernel matrix per cluster:
#' \describe{
#'   \item{\code{"A"} (additive genetic)}{For twins (\code{zygosity} given):
#'     1 on the diagonal, 1 between the members of an MZ pair and 1/2 between
#'     those of a DZ pair.  For families (\code{kinship} given): twice the
#'     kinship matrix, \code{2 * phi}.  The kinship coefficient \code{phi_ij}
#'     is the probability that an allele drawn at random from \code{i} and one
#'     drawn at random from \code{j} at the same locus are identical by
#'     descent, so \code{phi_ii = 1/2} for a non-inbred person and
#'     \code{2 * phi} is 1 on the diagonal, 1/2 between parent and child and
#'     between full siblings, 1/4 between half siblings, grandparent and
#'     grandchild, avuncular pairs, 1/8 between first cousins, 1 between MZ
#'     twins, 0 between unrelated spouses.  A relationship matrix (already
#'     \code{2 * phi}, such as a genomic relationship matrix) is given as
#'     \code{relationship =} instead and used as it is.}
#'   \item{\code{"C"} (shared environment)}{all ones: every member of the
#'     cluster shares it.  With \code{components = c("C", "E")} the model is
#'     a random-intercept model for any grouping.}
#'   \item{\code{"D"} (dominance)}{For twins: 1 on the diagonal, 1 between MZ
#'     twins, 1/4 between DZ twins.  For families the dominance matrix given
#'     as \code{dominance =} (it cannot be derived from the kinship matrix
#'     alone): 1 on the diagonal, 1/4 between full siblings, 0 between parent
#'     and child.  In twin data A, C and D cannot all be estimated (MZ and DZ
#'     covariances identify two of them), so \code{components} containing all
#'     three is refused for twins.}
#'   \item{\code{"E"} (unique environment)}{the identity.}
#' }
#' With several traits the covariance between the value of trait \code{s}
#' of person \code{a} and of trait \code{t} of person \code{b} is
#' \code{sum_j Sigma_j[s, t] K_j[a, b]}; for \code{"E"} this is the
#' within-person covariance of the traits.
#'
#' @section Missing values:
#' Rows whose cluster id (or, where needed, zygosity or person id) is missing
#' are refused with an error.  A row with a missing covariate (or offset) is
#' handled by \code{na.action}: \code{na.omit} (the default) and
#' \code{na.exclude} drop it for every trait (\code{na.exclude} makes
#' residuals and fitted values padded with \code{NA} for it), \code{na.fail}
#' refuses the data.  A missing trait value drops that person from that trait
#' only (a twin pair with one twin measured contributes a single
#' observation), and the kernels are reduced to the remaining members.
#'
#' @section Offsets:
#' \code{offset(z)} terms in the formula are supported: the fitted mean of a
#' value is \code{X beta + offset}.  With several traits the offset applies
#' to every trait.
#'
#' @section The object:
#' One row per person (after \code{subset} and \code{na.action}), sorted by
#' cluster and within a cluster in the order of the data:
#' \describe{
#'   \item{\code{traits}, \code{components}, \code{coefNames}, \code{ids}}{names
#'     of the traits, components, design columns and clusters (in order of
#'     first appearance).}
#'   \item{\code{type}}{\code{"twins"}, \code{"families"}, \code{"groups"}
#'     (only \code{"C"} and \code{"E"}) or \code{"lists"}
#'     (\code{\link{kinLists}}).}
#'   \item{\code{cluster}, \code{start}}{the cluster of each row; the rows of
#'     cluster \code{k} are \code{start[k]:(start[k + 1] - 1)}.}
#'   \item{\code{rows}}{the row of each person in the data after
#'     \code{subset}; \code{subsetRows} maps those to rows of \code{data}.}
#'   \item{\code{person}}{person ids or \code{NULL}.}
#'   \item{\code{Y}, \code{X}, \code{offset}}{outcomes (\code{NA}: not
#'     observed), design, offset per row (or \code{NULL}).}
#'   \item{\code{kclass}, \code{kernels}}{the kernel class of each cluster and,
#'     per class, the named list of kernel matrices of its clusters.}
#'   \item{\code{zygosity}}{\code{"MZ"} or \code{"DZ"} per pair (twins).}
#'   \item{\code{nobs}}{observed values per trait.}
#'   \item{\code{ordinal}}{for data with binary or ordinal traits (whose
#'     \code{Y} are then their category numbers 1..K): per trait the
#'     category labels (empty for a Gaussian trait), the kind of variable and,
#'     for a declared numeric trait, the numbers of its categories.}
#'   \item{\code{call}, \code{formula}, \code{terms}, \code{xlevels},
#'     \code{contrasts}, \code{na.action}, \code{droppedRows}}{as for
#'     \code{lm}.}
#'   \item{\code{frame}}{the variables of the formula and the columns of the
#'     clusters, zygosities and persons, for every row after \code{subset},
#'     with the data's row names: what \code{model.frame()} and
#'     \code{update()} of a fit read.}
#'   \item{\code{recipe}}{how the data were prepared (the formula, the column
#'     of each role, components, labels, \code{na.action}, the arguments of
#'     \code{wide}, the subset, and the kinship, relationship and dominance
#'     matrices: lists of per-family matrices as given, one matrix over
#'     everybody up to 2,000 persons), which \code{predict()} follows for new
#'     data.}
#' }
#'
#' @param formula a model formula.  One trait: \code{y ~ x1 + x2}; several:
#'   \code{cbind(y1, y2, y3) ~ x1 + x2} (all traits get the same covariates).
#' @param data a data frame with one row per person.
#' @param id the cluster (family, pair) identifier: a column name of
#'   \code{data} or a vector with one element per row.
#' @param zygosity for twin data: column name or vector with the zygosity of
#'   each row, one of the labels in \code{mz} or \code{dz}; constant within a
#'   pair.
#' @param kinship for family data: either a list of kinship matrices with one
#'   element per family, named by family id, or a single kinship matrix over
#'   all persons.  With \code{person} the matrices need identical row and
#'   column names (the person ids); a per-family matrix without names must
#'   list the family's members in the order of their rows in \code{data}.
#' @param person person identifier (column name or vector), needed with
#'   \code{kinship} when the kinship matrices have dimnames.
#' @param components the variance components, a subset of
#'   \code{c("A", "C", "D", "E")} that includes \code{"E"}, or the same as
#'   one string of letters: \code{"AE"} is \code{c("A", "E")}.
#' @param mz,dz the values of \code{zygosity} that mark MZ and DZ pairs
#'   (several labels each allowed, e.g. \code{mz = c("MZFF", "MZMM")}).
#' @param relationship instead of \code{kinship}: relationship matrices
#'   (\code{2 * kinship}, 1 on the diagonal for non-inbred persons; e.g. a
#'   genomic relationship matrix), in the same forms as \code{kinship}.  A
#'   warning is given when a \code{kinship} matrix has a diagonal near 1, or a
#'   \code{relationship} matrix one near 1/2: each is probably the other.
#' @param dominance for \code{"D"} in family data: dominance matrices in the
#'   same forms as \code{kinship}.
#' @param subset an optional expression or vector selecting rows of
#'   \code{data}, evaluated in \code{data}, as in \code{lm}.
#' @param na.action what to do with rows whose covariates are missing:
#'   \code{na.omit} (default), \code{na.exclude} or \code{na.fail} (a
#'   function or its name).
#' @param weights not supported: observation weights have no agreed meaning
#'   in these models; refused with an error.
#' @param wide optional: data with one row per twin pair, converted by
#'   \code{\link{twinLong}}; a list of its arguments, e.g.
#'   \code{wide = list(sep = "")} (or \code{TRUE} for its defaults).
#'   \code{id} then names the pair column (created if absent).
#' @param ordinal binary or ordinal traits given as numbers or strings (or
#'   as unordered factors, whose order of levels is then used): their names,
#'   or \code{TRUE} for every trait.  Logicals, factors of two levels and
#'   ordered factors are binary or ordinal without it.  Such a trait is
#'   modelled through a normal liability cut at thresholds (see
#'   \code{\link{kinFit}}, Binary and ordinal traits); a numeric trait with
#'   two distinct values that is not declared gets a warning.
#' @param group optional: the group of each person (a column name or a
#'   vector), such as sex or cohort, for models whose components differ
#'   between groups (see the section Groups of \code{\link{kinFit}}); one
#'   trait.  The trait becomes one copy per group, \code{"<trait>@<group>"}.
#'   A measured person needs a group; two or more groups are needed.
#' @param moderator optional: a one-sided formula of person-level
#'   moderators, such as \code{~ ses} or \code{~ age + ses}, whose paths
#'   moderate the components (see the section Moderation of
#'   \code{\link{kinFit}}); one trait.  A measured person needs finite values.
#' @return An object of class \code{"kinData"} (see the section above).
#'   \code{\link{modelLists}} gives the per-cluster lists the engine
#'   functions take.
#' @seealso \code{\link{kinFit}}, \code{\link{kinLists}} for clusters with
#'   kernels of your own, \code{\link{twinLong}}, \code{\link{simTwins}}.
#' @examples
#' tw <- simTwins(nMZ = 50, nDZ = 50, A = 0.5, C = 0.2, E = 0.3, seed = 1)
#' head(tw)
#' kd <- kinData(y ~ x, data = tw, id = "pair", zygosity = "zygosity")
#' kd
#' # the kernels of the first pair (an MZ pair): A, C, E
#' kd$kernels[[kd$kclass[1]]]
#'
#' # a nuclear family of two parents and two children, one child unmeasured
#' fam <- data.frame(family = 1, person = c("mother", "father", "kid1", "kid2"),
#'                   height = c(165, 180, 172, NA), age = c(45, 47, 15, 12))
#' phi <- matrix(c(.5, 0, .25, .25,  0, .5, .25, .25,
#'                 .25, .25, .5, .25,  .25, .25, .25, .5), 4, 4,
#'               dimnames = list(fam$person, fam$person))
#' kf <- kinData(height ~ age, data = fam, id = "family", kinship = phi,
#'               person = "person")
#' modelLists(kf)$kernList1[[1]]$A   # 2 * phi for mother, father and kid1
#'
#' # OpenMx's twinData as it ships: one row per pair, five zygosity groups
#' if (requireNamespace("OpenMx", quietly = TRUE)) {
#'   data(twinData, package = "OpenMx")
#'   kt <- kinData(bmi ~ age, data = twinData, id = "fam", zygosity = "zygosity",
#'                 mz = c("MZFF", "MZMM"), dz = c("DZFF", "DZMM", "DZOS"), wide = TRUE)
#'   kt
#' }
#' @export
kinData <- function(formula, data, id, zygosity = NULL, kinship = NULL, person = NULL,
                    components = c("A", "C", "E"), mz = "MZ", dz = "DZ",
                    relationship = NULL, dominance = NULL, subset = NULL,
                    na.action = NULL, weights = NULL, wide = NULL, ordinal = NULL,
                    group = NULL, moderator = NULL) {
  call <- match.call()
  check_kindata_args(formula, data, weights, zygosity, kinship, relationship, dominance)
  frames <- sys.frames()
  parent <- sys.parent()
  long <- long_data(data, wide, id, zygosity, person, group)
  sel <- subset_rows(substitute(subset), long$data, frames, parent)
  kd <- prepare_kindata(formula, long$data, id, zygosity, kinship, person, components, mz, dz,
                        relationship, dominance, sel, na.action, ordinal = ordinal,
                        group = group, moderator = moderator)
  kd$call <- call
  kd$recipe$wide <- long$wide
  kd$recipe$subset <- substitute(subset)
  kd
}

# The checks of kinData()'s arguments that need no data read.
check_kindata_args <- function(formula, data, weights, zygosity, kinship, relationship,
                               dominance) {
  if (!is.null(weights))
    stop("'weights' is not supported: observation weights have no agreed meaning in variance-component models; ",
         "drop the argument (or repeat or select rows yourself)", call. = FALSE)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("'formula' must be a two-sided formula such as y ~ x or cbind(y1, y2) ~ x",
         call. = FALSE)
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if (!is.null(zygosity) && (!is.null(kinship) || !is.null(relationship)))
    stop("give either 'zygosity' (twins) or 'kinship'/'relationship' (families), not both",
         call. = FALSE)
  if (!is.null(kinship) && !is.null(relationship))
    stop("give either 'kinship' or 'relationship' (= 2 x kinship), not both", call. = FALSE)
  invisible()
}

# The data in long form: one row per pair turned into one row per twin by
# twinLong() when `wide` asks for it.  Returns the data and the evaluated
# arguments of twinLong() (NULL for long data), which new data need too.
long_data <- function(data, wide, id, zygosity, person, group = NULL) {
  if (is.null(wide) || isFALSE(wide)) return(list(data = data, wide = NULL))
  wargs <- if (isTRUE(wide)) list() else if (is.list(wide)) wide else
    stop("'wide' must be TRUE or a list of arguments of twinLong()", call. = FALSE)
  if (!is.character(id) || length(id) != 1L)
    stop("with wide =, 'id' must name the pair column (created from the row numbers if 'data' has none)",
         call. = FALSE)
  for (a in list(list(zygosity, "zygosity"), list(person, "person"), list(group, "group")))
    if (!is.null(a[[1L]]) && !(is.character(a[[1L]]) && length(a[[1L]]) == 1L))
      stop(sprintf("with wide =, '%s' must be a column name", a[[2L]]), call. = FALSE)
  if (is.null(wargs$id)) wargs$id <- id
  list(data = do.call(twinLong, c(list(data), wargs)), wide = wargs)
}

# The workhorse of kinData() on long data and the rows `sel` selected (NULL:
# all).  `newdata = TRUE` prepares new data for the predictions of a fit:
# such data need not identify a model (one pair, no values at all), so the
# checks of the traits that guard a fit are skipped.
prepare_kindata <- function(formula, data, id, zygosity, kinship, person, components, mz, dz,
                            relationship, dominance, sel, na.action, newdata = FALSE,
                            ordinal = NULL, group = NULL, moderator = NULL, levels = NULL) {
  components <- check_components(components)
  if (nrow(data) == 0L) stop("'data' has no rows", call. = FALSE)

  # per-row vectors given by column name or directly, then the subset
  idv <- column_or_vector(id, data, "id")
  zyg <- if (!is.null(zygosity)) column_or_vector(zygosity, data, "zygosity")
  pers <- if (!is.null(person)) column_or_vector(person, data, "person")
  grp <- if (!is.null(group)) column_or_vector(group, data, "group")
  if (!is.null(sel)) {
    data <- data[sel, , drop = FALSE]
    idv <- idv[sel]
    if (!is.null(zyg)) zyg <- zyg[sel]
    if (!is.null(pers)) pers <- pers[sel]
    if (!is.null(grp)) grp <- grp[sel]
    if (!nrow(data)) stop("'subset' selects no rows", call. = FALSE)
  }
  orig <- if (!is.null(sel)) which(sel)
  bad <- which(is.na(idv))
  if (length(bad))
    stop(sprintf("the cluster id is missing in %d row%s of 'data' (row%s %s); every row needs one",
                 length(bad), plural(length(bad)), plural(length(bad)), row_list(bad, orig)),
         call. = FALSE)
  type <- data_type(zygosity, kinship, relationship, dominance, components)

  fr <- model_frame(formula, data, na.action, orig, ordinal)
  Y <- fr$Y
  traits <- colnames(Y)

  # clusters in order of first appearance; rows sorted by cluster (stable)
  ci <- cluster_index(idv)
  fid <- ci$fid; uid <- ci$uid; first <- ci$first
  nK <- length(uid)
  ids <- as.character(uid)
  if (!is.null(pers)) {
    pers <- as.character(pers)
    bad <- which(is.na(pers))
    if (length(bad))
      stop(sprintf("the person id is missing in row%s %s", plural(length(bad)), row_list(bad, orig)),
           call. = FALSE)
  }

  # data whose clusters are runs in order (sorted ids) keep their order
  in_order <- !is.null(first) || !is.unsorted(fid)
  zc <- NULL
  if (type == "twins") zc <- twin_zygosity(zyg, fid, nK, ids, mz, dz, orig, first)

  keep <- fr$keep
  ord <- if (in_order) seq_along(fid) else order(fid, method = "radix")
  full_size <- tabulate(fid, nK)
  all_kept <- all(keep)
  ord_kept <- if (all_kept) ord else ord[keep[ord]]
  same_rows <- in_order && all_kept
  cluster <- if (same_rows) fid else fid[ord_kept]
  size <- if (all_kept) full_size else tabulate(cluster, nK)
  start <- c(1L, cumsum(size) + 1L)
  check_cluster_sizes(full_size, ids, length(components))

  kern <- switch(type,
    twins = twin_kernels(size, zc, components),
    groups = group_kernels(size, components),
    families = family_kernels(ord, keep, fid, full_size, ids, pers, components,
                              kinship, relationship, dominance))

  Yk <- matrix_rows(Y, ord_kept, same_rows)
  X <- matrix_rows(fr$X, ord_kept, same_rows)
  off <- if (!is.null(fr$offset)) { if (same_rows) fr$offset else fr$offset[ord_kept] }
  kd <- structure(list(
    traits = traits, components = components, coefNames = colnames(X), ids = ids,
    type = type, cluster = cluster, start = start, rows = ord_kept,
    subsetRows = if (is.null(sel)) NULL else which(sel),
    person = if (!is.null(pers)) pers[ord_kept],
    Y = Yk, X = X, offset = off, kclass = kern$kclass, kernels = kern$kernels,
    zygosity = if (type == "twins") c("MZ", "DZ")[zc],
    nobs = NULL, call = NULL, formula = formula, terms = fr$terms,
    xlevels = fr$xlevels, contrasts = fr$contrasts, na.action = fr$na.action,
    droppedRows = sum(!keep)), class = "kinData")
  kd$ordinal <- fr$ordinal
  if (newdata) {
    kd$nobs <- stats::setNames(colSums(!is.na(kd$Y)), kd$traits)
  } else if (is.null(grp)) {
    ck <- trait_checks(kd)
    kd$nobs <- ck$nobs
    # (the warning of a two-valued trait needs one)
    if (ck$two) check_binary_gaussian(kd)
  }
  # (with groups, group_data() checks the trait split into its groups, and
  # the trait itself where those checks do not pass outright)
  if (!is.null(grp) || !is.null(moderator)) refuse_ordinal_model(kd)
  if (!is.null(grp)) kd <- group_data(kd, grp[ord_kept], group, levels, newdata)
  if (!is.null(moderator)) kd <- moderator_data(kd, moderator, data[ord_kept, , drop = FALSE])
  roles <- list(id = id, zygosity = zygosity, person = person, group = group)
  kd$frame <- kept_frame(formula, data, roles,
                         list(id = idv, zygosity = zyg, person = pers, group = grp),
                         extra = all.vars(moderator))
  kd$recipe <- list(formula = formula, columns = attr(kd$frame, "roles"),
                    components = components, mz = mz, dz = dz,
                    na.action = na_action_name(na.action), ordinal = ordinal,
                    matrices = kept_matrices(list(kinship = kinship, relationship = relationship,
                                                  dominance = dominance)),
                    wide = NULL, moderator = moderator, levels = kd$groups$levels)
  kd
}

# Rows `i` of matrix M, without row names or other attributes than its
# dimensions and column names (what M[i, , drop = FALSE] keeps); `all`:
# i is every row in order, so nothing is gathered.
matrix_rows <- function(M, i, all) {
  if (!all) {
    M <- M[i, , drop = FALSE]
    rownames(M) <- NULL
    return(M)
  }
  cn <- colnames(M)
  attributes(M) <- c(list(dim = dim(M)), if (!is.null(cn)) list(dimnames = list(NULL, cn)))
  M
}

# The kind of data from the arguments that give the kernels, checked
# against the components.
data_type <- function(zygosity, kinship, relationship, dominance, components) {
  type <- if (!is.null(zygosity)) "twins" else
    if (!is.null(kinship) || !is.null(relationship) || !is.null(dominance)) "families" else "groups"
  if ("A" %in% components && type != "twins" && is.null(kinship) && is.null(relationship))
    stop("component \"A\" needs 'zygosity' (twin data) or 'kinship'/'relationship' (family data)",
         call. = FALSE)
  if ("D" %in% components && type != "twins" && is.null(dominance))
    stop("component \"D\" needs 'zygosity' (twin data) or the dominance matrices as 'dominance' (family data)",
         call. = FALSE)
  if (!is.null(dominance) && !"D" %in% components)
    stop("'dominance' is given but \"D\" is not among 'components'", call. = FALSE)
  if (!is.null(dominance) && type == "twins")
    stop("twin pairs get their dominance kernel from 'zygosity'; drop 'dominance'",
         call. = FALSE)
  if (type == "twins" && all(c("A", "C", "D") %in% components))
    stop("A, C and D together are not identified in twin data (MZ and DZ covariances determine only two of them); ",
         "choose components = c(\"A\", \"C\", \"E\") or c(\"A\", \"D\", \"E\")", call. = FALSE)
  type
}

# What a fit keeps of its data, as lm keeps its model frame: the variables
# of the formula and the columns that give the clusters, zygosities and
# persons, for every row after `subset` (rows that na.action drops
# included, so that a refit with another formula sees them), with the row
# names of the data.  A role given as a vector rather than a column name is
# kept as the column "(id)", "(zygosity)" or "(person)".  Attribute "roles":
# the column of each role (NA: not used).
kept_frame <- function(formula, data, roles, values, extra = NULL) {
  vars <- intersect(c(all.vars(formula), extra), names(data))
  cols <- lapply(vars, function(v) data[[v]])
  names(cols) <- vars
  rn <- c(id = NA_character_, zygosity = NA_character_, person = NA_character_,
          group = NA_character_)
  for (r in names(rn)) {
    if (is.null(values[[r]])) next
    given <- roles[[r]]
    col <- if (is.character(given) && length(given) == 1L && given %in% names(data)) given else
      sprintf("(%s)", r)
    rn[[r]] <- col
    if (!col %in% names(cols)) cols[[col]] <- values[[r]]
  }
  structure(cols, class = "data.frame", row.names = .row_names_info(data, 0L), roles = rn)
}

# The kinship, relationship and dominance matrices a fit keeps for new data:
# lists of per-family matrices as given; one matrix over everybody only up
# to 2,000 persons, since a larger one (a genomic relationship matrix) would
# be a second copy of what the kernels hold -- conditional predictions for
# new data then take it again as an argument of predict().
kept_matrices <- function(m) {
  m <- m[!vapply(m, is.null, logical(1))]
  lapply(m, function(M) {
    if (is.list(M) && !is.data.frame(M)) return(M)
    if (NROW(M) <= 2000L) return(M)
    structure(list(), dropped = TRUE, size = dim(M))
  })
}

# Rows selected by `subset` (a logical or index vector, or an expression in
# the columns of data), as a logical vector; NULL when there is none.  The
# expression is evaluated in the data with the caller's frame as enclosure;
# when kinData() is reached through a wrapper that passes `...` on (kinFit),
# the objects it names live further up, so the frames above are tried in
# turn before giving up.
subset_rows <- function(expr, data, frames, parent) {
  if (is.null(expr)) return(NULL)
  envs <- if (parent > 0L) rev(frames[seq_len(parent)]) else list()
  envs <- c(envs, list(globalenv()))
  s <- NULL
  first <- NULL
  for (env in envs) {
    s <- tryCatch(eval(expr, data, env), error = function(e) e)
    if (!inherits(s, "error")) break
    if (is.null(first)) first <- s
  }
  if (inherits(s, "error"))
    stop(sprintf("'subset' could not be evaluated: %s", conditionMessage(first)), call. = FALSE)
  if (is.null(s)) return(NULL)
  n <- nrow(data)
  if (is.logical(s)) {
    if (length(s) != n)
      stop(sprintf("'subset' is a logical vector of length %d but 'data' has %d rows",
                   length(s), n), call. = FALSE)
    return(!is.na(s) & s)
  }
  if (is.numeric(s)) {
    if (anyNA(s) || any(s != round(s)) || any(abs(s) > n) || (any(s < 0) && any(s > 0)))
      stop("'subset' given as numbers must be row numbers of 'data' (all positive or all negative)",
           call. = FALSE)
    out <- logical(n)
    out[s] <- TRUE
    if (any(s < 0)) out <- !(seq_len(n) %in% -s)
    return(out)
  }
  stop("'subset' must be a logical vector, row numbers or an expression in the columns of 'data'",
       call. = FALSE)
}

# The model frame of the formula: outcome matrix, design, offset, and the
# rows kept by na.action (missing trait values are kept: they are handled
# trait by trait; only covariates and offsets go through na.action).
model_frame <- function(formula, data, na.action, orig = NULL, ordinal = NULL) {
  act <- na_action_name(na.action)
  wide_hint(formula, data)
  mf <- stats::model.frame(formula, data, na.action = stats::na.pass,
                           drop.unused.levels = TRUE)
  tt <- attr(mf, "terms")
  # the response column itself: model.response() would name it by row names,
  # which costs more than the rest of the frame for large data
  Y <- if (attr(tt, "response") > 0L) mf[[attr(tt, "response")]]
  # binary and ordinal traits become their category numbers (ordinal.R)
  ord <- ordinal_response(formula, data, Y, ordinal)
  if (!is.null(ord)) Y <- ord$Y
  if (is.null(Y) || !is.numeric(Y) || is.factor(Y))
    stop("the trait values must be numeric, or binary or ordinal: a logical, a factor of two levels, an ordered factor, or a trait declared with ordinal =",
         call. = FALSE)
  if (is.null(dim(Y)))
    Y <- matrix(as.double(Y), ncol = 1L, dimnames = list(NULL, deparse1(formula[[2L]])))
  else storage.mode(Y) <- "double"
  if (is.null(colnames(Y)) || any(!nzchar(colnames(Y))))
    colnames(Y) <- paste0("trait", seq_len(ncol(Y)))
  if (anyDuplicated(colnames(Y)))
    stop("the traits must have distinct names: ", paste(colnames(Y), collapse = ", "),
         call. = FALSE)
  rownames(Y) <- NULL
  # covariates that are missing everywhere are named before model.matrix()
  # turns them into columns or drops every row
  vars <- attr(tt, "variables")
  resp <- attr(tt, "response")
  offcols <- attr(tt, "offset")
  cov <- setdiff(seq_along(mf), c(resp, offcols))
  for (j in cov) {
    if (all(is.na(mf[[j]])))
      stop(sprintf("covariate %s has no observed values (all %d are missing)",
                   sQuote(names(mf)[j], FALSE), nrow(mf)), call. = FALSE)
    v <- mf[[j]]
    if (is.numeric(v) && any(is.infinite(v))) {
      bad <- which(is.infinite(v))
      stop(sprintf("covariate %s has infinite values in row%s %s; remove or recode them",
                   sQuote(names(mf)[j], FALSE), plural(length(bad)), row_list(bad, orig)),
           call. = FALSE)
    }
  }
  X <- stats::model.matrix(tt, mf)
  off <- stats::model.offset(mf)
  if (!is.null(off)) {
    off <- as.double(off)
    if (any(is.infinite(off))) {
      bad <- which(is.infinite(off))
      stop(sprintf("the offset has infinite values in row%s %s", plural(length(bad)),
                   row_list(bad, orig)), call. = FALSE)
    }
  }
  keep <- !is.na(rowSums(X))
  if (!is.null(off)) keep <- keep & !is.na(off)
  if (any(is.nan(Y)))
    Y[is.nan(Y)] <- NA
  drop <- which(!keep)
  na <- NULL
  if (length(drop)) {
    if (act == "na.fail") {
      cn <- names(mf)[cov][vapply(cov, function(j) anyNA(mf[[j]][drop]), logical(1))]
      if (!is.null(off) && anyNA(off)) cn <- c(cn, "offset")
      stop(sprintf("missing values in %s (row%s %s) and na.action = na.fail",
                   paste(sQuote(cn, FALSE), collapse = ", "), plural(length(drop)),
                   row_list(drop, orig)), call. = FALSE)
    }
    na <- drop
    names(na) <- rownames(data)[drop]
    class(na) <- if (act == "na.exclude") "exclude" else "omit"
  }
  if (!any(keep))
    stop("every row has a missing covariate; no data are left", call. = FALSE)
  if (!is.null(ord)) check_ordinal_design(ord$info, Y, X, off, keep)
  list(Y = Y, X = X, offset = off, keep = keep, terms = tt, na.action = na, ordinal = ord$info,
       xlevels = stats::.getXlevels(tt, mf), contrasts = attr(X, "contrasts"))
}

# A variable of the formula that is neither a column of the data nor an
# object where the formula was made, while the data have a pair of columns
# <variable><sep><suffix 1> and <variable><sep><suffix 2>: twin data held one
# row per pair, read without wide =.  The error names the columns and the
# argument that reads them.
wide_hint <- function(formula, data) {
  env <- environment(formula)
  if (is.null(env)) env <- globalenv()
  nm <- names(data)
  for (v in setdiff(all.vars(formula), nm)) {
    if (exists(v, envir = env)) next
    cand <- nm[startsWith(nm, v) & nchar(nm) > nchar(v)]
    if (length(cand) < 2L) next
    rest <- substring(cand, nchar(v) + 1L)
    # twin 1 and twin 2 by the digits 1 and 2 after a common separator, or
    # the only two columns there are
    ends <- regmatches(rest, regexec("^(.*)([12])$", rest))
    sep <- vapply(ends, function(m) if (length(m)) m[2L] else NA_character_, "")
    pick <- NULL
    for (s in unique(stats::na.omit(sep))) {
      k <- which(sep == s)
      if (setequal(vapply(ends[k], `[`, "", 3L), c("1", "2"))) { pick <- rest[k]; break }
    }
    if (is.null(pick) && length(rest) == 2L) pick <- rest
    if (is.null(pick)) next
    pick <- sort(pick)
    common <- 0L
    while (common < min(nchar(pick)) - 1L &&
           substr(pick[1L], common + 1L, common + 1L) == substr(pick[2L], common + 1L, common + 1L))
      common <- common + 1L
    sp <- substr(pick[1L], 1L, common)
    sf <- substring(pick, common + 1L)
    arg <- if (identical(sf, c("1", "2"))) {
      if (nzchar(sp)) sprintf("wide = list(sep = \"%s\")", sp) else "wide = TRUE"
    } else sprintf("wide = list(sep = \"%s\", suffix = c(\"%s\", \"%s\"))", sp, sf[1L], sf[2L])
    stop(sprintf("'data' has no column %s but has %s and %s, as data with one row per twin pair do: give %s to read them as one row per twin (see twinLong())",
                 sQuote(v, FALSE), sQuote(paste0(v, pick[1L]), FALSE),
                 sQuote(paste0(v, pick[2L]), FALSE), arg), call. = FALSE)
  }
  invisible()
}

na_action_name <- function(na.action) {
  if (is.null(na.action)) na.action <- getOption("na.action", "na.omit")
  if (is.function(na.action)) {
    for (nm in c("na.omit", "na.exclude", "na.fail"))
      if (identical(na.action, get(nm, envir = asNamespace("stats")))) return(nm)
    if (identical(na.action, stats::na.pass))
      stop("na.action = na.pass cannot be used: a row with a missing covariate has no mean; ",
           "use na.omit, na.exclude or na.fail", call. = FALSE)
    stop("'na.action' must be na.omit, na.exclude or na.fail", call. = FALSE)
  }
  if (is.character(na.action) && length(na.action) == 1L &&
      na.action %in% c("na.omit", "na.exclude", "na.fail")) return(na.action)
  if (identical(na.action, "na.pass"))
    stop("na.action = na.pass cannot be used: a row with a missing covariate has no mean; ",
         "use na.omit, na.exclude or na.fail", call. = FALSE)
  stop("'na.action' must be na.omit, na.exclude or na.fail", call. = FALSE)
}

# Zygosity of each pair, 1 = MZ, 2 = DZ, checked to be one of the labels and
# constant within the pair.
twin_zygosity <- function(zyg, fid, nK, ids, mz, dz, orig = NULL, first = NULL) {
  if (!is.atomic(mz) || !is.atomic(dz) || !length(mz) || !length(dz) || anyNA(mz) || anyNA(dz))
    stop("'mz' and 'dz' must be vectors of zygosity labels, e.g. mz = c(\"MZFF\", \"MZMM\")",
         call. = FALSE)
  mz <- as.character(mz); dz <- as.character(dz)
  if (length(both <- intersect(mz, dz)))
    stop(sprintf("label%s %s given both in mz = and dz =", plural(length(both)),
                 paste(sQuote(both, FALSE), collapse = ", ")), call. = FALSE)
  # one compiled pass over the rows for the usual strings or factor; the R
  # code below where it finds something to refuse
  if (is.character(zyg) || (is.factor(zyg) && is.integer(zyg))) {
    tab <- if (is.factor(zyg)) match(levels(zyg), c(mz, dz)) else c(mz, dz)
    zc <- .Call("kl_twin_zygosity", zyg, tab, length(mz), fid, nK, PACKAGE = "kinlik")
    if (!is.null(zc)) return(zc)
  }
  # one pass over the rows against the few labels: 1 for MZ, 2 for DZ
  code <- if (is.factor(zyg)) match(levels(zyg), c(mz, dz))[as.integer(zyg)] else
    match(as.character(zyg), c(mz, dz))
  z <- rep.int(1:2, c(length(mz), length(dz)))[code]
  bad <- which(is.na(z))
  zs <- NULL
  if (length(bad)) {
    zs <- as.character(zyg)
    seen <- unique(zs[bad])
    stop(sprintf("zygosity must be one of the labels given as mz = (%s) or dz = (%s); row%s %s ha%s %s",
                 paste0("\"", mz, "\"", collapse = ", "), paste0("\"", dz, "\"", collapse = ", "),
                 plural(length(bad)), row_list(bad, orig), if (length(bad) == 1) "s" else "ve",
                 paste(sQuote(utils::head(seen, 5L), FALSE), collapse = ", ")), call. = FALSE)
  }
  # the first row of each cluster: clusters are numbered in order of first
  # appearance, so there the running maximum of fid steps up
  n <- length(fid)
  if (is.null(first)) first <- which(fid > c(0L, cummax(fid)[-n]))
  zc <- z[first]
  bad <- which(z != zc[fid])
  if (length(bad)) {
    k <- fid[bad[1L]]
    stop(sprintf("twin pair %s has two zygosities (%s)", sQuote(ids[k], FALSE),
                 paste(unique(as.character(zyg)[fid == k]), collapse = ", ")), call. = FALSE)
  }
  size <- tabulate(fid, nK)
  big <- which(size > 2L)
  if (length(big))
    stop(sprintf("twin pair %s has %d rows; twin data have at most two per pair",
                 sQuote(ids[big[1L]], FALSE), size[big[1L]]), call. = FALSE)
  zc
}

# Refuses a cluster whose kernels would not fit, before anything is built.
check_cluster_sizes <- function(size, ids, J) {
  limit <- getOption("kinlik.maxKernelValues", 2^31)
  need <- J * as.double(size)^2
  big <- which(need > limit)
  if (length(big)) {
    k <- big[which.max(need[big])]
    stop(sprintf("cluster %s has %d rows: its %d kernel matrices would need %.3g values (%s); the limit is %.3g values (options(kinlik.maxKernelValues =)); split the cluster or check 'id'",
                 sQuote(ids[k], FALSE), size[k], J, need[k], format_bytes(8 * need[k]), limit),
         call. = FALSE)
  }
}

# list(fid, uid, first): the cluster of each row (1, 2, ... in order of
# first appearance), the distinct ids, and the first row of each cluster
# where it comes for free (NULL otherwise).  Data sorted by id - the usual
# layout - are read off the runs in one pass; otherwise by hashing.
# (Numbers only: a collation may order distinct strings as equal, which
# could interleave their runs.)
cluster_index <- function(idv) {
  n <- length(idv)
  if (n > 1L && is.numeric(idv) && !is.object(idv)) {
    # a sorted vector holds each id in one run: the runs are the clusters
    r <- .Call("kl_sorted_runs", idv, PACKAGE = "kinlik")
    if (!is.null(r)) return(list(fid = r$fid, uid = idv[r$first], first = r$first))
  }
  uid <- unique(idv)
  list(fid = match(idv, uid), uid = uid, first = NULL)
}

# Checks of each trait over the values observed with a complete design; the
# observed counts.  Scale-free: the trait and the design columns are divided
# by their largest absolute values first, so 1e-300 and 1e300 are treated
# alike.  The rank and the exact fit are read off the p x p cross-product of
# the design (design_rank()), not a QR of the n x p design.
check_traits <- function(kd) trait_checks(kd)$nobs

# The checks above and whether any trait has exactly two distinct values:
# list(nobs, two).  One compiled pass decides the traits that are clearly
# fine (the same checks with margins, kl_trait_check); the R code below
# decides the rest with the exact tolerances, and words the refusals.
trait_checks <- function(kd) {
  fast <- trait_checks_clear(kd)
  if (!is.null(fast)) return(fast)
  list(nobs = check_traits_exact(kd), two = TRUE)
}

# The compiled pass alone: list(nobs, two) where it finds every trait
# clearly fine, else NULL.
trait_checks_clear <- function(kd) {
  fast <- if (is.double(kd$Y) && is.matrix(kd$Y) && is.double(kd$X) && is.matrix(kd$X) &&
              nrow(kd$X) == nrow(kd$Y) &&
              (is.null(kd$offset) || (is.double(kd$offset) && length(kd$offset) == nrow(kd$Y))))
    .Call("kl_trait_check", kd$Y, kd$X, kd$offset, PACKAGE = "kinlik")
  if (is.null(fast) || !all(fast$ok)) return(NULL)
  list(nobs = stats::setNames(fast$nobs, kd$traits), two = any(fast$two))
}

# The checks in R, with the exact tolerances.
check_traits_exact <- function(kd) {
  Y <- kd$Y; X <- kd$X
  p <- ncol(X)
  nobs <- integer(ncol(Y))
  names(nobs) <- kd$traits
  cs <- vapply(seq_len(p), function(j) max(abs(X[, j])), 0)
  cs[!is.finite(cs) | cs == 0] <- 1
  for (t in seq_len(ncol(Y))) {
    obs <- !is.na(Y[, t])
    nobs[t] <- sum(obs)
    tn <- sQuote(kd$traits[t], FALSE)
    if (!nobs[t]) stop(sprintf("trait %s has no observed values", tn), call. = FALSE)
    all_rows <- nobs[t] == length(obs)
    yy <- if (all_rows) Y[, t] else Y[obs, t]
    if (!is.null(kd$offset)) yy <- yy - if (all_rows) kd$offset else kd$offset[obs]
    if (any(is.infinite(yy))) {
      o <- which(obs)
      bad <- kd$rows[o[is.infinite(yy)]]
      stop(sprintf("trait %s has infinite values (row%s %s)", tn, plural(length(bad)),
                   row_list(sort(bad), kd$subsetRows)), call. = FALSE)
    }
    if (all(yy == yy[1L]))
      stop(sprintf("trait %s is constant (all %d observed values are %g); its variance components cannot be estimated",
                   tn, length(yy), yy[1L]), call. = FALSE)
    Xo <- if (all_rows) X else X[obs, , drop = FALSE]
    dr <- design_rank(Xo, cs)
    if (dr$rank < p)
      stop(sprintf("the design of trait %s is rank deficient (rank %d for %d columns); drop or combine: %s",
                   tn, dr$rank, p, paste(kd$coefNames[dr$dropped], collapse = ", ")),
           call. = FALSE)
    ys <- yy / max(abs(yy))
    res <- design_residual(Xo, cs, dr, ys)
    if (sum(res^2) <= 1e-20 * sum((ys - mean(ys))^2) || sum(res^2) == 0)
      stop(sprintf("trait %s is fitted exactly by its covariates; no variance is left for the components",
                   tn), call. = FALSE)
  }
  nobs
}

# The rank of the design X with its columns divided by cs, from G = X'X:
# the columns in order, each kept when its part orthogonal to the columns
# kept before it has at least 1e-7 of its norm (as the QR of lm with its
# tolerance 1e-7 decides), i.e. a pivot of the Cholesky factor of G of at
# least 1e-14 of the column's G[k, k].  Returns the rank, the dropped
# columns and the factor of the kept ones.
design_rank <- function(X, cs) {
  p <- ncol(X)
  G <- if (all(cs > 2^-400 & cs < 2^400)) crossprod(X) / outer(cs, cs) else
    crossprod(X / rep(cs, each = nrow(X)))
  keep <- integer(0)
  R <- matrix(0, 0, 0)
  for (k in seq_len(p)) {
    gk <- G[keep, k]
    r <- if (length(keep)) backsolve(R, gk, transpose = TRUE) else numeric(0)
    d <- G[k, k] - sum(r^2)
    if (!(G[k, k] > 0) || !(d >= 1e-14 * G[k, k])) next
    R <- rbind(cbind(R, r), c(numeric(length(keep)), sqrt(d)))
    keep <- c(keep, k)
  }
  list(rank = length(keep), keep = keep, dropped = setdiff(seq_len(p), keep), R = R)
}

# The residuals of ys on the kept columns of the design, least squares from
# the cross-product factor with one step of iterative refinement (the
# normal equations square the condition; the residual itself is formed
# from the data).
design_residual <- function(X, cs, dr, ys) {
  if (!dr$rank) return(ys)
  Xk <- X[, dr$keep, drop = FALSE]
  ck <- cs[dr$keep]
  solve_R <- function(v) backsolve(dr$R, backsolve(dr$R, v / ck, transpose = TRUE))
  b <- solve_R(drop(crossprod(Xk, ys)))
  res <- ys - drop(Xk %*% (b / ck))
  b <- b + solve_R(drop(crossprod(Xk, res)))
  ys - drop(Xk %*% (b / ck))
}

check_components <- function(components) {
  all4 <- c("A", "C", "D", "E")
  # "AE", "ACE": one letter per component, as kinModels(models =) reads them
  if (is.character(components) && length(components) == 1L && !is.na(components) &&
      grepl("^[ACDE]{2,}$", components))
    components <- strsplit(components, "", fixed = TRUE)[[1L]]
  if (!is.character(components) || !length(components) || anyNA(components) ||
      !all(components %in% all4) || anyDuplicated(components))
    stop("'components' must be distinct elements of \"A\", \"C\", \"D\", \"E\"", call. = FALSE)
  if (!"E" %in% components)
    stop("'components' must include \"E\" (without it the covariance of a cluster can be singular)",
         call. = FALSE)
  all4[all4 %in% components]
}

# Trait indices from names or numbers, checked.
trait_index <- function(kd, traits, max = Inf) {
  nt <- length(kd$traits)
  what <- if (is.finite(max)) sprintf("%s of the traits", if (max == 2) "one or two" else max) else
    "traits"
  msg <- sprintf("'traits' must name %s: %s (or give their numbers 1 to %d)",
                 what, paste(kd$traits, collapse = ", "), nt)
  if (is.character(traits)) {
    ix <- match(traits, kd$traits)
  } else if (is.numeric(traits) && !anyNA(traits) && all(traits == round(traits))) {
    ix <- as.integer(traits)
  } else stop(msg, call. = FALSE)
  if (!length(ix) || length(ix) > max || anyNA(ix) || any(ix < 1L) || any(ix > nt))
    stop(msg, call. = FALSE)
  if (anyDuplicated(ix) && max > 2) stop("'traits' must be different traits", call. = FALSE)
  ix
}

#' @export
print.kinData <- function(x, ...) {
  cat(sprintf("kinlik data: %d cluster%s (%s), %d trait%s\n", length(x$ids),
              plural(length(x$ids)), x$type, length(x$traits), plural(length(x$traits))))
  nK <- length(x$ids)
  for (t in seq_along(x$traits)) {
    nt <- tabulate(x$cluster[!is.na(x$Y[, t])], nK)
    tb <- table(nt)
    cat(sprintf("  %s: %d observations; clusters by size: %s\n", x$traits[t], x$nobs[t],
                paste(sprintf("%s: %d", names(tb), as.integer(tb)), collapse = ", ")))
  }
  cat("  coefficients:", paste(x$coefNames, collapse = ", "), "\n")
  if (!is.null(x$offset)) cat("  with an offset\n")
  lab <- component_labels[x$components]
  cat("  components:", paste(ifelse(is.na(lab), x$components,
                                    sprintf("%s (%s)", x$components, lab)), collapse = ", "), "\n")
  if (isTRUE(x$droppedRows > 0))
    cat(sprintf("  %d row%s dropped for missing covariates\n", x$droppedRows, plural(x$droppedRows)))
  invisible(x)
}

#' @export
nobs.kinData <- function(object, ...) sum(object$nobs)
