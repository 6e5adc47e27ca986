# Components that differ between groups of persons (sex, cohort, any
# factor).  Component k contributes K_k[i, j] s_k(g_i) s_k(g_j)
# rho_k(g_i, g_j) between persons i and j: s_k(g)^2 is the variance of the
# component in group g, rho_k the correlation of the component between two
# groups (1 within a group).  One trait observed in G groups is a model of
# G traits "y@g", one per group, each person an observation of the copy of
# its group: Sigma_k is G x G with the group variances on its diagonal and
# rho_k sqrt(s_kg s_kh) off it where the two groups meet in a cluster (the
# opposite-sex pairs); elsewhere (E, groups that never meet) the entry is
# never read and is 0.
#
# The parameters psi: the coefficients of each group (or common ones), the
# variances of each component per group (>= 0) and the correlations the
# form leaves free (in [-1, 1]): boxes, so the Newton core fits them
# directly.  The forms of sex limitation:
#   general  the variances per group, rho of the first of A, D, C free (the
#            others 1: the opposite-sex pairs identify one correlation);
#   common   the variances per group, every rho 1 (common effects: the
#            cross-group genetic covariance is 1/2 a_f a_m);
#   scalar   the variances of a group a common multiple ("ratio@g") of those
#            of the first group, every rho 1;
#   none     one variance per component for all groups.
# equal = ties coefficients or components across groups.  The saturated
# twin model (assumptions.R) is a form of its own: groups are zygosity x
# twin order, one component with the all-ones kernel carries the variances
# and the twin correlation of each zygosity group, E is 0.

group_forms <- c("general", "common", "scalar", "none")

#' The sexes of twins from zygosity labels
#'
#' Twin data often code the sexes of a pair in its zygosity label, as
#' OpenMx's \code{twinData} does (\code{MZFF}, \code{MZMM}, \code{DZFF},
#' \code{DZMM}, \code{DZOS}).  \code{zygositySex()} reads them: the last two
#' letters of a label give the sexes of twin 1 and twin 2, \code{F} for
#' female and \code{M} for male (\code{FF}, \code{MM}, \code{FM},
#' \code{MF}); \code{OS} (opposite sexes) gives the sexes in the order of
#' \code{opposite}, female first by default, as in \code{twinData}, whose
#' help page says that its opposite-sex pairs are in female/male order.
#' Letters are read without regard to case.
#'
#' @param zygosity the zygosity labels: one per pair (data with one row per
#'   pair) or one per twin (with \code{twin}).
#' @param twin for data with one row per twin, the twin number (1 or 2) of
#'   each row.
#' @param opposite the sexes of twin 1 and twin 2 of an \code{OS} pair.
#' @return Without \code{twin}: a data frame with the factors \code{sex1} and
#'   \code{sex2} (levels \code{"female"}, \code{"male"}), one row per pair,
#'   ready to be added to one-row-per-pair data for \code{group = "sex"}
#'   with \code{wide =}.  With \code{twin}: the factor of each row.
#' @seealso \code{\link{kinFit}} (\code{group =}).
#' @examples
#' zygositySex(c("MZFF", "DZMM", "DZOS"))
#' zygositySex(c("DZOS", "DZOS"), twin = 1:2)
#' if (requireNamespace("OpenMx", quietly = TRUE)) {
#'   data(twinData, package = "OpenMx")
#'   twinData <- cbind(twinData, zygositySex(twinData$zygosity))
#'   table(twinData$zygosity, twinData$sex2)
#' }
#' @export
zygositySex <- function(zygosity, twin = NULL, opposite = c("female", "male")) {
  if (!is.atomic(zygosity) || !length(zygosity))
    stop("'zygosity' must be a vector of zygosity labels such as \"MZFF\" or \"DZOS\"", call. = FALSE)
  sexes <- c("female", "male")
  if (!is.character(opposite) || length(opposite) != 2L || !setequal(opposite, sexes))
    stop("'opposite' must give the sexes of twin 1 and twin 2 of an opposite-sex pair: c(\"female\", \"male\") or c(\"male\", \"female\")",
         call. = FALSE)
  lab <- as.character(zygosity)
  end <- toupper(substring(lab, nchar(lab) - 1L))
  code <- c(FF = "female female", MM = "male male", FM = "female male", MF = "male female",
            OS = paste(opposite, collapse = " "))
  bad <- unique(lab[!is.na(lab) & !end %in% names(code)])
  if (length(bad))
    stop(sprintf("zygosity label%s %s do%s not end in FF, MM, FM, MF or OS, which give the sexes of twin 1 and twin 2",
                 plural(length(bad)), paste(sQuote(utils::head(bad, 5L), FALSE), collapse = ", "),
                 if (length(bad) == 1L) "es" else ""), call. = FALSE)
  two <- strsplit(ifelse(is.na(lab), "NA NA", code[end]), " ", fixed = TRUE)
  s1 <- factor(vapply(two, `[`, "", 1L), levels = sexes)
  s2 <- factor(vapply(two, `[`, "", 2L), levels = sexes)
  if (is.null(twin)) return(data.frame(sex1 = s1, sex2 = s2))
  if (length(twin) != length(lab) || !all(twin[!is.na(twin)] %in% 1:2))
    stop("'twin' must give 1 or 2 for every label", call. = FALSE)
  out <- s1
  out[!is.na(twin) & twin == 2] <- s2[!is.na(twin) & twin == 2]
  out[is.na(twin)] <- NA
  out
}

