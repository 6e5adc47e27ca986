# Family matrices (kinship, relationship, dominance) and user kernels: read
# by person id only with matching names, and refused when they would change
# the model silently (not symmetric, not positive semi-definite, relating
# persons of different clusters, a person in two clusters).

# Families F1, F2, ... and one matrix over everybody, named by unique ids.
fam_global <- function(nfam = 3, seed = 11) {
  fam <- sim_families(nfam = nfam, seed = seed)
  d <- fam$data
  d$pid <- paste(d$fam, d$who)
  n <- vapply(fam$kinship, nrow, 1)
  big <- matrix(0, sum(n), sum(n))
  at <- c(0, cumsum(n))
  for (f in seq_along(n)) big[at[f] + seq_len(n[f]), at[f] + seq_len(n[f])] <- fam$kinship[[f]]
  dimnames(big) <- list(d$pid, d$pid)
  list(data = d, kinship = fam$kinship, big = big)
}

test_that("relationship = is used as it is, kinship = doubled; both give the same kernels", {
  g <- fam_global()
  rel <- lapply(g$kinship, function(M) 2 * M)
  a <- kinData(y ~ age, data = g$data, id = "fam", kinship = g$kinship, person = "who")
  b <- kinData(y ~ age, data = g$data, id = "fam", relationship = rel, person = "who")
  c <- kinData(y ~ age, data = g$data, id = "fam", relationship = 2 * g$big, person = "pid")
  expect_identical(b$kernels, a$kernels)
  expect_identical(c$kernels, a$kernels)
  # a relationship matrix given as kinship: warned about, naming the argument
  expect_warning(kinData(y ~ age, data = g$data, id = "fam", kinship = rel, person = "who"),
                 "diagonal values near 1.*relationship =")
  # and the other way round
  expect_warning(kinData(y ~ age, data = g$data, id = "fam", relationship = g$kinship, person = "who"),
                 "diagonal values near 1/2, as a kinship matrix has.*kinship =")
})

test_that("dominance matrices for families, per family or over everybody", {
  g <- fam_global()
  # full siblings 1/4, everybody else 0, 1 on the diagonal
  dom <- lapply(g$kinship, function(K) {
    D <- (K == 0.25) * 0.25
    D[1:2, ] <- 0; D[, 1:2] <- 0
    diag(D) <- 1
    D
  })
  bigD <- g$big * 0
  for (f in names(dom)) { w <- paste(f, rownames(dom[[f]])); bigD[w, w] <- dom[[f]] }
  a <- kinData(y ~ age, data = g$data, id = "fam", kinship = g$kinship, person = "who",
               dominance = dom, components = c("A", "D", "E"))
  b <- kinData(y ~ age, data = g$data, id = "fam", kinship = g$big, person = "pid",
               dominance = bigD, components = c("A", "D", "E"))
  expect_identical(a$components, c("A", "D", "E"))
  for (f in names(dom)) {
    k <- match(f, a$ids)
    expect_identical(a$kernels[[k]]$D, unname(dom[[f]]), info = f)
    expect_identical(b$kernels[[k]]$D, unname(dom[[f]]), info = f)
  }
})

