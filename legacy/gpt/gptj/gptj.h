#pragma once

// GPT-J models of the three tensor-library generations: the records the
// loaders fill and the evaluators read, and their entry points. One shared
// layer norm feeds attention and feed-forward side by side; rotary position
// embedding on the first n_rot values of every head, adjacent pairs; an LM
// head with its own bias.
//
// Evaluator contract: tokens holds N >= 1 ids in [0, n_vocab) taking the
// positions n_past to n_past + N - 1, with n_past + N <= hparams.n_ctx (the
// positions the loaded memory holds). A call outside these bounds, on a
// record without a loaded model, or whose work buffer cannot grow, prints
// the reason and returns false with the memory and logits untouched. On
// success logits holds the n_vocab logits of the last token and
// mem_per_token is set when it was 0. Each model keeps its work (and, in the
// third generation, scratch) buffers: calls on one model must not overlap.

#include "gpt-eval-bounds.h"
#include "gpt-load-status.h"
#include "gpt-model-record.h"
#include "gpt-vocab.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The first seven fields are the file's header, in file order.
struct gptj_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx = 2048;
    int32_t n_embd = 4096;
    int32_t n_head = 16;
    int32_t n_layer = 28;
    int32_t n_rot = 64;
    int32_t ftype = 1; // the first generation's f16 flag
    float rope_freq_base = 10000.0f; // read by the third generation only
    float rope_freq_scale = 1.0f;
};

template <class Tensor> struct gptj_layer_of {
    Tensor * ln_1_weight = nullptr;
    Tensor * ln_1_bias = nullptr;
    Tensor * q_proj_weight = nullptr;
    Tensor * k_proj_weight = nullptr;
    Tensor * v_proj_weight = nullptr;
    Tensor * out_proj_weight = nullptr;
    Tensor * fc_in_weight = nullptr;
    Tensor * fc_in_bias = nullptr;
    Tensor * fc_out_weight = nullptr;
    Tensor * fc_out_bias = nullptr;
};

// The model-wide tensors. The memory is F16, n_embd x n_layer x n_ctx
// values each; ctx owns every tensor, and a load releases a context the
// record still owns before it creates the next one.
template <class Tensor> struct gptj_base_of {
    gptj_hparams hparams;
    Tensor * ln_f_weight = nullptr;
    Tensor * ln_f_bias = nullptr;
    Tensor * wte = nullptr;
    Tensor * lm_head_weight = nullptr;
    Tensor * lm_head_bias = nullptr;
};

template <class Tensor, class Context>
using gptj_model_of = legacy_gpt::model_record<gptj_base_of<Tensor>, Tensor, Context, gptj_layer_of<Tensor>>;

using gptj_layer_v1 = gptj_layer_of<ggml_v1_tensor>;
using gptj_layer_v2 = gptj_layer_of<ggml_v2_tensor>;
using gptj_layer = gptj_layer_of<ggml_v3_tensor>;
using gptj_v1_model = gptj_model_of<ggml_v1_tensor, ggml_v1_context>;
using gptj_v2_model = gptj_model_of<ggml_v2_tensor, ggml_v2_context>;
using gptj_model = gptj_model_of<ggml_v3_tensor, ggml_v3_context>;

// The evaluators' graphs: the nodes of the embedding and the head, of each
// layer (the first generation multiplies by five transposes more in
// FileFormat 100); the scores scaled, masked and soft-maxed in place; the
// values read in place. A loader refuses a depth its generation's graph
// cannot hold.
constexpr legacy_gpt::graph_shape gptj_v1_graph = {9, 39, GGML_V1_MAX_NODES, 1, false, true};
constexpr legacy_gpt::graph_shape gptj_v1_transposed_graph = {9, 44, GGML_V1_MAX_NODES, 1, false, true};
constexpr legacy_gpt::graph_shape gptj_v2_graph = {9, 39, GGML_V2_MAX_NODES, 1, false, true};
constexpr legacy_gpt::graph_shape gptj_v3_graph = {9, 39, legacy_gpt::v3_graph_nodes, 1, false, false};

// First generation, FileFormat 100 (five matrices stored transposed) or
// 101. n_ctx becomes the file's.
ModelLoadStatus legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                       FileFormat file_format);
bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w,
                      size_t & mem_per_token, FileFormat file_format);

// Second generation, FileFormat 102 and 103 (the caller sets the block
// order with SetQuantsUnshuffled). n_ctx becomes the file's; the GPU layer
// count is accepted and not used.
ModelLoadStatus gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab,
                                   int gpulayers);
bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token);

// Third generation, FileFormat 104. n_ctx becomes the larger of the file's
// and the value the record held on entry. The six matrices of the first
// gpulayers layers go to the GPU where the offload is built in and has a
// device.
ModelLoadStatus gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpulayers);
bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past,
               const std::vector<gpt_vocab::id> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
               bool use_scratch);
