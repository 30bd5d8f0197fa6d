// Declarations shared by the weights module and the R bridge.
#ifndef QUORVEX_H
#define QUORVEX_H

// Armadillo with 32-bit sizes, whatever RcppArmadillo's own default: the
// limit of 65535 points and the error beyond it are part of the interface.
// No BLAS or LAPACK either: everything here is compiled in.
#undef ARMA_64BIT_WORD
#ifndef ARMA_32BIT_WORD
#define ARMA_32BIT_WORD 1
#endif
#ifndef ARMA_DONT_USE_BLAS
#define ARMA_DONT_USE_BLAS
#endif
#ifndef ARMA_DONT_USE_LAPACK
#define ARMA_DONT_USE_LAPACK
#endif

#include <RcppArmadillo.h>

static_assert(sizeof(arma::uword) == 4, "Armadillo must use 32-bit sizes");

namespace quorvex {

// Raises Armadillo's own size error when a rows-by-cols matrix cannot exist
// with 32-bit sizes (more than 2^32 - 1 elements with a side over 65535, so
// any square one past 65535). Allocates nothing.
void check_size(arma::uword rows, arma::uword cols);

// The largest sum of squares s whose root is within the threshold. The
// correctly rounded square root is monotone, so for a positive finite s,
// sqrt(s) <= threshold exactly when s <= square_bound(threshold): the weights
// skip the root of every pair out of reach. -1 when no positive s qualifies.
double square_bound(double threshold);

// A check that a long computation makes every few milliseconds of work, so
// that its caller can abandon it by throwing from check. The computation
// holds nothing that an exception would leak.
struct poll {
    void (*check)(void* data) = nullptr;
    void* data = nullptr;
    void operator()() const {
        if (check) check(data);
    }
};

// Writes the row-standardised inverse-distance weights of the points in the
// rows of coords into W, which must be n-by-n for n = coords.n_rows. Every
// entry of W is written, so W may arrive uninitialised. p is called now and
// then along the way.
void spatial_weights_into(const arma::mat& coords, double threshold, arma::mat& W,
                          const poll& p = poll());

}  // namespace quorvex

// The weights matrix as a new arma::mat.
arma::mat rcpp_spatial_weights(arma::mat coords, double threshold);

#endif
