/*
 * Two structs of static members, gen_v2 and gen_v1, put the same names on the ggml_v2_ and
 * ggml_v1_ calls, and the typed tests receive one of them as G. A test calls init for an owning
 * pointer, takes raw tensor pointers from that context, writes them with fill and builds operation
 * nodes on them. compute_values then makes the forward graph of a node, sets its thread count,
 * runs it and copies the floats out. The tensors belong to the context, so its owner has to
 * outlive them. The structs hold no state of their own.
 */
#pragma once

// The second and first tensor generations behind one face, so that a test
// of what the shared cores (ggml/v1v2-core) do runs once per generation (typed
// tests): contexts, F32 and F16 tensors filled and read as floats, graphs
// computed on a given thread count.

#include "ggml-v1.h"
#include "ggml-v2.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

namespace lantern_test {

// Free is a template argument, so the deleter has no data and each generation gets its own owner
// type. std::unique_ptr skips the deleter for a null pointer, so a failed init needs no special
// handling.
template <class Ctx, void (*Free)(Ctx *)> struct ctx_deleter {
    void operator()(Ctx * c) const { Free(c); }
};

// The aliases follow this generation's C interface: new_tensor hands ne.data() straight to the
// library, so ne_t has to be its extent type, here 64 bits wide.
struct gen_v2 {
    using context = ggml_v2_context;
    using tensor  = ggml_v2_tensor;
    using cgraph  = ggml_v2_cgraph;
    using ne_t    = int64_t;
    using owned   = std::unique_ptr<context, ctx_deleter<context, ggml_v2_free>>;
    // More than a label: the fused tests send it as the first number of the oracle's input to
    // choose whose roundings to reproduce, and the optimizer test derives the keep argument of
    // build_backward from it.
    static constexpr int  id        = 2;
    static constexpr auto kF32      = GGML_V2_TYPE_F32;
    static constexpr auto kF16      = GGML_V2_TYPE_F16;
    static constexpr auto kI32      = GGML_V2_TYPE_I32;
    // A regular expression for EXPECT_DEATH, to which tests append the text of the expected
    // condition. [0-9]+ accepts whatever number is printed there, so moving the assertion does not
    // break the tests. The appended text is read as a pattern too.
    static constexpr const char * kAssert = "GGML_V2_ASSERT: otherarch/ggml_v2:[0-9]+: ";

    // The null buffer makes the library allocate the pool, and the false leaves tensor data
    // allocation on, which fill relies on. If the library returns null, the owner is empty;
    // expect_context_table detects a full table that way.
    static owned init(size_t mem) { return owned(ggml_v2_init({ mem, nullptr, false })); }
    // The number of dimensions is the length of ne, and the row length comes first: { 8, 3 } is
    // three rows of eight values.
    static tensor * new_tensor(context * ctx, bool f16, std::vector<ne_t> ne) {
        return ggml_v2_new_tensor(ctx, f16 ? kF16 : kF32, (int) ne.size(), ne.data());
    }
    // Together with from_half this lets a test round its inputs before sharing them, so that the
    // oracle sees exactly what an F16 tensor holds: 0.1 becomes 0.0999755859375.
    static uint16_t to_half(float x) { return ggml_v2_fp32_to_fp16(x); }
    static float    from_half(uint16_t h) { return ggml_v2_fp16_to_fp32(h); }
    static const uint16_t * gelu_table() { return ggml_v2_table_gelu_f16; }
    static cgraph build_forward(tensor * t) { return ggml_v2_build_forward(t); }
    static void   compute(context * ctx, cgraph * g) { ggml_v2_graph_compute(ctx, g); }
    static int64_t nelements(const tensor * t) { return ggml_v2_nelements(t); }
    static size_t  nbytes(const tensor * t) { return ggml_v2_nbytes(t); }

