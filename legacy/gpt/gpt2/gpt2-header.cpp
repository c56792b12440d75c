// The magic, header and vocabulary of a GPT-2 file.

#include "gpt2-header.h"

#include "gpt-header.h"

#include <algorithm>

namespace legacy_gpt {

namespace {

template <bool First, bool ShowsRequest> struct gpt2_header : header_defaults {
    using hparams = gpt2_hparams;
    static constexpr header_rules rules = {"", 7, First, ShowsRequest, vocab_count::counted};
    static constexpr int32_t gpt2_hparams::*layers = &gpt2_hparams::n_layer;

    // The second test relies on the first, which makes the division exact. With n_embd 768, 12
    // heads give width 64 and pass everywhere, while 16 heads give 48, which only the first
    // generation refuses.
    static std::string fault(const gpt2_hparams & hp) {
        if (hp.n_embd % hp.n_head != 0) {
            return "n_embd is not a multiple of n_head";
        }
        // the first generation's F16 product with a transposed operand takes
        // rows in blocks of 32
        if (First && (hp.n_embd / hp.n_head) % 32 != 0) {
            return "the head width is not a multiple of 32";
        }
        return "";
    }
};

} // namespace

bool gpt2_read_front(container_file & file, const char * loader, const std::string & fname, gpt2_generation gen,
                     const graph_shape & graph, int32_t n_ctx_req, gpt2_hparams & hparams, gpt_vocab & vocab) {
    std::vector<header_field<gpt2_hparams>> fields = gpt_count_fields<gpt2_hparams>(INT32_MAX);
    fields.push_back(file_type_field<gpt2_hparams>());
    // The generation is a run-time value but the rules are template arguments, so each branch
    // names its own instantiation; v3 is what remains after the two tests.
    if (gen == gpt2_generation::v1) {
        return read_front<gpt2_header<true, false>>(file, loader, fname, fields, graph, n_ctx_req, hparams, vocab);
    }
    if (gen == gpt2_generation::v2) {
        return read_front<gpt2_header<false, false>>(file, loader, fname, fields, graph, n_ctx_req, hparams, vocab);
    }
    return read_front<gpt2_header<false, true>>(file, loader, fname, fields, graph, n_ctx_req, hparams, vocab);
}

// Per layer, the matrices hold 3 + 1 + 4 + 4 = 12 E * E values, and the norms and biases 2 + 3 + 1
// + 2 + 4 + 1 = 13 E values at 4 bytes. Doubles keep large header values from overflowing.
double gpt2_weight_bytes(const gpt2_hparams & hp, double s) {
    const double E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;
    return s * (V * E + L * 12 * E * E) + 4 * (C * E + L * 13 * E);
}

int64_t gpt2_memory_positions(const gpt2_hparams & hp, int32_t n_ctx_req) {
    // With n_ctx 1024, a request of 2048 gives 2048 and one of 512 gives 1024.
    return n_ctx_req <= max_context ? std::max<int64_t>(hp.n_ctx, n_ctx_req) : hp.n_ctx;
}

} // namespace legacy_gpt
