/* Preloaded into a dialog program by the trace tests: time() always gives
 * the same second, so every pause a writer draws is the same 326 ms (the
 * generator's first value after this seed is 32600). */
#include <time.h>

time_t time(time_t* result) {
    time_t value = 1700001267;
    if (result) *result = value;
    return value;
}
