// The weights kernel over packs of lanes doubles. Included once for each
// instruction set, inside a namespace that first includes that set's
// operations on packs (simd_*.h: lanes, load, store, broadcast, zeros,
// + - * /, out_of_reach, direct_weights, transpose); see spatial_weights.cpp. Every lane
// of a pack does the same IEEE operations as the scalar code, so the width
// changes only speed.

// ---- Points ---------------------------------------------------------------

// Point j's coordinates, each in every lane. K is the number of axes: with K
// fixed the coordinates stay in registers; K = 0 stands for any number of
// axes, read from memory.
template <int K>
struct column_point {
    pack x[K];
    column_point(const points& pts, uword j) {
        for (int a = 0; a < K; ++a) x[a] = broadcast(pts.c[size_t(a) * pts.n + j]);
    }
};

// Points i .. i + lanes - 1, one in each lane.
template <int K>
struct row_points {
    pack x[K < 2 ? 2 : K];  // x[1] unused when K = 1
    row_points(const points& pts, uword i) {
        for (int a = 0; a < K; ++a) x[a] = load(pts.c + size_t(a) * pts.n + i);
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
    column_point(const points& pts, uword j) : x(pts.c + j) {}
};

template <>
struct row_points<0> {
    const double* x;
    uword n, k;
    pacer* pace;
    row_points(const points& pts, uword i) : x(pts.c + i), n(pts.n), k(pts.k), pace(pts.pace) {}
    // Adds the squared differences of axes begin .. end - 1 to even and odd.
    void add(const column_point<0>& p, uword begin, uword end, pack* even, pack* odd) const {
        for (uword a = begin; a < end; ++a) {
            const size_t at = size_t(a) * n;
            const pack d = load(x + at) - broadcast(p.x[at]);
            if (a % 2 == 0) *even = *even + d * d; else *odd = *odd + d * d;
        }
    }
    pack sums(const column_point<0>& p) const {
        if (k > axis_run) return sums_in_runs(p);
        pack even = zeros(), odd = zeros();
        add(p, 0, k, &even, &odd);
        return even + odd;
    }
    // In runs of axes as in distance(), written out here (each_run() is
    // compiled outside this instruction set and could not take add() inline)
    // and out of line, so that the usual case stays small.
    QUORVEX_NOINLINE pack sums_in_runs(const column_point<0>& p) const {
        pack even = zeros(), odd = zeros();
        for (uword begin = 0;; begin += axis_run) {
            const uword end = k - begin > axis_run ? begin + axis_run : k;
            add(p, begin, end, &even, &odd);
            if (end == k) break;
            pace->spend(end - begin);
        }
        return even + odd;
    }
};

// ---- Blocks of lanes x lanes pairs ---------------------------------------
//
// Both sweeps visit each unordered pair of packs once: block (rb, cb), for
// rb < cb, pairs points rb .. rb + lanes - 1 with points cb .. cb + lanes - 1.
// Computed with lanes over cb, q[l] holds the weights of rows cb.. in column
// rb + l; transposed, q[m] holds those of rows rb.. in column cb + m. Weights
// are symmetric to the bit (the squares of a difference and of its negation
// are equal), so one computation serves both halves of W. The blocks on the
// diagonal and the rows and columns past the last whole pack (m = n rounded
// down to lanes) are done entry by entry or column by column.

// f(0), f(1), ..., f(lanes - 1), unrolled: the loops over the lanes of a
// block must not keep their packs in memory.
template <int L>
struct unrolled {
    template <class F>
    static void run(F& f) {
        unrolled<L - 1>::run(f);
        f(L - 1);
    }
};
template <>
struct unrolled<0> {
    template <class F>
    static void run(F&) {}
};
template <class F>
inline void each_lane(F f) {
    unrolled<lanes>::run(f);
}

// Lanes of a block whose direct sums were zero, infinite or NaN get their
// distance recomputed, with scaling, one at a time: bit l * lanes + m of redo
// stands for lane m of q[l]. Rare, so kept out of line.
QUORVEX_NOINLINE void redo_block(const points& pts, pack* q, int redo, uword rb, uword cb) {
    double w[lanes];
    for (int l = 0; l < lanes; ++l) {
        if (!((redo >> (l * lanes)) & ((1 << lanes) - 1))) continue;
        store(w, q[l]);
        for (int m = 0; m < lanes; ++m)
            if (redo & (1 << (l * lanes + m)))
                w[m] = single_weight(pts, cb + m, rb + l);
        q[l] = load(w);
    }
}

// The weights of block (rb, cb) with lanes over cb, from rows = the points
// cb... True when all are zero without any work: the common case for a
// small threshold, tested once for the block.
template <int K>
inline bool block_weights(const points& pts, const row_points<K>& rows, pack bound, uword rb,
                          uword cb, pack* q) {
    pack s[lanes];
    bool far[lanes];
    bool all_far = true;
    each_lane([&](int l) {
        s[l] = rows.sums(column_point<K>(pts, rb + l));
        far[l] = out_of_reach(s[l], bound);
        all_far = all_far & far[l];
    });
    if (all_far) return true;
    int redo = 0;
    each_lane([&](int l) {
        int r = 0;
        q[l] = far[l] ? zeros() : direct_weights(s[l], bound, &r);
        redo |= r << (l * lanes);
    });
    if (redo) redo_block(pts, q, redo, rb, cb);
    return false;
}

// Weights of points i .. i + lanes - 1 against point j alone, from their sums
// of squares: the first pack of a block (j, i). *none is set when all are
// zero without any work.
inline pack pair_weights(const points& pts, pack s, pack bound, uword i, uword j, bool* none) {
    *none = out_of_reach(s, bound);
    if (*none) return zeros();
    int redo;
    pack v = direct_weights(s, bound, &redo);
    if (redo) redo_block(pts, &v, redo, j, i);
    return v;
}

// Adds the terms of columns first, first + 1, ... (first even) to the even
// and odd sums, each term in its turn.
inline void add_terms(const pack* q, pack* even, pack* odd) {
    each_lane([&](int l) {
        if (l % 2 == 0) *even = *even + q[l]; else *odd = *odd + q[l];
    });
}

// ---- The two sweeps ---------------------------------------------------------

// Row sums, and the raw weights of the blocks above the diagonal that are
// not all zero, stored in place and marked in stored for the second sweep.
// Each row's sums take its columns in increasing order: row r meets the
// columns before its pack as the column side of the blocks (rb, r's pack),
// in increasing rb, then its diagonal block, then the columns beyond it as
// the row side of later blocks, then the last columns.
// Terms known to be zero are not added: adding +0 changes no sum, all of
// which start at +0 and gain only terms >= 0. The pacer hears of the blocks
// above the diagonal a stride of them at a time: a whole column of blocks
// with few axes, fewer with many.
template <int K>
void row_sums(points pts, double bound_, double* even, double* odd, double* w,
              block_marks& stored) {
    pacer& pace = *pts.pace;
    const uword n = pts.n;
    const uword m = n - n % lanes;
    const pack bound = broadcast(bound_);
    const uword stride = uword(pace.steps(lanes * lanes)) * lanes;
    for (uword cb = 0; cb < m; cb += lanes) {
        const row_points<K> rows(pts, cb);
        pack ce = zeros(), co = zeros();
        for (uword r0 = 0; r0 < cb; r0 += stride) {
            const uword r_end = std::min(cb, r0 + stride);
            for (uword rb = r0; rb < r_end; rb += lanes) {
                pack q[lanes];
                if (block_weights<K>(pts, rows, bound, rb, cb, q)) continue;
                add_terms(q, &ce, &co);
                transpose(q);
                pack e = load(even + rb), o = load(odd + rb);
                add_terms(q, &e, &o);
                store(even + rb, e);
                store(odd + rb, o);
                stored.mark(rb / lanes, cb / lanes);
                double* raw = w + size_t(cb) * n + rb;
                each_lane([&](int l) { store(raw + size_t(l) * n, q[l]); });
            }
            pace.done(size_t(r_end - r0) * lanes);
        }
        store(even + cb, ce);
        store(odd + cb, co);
        for (uword i = cb; i < cb + lanes; ++i)
            for (uword j = cb; j < cb + lanes; j += 2) {
                even[i] += single_weight(pts, i, j);
                odd[i] += single_weight(pts, i, j + 1);
            }
        pace.done(size_t(lanes) * lanes);
    }
    bool none;
    for (uword j = m; j < n; ++j) {
        double* sum = j % 2 == 0 ? even : odd;
        const column_point<K> p(pts, j);
        for (uword i = 0; i < m; i += lanes) {
            const row_points<K> rows(pts, i);
            store(sum + i, load(sum + i) + pair_weights(pts, rows.sums(p), bound, i, j, &none));
            pace.done(lanes);
        }
    }
    for (uword i = m; i < n; ++i)
        for (uword j = 0; j < n; ++j) {
            (j % 2 == 0 ? even : odd)[i] += single_weight(pts, i, j);
            pace.done(1);
        }
}

// W itself: each raw weight of a stored block is divided by its row's
// divisor in place and, transposed, by the divisors of the rows below the
// diagonal into the mirror block; every other block is zero, and so is its
// mirror, since a zero stays zero when divided by a positive divisor. Blocks
// are taken in tiles of tile x tile entries, so that the mirror blocks, which
// run across columns, fill whole cache lines while they are still cached.
template <int K>
void write_weights(points pts, double bound_, const double* divisor, double* w,
                   const block_marks& stored) {
    pacer& pace = *pts.pace;
    const uword n = pts.n;
    const uword m = n - n % lanes;
    const uword tile = 64;
    for (uword ct = 0; ct < m; ct += tile) {
        const uword c_end = std::min(ct + tile, m);
        for (uword rt = 0; rt <= ct; rt += tile) {
            for (uword cb = ct; cb < c_end; cb += lanes) {
                const pack dc = load(divisor + cb);
                const uword r_end = std::min(rt + tile, cb);
                for (uword rb = rt; rb < r_end; rb += lanes) {
                    double* raw = w + size_t(cb) * n + rb;
                    double* mirror = w + size_t(rb) * n + cb;
                    if (!stored.marked(rb / lanes, cb / lanes)) {
                        each_lane([&](int l) {
                            store(raw + size_t(l) * n, zeros());
                            store(mirror + size_t(l) * n, zeros());
                        });
                        continue;
                    }
                    pack q[lanes];
                    each_lane([&](int l) { q[l] = load(raw + size_t(l) * n); });
                    const pack dr = load(divisor + rb);
                    each_lane([&](int l) { store(raw + size_t(l) * n, q[l] / dr); });
                    transpose(q);
                    each_lane([&](int l) { store(mirror + size_t(l) * n, q[l] / dc); });
                }
            }
            pace.done(size_t(tile) * tile * 2);
        }
    }
    for (uword b = 0; b < m; b += lanes) {
        for (uword j = b; j < b + lanes; ++j)
            for (uword i = b; i < b + lanes; ++i)
                w[size_t(j) * n + i] = single_weight(pts, i, j) / divisor[i];
        pace.done(size_t(lanes) * lanes);
    }
    const pack bound = broadcast(bound_);
    bool none;
    for (uword j = m; j < n; ++j) {
        const column_point<K> p(pts, j);
        double* col = w + size_t(j) * n;
        for (uword i = 0; i < m; i += lanes) {
            const row_points<K> rows(pts, i);
            const pack v = pair_weights(pts, rows.sums(p), bound, i, j, &none);
            store(col + i, none ? v : v / load(divisor + i));
            pace.done(lanes);
        }
    }
    for (uword i = m; i < n; ++i)
        for (uword j = 0; j < n; ++j) {
            w[size_t(j) * n + i] = single_weight(pts, i, j) / divisor[i];
            pace.done(1);
        }
}

template <int K>
void weights(points pts, double* w) {
    const double bound = quorvex::square_bound(pts.threshold);
    std::vector<double> sums(2 * size_t(pts.n), 0.0);
    double* even = sums.data();
    double* odd = even + pts.n;
    block_marks stored(pts.n / lanes);
    row_sums<K>(pts, bound, even, odd, w, stored);
    // A row without neighbours is all zeros and is divided by one, which
    // leaves it unchanged; every other row by its positive sum.
    for (uword r = 0; r < pts.n; ++r) {
        const double s = even[r] + odd[r];
        even[r] = s > 0.0 ? s : 1.0;
    }
    write_weights<K>(pts, bound, even, w, stored);
}
