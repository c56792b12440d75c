#pragma once

// Building the computation graph of one micro-batch: the build context with
// the values every builder reads, the shared blocks (input embeddings,
// normalisation, cache writes, attention, feed-forward, mixture of experts),
// and the builders of the architectures.

#include "llama-context.h"

#include <functional>
#include <initializer_list>

namespace LLAMA_NS {

// Graph node capacity of every graph of the runtime.
constexpr size_t LLAMA_MAX_NODES = 8192;

enum llm_norm_type {
    LLM_NORM,
    LLM_NORM_RMS,
};

enum llm_ffn_op_type {
    LLM_FFN_SILU,
    LLM_FFN_GELU,
    LLM_FFN_RELU,
    LLM_FFN_RELU_SQR,
};

enum llm_ffn_gate_type {
    LLM_FFN_SEQ,
    LLM_FFN_PAR, // gate and up projections of the same input
};

// Names a tensor ("%s-%d" with the layer, the plain name for il < 0) and pins
// the few tensors that must run on a chosen backend.
using llm_build_cb = std::function<void(struct ggml_tensor * cur, const char * name, int nl)>;

struct ggml_tensor * llm_graph_input_embeddings(struct ggml_context * ctx, llama_context & lctx,
                                                const llama_hparams & hparams, const llama_batch & batch,
                                                struct ggml_tensor * tok_embd, const llm_build_cb & cb);

struct ggml_tensor * llm_graph_norm(struct ggml_context * ctx, struct ggml_tensor * cur, const llama_hparams & hparams,
                                    struct ggml_tensor * mw, struct ggml_tensor * mb, llm_norm_type type,
                                    const llm_build_cb & cb, int il);

// Q (n_embd values), K and V (n_embd_gqa each) of every row of a fused
// projection, each made contiguous.
void llm_graph_split_qkv(struct ggml_context * ctx, struct ggml_tensor * qkv, int64_t n_embd, int64_t n_embd_gqa,
                         struct ggml_tensor *& q, struct ggml_tensor *& k, struct ggml_tensor *& v);

void llm_graph_kv_store(struct ggml_context * ctx, const llama_hparams & hparams, const llama_kv_cache & kv,
                        struct ggml_cgraph * graph, struct ggml_tensor * k_cur, struct ggml_tensor * v_cur,
                        int64_t n_ctx, int32_t n_tokens, int32_t kv_head, const llm_build_cb & cb, int64_t il);

struct ggml_tensor * llm_graph_kqv(struct ggml_context * ctx, const llama_model & model, const llama_hparams & hparams,
                                   const llama_kv_cache & kv, struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                   struct ggml_tensor * wo_b, struct ggml_tensor * q_cur, struct ggml_tensor * kq_mask,
                                   struct ggml_tensor * kq_pos, int64_t n_ctx, int32_t n_tokens, int32_t n_kv,
                                   float kq_scale, const llm_build_cb & cb, int il);

struct ggml_tensor * llm_graph_kv_attention(struct ggml_context * ctx, const llama_model & model,
                                            const llama_hparams & hparams, const llama_kv_cache & kv,
                                            struct ggml_cgraph * graph, struct ggml_tensor * wo,
                                            struct ggml_tensor * wo_b, struct ggml_tensor * k_cur,
                                            struct ggml_tensor * v_cur, struct ggml_tensor * q_cur,
                                            struct ggml_tensor * kq_mask, struct ggml_tensor * kq_pos, int64_t n_ctx,
                                            int32_t n_tokens, int32_t kv_head, int32_t n_kv, float kq_scale,
                                            const llm_build_cb & cb, int il);

struct ggml_tensor * llm_graph_ffn(struct ggml_context * ctx, struct ggml_tensor * cur, struct ggml_tensor * up,
                                   struct ggml_tensor * up_b, struct ggml_tensor * gate, struct ggml_tensor * down,
                                   struct ggml_tensor * down_b,
                                   struct ggml_tensor * act_scales, llm_ffn_op_type type_op,
                                   llm_ffn_gate_type type_gate, const llm_build_cb & cb, int il);

// type_op: the experts' activation, SiLU or GELU.
struct ggml_tensor * llm_graph_moe_ffn(struct ggml_context * ctx, struct ggml_tensor * cur,
                                       struct ggml_tensor * gate_inp, struct ggml_tensor * up_exps,
                                       struct ggml_tensor * gate_exps, struct ggml_tensor * down_exps,
                                       int64_t n_expert, int64_t n_expert_used, bool norm_w, const llm_build_cb & cb,
                                       int il, llm_ffn_op_type type_op = LLM_FFN_SILU);

struct llm_decoder_variant;

// What the builders of one graph read: the model, the context, the
// micro-batch and the values derived from them.
struct llm_build_context {
    const llama_model & model;
    llama_context & lctx;
    const llama_hparams & hparams;
    const llama_cparams & cparams;
    const llama_batch & batch;
    const llama_kv_cache & kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_rot;
    const int64_t n_ctx; // the context's length
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;      // cells attention reads
    const int32_t n_outputs; // rows the graph outputs
    const int32_t kv_head;   // first cell written
    const int32_t n_orig_ctx;

