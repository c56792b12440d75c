#pragma once

// The second-generation LLaMA model and context records, shared by the
// model load, context creation, evaluation and the public getters of this
// runtime.

#include "ggml-v2.h"
#include "llama-legacy-buffer.h"
#include "llama-legacy-eval.h"
#include "llama-legacy-hparams.h"
#include "llama-legacy-mmap.h"
#include "llama-legacy-vocab.h"
#include "llama-v2.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace legacy_llama {

// The size class, from n_layer alone; an unknown class is sized like 7B.
enum e_model2 {
    MODEL_UNKNOWN_2,
    MODEL_7B_2,
    MODEL_13B_2,
    MODEL_30B_2,
    MODEL_65B_2,
};

constexpr int k_llama_v2_max_scratch_buffers = 16;

using llama_v2_buffer = legacy_buffer;

struct llama_v2_layer {
    ggml_v2_tensor * attention_norm;
    ggml_v2_tensor * wq;
    ggml_v2_tensor * wk;
    ggml_v2_tensor * wv;
    ggml_v2_tensor * wo;
    ggml_v2_tensor * ffn_norm;
    ggml_v2_tensor * w1;
    ggml_v2_tensor * w2;
    ggml_v2_tensor * w3;
};

struct llama_v2_kv_cache {
    ggml_v2_tensor *  k   = nullptr;
    ggml_v2_tensor *  v   = nullptr;
    ggml_v2_context * ctx = nullptr;
    llama_v2_buffer   buf;
    int               n = 0; // tokens in the cache

    llama_v2_kv_cache() = default;
    ~llama_v2_kv_cache() {
        if (ctx != nullptr) {
            ggml_v2_free(ctx);
        }
    }
    llama_v2_kv_cache(const llama_v2_kv_cache &) = delete;
    llama_v2_kv_cache & operator=(const llama_v2_kv_cache &) = delete;
};

// The size classes' buffer sizes in bytes: compute, scratch 0 and 1, and
// the F16 key/value cache of one state.
size_t llama_v2_eval_size(e_model2 type);
size_t llama_v2_scratch0_size(e_model2 type);
size_t llama_v2_scratch1_size(e_model2 type);
size_t llama_v2_kv_size(e_model2 type);
const char * llama_v2_model_type_name(e_model2 type);

// What an evaluation of n_tokens from n_past with n_threads takes of the
// context's compute and scratch buffers, at most.
eval_sizes llama_v2_eval_needs(const llama_v2_context & lctx, int n_tokens, int n_past, int n_threads);

// The deepest model whose evaluation graph fits the tensor library's node
// limit.
int llama_v2_max_layers();

// The progress printer of loads without a callback: one dot per percent
// passed (user: an unsigned counter from 0), each followed by a newline
// once 100 is reached.
void llama_v2_default_progress(float progress, void * user);

} // namespace legacy_llama

struct llama_v2_model {
    legacy_llama::e_model2         type = legacy_llama::MODEL_UNKNOWN_2;
    legacy_llama::llama_v2_hparams hparams;

    ggml_v2_tensor * tok_embeddings = nullptr;
    ggml_v2_tensor * norm           = nullptr;
    ggml_v2_tensor * output         = nullptr;

    std::vector<legacy_llama::llama_v2_layer> layers;

    ggml_v2_context *                 ctx = nullptr; // the weights
    legacy_llama::llama_v2_kv_cache   kv_self;
    legacy_llama::llama_v2_buffer     buf; // the weight context's arena
    std::unique_ptr<legacy_llama::llama_v2_mmap> mapping;
    legacy_llama::llama_v2_mlock      mlock_buf{ legacy_llama::generation::v2 };
    legacy_llama::llama_v2_mlock      mlock_mmap{ legacy_llama::generation::v2 };

    // every file tensor with its name, in table order
    std::vector<std::pair<std::string, ggml_v2_tensor *>> tensors_by_name;

    llama_v2_model() = default;
    ~llama_v2_model();
    llama_v2_model(const llama_v2_model &) = delete;
    llama_v2_model & operator=(const llama_v2_model &) = delete;
};

struct llama_v2_context {
    std::mt19937 rng;

    int64_t load_time_us   = 0;
    int64_t load_start_us  = 0;
    bool    evaluated_once = false;

    int64_t sample_time_us      = 0;
    int64_t eval_time_us        = 0;
    int64_t prompt_eval_time_us = 0;
    int32_t n_sample            = 0; // tokens sampled
    int32_t n_eval              = 0; // single-token evaluation calls
    int32_t n_prompt_eval       = 0; // tokens evaluated in batches

    llama_v2_model               model;
    legacy_llama::llama_v2_vocab vocab;

    size_t mem_per_token = 0;

    std::vector<float> logits;
    bool               logits_all = false;
    std::vector<float> embedding;

    legacy_llama::llama_v2_buffer buf_compute;
    legacy_llama::llama_v2_buffer buf_scratch[legacy_llama::k_llama_v2_max_scratch_buffers];
    int    buf_last = 0;
    size_t buf_max_size[legacy_llama::k_llama_v2_max_scratch_buffers] = { 0 };
};
