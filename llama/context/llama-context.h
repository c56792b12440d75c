#pragma once

// An inference context: resolved parameters, compute backends, the
// key-value cache, the output buffer, the scheduler with its compute memory,
// the random generator, timings, the current graph's inputs and the control
// vector.

#include "llama-kv-cache.h"
#include "llama-model.h"

#include "ggml-backend.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct llama_cparams {
    uint32_t n_ctx;
    uint32_t n_batch;
    uint32_t n_ubatch;
    uint32_t n_seq_max;
    uint32_t n_threads;
    uint32_t n_threads_batch;

    float rope_freq_base;
    float rope_freq_scale;

    uint32_t n_yarn_orig_ctx;

    float yarn_ext_factor;
    float yarn_attn_factor;
    float yarn_beta_fast;
    float yarn_beta_slow;
    float defrag_thold;

    bool embeddings;
    bool causal_attn;
    bool offload_kqv;

    enum llama_pooling_type pooling_type;

    ggml_backend_sched_eval_callback cb_eval;
    void * cb_eval_user_data;
};

// Per-layer directions added to the layers' outputs.
struct llama_control_vector {
    std::vector<struct ggml_tensor *> tensors; // index = layer; layer 0 has none
    std::vector<struct ggml_context *> ctxs;
    std::vector<ggml_backend_buffer_t> bufs;

    int32_t layer_start = -1;
    int32_t layer_end   = -1;

    // The direction of layer il, or null when there is none or il is out of
    // the active range.
    struct ggml_tensor * tensor_for(int il) const;
    // Adds the direction of layer il to cur, when there is one.
    struct ggml_tensor * apply_to(struct ggml_context * ctx, struct ggml_tensor * cur, int il) const;

    void clear();
    ~llama_control_vector() { clear(); }
};

// Microseconds that decoding's micro-batches spent in each step, summed
// over the context's life: what a benchmark sets beside the computation
// itself to see the fixed costs of a token.
struct llama_decode_profile {
    int64_t n_ubatch     = 0;
    int64_t t_build_us   = 0; // graph construction
    int64_t t_alloc_us   = 0; // scheduler reset, split and compute memory
    int64_t t_inputs_us  = 0; // token, position, mask and output-row inputs
    int64_t t_compute_us = 0; // the graph computation
    int64_t t_output_us  = 0; // copying the output rows out
};

struct llama_context {
    explicit llama_context(const llama_model & model) : model(model), t_start_us(model.t_start_us),
                                                         t_load_us(model.t_load_us) {}
    ~llama_context();

    llama_context(const llama_context &) = delete;
    llama_context & operator=(const llama_context &) = delete;

    llama_cparams cparams = {};

    std::vector<ggml_backend_t> backends; // GPU backends first, the CPU backend last
    ggml_backend_t backend_cpu = nullptr;

    const llama_model & model;

    llama_kv_cache kv_self;

    std::mt19937 rng;

    bool has_evaluated_once = false;

    int64_t t_start_us;
    int64_t t_load_us;
    int64_t t_sample_us = 0;
    int64_t t_p_eval_us = 0;
    int64_t t_eval_us   = 0;

    int64_t t_compute_start_us = 0;
    int64_t n_queued_tokens    = 0;

    int32_t n_sample = 0; // sampled tokens
    int32_t n_p_eval = 0; // tokens of prompt batches
    int32_t n_eval   = 0; // single-token decodes

    // where the decode calls' micro-batches spent their time, summed
    llama_decode_profile decode_profile;

    // outputs of the last decode: n_vocab logits and n_embd embeddings per row
    ggml_backend_buffer_t buf_output = nullptr;

    float * logits     = nullptr;
    size_t logits_size = 0;

    std::vector<int32_t> output_ids; // batch position -> output row, or -1
    size_t output_size = 0;          // rows reserved
    int32_t n_outputs  = 0;          // rows written

    bool logits_all = false;

    float * embd     = nullptr;
    size_t embd_size = 0;

    std::map<llama_seq_id, std::vector<float>> embd_seq; // pooled, per sequence

    // positions and sequence ids of the micro-batches whose batch leaves
    // them out, kept across calls so that decoding a token allocates nothing
    std::vector<llama_pos> ubatch_pos;
    std::vector<int32_t> ubatch_n_seq_id;
    std::vector<llama_seq_id> ubatch_seq_id;
    std::vector<llama_seq_id *> ubatch_seq_id_arr;

    // graph and tensor metadata while a graph is built
    std::vector<uint8_t> buf_compute_meta;
    ggml_backend_sched_t sched = nullptr;

    ggml_abort_callback abort_callback = nullptr;
    void * abort_callback_data         = nullptr;

    // inputs of the current graph
    struct ggml_tensor * inp_tokens  = nullptr; // I32 [n_batch]
    struct ggml_tensor * inp_embd    = nullptr; // F32 [n_embd, n_batch]
    struct ggml_tensor * inp_pos     = nullptr; // I32 [n_batch]
    struct ggml_tensor * inp_out_ids = nullptr; // I32 [n_outputs]
    struct ggml_tensor * inp_KQ_mask = nullptr; // F32 [kv_size, n_batch]
    struct ggml_tensor * inp_KQ_pos  = nullptr; // F32 [n_kv]
    struct ggml_tensor * inp_K_shift = nullptr; // I32 [kv_size]
    struct ggml_tensor * inp_mean    = nullptr; // F32 [n_batch, n_batch]
    struct ggml_tensor * inp_cls     = nullptr; // I32 [n_batch]
    struct ggml_tensor * inp_s_copy  = nullptr; // I32 [kv_size]
    struct ggml_tensor * inp_s_mask  = nullptr; // F32 [1, n_kv]
    struct ggml_tensor * inp_s_seq   = nullptr; // I32 [n_kv, n_batch]

    llama_control_vector cvec;
};

namespace LLAMA_NS {

// Makes room for n_outputs rows of logits and embeddings; the rows now
// reserved, or 0 when the buffer could not be allocated.
size_t llama_output_reserve(llama_context & lctx, size_t n_outputs);

// The rows, logit floats and embedding floats that reserving n_outputs rows
// makes room for.
struct llama_output_sizes {
    size_t n_rows;
    bool has_logits;
    bool has_embd;
    size_t logits_size;
    size_t embd_size;
};
llama_output_sizes llama_output_capacity(const llama_context & lctx, size_t n_outputs);

// The weights by name, for the quantizer and adapters.
const std::vector<std::pair<std::string, struct ggml_tensor *>> & llama_internal_get_tensor_map(
    struct llama_context * ctx);

} // namespace LLAMA_NS
