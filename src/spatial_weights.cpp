// Dense row-standardised inverse-distance weights.
//
// The values are fixed to the last bit by the order in which sums are taken:
// a distance adds the squared differences of even axes and of odd axes in two
// accumulators, each in increasing axis order, falls back to a scaled sum when
// the direct one is zero or not finite, and a row sum likewise adds even and
// odd columns in two accumulators in increasing column order. Only the
// schedule is free. Here it is two sweeps over the columns: the first only
// adds up the row sums, the second computes every weight again and writes it,
// already divided by its row sum, once and in storage order. Computing a
// weight costs far less than writing the n-by-n matrix a second time.
//
// The sweeps work on several points at once (weights_kernel.h): two with
// SSE2, which every x86-64 has, and four with AVX2 where the processor has
// it and the compiler can target it for one function without a flag.
#include "quorvex.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(QUORVEX_NO_AVX2)
#define QUORVEX_AVX2 1
#include <immintrin.h>
#endif

namespace {

using arma::uword;
using std::size_t;

const double inf = std::numeric_limits<double>::infinity();

// ---- Scalar definition --------------------------------------------------

// Euclidean distance between points i and j of the column-major n-by-k
// coordinates c.
double distance(const double* c, uword n, uword k, uword i, uword j) {
    if (k == 0) return 0.0;
    double even = 0.0, odd = 0.0;
    for (uword x = 0; x < k; ++x) {
        const double d = c[size_t(x) * n + i] - c[size_t(x) * n + j];
        if (x % 2 == 0) even += d * d; else odd += d * d;
    }
    const double t = std::sqrt(even + odd);
    if (t != 0.0 && std::isfinite(t)) return t;

    // Squares that underflowed or overflowed, a NaN or infinite difference,
    // or identical points: scale by the largest difference and try again.
    // A NaN never wins the comparison, so m stays -Inf if all are NaN.
    double m = -inf;
    for (uword x = 0; x < k; ++x) {
        const double a = std::fabs(c[size_t(x) * n + i] - c[size_t(x) * n + j]);
        if (a > m) m = a;
    }
    if (m == 0.0) return 0.0;
    even = 0.0;
    odd = 0.0;
    for (uword x = 0; x < k; ++x) {
        const double q = (c[size_t(x) * n + i] - c[size_t(x) * n + j]) / m;
        if (x % 2 == 0) even += q * q; else odd += q * q;
    }
    return std::sqrt(even + odd) * m;
}

// The bound is inclusive; the comparisons are false for a NaN.
double weight(double d, double threshold) {
    return (d > 0.0 && d <= threshold) ? 1.0 / d : 0.0;
}

// The largest sum of squares s whose root is within the threshold. The
// correctly rounded square root is monotone, so for a positive finite s,
// sqrt(s) <= threshold exactly when s <= bound; the pair loop can then skip
// the root of every pair out of reach. -1 when no positive s qualifies.
double square_bound(double threshold) {
    if (!(threshold > 0.0)) return -1.0;
    if (threshold == inf) return inf;
    double b = threshold * threshold;
    if (b == inf) b = std::numeric_limits<double>::max();
    while (b > 0.0 && std::sqrt(b) > threshold) b = std::nextafter(b, 0.0);
    for (;;) {
        const double up = std::nextafter(b, inf);
        if (up == inf || std::sqrt(up) > threshold) break;
        b = up;
    }
    return b;
}

// ---- What both kernels share ----------------------------------------------

struct points {
    const double* c;     // coordinates, column-major n x k
    uword n, k;
    double threshold;
};

inline double single_weight(points pts, uword i, uword j) {
    return weight(distance(pts.c, pts.n, pts.k, i, j), pts.threshold);
}

#if defined(__GNUC__)
#define QUORVEX_NOINLINE __attribute__((noinline))
#else
#define QUORVEX_NOINLINE
#endif

// ---- Two lanes: SSE2, or a plain pair -------------------------------------

namespace two {

const int lanes = 2;

#if defined(__SSE2__)

struct pack { __m128d v; };

inline pack load(const double* p) { return {_mm_loadu_pd(p)}; }
inline pack broadcast(double x) { return {_mm_set1_pd(x)}; }
inline void store(double* p, pack a) { _mm_storeu_pd(p, a.v); }
inline pack operator+(pack a, pack b) { return {_mm_add_pd(a.v, b.v)}; }
inline pack operator-(pack a, pack b) { return {_mm_sub_pd(a.v, b.v)}; }
inline pack operator*(pack a, pack b) { return {_mm_mul_pd(a.v, b.v)}; }
inline pack operator/(pack a, pack b) { return {_mm_div_pd(a.v, b.v)}; }

// True when every sum of squares is finite and beyond the bound: every
// weight is zero and no distance needs the scaled form. The common case
// when the threshold is small.
inline bool out_of_reach(pack s, pack bound) {
    return _mm_movemask_pd(_mm_and_pd(_mm_cmpgt_pd(s.v, bound.v),
                                      _mm_cmplt_pd(s.v, _mm_set1_pd(inf)))) == 3;
}

// Weights from direct sums of squares s: 1/sqrt(s) where 0 < s <= bound,
// else 0. Bit l of *redo is set when lane l's sum is zero, infinite or NaN,
// so that its distance must be recomputed with scaling.
inline pack direct_weights(pack s, pack bound, int* redo) {
    const __m128d ok = _mm_and_pd(_mm_cmpgt_pd(s.v, _mm_setzero_pd()),
                                  _mm_cmplt_pd(s.v, _mm_set1_pd(inf)));
    const __m128d link = _mm_and_pd(ok, _mm_cmple_pd(s.v, bound.v));
    *redo = _mm_movemask_pd(ok) ^ 3;
    return {_mm_and_pd(link, _mm_div_pd(_mm_set1_pd(1.0), _mm_sqrt_pd(s.v)))};
}

#else

struct pack { double v[2]; };

inline pack load(const double* p) { return {{p[0], p[1]}}; }
inline pack broadcast(double x) { return {{x, x}}; }
inline void store(double* p, pack a) { p[0] = a.v[0]; p[1] = a.v[1]; }
inline pack operator+(pack a, pack b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline pack operator-(pack a, pack b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline pack operator*(pack a, pack b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline pack operator/(pack a, pack b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }

inline bool out_of_reach(pack s, pack bound) {
    return s.v[0] > bound.v[0] && s.v[0] < inf && s.v[1] > bound.v[1] && s.v[1] < inf;
}

inline pack direct_weights(pack s, pack bound, int* redo) {
    pack w = {{0.0, 0.0}};
    *redo = 0;
    for (int l = 0; l < 2; ++l) {
        const double x = s.v[l];
        if (!(x > 0.0 && x < inf)) *redo |= 1 << l;
        else if (x <= bound.v[l]) w.v[l] = 1.0 / std::sqrt(x);
    }
    return w;
}

#endif

inline pack zeros() { return broadcast(0.0); }

#include "weights_kernel.h"

}  // namespace two

// ---- Four lanes: AVX2 ------------------------------------------------------

#if defined(QUORVEX_AVX2)
#pragma GCC push_options
#pragma GCC target("avx2")

namespace four {

const int lanes = 4;

struct pack { __m256d v; };

inline pack load(const double* p) { return {_mm256_loadu_pd(p)}; }
inline pack broadcast(double x) { return {_mm256_set1_pd(x)}; }
inline void store(double* p, pack a) { _mm256_storeu_pd(p, a.v); }
inline pack operator+(pack a, pack b) { return {_mm256_add_pd(a.v, b.v)}; }
inline pack operator-(pack a, pack b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline pack operator*(pack a, pack b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline pack operator/(pack a, pack b) { return {_mm256_div_pd(a.v, b.v)}; }
inline pack zeros() { return {_mm256_setzero_pd()}; }

inline bool out_of_reach(pack s, pack bound) {
    return _mm256_movemask_pd(_mm256_and_pd(
               _mm256_cmp_pd(s.v, bound.v, _CMP_GT_OQ),
               _mm256_cmp_pd(s.v, _mm256_set1_pd(inf), _CMP_LT_OQ))) == 15;
}

inline pack direct_weights(pack s, pack bound, int* redo) {
    const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(s.v, _mm256_setzero_pd(), _CMP_GT_OQ),
                                     _mm256_cmp_pd(s.v, _mm256_set1_pd(inf), _CMP_LT_OQ));
    const __m256d link = _mm256_and_pd(ok, _mm256_cmp_pd(s.v, bound.v, _CMP_LE_OQ));
    *redo = _mm256_movemask_pd(ok) ^ 15;
    return {_mm256_and_pd(link, _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_sqrt_pd(s.v)))};
}

#include "weights_kernel.h"

}  // namespace four

#pragma GCC pop_options
#endif

template <int K>
void weights_of(points pts, double* w) {
#if defined(QUORVEX_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        four::weights<K>(pts, w);
        return;
    }
#endif
    two::weights<K>(pts, w);
}

}  // namespace

namespace quorvex {

void check_weights_size(uword n) {
    // Past 65535 Armadillo's size check always fails for an n-by-n matrix,
    // and it runs before any allocation: asking for one raises exactly its
    // own error.
    if (n > 0xFFFF) {
        arma::mat refused(n, n, arma::fill::none);
    }
}

void spatial_weights_into(const arma::mat& coords, double threshold, arma::mat& W) {
    const points pts = {coords.memptr(), coords.n_rows, coords.n_cols, threshold};
    if (pts.n == 0) return;
    double* w = W.memptr();
    switch (pts.k) {
    case 1: weights_of<1>(pts, w); break;
    case 2: weights_of<2>(pts, w); break;
    case 3: weights_of<3>(pts, w); break;
    case 4: weights_of<4>(pts, w); break;
    default: weights_of<0>(pts, w); break;
    }
}

}  // namespace quorvex

arma::mat rcpp_spatial_weights(arma::mat coords, double threshold) {
    arma::mat W(coords.n_rows, coords.n_rows, arma::fill::none);
    quorvex::spatial_weights_into(coords, threshold, W);
    return W;
}
