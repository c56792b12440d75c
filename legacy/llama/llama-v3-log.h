#pragma once

// The third-generation runtime's process-wide log: one replaceable
// callback, standard error until the host installs its own.

#include "ggml-guard.h"
#include "llama-legacy-util.h"
#include "llama-v3.h"

#include <cstdarg>

namespace legacy_llama {

void llama_v3_log_format(llama_v3_log_level level, const char * format, va_list args);
void llama_v3_log(llama_v3_log_level level, const char * format, ...) LLAMA_LEGACY_FORMAT(2, 3);
void llama_v3_log_info(const char * format, ...) LLAMA_LEGACY_FORMAT(1, 2);
void llama_v3_log_warn(const char * format, ...) LLAMA_LEGACY_FORMAT(1, 2);
void llama_v3_log_to_stderr(llama_v3_log_level level, const char * text, void * user_data);

// The report of an export's ggml_guard through the third generation's log.
inline auto llama_v3_failure(const char * function) {
    return [function](const char * what) { llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", function, what); };
}

} // namespace legacy_llama
