# Requests to the workers of a socket cluster, with replies that can be told
# apart.  parallel's own calls read "the next reply" of a worker; after an
# interrupt or a time-out that next reply may belong to an earlier request,
# and every later call is then one reply out of step.  Here every request
# carries a tag (a key unique to one pool, i.e. one fit, and a sequence
# number), the worker echoes it, and a reply whose tag is not the one awaited
# is read and thrown away.  A pool starts with a handshake on every worker,
# which drains whatever an earlier, interrupted fit left in the connection.
#
# Messages are those of parallel's worker loop (a list of type "EXEC" with
# fun, args and tag; the reply a list of type "VALUE" with value, success and
# the tag), serialized here, written to the worker's socket with writeBin()
# and awaited with socketSelect(), so that every wait has a time limit.

# The keys of the pools of this session that are open (`live`; chunks kept
# on a worker under any other key belong to fits that ended without cleaning
# up), and the process ids of the workers seen, by connection.
pool_registry <- new.env(parent = emptyenv())
pool_registry$count <- 0
pool_registry$seen <- list()
pool_registry$live <- new.env(parent = emptyenv())

known_pid <- function(id) {
  for (e in pool_registry$seen) if (identical(e$id, id)) return(e$pid)
  NA_integer_
}
remember_pid <- function(id, pid) {
  seen <- Filter(function(e) !identical(e$id, id), pool_registry$seen)
  pool_registry$seen <- utils::tail(c(seen, list(list(id = id, pid = pid))), 256L)
}

# A key unique within this session and across sessions on the machine.  It
# must not use the random number generator: that would change the user's
# .Random.seed.
new_pool_key <- function() {
  pool_registry$count <- pool_registry$count + 1
  sprintf("kinlik-%d-%s-%d", Sys.getpid(), format(Sys.time(), "%Y%m%d%H%M%OS6"),
          as.integer(pool_registry$count))
}

# What the handshake runs on a worker.  Its environment is the base
# namespace, so that a worker without kinlik can unserialize it (and say so)
# instead of failing to read the request.
worker_hello <- function() list(pid = Sys.getpid(), endian = .Platform$endian,
                                kinlik = requireNamespace("kinlik", quietly = TRUE))
environment(worker_hello) <- baseenv()

# Workers keep their chunks here, under the key of the pool that sent them.
chunk_store <- new.env(parent = emptyenv())

worker_put <- function(chunk, key, live) {
  if (is.raw(chunk)) chunk <- unserialize(chunk)
  stale <- setdiff(ls(chunk_store, all.names = TRUE), live)
  if (length(stale)) rm(list = stale, envir = chunk_store)
  assign(key, chunk, envir = chunk_store)
  TRUE
}
worker_drop <- function(key) {
  if (exists(key, envir = chunk_store, inherits = FALSE)) rm(list = key, envir = chunk_store)
  TRUE
}
worker_chunk <- function(key) {
  if (!exists(key, envir = chunk_store, inherits = FALSE))
    stop("this worker holds no data for the fit (it was restarted, or the fit was closed)",
         call. = FALSE)
  get(key, envir = chunk_store, inherits = FALSE)
}

# Label of worker i for messages: its number in 'cl', host and process id.
worker_label <- function(pool, i)
  sprintf("worker %d of 'cl' (%s, pid %s)", pool$index[i], pool$hosts[i],
          if (is.na(pool$pids[i])) "unknown" else pool$pids[i])

restart_advice <- "; restart the cluster (parallel::stopCluster(cl), then make a new one)"

pool_fail <- function(pool, i, what) {
  pool$broken <- TRUE
  stop(worker_label(pool, i), " ", what, restart_advice, call. = FALSE)
}

