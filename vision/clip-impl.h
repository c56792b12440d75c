#pragma once

// Internal declarations of the vision projector: the image records, the
// projector context and the steps its sources share. Nothing here is
// exported: internal symbols live in the CLIP_NS namespace.

#include "clip.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <map>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

#ifndef CLIP_NS
#define CLIP_NS clip_cur
#endif

#define CLIP_ATTRIBUTE_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// Contract breaches of callers go through the tensor library's assertion,
// naming the unit whatever the source file and build directory.
#define CLIP_ASSERT(x)                                                          \
    do {                                                                        \
        if (!(x)) {                                                             \
            ggml_assert_fail("GGML_ASSERT", "examples/llava/clip", __LINE__, #x); \
        }                                                                       \
    } while (0)

struct clip_image_u8 {
    int32_t nx = 0;
    int32_t ny = 0;
    std::vector<uint8_t> pixels; // 3 * nx * ny
};

struct clip_image_f32 {
    int32_t nx = 0;
    int32_t ny = 0;
    std::vector<float> pixels; // 3 * nx * ny
};

namespace CLIP_NS {

enum projector_type {
    PROJECTOR_MLP,
    PROJECTOR_MLP_NORMED,
    PROJECTOR_LDP,
    PROJECTOR_LDPV2,
    PROJECTOR_UNKNOWN,
};

// The kinds that files name; the others have no entry.
extern const std::map<projector_type, std::string> projector_type_names;

// The name of a kind, empty for kinds without an entry.
std::string projector_type_name(projector_type type);

constexpr int CLIP_MAX_PINPOINTS = 32;

struct clip_vision_hparams {
    int32_t image_size     = 0;
    int32_t patch_size     = 0;
    int32_t hidden_size    = 0;
    int32_t n_intermediate = 0;
    int32_t projection_dim = 0;
    int32_t n_head         = 0;
    int32_t n_layer        = 0;
    float   eps            = 0.0f;

    char    mm_patch_merge_type[32]                  = "flat";
    int32_t image_grid_pinpoints[CLIP_MAX_PINPOINTS] = {};
    int32_t image_crop_resolution                    = 0;
};

// One transformer block. In projector files "ffn_down" is the first
// feed-forward matrix (hidden to intermediate) and "ffn_up" the second.
struct clip_layer {
    ggml_tensor * k_w = nullptr;
    ggml_tensor * k_b = nullptr;
    ggml_tensor * q_w = nullptr;
    ggml_tensor * q_b = nullptr;
    ggml_tensor * v_w = nullptr;
    ggml_tensor * v_b = nullptr;
    ggml_tensor * o_w = nullptr;
    ggml_tensor * o_b = nullptr;

    ggml_tensor * ln_1_w = nullptr;
    ggml_tensor * ln_1_b = nullptr;

    ggml_tensor * ffn_down_w = nullptr;
    ggml_tensor * ffn_down_b = nullptr;
    ggml_tensor * ffn_up_w   = nullptr;
    ggml_tensor * ffn_up_b   = nullptr;

    ggml_tensor * ln_2_w = nullptr;
    ggml_tensor * ln_2_b = nullptr;
};

// One mobile block of the LDP projector: a depthwise convolution with its
// normalisation, squeeze and excitation, and a pointwise projection with its
// normalisation.
struct clip_mobile_block {
    ggml_tensor * dw_w    = nullptr; // stage 0 "0.weight"
    ggml_tensor * dw_ln_w = nullptr;
    ggml_tensor * dw_ln_b = nullptr;
    ggml_tensor * fc1_w   = nullptr; // stage 1
    ggml_tensor * fc1_b   = nullptr;
    ggml_tensor * fc2_w   = nullptr;
    ggml_tensor * fc2_b   = nullptr;
    ggml_tensor * pw_w    = nullptr; // stage 2 "0.weight"
    ggml_tensor * pw_ln_w = nullptr;
    ggml_tensor * pw_ln_b = nullptr;
};

// The patch grid side the LDP kinds are built for.
constexpr int CLIP_LDP_GRID = 24;

// Sides of the largest image the decoders accept: the square padding of a
// 8192-wide strip then still fits in 192 MiB.
constexpr int CLIP_IMAGE_MAX_SIDE = 8192;

// Tiles of one pinpoint resolution: each is encoded into its own rows,
// which the generation service holds together with the whole image's.
constexpr int CLIP_MAX_GRID_TILES = 64;

} // namespace CLIP_NS

struct clip_context {
    bool has_text_encoder    = false;
    bool has_vision_encoder  = false;
    bool has_llava_projector = false;

    CLIP_NS::clip_vision_hparams hparams;

    ggml_tensor * class_embedding     = nullptr;
    ggml_tensor * patch_embeddings    = nullptr;
    ggml_tensor * position_embeddings = nullptr;
    ggml_tensor * pre_ln_w            = nullptr;
    ggml_tensor * pre_ln_b            = nullptr;

    std::vector<CLIP_NS::clip_layer> layers;

    ggml_tensor * mm_0_w        = nullptr;
    ggml_tensor * mm_0_b        = nullptr;
    ggml_tensor * mm_2_w        = nullptr;
    ggml_tensor * mm_2_b        = nullptr;
    ggml_tensor * image_newline = nullptr;
    ggml_tensor * mm_1_w        = nullptr;
    ggml_tensor * mm_1_b        = nullptr;
    ggml_tensor * mm_3_w        = nullptr;
    ggml_tensor * mm_3_b        = nullptr;
    ggml_tensor * mm_4_w        = nullptr;
    ggml_tensor * mm_4_b        = nullptr;

    // LDP: "mm.model.mlp.1" and ".3"; LDPv2: "mm.model.mlp.0" and ".2"
    ggml_tensor * mm_model_mlp_a_w = nullptr;
    ggml_tensor * mm_model_mlp_a_b = nullptr;
    ggml_tensor * mm_model_mlp_b_w = nullptr;
    ggml_tensor * mm_model_mlp_b_b = nullptr;
    CLIP_NS::clip_mobile_block mb_block_1;
    CLIP_NS::clip_mobile_block mb_block_2;
    ggml_tensor * mm_model_peg_0_w = nullptr;
    ggml_tensor * mm_model_peg_0_b = nullptr;

    CLIP_NS::projector_type proj_type = CLIP_NS::PROJECTOR_MLP;

    float image_mean[3] = {};
    float image_std[3]  = {};
    bool  use_gelu      = false;

    gguf_context * gguf_ctx   = nullptr;
    ggml_context * weight_ctx = nullptr;

    // Graph capacity of an encode (nodes), set from the block count, and
    // the memory its tensor and graph records are built in.
    size_t               graph_size = GGML_DEFAULT_GRAPH_SIZE;
    std::vector<uint8_t> compute_meta;

    ggml_backend_buffer_t params_buffer     = nullptr;
    ggml_backend_t        backend           = nullptr;
    ggml_gallocr_t        compute_allocator = nullptr;
};

namespace CLIP_NS {

// -- metadata (clip-gguf.cpp)

// printf into a new string.
std::string clip_printf_string(const char * format, ...) CLIP_ATTRIBUTE_FORMAT(1, 2);

// The index of key; a missing key is reported on standard error and raises
// "Missing required key: KEY".
int clip_require_key(const gguf_context * ctx, const char * key);

// The index of key, or -1 after the same report as clip_require_key.
int clip_find_key_reported(const gguf_context * ctx, const char * key);

// Typed reads of the pair at key_id; a pair of another type raises an error
// that names the key and both types.
uint32_t    clip_get_u32(const gguf_context * ctx, int key_id, const char * fn);
float       clip_get_f32(const gguf_context * ctx, int key_id, const char * fn);
bool        clip_get_bool(const gguf_context * ctx, int key_id, const char * fn);
std::string clip_get_str(const gguf_context * ctx, int key_id, const char * fn);
// The elements of an array pair of element type `type`, with its count.
const void * clip_get_arr(const gguf_context * ctx, int key_id, enum gguf_type type, const char * fn, int * n);

// Replaces every occurrence of search in s, scanning left to right; what a
// replacement writes is not scanned again.
void clip_replace_substrings(std::string & s, const std::string & search, const std::string & replace);

// The text of element i of a scalar value or array of type `type` at data.
std::string clip_gguf_value_to_string(enum gguf_type type, const void * data, int i);

// The key-value dump of a file: one line per pair, then the tensor counts
// per type.
void clip_print_metadata(const gguf_context * ctx, const char * fn);

// The tensor of that name; a missing one raises "get_tensor: unable to find
// tensor NAME".
ggml_tensor * get_tensor(ggml_context * ctx, const std::string & name);

// -- checks of a loaded projector (clip-model-check.cpp); each raises an
// error that names the key or tensor at fault

void clip_check_hparams(const clip_context & ctx, const char * fn);
void clip_check_tensors(const clip_context & ctx, const char * fn);

// -- the encoder graph (clip.cpp)

// Node capacity of the encode graph of a projector with n_layer blocks.
size_t clip_graph_size(int n_layer);

// The encode graph for a batch of imgs->n_images images, built in the
// context's compute_meta; NULL (with a message) without vision encoder.
ggml_cgraph * clip_build_vision_graph(clip_context * ctx, const clip_image_f32_batch * imgs);

// -- preprocessing (clip-preprocess.cpp)

void clip_resize_bicubic(const clip_image_u8 & src, clip_image_u8 & dst, int target_width, int target_height);

// The candidate that keeps most of the image's resolution, and of those the
// one that wastes least; (0, 0) without candidates.
std::pair<int, int> clip_select_best_resolution(const std::pair<int, int> & original_size,
                                                const std::vector<std::pair<int, int>> & candidates);

clip_image_u8 clip_resize_and_pad(const clip_image_u8 & img, const std::pair<int, int> & target_resolution);

std::vector<clip_image_u8> clip_split_tiles(const clip_image_u8 & img, int side);

// The pinpoint pairs of the context, in order.
std::vector<std::pair<int, int>> clip_grid_candidates(const clip_context & ctx);

} // namespace CLIP_NS
