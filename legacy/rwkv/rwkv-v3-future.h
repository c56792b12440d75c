#pragma once

// The size estimator of the RWKV graphs: before anything is allocated, it
// walks the operations a graph builder will perform on tensors described by
// shape alone and adds up the tensor objects, the context memory and the
// scratch they will take. Every charge is at least what the v3 library
// really spends on that kind of tensor, so the totals are an upper bound
// and a context sized from them holds the whole graph.

#include <stdint.h>

#include "ggml-v3.h"

namespace lantern_rwkv {

// Bytes charged per tensor record, per object header, and for the parameter
// block of the custom operations, the offset views and the in-place 1-D set.
constexpr uint64_t RWKV_TENSOR_RECORD_SIZE = 368;
constexpr uint64_t RWKV_OBJECT_HEADER_SIZE = 32;
constexpr uint64_t RWKV_CUSTOM_PARAMS_SIZE = 16;
constexpr uint64_t RWKV_SET_1D_PARAMS_SIZE = 32;
// The margins added to an estimate when a context and its scratch are sized.
constexpr uint64_t RWKV_CTX_MARGIN = 128ull << 20;
constexpr uint64_t RWKV_SCRATCH_MARGIN = 64ull << 20;

struct rwkv_future_tensor {
    enum ggml_v3_type type = GGML_V3_TYPE_COUNT;
    uint64_t width = 0;
    uint64_t height = 0;

    // The file's size rule: width x height x type size / block size.
    static uint64_t size(enum ggml_v3_type type, uint64_t width, uint64_t height);
};

struct rwkv_future_ctx {
    uint64_t objects = 0;
    uint64_t memory = 0;
    uint64_t scratch = 0;

    // A description that costs nothing (a tensor that already exists).
    rwkv_future_tensor declare(enum ggml_v3_type type, uint64_t width, uint64_t height = 1);
    // A new tensor with its own data, in scratch unless `use_scratch` is off.
    rwkv_future_tensor alloc(enum ggml_v3_type type, uint64_t width, uint64_t height = 1, bool use_scratch = true);
    // A result of the same shape as `t` with its own data.
    rwkv_future_tensor dup(const rwkv_future_tensor & t);
    // A view of `t` or an in-place result on it (no data of its own).
    rwkv_future_tensor view(const rwkv_future_tensor & t);
    // A custom element-wise operation: its result and its parameter block.
    rwkv_future_tensor custom(const rwkv_future_tensor & t);
    // A 1-D view of `width` elements at an offset into `t`.
    rwkv_future_tensor offset_view(const rwkv_future_tensor & t, uint64_t width);
    // An in-place 1-D set into a tensor.
    void set_1d_inplace();

    // The sizes to give a v3 context and its scratch for this estimate.
    uint64_t context_size() const;
    uint64_t scratch_size() const;
};

// The shapes and types that stand for a model in an estimate: its
// embedding and head, and the weights of layer 0, which stand for every
// layer.
struct rwkv_future_model {
    uint32_t n_layer = 0;
    rwkv_future_tensor emb;
    rwkv_future_tensor ln;   // any of the n_embed vectors (norm weights, mixes)
    rwkv_future_tensor att_key, att_value, att_receptance, att_output;
    rwkv_future_tensor ffn_key, ffn_value, ffn_receptance;
    rwkv_future_tensor head;
};

rwkv_future_tensor rwkv_future_layer_norm(rwkv_future_ctx & ctx, const rwkv_future_tensor & x);
// Returns the new x; x_prev is set to the previous rows' description.
rwkv_future_tensor rwkv_future_carry_x(rwkv_future_ctx & ctx, const rwkv_future_tensor & weight,
                                       const rwkv_future_tensor & x, rwkv_future_tensor & x_prev);
void rwkv_future_att_rkv(rwkv_future_ctx & ctx, const rwkv_future_model & model, const rwkv_future_tensor & x,
                         rwkv_future_tensor & r, rwkv_future_tensor & k, rwkv_future_tensor & v);
rwkv_future_tensor rwkv_future_att_wkv(rwkv_future_ctx & ctx, const rwkv_future_tensor & time_first,
                                       const rwkv_future_tensor & k, const rwkv_future_tensor & v);
rwkv_future_tensor rwkv_future_att(rwkv_future_ctx & ctx, const rwkv_future_model & model,
                                   const rwkv_future_tensor & x);
// `shift` off leaves out the block's token shift.
rwkv_future_tensor rwkv_future_ffn(rwkv_future_ctx & ctx, const rwkv_future_model & model,
                                   const rwkv_future_tensor & x, bool shift = true);
// The matrix-product work area for weights of `type` and height `height`.
rwkv_future_tensor rwkv_future_graph_work(rwkv_future_ctx & ctx, enum ggml_v3_type type, uint64_t height,
                                          uint64_t n_threads, uint64_t sequence_len);
void rwkv_future_serial_graph(rwkv_future_ctx & ctx, const rwkv_future_model & model, uint64_t n_threads);
void rwkv_future_sequence_graph(rwkv_future_ctx & ctx, const rwkv_future_model & model, uint64_t sequence_len);

}  // namespace lantern_rwkv