    // With D the row length, q is { D, N } and k is { D, M }, but v is { M, D }, its key index
    // running along the row. M may not be less than N.
    static tensor * flash_attn(context * c, tensor * q, tensor * k, tensor * v, bool m) {
        return ggml_v2_flash_attn(c, q, k, v, m);
    }
    // The tests pass a, b0 and c0 as F16 and the biases b1 and c1 as F32; an F32 b0 stops the
    // process.
    static tensor * flash_ff(context * c, tensor * a, tensor * b0, tensor * b1, tensor * c0, tensor * c1) {
        return ggml_v2_flash_ff(c, a, b0, b1, c0, c1);
    }
    // a is the kernel and b the signal. Only 1 is tested for, so callers pass 1 or 2. Four input
    // samples give four outputs at stride 1 and two at stride 2.
    static tensor * conv_1d(context * c, int stride, tensor * a, tensor * b) {
        return stride == 1 ? ggml_v2_conv_1d_1s(c, a, b) : ggml_v2_conv_1d_2s(c, a, b);
    }

    // This and the operations below only add a node to the context; its values appear when a graph
    // holding it is computed.
    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_v2_add(c, a, b); }
    static tensor * sub(context * c, tensor * a, tensor * b) { return ggml_v2_sub(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_v2_mul(c, a, b); }
    static tensor * div(context * c, tensor * a, tensor * b) { return ggml_v2_div(c, a, b); }
    static tensor * sqr(context * c, tensor * a) { return ggml_v2_sqr(c, a); }
    static tensor * sqrt(context * c, tensor * a) { return ggml_v2_sqrt(c, a); }
    static tensor * abs(context * c, tensor * a) { return ggml_v2_abs(c, a); }
    static tensor * relu(context * c, tensor * a) { return ggml_v2_relu(c, a); }
    static tensor * sum(context * c, tensor * a) { return ggml_v2_sum(c, a); }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { return ggml_v2_mul_mat(c, a, b); }
    // Call it before building expressions on t, because nodes take their need for a gradient from
    // their operands when they are created.
    static void     set_param(context * c, tensor * t) { ggml_v2_set_param(c, t); }
    static cgraph   build_backward(context * c, cgraph * gf, bool keep) { return ggml_v2_build_backward(c, gf, keep); }
    static void     graph_reset(cgraph * g) { ggml_v2_graph_reset(g); }
    static void     set_f32(tensor * t, float v) { ggml_v2_set_f32(t, v); }
    static float    get_f32(const tensor * t, int i) { return ggml_v2_get_f32_1d(t, i); }
    static size_t   used_mem(const context * c) { return ggml_v2_used_mem(c); }
    static void     free(context * c) { ggml_v2_free(c); }
    static void     print_objects(const context * c) { ggml_v2_print_objects(c); }
    static void     graph_print(const cgraph * g) { ggml_v2_graph_print(g); }
    static void     dump_dot(const cgraph * gb, const cgraph * gf, const char * path) {
        ggml_v2_graph_dump_dot(gb, gf, path);
    }

    using opt_params = ggml_v2_opt_params;
    // The optimizer asserts np < this value, so a graph with exactly this many parameters is
    // already refused.
    static constexpr int  kMaxParams = GGML_V2_MAX_PARAMS;
    // auto keeps the library's enum type, which tests name through decltype(G::kAdam). The result
    // codes below are int instead, to compare directly with what opt returns.
    static constexpr auto kAdam = GGML_V2_OPT_ADAM;
    static constexpr auto kLbfgs = GGML_V2_OPT_LBFGS;
    static constexpr auto kArmijo = GGML_V2_LINE_SEARCH_ARMIJO;
    static constexpr auto kWolfe = GGML_V2_LINE_SEARCH_WOLFE;
    static constexpr auto kStrongWolfe = GGML_V2_LINE_SEARCH_STRONG_WOLFE;
    static constexpr int  kOk = GGML_V2_OPT_OK;
    static constexpr int  kNotConverged = GGML_V2_OPT_NOT_CONVERGED;
    static constexpr int  kNoContext = GGML_V2_OPT_NO_CONTEXT;
    static constexpr int  kBadCurvature = GGML_V2_OPT_BAD_CURVATURE;
    static opt_params defaults(ggml_v2_opt_type t) { return ggml_v2_opt_default_params(t); }
    static int        opt(context * c, opt_params p, tensor * f) { return ggml_v2_opt(c, p, f); }
};

// Typed tests compile their bodies against both structs, so a name they use has to exist here and
// in gen_v2 with a compatible signature.
struct gen_v1 {
    using context = ggml_v1_context;
    using tensor  = ggml_v1_tensor;
    using cgraph  = ggml_v1_cgraph;
    using ne_t    = int32_t;
    using owned   = std::unique_ptr<context, ctx_deleter<context, ggml_v1_free>>;
    static constexpr int  id        = 1;
    static constexpr auto kF32      = GGML_V1_TYPE_F32;
    static constexpr auto kF16      = GGML_V1_TYPE_F16;
    static constexpr auto kI32      = GGML_V1_TYPE_I32;
    static constexpr const char * kAssert = "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: ";

