#pragma once

// The RWKV-4 graphs on the v3 library: the element-wise operations the
// library lacks, the blocks of one layer (layer norm, token shift, time
// mixing with the WKV recurrence under a running maximum, channel mixing),
// and the serial (one token) and sequence (a run of tokens) graphs, which
// read the recurrent state through views of an input state and write the
// new state through copies into an output state.

#include <stddef.h>

#include "ggml-v3.h"
#include "rwkv-graph-shared.h"
#include "rwkv-v3-file.h"

namespace lantern_rwkv {

struct rwkv_layer {
    struct ggml_v3_tensor * ln1_weight;
    struct ggml_v3_tensor * ln1_bias;
    struct ggml_v3_tensor * att_time_mix_k;
    struct ggml_v3_tensor * att_time_mix_v;
    struct ggml_v3_tensor * att_time_mix_r;
    struct ggml_v3_tensor * att_time_first;
    struct ggml_v3_tensor * att_time_decay;
    struct ggml_v3_tensor * att_key;
    struct ggml_v3_tensor * att_value;
    struct ggml_v3_tensor * att_receptance;
    struct ggml_v3_tensor * att_output;
    struct ggml_v3_tensor * ln2_weight;
    struct ggml_v3_tensor * ln2_bias;
    struct ggml_v3_tensor * ffn_time_mix_k;
    struct ggml_v3_tensor * ffn_time_mix_r;
    struct ggml_v3_tensor * ffn_key;
    struct ggml_v3_tensor * ffn_value;
    struct ggml_v3_tensor * ffn_receptance;
};

struct rwkv_model {
    rwkv_file_header header;
    struct ggml_v3_tensor * emb;
    struct ggml_v3_tensor * ln0_weight;
    struct ggml_v3_tensor * ln0_bias;
    rwkv_layer * layers;  // n_layer of them
    struct ggml_v3_tensor * ln_out_weight;
    struct ggml_v3_tensor * ln_out_bias;
    struct ggml_v3_tensor * head;
};

// The five n_embed-vectors of one layer's recurrent state, in their order
// in the state buffer.
struct rwkv_layer_state {
    struct ggml_v3_tensor * ffn_shift;
    struct ggml_v3_tensor * att_shift;
    struct ggml_v3_tensor * att_num;
    struct ggml_v3_tensor * att_den;
    struct ggml_v3_tensor * att_max;  // starts at -1e30
};

struct ggml_v3_tensor * rwkv_exp(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x);
struct ggml_v3_tensor * rwkv_1_minus_x(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x);
struct ggml_v3_tensor * rwkv_sigmoid(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x);
struct ggml_v3_tensor * rwkv_max(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b);

struct ggml_v3_tensor * rwkv_layer_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x,
                                        struct ggml_v3_tensor * weight, struct ggml_v3_tensor * bias);

// The node (and leaf) capacity of every graph.
constexpr size_t RWKV_GRAPH_NODES = 8192;
// Nodes of the serial graph: per layer, and for the embedding row, the
// first and last layer norms, the head and the logits copy.
constexpr size_t RWKV_SERIAL_NODES_PER_LAYER = 79;
constexpr size_t RWKV_SERIAL_FIXED_NODES = 9;
// The deepest model whose serial graph that capacity holds.
constexpr uint32_t RWKV_MAX_LAYERS = (RWKV_GRAPH_NODES - RWKV_SERIAL_FIXED_NODES) / RWKV_SERIAL_NODES_PER_LAYER;

// Fills `graph` (which must hold every node) and the node and leaf counts
// before and after the output head; `tokens` is an I32 tensor of one token
// (serial) or of the sequence.
bool rwkv_build_serial_graph(struct ggml_v3_context * ctx, const rwkv_model & model, struct ggml_v3_tensor * tokens,
                             const rwkv_layer_state * inputs, const rwkv_layer_state * outputs,
                             struct ggml_v3_tensor * logits, struct ggml_v3_cgraph * graph,
                             size_t * pre_logits_nodes, size_t * pre_logits_leafs, size_t * post_logits_nodes,
                             size_t * post_logits_leafs);
bool rwkv_build_sequence_graph(struct ggml_v3_context * ctx, const rwkv_model & model,
                               struct ggml_v3_tensor * tokens, const rwkv_layer_state * inputs,
                               const rwkv_layer_state * outputs, struct ggml_v3_tensor * logits,
                               struct ggml_v3_cgraph * graph, size_t * pre_logits_nodes, size_t * pre_logits_leafs,
                               size_t * post_logits_nodes, size_t * post_logits_leafs);

}  // namespace lantern_rwkv
