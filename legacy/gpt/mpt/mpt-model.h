#pragma once

// MPT models of the third generation: the model record, its loader and its
// evaluator. The evaluator returns false, with a message and nothing
// written, for an empty batch, a negative n_past, positions beyond the
// settled n_ctx or a token outside the vocabulary, and when its work buffer
// cannot grow.

#include "gpt-eval-bounds.h"
#include "gpt-load-status.h"
#include "gpt-model-record.h"
#include "gpt-vocab.h"

#include "ggml-v3.h"

#include <string>
#include <vector>

struct mpt_hparams {
    int32_t d_model = 0;
    int32_t max_seq_len = 0;
    int32_t n_heads = 0;
    int32_t n_layers = 0;
    int32_t n_vocab = 0;
    float alibi_bias_max = 0;
    float clip_qkv = 0; // above 0: the fused projection is clamped to this magnitude
    int32_t ftype = 0;
    int32_t n_ctx = 0; // not in the file: the smaller of max_seq_len and the request written here
};

struct mpt_layer {
    ggml_v3_tensor * norm_1_weight = nullptr;
    ggml_v3_tensor * attn_wqkv_weight = nullptr;
    ggml_v3_tensor * attn_out_proj_weight = nullptr;
    ggml_v3_tensor * norm_2_weight = nullptr;
    ggml_v3_tensor * ffn_up_proj_weight = nullptr;
    ggml_v3_tensor * ffn_down_proj_weight = nullptr;
};

struct mpt_base {
    mpt_hparams hparams;
    ggml_v3_tensor * wte = nullptr; // also the output head
    ggml_v3_tensor * norm_f_weight = nullptr;
};

// keys and values both position-major
using mpt_model = legacy_gpt::model_record<mpt_base, ggml_v3_tensor, ggml_v3_context, mpt_layer>;

// The evaluator's graph: the nodes of the embedding and the head, of each
// layer (with the clamp); the scores and their scaled, masked and
// soft-maxed copies; the values copied. The loader refuses a depth the
// graph cannot hold.
constexpr legacy_gpt::graph_shape mpt_graph = {5, 38, legacy_gpt::v3_graph_nodes, 4, true, false};

// A load releases a context the record still owns from an earlier load.
// The four matrices of the first gpu_layers layers go to the GPU where the
// offload is built in and has a device.
ModelLoadStatus mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpu_layers);

// logits_all: the logits of every token of the batch, token t's at
// t * n_vocab; else the last token's.
bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch);
