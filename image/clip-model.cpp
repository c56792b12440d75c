// The CLIP text and vision transformers.
#define SD_SOURCE SD_SOURCE_PREFIX "clip"
#include "clip-model.h"

#include "util.h"

namespace SD_NS {

// The child names serve both as lookup keys in forward and as parts of the weight names, so a
// rename has to be made in both places and would no longer match the stored weights.
MultiheadAttention::MultiheadAttention(int64_t embed_dim, int64_t n_head, bool bias)
    : embed_dim(embed_dim), n_head(n_head), bias(bias) {
    add_child<Linear>("q_proj", embed_dim, embed_dim, bias);
    add_child<Linear>("k_proj", embed_dim, embed_dim, bias);
    add_child<Linear>("v_proj", embed_dim, embed_dim, bias);
    add_child<Linear>("out_proj", embed_dim, embed_dim, bias);
}

// x is [C, L, N]. The width is split evenly over the heads, for example 1024 / 16 = 64 per head,
// so C has to be a multiple of n_head. The mask flag is passed on to the attention: text sets it,
// images do not.
ggml_tensor * MultiheadAttention::forward(ggml_context * ctx, ggml_tensor * x, bool mask) {
    const int64_t C = x->ne[0], L = x->ne[1], N = x->ne[2];
    const int64_t H = n_head, d = C / H;
    ggml_tensor * q = split_heads(ctx, child<Linear>("q_proj")->forward(ctx, x), d, H);
    ggml_tensor * k = split_heads(ctx, child<Linear>("k_proj")->forward(ctx, x), d, H);
    ggml_tensor * v = split_heads(ctx, child<Linear>("v_proj")->forward(ctx, x), d, H, true);
    ggml_tensor * a = scaled_dot_attention(ctx, q, k, v, mask); // [d, L, H*N]
    // The batch is folded into the length here. CLIPLayer::forward adds this [C, L*N] result to
    // its [C, L, N] input, which fits for N = 1.
    a = ggml_reshape_2d(ctx, merge_heads(ctx, a, d, H, N), d * H, L * N);
    return child<Linear>("out_proj")->forward(ctx, a);
}

// The activation follows from the width alone: 1024 and 1280 take the plain GELU, any other width,
// such as 768, the quick variant. A model built with custom sizes is subject to the same test.
CLIPMLP::CLIPMLP(int64_t d_model, int64_t intermediate_size) : use_gelu(d_model == 1024 || d_model == 1280) {
    add_child<Linear>("fc1", d_model, intermediate_size);
    add_child<Linear>("fc2", intermediate_size, d_model);
}

ggml_tensor * CLIPMLP::forward(ggml_context * ctx, ggml_tensor * x) {
    x = child<Linear>("fc1")->forward(ctx, x);
    // Working in place is fine, as the output of fc1 has no other reader.
    x = use_gelu ? ggml_gelu_inplace(ctx, x) : ggml_gelu_quick_inplace(ctx, x);
    return child<Linear>("fc2")->forward(ctx, x);
}

CLIPLayer::CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size)
    : d_model(d_model), n_head(n_head), intermediate_size(intermediate_size) {
    add_child<MultiheadAttention>("self_attn", d_model, n_head, true);
    add_child<LayerNorm>("layer_norm1", d_model);
    add_child<LayerNorm>("layer_norm2", d_model);
    add_child<CLIPMLP>("mlp", d_model, intermediate_size);
}

// Each norm feeds only its own branch, while the sum goes on with the x that was not normalised.
// The output is therefore still without a norm, which the text and vision models add at the end
// where they need it.
ggml_tensor * CLIPLayer::forward(ggml_context * ctx, ggml_tensor * x, bool mask) {
    ggml_tensor * h = child<LayerNorm>("layer_norm1")->forward(ctx, x);
    x = ggml_add(ctx, x, child<MultiheadAttention>("self_attn")->forward(ctx, h, mask));
    h = child<LayerNorm>("layer_norm2")->forward(ctx, x);
    return ggml_add(ctx, x, child<CLIPMLP>("mlp")->forward(ctx, h));
}

