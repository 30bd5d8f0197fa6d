// The check program of `make platforms`: a table of awkward cases, the
// weights of each from the weights module it is linked with, and the same
// weights from a plain scalar version of the rules below, both written as bit
// patterns so that builds for other processors and compilers can be compared
// entry by entry (tools/platforms/run.sh does).
//
// This file is always compiled with the same flags (-O2 -ffp-contract=off)
// whatever the module is built with, and its inputs come from integer
// arithmetic, exact conversions and bit patterns only: every build sees the
// same inputs and the same scalar weights.
//
// Usage: check MODULE.bin REFERENCE.bin > INDEX, where INDEX has one line per
// case (label, n, k, threshold and input as hex, first entry, entries).
#include "quorvex.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using std::uint64_t;

double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

const double inf = std::numeric_limits<double>::infinity();
const double nan = from_bits(0x7FF8000000000000);
const double na = from_bits(0x7FF00000000007A2);  // R's NA_real_

// ---- Scalar weights ----------------------------------------------------------

// Distance of points i and j of the column-major n-by-k coordinates c: the
// squares of even and of odd axes in two accumulators from 0.0, in
// increasing axis order, then the root; scaled by the largest difference
// when that root is zero or not finite.
double distance(const double* c, size_t n, size_t k, size_t i, size_t j) {
    if (k == 0) return 0.0;
    double sum[2] = {0.0, 0.0};
    for (size_t x = 0; x < k; ++x) {
        const double d = c[x * n + i] - c[x * n + j];
        sum[x % 2] += d * d;
    }
    const double t = std::sqrt(sum[0] + sum[1]);
    if (t != 0.0 && std::isfinite(t)) return t;
    double m = -inf;
    for (size_t x = 0; x < k; ++x) {
        const double a = std::fabs(c[x * n + i] - c[x * n + j]);
        if (a > m) m = a;
    }
    if (m == 0.0) return 0.0;
    sum[0] = sum[1] = 0.0;
    for (size_t x = 0; x < k; ++x) {
        const double q = (c[x * n + i] - c[x * n + j]) / m;
        sum[x % 2] += q * q;
    }
    return std::sqrt(sum[0] + sum[1]) * m;
}

// Weight 1/d for 0 < d <= threshold; each row with a positive sum (even and
// odd columns in two accumulators, increasing order) divided by it.
std::vector<double> scalar_weights(const std::vector<double>& c, size_t n, size_t k,
                                   double threshold) {
    std::vector<double> w(n * n);
    for (size_t j = 0; j < n; ++j)
        for (size_t i = 0; i < n; ++i) {
            const double d = distance(c.data(), n, k, i, j);
            w[j * n + i] = (d > 0.0 && d <= threshold) ? 1.0 / d : 0.0;
        }
    for (size_t i = 0; i < n; ++i) {
        double sum[2] = {0.0, 0.0};
        for (size_t j = 0; j < n; ++j) sum[j % 2] += w[j * n + i];
        const double s = sum[0] + sum[1];
        if (s > 0.0)
            for (size_t j = 0; j < n; ++j) w[j * n + i] /= s;
    }
    return w;
}

// ---- Inputs ------------------------------------------------------------------

