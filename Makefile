# Developer commands for quorvex. The package is installed into build/lib,
# which every target puts first on R's library path.

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/build/lib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := quorvex_$(VERSION).tar.gz

export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
export NOT_CRAN := true

.PHONY: all deps install demo test check bench clean

all: test

## Install whatever of Rcpp, RcppArmadillo, testthat (and spdep) is missing.
deps:
	$(RSCRIPT) tools/deps.R Rcpp RcppArmadillo testthat --optional spdep

## Build and install the package into build/lib.
install: deps
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-multiarch --library=$(LIB) .

## Run the package on the Fiji earthquakes and draw the picture.
demo: install
	$(RSCRIPT) demo/quakes.R build

## The test suite; totals in build/test-summary.
test: install
	$(RSCRIPT) tools/test.R

## R CMD check --as-cran on the built tarball.
check: deps
	mkdir -p build
	cd build && $(R) CMD build --no-manual $(CURDIR)
	cd build && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual $(TARBALL)
	! grep -q "^Status:.*\(WARNING\|ERROR\)" build/quorvex.Rcheck/00check.log

## Timings against the floor, base R and spdep; writes bench/results.md.
bench: install
	$(RSCRIPT) tools/deps.R bench --optional spdep
	$(RSCRIPT) bench/run.R

clean:
	rm -rf build src/*.o src/*.so
