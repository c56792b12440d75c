#pragma once

// An evaluation context on a shared RWKV instance: the state tensors and
// the logits the graphs read and write, the one-token graph built at
// creation, the sequence graph built on demand, and the context's own
// error state.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "ggml-v3.h"
#include "rwkv-v3-graph.h"
#include "rwkv-v3-future.h"
#include "rwkv-v3-instance.h"

namespace lantern_rwkv {

// One prepared graph in a context of its own.
struct rwkv_graph {
    struct ggml_v3_context * ctx = nullptr;
    struct ggml_v3_tensor * tokens = nullptr;
    struct ggml_v3_cgraph * cgraph = nullptr;
    size_t pre_logits_nodes = 0;
    size_t pre_logits_leafs = 0;
    size_t post_logits_nodes = 0;
    size_t post_logits_leafs = 0;

    rwkv_graph() = default;
    rwkv_graph(const rwkv_graph &) = delete;
    rwkv_graph & operator=(const rwkv_graph &) = delete;
    ~rwkv_graph();
    // Frees the graph's context and empties the record.
    void reset();
    // Takes the other graph's context; frees the one held before.
    void replace(rwkv_graph & other);
};

}  // namespace lantern_rwkv

struct rwkv_context {
    std::shared_ptr<lantern_rwkv::rwkv_instance> instance;
    struct ggml_v3_context * ctx = nullptr;
    struct ggml_v3_tensor * input_state = nullptr;
    std::unique_ptr<lantern_rwkv::rwkv_layer_state[]> input_layers;
    struct ggml_v3_tensor * output_state = nullptr;
    std::unique_ptr<lantern_rwkv::rwkv_layer_state[]> output_layers;
    struct ggml_v3_tensor * logits = nullptr;
    uint32_t n_threads = 1;
    lantern_rwkv::rwkv_graph serial_graph;
    size_t sequence_len = 0;
    lantern_rwkv::rwkv_graph sequence_graph;
    // The longest run one sequence graph evaluates within its node
    // capacity; longer sequences go through it in runs of this length
    // (0: the model is too deep for any, every token goes serially).
    size_t max_sequence_len = 0;
    uint32_t last_error = 0;
    bool print_errors = true;
    float * state_in = nullptr;
    float * state_out = nullptr;
    float * logits_out = nullptr;
    size_t gpu_layers = 0;
    // The work area of this context's computations.
    std::vector<uint8_t> work;

    rwkv_context() = default;
    rwkv_context(const rwkv_context &) = delete;
    rwkv_context & operator=(const rwkv_context &) = delete;
    ~rwkv_context();
};

namespace lantern_rwkv {

// A new context on `instance`, or null with the thread's error state set.
rwkv_context * rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads);

// The shapes that stand for the instance's model in an estimate.
rwkv_future_model rwkv_future_model_of(const rwkv_instance & instance);

// Builds a sequence graph for `sequence_len` tokens into `out`; false with
// the thread's error state set.
bool rwkv_build_sequence(rwkv_context & ctx, size_t sequence_len, rwkv_graph & out);

// Computes a graph, up to the logits or only the state.
void rwkv_compute(rwkv_context & ctx, rwkv_graph & graph, uint32_t n_threads, bool with_logits);

}  // namespace lantern_rwkv
