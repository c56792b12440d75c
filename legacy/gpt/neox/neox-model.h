#pragma once

// GPT-NeoX models of the second and third generation: the model records,
// their loaders, the feed-forward builders and the evaluators. The
// evaluators read par_res from the record on every call. They return false,
// with a message and nothing written, for an empty batch, a negative n_past,
// positions beyond the model's n_ctx or a token outside the vocabulary, and
// when the work buffer cannot grow.

#include "gpt-eval-bounds.h"
#include "gpt-load-status.h"
#include "gpt-model-record.h"
#include "gpt-vocab.h"

#include "ggml-v2.h"
#include "ggml-v3.h"

#include <string>
#include <vector>

struct gpt_neox_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 4096;
    int32_t n_embd = 4096;
    int32_t n_head = 32;
    int32_t n_layer = 16;
    int32_t n_rot = 32;
    int32_t par_res = 1; // nonzero: parallel residual
    int32_t ftype = 1;
    float rope_freq_base = 10000.0f; // read by the third generation only
    float rope_freq_scale = 1.0f;
};

template <typename T> struct gpt_neox_layer_of {
    T * input_layernorm_weight = nullptr;
    T * input_layernorm_bias = nullptr;
    T * query_key_value_weight = nullptr; // per head: its query, key and value rows in turn
    T * query_key_value_bias = nullptr;
    T * attention_dense_weight = nullptr;
    T * attention_dense_bias = nullptr;
    T * post_attention_layernorm_weight = nullptr;
    T * post_attention_layernorm_bias = nullptr;
    T * dense_h_to_4h_weight = nullptr;
    T * dense_h_to_4h_bias = nullptr;
    T * dense_4h_to_h_weight = nullptr;
    T * dense_4h_to_h_bias = nullptr;
};

using gpt_neox_layer_v2 = gpt_neox_layer_of<ggml_v2_tensor>;
using gpt_neox_layer = gpt_neox_layer_of<ggml_v3_tensor>;

template <typename T> struct gpt_neox_base_of {
    gpt_neox_hparams hparams;
    T * final_layer_norm_weight = nullptr;
    T * final_layer_norm_bias = nullptr;
    T * embed_in = nullptr;
    T * embed_out = nullptr;
};

using gpt_neox_v2_model =
    legacy_gpt::model_record<gpt_neox_base_of<ggml_v2_tensor>, ggml_v2_tensor, ggml_v2_context, gpt_neox_layer_v2>;
using gpt_neox_model =
    legacy_gpt::model_record<gpt_neox_base_of<ggml_v3_tensor>, ggml_v3_tensor, ggml_v3_context, gpt_neox_layer>;

// The evaluators' graphs: the nodes of the embedding and the head, of each
// layer (either residual); the scores scaled, masked and soft-maxed in
// place; the values read in place. A loader refuses a depth its
// generation's graph cannot hold.
constexpr legacy_gpt::graph_shape gpt_neox_v2_graph = {7, 51, GGML_V2_MAX_NODES, 1, false, true};
constexpr legacy_gpt::graph_shape gpt_neox_v3_graph = {7, 51, legacy_gpt::v3_graph_nodes, 1, false, false};

// file_format 400 to 402: seven header fields (par_res 1, or 0 for 402);
// 400 reads record types in the oldest numbering. A load releases a context
// the record still owns from an earlier load.
ModelLoadStatus gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                       FileFormat file_format);
ModelLoadStatus gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                    FileFormat file_format, int gpulayers);

// The feed-forward block of a layer on input x: norm, affine, h_to_4h with
// bias, GELU, 4h_to_h with bias. Adds nodes only.
ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx0, ggml_v2_tensor * inp);
ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_v3_context * ctx0, ggml_v3_tensor * inp);

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token);
bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                   bool use_scratch);