    // This generation's parameters take only the size and the buffer; there is no third flag as in
    // gen_v2.
    static owned init(size_t mem) { return owned(ggml_v1_init({ mem, nullptr })); }
    // Extents are 32 bits here, so a braced list of int variables works for both generations,
    // while an int64_t variable in it would be a narrowing error in this one.
    static tensor * new_tensor(context * ctx, bool f16, std::vector<ne_t> ne) {
        return ggml_v1_new_tensor(ctx, f16 ? kF16 : kF32, (int) ne.size(), ne.data());
    }
    static uint16_t to_half(float x) { return ggml_v1_fp32_to_fp16(x); }
    static float    from_half(uint16_t h) { return ggml_v1_fp16_to_fp32(h); }
    static const uint16_t * gelu_table() { return ggml_v1_table_gelu_f16; }
    static cgraph build_forward(tensor * t) { return ggml_v1_build_forward(t); }
    static void   compute(context * ctx, cgraph * g) { ggml_v1_graph_compute(ctx, g); }
    static int64_t nelements(const tensor * t) { return ggml_v1_nelements(t); }
    static size_t  nbytes(const tensor * t) { return ggml_v1_nbytes(t); }

    static tensor * flash_attn(context * c, tensor * q, tensor * k, tensor * v, bool m) {
        return ggml_v1_flash_attn(c, q, k, v, m);
    }
    static tensor * flash_ff(context * c, tensor * a, tensor * b0, tensor * b1, tensor * c0, tensor * c1) {
        return ggml_v1_flash_ff(c, a, b0, b1, c0, c1);
    }
    static tensor * conv_1d(context * c, int stride, tensor * a, tensor * b) {
        return stride == 1 ? ggml_v1_conv_1d_1s(c, a, b) : ggml_v1_conv_1d_2s(c, a, b);
    }

