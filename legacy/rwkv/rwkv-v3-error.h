#pragma once

// The error state of the RWKV runtime: a value made of a category (bits 8
// to 15, the step that failed) ORed with a code (bits 0 to 7, what went
// wrong), accumulated per thread (or per context), and an optional printout
// of each failure: its message, then one location line per level that
// passes the failure upwards.

#include <stdint.h>

#include "ggml-guard.h"
#include "rwkv.h"

// The error state of calls made without a context: 0 and printing on at
// the start of every thread. Exported by these names, so they live outside
// the runtime's namespace. __thread (constant initial values only) keeps
// every access a plain thread-local access, without the initialisation
// wrapper of C++ thread_local.
extern RWKV_API __thread uint32_t global_last_error;
extern RWKV_API __thread bool global_print_errors;

namespace lantern_rwkv {

using ::global_last_error;
using ::global_print_errors;

enum rwkv_error_flags : uint32_t {
    RWKV_ERROR_NONE = 0,

    // categories
    RWKV_ERROR_ARGS    = 1 << 8,
    RWKV_ERROR_FILE    = 2 << 8,
    RWKV_ERROR_MODEL   = 4 << 8,
    RWKV_ERROR_GRAPH   = 5 << 8,
    RWKV_ERROR_CTX     = 6 << 8,

    // codes
    RWKV_ERROR_ALLOC           = 1,
    RWKV_ERROR_FILE_OPEN       = 2,
    RWKV_ERROR_FILE_STAT       = 3,
    RWKV_ERROR_FILE_READ       = 4,
    RWKV_ERROR_FILE_WRITE      = 5,
    RWKV_ERROR_FILE_MAGIC      = 6,
    RWKV_ERROR_FILE_VERSION    = 7,
    RWKV_ERROR_DATA_TYPE       = 8,
    RWKV_ERROR_UNSUPPORTED     = 9,
    RWKV_ERROR_SHAPE           = 10,
    RWKV_ERROR_DIMENSION       = 11,
    RWKV_ERROR_DATA            = 13,
    RWKV_ERROR_PARAM_MISSING   = 14,
};

// Records one failure: ORs `value` into `last_error` and, when `print` is
// set, prints the message (a printf format, or null for none; no newline
// of its own) and the location line "\n<file>:<line>: <condition>\n" to
// standard error.
void rwkv_report(uint32_t & last_error, bool print, uint32_t value, const char * file, int line,
                 const char * condition, const char * format, ...)
    __attribute__((format(printf, 7, 8)));

// Runs the body of an exported function: anything thrown (an allocation
// of the standard library failing) becomes `fallback` with the allocation
// code in the thread's error value, never an exception through C.
template <typename R, typename F> R rwkv_guard(const char * function, R fallback, F && body) noexcept {
    return ggml_guard(fallback,
                      [function](const char * what) {
                          rwkv_report(global_last_error, global_print_errors, RWKV_ERROR_ALLOC, __FILE__, __LINE__,
                                      function, "%s: %s", function, what);
                      },
                      body);
}

}  // namespace lantern_rwkv

// Fails the calling function (returning `ret`) when `cond` is false,
// recording `value` and the optional message into the thread's state.
#define RWKV_ENSURE_OR(ret, value, cond, ...)                                                       \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            ::lantern_rwkv::rwkv_report(::lantern_rwkv::global_last_error,                          \
                                        ::lantern_rwkv::global_print_errors, (value), __FILE__,     \
                                        __LINE__, #cond, __VA_ARGS__);                              \
            return ret;                                                                             \
        }                                                                                           \
    } while (0)

#define RWKV_ENSURE_MSG(value, cond, ...) RWKV_ENSURE_OR(false, value, cond, __VA_ARGS__)
#define RWKV_ENSURE(value, cond) RWKV_ENSURE_OR(false, value, cond, nullptr)
