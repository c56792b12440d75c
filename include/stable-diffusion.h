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

// A picture: width x height pixels of `channel` interleaved 8-bit samples,
// row after row; data comes from malloc and is freed by its holder.
typedef struct {
    uint32_t  width;
    uint32_t  height;
    uint32_t  channel;
    uint8_t * data;
} sd_image_t;

// A loaded image model.
typedef struct sd_ctx_t sd_ctx_t;

// Loads a model file (safetensors, GGUF or a diffusers folder); the other
// paths are empty texts for none. Null when the load fails.
GGML_API sd_ctx_t * new_sd_ctx(const char * model_path, const char * vae_path, const char * taesd_path,
                               const char * control_net_path, const char * lora_model_dir, const char * embed_dir,
                               bool vae_decode_only, bool vae_tiling, bool free_params_immediately, int n_threads,
                               enum sd_type_t wtype, enum rng_type_t rng_type, enum schedule_t s,
                               bool keep_control_net_cpu);
GGML_API void free_sd_ctx(sd_ctx_t * sd_ctx);

// batch_count pictures of width x height (positive multiples of 64, or 32
// for XL) in a calloc'd array; null when the request cannot be served.
GGML_API sd_image_t * txt2img(sd_ctx_t * sd_ctx, const char * prompt, const char * negative_prompt, int clip_skip,
                              float cfg_scale, int width, int height, enum sample_method_t sample_method,
                              int sample_steps, int64_t seed, int batch_count, const sd_image_t * control_cond,
                              float control_strength);
// One picture reworked from init_image, which must be width x height RGB.
GGML_API sd_image_t * img2img(sd_ctx_t * sd_ctx, sd_image_t init_image, const char * prompt,
                              const char * negative_prompt, int clip_skip, float cfg_scale, int width, int height,
                              enum sample_method_t sample_method, int sample_steps, float strength, int64_t seed,
                              int batch_count);

// frame_count frames of width x height made from init_image (an RGB picture
// of any size, resized when it is not width x height) by a video model.
GGML_API sd_image_t * img2vid(sd_ctx_t * sd_ctx, sd_image_t init_image, int width, int height, int frame_count,
                              int motion_bucket_id, int fps, float augmentation_level, float min_cfg_scale,
                              float cfg_scale, enum sample_method_t sample_method, int sample_steps, int64_t seed);

// A picture of float samples (0..255 until normalised), laid out as
// sd_image_t; data comes from malloc. Functions that cannot make one return
// it empty: sizes 0, data null.
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    float *  data;
} sd_image_f32_t;

// The CLIP image normalisation per channel (R, G, B).
GGML_API extern const float means[3];
GGML_API extern const float stds[3];

GGML_API sd_image_f32_t sd_image_t_to_sd_image_f32_t(sd_image_t image);
// Bilinear blend of the four neighbours v1 (x, y), v2 (x + 1, y), v3
// (x, y + 1), v4 (x + 1, y + 1).
GGML_API float interpolate(float v1, float v2, float v3, float v4, float x_ratio, float y_ratio);
GGML_API sd_image_f32_t resize_sd_image_f32_t(sd_image_f32_t image, int target_width, int target_height);
// In place: (sample - means[k]) / stds[k] for the channels k of up to three.
GGML_API void normalize_sd_image_f32_t(sd_image_f32_t image, const float * means, const float * stds);
// Scaled so that the short side is size, the centre size x size cut out,
// samples to [0, 1] and normalised: the image encoder's input.
GGML_API sd_image_f32_t clip_preprocess(sd_image_f32_t image, int size);

// Request mode texts.
GGML_API extern const char * modes_str[];

// Successful requests of the image service, which the generation service's
// get_total_img_gens returns.
GGML_API extern int total_img_gens;

// Writes the tensors of a model file (and of a separate VAE file, when
// vae_path is neither null nor empty) under their internal names, converted
// to output_type, into a new GGUF file. False when a file cannot be read or
// the output cannot be written.
GGML_API bool convert(const char * input_path, const char * vae_path, const char * output_path,
                      enum sd_type_t output_type);

// The ESRGAN upscaler: its own weight file and backend. upscale returns a
// picture 4 times larger in each direction (upscale_factor is not read), or
// {0, 0, 0, null} for an input that is not RGB, has an odd side or a side
// below 128.
typedef struct upscaler_ctx_t upscaler_ctx_t;
GGML_API upscaler_ctx_t * new_upscaler_ctx(const char * esrgan_path, int n_threads);
GGML_API void free_upscaler_ctx(upscaler_ctx_t * upscaler_ctx);
GGML_API sd_image_t upscale(upscaler_ctx_t * upscaler_ctx, sd_image_t input_image, uint32_t upscale_factor);

// The Canny edge map of a width x height RGB picture as a new RGB picture;
// img is freed when a picture comes back. Null (img untouched) when the
// arguments are unusable or memory runs out.
GGML_API uint8_t * preprocess_canny(uint8_t * img, int width, int height, float high_threshold,
                                    float low_threshold, float weak, float strong, bool inverse);

#ifdef __cplusplus
}
#endif