// splitmix64: integer arithmetic only, the same sequence everywhere.
struct random_bits {
    uint64_t s;
    uint64_t operator()() {
        uint64_t z = (s += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
};

// Integers 0 to 5, so that distances tie with integer thresholds and with
// sqrt(5), and points coincide; one coordinate in 32 is NA.
double grid(random_bits& r) {
    const uint64_t b = r();
    return (b >> 32) % 32 == 0 ? na : double(b % 6);
}

// Multiples of 1/8 in [-2.5, 2.5]: 3-4-5 triangles tie with 5/8.
double eighths(random_bits& r) {
    return double(int(r() % 41) - 20) / 8.0;
}

// 53 random bits of mantissa, a random sign, magnitudes below 0.5 to 4:
// sums of squares that round at every step.
double uniform(random_bits& r) {
    const uint64_t b = r();
    const double m = std::ldexp(double(b >> 11), -52 + int(b & 3) - 2);
    return (b & 4) ? -m : m;
}

// Values whose squares underflow or overflow, subnormals, signed zeros, huge
// and tiny ones next to ordinary ones, NaN, NA and infinities.
double special(random_bits& r) {
    static const double pool[] = {
        0.0, -0.0, 1.0, -1.0, 3.0, 4.0, 0.5, 1e308, -1e308, 1.5e308,
        std::numeric_limits<double>::max(), 1e200, -1e155, 3e154, 1e154, 1.3e154,
        1e-200, 3e-200, 4e-200, 2e-170, 1e-310, 2e-310, 1e-320,
        std::numeric_limits<double>::denorm_min(), nan, na, inf, -inf};
    return pool[r() % (sizeof pool / sizeof pool[0])];
}

struct family {
    const char* name;
    double (*value)(random_bits&);
    std::vector<double> thresholds;  // taken in turn across the cases
};

const double sqrt5 = 0x1.1e3779b97f4a8p+1;  // the double nearest sqrt(5)

const std::vector<family> families = {
    {"grid", grid, {2.0, 5.0, 1.0, sqrt5, inf, 3.0}},
    {"eighths", eighths, {0.625, 0.25, 1.25, 0.5}},
    {"uniform", uniform, {0.75, 1.5, 3.0}},
    {"special", special,
     {inf, 5.0, 1e-150, 2.5e-162, 0x1.fffffffffffffp+511, 1.0, 0.0, -3.0, nan, na, -inf}},
};

// ---- Output ------------------------------------------------------------------

// A NaN's sign and payload come from the processor (x86-64 sets the sign of
// the NaN an invalid operation makes, AArch64 does not), so every NaN but NA
// is written as one pattern, as R's identical() sees them.
uint64_t canonical(double x) {
    if (!std::isnan(x)) return bits_of(x);
    return (bits_of(x) & 0xFFFFFFFF) == 1954 ? bits_of(na) : bits_of(nan);
}

// Little-endian, whatever the processor.
void write_entries(std::FILE* f, const double* w, size_t count) {
    std::vector<unsigned char> bytes(8 * count);
    for (size_t e = 0; e < count; ++e) {
        const uint64_t b = canonical(w[e]);
        for (int i = 0; i < 8; ++i) bytes[8 * e + i] = (unsigned char) (b >> (8 * i));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
}

uint64_t fnv1a(uint64_t h, uint64_t x) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((x >> (8 * i)) & 0xFF)) * 0x100000001B3;
    return h;
}

struct run {
    std::FILE* module;
    std::FILE* reference;
    size_t entries = 0;

    void one(const family& f, size_t n, size_t k, double threshold) {
        random_bits r = {fnv1a(fnv1a(0xCBF29CE484222325, n), k)};
        for (const char* p = f.name; *p; ++p) r.s = fnv1a(r.s, uint64_t(*p));
        std::vector<double> c(n * k);
        for (double& x : c) x = f.value(r);

        uint64_t input = fnv1a(0xCBF29CE484222325, bits_of(threshold));
        for (double x : c) input = fnv1a(input, bits_of(x));

        arma::mat coords(static_cast<arma::uword>(n), static_cast<arma::uword>(k));
        if (!c.empty()) std::memcpy(coords.memptr(), c.data(), sizeof(double) * n * k);
        const arma::mat w = rcpp_spatial_weights(coords, threshold);
        write_entries(module, w.memptr(), n * n);
        write_entries(reference, scalar_weights(c, n, k, threshold).data(), n * n);

        std::printf("%s/n%zu/k%zu %zu %zu %016llx %016llx %zu %zu\n", f.name, n, k, n, k,
                    (unsigned long long) bits_of(threshold), (unsigned long long) input,
                    entries, n * n);
        entries += n * n;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE.bin REFERENCE.bin > INDEX\n", argv[0]);
        return 2;
    }
    run out = {std::fopen(argv[1], "wb"), std::fopen(argv[2], "wb")};
    if (!out.module || !out.reference) {
        std::perror("check");
        return 2;
    }

    // Every size around the widths of two and four lanes, that is of the
    // blocks of pairs, for every number of axes up to 7 (1 to 4 have kernels
    // of their own), each family with its thresholds in turn.
    const size_t edges[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 127, 129};
    size_t turn = 0;
    for (const family& f : families)
        for (size_t n : edges)
            for (size_t k = 0; k < 8; ++k, ++turn)
                out.one(f, n, k, f.thresholds[turn % f.thresholds.size()]);
    // Larger matrices, where most entries come from full packs.
    for (size_t k = 0; k < 8; ++k) {
        out.one(families[0], 301, k, 2.0);
        for (size_t n : {301, 600}) out.one(families[2], n, k, 0.25 * double(k + 1));
    }

    const bool ok = std::fclose(out.module) == 0 && std::fclose(out.reference) == 0;
    return ok ? 0 : 1;
}
