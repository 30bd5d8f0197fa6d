// The weights kernel over packs of lanes doubles. Included once for each
// instruction set, inside a namespace that first includes that set's
// operations on packs (simd_*.h: lanes, load, store, broadcast, zeros,
// + - * /, out_of_reach, direct_weights); see spatial_weights.cpp. Every lane
// of a pack does the same IEEE operations as the scalar code, so the width
// changes only speed.

// ---- Points ---------------------------------------------------------------

// Point j's coordinates, each in every lane. K is the number of axes: with K
// fixed the coordinates stay in registers; K = 0 stands for any number of
// axes, read from memory.
template <int K>
struct column_point {
    pack x[K];
    column_point(const double* c, uword n, uword j) {
        for (int a = 0; a < K; ++a) x[a] = broadcast(c[size_t(a) * n + j]);
    }
};

// Points i .. i + lanes - 1, one in each lane.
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

// Lanes whose direct sum was zero, infinite or NaN get their distance
// recomputed, with scaling, one at a time. Rare, so kept out of line.
QUORVEX_NOINLINE pack redo_lanes(points pts, pack v, int redo, uword i, uword j) {
    double w[lanes];
    store(w, v);
    for (int l = 0; l < lanes; ++l)
        if (redo & (1 << l))
            w[l] = weight(distance(pts.c, pts.n, pts.k, i + l, j), pts.threshold);
    return load(w);
}

// Weights of points i .. i + lanes - 1 against point j, from their sums of
// squares. *none is set when all are zero without any work, so that a caller
// may skip what it would do with them.
inline pack pair_weights(points pts, pack s, pack bound, uword i, uword j, bool* none) {
    *none = out_of_reach(s, bound);
    if (*none) return zeros();
    int redo;
    const pack v = direct_weights(s, bound, &redo);
    return redo ? redo_lanes(pts, v, redo, i, j) : v;
}

// Row sums: the columns are taken in increasing order, two even and two odd
// ones at a time, and each is added to the running sums of all rows.
template <int K>
void row_sums(points pts, double bound_, double* even, double* odd, pacer& pace) {
    const double* c = pts.c;
    const uword n = pts.n;
    const pack bound = broadcast(bound_);
    bool none;
    uword j = 0;
    for (; j + 3 < n; j += 4) {
        const column_point<K> p0(c, n, j), p1(c, n, j + 1), p2(c, n, j + 2), p3(c, n, j + 3);
        uword i = 0;
        for (; i + lanes <= n; i += lanes) {
            const row_points<K> rows(c, n, pts.k, i);
            const pack w0 = pair_weights(pts, rows.sums(p0), bound, i, j, &none);
            const pack w1 = pair_weights(pts, rows.sums(p1), bound, i, j + 1, &none);
            const pack w2 = pair_weights(pts, rows.sums(p2), bound, i, j + 2, &none);
            const pack w3 = pair_weights(pts, rows.sums(p3), bound, i, j + 3, &none);
            store(even + i, (load(even + i) + w0) + w2);
            store(odd + i, (load(odd + i) + w1) + w3);
        }
        for (; i < n; ++i) {
            even[i] = (even[i] + single_weight(pts, i, j)) + single_weight(pts, i, j + 2);
            odd[i] = (odd[i] + single_weight(pts, i, j + 1)) + single_weight(pts, i, j + 3);
        }
        pace.done(4 * size_t(n));
    }
    for (; j < n; ++j) {
        double* sum = j % 2 == 0 ? even : odd;
        const column_point<K> p(c, n, j);
        uword i = 0;
        for (; i + lanes <= n; i += lanes) {
            const row_points<K> rows(c, n, pts.k, i);
            store(sum + i, load(sum + i) + pair_weights(pts, rows.sums(p), bound, i, j, &none));
        }
        for (; i < n; ++i) sum[i] += single_weight(pts, i, j);
    }
}

// W itself, column after column, each weight divided by its row's divisor.
// A weight of zero stays zero when divided by a positive divisor, so the
// division is skipped for a pack whose weights are all known to be zero.
template <int K>
void write_weights(points pts, double bound_, const double* divisor, double* w, pacer& pace) {
    const double* c = pts.c;
    const uword n = pts.n;
    const pack bound = broadcast(bound_);
    bool none;
    for (uword j = 0; j < n; ++j, w += n) {
        const column_point<K> p(c, n, j);
        uword i = 0;
        for (; i + lanes <= n; i += lanes) {
            const row_points<K> rows(c, n, pts.k, i);
            const pack v = pair_weights(pts, rows.sums(p), bound, i, j, &none);
            store(w + i, none ? v : v / load(divisor + i));
        }
        for (; i < n; ++i) w[i] = single_weight(pts, i, j) / divisor[i];
        pace.done(n);
    }
}

template <int K>
void weights(points pts, double* w, pacer& pace) {
    const double bound = square_bound(pts.threshold);
    std::vector<double> sums(2 * size_t(pts.n), 0.0);
    double* even = sums.data();
    double* odd = even + pts.n;
    row_sums<K>(pts, bound, even, odd, pace);
    // A row without neighbours is all zeros and is divided by one, which
    // leaves it unchanged; every other row by its positive sum.
    for (uword r = 0; r < pts.n; ++r) {
        const double s = even[r] + odd[r];
        even[r] = s > 0.0 ? s : 1.0;
    }
    write_weights<K>(pts, bound, even, w, pace);
}