# ---------------------------------------------------------------------------
# Data

# The "kinData" object `kd` with its one trait split into one copy per
# group: the values of group g in column "y@g".  `grp` holds the group of
# each row of kd; `levels` those of a fit (new data), else they are read
# from the values of the measured persons.
group_data <- function(kd, grp, column, levels = NULL, newdata = FALSE) {
  if (length(kd$traits) != 1L)
    stop(sprintf("groups are fitted for one trait; the formula has %d (%s): fit each trait with group =",
                 length(kd$traits), paste(kd$traits, collapse = ", ")), call. = FALSE)
  # the group is read through factor codes (no strings per row): one
  # compiled pass counts the measured rows of each code, one splits the trait
  if (!is.factor(grp)) grp <- factor(as.character(grp))
  y <- if (is.double(kd$Y)) kd$Y else as.double(kd$Y[, 1L])
  cc <- .Call("kl_group_codes", y, grp, nlevels(grp), PACKAGE = "kinlik")
  miss <- cc$missing
  if (length(miss))
    stop(sprintf("the group is missing in %d row%s with an observed trait (row%s %s); every measured person needs a group",
                 length(miss), plural(length(miss)), plural(length(miss)),
                 row_list(sort(kd$rows[miss]), kd$subsetRows)), call. = FALSE)
  if (is.null(levels)) {
    levels <- base::levels(grp)[cc$count > 0L]
    if (length(levels) < 2L)
      stop(sprintf("the group has one level (%s) among the measured persons; groups need two or more",
                   sQuote(levels, FALSE)), call. = FALSE)
  }
  sp <- .Call("kl_group_split", y, grp, match(base::levels(grp), levels), PACKAGE = "kinlik")
  if (sp$bad)
    stop(sprintf("group %s is not among the groups of the fit (%s)",
                 sQuote(as.character(grp[sp$bad]), FALSE),
                 paste(levels, collapse = ", ")), call. = FALSE)
  # (an unmeasured row's value is NA in its group's column too)
  Y <- sp$Y; gi <- sp$g
  dimnames(Y) <- list(NULL, paste0(kd$traits, "@", levels))
  whole <- kd
  kd$groups <- list(column = column, levels = levels, g = gi, trait = kd$traits)
  kd$Y <- Y
  kd$traits <- colnames(Y)
  kd$nobs <- if (newdata) stats::setNames(colSums(!is.na(Y)), kd$traits) else
    split_checks(kd, whole)
  kd
}

