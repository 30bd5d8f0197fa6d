# Builds the package's website with pkgdown into the destination that
# _pkgdown.yml names (build/site), from the package installed on the library
# path: `make site` installs it first. Nothing is fetched: pkgdown looks up
# release dates and other packages' sites only when it may use the internet.
options(pkgdown.internet = FALSE)
pkgdown::build_site(".", devel = FALSE, install = FALSE, preview = FALSE)
