# Developer entry points.  `make demo` and `make test` each do all the set-up
# a fresh machine needs.
R       ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test check bench clean

deps:
	$(RSCRIPT) tools/deps.R

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch .

demo: install
	$(RSCRIPT) -e 'demo("twins", package = "kinlik", ask = FALSE, echo = FALSE)'

test: install
	$(RSCRIPT) tools/run-tests.R

check: deps
	rm -rf kinlik_*.tar.gz kinlik.Rcheck
	$(R) CMD build --no-build-vignettes .
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual kinlik_*.tar.gz

bench:
	$(RSCRIPT) tools/deps.R bench
	$(R) CMD INSTALL --preclean --no-multiarch .
	$(RSCRIPT) bench/bench.R --compare bench/straightforward.csv

clean:
	rm -rf kinlik_*.tar.gz kinlik.Rcheck src/*.o src/*.so
