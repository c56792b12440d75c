// Counting what a GPT-J graph needs, in double so that no product
// overflows; the counts follow the graph of the evaluators tensor by
// tensor, rounded up.

#include "gptj-graph-size.h"

#include <cstdint>

namespace legacy_gpt {

namespace {

size_t to_size(double bytes) { return bytes >= 9.0e18 ? SIZE_MAX : static_cast<size_t>(bytes); }

} // namespace

gptj_graph_need gptj_graph_need_of(const gptj_hparams & hp, int n_past, int n_tokens, size_t tensor_overhead,
                                   bool layers_in_scratch, int n_threads) {
    const double E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer, H = hp.n_head, N = n_tokens;
    const double M = static_cast<double>(n_past) + n_tokens;
    const double align = 16 * 64; // a tensor's data is padded to 16 bytes; 64 tensors a layer at most
    // the attention half: norm and its affine parts, q/k/v, the scores,
    // the attention output and its copy, the projection, the positions
    const double half0 = 4 * (13 * E * N + M * N * H + N) + align;
    // the feed-forward half: fc_in, its bias, GELU, fc_out, the sums
    const double half1 = 4 * (22 * E * N) + align;
    const double head = 4 * (7 * E * N + 3 * V * N + N) + align;
    const double objects = (L * gptj_nodes_per_layer + 64) * (static_cast<double>(tensor_overhead) + 16);
    // products convert their right operand (at most 4 bytes a value) and
    // the first generation sums per-thread partials of transposed weights
    const double work = 4 * (4 * E * N + M * N * H + V * N) + static_cast<double>(n_threads) * 4 * 5 * E * N +
                        static_cast<double>(n_threads) * 4096;

    gptj_graph_need need;
    need.scratch0 = to_size(half0);
    need.scratch1 = to_size(half1);
    need.work = to_size(work);
    need.pool = to_size(objects + head + (layers_in_scratch ? 0.0 : L * (half0 + half1)) + (1 << 20));
    return need;
}

} // namespace legacy_gpt