# The checks of a trait split into groups.  Each copy passing them (observed,
# finite, not constant, a design of full rank on its rows, not fitted
# exactly) implies that the whole trait passes them too, so the whole trait
# is checked only where a copy does not pass outright or has two values: its
# refusal, or its warning of a two-valued trait, then comes first, worded for
# the trait the user named.
split_checks <- function(kd, whole) {
  ck <- trait_checks_clear(kd)
  if (!is.null(ck) && !ck$two) return(ck$nobs)
  wk <- trait_checks(whole)
  if (wk$two) check_binary_gaussian(whole)
  check_traits(kd)
}

# Values of a split trait (rows x groups) back to one column: each row's
# value in its own group.
group_collapse <- function(kd, v) {
  v <- matrix(v, nrow(kd$X))
  gi <- kd$groups$g
  out <- rep(NA_real_, nrow(v))
  ok <- !is.na(gi)
  out[ok] <- v[cbind(which(ok), gi[ok])]
  matrix(out, ncol = 1L)
}

# ---------------------------------------------------------------------------
# The pack and its model

# The pack of grouped data with the model: the form, the ties of `equal`,
# and where the groups meet (component j, groups g and h: a kernel entry
# between an observation of g and one of h in some cluster).
# `form`: one of group_forms or "saturated" (assumptions.R).
group_pack <- function(kd, form, equal, control) {
  pack <- pack_data(kd, rotate = control$rotate)
  lev <- kd$groups$levels
  if (form != "saturated") check_group_pairs(kd, lev)
  pack$model <- list(type = "groups", form = form, equal = equal, levels = lev,
                     meet = group_meet(pack, length(lev)), trait = kd$groups$trait,
                     column = kd$groups$column)
  pack
}

group_meet <- function(pack, G) {
  meet <- array(FALSE, c(pack$J, G, G))
  for (gr in pack$groups) {
    if (is.null(gr$kern)) next
    tr <- gr$trait
    if (length(unique(tr)) < 2L) next
    for (j in seq_len(pack$J)) {
      nz <- which(gr$kern[[j]] != 0 & outer(tr, tr, `!=`), arr.ind = TRUE)
      if (nrow(nz)) meet[cbind(j, tr[nz[, 1L]], tr[nz[, 2L]])] <- TRUE
    }
  }
  meet
}

# Twins: each group needs pairs of its own of both zygosities (both twins in
# the group and measured) to tell its components apart.
check_group_pairs <- function(kd, lev) {
  if (!identical(kd$type, "twins")) return(invisible())
  n <- group_pair_counts(kd)
  dimnames(n) <- list(lev, c("MZ", "DZ"))
  need <- sum(kd$components %in% c("A", "C", "D"))
  for (gl in lev) {
    miss <- colnames(n)[n[gl, ] == 0]
    if (need >= 2L && length(miss) || need == 1L && length(miss) == 2L)
      stop(sprintf("group %s has no %s pairs (both twins in the group and measured): its %s cannot be estimated; drop the group or use fewer components",
                   sQuote(gl, FALSE), paste(miss, collapse = " or "),
                   paste(intersect(kd$components, c("A", "C", "D")), collapse = " and ")),
           call. = FALSE)
  }
  invisible()
}

# The pairs of each group (rows) by zygosity (MZ, DZ): pairs of two rows,
# both measured and in the group, counted in one compiled pass.
group_pair_counts <- function(kd)
  .Call("kl_group_pairs", kd$start, kd$groups$g, kd$Y, kd$zygosity, PACKAGE = "kinlik")

# ---------------------------------------------------------------------------
# The layout of psi and its map to theta

