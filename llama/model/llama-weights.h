#pragma once

// Creating a model's weight tensors from its architecture's table: the
// contexts they go to, and the two conventions the tables share (the token
// embedding standing in for a missing output matrix, and per-expert tensors
// merged into stacked ones).

#include "llama-model-loader.h"
#include "llama-model.h"

#include <vector>

namespace LLAMA_NS {

struct llm_weight_builder {
    llama_model_loader & ml;
    llama_model & model;

    struct ggml_context * ctx_input;
    struct ggml_context * ctx_output;
    struct ggml_context * ctx_output_split;
    std::vector<struct ggml_context *> ctx_layer;       // per layer: norms, biases, routers
    std::vector<struct ggml_context *> ctx_layer_split; // per layer: matrices

    // cleared by an expert merge: then no buffer may be laid over the mapping
    bool use_mmap_buffer = true;

    LLM_TN tn() const { return LLM_TN(model.arch); }

    struct ggml_tensor * create(struct ggml_context * ctx, const std::string & name, const std::vector<int64_t> & ne,
                                bool required = true) {
        return ml.create_tensor(ctx, name, ne, required);
    }

    // The token embedding created a second time in the output context (or
    // ctx) to serve as the output matrix; the file tensor is counted once.
    struct ggml_tensor * tied_output(struct ggml_context * ctx = nullptr);

    // The stacked expert tensors of a layer built from one file tensor per
    // expert.
    void merge_experts(int il);

    // What becomes of the output matrix.
    enum output_kind {
        OUTPUT_NONE,     // not made (the graph multiplies by the token embedding)
        OUTPUT_OPTIONAL, // the file's when it has one, else the token embedding
        OUTPUT_REQUIRED, // the file's
        OUTPUT_TIED,     // always the token embedding
    };

    // The token embedding, the output norm (with its bias when norm_bias)
    // and the output matrix.
    void create_globals(output_kind output, bool norm_bias = false);

    // Groups of layer weights several tables create alike: the query, key,
    // value and output matrices (the query n_embd_q wide); the Q, K and V
    // biases; the gate, down and up matrices of a gated feed-forward block
    // n_ff wide; the down and up matrices of an ungated one, each followed by
    // its bias.
    void create_attention(int il, int64_t n_embd_q);
    void create_qkv_biases(int il, bool required);
    void create_gated_ffn(int il, int64_t n_ff);
    void create_biased_ffn(int il);

    // The router and stacked expert matrices of a layer, each expert width
    // wide; with per_expert, a file without stacked gates may hold one tensor
    // per expert instead (of n_ff), merged here.
    void create_experts(int il, int64_t width, bool per_expert);
};

// Runs the architecture's table; "unknown architecture" for one without.
void llm_create_weights(llm_weight_builder & wb);

// The tables, one per architecture family.
void llm_create_weights_llama(llm_weight_builder & wb);
void llm_create_weights_baichuan(llm_weight_builder & wb); // baichuan, xverse, internlm2 and orion
void llm_create_weights_grok(llm_weight_builder & wb);
void llm_create_weights_dbrx(llm_weight_builder & wb);
void llm_create_weights_qwen2moe(llm_weight_builder & wb);
void llm_create_weights_gemma(llm_weight_builder & wb);
void llm_create_weights_command_r(llm_weight_builder & wb);
void llm_create_weights_olmo(llm_weight_builder & wb);
void llm_create_weights_qwen(llm_weight_builder & wb); // qwen and qwen2
void llm_create_weights_stablelm(llm_weight_builder & wb);
void llm_create_weights_plamo(llm_weight_builder & wb);
void llm_create_weights_phi2(llm_weight_builder & wb);
void llm_create_weights_persimmon(llm_weight_builder & wb);
void llm_create_weights_gpt(llm_weight_builder & wb); // falcon, gpt2, starcoder, codeshell, starcoder2, bloom, mpt
void llm_create_weights_bert(llm_weight_builder & wb); // bert and nomic-bert
void llm_create_weights_mamba(llm_weight_builder & wb);

} // namespace LLAMA_NS
