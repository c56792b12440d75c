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

typedef void (*sd_log_cb_t)(enum sd_log_level_t level, const char * text, void * data);

// User data handed to the log callback.
GGML_API extern void * sd_log_cb_data;

GGML_API void sd_set_log_callback(sd_log_cb_t sd_log_cb, void * data);
// Valid until the next call.
GGML_API const char * sd_get_system_info(void);
GGML_API int32_t sd_get_num_physical_cores(void);
GGML_API const char * sd_type_name(int type);

#ifdef __cplusplus
}
#endif
