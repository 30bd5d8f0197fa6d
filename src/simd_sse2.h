// Pack operations on SSE2: two lanes, on every x86-64 processor.
// Included by spatial_weights.cpp inside the namespace of this instruction
// set, after the intrinsics header.

const int lanes = 2;

struct pack { __m128d v; };

inline pack load(const double* p) { return {_mm_loadu_pd(p)}; }
inline pack broadcast(double x) { return {_mm_set1_pd(x)}; }
inline pack zeros() { return {_mm_setzero_pd()}; }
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

// q[0..1] as the rows of a 2 x 2 block becomes its columns.
inline void transpose(pack* q) {
    const __m128d a = q[0].v, b = q[1].v;
    q[0].v = _mm_unpacklo_pd(a, b);
    q[1].v = _mm_unpackhi_pd(a, b);
}