    static tensor * add(context * c, tensor * a, tensor * b) { return ggml_v1_add(c, a, b); }
    static tensor * sub(context * c, tensor * a, tensor * b) { return ggml_v1_sub(c, a, b); }
    static tensor * mul(context * c, tensor * a, tensor * b) { return ggml_v1_mul(c, a, b); }
    static tensor * div(context * c, tensor * a, tensor * b) { return ggml_v1_div(c, a, b); }
    static tensor * sqr(context * c, tensor * a) { return ggml_v1_sqr(c, a); }
    static tensor * sqrt(context * c, tensor * a) { return ggml_v1_sqrt(c, a); }
    static tensor * abs(context * c, tensor * a) { return ggml_v1_abs(c, a); }
    static tensor * relu(context * c, tensor * a) { return ggml_v1_relu(c, a); }
    static tensor * sum(context * c, tensor * a) { return ggml_v1_sum(c, a); }
    static tensor * mul_mat(context * c, tensor * a, tensor * b) { return ggml_v1_mul_mat(c, a, b); }
    static void     set_param(context * c, tensor * t) { ggml_v1_set_param(c, t); }
    static cgraph   build_backward(context * c, cgraph * gf, bool keep) { return ggml_v1_build_backward(c, gf, keep); }
    static void     graph_reset(cgraph * g) { ggml_v1_graph_reset(g); }
    static void     set_f32(tensor * t, float v) { ggml_v1_set_f32(t, v); }
    static float    get_f32(const tensor * t, int i) { return ggml_v1_get_f32_1d(t, i); }
    static size_t   used_mem(const context * c) { return ggml_v1_used_mem(c); }
    static void     free(context * c) { ggml_v1_free(c); }
    static void     print_objects(const context * c) { ggml_v1_print_objects(c); }
    static void     graph_print(const cgraph * g) { ggml_v1_graph_print(g); }
    static void     dump_dot(const cgraph * gb, const cgraph * gf, const char * path) {
        ggml_v1_graph_dump_dot(gb, gf, path);
    }

    using opt_params = ggml_v1_opt_params;
    static constexpr int  kMaxParams = GGML_V1_MAX_PARAMS;
    static constexpr auto kAdam = GGML_V1_OPT_ADAM;
    static constexpr auto kLbfgs = GGML_V1_OPT_LBFGS;
    static constexpr auto kArmijo = GGML_V1_LINE_SEARCH_ARMIJO;
    static constexpr auto kWolfe = GGML_V1_LINE_SEARCH_WOLFE;
    static constexpr auto kStrongWolfe = GGML_V1_LINE_SEARCH_STRONG_WOLFE;
    static constexpr int  kOk = GGML_V1_OPT_OK;
    static constexpr int  kNotConverged = GGML_V1_OPT_NOT_CONVERGED;
    static constexpr int  kNoContext = GGML_V1_OPT_NO_CONTEXT;
    static constexpr int  kBadCurvature = GGML_V1_OPT_BAD_CURVATURE;
    static opt_params defaults(ggml_v1_opt_type t) { return ggml_v1_opt_default_params(t); }
    static int        opt(context * c, opt_params p, tensor * f) { return ggml_v1_opt(c, p, f); }
};

// Contiguous F32 or F16 tensor data to and from floats.
template <class G> void fill(typename G::tensor * t, const std::vector<float> & v) {
    // Values go in from the start without regard to strides, so t must be contiguous and v no
    // longer than t. A shorter v leaves the remaining elements as they were. Anything but F16 is
    // copied as raw floats.
    if (t->type == G::kF16) {
        for (size_t i = 0; i < v.size(); ++i) {
            ((uint16_t *) t->data)[i] = G::to_half(v[i]);
        }
    } else {
        memcpy(t->data, v.data(), v.size() * sizeof(float));
    }
}

// t must be contiguous F32, since its bytes are taken as floats. The returned copy survives the
// next run, which lets on_thread_counts compare results that were written to the same tensor.
template <class G> std::vector<float> values(const typename G::tensor * t) {
    std::vector<float> v((size_t) G::nelements(t));
    memcpy(v.data(), t->data, v.size() * sizeof(float));
    return v;
}

// Computes the graph of t on n_threads threads and returns t's values.
template <class G> std::vector<float> compute_values(typename G::context * ctx, typename G::tensor * t,
                                                     int n_threads) {
    // A fresh graph on each call lets the same t be computed again after its inputs are refilled
    // or with another thread count.
    typename G::cgraph g = G::build_forward(t);
    // Has to come between building and computing, as compute takes no count. The number includes
    // the calling thread and is passed on uncapped: INT_MAX leads to 511 thread starts, the limit
    // being the library's.
    g.n_threads          = n_threads;
    G::compute(ctx, &g);
    return values<G>(t);
}

using v1v2_generations = ::testing::Types<gen_v2, gen_v1>;

} // namespace lantern_test
