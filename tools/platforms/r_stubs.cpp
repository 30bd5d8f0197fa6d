// The R functions that Rcpp's headers refer to (its console streams) but
// that the check program never calls: it links without R, and stops at
// once should one be called after all.
#include <cstdlib>

extern "C" {
void Rprintf(const char*, ...) { std::abort(); }
void REprintf(const char*, ...) { std::abort(); }
void R_FlushConsole(void) { std::abort(); }
}
