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
#include "quorvex.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// ---- Two lanes at a time --------------------------------------------------
//
// pack holds two doubles. With SSE2 (every x86-64) it maps onto the vector
// unit, whose arithmetic and square root are the same IEEE operations as the
// scalar ones; elsewhere it is a plain pair.

#if defined(__SSE2__)

struct pack { __m128d v; };

inline pack load(const double* p) { return {_mm_loadu_pd(p)}; }
inline pack broadcast(double x) { return {_mm_set1_pd(x)}; }
inline void store(double* p, pack a) { _mm_storeu_pd(p, a.v); }
inline pack operator+(pack a, pack b) { return {_mm_add_pd(a.v, b.v)}; }
inline pack operator-(pack a, pack b) { return {_mm_sub_pd(a.v, b.v)}; }
inline pack operator*(pack a, pack b) { return {_mm_mul_pd(a.v, b.v)}; }
inline pack operator/(pack a, pack b) { return {_mm_div_pd(a.v, b.v)}; }

// True when both sums of squares are finite and beyond the bound: both
// weights are zero and neither distance needs the scaled form. The common
// case when the threshold is small.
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

// ---- Points ---------------------------------------------------------------

// Point j's coordinates, each in both lanes. K is the number of axes: with K
// fixed the coordinates stay in registers; K = 0 stands for any number of
// axes, read from memory.
template <int K>
struct column_point {
    pack x[K];
    column_point(const double* c, uword n, uword j) {
        for (int a = 0; a < K; ++a) x[a] = broadcast(c[size_t(a) * n + j]);
    }
};

// Points i and i + 1, one in each lane.
template <int K>
struct row_points {
    pack x[K < 2 ? 2 : K];  // x[1] unused when K = 1
    row_points(const double* c, uword n, uword, uword i) {
        for (int a = 0; a < K; ++a) x[a] = load(c + size_t(a) * n + i);
    }
    // Sums of squared differences from point j, in the two-accumulator order
    // of distance(). An accumulator starting at 0.0 and adding a square
    // holds the square itself, so the first term of each is taken as it is.
    pack sums(const column_point<K>& p) const {
        pack d = x[0] - p.x[0];
        pack even = d * d;
        if (K == 1) return even + zeros();
        d = x[1] - p.x[K < 2 ? 0 : 1];
        pack odd = d * d;
        for (int a = 2; a < K; ++a) {
            d = x[a] - p.x[a];
            if (a % 2 == 0) even = even + d * d; else odd = odd + d * d;
        }
        return even + odd;
    }
};

template <>
struct column_point<0> {
    const double* x;
    column_point(const double* c, uword, uword j) : x(c + j) {}
};

template <>
struct row_points<0> {
    const double* x;
    uword n, k;
    row_points(const double* c, uword n_, uword k_, uword i) : x(c + i), n(n_), k(k_) {}
    pack sums(const column_point<0>& p) const {
        pack even = zeros(), odd = zeros();
        for (uword a = 0; a < k; ++a) {
            const size_t at = size_t(a) * n;
            const pack d = load(x + at) - broadcast(p.x[at]);
            if (a % 2 == 0) even = even + d * d; else odd = odd + d * d;
        }
        return even + odd;
    }
};

// ---- The two sweeps ---------------------------------------------------------

struct points {
    const double* c;     // coordinates, column-major n x k
    uword n, k;
    double threshold;
};

// Lanes whose direct sum was zero, infinite or NaN get their distance
// recomputed, with scaling, one at a time. Rare, so kept out of line.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
pack redo_lanes(points pts, pack v, int redo, uword i, uword j) {
    double lanes[2];
    store(lanes, v);
    for (int l = 0; l < 2; ++l)
        if (redo & (1 << l))
            lanes[l] = weight(distance(pts.c, pts.n, pts.k, i + l, j), pts.threshold);
    return load(lanes);
}

// Weights of points i, i + 1 against point j, from their sums of squares.
// *none is set when both are zero without any work, so that a caller may
// skip what it would do with them.
inline pack pair_weights(points pts, pack s, pack bound, uword i, uword j, bool* none) {
    *none = out_of_reach(s, bound);
    if (*none) return zeros();
    int redo;
    const pack v = direct_weights(s, bound, &redo);
    return redo ? redo_lanes(pts, v, redo, i, j) : v;
}

inline double single_weight(points pts, uword i, uword j) {
    return weight(distance(pts.c, pts.n, pts.k, i, j), pts.threshold);
}

