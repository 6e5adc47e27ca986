# The socket-cluster argument `cl` of the functions that map independent
# refits (confint(), kinBoot(), twinPower()) over kin_map(): still accepted,
# with a warning, as a future plan over the cluster's workers for the one
# call.  Workers are chosen with future::plan().

# Sets the plan for `cl` (a cluster from parallel::makeCluster()) and
# returns the function that puts the user's plan back; nothing for NULL.
cl_plan <- function(cl, what) {
  if (is.null(cl)) return(function() invisible(NULL))
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by parallel::makeCluster()", call. = FALSE)
  .Deprecated(msg = sprintf(paste(
    "'cl' of %s is deprecated and will be removed: choose the workers with future::plan(),",
    "e.g. future::plan(future::cluster, workers = cl) or future::plan(future::multisession, workers = 4)"),
    what))
  if (!requireNamespace("future.apply", quietly = TRUE)) return(function() invisible(NULL))
  old <- future::plan(future::cluster, workers = cl)
  function() future::plan(old)
}