CLIPEncoder::CLIPEncoder(int64_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size)
    : n_layer(n_layer) {
    for (int64_t i = 0; i < n_layer; i++) {
        add_child<CLIPLayer>("layers." + std::to_string(i), d_model, n_head, intermediate_size);
    }
}

ggml_tensor * CLIPEncoder::forward(ggml_context * ctx, ggml_tensor * x, int clip_skip, bool mask) {
    // A clip_skip beyond the layer count would ask for no layer at all: the
    // first layer always runs.
    int64_t last = n_layer - 1;
    // With 12 layers, a clip_skip of 1 gives last = 11 and runs all of them, 2 gives 10 and leaves
    // out the final layer, and 20 is capped to 12 and gives 0. Zero or a negative value also runs
    // all layers.
    if (clip_skip > 0) {
        last = std::max<int64_t>(0, n_layer - std::min<int64_t>(clip_skip, n_layer));
    }
    log_message("clip_skip %d", clip_skip);
    for (int64_t i = 0; i <= last; i++) {
        x = child<CLIPLayer>("layers." + std::to_string(i))->forward(ctx, x, mask);
    }
    return x;
}

CLIPEmbeddings::CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions)
    : embed_dim(embed_dim), vocab_size(vocab_size), num_positions(num_positions) {}

