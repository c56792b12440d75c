#pragma once

// Public interface of the vision projector: a CLIP vision encoder with a
// multimodal projector, loaded from its own GGUF file, that turns decoded
// images into rows of language-model embeddings. C-compatible; everything
// declared here is exported from liblantern.so.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A loaded projector; owns its GGUF context, weights, backend and compute
// memory until clip_free.
struct clip_context;

// An 8-bit RGB image and a normalised float image, both row by row from the
// top, each pixel R, G, B. Their fields are internal to the library.
struct clip_image_u8;
struct clip_image_f32;

// Batches: an array of records allocated as one by the library, released by
// the batch free functions; the batch record itself belongs to the caller.
struct clip_image_u8_batch {
    struct clip_image_u8 * images;
    size_t n_images;
};

struct clip_image_f32_batch {
    struct clip_image_f32 * images;
    size_t n_images;
};

// Image records. The free functions accept null; a batch free releases the
// array when n_images > 0 and leaves the batch empty.
GGML_API struct clip_image_u8  * clip_image_u8_init(void);
GGML_API struct clip_image_f32 * clip_image_f32_init(void);
GGML_API void clip_image_u8_free(struct clip_image_u8 * img);
GGML_API void clip_image_f32_free(struct clip_image_f32 * img);
GGML_API void clip_image_u8_batch_free(struct clip_image_u8_batch * batch);
GGML_API void clip_image_f32_batch_free(struct clip_image_f32_batch * batch);

// Loads a projector file; verbosity 0 prints the metadata dump and the
// memory lines only, 1 adds the file and encoder summary, 2 the
// hyperparameters, 3 one line per tensor. NULL (with a message) for any
// file it does not accept.
GGML_API struct clip_context * clip_model_load(const char * fname, int verbosity);
GGML_API void clip_free(struct clip_context * ctx);

GGML_API int32_t clip_image_size(const struct clip_context * ctx);
GGML_API int32_t clip_patch_size(const struct clip_context * ctx);
GGML_API int32_t clip_hidden_size(const struct clip_context * ctx);
// "flat", or "spatial_unpad" for the grid (any-resolution) path.
GGML_API const char * clip_patch_merge_type(const struct clip_context * ctx);
// The 32-entry pinpoint array: (width, height) pairs up to the first 0.
GGML_API const int32_t * clip_image_grid(const struct clip_context * ctx);
// The "model.image_newline" tensor, or NULL when the file has none.
GGML_API struct ggml_tensor * clip_get_newline_tensor(const struct clip_context * ctx);

// Rows one image encodes to, their width, and the bytes of those rows in
// float32.
GGML_API int    clip_n_patches(const struct clip_context * ctx);
GGML_API int    clip_n_mmproj_embd(const struct clip_context * ctx);
GGML_API size_t clip_embd_nbytes(const struct clip_context * ctx);

// Decoding PNG or JPEG into 3 channels (any other format is refused); false
// (with a message) leaves the image as it was. Images above 8192 pixels a
// side are refused before they are decoded.
GGML_API bool clip_image_load_from_file(const char * fname, struct clip_image_u8 * img);
GGML_API bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, struct clip_image_u8 * img);

// Fills res (replacing what it held) with the encoder's input images: one
// image_size square, or for grid projectors the whole image followed by its
// tiles. The caller releases res with clip_image_f32_batch_free.
GGML_API bool clip_image_preprocess(struct clip_context * ctx, const struct clip_image_u8 * img,
                                    struct clip_image_f32_batch * res);

// Encodes image_size-square images into clip_embd_nbytes bytes of rows per
// image at vec; false when the projector cannot run.
GGML_API bool clip_image_encode(struct clip_context * ctx, int n_threads, struct clip_image_f32 * img, float * vec);
GGML_API bool clip_image_batch_encode(struct clip_context * ctx, int n_threads, const struct clip_image_f32_batch * imgs,
                                      float * vec);

// Writes fname_out: fname_inp with its 2-D weight matrices in type itype (a
// ggml_type the quantizer produces without importance weights; position and
// patch tables in Q8_0 for the k-quants and later types). False, with a
// message and no output file, for a type it cannot produce, weights that are
// not F32 or F16, rows that are no multiple of the type's block, or a
// failed write.
GGML_API bool clip_model_quantize(const char * fname_inp, const char * fname_out, int itype);

#ifdef __cplusplus
}
#endif
