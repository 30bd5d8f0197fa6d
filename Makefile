# Developer commands for quorvex. The package is installed into build/lib,
# which every target puts first on R's library path.

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/build/lib
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := quorvex_$(VERSION).tar.gz

export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))
export NOT_CRAN := true

SHELL := /bin/bash

# One target at a time, even under make -j: the benchmarks time the machine,
# and the other targets share build/.
.NOTPARALLEL:

.PHONY: all deps test-deps doc-deps install install-code demo test check site bench bench-deps bench-large sanitize valgrind platforms clean

all: test

## Install whatever of Rcpp, RcppArmadillo, cli, dbscan, testthat (and spdep) is missing.
deps:
	$(RSCRIPT) tools/deps.R Rcpp RcppArmadillo cli dbscan testthat --optional spdep

## What the tests use besides: sf, units, spatialreg, spData, future,
## future.apply, parallelly and progressr, commonmark and xml2, with which R
## reads NEWS.md, yaml, with which the check of the help pages reads
## _pkgdown.yml, ggplot2, ape, whose class "correlogram" the plots must not
## take for their own, Seurat with SeuratObject, on whose objects the omics
## article's recipe is run, sp, whose objects are refused with advice, and
## SingleCellExperiment, whose objects the tests take as they are (a
## Bioconductor package: Debian's r-bioc-singlecellexperiment, installed as
## root when missing) (optional; their tests skip without them). These
## are all the suggested packages: R CMD check --as-cran looks up on CRAN any
## that is missing, and stops where it cannot read CRAN's list (which is why
## SpatialExperiment, which Debian lacks, is none).
test-deps: deps
	$(RSCRIPT) tools/deps.R --optional sf units spatialreg spData commonmark xml2 future future.apply \
	    parallelly progressr yaml ggplot2 ape SeuratObject Seurat sp
	$(RSCRIPT) -e 'quit(status = !requireNamespace("SingleCellExperiment", quietly = TRUE))' || \
	    [ "$$(id -u)" != 0 ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
	    r-bioc-singlecellexperiment || true

## What builds and checks the vignette: knitr and rmarkdown, and the Debian
## packages pandoc and qpdf (R CMD check --as-cran wants qpdf once a package
## has a vignette), installed when missing as root.
DOC_TOOLS := pandoc qpdf
doc-deps: deps
	$(RSCRIPT) tools/deps.R knitr rmarkdown
	need=; for tool in $(DOC_TOOLS); do command -v $$tool >/dev/null || need="$$need $$tool"; done; \
	if [ -n "$$need" ]; then \
	    [ "$$(id -u)" = 0 ] || { echo "doc-deps: needs$$need (Debian packages; run as root to install them)" >&2; exit 1; }; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$need; \
	fi

## Build the package's tarball and install it into build/lib, as a user
## installs a release: R installs a built vignette, and lists it, only from a
## tarball that R CMD build made. The vignette is built when knitr, rmarkdown
## and pandoc are there (make doc-deps) and left out otherwise, so that the
## targets that need only the code need nothing more.
HAVE_DOC_TOOLS := for (p in c("knitr", "rmarkdown")) if (!requireNamespace(p, quietly = TRUE)) quit(status = 1); \
    quit(status = !rmarkdown::pandoc_available())
install: deps
	mkdir -p $(LIB)
	if $(RSCRIPT) -e '$(HAVE_DOC_TOOLS)'; then \
	    vignettes=; \
	else \
	    vignettes=--no-build-vignettes; \
	    echo "install: without the vignette, which needs knitr, rmarkdown and pandoc (make doc-deps)"; \
	fi; \
	cd build && $(R) CMD build --no-manual $$vignettes $(CURDIR)
	$(R) CMD INSTALL --no-multiarch --library=$(LIB) build/$(TARBALL)

## The code alone into build/lib, for the demo: the tarball built without
## the vignette (which install, check and site build), its two modules
## compiled side by side.
install-code: deps
	mkdir -p $(LIB)
	cd build && $(R) CMD build --no-manual --no-build-vignettes $(CURDIR)
	MAKEFLAGS=-j2 $(R) CMD INSTALL --no-multiarch --library=$(LIB) build/$(TARBALL)

## Run the package on the Fiji earthquakes and draw the picture.
demo: install-code
	$(RSCRIPT) examples/quakes.R build

## The test suite; totals in build/test-summary.
test: install test-deps
	$(RSCRIPT) tools/test.R

## R CMD check --as-cran on the built tarball, the vignette built and run.
check: doc-deps test-deps
	mkdir -p build
	cd build && $(R) CMD build --no-manual $(CURDIR)
	cd build && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --as-cran --no-manual $(TARBALL)
	! grep -q "^Status:.*\(WARNING\|ERROR\)" build/quorvex.Rcheck/00check.log

## The website (pkgdown) into build/site, from the installed package and
## without the network (in a network namespace of its own where the system
## allows one), then its check: every page's images and internal links,
## anchors included, resolve (tools/site-check.R).
SITE_PAGES := index.html reference/index.html articles/quorvex.html news/index.html
site: doc-deps test-deps install
	$(RSCRIPT) tools/deps.R pkgdown
	rm -rf build/site
	offline=; for u in "unshare -n" "unshare -rn"; do $$u true 2>/dev/null && { offline=$$u; break; }; done; \
	    $$offline $(RSCRIPT) tools/site.R
	$(RSCRIPT) tools/site-check.R build/site $(SITE_PAGES)

## The benchmarks, each a result bench/NAME.md made by its script bench/NAME.R
## (bench/README.md lists them and what each needs): `make bench` makes all of
## BENCH_RESULTS in the order listed, and `make bench/NAME.md` makes one
## alone. A new result is one more name in BENCH_RESULTS. results.md takes in
## the kernel.md that is there, so kernel comes before it. Each run measures
## the package as installed, so a result is made again whenever it is asked
## for.
BENCH_RESULTS := kernel results moran listw first-call parts local sparse features threshold parallel parts-build parallel-stat parts-stats parts-large toolbox randomness dense dense-matrix groups-build groups
bench: $(BENCH_RESULTS:%=bench/%.md)

bench-deps: install
	$(RSCRIPT) tools/deps.R bench --optional spdep spatialreg rgeoda future future.apply

## One call at n = 50000 (20 GB): needs a machine with 24 GB; run by hand.
bench-large: bench/large.md

$(BENCH_RESULTS:%=bench/%.md) bench/large.md: bench/%.md: bench/%.R bench-deps
	$(RSCRIPT) $<

## The test suite against a build with AddressSanitizer and UBSan.
SANITIZE_LIB := $(CURDIR)/build/sanitize-lib
SANITIZE_RT   = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
sanitize: test-deps
	mkdir -p $(SANITIZE_LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/sanitize.mk $(R) CMD INSTALL --preclean --no-multiarch --no-test-load \
	    --library=$(SANITIZE_LIB) .
	rm -f src/*.o src/*.so
	set -o pipefail; R_LIBS=$(SANITIZE_LIB):$(R_LIBS) QUORVEX_SANITIZE=1 \
	    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    LD_PRELOAD="$(SANITIZE_RT)" $(RSCRIPT) tools/test.R build/sanitize-summary 2>&1 \
	    | tee build/sanitize.log
	! grep -q "ERROR: AddressSanitizer\|runtime error:" build/sanitize.log

## The test suite under valgrind's memcheck.
valgrind: install test-deps
	command -v valgrind >/dev/null || { [ "$$(id -u)" = 0 ] && apt-get update -qq && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; }
	R_LIBS=$(R_LIBS) QUORVEX_VALGRIND=1 $(R) --vanilla \
	    -d "valgrind --error-exitcode=0 --leak-check=no --track-origins=yes --log-file=build/valgrind.log" \
	    -f tools/test.R --args build/valgrind-summary
	$(RSCRIPT) tools/valgrind-errors.R build/valgrind.log

## The weights' bits on AArch64 (under qemu-user), with FMA and with clang,
## against the x86-64 build; the tests against clang, FMA and current-CRAN
## builds; the Windows build's kernels. Installs the cross compilers, qemu
## and clang when missing (as root). See tools/platforms/run.sh.
platforms: deps
	bash tools/platforms/run.sh

clean:
	rm -rf build src/*.o src/*.so
