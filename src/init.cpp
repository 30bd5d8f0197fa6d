// Registration of the routine with R, and the call bridge that converts its
// arguments, computes the weights straight into the R matrix it returns,
// turns every C++ exception into an R error and a user's interrupt into R's
// interrupt.
#include "quorvex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <R_ext/Rdynload.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

// The result is handed back in a list of one element rather than as the
// callbacks' return value: a value that passes through R's condition
// handling stays counted as referenced by the cells it passed through, and
// R would then copy the whole matrix at its first change in R code (setting
// its dimnames, say).
struct allocation {
    int n;
    SEXP box;
};

SEXP allocate_matrix(void* data) {
    const allocation* a = static_cast<const allocation*>(data);
    SET_VECTOR_ELT(a->box, 0, Rf_allocMatrix(REALSXP, a->n, a->n));
    return R_NilValue;
}

SEXP allocation_failed(SEXP, void*) {
    return R_NilValue;
}

// Asks the kernel to back the pages of the result now. The first sweep of
// the weights runs for a while before the second writes the result; memory
// that the system had just freed is cheap to take at once but, on virtual
// machines that hand idle memory back to the host, costly a second later.
// Linux 5.14 and later; elsewhere, or if refused, pages come on first write.
// A few GB take seconds, so this goes in pieces of 64 MB with a poll after
// each.
void populate(double* x, std::size_t count, const quorvex::poll& poll) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uintptr_t page = 4096;
    const std::uintptr_t piece = std::uintptr_t(64) << 20;
    std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(x);
    std::uintptr_t end = begin + count * sizeof(double);
    begin = (begin + page - 1) & ~(page - 1);
    end &= ~(page - 1);
    for (std::uintptr_t at = begin; at < end; at += piece) {
        const std::uintptr_t size = end - at < piece ? end - at : piece;
        if (madvise(reinterpret_cast<void*>(at), size, MADV_POPULATE_WRITE) != 0) break;
        poll();
    }
#else
    (void) x;
    (void) count;
    (void) poll;
#endif
}

// The n-by-n result, allocated by R. R reports a failed allocation as an R
// error, whose long jump would skip the destructors of the C++ frames that
// own the converted coordinates; catching it here turns it into the
// std::bad_alloc that every other allocation failure raises. The catching
// runs R code, which may notice an interrupt and jump to the caller's
// handler: Rcpp::unwindProtect holds that jump while the C++ frames unwind,
// and END_RCPP then lets it go on.
SEXP try_allocate(void* data) {
    return R_tryCatchError(allocate_matrix, data, allocation_failed, nullptr);
}

// Into holder, which then keeps the result alive; the box lets go of it.
void allocate_result(int n, Rcpp::RObject& holder) {
    Rcpp::Shield<SEXP> box(Rf_allocVector(VECSXP, 1));
    allocation a = {n, box};
    Rcpp::unwindProtect(try_allocate, &a);
    if (VECTOR_ELT(box, 0) == R_NilValue) throw std::bad_alloc();
    holder = VECTOR_ELT(box, 0);
    SET_VECTOR_ELT(box, 0, R_NilValue);
}

// The poll that the bridge hands to the weights module. At most every 20 ms
// it asks R whether the user has interrupted, and if so throws Rcpp's
// interrupt exception: the C++ frames unwind, freeing what they own, and
// END_RCPP raises R's interrupt condition in the caller's context.
//
// R is asked under R_ToplevelExec, so that nothing it runs meanwhile (event
// handlers, time limits) can jump over C++ frames; a jump out of it counts as
// an interrupt, as in Rcpp::checkUserInterrupt. Inside, the interrupt is
// caught by R_tryCatch: left to reach the top level, R would print a newline
// and run options("error") before END_RCPP raises it again. A question costs
// some 20 microseconds, a look at the clock nanoseconds.
class interrupt_poll {
public:
    interrupt_poll() : next_(clock::now() + spacing()) {}
    quorvex::poll poll() {
        quorvex::poll p;
        p.check = check;
        p.data = this;
        return p;
    }

private:
    using clock = std::chrono::steady_clock;
    static clock::duration spacing() { return std::chrono::milliseconds(20); }

    static SEXP check_user_interrupt(void*) {
        R_CheckUserInterrupt();
        return R_NilValue;
    }
    static SEXP interrupted(SEXP, void* flag) {
        *static_cast<bool*>(flag) = true;
        return R_NilValue;
    }
    static void ask(void* flag) {
        SEXP classes = PROTECT(Rf_mkString("interrupt"));
        R_tryCatch(check_user_interrupt, nullptr, classes, interrupted, flag, nullptr, nullptr);
        UNPROTECT(1);
    }
    static void check(void* self) {
        clock::time_point& next = static_cast<interrupt_poll*>(self)->next_;
        const clock::time_point now = clock::now();
        if (now < next) return;
        next = now + spacing();
        bool flag = false;
        if (!R_ToplevelExec(ask, &flag) || flag) throw Rcpp::internal::InterruptedException();
    }

    clock::time_point next_;
};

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
    interrupt_poll interrupts;
    const quorvex::poll poll = interrupts.poll();
    allocate_result(static_cast<int>(n), rcpp_result_gen);
    // Protected from here on, while the polls may run R's garbage collector.
    populate(REAL(rcpp_result_gen), std::size_t(n) * std::size_t(n), poll);
    // W is a view of the R vector's own storage: the weights are written
    // once, where R will find them.
    arma::mat W(REAL(rcpp_result_gen), n, n, false, true);
    quorvex::spatial_weights_into(coords, threshold, W, poll);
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
