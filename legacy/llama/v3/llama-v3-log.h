#pragma once

// The third-generation runtime's process-wide log: one replaceable
// callback, standard error until the host installs its own.

#include "llama-legacy-util.h"
#include "llama-v3.h"

#include <cstdarg>

namespace legacy_llama {

void llama_v3_log_format(llama_v3_log_level level, const char * format, va_list args);
void llama_v3_log(llama_v3_log_level level, const char * format, ...) LLAMA_LEGACY_FORMAT(2, 3);
void llama_v3_log_info(const char * format, ...) LLAMA_LEGACY_FORMAT(1, 2);
void llama_v3_log_warn(const char * format, ...) LLAMA_LEGACY_FORMAT(1, 2);
void llama_v3_log_to_stderr(llama_v3_log_level level, const char * text, void * user_data);

} // namespace legacy_llama
