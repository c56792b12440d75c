#pragma once

// GPT-2 models of the three generations of the older container: the model
// records, their loaders and their evaluators. Every evaluator returns false,
// with a message and nothing written, for an empty batch, a negative n_past,
// positions beyond the file's n_ctx (the rows of wpe and the stride of the
// key/value memory) or a token outside the vocabulary, and when its work
// buffer cannot grow.

#include "gpt-eval-bounds.h"
#include "gpt-load-status.h"
#include "gpt-model-record.h"
#include "gpt-vocab.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <string>
#include <vector>

struct gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx = 1024; // the file's after a load; the caller writes its request here before
    int32_t n_embd = 768;
    int32_t n_head = 12;
    int32_t n_layer = 12;
    int32_t ftype = 1; // first generation: the f16 flag; later: the file type % 1000
};

template <typename T> struct gpt2_layer_of {
    T * ln_1_g = nullptr;
    T * ln_1_b = nullptr;
    T * ln_2_g = nullptr;
    T * ln_2_b = nullptr;
    T * attn_c_attn_w = nullptr;
    T * attn_c_attn_b = nullptr;
    T * attn_c_proj_w = nullptr;
    T * attn_c_proj_b = nullptr;
    T * mlp_c_fc_w = nullptr;
    T * mlp_c_fc_b = nullptr;
    T * mlp_c_proj_w = nullptr;
    T * mlp_c_proj_b = nullptr;
};

using gpt2_v1_layer = gpt2_layer_of<ggml_v1_tensor>;
using gpt2_layer_v2 = gpt2_layer_of<ggml_v2_tensor>;
using gpt2_layer = gpt2_layer_of<ggml_v3_tensor>;

// The model-wide tensors of the first generation, which stores no output
// head (wte serves), and of the later ones, whose head is a copy of wte when
// the file has none.
template <typename T> struct gpt2_base_of {
    gpt2_hparams hparams;
    T * ln_f_g = nullptr;
    T * ln_f_b = nullptr;
    T * wte = nullptr;
    T * wpe = nullptr;
};

template <typename T> struct gpt2_head_base_of : gpt2_base_of<T> { T * lm_head = nullptr; };

using gpt2_v1_model =
    legacy_gpt::model_record<gpt2_base_of<ggml_v1_tensor>, ggml_v1_tensor, ggml_v1_context, gpt2_v1_layer>;
using gpt2_v2_model =
    legacy_gpt::model_record<gpt2_head_base_of<ggml_v2_tensor>, ggml_v2_tensor, ggml_v2_context, gpt2_layer_v2>;
using gpt2_model =
    legacy_gpt::model_record<gpt2_head_base_of<ggml_v3_tensor>, ggml_v3_tensor, ggml_v3_context, gpt2_layer>;

// The evaluators' graphs: the nodes of the embedding and the head, of each
// layer; the scores scaled, masked and soft-maxed in place; the values read
// through a transposed view (first generation) or copied. A loader refuses
// a depth its generation's graph cannot hold.
constexpr legacy_gpt::graph_shape gpt2_v1_graph = {9, 50, GGML_V1_MAX_NODES, 1, false, true};
constexpr legacy_gpt::graph_shape gpt2_v2_graph = {9, 48, GGML_V2_MAX_NODES, 1, true, true};
constexpr legacy_gpt::graph_shape gpt2_v3_graph = {9, 48, legacy_gpt::v3_graph_nodes, 1, true, false};

// A load releases a context the record still owns from an earlier load.
ModelLoadStatus legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                       FileFormat file_format);
ModelLoadStatus gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                                   FileFormat file_format, int gpulayers);
ModelLoadStatus gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab,
                                FileFormat file_format, int gpulayers);

bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                      FileFormat file_format);
bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                  FileFormat file_format);
bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int> & embd_inp,
               std::vector<float> & embd_w, size_t & mem_per_token, bool use_scratch);
