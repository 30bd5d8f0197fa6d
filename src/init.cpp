// Registration of the routine with R, and the call bridge that converts its
// arguments, computes the weights straight into the R matrix it returns, and
// turns every C++ exception into an R error.
#include "quorvex.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <R_ext/Rdynload.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

SEXP allocate_matrix(void* n) {
    const int size = *static_cast<int*>(n);
    return Rf_allocMatrix(REALSXP, size, size);
}

SEXP allocation_failed(SEXP, void*) {
    return R_NilValue;
}

// Asks the kernel to back the pages of the result now. The first sweep of
// the weights runs for a while before the second writes the result; memory
// that the system had just freed is cheap to take at once but, on virtual
// machines that hand idle memory back to the host, costly a second later.
// Linux 5.14 and later; elsewhere, or if refused, pages come on first write.
void populate(double* x, std::size_t count) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uintptr_t page = 4096;
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(x);
    std::uintptr_t end = begin + count * sizeof(double);
    begin = (begin + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void) x;
    (void) count;
#endif
}

// The n-by-n result, allocated by R. R reports a failed allocation as an R
// error, whose long jump would skip the destructors of the C++ frames that
// own the converted coordinates; catching it here turns it into the
// std::bad_alloc that every other allocation failure raises.
SEXP allocate_result(int n) {
    SEXP result = R_tryCatchError(allocate_matrix, &n, allocation_failed, nullptr);
    if (result == R_NilValue) throw std::bad_alloc();
    populate(REAL(result), std::size_t(n) * std::size_t(n));
    return result;
}

}  // namespace

RcppExport SEXP _quorvex_rcpp_spatial_weights(SEXP coordsSEXP, SEXP thresholdSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // One statement each, so that the threshold is converted (and its errors
    // reported) before the coordinates on every compiler.
    const double threshold = Rcpp::as<double>(thresholdSEXP);
    const arma::mat coords = Rcpp::as<arma::mat>(coordsSEXP);
    const arma::uword n = coords.n_rows;
    quorvex::check_weights_size(n);
    rcpp_result_gen = allocate_result(static_cast<int>(n));
    // W is a view of the R vector's own storage: the weights are written
    // once, where R will find them.
    arma::mat W(REAL(rcpp_result_gen), n, n, false, true);
    quorvex::spatial_weights_into(coords, threshold, W);
    return rcpp_result_gen;
END_RCPP
}

static const R_CallMethodDef CallEntries[] = {
    {"_quorvex_rcpp_spatial_weights", (DL_FUNC) &_quorvex_rcpp_spatial_weights, 2},
    {NULL, NULL, 0}
};

RcppExport void R_init_quorvex(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
