#pragma once

// Image embeddings for a language model: the rows a vision projector makes
// of an image (the whole image, then for grid projectors its tiles as one
// large patch grid), and feeding them into a language-model context.
// C-compatible; everything declared here is exported from liblantern.so.

#include "clip.h"
#include "llama.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Rows of clip_n_mmproj_embd floats each; the record and its rows come from
// malloc and are released with llava_image_embed_free.
struct llava_image_embed {
    float * rows;
    int32_t n_rows;
};

// True when the language model's embedding width is the projector's row
// width; otherwise a message and false.
GGML_API bool llava_validate_embed_size(const struct llama_context * ctx_llama, const struct clip_context * ctx_clip);

// Preprocesses and encodes img. On success *rows_out receives a malloc'd
// array (the caller frees it with free) and *n_rows_out its row count; on
// failure both are left as they were.
GGML_API bool llava_image_embed_make_with_clip_img(struct clip_context * ctx_clip, int n_threads,
                                                   const struct clip_image_u8 * img, float ** rows_out,
                                                   int * n_rows_out);

// From encoded image bytes (any format the decoder reads) or an image file;
// NULL after a message.
GGML_API struct llava_image_embed * llava_image_embed_make_with_bytes(struct clip_context * ctx_clip, int n_threads,
                                                                      const unsigned char * image_bytes,
                                                                      int image_bytes_length);
GGML_API struct llava_image_embed * llava_image_embed_make_with_filename(struct clip_context * ctx_clip,
                                                                         int n_threads, const char * image_path);
GGML_API void llava_image_embed_free(struct llava_image_embed * embed);

// Decodes the rows into ctx_llama in batches of n_batch rows (at most the
// context's batch size) from position *n_past in sequence 0, advancing
// *n_past; false when n_batch < 1 or a decode fails.
GGML_API bool llava_eval_image_embed(struct llama_context * ctx_llama, const struct llava_image_embed * embed,
                                     int n_batch, int * n_past);

#ifdef __cplusplus
}
#endif
