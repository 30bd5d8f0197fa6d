// Pack operations in plain C++: a pair of doubles, for processors without
// one of the vector instruction sets here. Included by spatial_weights.cpp
// inside the namespace of this set.

const int lanes = 2;

struct pack { double v[2]; };

inline pack load(const double* p) { return {{p[0], p[1]}}; }
inline pack broadcast(double x) { return {{x, x}}; }
inline pack zeros() { return {{0.0, 0.0}}; }
inline void store(double* p, pack a) { p[0] = a.v[0]; p[1] = a.v[1]; }
inline pack operator+(pack a, pack b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline pack operator-(pack a, pack b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline pack operator*(pack a, pack b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline pack operator/(pack a, pack b) { return {{a.v[0] / b.v[0], a.v[1] / b.v[1]}}; }

// See simd_sse2.h for what these two answer.
inline bool out_of_reach(pack s, pack bound) {
    return s.v[0] > bound.v[0] && s.v[0] < inf && s.v[1] > bound.v[1] && s.v[1] < inf;
}

inline pack direct_weights(pack s, pack bound, int* redo) {
    pack w = zeros();
    *redo = 0;
    for (int l = 0; l < 2; ++l) {
        const double x = s.v[l];
        if (!(x > 0.0 && x < inf)) *redo |= 1 << l;
        else if (x <= bound.v[l]) w.v[l] = 1.0 / std::sqrt(x);
    }
    return w;
}

// q[0..1] as the rows of a 2 x 2 block becomes its columns.
inline void transpose(pack* q) {
    const double b = q[0].v[1];
    q[0].v[1] = q[1].v[0];
    q[1].v[0] = b;
}