# Sends fun(args[[i]]...) to the workers `which` under a new tag; returns the tag.
#
# Each message is serialized here and written with one writeBin():
# serialize() to the socket itself writes a native stream in many small
# pieces, and TCP holds back the last of them until the worker acknowledges
# the others (40 ms).  No interrupt is taken within a message: half a
# message would leave the worker reading our next request as the rest of
# this one.  Interrupts wait for the next pause between messages (the wait
# for replies).
pool_send <- function(pool, which, fun, args) {
  pool$seq <- pool$seq + 1
  tag <- paste(pool$key, pool$seq)
  for (n in seq_along(which)) {
    i <- which[n]
    node <- pool$nodes[[i]]
    msg <- list(type = "EXEC", data = list(fun = fun, args = args[[n]], return = TRUE, tag = tag),
                tag = NULL)
    ok <- tryCatch({
      bytes <- serialize(msg, NULL, xdr = !(pool$native[i] || inherits(node, "SOCK0node")))
      suspendInterrupts(writeBin(bytes, node$con))
      TRUE
    }, error = function(e) conditionMessage(e),
    warning = function(w) conditionMessage(w))     # writeBin() warns on a closed socket
    if (!isTRUE(ok))
      pool_fail(pool, i, paste0("has stopped or its connection is broken (sending: ", ok, ")"))
  }
  tag
}

# Waits for the replies tagged `tag` of the workers `which`, reading and
# dropping any other reply, for at most `timeout` seconds in all.  Returns
# the values in the order of `which`.
pool_collect <- function(pool, which, tag, timeout, late = "did not answer") {
  out <- vector("list", length(which))
  failed <- NULL
  pending <- seq_along(which)
  deadline <- Sys.time() + timeout
  while (length(pending)) {
    left <- as.numeric(difftime(deadline, Sys.time(), units = "secs"))
    ready <- if (left > 0) socketSelect(lapply(pool$nodes[which[pending]], `[[`, "con"),
                                        timeout = left)
             else logical(length(pending))
    if (!any(ready)) {
      i <- which[pending[1L]]
      pool_fail(pool, i, sprintf("%s within %s second%s (kinControl(timeout =)); it may be stopped or overloaded",
                                 late, format(timeout), if (timeout == 1) "" else "s"))
    }
    for (n in pending[ready]) {
      i <- which[n]
      # the read itself is not interrupted (see pool_send); a worker stopped
      # half-way through a reply is still bounded by the socket's time limit
      con <- pool$nodes[[i]]$con
      old <- socketTimeout(con, max(1, left))
      msg <- tryCatch(suspendInterrupts(unserialize(con)), error = function(e) e)
      socketTimeout(con, old)
      if (inherits(msg, "error"))
        pool_fail(pool, i, paste0("has stopped or its connection is broken (reading: ",
                                  conditionMessage(msg), ")"))
      if (!is.list(msg) || !identical(msg$type, "VALUE") || !identical(msg$tag, tag))
        next                                      # a stale reply: drop it
      # an error on a worker is raised once every reply is in, so that
      # none is left in a connection
      if (!isTRUE(msg$success) && is.null(failed))
        failed <- paste0(worker_label(pool, i), " failed: ",
                         paste(as.character(msg$value), collapse = " "))
      out[[n]] <- msg$value
      pending <- setdiff(pending, n)
    }
  }
  if (!is.null(failed)) stop(failed, call. = FALSE)
  out
}

# One call of fun on every worker `which`: with the same arguments `args`
# on all, or with per_worker = TRUE args[[i]] on the i-th.
pool_call <- function(pool, fun, args, per_worker = FALSE, which = seq_along(pool$nodes),
                      timeout = pool$timeout) {
  if (pool$broken)
    stop("the workers of 'cl' stopped answering earlier in this fit", restart_advice, call. = FALSE)
  if (!per_worker) args <- rep(list(args), length(which))
  tag <- pool_send(pool, which, fun, args)
  pool_collect(pool, which, tag, timeout)
}

