/*
 * Keeps everything a loaded model and a running context own. A llama_v3_model holds the weights as
 * tensor records in ctx, whose memory is buf, with the data there, in the file mapping or on the
 * device. A llama_v3_context refers to a model by plain pointer and adds its own cache, results,
 * timings and working buffers. Destructors release device copies first and the ggml context after
 * them; the member buffers go last, once the destructor body has finished.
 */
#pragma once

// The third-generation LLaMA model and context records, shared by the
// model load, context creation and evaluation of this runtime.

#include "ggml-v3.h"
#include "llama-legacy-buffer.h"
#include "llama-legacy-eval.h"
#include "llama-legacy-hparams.h"
#include "llama-legacy-mmap.h"
#include "llama-legacy-vocab.h"
#include "llama-v3-gpu.h"
#include "llama-v3.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace legacy_llama {

// MODEL_70B_3 has no layer count of its own: it is reached only from MODEL_65B_3, once the head
// grouping is known.
enum e_model3 {
    MODEL_UNKNOWN_3,
    MODEL_3B_3,
    MODEL_7B_3,
    MODEL_13B_3,
    MODEL_30B_3,
    MODEL_34B_3,
    MODEL_65B_3,
    MODEL_70B_3,
};

const char * llama_v3_model_type_name(e_model3 type);
const char * llama_v3_ftype_name(uint32_t ftype);

using llama_v3_pinned_buffer = legacy_buffer;

// Plain pointers into the model's ggml context; a layer frees nothing itself.
struct llama_v3_layer {
    ggml_v3_tensor * attention_norm;
    ggml_v3_tensor * wq;
    ggml_v3_tensor * wk;
    ggml_v3_tensor * wv;
    ggml_v3_tensor * wo;
    ggml_v3_tensor * ffn_norm;
    ggml_v3_tensor * w1;
    ggml_v3_tensor * w2;
    ggml_v3_tensor * w3;
};

// The size class's buffer sizes in bytes.
size_t llama_v3_scratch0_size(e_model3 type, uint64_t n_ctx);
size_t llama_v3_scratch1_size(e_model3 type);
size_t llama_v3_eval_size(e_model3 type);
int    get_blas_batch_mul3(int n_batch);

// What an evaluation of n_tokens from n_past (token ids, or embedding rows
// with embd_input) takes of the context's compute and scratch buffers, at
// most.
eval_sizes llama_v3_eval_needs(const llama_v3_context & lctx, int n_tokens, int n_past, bool embd_input);

} // namespace legacy_llama

// The unique_ptr member rules out copying, and the declared destructor means no implicit move, so
// models are passed by pointer or reference.
struct llama_v3_model {
    legacy_llama::e_model3         type = legacy_llama::MODEL_UNKNOWN_3;
    legacy_llama::llama_v3_hparams hparams;

    ggml_v3_tensor * tok_embeddings = nullptr;
    ggml_v3_tensor * norm           = nullptr;
    ggml_v3_tensor * output         = nullptr;

    std::vector<legacy_llama::llama_v3_layer> layers;
    // The count asked for, which can exceed what was really placed on a device.
    int                                       n_gpu_layers = 0;

    ggml_v3_context *                             ctx = nullptr;
    legacy_llama::llama_v3_pinned_buffer          buf;
    std::unique_ptr<legacy_llama::llama_v3_mmap>  mapping;
    // Each lock is declared after the memory it covers, so it is destroyed before that memory is
    // released.
    legacy_llama::llama_v3_mlock                  weights_lock{ legacy_llama::generation::v3 };
    legacy_llama::llama_v3_mlock                  mapping_lock{ legacy_llama::generation::v3 };

    std::vector<std::pair<std::string, ggml_v3_tensor *>> named_tensors;

    int64_t load_time_us  = 0;
    int64_t load_start_us = 0;

    legacy_llama::llama_v3_vocab vocab;

    // The device copies of the weights go first, then the GPU scratch every
    // model of this runtime shares.
    ~llama_v3_model() {
        // Runs while ctx is alive, because the tensor records passed here are stored in it.
        for (const auto & named : named_tensors) {
            legacy_llama::llama_v3_gpu_free_data(named.second);
        }
        legacy_llama::llama_v3_gpu_free_scratch();
        // Null after a vocabulary-only load or a failure before the context was made.
        if (ctx != nullptr) {
            ggml_v3_free(ctx);
        }
    }
};

struct llama_v3_kv_cache {
    ggml_v3_tensor * k   = nullptr;
    ggml_v3_tensor * v   = nullptr;
    ggml_v3_context * ctx = nullptr;
    legacy_llama::llama_v3_pinned_buffer buf;
    int n = 0;

    // Follows the model's order: device copies of both tensors first, then the context holding
    // their records, then buf as a member.
    ~llama_v3_kv_cache() {
        legacy_llama::llama_v3_gpu_free_data(k);
        legacy_llama::llama_v3_gpu_free_data(v);
        if (ctx != nullptr) {
            ggml_v3_free(ctx);
        }
    }
};

struct llama_v3_context {
    std::mt19937 rng;
    bool         evaluated_once = false;

    int64_t sample_time_us      = 0;
    int64_t eval_time_us        = 0;
    int64_t prompt_eval_time_us = 0;
    int32_t n_sample            = 0;
    int32_t n_eval              = 0;
    int32_t n_prompt_eval       = 0;

    llama_v3_model * model      = nullptr;
    bool             owns_model = false;

    int64_t load_time_us  = 0;
    int64_t load_start_us = 0;

    llama_v3_kv_cache kv_self;
    size_t            mem_per_token = 0;

    std::vector<float> logits;
    bool               all_logits = false;
    std::vector<float> embedding;

    std::vector<uint8_t> work_buffer;

    legacy_llama::llama_v3_pinned_buffer compute_buf;
    legacy_llama::llama_v3_pinned_buffer scratch_bufs[2];
    // Starts at -1, outside the valid indices 0 and 1 of scratch_bufs.
    int    current_scratch       = -1;
    size_t scratch_high_water[2] = { 0, 0 };
};
