/*
 * Formats printf-style messages and hands each finished text with its level to one process-wide
 * callback. The level-specific functions and llama_v3_log all pass through llama_v3_log_format,
 * which reads the callback and its user data from a shared state. llama_v3_log_set replaces both
 * together, and a null callback brings back standard error.
 */
#include "llama-v3-log.h"

#include <cstdio>
#include <cstdlib>

namespace legacy_llama {
namespace {

struct log_state {
    llama_v3_log_callback callback  = llama_v3_log_to_stderr;
    void *                user_data = nullptr;
};

log_state & state() {
    // Built on first use, so a message logged during another file's static initialization still
    // finds a callback.
    static log_state s;
    return s;
}

} // namespace

void llama_v3_log_to_stderr(llama_v3_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void llama_v3_log_format(llama_v3_log_level level, const char * format, va_list args) {
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // A length of 127 still fits with its terminator; 128 takes the heap path with 129 bytes. The
    // first vsnprintf has used up args, so the second needs the copy. If malloc fails, the message
    // is dropped.
    if (len < 128) {
        state().callback(level, buffer, state().user_data);
    } else {
        char * buffer2 = (char *) malloc((size_t) len + 1);
        if (buffer2 != nullptr) {
            vsnprintf(buffer2, (size_t) len + 1, format, args_copy);
            buffer2[len] = 0;
            state().callback(level, buffer2, state().user_data);
            free(buffer2);
        }
    }
    va_end(args_copy);
}

void llama_v3_log(llama_v3_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_v3_log_format(level, format, args);
    va_end(args);
}

void llama_v3_log_info(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_v3_log_format(LLAMA_V3_LOG_LEVEL_INFO, format, args);
    va_end(args);
}

void llama_v3_log_warn(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_v3_log_format(LLAMA_V3_LOG_LEVEL_WARN, format, args);
    va_end(args);
}

} // namespace legacy_llama

extern "C" void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data) {
    auto & s     = legacy_llama::state();
    s.callback  = log_callback != nullptr ? log_callback : legacy_llama::llama_v3_log_to_stderr;
    s.user_data = user_data;
}
