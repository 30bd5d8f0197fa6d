// Registration of the routine with R, and the call bridge that converts its
// arguments, computes the weights straight into the R matrix it returns,
// turns every C++ exception into an R error and a user's interrupt into R's
// interrupt.
//
// R reports its own failures (an allocation it cannot make, a warning that
// options(warn = 2) makes an error) with a long jump, which would skip the
// destructors of the C++ frames in its way. Whatever R is asked to do here
// either runs under Rcpp::unwindProtect, which turns the jump into a C++
// exception that unwinds those frames before END_RCPP lets the jump go on,
// or under R_ToplevelExec, which stops it.
#include "quorvex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// A few GB take seconds, so this goes in pieces of 8 MB with a poll after
// each: while the host is slow to hand memory over, a piece of 64 MB took
// up to a third of a second, and an interrupt waited as long.
void populate(double* x, std::size_t count, const quorvex::poll& poll) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const std::uintptr_t page = 4096;
    const std::uintptr_t piece = std::uintptr_t(8) << 20;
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

// The n-by-n result, allocated by R. A failed allocation is R's error;
// catching it here turns it into the std::bad_alloc that every other
// allocation failure raises. The catching runs R code, which may notice an
// interrupt and jump to the caller's handler: Rcpp::unwindProtect holds that
// jump while the C++ frames unwind, and END_RCPP then lets it go on.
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

// Keeps an R object from the garbage collector until the scope is left,
// also by an exception.
class preserved {
public:
    explicit preserved(SEXP x) : x_(x) {}
    ~preserved() { R_ReleaseObject(x_); }
    preserved(const preserved&) = delete;
    preserved& operator=(const preserved&) = delete;
private:
    SEXP x_;
};

// The poll that the bridge hands to the weights module. At most every 20 ms
// it asks R whether the user has interrupted, and if so throws Rcpp's
// interrupt exception: the C++ frames unwind, freeing what they own, and
// END_RCPP raises R's interrupt condition in the caller's context.
//
// R is asked under R_ToplevelExec, so that nothing it runs meanwhile (event
// handlers, time limits) can jump over C++ frames. Inside, the interrupt and
// any error are caught by R_tryCatch: left to reach the top level, R would
// print them and run options("error") before the call had ended. An error
// (the time limit of setTimeLimit() running out) is raised again once the
// question is over, as the error it is; any other jump out of the question
// counts as an interrupt, as in Rcpp::checkUserInterrupt. A question costs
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

    // What the question turned up.
    struct answer {
        bool interrupted = false;
        SEXP error = nullptr;  // preserved
    };

    static SEXP check_user_interrupt(void*) {
        R_CheckUserInterrupt();
        return R_NilValue;
    }
    static SEXP caught(SEXP condition, void* data) {
        answer* a = static_cast<answer*>(data);
        if (Rf_inherits(condition, "interrupt")) {
            a->interrupted = true;
        } else {
            R_PreserveObject(condition);
            a->error = condition;
        }
        return R_NilValue;
    }
    static void ask(void* data) {
        SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
        SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
        R_tryCatch(check_user_interrupt, nullptr, classes, caught, data, nullptr, nullptr);
        UNPROTECT(1);
    }

    // The error as R raised it, with the routine's call in place of the
    // question's own frame (doTryCatch(...)), signalled by stop() in the
    // routine's context. stop() does not return: it jumps to the caller's
    // handler or to the top level.
    struct raising {
        SEXP condition;
        SEXP call;
    };
    static SEXP signal(void* data) {
        const raising* r = static_cast<const raising*>(data);
        SEXP condition = PROTECT(Rf_shallow_duplicate(r->condition));
        SEXP names = Rf_getAttrib(condition, R_NamesSymbol);
        if (TYPEOF(condition) == VECSXP && TYPEOF(names) == STRSXP) {
            for (R_xlen_t i = 0; i < Rf_xlength(condition) && i < Rf_xlength(names); ++i)
                if (std::strcmp(CHAR(STRING_ELT(names, i)), "call") == 0)
                    SET_VECTOR_ELT(condition, i, r->call);
        }
        SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), condition));
        Rf_eval(stop, R_BaseEnv);
        UNPROTECT(2);
        return R_NilValue;
    }
    static void raise(SEXP error) {
        const preserved held(error);
        const Rcpp::Shield<SEXP> call(get_last_call());
        raising r = {error, call};
        Rcpp::unwindProtect(signal, &r);
    }

    static void check(void* self) {
        clock::time_point& next = static_cast<interrupt_poll*>(self)->next_;
        const clock::time_point now = clock::now();
        if (now < next) return;
        next = now + spacing();
        answer a;
        const bool finished = R_ToplevelExec(ask, &a);
        if (a.error) raise(a.error);
        if (!finished || a.interrupted) throw Rcpp::internal::InterruptedException();
    }

    clock::time_point next_;
};

