// awk's mathematics. In the dynamically linked executable the functions come
// from the C library's libm, opened on first use: as a plain dependency the
// loader would map and relocate it at the start of every applet, though only
// awk programs that compute ever call into it.
#include "text_tools/awk_internal.h"
#include "multicall/core.h"

#include <cmath>
#include <cstdint>

#ifndef CORVANE_STATIC_LINK
#include <gnu/lib-names.h>

namespace {

struct math_functions {
    double (*atan2)(double, double);
    double (*cos)(double);
    double (*exp)(double);
    double (*log)(double);
    double (*sin)(double);
    double (*sqrt)(double);
    double (*fmod)(double, double);
    double (*pow)(double, double);
};

const math_functions &math()
{
    static math_functions loaded;
    static bool ready;
    if (!ready) {
        load_library_functions(LIBM_SO, "atan2\0cos\0exp\0log\0sin\0sqrt\0fmod\0pow\0", (void **)&loaded);
        ready = true;
    }
    return loaded;
}

} // namespace

double awk_atan2(double y, double x) { return math().atan2(y, x); }
double awk_cos(double x) { return math().cos(x); }
double awk_exp(double x) { return math().exp(x); }
double awk_log(double x) { return math().log(x); }
double awk_sin(double x) { return math().sin(x); }
double awk_sqrt(double x) { return math().sqrt(x); }
double awk_fmod(double a, double b) { return math().fmod(a, b); }
double awk_pow(double a, double b) { return math().pow(a, b); }
#else
double awk_atan2(double y, double x) { return atan2(y, x); }
double awk_cos(double x) { return cos(x); }
double awk_exp(double x) { return exp(x); }
double awk_log(double x) { return log(x); }
double awk_sin(double x) { return sin(x); }
double awk_sqrt(double x) { return sqrt(x); }
double awk_fmod(double a, double b) { return fmod(a, b); }
double awk_pow(double a, double b) { return pow(a, b); }
#endif

double awk_trunc(double x)
{
    // Beyond 2^52 every double is already whole; NaN and infinities pass too.
    if (!(__builtin_fabs(x) < 4503599627370496.0))
        return x;
    return __builtin_copysign((double)(int64_t)x, x);
}
