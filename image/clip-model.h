/*
 * Declares the blocks that build the ggml graphs of two transformers, one taking token ids and one
 * taking pixels. Sizes are fixed when a block is constructed, from a CLIPVersion or from a
 * parameter struct, and init_params receives the weight type separately. Each forward takes a ggml
 * context and input tensors and returns the result tensor, so a caller still has to compute the
 * graph to get values. The clip_skip field of the text model is a setting that can change between
 * forward calls.
 */
#pragma once

// The CLIP text and vision transformers.

#include "ggml_extend.h"

namespace SD_NS {

enum CLIPVersion {
    CLIP_VIT_L_14,
    CLIP_VIT_H_14,
    CLIP_VIT_BIGG_14,
};

// The result folds the batch into the position axis: an input of [768, 77, 2] comes back as [768,
// 154], so a caller that needs the batch axis must reshape.
class MultiheadAttention : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t n_head;
    bool    bias;

    MultiheadAttention(int64_t embed_dim, int64_t n_head, bool bias = true);
    // x [C, L, N] -> [C, L*N]; mask: each position sees itself and earlier ones.
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, bool mask = true);
};

class CLIPMLP : public GGMLBlock {
public:
    bool use_gelu;

    CLIPMLP(int64_t d_model, int64_t intermediate_size);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x);
};

class CLIPLayer : public GGMLBlock {
public:
    int64_t d_model;
    int64_t n_head;
    int64_t intermediate_size;

    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size);
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, bool mask = true);
};

class CLIPEncoder : public GGMLBlock {
public:
    int64_t n_layer;

    CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size);
    // Layers 0 .. n_layer - clip_skip (all of them for clip_skip <= 0).
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * x, int clip_skip, bool mask);
};

class CLIPEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;

    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size = 49408, int64_t num_positions = 77);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * input_ids, ggml_tensor * custom_embed_weight);
};

class CLIPVisionEmbeddings : public GGMLBlock {
public:
    int64_t embed_dim;
    int64_t num_channels;
    int64_t patch_size;
    int64_t image_size;
    // With the defaults, 224 / 14 = 16 patches fit along a side, which makes 16 * 16 = 256.
    int64_t num_patches;
    int64_t num_positions;

    CLIPVisionEmbeddings(int64_t embed_dim, int64_t num_channels = 3, int64_t patch_size = 14, int64_t image_size = 224);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * pixel_values);
};

// Hyperparameters of a text model; the version tables give the defaults,
// tests may shrink them.
struct CLIPTextParams {
    // Token ids run from 0 to vocab_size - 1, so this must match the tokenizer, whose last id is
    // 49407.
    int32_t vocab_size        = 49408;
    int32_t n_token           = 77;
    int32_t hidden_size       = 768;
    int32_t intermediate_size = 3072;
    // The width is shared out among the heads: 768 / 12 = 64 values each.
    int32_t n_head            = 12;
    int32_t n_layer           = 12;
    // Width of the pooled result. The XL condition vector starts with it: 1280 + 6 * 256 = 2816
    // values.
    int32_t projection_dim    = 1280;
    static CLIPTextParams of(CLIPVersion version);
};

class CLIPTextModel : public GGMLBlock {
public:
    CLIPVersion version;
    int32_t     vocab_size;
    int32_t     n_token;
    int32_t     hidden_size;
    int32_t     intermediate_size;
    int32_t     n_head;
    int32_t     n_layer;
    int32_t     projection_dim;
    // With 12 layers, a value of 2 makes layer 10 the last one run, and 12 leaves just layer 0.
    // Zero or less runs them all, hence the default of -1.
    int32_t     clip_skip;
    bool        with_final_ln;

    CLIPTextModel(CLIPVersion version = CLIP_VIT_L_14, int clip_skip = -1, bool with_final_ln = true);
    CLIPTextModel(CLIPVersion version, const CLIPTextParams & params, int clip_skip, bool with_final_ln);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    // Hidden states [hidden, n_tokens, 1], or with return_pooled the
    // projected state at max_token_idx [projection_dim].
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * input_ids, ggml_tensor * custom_token_table,
                          size_t max_token_idx = 0, bool return_pooled = false);
};

struct CLIPVisionParams {
    int32_t hidden_size       = 1024;
    int32_t intermediate_size = 4096;
    int32_t n_head            = 16;
    int32_t n_layer           = 24;
    int32_t projection_dim    = 768;
    static CLIPVisionParams of(CLIPVersion version);
};

class CLIPVisionModel : public GGMLBlock {
public:
    int32_t num_channels = 3;
    int32_t patch_size   = 14;
    int32_t image_size   = 224;
    // 16 * 16 = 256 patches and one more position for the class token; it has to change along with
    // image_size or patch_size.
    int32_t num_positions = 257;
    int32_t hidden_size;
    int32_t intermediate_size;
    int32_t n_head;
    int32_t n_layer;
    int32_t projection_dim;

    explicit CLIPVisionModel(CLIPVersion version = CLIP_VIT_L_14);
    explicit CLIPVisionModel(const CLIPVisionParams & params);
    void init_params(ggml_context * ctx, ggml_type wtype) override;
    // pixel_values [224, 224, 3, 1] -> the projected embedding [projection_dim].
    ggml_tensor * forward(ggml_context * ctx, ggml_tensor * pixel_values);
};

} // namespace SD_NS
