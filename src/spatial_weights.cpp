// Dense row-standardised inverse-distance weights.
//
// The values are fixed to the last bit by the order in which sums are taken:
// a distance adds the squared differences of even axes and of odd axes in two
// accumulators, each in increasing axis order, falls back to a scaled sum when
// the direct one is zero or not finite, and a row sum likewise adds even and
// odd columns in two accumulators in increasing column order. Only the
// schedule is free. Here it is two sweeps over the pairs of points, each
// unordered pair once, since a weight and its mirror are the same number:
// the first computes the weights, adds each to the sums of both its rows and
// keeps the blocks of weights that are not all zero in the upper triangle of
// W; the second divides them by their rows' sums into both halves of W and
// fills in the zeros. The roots and divisions of the distances are thus taken
// once per pair, and W is written once and a half.
//
// The sweeps (weights_kernel.h) are written once over packs of points and
// compiled for each instruction set here, whose operations live in a file of
// their own: two lanes with SSE2 (every x86-64), NEON (every AArch64) or
// plain C++ (anything else), and four with AVX2 where the processor has it
// and the compiler (GCC or clang) can target it for some functions without a
// flag. The choice is made in weights_of() below.
//
// No compiler may fuse a * b + c into one rounding here: the bits would then
// depend on the compiler, its flags and the processor (GCC fuses by default
// where FMA exists, so with -march=native and on AArch64; clang within an
// expression). Contraction is switched off for all the code below, in the
// source, since R's portable flags have no say over it.
#include "quorvex.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QUORVEX_SSE2 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QUORVEX_NEON 1
#endif
// GCC on Windows cannot align 32-byte stack slots, so 256-bit code that
// spills a register could crash there: four lanes only off Windows, with GCC
// or with clang (which defines __GNUC__ too).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(_WIN32) && !defined(QUORVEX_NO_AVX2)
#include <immintrin.h>
#define QUORVEX_AVX2 1
#endif

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

using arma::uword;
using std::size_t;

const double inf = std::numeric_limits<double>::infinity();

// ---- What both kernels share ----------------------------------------------

// Calls the caller's poll after every so much work (a millisecond or so),
// however the work is cut into steps. A weight costs about one unit per axis
// and two more for the rest of its handling.
class pacer {
public:
    pacer(const quorvex::poll& p, uword k) : poll_(p), cost_(size_t(k) + 2) {}
    void done(size_t weights) { spend(weights * cost_); }
    void spend(size_t units) {
        work_ += units;
        if (work_ >= every) {
            work_ = 0;
            poll_();
        }
    }
    // How many steps of so many weights each are about one poll's worth of
    // work; at least one.
    size_t steps(size_t weights) const {
        const size_t step = weights * cost_;
        return step < every ? every / step : 1;
    }
private:
    static const size_t every = size_t(1) << 22;
    const quorvex::poll& poll_;
    const size_t cost_;
    size_t work_ = 0;
};

struct points {
    const double* c;     // coordinates, column-major n x k
    uword n, k;
    double threshold;
    pacer* pace;         // told of the work as it is done
};

// The axes of a distance go in runs of this many, with a word to the pacer
// between runs: over a hundred million axes, one distance takes a good part
// of a second.
const uword axis_run = uword(1) << 16;

// f(begin, end) for runs of axes that cover 0 .. k - 1 in increasing order;
// a single run, from a constant 0, for the usual few axes.
template <class F>
inline void each_run(const points& pts, F f) {
    if (pts.k <= axis_run) {
        f(0, pts.k);
        return;
    }
    for (uword begin = 0;; begin += axis_run) {
        const uword end = pts.k - begin > axis_run ? begin + axis_run : pts.k;
        f(begin, end);
        if (end == pts.k) return;
        pts.pace->spend(end - begin);
    }
}

// ---- Scalar definition --------------------------------------------------

