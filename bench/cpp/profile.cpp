// Where the time of a call goes: the steps of the R bridge (allocating the
// R matrix, backing its pages) and the kernel of the installed package's
// spatial_weights_into, timed apart on fresh, populated, huge-page and warm
// memory; and the floor, matrix(0, n, n), cut into its allocation, its first
// write (page faults included) and a second write. Compiled by
// bench/profile.R with Rcpp::sourceCpp; not part of the package.

// [[Rcpp::depends(RcppArmadillo)]]
#include "quorvex.h"  // the package's own declarations, with its 32-bit sizes

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::size_t;

double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// This process's anonymous memory in huge pages, in MB, from
// /proc/self/smaps_rollup (Linux 4.14 and later).
double huge_mb() {
    FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
    if (!f) return NA_REAL;
    char line[256];
    double kb = NA_REAL, v;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "AnonHugePages: %lf", &v) == 1) kb = v;
    std::fclose(f);
    return kb / 1024;
}

void release(double* x) {
    std::free(x);
}
using warm_pointer = Rcpp::XPtr<double, Rcpp::PreserveStorage, release>;

// The whole pages within [x, x + bytes).
void page_range(void* x, size_t bytes, void** begin, size_t* length) {
    const std::uintptr_t page = 4096;
    std::uintptr_t b = reinterpret_cast<std::uintptr_t>(x), e = b + bytes;
    b = (b + page - 1) & ~(page - 1);
    e &= ~(page - 1);
    *begin = reinterpret_cast<void*>(b);
    *length = e > b ? e - b : 0;
}

// madvise over the whole pages of x; false if refused.
bool advise(double* x, size_t count, int advice) {
    void* begin;
    size_t length;
    page_range(x, count * sizeof(double), &begin, &length);
    return length == 0 || madvise(begin, length, advice) == 0;
}

// The kernel of one call into W, both sweeps.
Rcpp::NumericVector sweeps(const arma::mat& coords, double threshold, arma::mat& W) {
    const clock_type::time_point start = clock_type::now();
    quorvex::spatial_weights_into(coords, threshold, W);
    return Rcpp::NumericVector::create(Rcpp::Named("kernel") = seconds(start, clock_type::now()));
}

}  // namespace

// One call as the bridge makes it, step by step: the R matrix, its pages
// backed ("populate"), first with MADV_HUGEPAGE ("huge"), or left to fault
// in during the write sweep ("fault"). Seconds per step, the total of them,
// and the MB of the result that came in huge pages.
// [[Rcpp::export]]
Rcpp::NumericVector bridge_steps(const arma::mat& coords, double threshold, std::string backing) {
    const int n = coords.n_rows;
    const size_t count = size_t(n) * n;
    const double huge_before = huge_mb();
    auto t0 = clock_type::now();
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    auto t1 = clock_type::now();
    if (backing == "huge" && !advise(REAL(result), count, MADV_HUGEPAGE)) Rcpp::warning("MADV_HUGEPAGE refused");
    if (backing != "fault" && !advise(REAL(result), count, MADV_POPULATE_WRITE)) Rcpp::warning("populate refused");
    auto t2 = clock_type::now();
    arma::mat W(REAL(result), n, n, false, true);
    Rcpp::NumericVector s = sweeps(coords, threshold, W);
    auto t3 = clock_type::now();
    const double huge = huge_mb() - huge_before;
    UNPROTECT(1);
    return Rcpp::NumericVector::create(Rcpp::Named("total") = seconds(t0, t3),
                                       Rcpp::Named("allocate") = seconds(t0, t1),
                                       Rcpp::Named("back") = seconds(t1, t2),
                                       Rcpp::Named("kernel") = s[0],
                                       Rcpp::Named("huge_mb") = huge);
}

// The page backing alone, split into equal runs of pages that so many
// threads back at the same time: whether it scales with threads. Seconds.
// [[Rcpp::export]]
double backing_threads(int n, int threads) {
    const size_t count = size_t(n) * n;
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    void* begin;
    size_t length;
    page_range(REAL(result), count * sizeof(double), &begin, &length);
    const size_t pages = length / 4096, share = (pages + threads - 1) / threads;
    auto t0 = clock_type::now();
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) {
        const size_t first = std::min(pages, t * share), last = std::min(pages, first + share);
        char* at = static_cast<char*>(begin) + first * 4096;
        team.emplace_back([at, first, last] {
            if (last > first) madvise(at, (last - first) * 4096, MADV_POPULATE_WRITE);
        });
    }
    for (auto& t : team) t.join();
    const double s = seconds(t0, clock_type::now());
    UNPROTECT(1);
    return s;
}

// A matrix that stays with the process, for calls on warm memory: aligned
// to 2 MB and, with huge, in huge pages where the system grants them.
// [[Rcpp::export]]
SEXP warm_matrix(int n, bool huge) {
    const size_t bytes = size_t(n) * n * sizeof(double), align = size_t(1) << 21;
    void* memory = nullptr;
    if (posix_memalign(&memory, align, (bytes + align - 1) / align * align) != 0) Rcpp::stop("out of memory");
    double* x = static_cast<double*>(memory);
    if (huge) advise(x, size_t(n) * n, MADV_HUGEPAGE);
    advise(x, size_t(n) * n, MADV_POPULATE_WRITE);
    for (size_t e = 0; e < size_t(n) * n; ++e) x[e] = 0.0;
    warm_pointer p(x, true);
    p.attr("n") = n;
    p.attr("huge_mb") = huge_mb();
    return p;
}

// The sweeps of one call into a warm matrix.
// [[Rcpp::export]]
Rcpp::NumericVector warm_steps(const arma::mat& coords, double threshold, SEXP warm) {
    warm_pointer p(warm);
    const int n = Rcpp::as<int>(p.attr("n"));
    if (n != int(coords.n_rows)) Rcpp::stop("the warm matrix has another size");
    arma::mat W(p.get(), n, n, false, true);
    return sweeps(coords, threshold, W);
}

// The floor's steps, as matrix(value, n, n) takes them: the R matrix, a
// first write of the value, element by element as R does (with the page
// faults, unless backing asks for the pages first), and a second write.
// The total is up to the end of the first write.
// [[Rcpp::export]]
Rcpp::NumericVector floor_steps(int n, std::string backing, double value) {
    const size_t count = size_t(n) * n;
    const double huge_before = huge_mb();
    auto t0 = clock_type::now();
    SEXP result = PROTECT(Rf_allocMatrix(REALSXP, n, n));
    double* x = REAL(result);
    auto t1 = clock_type::now();
    if (backing == "huge") advise(x, count, MADV_HUGEPAGE);
    if (backing != "fault") advise(x, count, MADV_POPULATE_WRITE);
    auto t2 = clock_type::now();
    for (size_t e = 0; e < count; ++e) x[e] = value;
    auto t3 = clock_type::now();
    for (size_t e = 0; e < count; ++e) x[e] = value;
    auto t4 = clock_type::now();
    const double huge = huge_mb() - huge_before;
    UNPROTECT(1);
    return Rcpp::NumericVector::create(Rcpp::Named("total") = seconds(t0, t3),
                                       Rcpp::Named("allocate") = seconds(t0, t1),
                                       Rcpp::Named("back") = seconds(t1, t2),
                                       Rcpp::Named("first_write") = seconds(t2, t3),
                                       Rcpp::Named("second_write") = seconds(t3, t4),
                                       Rcpp::Named("huge_mb") = huge);
}
