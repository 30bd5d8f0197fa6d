// Kernel timings on warm memory: the package's spatial_weights_into, called
// from the installed shared library, against a plain pass (in two variants)
// that computes each weight once and writes it once, in storage order,
// without row sums: the lower bound of any schedule of the weights. All
// write into the same preallocated matrix, which stays backed by the
// process between calls.
// Compiled by bench/kernel.R with Rcpp::sourceCpp; not part of the package.

// [[Rcpp::depends(RcppArmadillo)]]
#include "quorvex.h"  // the package's own declarations, with its 32-bit sizes

#include <immintrin.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

// The same IEEE operations as the package: nothing fused.
#pragma GCC optimize("fp-contract=off")

namespace {

using std::size_t;

// The unstandardised weights, column after column, four rows at a time with
// AVX2 (which has no fused multiply-add): 1/sqrt(s) where 0 < s <= bound,
// else 0. With Skip, a pack whose four sums all fail the link test is
// written as zeros without its roots, as the package does; that saves the
// roots but costs a mispredicted branch at every pack with a link, and which
// wins depends on k and the threshold. The uniform points here have no
// duplicates and no squares that underflow, so no distance needs the scaled
// form.
template <int K, bool Skip>
__attribute__((target("avx2"))) void plain_pass(const double* c, size_t n, double bound, double* w) {
    const __m256d vbound = _mm256_set1_pd(bound), zero = _mm256_setzero_pd(),
                  one = _mm256_set1_pd(1.0);
    for (size_t j = 0; j < n; ++j, w += n) {
        // Unrolled, so that the coordinates stay in registers.
        __m256d p[K];
#pragma GCC unroll 4
        for (int a = 0; a < K; ++a) p[a] = _mm256_set1_pd(c[a * n + j]);
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            // Even and odd axes in two sums, each starting from its first
            // square (K >= 2 here).
            __m256d d = _mm256_sub_pd(_mm256_loadu_pd(c + i), p[0]);
            __m256d even = _mm256_mul_pd(d, d);
            d = _mm256_sub_pd(_mm256_loadu_pd(c + n + i), p[1]);
            __m256d odd = _mm256_mul_pd(d, d);
#pragma GCC unroll 4
            for (int a = 2; a < K; ++a) {
                d = _mm256_sub_pd(_mm256_loadu_pd(c + a * n + i), p[a]);
                if (a % 2 == 0) even = _mm256_add_pd(even, _mm256_mul_pd(d, d));
                else odd = _mm256_add_pd(odd, _mm256_mul_pd(d, d));
            }
            const __m256d s = _mm256_add_pd(even, odd);
            const __m256d link = _mm256_and_pd(_mm256_cmp_pd(s, zero, _CMP_GT_OQ),
                                               _mm256_cmp_pd(s, vbound, _CMP_LE_OQ));
            if (Skip && _mm256_movemask_pd(link) == 0) {
                _mm256_storeu_pd(w + i, zero);
            } else {
                _mm256_storeu_pd(w + i, _mm256_and_pd(link, _mm256_div_pd(one, _mm256_sqrt_pd(s))));
            }
        }
        for (; i < n; ++i) {
            double even = 0.0, odd = 0.0;
            for (int a = 0; a < K; ++a) {
                const double d = c[a * n + i] - c[a * n + j];
                if (a % 2 == 0) even += d * d; else odd += d * d;
            }
            const double s = even + odd;
            w[i] = (s > 0.0 && s <= bound) ? 1.0 / std::sqrt(s) : 0.0;
        }
    }
}

template <bool Skip>
void plain(const arma::mat& coords, double bound, double* w) {
    const size_t n = coords.n_rows;
    switch (coords.n_cols) {
    case 2: plain_pass<2, Skip>(coords.memptr(), n, bound, w); break;
    case 3: plain_pass<3, Skip>(coords.memptr(), n, bound, w); break;
    default: Rcpp::stop("the plain pass is built for k = 2 and 3");
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Nanoseconds per entry of the package's kernel and of the two plain passes,
// each round timing `calls` calls of one after the other into the same warm
// matrix. Attribute "same_links": whether all three found the same
// neighbours.
// [[Rcpp::export]]
Rcpp::DataFrame kernel_times(const arma::mat& coords, double threshold, int rounds, int calls) {
    if (!__builtin_cpu_supports("avx2")) Rcpp::stop("the plain pass needs AVX2");
    const size_t n = coords.n_rows;
    const double bound = quorvex::square_bound(threshold);
    const double entries = double(n) * double(n) * calls;
    arma::mat W(n, n, arma::fill::none);
    quorvex::spatial_weights_into(coords, threshold, W);
    plain<true>(coords, bound, W.memptr());
    plain<false>(coords, bound, W.memptr());

    std::vector<double> package(rounds), skip(rounds), straight(rounds);
    for (int r = 0; r < rounds; ++r) {
        auto start = std::chrono::steady_clock::now();
        for (int c = 0; c < calls; ++c) quorvex::spatial_weights_into(coords, threshold, W);
        package[r] = seconds_since(start) * 1e9 / entries;
        start = std::chrono::steady_clock::now();
        for (int c = 0; c < calls; ++c) plain<true>(coords, bound, W.memptr());
        skip[r] = seconds_since(start) * 1e9 / entries;
        start = std::chrono::steady_clock::now();
        for (int c = 0; c < calls; ++c) plain<false>(coords, bound, W.memptr());
        straight[r] = seconds_since(start) * 1e9 / entries;
    }

    arma::mat P(n, n, arma::fill::none), Q(n, n, arma::fill::none);
    plain<true>(coords, bound, P.memptr());
    plain<false>(coords, bound, Q.memptr());
    quorvex::spatial_weights_into(coords, threshold, W);
    bool same = true;
    for (size_t e = 0; e < size_t(n) * n && same; ++e)
        same = (W[e] != 0.0) == (P[e] != 0.0) && P[e] == Q[e];

    Rcpp::DataFrame out = Rcpp::DataFrame::create(Rcpp::Named("package") = package,
                                                  Rcpp::Named("skip") = skip,
                                                  Rcpp::Named("straight") = straight);
    out.attr("same_links") = same;
    return out;
}
