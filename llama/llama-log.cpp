// The runtime's log: one replaceable callback for every message, and the
// formatter behind the text of every raised error.

#include "llama-impl.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace LLAMA_NS {

namespace {

// Turns printf-style messages into finished text and hands that text to a single callback kept in
// g_log, which llama_log_set can replace. The info, warn and error entry points differ only in the
// level they pass to llama_log_format. llama_format_string stands apart: it returns its text as a
// string and does not touch g_log.
struct llama_log_state {
    llama_log_callback callback;
    void * user_data;
};

llama_log_state g_log = {llama_log_to_stderr, nullptr};

void llama_log_format(enum ggml_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // vsnprintf uses up args, so the second, heap-sized pass needs its own copy taken beforehand.
    va_copy(args_copy, args);
    // short messages need no heap
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // 127 characters still fit beside the terminator; 128 go to the heap with 129 bytes. A
    // negative length or a failed malloc drops the message.
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_log.callback(level, buffer, g_log.user_data);
    } else if (len >= 0) {
        char * text = (char *) malloc((size_t) len + 1);
        if (text != nullptr) {
            vsnprintf(text, (size_t) len + 1, format, args_copy);
            text[len] = 0;
            g_log.callback(level, text, g_log.user_data);
            // The callback may use the text only until it returns.
            free(text);
        }
    }
    va_end(args_copy);
}

} // namespace

void llama_log_info(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_format(GGML_LOG_LEVEL_INFO, format, args);
    va_end(args);
}

void llama_log_warn(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_format(GGML_LOG_LEVEL_WARN, format, args);
    va_end(args);
}

void llama_log_error(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_format(GGML_LOG_LEVEL_ERROR, format, args);
    va_end(args);
}

void llama_log_to_stderr(enum ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

std::string llama_format_string(const char * format, ...) {
    va_list args;
    va_start(args, format);
    va_list args_copy;
    va_copy(args_copy, args);
    const int size = vsnprintf(nullptr, 0, format, args);
    GGML_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1, 0);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, format, args_copy);
    GGML_ASSERT(size2 == size);
    va_end(args_copy);
    va_end(args);
    return std::string(buf.data(), (size_t) size);
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

void llama_log_set(llama_log_callback log_callback, void * user_data) {
    // A null callback restores stderr output, so g_log.callback can be called without a check.
    g_log.callback  = log_callback ? log_callback : llama_log_to_stderr;
    g_log.user_data = user_data;
}
