// The third-generation evaluation frame of the GPT-family evaluators.

#include "gpt-eval-frame.h"

#include <algorithm>
#include <cstdio>

namespace legacy_gpt {

// Every buffer is settled before the context is made, because the context is laid over work.data()
// and a later growth could move that block. On failure the buffers keep whatever size they
// reached.
bool open_v3_frame(const char * evaluator, const graph_shape & g, const graph_extent & e, const v3_frame_sizes & sizes,
                   eval_buffer & work, scratch_buffer & scratch0, scratch_buffer & scratch1, v3_frame & frame) {
    const graph_need need =
        graph_need_of(g, e, ggml_v3_tensor_overhead(), ggml_v3_graph_overhead_custom(g.capacity, false));
    size_t want = need.pool;
    const size_t N = static_cast<size_t>(e.n_tokens);
    // The rule is skipped while mem_per_token is 0, leaving need.pool alone to decide. With
    // 1000000 bytes a token and a 268435456-byte buffer, 100 tokens give 267108864 and pass; 101
    // give 269108864, so want becomes at least 121200000 + growth_base, which ensure ignores if
    // the buffer already holds it.
    if (sizes.mem_per_token > 0 && 2 * N * sizes.mem_per_token + 67108864 > work.size()) {
        want = std::max(want, static_cast<size_t>(1.2 * static_cast<double>(N * sizes.mem_per_token) +
                                                  static_cast<double>(sizes.growth_base)));
    }
    if (!work.ensure(want, evaluator, true)) {
        return false;
    }
    // both are reserved at the first call, whether or not it uses them, with
    // the sizes its model gives; later models keep them
    if ((scratch0.data == nullptr && !scratch0.hold(sizes.first_scratch0, evaluator, "scratch 0")) ||
        (scratch1.data == nullptr && !scratch1.hold(sizes.first_scratch1, evaluator, "scratch 1"))) {
        return false;
    }
    // Without layers_in_scratch the layers' data is already counted in need.pool, so the scratch
    // sizes don't matter here.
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
        // Releases the context but not the work buffer, which stays with work.
        ggml_v3_free(frame.ctx);
        frame.ctx = nullptr;
        return false;
    }
    return true;
}

} // namespace legacy_gpt
