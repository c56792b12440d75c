#pragma once

// The second generation prints its notes, warnings and failures straight to
// standard error.

#include "llama-legacy-util.h"

#include <cstdarg>
#include <cstdio>

namespace legacy_llama {

LLAMA_LEGACY_FORMAT(1, 2) inline void llama_v2_log_stderr(const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

} // namespace legacy_llama
