# The R face of the package. The wrapper hands both arguments unchanged to
# the registered routine, which converts and checks them itself, so the
# errors a user sees are those of the compiled code (see ?rcpp_spatial_weights).

rcpp_spatial_weights <- function(coords, threshold) {
    .Call(`_quorvex_rcpp_spatial_weights`, coords, threshold)
}
