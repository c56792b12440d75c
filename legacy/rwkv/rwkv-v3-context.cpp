/*
 * Creates and releases evaluation contexts over a shared model instance and answers the C calls
 * that query or configure them. A context gets a pool for its input state, output state and
 * logits, and each graph lives in a further pool sized from an estimate of the objects it will
 * hold. Creation runs in a fixed order: estimate, pool, tensors, per-layer views, then the
 * one-token graph, which is built over those views. Weights stay in the instance, so contexts on
 * one instance share them while keeping their own state, work area and error flags.
 */
#include "rwkv-v3-context.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "ggml-guard.h"
#include "v3-gpu-offload.h"
#include "rwkv-v3-error.h"
#include "rwkv.h"
#include "thread-team.h"

namespace lantern_rwkv {

// Lets a half-built graph be dropped on an error return. A graph emptied by reset or replace has a
// null ctx and frees nothing here.
rwkv_graph::~rwkv_graph() {
    if (ctx != nullptr) {
        ggml_v3_free(ctx);
    }
}

void rwkv_graph::reset() {
    if (ctx != nullptr) {
        ggml_v3_free(ctx);
    }
    // The token tensor and the graph were allocated inside the freed pool, so their pointers must
    // go with it.
    ctx = nullptr;
    tokens = nullptr;
    cgraph = nullptr;
    pre_logits_nodes = pre_logits_leafs = post_logits_nodes = post_logits_leafs = 0;
}

// Moves ownership without copying tensors. `other` must be a different graph, because reset first
// empties this one.
void rwkv_graph::replace(rwkv_graph & other) {
    reset();
    ctx = other.ctx;
    tokens = other.tokens;
    cgraph = other.cgraph;
    pre_logits_nodes = other.pre_logits_nodes;
    pre_logits_leafs = other.pre_logits_leafs;
    post_logits_nodes = other.post_logits_nodes;
    post_logits_leafs = other.post_logits_leafs;
    // Clearing the source keeps its destructor from freeing the pool that now belongs here.
    other.ctx = nullptr;
    other.tokens = nullptr;
    other.cgraph = nullptr;
}

// Describes each tensor by type and first two dimensions. Layer 0 stands for every layer, so the
// model needs at least one layer, and all layers must share its shapes and types for the estimate
// to fit.
rwkv_future_model rwkv_future_model_of(const rwkv_instance & instance) {
    const rwkv_model & m = instance.model;
    auto desc = [](const struct ggml_v3_tensor * t) { return rwkv_future_tensor{ t->type, (uint64_t) t->ne[0], (uint64_t) t->ne[1] }; };
    const rwkv_layer & l = m.layers[0];
    rwkv_future_model out;
    out.n_layer = m.header.n_layer;
    out.emb = desc(m.emb);
    out.ln = desc(l.ln1_weight);
    out.att_key = desc(l.att_key);
    out.att_value = desc(l.att_value);
    out.att_receptance = desc(l.att_receptance);
    out.att_output = desc(l.att_output);
    out.ffn_key = desc(l.ffn_key);
    out.ffn_value = desc(l.ffn_value);
    out.ffn_receptance = desc(l.ffn_receptance);
    out.head = desc(m.head);
    return out;
}

namespace {

// Leafs of a graph that its own context does not hold: the weights and the
// state views.
uint64_t outside_leafs(const rwkv_context & ctx) {
    // The factor 2 covers the input views and the output views; with 2 layers and 5 parts that is
    // 20 views on top of the weights.
    return ctx.instance->n_tensors + 2 * RWKV_STATE_PARTS * ctx.instance->model.header.n_layer;
}

// Passing 0 for `graph_nodes` leaves out the graph's own overhead, for a pool that holds tensors
// only. The library allocates the buffer itself, and tensor data lies in it beside the headers, so
// too low an estimate makes a later tensor creation run out of room.
struct ggml_v3_context * new_pool(const rwkv_future_ctx & estimate, size_t graph_nodes) {
    const uint64_t size = estimate.context_size() + estimate.scratch_size() +
                          (graph_nodes ? ggml_v3_graph_overhead_custom(graph_nodes, false) : 0);
    return ggml_v3_init({ (size_t) size, nullptr, false });
}

// The longest sequence whose graph keeps within the node capacity: every
// node and leaf made in a graph's context is one of its estimate's objects,
// and their count grows by the same amount with every token.
size_t max_sequence_len(const rwkv_context & ctx) {
    // Two estimates are enough to find the line through them. Say one token takes 1000 objects,
    // two take 1040, and 240 leafs lie outside: each token costs 40 and the fixed part is 1000 -
    // 40 + 240 = 1200. A capacity of 4000 would then allow (4000 - 1200) / 40 = 70 tokens.
    const rwkv_future_model model = rwkv_future_model_of(*ctx.instance);
    rwkv_future_ctx one, two;
    rwkv_future_sequence_graph(one, model, 1);
    rwkv_future_sequence_graph(two, model, 2);
    const uint64_t per_token = two.objects - one.objects;
    const uint64_t fixed = one.objects - per_token + outside_leafs(ctx);
    // This also protects the unsigned subtraction below, which would wrap if the fixed part alone
    // exceeded the capacity.
    if (fixed + per_token > RWKV_GRAPH_NODES) {
        return 0;
    }
    return (size_t) ((RWKV_GRAPH_NODES - fixed) / per_token);
}

// The one-token graph (sequence_len 0) or a sequence graph, in a pool sized
// from its estimate.
bool build_graph(rwkv_context & ctx, size_t sequence_len, rwkv_graph & out) {
    const bool serial = sequence_len == 0;
    const rwkv_future_model model = rwkv_future_model_of(*ctx.instance);
    rwkv_future_ctx estimate;
    if (serial) {
        rwkv_future_serial_graph(estimate, model, ctx.n_threads);
    } else {
        rwkv_future_sequence_graph(estimate, model, sequence_len);
    }
    // The loader refuses models whose serial graph it cannot hold, and
    // sequences are cut to lengths it holds.
    const size_t nodes = RWKV_GRAPH_NODES;
    // From here on `out` owns the pool, so the failure returns below need no cleanup of their own.
    out.ctx = new_pool(estimate, nodes);
    RWKV_ENSURE_MSG(RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, out.ctx != nullptr, "Failed to allocate %s graph context",
                    serial ? "serial" : "sequence");
    // The 0 is a placeholder: evaluation writes the real token ids into this tensor before each
    // computation, which is why one graph can be used repeatedly.
    out.tokens = serial ? ggml_v3_new_i32(out.ctx, 0)
                        : ggml_v3_new_tensor_1d(out.ctx, GGML_V3_TYPE_I32, (int64_t) sequence_len);
    out.cgraph = ggml_v3_new_graph_custom(out.ctx, nodes, false);
    RWKV_ENSURE_MSG(RWKV_ERROR_ALLOC, out.cgraph != nullptr, "Failed to allocate %s graph",
                    serial ? "serial" : "sequence");
    auto build = serial ? rwkv_build_serial_graph : rwkv_build_sequence_graph;
    // The four counts recorded here mark how far the graph must run for the state alone and for
    // the logits as well; rwkv_compute relies on them.
    RWKV_ENSURE(RWKV_ERROR_GRAPH, build(out.ctx, ctx.instance->model, out.tokens, ctx.input_layers.get(),
                                        ctx.output_layers.get(), ctx.logits, out.cgraph, &out.pre_logits_nodes,
                                        &out.pre_logits_leafs, &out.post_logits_nodes, &out.post_logits_leafs));
    return true;
}

// Layer i's part j is n_embed values at (5 i + j) n_embed floats.
void make_views(struct ggml_v3_context * ctx, struct ggml_v3_tensor * state, rwkv_layer_state * layers,
                uint32_t n_layer, uint32_t n_embed) {
    for (uint32_t i = 0; i < n_layer; i++) {
        // Treats the layer record as a plain array, so rwkv_layer_state must consist of exactly
        // RWKV_STATE_PARTS tensor pointers in the order of the parts.
        struct ggml_v3_tensor ** parts = reinterpret_cast<struct ggml_v3_tensor **>(&layers[i]);
        for (size_t j = 0; j < RWKV_STATE_PARTS; j++) {
            // The views share the state tensor's memory, so copying a whole state into it feeds
            // every layer at once. With 5 parts and n_embed 4, part 2 of layer 1 starts at (5 + 2)
            // * 4 = 28 floats, or 112 bytes.
            parts[j] = ggml_v3_view_1d(ctx, state, n_embed, (RWKV_STATE_PARTS * i + j) * n_embed * sizeof(float));
        }
    }
}

}  // namespace

bool rwkv_build_sequence(rwkv_context & ctx, size_t sequence_len, rwkv_graph & out) {
    return build_graph(ctx, sequence_len, out);
}

void rwkv_compute(rwkv_context & ctx, rwkv_graph & graph, uint32_t n_threads, bool with_logits) {
    // Both counts are set on every call, because the previous call may have cut the same graph
    // short. Skipping the logits works by ending the run before the nodes that only they need.
    graph.cgraph->n_nodes = (int) (with_logits ? graph.post_logits_nodes : graph.pre_logits_nodes);
    graph.cgraph->n_leafs = (int) (with_logits ? graph.post_logits_leafs : graph.pre_logits_leafs);
    ggml_v3_cplan plan = ggml_v3_graph_plan(graph.cgraph, (int) n_threads);
    if (plan.work_size > 0) {
        // The pointer is taken after the resize, which may move the buffer. The area belongs to
        // the context, so two computations on one context must not overlap.
        ctx.work.resize(plan.work_size);
        plan.work_data = ctx.work.data();
    }
    ggml_v3_graph_compute(graph.cgraph, &plan);
}

// Expects a non-null instance with a loaded model. Until the final release the unique_ptr owns the
// context, so each failure return destroys whatever was built so far.
rwkv_context * rwkv_new_context_impl(std::shared_ptr<rwkv_instance> instance, uint32_t n_threads) {
    global_last_error = RWKV_ERROR_NONE;
    const rwkv_file_header & header = instance->model.header;
    const uint64_t state_len = (uint64_t) header.n_embed * header.n_layer * RWKV_STATE_PARTS;

    std::unique_ptr<rwkv_context> out(new (std::nothrow) rwkv_context);
    RWKV_ENSURE_OR(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, out != nullptr, "Failed to allocate rwkv_context");
    // `header` stays valid after this move: it refers into the instance object, and only the
    // pointer to that object changes hands.
    out->instance = std::move(instance);
    // the work area is estimated for the team a computation starts at most
    out->n_threads = std::min<uint32_t>(n_threads > 0 ? n_threads : 1, thread_team::MAX_THREADS);

    // This estimate mirrors the tensors created below: two states, the logits, and one view per
    // part, layer and direction. A tensor added to this pool needs an entry here too.
    rwkv_future_ctx own;
    own.alloc(GGML_V3_TYPE_F32, state_len);
    own.alloc(GGML_V3_TYPE_F32, state_len);
    own.alloc(GGML_V3_TYPE_F32, header.n_vocab);
    for (uint64_t i = 0; i < 2 * RWKV_STATE_PARTS * header.n_layer; i++) {
        own.offset_view(own.declare(GGML_V3_TYPE_F32, state_len), header.n_embed);
    }
    out->ctx = new_pool(own, 0);
    RWKV_ENSURE_OR(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, out->ctx != nullptr, "Failed to allocate model context");
    out->input_state = ggml_v3_new_tensor_1d(out->ctx, GGML_V3_TYPE_F32, (int64_t) state_len);
    out->output_state = ggml_v3_new_tensor_1d(out->ctx, GGML_V3_TYPE_F32, (int64_t) state_len);
    out->input_layers.reset(new (std::nothrow) rwkv_layer_state[header.n_layer]);
    RWKV_ENSURE_OR(nullptr, RWKV_ERROR_ALLOC, out->input_layers != nullptr, "Failed to allocate input state parts");
    out->output_layers.reset(new (std::nothrow) rwkv_layer_state[header.n_layer]);
    RWKV_ENSURE_OR(nullptr, RWKV_ERROR_ALLOC, out->output_layers != nullptr, "Failed to allocate output state parts");
    make_views(out->ctx, out->input_state, out->input_layers.get(), header.n_layer, header.n_embed);
    make_views(out->ctx, out->output_state, out->output_layers.get(), header.n_layer, header.n_embed);
    out->logits = ggml_v3_new_tensor_1d(out->ctx, GGML_V3_TYPE_F32, header.n_vocab);

    // Comes after the views and logits because the graph is wired to them, and after n_threads
    // because the serial estimate reads it. RWKV_ERROR_NONE adds no flag; build_graph has already
    // recorded the cause.
    RWKV_ENSURE_OR(nullptr, RWKV_ERROR_NONE, build_graph(*out, 0, out->serial_graph), nullptr);
    out->max_sequence_len = max_sequence_len(*out);
    // The thread's print setting is copied once, so changing it later does not affect this
    // context.
    out->print_errors = global_print_errors;
    return out.release();
}

}  // namespace lantern_rwkv