    const enum llama_pooling_type pooling_type;
    const enum llama_rope_type rope_type;

    const llm_build_cb & cb;

    std::vector<uint8_t> & buf_compute_meta;

    struct ggml_context * ctx0 = nullptr;

    // capacity of the graph; only the check at context creation asks for more
    size_t max_nodes = LLAMA_MAX_NODES;

    llm_build_context(llama_context & lctx, const llama_batch & batch, const llm_build_cb & cb, bool worst_case);

    // Opens ctx0 over the metadata buffer and clears the context's inputs;
    // false when no tensor context can be had (every one of the process's
    // context slots is taken).
    bool init();
    void free();

    struct ggml_tensor * build_inp_pos();
    struct ggml_tensor * build_inp_out_ids();
    struct ggml_tensor * build_inp_KQ_mask(bool causal = true);
    struct ggml_tensor * build_inp_KQ_pos();
    // A graph input of the type and shape, named and kept in the context's
    // slot for the decoder to fill.
    struct ggml_tensor * build_input(struct ggml_tensor *& slot, enum ggml_type type, int64_t ne0, int64_t ne1,
                                     const char * name);

    // Steps the decoder builders share.
    //
    // The input embeddings of the batch (returned), inp_pos (without
    // positions, nullptr) and the causal KQ mask.
    struct ggml_tensor * build_decoder_inputs(struct ggml_tensor *& inp_pos, bool positions = true);
    // The logits named "result_output" as the graph's last node.
    struct ggml_cgraph * build_result(struct ggml_cgraph * gf, struct ggml_tensor * logits);
    // x (head size x heads x tokens) rotated by the token positions over its
    // first n_dims values in the model's layout.
    struct ggml_tensor * build_rope(struct ggml_tensor * x, struct ggml_tensor * inp_pos, int64_t n_dims);
    // Q and K split into heads of n_embd_head values (n_head and n_head_kv of
    // them) and rotated over n_dims values; named "Qcur" and "Kcur".
    void build_rope_qk(struct ggml_tensor *& q, struct ggml_tensor *& k, struct ggml_tensor * inp_pos,
                       int64_t n_embd_head, int64_t n_dims, int il);
    // w x, plus b when given; both named name.
    struct ggml_tensor * build_proj(struct ggml_tensor * w, struct ggml_tensor * b, struct ggml_tensor * x,
                                    const char * name, int il);
    // Layer il's attention over the cache under the causal mask (with the
    // ALiBi positions when the graph made them): K and V stored, Q attended
    // with kq_scale, then wo and its bias.
    struct ggml_tensor * build_attn(struct ggml_cgraph * gf, struct ggml_tensor * wo, struct ggml_tensor * wo_b,
                                    struct ggml_tensor * k, struct ggml_tensor * v, struct ggml_tensor * q,
                                    float kq_scale, int il);
    // On the last layer, each tensor reduced to the rows that produce output.
    void build_output_rows(int il, std::initializer_list<struct ggml_tensor **> tensors);
    // Layer il's gated feed-forward block on x (gate and up both of x);
    // named "ffn_out".
    struct ggml_tensor * build_gated_ffn(const llama_layer & layer, struct ggml_tensor * x, llm_ffn_op_type op,
                                         int il);
    // Layer il's second half after its attention output attn on the layer
    // input inp: the rows that produce output on the last layer, the
    // residual "ffn_inp", the layer's FFN norm of that kind, the gated block
    // of op and the second residual (returned).
    struct ggml_tensor * build_ffn_residual(const llama_layer & layer, struct ggml_tensor * attn,
                                            struct ggml_tensor * inp, llm_norm_type norm, llm_ffn_op_type op,
                                            int il);
    // The output norm of x (its weight and bias where the model has them),
    // named "result_norm", times the output matrix.
    struct ggml_tensor * build_output(struct ggml_tensor * x, llm_norm_type type);

