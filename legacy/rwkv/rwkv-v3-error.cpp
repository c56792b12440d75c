/*
 * Holds each thread's error flags and print setting, and records failures into whichever error
 * value the caller passes.
 */
#include "rwkv-v3-error.h"

#include <stdarg.h>
#include <stdio.h>

__thread uint32_t global_last_error = lantern_rwkv::RWKV_ERROR_NONE;
__thread bool global_print_errors = true;

namespace lantern_rwkv {

void rwkv_report(uint32_t & last_error, bool print, uint32_t value, const char * file, int line,
                 const char * condition, const char * format, ...) {
    // Flags are stored before the print check, so silent callers can still query the error.
    last_error |= value;
    if (!print) {
        return;
    }
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
    }
    fprintf(stderr, "\n%s:%d: %s\n", file, line, condition);
}

}  // namespace lantern_rwkv