# Slots: the coefficient c of group g, the variance of component k in group
# g.  Ties (equal =, form "none") make several slots one element of psi.
group_layout <- function(pack, bounds) {
  sp <- pack$model
  if (!bounds)
    stop("groups need bounds = TRUE: a cross-group covariance rho sqrt(s_g s_h) needs the variances at or above zero",
         call. = FALSE)
  lev <- sp$levels; G <- length(lev)
  cn <- pack$coefNames; p <- length(cn)
  comps <- pack$components; J <- length(comps)
  form <- sp$form
  inner <- layout_build(pack$traits, cn, comps, bounds)
  cslot <- function(c, g) (g - 1L) * p + c
  vslot <- function(k, g) p * G + (k - 1L) * G + g
  nslot <- p * G + J * G
  # the saturated model's one component carries the variances themselves
  stem <- c(rep(cn, G), rep(if (form == "saturated") rep("var", J) else comps, each = G))
  sgroup <- c(rep(seq_len(G), each = p), rep(seq_len(G), J))
  skind <- rep(c("coef", "var"), c(p * G, J * G))
  sidx <- c(rep(seq_len(p), G), rep(seq_len(J), each = G))
  # variance slots that are not parameters: E of the saturated model (0),
  # the groups after the first under the scalar form (derived)
  zero <- rep(FALSE, nslot); derived <- rep(FALSE, nslot)
  if (form == "saturated") zero[skind == "var" & comps[sidx] == "E"] <- TRUE
  if (form == "scalar") derived[skind == "var" & sgroup > 1L] <- TRUE
  ties <- group_ties(sp$equal, form, cn, comps, lev, cslot, vslot)
  cls <- union_classes(nslot, ties)
  live <- !zero & !derived
  first <- !duplicated(cls) & live
  # psi: coefficients, variances, ratios, correlations
  rows <- list(name = character(0), kind = character(0), trait = integer(0),
               trait2 = integer(0), component = integer(0), coef = integer(0),
               lower = numeric(0), upper = numeric(0))
  idx <- integer(nslot)
  add <- function(name, kind, trait, trait2 = NA_integer_, component = NA_integer_,
                  coef = NA_integer_, lower = -Inf, upper = Inf) {
    r <- list(name, kind, trait, trait2, component, coef, lower, upper)
    for (i in seq_along(r)) rows[[i]] <<- c(rows[[i]], r[[i]])
    length(rows$name)
  }
  for (s in which(first)) {
    members <- which(cls == cls[s] & live)
    gs <- sgroup[members]
    nm <- if (length(gs) == G) stem[s] else paste0(stem[s], "@", paste(lev[gs], collapse = "="))
    v <- skind[s] == "var"
    idx[members] <- add(nm, skind[s], gs[1L], component = if (v) sidx[s] else NA_integer_,
                        coef = if (v) NA_integer_ else sidx[s], lower = if (v) 0 else -Inf)
  }
  ratio <- integer(G)
  if (form == "scalar") for (g in seq_len(G)[-1L])
    ratio[g] <- add(paste0("ratio@", lev[g]), "ratio", g, lower = 0)
  # correlations between groups that meet
  free_k <- if (form == "saturated") match("C", comps) else if (form == "general")
    match(intersect(c("A", "D", "C"), comps)[1L], comps) else NA_integer_
  off <- list()
  for (k in seq_len(J)) for (h in seq_len(G)) for (g in seq_len(h - 1L)) {
    if (!(sp$meet[k, g, h] || sp$meet[k, h, g])) next
    r <- 0L
    if (!is.na(free_k) && k == free_k)
      r <- add(sprintf("r%s[%s,%s]", if (form == "saturated") "" else comps[k], lev[g], lev[h]),
               "rho", g, h, k, lower = -1, upper = 1)
    off[[length(off) + 1L]] <- c(pos = inner$pos[k, g, h], k = k, g = g, h = h, rho = r)
  }
  # the tables of the map
  cs <- which(skind == "coef")
  Bt <- frame(pos = inner$beta[cslot(sidx[cs], sgroup[cs])], psi = idx[cs])
  vs <- which(skind == "var")
  vk <- sidx[vs]; vg <- sgroup[vs]
  Dt <- frame(pos = inner$pos[cbind(vk, vg, vg)], k = vk, g = vg,
               v = ifelse(zero[vs], 0L, ifelse(derived[vs], idx[vslot(vk, 1L)], idx[vs])),
               r = ifelse(derived[vs], ratio[vg], 0L))
  om <- matrix(as.integer(unlist(off)), ncol = 5L, byrow = TRUE)
  # rows of Dt of (component, group): Dt has one row per pair, k slowest
  drow <- function(k, g) (k - 1L) * G + g
  Ot <- frame(pos = om[, 1L], k = om[, 2L], g = om[, 3L], h = om[, 4L], rho = om[, 5L],
              crho = rep(1, nrow(om)), dg = drow(om[, 2L], om[, 3L]),
              dh = drow(om[, 2L], om[, 4L]))
  map <- group_map(Bt, Dt, Ot, length(rows$name), inner$P)
  map$model <- "groups"
  map$form <- form
  map$levels <- lev
  map$tables <- list(B = Bt, D = Dt, O = Ot)
  mapped_layout(inner, rows, map)
}

