// The weights computed exactly as their definition reads, with Armadillo row
// views, norm() and accu() and a zero-filled matrix that Rcpp then copies
// into R: the baseline the package's kernel is measured against. Compiled by
// the benchmark with Rcpp::sourceCpp; not part of the package.

// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

// [[Rcpp::export]]
arma::mat literal_spatial_weights(arma::mat coords, double threshold) {
    const int n = static_cast<int>(coords.n_rows);
    arma::mat W(coords.n_rows, coords.n_rows, arma::fill::zeros);
    if (n < 1) return W;
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j) {
            const double d = arma::norm(coords.row(i) - coords.row(j));
            if (d > 0 && d <= threshold) {
                const double w = 1.0 / d;
                W(i, j) = w;
                W(j, i) = w;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const double s = arma::accu(W.row(i));
        if (s > 0) W.row(i) /= s;
    }
    return W;
}
