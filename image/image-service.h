#pragma once

// The image service: the host's image records, the process-wide image
// context and parameter record, and the two entry points that the
// generation service's exports sd_load_model and sd_generate hand the
// host's records to; its count of pictures is total_img_gens
// (stable-diffusion.h).

#include "sd-impl.h"
#include "stable-diffusion.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

// The host records (sd_load_model_inputs, sd_generation_inputs,
// sd_generation_outputs) are the service interface's.
#include "service.h"

bool                  sdtype_load_model(const sd_load_model_inputs inputs);
sd_generation_outputs sdtype_generate(const sd_generation_inputs inputs);

namespace SD_NS {

std::string base64_encode(const unsigned char * data, unsigned int len);
// The bytes below 0x80, at most the first 800 of them.
std::string clean_input_prompt(const std::string & input);
// The PNG of an image with an empty "parameters" text chunk after IHDR;
// empty when it cannot be written.
std::vector<uint8_t> encode_png_with_parameters(const uint8_t * pixels, int width, int height, int channels);

} // namespace SD_NS