// The graphs are reset by hand because member destructors run only after this body, when ctx would
// already be gone. Those destructors then find null pointers.
rwkv_context::~rwkv_context() {
    // Graphs first: they reference the state tensors of ctx.
    sequence_graph.reset();
    serial_graph.reset();
    if (ctx != nullptr) {
        ggml_v3_free(ctx);
    }
}

using namespace lantern_rwkv;

extern "C" {

struct rwkv_context * rwkv_init_from_file(const char * file_path, uint32_t n_threads) {
    return rwkv_guard(__func__, (rwkv_context *) nullptr, [&]() -> rwkv_context * {
        global_last_error = RWKV_ERROR_NONE;
        // a failure here is the instance's own, reported below
        std::shared_ptr<rwkv_instance> instance = ggml_guard(
            std::shared_ptr<rwkv_instance>(), [](const char *) {}, [] { return std::make_shared<rwkv_instance>(); });
        RWKV_ENSURE_OR(nullptr, RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, instance != nullptr, "Failed to allocate instance");
        RWKV_ENSURE_OR(nullptr, RWKV_ERROR_NONE, file_path != nullptr && rwkv_instance_from_file(file_path, *instance), nullptr);
        // The context becomes the sole owner of the instance, so a failed creation releases the
        // loaded model too.
        return rwkv_new_context_impl(std::move(instance), n_threads);
    });
}

// The clone shares the instance but gets its own state tensors, graphs and thread count. The
// source's state is not copied, and the clone's gpu_layers starts at 0.
struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, uint32_t n_threads) {
    return rwkv_guard(__func__, (rwkv_context *) nullptr, [&]() -> rwkv_context * {
        RWKV_ENSURE_OR(nullptr, RWKV_ERROR_ARGS, ctx != nullptr, "No context to clone");
        rwkv_context * clone = rwkv_new_context_impl(ctx->instance, n_threads);
        if (clone != nullptr) {
            clone->print_errors = ctx->print_errors;
        }
        return clone;
    });
}