kin_refusals <- function() {
  g <- fam_global()
  d <- g$data
  with_kin <- function(f, ...) function() kinData(y ~ age, data = d, id = "fam", kinship = f(g$kinship),
                                                   person = "who", ...)
  list(
    list(label = "row names only",
         call = with_kin(function(k) { colnames(k$F2) <- NULL; k }),
         pattern = "kinship matrix of family 'F2' needs identical row and column names.*names on one side only"),
    list(label = "different row and column names",
         call = with_kin(function(k) { colnames(k$F1) <- rev(colnames(k$F1)); k }),
         pattern = "family 'F1' needs identical row and column names.*different row and column names"),
    list(label = "parent-child kinship of 0.45",
         call = with_kin(function(k) { k$F3[1, 3] <- k$F3[3, 1] <- 0.45; k }),
         pattern = "kinship matrix of family 'F3' is not positive semi-definite: its smallest eigenvalue is -0\\.0"),
    list(label = "not symmetric",
         call = with_kin(function(k) { k$F2[1, 3] <- 0.3; k }),
         pattern = "kinship matrix of family 'F2' is not symmetric"),
    list(label = "infinite diagonal",
         call = with_kin(function(k) { k$F1[2, 2] <- Inf; k }),
         pattern = "kinship matrix of family 'F1' has infinite or missing diagonal values \\(row 2\\)"),
    list(label = "missing diagonal",
         call = with_kin(function(k) { k$F1[3, 3] <- NA; k }),
         pattern = "kinship matrix of family 'F1' has missing diagonal values \\(row 3\\)"),
    list(label = "missing off-diagonal",
         call = with_kin(function(k) { k$F1[3, 4] <- k$F1[4, 3] <- NA; k }),
         pattern = "kinship matrix of family 'F1' has missing values"),
    list(label = "relation across clusters",
         call = function() { b <- g$big; b["F1 mother", "F2 child1"] <- b["F2 child1", "F1 mother"] <- 0.1
           kinData(y ~ age, data = d, id = "fam", kinship = b, person = "pid") },
         pattern = "relates persons of different clusters: 'F1 mother' \\(cluster 'F1'\\) and 'F2 child1' \\(cluster 'F2'\\)"),
    list(label = "one person in two clusters",
         call = function() { dd <- d; dd$pid[dd$fam == "F3" & dd$who == "father"] <- "F2 father"
           kinData(y ~ age, data = dd, id = "fam", kinship = g$big, person = "pid") },
         pattern = "person 'F2 father' is in two clusters \\('F2' and 'F3'\\)"),
    list(label = "one matrix over everybody without names",
         call = function() kinData(y ~ age, data = d, id = "fam", kinship = unname(g$big)),
         pattern = "one kinship matrix over everybody needs row and column names"),
    list(label = "person missing from the matrix over everybody",
         call = function() { dd <- d; dd$pid[2] <- "stranger"
           kinData(y ~ age, data = dd, id = "fam", kinship = g$big, person = "pid") },
         pattern = "person 'stranger' \\(family 'F1'\\) not in the kinship matrix"),
    list(label = "kinship and relationship",
         call = function() kinData(y ~ age, data = d, id = "fam", kinship = g$kinship,
                                   relationship = g$kinship, person = "who"),
         pattern = "either 'kinship' or 'relationship'"),
    list(label = "D in families without dominance",
         call = with_kin(identity, components = c("A", "D", "E")),
         pattern = "or the dominance matrices as 'dominance'"),
    list(label = "dominance not semi-definite",
         call = with_kin(identity, components = c("A", "D", "E"),
                         dominance = lapply(g$kinship, function(K) { D <- diag(nrow(K)); D[1, 2] <- D[2, 1] <- 1.5
                           dimnames(D) <- dimnames(K); D })),
         pattern = "dominance matrix of family 'F1' is not positive semi-definite"),
    list(label = "user kernel not semi-definite",
         call = function() kinLists(list(1:3 + 0.5), list(matrix(1, 3, 1)),
                                    list(list(u = matrix(c(1, .9, 0, .9, 1, .9, 0, .9, 1), 3), e = diag(3)))),
         pattern = "cluster '1' \\(number 1\\): kernel 'u' is not positive semi-definite: its smallest eigenvalue is -0\\.27"),
    list(label = "user kernel not symmetric",
         call = function() kinLists(list(c(1, 2.5)), list(matrix(1, 2, 1)),
                                    list(list(u = matrix(c(1, .2, .1, 1), 2), e = diag(2)))),
         pattern = "kernel 'u' is not symmetric"),
    list(label = "factor trait in kinLists",
         call = function() kinLists(list(factor(c("a", "b"))), list(matrix(1, 2, 1)), list(list(diag(2)))),
         pattern = "cluster '1' \\(number 1\\): the trait values must be a numeric vector, not a factor")
  )
}

test_that("matrices that would change the model silently are refused, naming what is wrong", {
  for (cs in kin_refusals()) expect_error(cs$call(), cs$pattern, info = cs$label)
})

test_that("round-off in a semi-definite matrix is allowed; the stacked check finds the bad family", {
  g <- fam_global(nfam = 12)
  k <- g$kinship
  # MZ twins in a family make the kinship matrix singular; perturbing it by
  # 1e-12 leaves an eigenvalue of about -1e-12, well inside the tolerance
  # of 1e-8 times the largest
  for (f in names(k)) {
    n <- nrow(k[[f]])
    if (n >= 4) k[[f]][n, n - 1] <- k[[f]][n - 1, n] <- 0.5 - 1e-12
  }
  expect_silent(kinData(y ~ age, data = g$data, id = "fam", kinship = k, person = "who"))
  # families of one size are checked together; the message still names the one
  k$F7[1, 3] <- k$F7[3, 1] <- 0.45
  expect_error(kinData(y ~ age, data = g$data, id = "fam", kinship = k, person = "who"),
               "family 'F7' is not positive semi-definite")
})

test_that("large matrices: a singular relationship matrix is taken, an indefinite one refused", {
  set.seed(8)
  n <- 250
  ids <- sprintf("p%03d", seq_len(n))
  Z <- scale(matrix(rbinom(n * 40, 2, 0.4), n))
  G <- tcrossprod(Z) / 40                         # rank 40 < 250: singular
  dimnames(G) <- list(ids, ids)
  d <- data.frame(id = ids, g = 1, y = rnorm(n))
  kd <- kinData(y ~ 1, data = d, id = "g", relationship = G, person = "id",
                components = c("A", "E"))
  expect_identical(kd$kernels[[1]]$A, unname(G))
  bad <- G - 0.05 * diag(n)                         # eigenvalues down to -0.05
  expect_error(kinData(y ~ 1, data = d, id = "g", relationship = bad, person = "id",
                       components = c("A", "E")),
               "relationship matrix of family '1' is not positive semi-definite: its smallest eigenvalue is -0.05")
})
