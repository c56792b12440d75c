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

// The quantizer: a LLaMA file of one or more parts, its two-dimensional
// weights quantized, into one "ggjt" v2 file, written beside the output and
// renamed over it once complete (no file is left after a failure; an output
// that is the input itself is refused). 0 on success, 1 with the reason on
// standard error. nthread <= 0: the hardware's thread count.
enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32              = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V2_FTYPE_MOSTLY_Q4_2          = 5, // refused by the quantizer
    LLAMA_V2_FTYPE_MOSTLY_Q4_3          = 6, // refused by the quantizer
    LLAMA_V2_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

LLAMA_V2_API int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype,
                                         int nthread);

#ifdef __cplusplus
}
#endif