// Euclidean distance between points i and j.
double distance(const points& pts, uword i, uword j) {
    if (pts.k == 0) return 0.0;
    const double* c = pts.c;
    const uword n = pts.n;
    double even = 0.0, odd = 0.0;
    each_run(pts, [&](uword begin, uword end) {
        for (uword x = begin; x < end; ++x) {
            const double d = c[size_t(x) * n + i] - c[size_t(x) * n + j];
            if (x % 2 == 0) even += d * d; else odd += d * d;
        }
    });
    const double t = std::sqrt(even + odd);
    if (t != 0.0 && std::isfinite(t)) return t;

    // Squares that underflowed or overflowed, a NaN or infinite difference,
    // or identical points: scale by the largest difference and try again.
    // A NaN never wins the comparison, so m stays -Inf if all are NaN.
    double m = -inf;
    each_run(pts, [&](uword begin, uword end) {
        for (uword x = begin; x < end; ++x) {
            const double a = std::fabs(c[size_t(x) * n + i] - c[size_t(x) * n + j]);
            if (a > m) m = a;
        }
    });
    if (m == 0.0) return 0.0;
    even = 0.0;
    odd = 0.0;
    each_run(pts, [&](uword begin, uword end) {
        for (uword x = begin; x < end; ++x) {
            const double q = (c[size_t(x) * n + i] - c[size_t(x) * n + j]) / m;
            if (x % 2 == 0) even += q * q; else odd += q * q;
        }
    });
    return std::sqrt(even + odd) * m;
}

// The bound is inclusive; the comparisons are false for a NaN.
double weight(double d, double threshold) {
    return (d > 0.0 && d <= threshold) ? 1.0 / d : 0.0;
}

inline double single_weight(const points& pts, uword i, uword j) {
    return weight(distance(pts, i, j), pts.threshold);
}

// One bit for each block (a, b), a < b, of the packs a and b: the blocks above
// the diagonal, in the column-major order of their upper triangle.
class block_marks {
public:
    explicit block_marks(uword packs) : bits_((size_t(packs) * (packs - (packs > 0)) / 2 + 63) / 64) {}
    void mark(uword a, uword b) {
        const size_t at = index(a, b);
        bits_[at / 64] |= std::uint64_t(1) << (at % 64);
    }
    bool marked(uword a, uword b) const {
        const size_t at = index(a, b);
        return (bits_[at / 64] >> (at % 64)) & 1;
    }
private:
    static size_t index(uword a, uword b) { return size_t(b) * (b - 1) / 2 + a; }
    std::vector<std::uint64_t> bits_;
};

#if defined(__GNUC__)
#define QUORVEX_NOINLINE __attribute__((noinline))
#else
#define QUORVEX_NOINLINE
#endif

// ---- The kernel for each instruction set --------------------------------

#if defined(QUORVEX_SSE2)
namespace sse2 {
#include "simd_sse2.h"
#include "weights_kernel.h"
}  // namespace sse2
namespace two = sse2;
#elif defined(QUORVEX_NEON)
namespace neon {
#include "simd_neon.h"
#include "weights_kernel.h"
}  // namespace neon
namespace two = neon;
#else
namespace portable {
#include "simd_portable.h"
#include "weights_kernel.h"
}  // namespace portable
namespace two = portable;
#endif

// Compiled for AVX2 without a flag: every function here, lambdas included,
// gets the target attribute, by GCC's pragma or by clang's.
#if defined(QUORVEX_AVX2)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#include "simd_avx2.h"
#include "weights_kernel.h"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// The one place where an instruction set is chosen: four lanes where the
// processor can, else the two-lane set this build has.
template <int K>
void weights_of(points pts, double* w) {
#if defined(QUORVEX_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        avx2::weights<K>(pts, w);
        return;
    }
#endif
    two::weights<K>(pts, w);
}

}  // namespace

namespace quorvex {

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

void check_size(uword rows, uword cols) {
    // Armadillo's own rule, which it applies before any allocation: asking
    // for such a matrix raises exactly its own error.
    if ((rows > 0xFFFF || cols > 0xFFFF) && double(rows) * double(cols) > 4294967295.0) {
        arma::mat refused(rows, cols, arma::fill::none);
    }
}

void spatial_weights_into(const arma::mat& coords, double threshold, arma::mat& W,
                          const poll& p) {
    if (coords.n_rows == 0) return;
    pacer pace(p, coords.n_cols);
    const points pts = {coords.memptr(), coords.n_rows, coords.n_cols, threshold, &pace};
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
