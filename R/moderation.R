# Components whose paths are linear in moderators.
moderator_data <- function(kd, moderator, data) stop("not yet")
moderated_pack <- function(kd, control) stop("not yet")
moderation_layout <- function(pack, bounds) stop("not yet")
moderation_label <- function(f) "moderated model"
print_moderated_fit <- function(x, digits) stop("not yet")
summary_moderated_fit <- function(object, ci, level) stop("not yet")