// Returns true if this call raised the layer count, even when it stopped early. With 4 layers
// counted and 10 asked for, a failed upload in layer 6 leaves the count at 6 and still gives true;
// asking for 4 or fewer gives false.
bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers) {
    printf("\nOffloading %u (or fewer) layers...", n_layers);
    const rwkv_model & model = ctx->instance->model;
    const size_t n = std::min<size_t>(n_layers, model.header.n_layer);
    if (ctx->gpu_layers >= n) {
        return false;
    }
    // The matrices belong to the instance: a layer another context on it
    // already moved is counted, not uploaded twice.
    const size_t from = ctx->gpu_layers;
    for (size_t l = from; l < n; ++l) {
        const rwkv_layer & layer = model.layers[l];
        for (ggml_v3_tensor * t : {layer.att_key, layer.att_value, layer.att_receptance, layer.att_output,
                                   layer.ffn_key, layer.ffn_value, layer.ffn_receptance}) {
            if (t->backend == GGML_V3_BACKEND_CPU && !legacy_offload::v3_gpu_upload(t)) {
                // no offload here or no device: the layers stay on the host
                return ctx->gpu_layers > from;
            }
        }
        // A layer counts only after all seven of its matrices have passed, so gpu_layers is also
        // the index of the next layer to try.
        ++ctx->gpu_layers;
    }
    return true;
}

uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_vocab;
}

uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_embed;
}

uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_layer;
}

size_t rwkv_get_state_len(const struct rwkv_context * ctx) {
    const rwkv_file_header & header = ctx->instance->model.header;
    // Widening the first factor makes the whole product 64-bit, where 32-bit arithmetic could
    // overflow.
    return (size_t) ((uint64_t) header.n_embed * header.n_layer * RWKV_STATE_PARTS);
}

size_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx) {
    return rwkv_get_state_len(ctx);
}

size_t rwkv_get_logits_len(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_vocab;
}

size_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx) {
    return rwkv_get_logits_len(ctx);
}

void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors) {
    (ctx != nullptr ? ctx->print_errors : global_print_errors) = print_errors;
}

bool rwkv_get_print_errors(const struct rwkv_context * ctx) {
    return ctx != nullptr ? ctx->print_errors : global_print_errors;
}

// Reading clears the value, so a second call returns 0 unless something failed in between. A null
// context selects the thread's value, where creation failures are recorded.
uint32_t rwkv_get_last_error(struct rwkv_context * ctx) {
    uint32_t & value = ctx != nullptr ? ctx->last_error : global_last_error;
    const uint32_t out = value;
    value = RWKV_ERROR_NONE;
    return out;
}

// Null is allowed. The model itself goes away only with the last context that shares the instance.
void rwkv_free(struct rwkv_context * ctx) {
    delete ctx;
}

}  // extern "C"
