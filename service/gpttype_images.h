#pragma once

// Images in generation requests: the vision projector loaded with a GGUF
// model, the request's images encoded into embedding rows, the placeholder
// tokens that stand for the rows in the token lists, and the rows fed to
// the language model where their placeholders are.

#include "llama.h"
#include "service.h"

#include <cstdint>
#include <string>
#include <vector>

// Loads the projector named by the load and checks its row width against
// the model; false after a message. Replaces a projector of an earlier load.
bool gpttype_load_projector(const std::string & path, const llama_model * model);
void gpttype_unload_projector();

// Reads the request's images (replacing the previous request's rows) and
// switches the placeholder id when they differ from the last request's.
void gpttype_read_request_images(const generation_inputs & inputs, int debug_mode);

// Encodes the request's images with the projector, when one is loaded; the
// placeholder tokens of the images that fit a context of n_ctx.
std::vector<int32_t> gpttype_encode_images(int n_threads, int n_ctx, int debug_mode);

// Puts the images' placeholders, after the start token, in front of the
// memory tokens, or drops them when they leave too little of the context.
void gpttype_place_image_tokens(const std::vector<int32_t> & image_tokens, std::vector<int32_t> & memory_tokens,
                                bool has_start, int32_t start_id, int n_ctx, int n_predict);

bool gpttype_is_image_placeholder(int32_t token);

// Decodes the rows of the placed images from *n_past in batches of n_batch,
// advancing *n_past; false after a message when a decode fails or run_length
// placeholders do not stand for the placed rows.
bool gpttype_eval_images(llama_context * ctx, int n_batch, int run_length, bool show_progress, int32_t * n_past);