void CLIPEmbeddings::init_params(ggml_context * ctx, ggml_type wtype) {
    // The token table follows the requested weight type as far as row_weight_type allows.
    // load_embedding and build_graph call the same function with the same width, which gives
    // custom rows the type of this table. Positions stay in F32.
    param_tensors["token_embedding.weight"]    = ggml_new_tensor_2d(ctx, row_weight_type(wtype, embed_dim), embed_dim, vocab_size);
    param_tensors["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

// A custom table replaces the built-in one entirely, so the ids must then be row numbers of that
// table and not vocabulary ids.
ggml_tensor * CLIPEmbeddings::forward(ggml_context * ctx, ggml_tensor * input_ids, ggml_tensor * custom_embed_weight) {
    ggml_tensor * token_table = custom_embed_weight != nullptr ? custom_embed_weight : param_tensors["token_embedding.weight"];
    ggml_tensor * position    = param_tensors["position_embedding.weight"];
    SD_ASSERT(input_ids->ne[0] <= position->ne[1]);
    ggml_tensor * tokens = ggml_get_rows(ctx, token_table, input_ids);
    // A shorter prompt uses the first positions only: 10 tokens against 77 positions add rows 0 to
    // 9. It is a view, so no weights are copied.
    if (input_ids->ne[0] < position->ne[1]) {
        position = ggml_view_2d(ctx, position, position->ne[0], input_ids->ne[0], position->nb[1], 0);
    }
    return ggml_add(ctx, tokens, position);
}

CLIPVisionEmbeddings::CLIPVisionEmbeddings(int64_t embed_dim, int64_t num_channels, int64_t patch_size,
                                           int64_t image_size)
    : embed_dim(embed_dim), num_channels(num_channels), patch_size(patch_size), image_size(image_size) {
    // The image is cut into a square grid, and one more position is needed for the class token. A
    // 224 pixel image with patches of 14 gives 16 * 16 = 256 patches and 257 positions.
    num_patches   = (image_size / patch_size) * (image_size / patch_size);
    num_positions = num_patches + 1;
}

// The types are fixed here and do not follow wtype.
void CLIPVisionEmbeddings::init_params(ggml_context * ctx, ggml_type wtype) {
    param_tensors["patch_embedding.weight"] =
        ggml_new_tensor_4d(ctx, GGML_TYPE_F16, patch_size, patch_size, num_channels, embed_dim);
    param_tensors["class_embedding"]           = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, embed_dim);
    param_tensors["position_embedding.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, num_positions);
}

ggml_tensor * CLIPVisionEmbeddings::forward(ggml_context * ctx, ggml_tensor * pixel_values) {
    const int64_t N = pixel_values->ne[3];
    // Stride and kernel are both patch_size with no padding, so each patch gives exactly one
    // output vector. The steps below reorder the result from [patches, width] to [width, patches]
    // and put the patch index in the third dimension, along which ggml_concat joins.
    ggml_tensor * patches = ggml_conv_2d(ctx, param_tensors["patch_embedding.weight"], pixel_values, (int) patch_size,
                                         (int) patch_size, 0, 0, 1, 1);
    patches = ggml_reshape_3d(ctx, patches, num_patches, embed_dim, N);
    patches = ggml_cont(ctx, ggml_permute(ctx, patches, 1, 0, 2, 3));
    patches = ggml_reshape_4d(ctx, patches, 1, embed_dim, num_patches, N);

    // Only the shape of this tensor matters to ggml_repeat; its contents are never filled or read.
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embed_dim, N);
    ggml_tensor * cls   = ggml_repeat(ctx, param_tensors["class_embedding"], shape);
    cls = ggml_reshape_4d(ctx, cls, 1, embed_dim, 1, N);

    // The class token goes first and so takes position 0, the row that CLIPVisionModel::forward
    // reads out at the end.
    ggml_tensor * x = ggml_concat(ctx, cls, patches);
    x = ggml_reshape_3d(ctx, x, embed_dim, num_positions, N);
    return ggml_add(ctx, x, param_tensors["position_embedding.weight"]);
}

// Only the fields that differ are set. Any other version keeps the defaults of the struct, and so
// do the vocabulary size, token count and projection width in all cases.
CLIPTextParams CLIPTextParams::of(CLIPVersion version) {
    CLIPTextParams p;
    if (version == CLIP_VIT_H_14) {
        p.hidden_size = 1024, p.intermediate_size = 4096, p.n_head = 16, p.n_layer = 24;
    } else if (version == CLIP_VIT_BIGG_14) {
        p.hidden_size = 1280, p.intermediate_size = 5120, p.n_head = 20, p.n_layer = 32;
    }
    return p;
}

CLIPTextModel::CLIPTextModel(CLIPVersion version, int clip_skip, bool with_final_ln)
    : CLIPTextModel(version, CLIPTextParams::of(version), clip_skip, with_final_ln) {}

// Any clip_skip below 1 is stored as -1, which makes the encoder run all its layers.
CLIPTextModel::CLIPTextModel(CLIPVersion version, const CLIPTextParams & p, int clip_skip, bool with_final_ln)
    : version(version), vocab_size(p.vocab_size), n_token(p.n_token), hidden_size(p.hidden_size),
      intermediate_size(p.intermediate_size), n_head(p.n_head), n_layer(p.n_layer),
      projection_dim(p.projection_dim), clip_skip(clip_skip < 1 ? -1 : clip_skip), with_final_ln(with_final_ln) {
    add_child<CLIPEmbeddings>("embeddings", hidden_size, vocab_size, n_token);
    add_child<CLIPEncoder>("encoder", n_layer, hidden_size, n_head, intermediate_size);
    add_child<LayerNorm>("final_layer_norm", hidden_size);
}

void CLIPTextModel::init_params(ggml_context * ctx, ggml_type wtype) {
    // Only this version has a projection, so return_pooled in forward may be asked of no other.
    if (version == CLIP_VIT_BIGG_14) {
        param_tensors["text_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, projection_dim, hidden_size);
    }
}

ggml_tensor * CLIPTextModel::forward(ggml_context * ctx, ggml_tensor * input_ids, ggml_tensor * custom_token_table,
                                     size_t max_token_idx, bool return_pooled) {
    ggml_tensor * x = child<CLIPEmbeddings>("embeddings")->forward(ctx, input_ids, custom_token_table);
    // The pooled state comes from the full stack and always passes the final norm, whatever
    // clip_skip and with_final_ln say; those two shape the hidden states only.
    const int skip = return_pooled ? -1 : clip_skip;
    x = child<CLIPEncoder>("encoder")->forward(ctx, x, skip, true);
    if (return_pooled || with_final_ln) {
        x = child<LayerNorm>("final_layer_norm")->forward(ctx, x);
    }
    if (!return_pooled) {
        return x;
    }
    // Picks the row of one token by its byte offset, so max_token_idx must be below the number of
    // input ids.
    ggml_tensor * pooled = ggml_view_1d(ctx, x, hidden_size, x->nb[1] * max_token_idx);
    // ggml_mul_mat needs the shared dimension first in both operands, so the [projection_dim,
    // hidden_size] weight is transposed. The transpose is only a view, and ggml_cont makes it a
    // real tensor that the product accepts. The result has projection_dim entries.
    return ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, param_tensors["text_projection"])), pooled);
}

