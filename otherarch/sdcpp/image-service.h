#pragma once

// The image service: the host's image records, the process-wide image
// context and parameter record, and the two entry points the generation
// service forwards sd_load_model and sd_generate to.

#include "sd-impl.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

// Host records, passed by value: their layouts are part of the interface.
struct sd_load_model_inputs {
    const char * model_filename;
    int32_t      opencl_info;
    const char * vulkan_devices;
    int32_t      threads;
    int32_t      quant;
    int32_t      debug_mode;
};

struct sd_generation_inputs {
    const char * prompt;
    const char * negative_prompt;
    const char * init_image_b64;
    float        strength;
    float        cfg_scale;
    int32_t      sample_steps;
    int32_t      width;
    int32_t      height;
    int32_t      seed;
    const char * sample_method;
    bool         quiet;
};

struct sd_generation_outputs {
    int32_t      status;
    const char * data;
};

static_assert(sizeof(sd_load_model_inputs) == 40, "sd_load_model_inputs layout");
static_assert(sizeof(sd_generation_inputs) == 64, "sd_generation_inputs layout");
static_assert(sizeof(sd_generation_outputs) == 16, "sd_generation_outputs layout");

// Number of requests that returned a picture.
extern "C" GGML_API int total_img_gens;

bool                  sdtype_load_model(const sd_load_model_inputs inputs);
sd_generation_outputs sdtype_generate(const sd_generation_inputs inputs);

namespace SD_NS {

std::string base64_encode(const unsigned char * data, unsigned int len);
// Standard base64 to bytes, up to the first "=" or character outside the
// alphabet; a final partial group gives its whole bytes.
std::vector<uint8_t> osrl_base64_decode(const std::string & text);
// The bytes below 0x80, at most the first 800 of them.
std::string clean_input_prompt(const std::string & input);
// The PNG of an image with an empty "parameters" text chunk after IHDR;
// empty when it cannot be written.
std::vector<uint8_t> encode_png_with_parameters(const uint8_t * pixels, int width, int height, int channels);

} // namespace SD_NS