// ---- The arguments as doubles ---------------------------------------------
//
// Both arguments are read as Rcpp::as would read them, with the same checks
// in the same order and the same errors, but R's coercion runs under
// Rcpp::unwindProtect and before anything is allocated in C++, and a double
// matrix is read where it is, without a copy.

SEXP coerce_to_double(void* x) {
    return Rf_coerceVector(static_cast<SEXP>(x), REALSXP);
}

SEXP allocate_doubles(void* length) {
    return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(length));
}

[[noreturn]] void not_numbers(SEXP x) {
    throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                               Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
}

double threshold_of(SEXP x) {
    if (Rf_length(x) != 1)
        throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(x));
    switch (TYPEOF(x)) {
    case REALSXP:
        return REAL(x)[0];
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP:
        return REAL(Rcpp::unwindProtect(coerce_to_double, x))[0];
    default:
        not_numbers(x);
    }
}

inline double as_double(int v) { return v == NA_INTEGER ? NA_REAL : double(v); }
inline double as_double(Rbyte v) { return double(v); }

// The values of an integer, logical or raw vector as R's coercion gives
// them (NA becomes NA_real_), in pieces with a poll after each: R's own
// coercion of a few gigabytes takes seconds and would not notice Ctrl-C.
template <class T>
void widen(const T* from, double* to, R_xlen_t count, const quorvex::poll& poll) {
    const R_xlen_t piece = R_xlen_t(1) << 20;
    for (R_xlen_t begin = 0; begin < count; begin += piece) {
        const R_xlen_t end = count - begin < piece ? count : begin + piece;
        for (R_xlen_t i = begin; i < end; ++i) to[i] = as_double(from[i]);
        poll();
    }
}

// The coordinates: their values as doubles, column by column, and their
// shape. A double matrix is its own values; a logical, integer or raw one is
// widened into a new vector, a complex one coerced by R (which warns when it
// drops imaginary parts).
struct coordinates {
    Rcpp::RObject values;
    arma::uword rows, cols;
};

coordinates coordinates_of(SEXP x, const quorvex::poll& poll) {
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    if (Rf_isNull(dim) || Rf_length(dim) != 2) throw Rcpp::not_a_matrix();
    const arma::uword rows = INTEGER(dim)[0], cols = INTEGER(dim)[1];
    quorvex::check_size(rows, cols);
    R_xlen_t count = Rf_xlength(x);
    switch (TYPEOF(x)) {
    case REALSXP:
        return {Rcpp::RObject(x), rows, cols};
    case CPLXSXP:
        return {Rcpp::RObject(Rcpp::unwindProtect(coerce_to_double, x)), rows, cols};
    case LGLSXP:
    case INTSXP:
    case RAWSXP: {
        Rcpp::RObject values(Rcpp::unwindProtect(allocate_doubles, &count));
        if (TYPEOF(x) == RAWSXP) widen(RAW(x), REAL(values), count, poll);
        else if (TYPEOF(x) == LGLSXP) widen(LOGICAL(x), REAL(values), count, poll);
        else widen(INTEGER(x), REAL(values), count, poll);
        return {values, rows, cols};
    }
    default:
        not_numbers(x);
    }
}

}  // namespace

RcppExport SEXP _quorvex_rcpp_spatial_weights(SEXP coordsSEXP, SEXP thresholdSEXP) {
BEGIN_RCPP
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    // One statement each, so that the threshold is converted (and its errors
    // reported) before the coordinates on every compiler.
    const double threshold = threshold_of(thresholdSEXP);
    interrupt_poll interrupts;
    const quorvex::poll poll = interrupts.poll();
    const coordinates input = coordinates_of(coordsSEXP, poll);
    // Read in place: nothing here writes to it.
    const arma::mat coords(REAL(input.values), input.rows, input.cols, false, true);
    const arma::uword n = coords.n_rows;
    quorvex::check_size(n, n);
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
