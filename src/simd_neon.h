// Pack operations on NEON: two lanes, on every AArch64 processor. Its add,
// subtract, multiply, divide and square root round as IEEE does, as SSE2's.
// Included by spatial_weights.cpp inside the namespace of this instruction
// set, after the intrinsics header.

const int lanes = 2;

struct pack { float64x2_t v; };

inline pack load(const double* p) { return {vld1q_f64(p)}; }
inline pack broadcast(double x) { return {vdupq_n_f64(x)}; }
inline pack zeros() { return {vdupq_n_f64(0.0)}; }
inline void store(double* p, pack a) { vst1q_f64(p, a.v); }
inline pack operator+(pack a, pack b) { return {vaddq_f64(a.v, b.v)}; }
inline pack operator-(pack a, pack b) { return {vsubq_f64(a.v, b.v)}; }
inline pack operator*(pack a, pack b) { return {vmulq_f64(a.v, b.v)}; }
inline pack operator/(pack a, pack b) { return {vdivq_f64(a.v, b.v)}; }

// Bit l set where lane l of the comparison mask is all ones.
inline int mask_bits(uint64x2_t m) {
    return int(vgetq_lane_u64(m, 0) & 1) | int(vgetq_lane_u64(m, 1) & 1) << 1;
}

// See simd_sse2.h for what these two answer.
inline bool out_of_reach(pack s, pack bound) {
    return mask_bits(vandq_u64(vcgtq_f64(s.v, bound.v), vcltq_f64(s.v, vdupq_n_f64(inf)))) == 3;
}

inline pack direct_weights(pack s, pack bound, int* redo) {
    const uint64x2_t ok = vandq_u64(vcgtq_f64(s.v, vdupq_n_f64(0.0)),
                                    vcltq_f64(s.v, vdupq_n_f64(inf)));
    const uint64x2_t link = vandq_u64(ok, vcleq_f64(s.v, bound.v));
    *redo = mask_bits(ok) ^ 3;
    const float64x2_t w = vdivq_f64(vdupq_n_f64(1.0), vsqrtq_f64(s.v));
    return {vreinterpretq_f64_u64(vandq_u64(link, vreinterpretq_u64_f64(w)))};
}

// q[0..1] as the rows of a 2 x 2 block becomes its columns.
inline void transpose(pack* q) {
    const float64x2_t a = q[0].v, b = q[1].v;
    q[0].v = vzip1q_f64(a, b);
    q[1].v = vzip2q_f64(a, b);
}
