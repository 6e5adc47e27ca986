# Developer entry points.  `make demo` and `make test` each do all the set-up
# a fresh machine needs.
R       ?= R
RSCRIPT ?= Rscript
# R CMD INSTALL compiles the sources with this many jobs (the Eigen-based
# files take a minute each; at most 8)
JOBS    ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: deps test-deps install demo test check bench clean sanitize sanitize-engine valgrind warnings

# what building kinlik and running the demo need: Rcpp, RcppArmadillo, generics
deps:
	$(RSCRIPT) tools/deps.R

# ... and testthat with the tests' independent references
test-deps:
	$(RSCRIPT) tools/deps.R test

install: deps
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) -e 'demo("twins", package = "kinlik", ask = FALSE, echo = FALSE)'

test: test-deps install
	$(RSCRIPT) tools/run-tests.R

# The test suite with the slow checks, against a build instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer (tools/sanitize.sh).
sanitize: test-deps
	MAKEFLAGS=-j$(JOBS) R="$(R)" RSCRIPT="$(RSCRIPT)" tools/sanitize.sh

# The same for the test files that drive the compiled code (entry points,
# evaluators, malformed and random arguments, gctorture, leaks, interrupts,
# the fits of each evaluator route): what CI runs.  The whole suite under the
# sanitizers also starts future workers with the runtime preloaded, and takes
# far longer on two cores.
SANITIZE_ENGINE = ^(delta|deriv|dims|dominance|engine|evaluator-.*|fastpath|fuzz|gctorture|grm-kernels|grm-route|groups-derivs|interrupt|interval|kinship|leaks|loglik|malformed|moderation-fit|ordinal-engine|ordinal-families|ordinal-joint|ordinal-twins|pack|packed|packed-args|prepare|recorded|registration|reml|rotate|scale|sizes|thetav|threads|twins-floor)$$
sanitize-engine: test-deps
	KINLIK_TEST_FILTER='$(SANITIZE_ENGINE)' MAKEFLAGS=-j$(JOBS) R="$(R)" RSCRIPT="$(RSCRIPT)" tools/sanitize.sh

# The test suite under valgrind's memcheck (tools/valgrind.sh); slow.
valgrind: test-deps
	R="$(R)" tools/valgrind.sh

# The package's sources compiled with g++ and clang++ at -Wall -pedantic.
warnings: deps
	R="$(R)" tools/warnings.sh

# R CMD build with the vignette, then R CMD check --as-cran on the tarball.
check:
	$(RSCRIPT) tools/deps.R check
	rm -rf kinlik_*.tar.gz kinlik.Rcheck
	$(R) CMD build .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual kinlik_*.tar.gz

# Every benchmark, one after the other; each prints one table of times and
# ratios against the alternatives measured in the same run (bench/README.md).
bench:
	$(RSCRIPT) tools/deps.R bench
	MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --preclean --no-multiarch .
	$(RSCRIPT) bench/e2e.R
	$(RSCRIPT) bench/e2e.R --memory 500000
	$(RSCRIPT) bench/prepare.R
	$(RSCRIPT) bench/packed.R
	$(RSCRIPT) bench/multi.R
	$(RSCRIPT) bench/groups.R
	$(RSCRIPT) bench/models.R
	$(RSCRIPT) bench/rotate.R
	$(RSCRIPT) bench/grm.R
	$(RSCRIPT) bench/dense.R
	$(RSCRIPT) bench/evaluator.R
	$(RSCRIPT) bench/threads.R
	$(RSCRIPT) bench/scan.R
	$(RSCRIPT) bench/ordinal-engine.R
	$(RSCRIPT) bench/ordinal.R
	$(RSCRIPT) bench/bench.R --compare bench/straightforward.csv

clean:
	rm -rf kinlik_*.tar.gz kinlik.Rcheck src/*.o src/*.so
