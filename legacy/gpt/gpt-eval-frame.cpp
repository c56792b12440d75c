// The evaluation frames of the GPT-family evaluators.

#include "gpt-eval-frame.h"
#include "gpt-lib-adapter.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace legacy_gpt {

bool open_v3_frame(const char * evaluator, const graph_shape & g, const graph_extent & e, const v3_frame_sizes & sizes,
                   eval_buffer & work, scratch_buffer & scratch0, scratch_buffer & scratch1, v3_frame & frame) {
    const graph_need need =
        graph_need_of(g, e, ggml_v3_tensor_overhead(), ggml_v3_graph_overhead_custom(g.capacity, false));
    size_t want = need.pool;
    const size_t N = static_cast<size_t>(e.n_tokens);
    if (sizes.mem_per_token > 0 && 2 * N * sizes.mem_per_token + 67108864 > work.size()) {
        want = std::max(want, static_cast<size_t>(1.2 * static_cast<double>(N * sizes.mem_per_token) +
                                                  static_cast<double>(sizes.growth_base)));
    }
    if (!work.ensure(want, evaluator, true)) {
        return false;
    }
    // both are reserved at the model's first call, whether or not it uses
    // them, with the sizes its model gives
    if ((scratch0.data == nullptr && !scratch0.hold(sizes.first_scratch0, evaluator, "scratch 0")) ||
        (scratch1.data == nullptr && !scratch1.hold(sizes.first_scratch1, evaluator, "scratch 1"))) {
        return false;
    }
    if (e.layers_in_scratch && (!scratch0.hold(need.scratch0, evaluator, "scratch 0") ||
                                !scratch1.hold(need.scratch1, evaluator, "scratch 1"))) {
        return false;
    }
    frame.ctx = ggml_v3_init({work.size(), work.data(), false});
    if (frame.ctx == nullptr) {
        fprintf(stderr, "%s: cannot evaluate: no tensor context is free\n", evaluator);
        return false;
    }
    frame.graph = ggml_v3_new_graph_custom(frame.ctx, g.capacity, false);
    if (frame.graph == nullptr) {
        fprintf(stderr, "%s: cannot evaluate: the graph does not fit the context\n", evaluator);
        ggml_v3_free(frame.ctx);
        frame.ctx = nullptr;
        return false;
    }
    return true;
}

namespace {

void print_context_fault(const frame_request & r, const char * init_name) {
    if (r.context_message) {
        fprintf(stderr, "%s: cannot evaluate: no tensor context is free\n", r.evaluator);
    } else {
        fprintf(stderr, "%s: %s() failed\n", r.evaluator, init_name);
    }
}

} // namespace

bool open_v1_frame(const frame_request & r, eval_buffer & work, pooled_frame<ggml_v1_context, ggml_v1_cgraph> & f) {
    // the compute work area has a 32-bit size: fewer threads when many
    // would exceed it
    graph_extent extent = r.extent;
    extent.n_threads = threads_within(extent, INT32_MAX);
    if (extent.n_threads == 0) {
        fprintf(stderr, "%s: cannot evaluate: the batch's compute work area exceeds 32 bits\n", r.evaluator);
        return false;
    }
    const size_t N = static_cast<size_t>(extent.n_tokens);
    size_t want = graph_need_of(r.shape, extent, lib_v1::tensor_overhead(), 0).pool;
    if (r.mem_per_token > 0 && N * r.mem_per_token > work.size()) {
        want = std::max(want, static_cast<size_t>(1.1 * static_cast<double>(N * r.mem_per_token)));
    }
    if (!work.ensure(want, r.evaluator, false)) {
        return false;
    }
    f.ctx = ggml_v1_init({work.size(), work.data()});
    if (f.ctx == nullptr) {
        print_context_fault(r, "ggml_v1_init");
        return false;
    }
    f.graph.reset(new ggml_v1_cgraph());
    f.graph->n_threads = static_cast<int>(extent.n_threads);
    return true;
}

bool open_v2_frame(const frame_request & r, eval_buffer & work, pooled_frame<ggml_v2_context, ggml_v2_cgraph> & f) {
    const size_t N = static_cast<size_t>(r.extent.n_tokens);
    size_t want = graph_need_of(r.shape, r.extent, lib_v2::tensor_overhead(), 0).pool;
    if (r.mem_per_token > 0 && 2 * N * r.mem_per_token + 67108864 > work.size()) {
        want = std::max(want, 2 * N * r.mem_per_token + r.growth_base);
    }
    if (!work.ensure(want, r.evaluator, false)) {
        return false;
    }
    f.ctx = ggml_v2_init({work.size(), work.data(), false});
    if (f.ctx == nullptr) {
        print_context_fault(r, "ggml_v2_init");
        return false;
    }
    f.graph.reset(new ggml_v2_cgraph());
    f.graph->n_threads = static_cast<int>(r.extent.n_threads);
    return true;
}

} // namespace legacy_gpt
