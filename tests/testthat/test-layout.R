# The layout tables every consumer reads (fit$layout$par, and the tables of
# a group map) are data frames as data.frame() makes them: unnamed columns
# of one length, automatic row names.

test_that("the layout tables are the data frames data.frame() makes", {
  tw <- simTwins(nMZ = 40, nDZ = 40, A = 0.5, C = 0.2, E = 0.3, seed = 1)
  tw$x <- rnorm(nrow(tw))
  tw2 <- simTwins(nMZ = 40, nDZ = 40, A = diag(2) / 2, C = diag(2) / 4, E = diag(2) / 4, seed = 2)
  tw2$b <- tw2$y1 > 0
  fits <- list(
    "one trait" = kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity"),
    "two traits" = kinFit(cbind(y1, y2) ~ 1, data = tw2, id = "pair", zygosity = "zygosity"),
    "binary" = kinFit(b ~ 1, data = tw2, id = "pair", zygosity = "zygosity",
                      components = c("A", "E")),
    "moderated" = kinFit(y ~ x, data = tw, id = "pair", zygosity = "zygosity", moderator = ~ x))
  # (twinData ships with OpenMx)
  if (requireNamespace("OpenMx", quietly = TRUE))
    fits$groups <- tw_sex_fit(tw_sex()[seq(1, 3000, by = 3), ])
  ref <- function(df) do.call(data.frame, c(lapply(as.list(df), unname), stringsAsFactors = FALSE))
  for (nm in names(fits)) {
    lay <- fits[[nm]]$layout
    expect_identical(lay$par, ref(lay$par), info = nm)
    expect_identical(lay$par$name, names(coef(fits[[nm]])), info = nm)
    for (tab in lay$map$tables[c("B", "D", "O")])
      if (!is.null(tab)) expect_identical(tab, ref(tab), info = nm)
  }
})
