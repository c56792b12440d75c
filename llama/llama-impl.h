#pragma once

// Internal declarations shared by the runtime's sources: the namespace of its
// non-exported symbols, the log functions and the message formatter.

#include "ggml-guard.h"
#include "llama.h"

#include <string>

#ifndef LLAMA_NS
#define LLAMA_NS llama_cur
#endif

// x rounded up to a multiple of n, a power of two
#define LLAMA_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

#define LLAMA_ATTRIBUTE_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

namespace LLAMA_NS {

// Messages carry their own line ends; nothing is added to them.
void llama_log_info(const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);
void llama_log_warn(const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);
void llama_log_error(const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);

// The default callback: the text to standard error, flushed.
void llama_log_to_stderr(enum ggml_log_level level, const char * text, void * user_data);

// The report of an export's ggml_guard: the function and what it threw.
inline auto llama_failure(const char * function) {
    return [function](const char * what) { llama_log_error("%s: %s\n", function, what); };
}

// printf into a std::string; the text of every error the runtime raises.
std::string llama_format_string(const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);

} // namespace LLAMA_NS
