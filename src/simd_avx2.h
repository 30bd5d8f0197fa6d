// Pack operations on AVX2: four lanes. Included by spatial_weights.cpp
// inside the namespace of this instruction set, in code compiled for AVX2
// (which does not enable FMA).

const int lanes = 4;

struct pack { __m256d v; };

inline pack load(const double* p) { return {_mm256_loadu_pd(p)}; }
inline pack broadcast(double x) { return {_mm256_set1_pd(x)}; }
inline pack zeros() { return {_mm256_setzero_pd()}; }
inline void store(double* p, pack a) { _mm256_storeu_pd(p, a.v); }
inline pack operator+(pack a, pack b) { return {_mm256_add_pd(a.v, b.v)}; }
inline pack operator-(pack a, pack b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline pack operator*(pack a, pack b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline pack operator/(pack a, pack b) { return {_mm256_div_pd(a.v, b.v)}; }

// See simd_sse2.h for what these two answer.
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

// q[0..3] as the rows of a 4 x 4 block becomes its columns.
inline void transpose(pack* q) {
    const __m256d t0 = _mm256_unpacklo_pd(q[0].v, q[1].v);
    const __m256d t1 = _mm256_unpackhi_pd(q[0].v, q[1].v);
    const __m256d t2 = _mm256_unpacklo_pd(q[2].v, q[3].v);
    const __m256d t3 = _mm256_unpackhi_pd(q[2].v, q[3].v);
    q[0].v = _mm256_permute2f128_pd(t0, t2, 0x20);
    q[1].v = _mm256_permute2f128_pd(t1, t3, 0x20);
    q[2].v = _mm256_permute2f128_pd(t0, t2, 0x31);
    q[3].v = _mm256_permute2f128_pd(t1, t3, 0x31);
}
