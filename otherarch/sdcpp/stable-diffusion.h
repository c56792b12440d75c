#pragma once

// Public interface of the image-diffusion stack. C-compatible; everything
// declared here is exported from liblantern.so.

#include "ggml.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum sd_log_level_t {
    SD_LOG_DEBUG = 0,
    SD_LOG_INFO  = 1,
    SD_LOG_WARN  = 2,
    SD_LOG_ERROR = 3,
};

// Weight types: the tensor library's element types; SD_TYPE_COUNT keeps each
// tensor's stored type.
enum sd_type_t {
    SD_TYPE_F32     = GGML_TYPE_F32,
    SD_TYPE_F16     = GGML_TYPE_F16,
    SD_TYPE_Q4_0    = GGML_TYPE_Q4_0,
    SD_TYPE_Q4_1    = GGML_TYPE_Q4_1,
    SD_TYPE_Q5_0    = GGML_TYPE_Q5_0,
    SD_TYPE_Q5_1    = GGML_TYPE_Q5_1,
    SD_TYPE_Q8_0    = GGML_TYPE_Q8_0,
    SD_TYPE_Q8_1    = GGML_TYPE_Q8_1,
    SD_TYPE_Q2_K    = GGML_TYPE_Q2_K,
    SD_TYPE_Q3_K    = GGML_TYPE_Q3_K,
    SD_TYPE_Q4_K    = GGML_TYPE_Q4_K,
    SD_TYPE_Q5_K    = GGML_TYPE_Q5_K,
    SD_TYPE_Q6_K    = GGML_TYPE_Q6_K,
    SD_TYPE_Q8_K    = GGML_TYPE_Q8_K,
    SD_TYPE_IQ2_XXS = GGML_TYPE_IQ2_XXS,
    SD_TYPE_IQ2_XS  = GGML_TYPE_IQ2_XS,
    SD_TYPE_IQ3_XXS = GGML_TYPE_IQ3_XXS,
    SD_TYPE_IQ1_S   = GGML_TYPE_IQ1_S,
    SD_TYPE_IQ4_NL  = GGML_TYPE_IQ4_NL,
    SD_TYPE_IQ3_S   = GGML_TYPE_IQ3_S,
    SD_TYPE_IQ2_S   = GGML_TYPE_IQ2_S,
    SD_TYPE_IQ4_XS  = GGML_TYPE_IQ4_XS,
    SD_TYPE_I8      = GGML_TYPE_I8,
    SD_TYPE_I16     = GGML_TYPE_I16,
    SD_TYPE_I32     = GGML_TYPE_I32,
    SD_TYPE_I64     = GGML_TYPE_I64,
    SD_TYPE_F64     = GGML_TYPE_F64,
    SD_TYPE_IQ1_M   = GGML_TYPE_IQ1_M,
    SD_TYPE_COUNT   = GGML_TYPE_COUNT,
};

enum rng_type_t {
    STD_DEFAULT_RNG,
    CUDA_RNG,
};

enum sample_method_t {
    EULER_A,
    EULER,
    HEUN,
    DPM2,
    DPMPP2S_A,
    DPMPP2M,
    DPMPP2Mv2,
    LCM,
    N_SAMPLE_METHODS,
};

enum schedule_t {
    DEFAULT,
    DISCRETE,
    KARRAS,
    N_SCHEDULES,
};

// Display and short names of the samplers, names of the schedules and of
// the generators.
GGML_API extern const char * sampling_methods_str[];
GGML_API extern const char * sample_method_str[];
GGML_API extern const char * schedule_str[];
GGML_API extern const char * rng_type_to_str[];

typedef void (*sd_log_cb_t)(enum sd_log_level_t level, const char * text, void * data);

// User data handed to the log callback.
GGML_API extern void * sd_log_cb_data;

GGML_API void sd_set_log_callback(sd_log_cb_t sd_log_cb, void * data);
// Valid until the next call.
GGML_API const char * sd_get_system_info(void);
GGML_API int32_t sd_get_num_physical_cores(void);
GGML_API const char * sd_type_name(int type);

// Writes the tensors of a model file (and of a separate VAE file, when
// vae_path is neither null nor empty) under their internal names, converted
// to output_type, into a new GGUF file. False when a file cannot be read or
// the output cannot be written.
GGML_API bool convert(const char * input_path, const char * vae_path, const char * output_path,
                      enum sd_type_t output_type);

#ifdef __cplusplus
}
#endif
