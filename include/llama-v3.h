#pragma once

// The third-generation LLaMA runtime of "ggjt" v3 files: its process-wide
// log and its fixed special token ids.

#include <stdint.h>

#define LLAMA_V3_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_v3_token;

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN  = 3,
    LLAMA_V3_LOG_LEVEL_INFO  = 4,
};

// Receives every message of the runtime exactly as formatted (trailing
// newlines included).
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

// Installs the callback (null: back to standard error) and its user data
// for every later message; not thread-safe: call it before other threads
// use the runtime.
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data);

LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

#ifdef __cplusplus
}
#endif