    // The architectures' builders.
    struct ggml_cgraph * build_llama();
    struct ggml_cgraph * build_gemma();
    struct ggml_cgraph * build_command_r();
    struct ggml_cgraph * build_olmo();
    struct ggml_cgraph * build_qwen();
    struct ggml_cgraph * build_qwen2();
    struct ggml_cgraph * build_stablelm();
    struct ggml_cgraph * build_plamo();
    struct ggml_cgraph * build_phi2();
    struct ggml_cgraph * build_persimmon();

    // the decoder stack of the LLaMA family and the mixtures of experts
    struct ggml_cgraph * build_decoder(const llm_decoder_variant & v);
    struct ggml_cgraph * build_refact();
    struct ggml_cgraph * build_minicpm();
    struct ggml_cgraph * build_baichuan();
    struct ggml_cgraph * build_xverse();
    struct ggml_cgraph * build_orion();
    struct ggml_cgraph * build_internlm2();
    struct ggml_cgraph * build_grok();
    struct ggml_cgraph * build_dbrx();
    struct ggml_cgraph * build_qwen2moe();

    // the GPT-style, ALiBi, encoder and state-space graphs
    struct ggml_cgraph * build_falcon();
    struct ggml_cgraph * build_gpt2(); // also starcoder's
    struct ggml_cgraph * build_codeshell();
    struct ggml_cgraph * build_starcoder2();
    struct ggml_cgraph * build_bloom();
    struct ggml_cgraph * build_mpt();
    struct ggml_cgraph * build_bert(); // also nomic-bert's
    struct ggml_cgraph * build_mamba();

    // Maintenance graphs of the cache.
    struct ggml_cgraph * build_k_shift();
    struct ggml_cgraph * build_defrag(const std::vector<uint32_t> & ids);
    struct ggml_cgraph * build_s_copy();
};

// The graph of one micro-batch for the model's architecture; worst_case
// sizes it for the reservation of the compute memory. With a max_nodes above
// the usual capacity (the size check at context creation), n_tensors gets
// the number of tensors the graph made in the metadata buffer. Null when no
// tensor context can be had for it.
struct ggml_cgraph * llama_build_graph_for_batch(llama_context & lctx, const llama_batch & batch, bool worst_case,
                                                 size_t max_nodes = LLAMA_MAX_NODES, int * n_tensors = nullptr);

// The architectures whose graph can be built, with the reason for refusing a
// model that cannot run; an empty text when it can.
std::string llama_graph_check(const llama_model & model);

// What every decoder graph of attention layers relies on: a layer at least,
// equal value and key head sizes (with whole_rotation, equal to the rotary
// size too), a positive epsilon for its norm, n_head heads filling n_embd
// unless the attention has a width of its own, and an even count n_dims of
// rotated values no larger than a head (0: keys are not rotated); the broken
// condition, or "".
std::string llm_graph_check_decoder(const llama_hparams & hp, llm_norm_type norm, bool whole_rotation,
                                    uint32_t n_dims, bool heads_fill_embd = true);

// The decoder's conditions, and mpt's key norm spanning the keys it
// normalises.
std::string llm_graph_check_mpt(const llama_model & model);

// Whether the cached keys carry their position as a rotation, so that a
// cache shift must rotate them again.
bool llama_graph_rotates_keys(const llama_model & model);

} // namespace LLAMA_NS