// Row sums: the columns are taken in increasing order, two even and two odd
// ones at a time, and each is added to the running sums of all rows.
template <int K>
void row_sums(points pts, double bound_, double* even, double* odd) {
    const double* c = pts.c;
    const uword n = pts.n;
    const pack bound = broadcast(bound_);
    bool none;
    uword j = 0;
    for (; j + 3 < n; j += 4) {
        const column_point<K> p0(c, n, j), p1(c, n, j + 1), p2(c, n, j + 2), p3(c, n, j + 3);
        uword i = 0;
        for (; i + 1 < n; i += 2) {
            const row_points<K> rows(c, n, pts.k, i);
            const pack w0 = pair_weights(pts, rows.sums(p0), bound, i, j, &none);
            const pack w1 = pair_weights(pts, rows.sums(p1), bound, i, j + 1, &none);
            const pack w2 = pair_weights(pts, rows.sums(p2), bound, i, j + 2, &none);
            const pack w3 = pair_weights(pts, rows.sums(p3), bound, i, j + 3, &none);
            store(even + i, (load(even + i) + w0) + w2);
            store(odd + i, (load(odd + i) + w1) + w3);
        }
        if (i < n) {
            even[i] = (even[i] + single_weight(pts, i, j)) + single_weight(pts, i, j + 2);
            odd[i] = (odd[i] + single_weight(pts, i, j + 1)) + single_weight(pts, i, j + 3);
        }
    }
    for (; j < n; ++j) {
        double* sum = j % 2 == 0 ? even : odd;
        const column_point<K> p(c, n, j);
        uword i = 0;
        for (; i + 1 < n; i += 2) {
            const row_points<K> rows(c, n, pts.k, i);
            store(sum + i, load(sum + i) + pair_weights(pts, rows.sums(p), bound, i, j, &none));
        }
        if (i < n) sum[i] += single_weight(pts, i, j);
    }
}

// W itself, two columns at a time, each weight divided by its row's divisor.
// A weight of zero stays zero when divided by a positive divisor, so the
// division is skipped where both weights are known to be zero.
template <int K>
void write_weights(points pts, double bound_, const double* divisor, double* w) {
    const double* c = pts.c;
    const size_t n = pts.n;
    const pack bound = broadcast(bound_);
    bool none;
    uword j = 0;
    for (; j + 1 < n; j += 2) {
        const column_point<K> p0(c, pts.n, j), p1(c, pts.n, j + 1);
        double* w0 = w + j * n;
        double* w1 = w0 + n;
        uword i = 0;
        for (; i + 1 < n; i += 2) {
            const row_points<K> rows(c, pts.n, pts.k, i);
            const pack d = load(divisor + i);
            const pack v0 = pair_weights(pts, rows.sums(p0), bound, i, j, &none);
            store(w0 + i, none ? v0 : v0 / d);
            const pack v1 = pair_weights(pts, rows.sums(p1), bound, i, j + 1, &none);
            store(w1 + i, none ? v1 : v1 / d);
        }
        if (i < n) {
            w0[i] = single_weight(pts, i, j) / divisor[i];
            w1[i] = single_weight(pts, i, j + 1) / divisor[i];
        }
    }
    if (j < n) {
        const column_point<K> p(c, pts.n, j);
        double* w0 = w + j * n;
        uword i = 0;
        for (; i + 1 < n; i += 2) {
            const row_points<K> rows(c, pts.n, pts.k, i);
            const pack v = pair_weights(pts, rows.sums(p), bound, i, j, &none);
            store(w0 + i, none ? v : v / load(divisor + i));
        }
        if (i < n) w0[i] = single_weight(pts, i, j) / divisor[i];
    }
}

template <int K>
void weights(points pts, double* w) {
    const double bound = square_bound(pts.threshold);
    std::vector<double> sums(2 * size_t(pts.n), 0.0);
    double* even = sums.data();
    double* odd = even + pts.n;
    row_sums<K>(pts, bound, even, odd);
    // A row without neighbours is all zeros and is divided by one, which
    // leaves it unchanged; every other row by its positive sum.
    for (uword r = 0; r < pts.n; ++r) {
        const double s = even[r] + odd[r];
        even[r] = s > 0.0 ? s : 1.0;
    }
    write_weights<K>(pts, bound, even, w);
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
    case 1: weights<1>(pts, w); break;
    case 2: weights<2>(pts, w); break;
    case 3: weights<3>(pts, w); break;
    case 4: weights<4>(pts, w); break;
    default: weights<0>(pts, w); break;
    }
}

}  // namespace quorvex

arma::mat rcpp_spatial_weights(arma::mat coords, double threshold) {
    arma::mat W(coords.n_rows, coords.n_rows, arma::fill::none);
    quorvex::spatial_weights_into(coords, threshold, W);
    return W;
}
