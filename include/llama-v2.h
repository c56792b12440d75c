#pragma once

// The second-generation LLaMA runtime of "ggml", "ggmf" and older "ggjt"
// files: its fixed special token ids.

#include <stdint.h>

#define LLAMA_V2_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_v2_token;

LLAMA_V2_API llama_v2_token llama_v2_token_bos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_eos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_nl(void);

#ifdef __cplusplus
}
#endif