# Checks `cl`, opens a pool on its first `n` workers and handshakes with
# them: stale replies are drained, the process ids learnt, and every worker
# must be able to load kinlik.
open_pool <- function(cl, n = length(cl), timeout = 3600) {
  if (!inherits(cl, "cluster"))
    stop("'cl' must be a cluster made by parallel::makeCluster()", call. = FALSE)
  if (!length(cl)) stop("'cl' has no workers", call. = FALSE)
  n <- max(1L, min(as.integer(n), length(cl)))
  nodes <- unclass(cl)[seq_len(n)]
  for (i in seq_len(n)) {
    con <- nodes[[i]]$con
    if (!inherits(con, "sockconn"))
      stop(sprintf("worker %d of 'cl' has no socket connection; kinlik needs a socket cluster ", i),
           "(parallel::makePSOCKcluster() or parallel::makeForkCluster())", call. = FALSE)
    if (!isOpen(con))
      stop(sprintf("the connection to worker %d of 'cl' is closed", i), restart_advice,
           call. = FALSE)
  }
  pool <- new.env(parent = emptyenv())
  pool$nodes <- nodes
  pool$index <- seq_len(n)
  pool$hosts <- vapply(nodes, function(nd) if (is.character(nd$host)) nd$host[1L] else "?",
                       character(1))
  # process ids learnt by earlier pools, so that a worker that died since can
  # be named; a connection is known by its "conn_id" pointer (its number and
  # description are reused by later clusters)
  pool$conid <- lapply(nodes, function(nd) attr(nd$con, "conn_id"))
  pool$pids <- vapply(pool$conid, known_pid, integer(1))
  # XDR (big-endian) messages cost a conversion of every number at both
  # ends; workers of this machine's byte order are sent native ones, which
  # their unserialize() reads as well
  pool$native <- rep(FALSE, n)
  pool$key <- new_pool_key()
  pool$seq <- 0
  pool$timeout <- timeout
  pool$broken <- FALSE
  tag <- pool_send(pool, seq_len(n), worker_hello, rep(list(list()), n))
  hello <- pool_collect(pool, seq_len(n), tag, timeout,
                        late = "did not finish its earlier work or answer")
  pool$pids <- vapply(hello, function(h) as.integer(h$pid), integer(1))
  pool$native <- vapply(hello, function(h) identical(h$endian, .Platform$endian), logical(1))
  for (i in seq_len(n)) remember_pid(pool$conid[[i]], pool$pids[i])
  found <- vapply(hello, function(h) isTRUE(h$kinlik), logical(1))
  if (!all(found))
    stop(sprintf("%d of the %d workers of 'cl' cannot load kinlik (worker %s); install it where they look ",
                 sum(!found), n, paste(which(!found), collapse = ", ")),
         "or pass your library paths: parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths())",
         call. = FALSE)
  assign(pool$key, TRUE, envir = pool_registry$live)
  # a pool dropped without close() stops counting as open, so that the next
  # pool sweeps its chunks off the workers
  reg.finalizer(pool, function(p) {
    if (exists(p$key, envir = pool_registry$live, inherits = FALSE))
      rm(list = p$key, envir = pool_registry$live)
  })
  pool
}

# Sends every worker its chunk, kept there under the pool's key.  A chunk
# goes as one raw vector (serialized here): the worker's unserialize() of a
# message from the socket reads an object at a time, in small reads, but a
# raw vector in one, and unpacks it from memory.
pool_put <- function(pool, chunks) {
  live <- ls(pool_registry$live, all.names = TRUE)
  args <- lapply(seq_along(chunks), function(i)
    list(serialize(chunks[[i]], NULL, xdr = !pool$native[i]), pool$key, live))
  pool_call(pool, worker_put, args, per_worker = TRUE)
  invisible(TRUE)
}

# Drops the chunks.  After an interrupt or a time-out a worker may still be
# busy; close() waits a little for it and otherwise leaves its replies to be
# drained by the handshake of the next pool.
close_pool <- function(pool) {
  if (exists(pool$key, envir = pool_registry$live, inherits = FALSE))
    rm(list = pool$key, envir = pool_registry$live)
  if (isTRUE(pool$closed)) return(invisible(NULL))
  pool$closed <- TRUE
  if (pool$broken) {
    # do not wait again for a worker that stopped answering
    try(pool_send(pool, seq_along(pool$nodes), worker_drop,
                  rep(list(list(pool$key)), length(pool$nodes))), silent = TRUE)
    return(invisible(NULL))
  }
  try(pool_call(pool, worker_drop, list(pool$key), timeout = min(pool$timeout, 10)),
      silent = TRUE)
  invisible(NULL)
}

# The time limit of one evaluation on the workers, from the fitter's control
# settings.
control_timeout <- function(control) {
  t <- if (is.list(control)) control$timeout
  if (is.null(t)) return(3600)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || !(t > 0))
    stop("'timeout' in 'control' must be a positive number of seconds", call. = FALSE)
  as.numeric(t)
}