CLIPVisionParams CLIPVisionParams::of(CLIPVersion version) {
    CLIPVisionParams p;
    if (version == CLIP_VIT_H_14) {
        p.hidden_size = 1280, p.intermediate_size = 5120, p.n_head = 16, p.n_layer = 32, p.projection_dim = 1024;
    } else if (version == CLIP_VIT_BIGG_14) {
        p.hidden_size = 1664, p.intermediate_size = 8192, p.n_head = 16, p.n_layer = 48, p.projection_dim = 768;
    }
    return p;
}

CLIPVisionModel::CLIPVisionModel(CLIPVersion version) : CLIPVisionModel(CLIPVisionParams::of(version)) {}

// Channels, patch size and image size are not taken from p, so other parameters change the width
// and depth of the model but not the input it expects.
CLIPVisionModel::CLIPVisionModel(const CLIPVisionParams & p)
    : hidden_size(p.hidden_size), intermediate_size(p.intermediate_size), n_head(p.n_head), n_layer(p.n_layer),
      projection_dim(p.projection_dim) {
    add_child<CLIPVisionEmbeddings>("embeddings", hidden_size, num_channels, patch_size, image_size);
    add_child<LayerNorm>("pre_layernorm", hidden_size);
    add_child<CLIPEncoder>("encoder", n_layer, hidden_size, n_head, intermediate_size);
    add_child<LayerNorm>("post_layernorm", hidden_size);
}

void CLIPVisionModel::init_params(ggml_context * ctx, ggml_type wtype) {
    param_tensors["visual_projection"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, projection_dim, hidden_size);
}

ggml_tensor * CLIPVisionModel::forward(ggml_context * ctx, ggml_tensor * pixel_values) {
    // Nothing is resized here: the number of patches, and with it the position table, is fixed
    // when the model is built.
    SD_ASSERT(pixel_values->ne[0] == image_size && pixel_values->ne[1] == image_size &&
              pixel_values->ne[2] == num_channels);
    ggml_tensor * x = child<CLIPVisionEmbeddings>("embeddings")->forward(ctx, pixel_values);
    x = child<LayerNorm>("pre_layernorm")->forward(ctx, x);
    // The image encoder is bidirectional: every patch sees every other.
    x = child<CLIPEncoder>("encoder")->forward(ctx, x, -1, false);
    x = child<LayerNorm>("post_layernorm")->forward(ctx, x);
    // The view below reads only the first row of the first image, so a larger batch would silently
    // lose the others.
    SD_ASSERT(x->ne[2] == 1);
    // Offset 0 is the class token that the embeddings put in front of the patches; the projection
    // then works as in CLIPTextModel::forward.
    ggml_tensor * pooled = ggml_view_1d(ctx, x, hidden_size, 0);
    return ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, param_tensors["visual_projection"])), pooled);
}

} // namespace SD_NS