# The tie sets of `equal` and of the form, as vectors of slots.  `equal`: a
# character vector of coefficient or component names ("means" for every
# coefficient), each tied across all groups, and/or a list of vectors of
# names "<coefficient or component>@<group>" tied with each other.
group_ties <- function(equal, form, cn, comps, lev, cslot, vslot) {
  G <- length(lev)
  all_of <- function(nm) {
    ci <- match(nm, cn)
    if (!is.na(ci)) return(cslot(ci, seq_len(G)))
    k <- match(nm, comps)
    if (!is.na(k)) return(vslot(k, seq_len(G)))
    NULL
  }
  one <- function(nm) {
    at <- regexpr("@[^@]*$", nm)
    if (at < 1L) return(NULL)
    s <- substring(nm, 1L, at - 1L); g <- match(substring(nm, at + 1L), lev)
    if (is.na(g)) return(NULL)
    ci <- match(s, cn)
    if (!is.na(ci)) return(cslot(ci, g))
    k <- match(s, comps)
    if (!is.na(k)) return(vslot(k, g))
    NULL
  }
  ties <- list()
  if (form == "none") for (k in seq_along(comps)) ties[[length(ties) + 1L]] <- vslot(k, seq_len(G))
  if (is.null(equal)) return(ties)
  items <- if (is.list(equal)) equal else as.list(equal)
  if (!length(items) || !all(vapply(items, function(e) is.character(e) && length(e) && !anyNA(e),
                                    logical(1))))
    stop("'equal' must be names of coefficients or components (or \"means\"), or a list of vectors of names such as c(\"A@female\", \"A@male\")",
         call. = FALSE)
  unknown <- character(0)
  for (e in items) {
    if (length(e) == 1L) {
      if (identical(e, "means")) {
        for (c in seq_along(cn)) ties[[length(ties) + 1L]] <- cslot(c, seq_len(G))
        next
      }
      s <- all_of(e)
      if (is.null(s)) { unknown <- c(unknown, e); next }
      if (form == "scalar" && e %in% comps)
        stop(sprintf("with limitation = \"scalar\" the components of every group are a common multiple of those of the first; %s cannot also be made equal across groups (use limitation = \"none\")",
                     sQuote(e, FALSE)), call. = FALSE)
      ties[[length(ties) + 1L]] <- s
    } else {
      s <- lapply(e, one)
      bad <- vapply(s, is.null, logical(1))
      if (any(bad)) { unknown <- c(unknown, e[bad]); next }
      ties[[length(ties) + 1L]] <- unlist(s)
    }
  }
  if (length(unknown))
    stop(sprintf("'equal' names %s, which %s not a coefficient (%s), a component (%s) or \"<name>@<group>\" with a group among %s",
                 paste(sQuote(unique(unknown), FALSE), collapse = ", "),
                 if (length(unique(unknown)) == 1L) "is" else "are",
                 paste(cn, collapse = ", "), paste(comps, collapse = ", "),
                 paste(lev, collapse = ", ")), call. = FALSE)
  ties
}

# Classes of slots 1..n under the tie sets (each set becomes one class).
union_classes <- function(n, ties) {
  cls <- seq_len(n)
  for (s in ties) {
    s <- unique(s)
    if (length(s) < 2L) next
    old <- unique(cls[s])
    cls[cls %in% old] <- min(old)
  }
  cls
}

# The map psi -> theta of a group layout.  Tables: Bt (theta position and
# psi index of every coefficient), Dt (of every group variance d = v r: the
# psi index of v, 0 for a variance held at 0; of the ratio r, 0 for none),
# Ot (of every cross-group covariance rho sqrt(d_g d_h): psi index of rho,
# 0 for the constant crho; rows dg, dh of Dt).
#
# c = r sqrt(a b) (a = d_g, b = d_h) is not differentiable where a variance
# is 0.  With b > 0 and a = 0, dc/da = r sqrt(b / a) / 2 is infinite: it is
# taken with a raised to 1e-12 of the largest variance, which keeps its
# sign (the likelihood changes like sqrt(a) there).  With both at 0, c is 0
# along either axis, so both partial derivatives are 0; whether the
# likelihood gains along the diagonal is checked by `settle`.
group_map <- function(Bt, Dt, Ot, P, Pin) {
  # plain lists: the closures read the columns on every evaluation, and `$`
  # of a data frame is an R function
  Bt <- unclass(Bt); Dt <- unclass(Dt); Ot <- unclass(Ot)
  nO <- length(Ot$pos)
  pick <- function(psi, i, default) {
    out <- rep_len(as.numeric(default), length(i))
    k <- i > 0L
    out[k] <- psi[i[k]]
    out
  }
  diag_d <- function(psi) pick(psi, Dt$v, 0) * pick(psi, Dt$r, 1)
  # phi, its Jacobian and the chain rule's second-derivative term are
  # compiled (src/groupmap.cpp): a fit evaluates them at every step
  tabs <- list(B = Bt[c("pos", "psi")], D = Dt[c("pos", "v", "r")],
               O = Ot[c("pos", "rho", "crho", "dg", "dh")])
  gmap <- function(psi, g, what)
    .Call("kl_group_map", as.double(psi), tabs, Pin, g, what, PACKAGE = "kinlik")
  phi <- function(psi) gmap(psi, NULL, 0L)
  jac <- function(psi) gmap(psi, NULL, 1L)
  d2 <- function(g, psi) gmap(psi, as.double(g), 2L)$H
  jd <- function(psi, g) gmap(psi, as.double(g), 2L)
  from <- function(th) {
    psi <- numeric(P)
    mean_by <- function(v, i) {
      u <- sort(unique(i))
      psi[u] <<- (rowsum(v, i, reorder = TRUE) / rowsum(rep(1, length(i)), i, reorder = TRUE))[, 1L]
    }
    mean_by(th[Bt$pos], Bt$psi)
    d <- pmax(th[Dt$pos], 0)
    own <- Dt$v > 0L & Dt$r == 0L
    if (any(own)) mean_by(d[own], Dt$v[own])
    for (r in unique(Dt$r[Dt$r > 0L])) {
      q <- which(Dt$r == r)
      ref <- match(Dt$v[q], Dt$v[own])
      den <- sum(d[own][ref])
      psi[r] <- if (den > 0) sum(d[q]) / den else 1
    }
    for (r in unique(Ot$rho[Ot$rho > 0L])) {
      q <- which(Ot$rho == r)
      den <- sqrt(d[Ot$dg[q]] * d[Ot$dh[q]])
      v <- ifelse(den > 0, th[Ot$pos[q]] / den, 0)
      psi[r] <- max(-1, min(1, mean(v)))
    }
    psi
  }
  # Kinks of c = r sqrt(a b) at a maximum found.  Both variances (of their
  # own) at 0: near 0 the log-likelihood changes by the quadratic form in
  # (sqrt(a), sqrt(b)) with matrix [g_a, r g_c / 2; r g_c / 2, g_b]
  # (gradients in theta), which increases along its top eigenvector when its
  # largest eigenvalue is positive.  One at 0, the other positive: the
  # log-likelihood changes by g_a a + r g_c sqrt(b a), which gains when
  # r g_c > 0, most at a = (r g_c)^2 b / (4 g_a^2).
  settle <- function(res, free) {
    psi <- res$psi; gin <- res$inner
    if (is.null(gin) || !nO) return(NULL)
    d <- diag_d(psi)
    rho <- pick(psi, Ot$rho, Ot$crho)
    out <- NULL
    own <- function(q) Dt$v[q] > 0L && Dt$r[q] == 0L && free[Dt$v[q]]
    for (q in seq_len(nO)) {
      a <- Ot$dg[q]; b <- Ot$dh[q]
      va <- Dt$v[a]; vb <- Dt$v[b]
      gc <- rho[q] * gin[Ot$pos[q]]
      if (va == vb || !(gc > 0)) next
      tot <- sum(d[Dt$g == Dt$g[a]]) + sum(d[Dt$g == Dt$g[b]])
      if (own(a) && own(b) && psi[va] <= 0 && psi[vb] <= 0) {
        M <- matrix(c(gin[Dt$pos[a]], gc / 2, gc / 2, gin[Dt$pos[b]]), 2L, 2L)
        e <- eigen(M, symmetric = TRUE)
        if (!(e$values[1L] > 1e-8 * max(abs(M)))) next
        u <- abs(e$vectors[, 1L])
        if (is.null(out)) out <- psi
        out[va] <- 0.05 * tot * u[1L]^2
        out[vb] <- 0.05 * tot * u[2L]^2
        next
      }
      for (z in list(c(a, b), c(b, a))) {
        if (!own(z[1L]) || psi[Dt$v[z[1L]]] > 0 || !(d[z[2L]] > 0)) next
        ga <- gin[Dt$pos[z[1L]]]
        to <- if (ga < 0) gc^2 * d[z[2L]] / (4 * ga^2) else 0.05 * tot
        if (is.null(out)) out <- psi
        out[Dt$v[z[1L]]] <- max(to, 1e-6 * tot)
      }
    }
    out
  }
  # a variance creeping to its bound through the kink of sqrt(a b) (the
  # likelihood falling like -sqrt(a) there)
  snap <- function(res, free) {
    v <- unique(Dt$v[Dt$v > 0L])
    v <- v[free[v]]
    tiny <- v[res$psi[v] > 0 & res$psi[v] < 1e-8 * sum(res$psi[v]) & res$g[v] < 0]
    if (!length(tiny)) return(NULL)
    out <- res$psi
    out[tiny] <- 0
    out
  }
  # a correlation whose every covariance has a variance at 0
  unidentified <- function(psi) {
    out <- rep(FALSE, P)
    if (!nO) return(out)
    d <- diag_d(psi)
    for (r in unique(Ot$rho[Ot$rho > 0L])) {
      q <- which(Ot$rho == r)
      out[r] <- all(d[Ot$dg[q]] <= 0 | d[Ot$dh[q]] <= 0)
    }
    out
  }
  list(phi = phi, jac = jac, d2 = d2, jd = jd, from = from, settle = settle, snap = snap,
       unidentified = unidentified)
}
