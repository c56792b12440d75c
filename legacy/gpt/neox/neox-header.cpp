// The magic, header and vocabulary of a GPT-NeoX file.

#include "neox-header.h"

#include "gpt-header.h"

namespace legacy_gpt {

namespace {

// The flag goes into a compile-time rule, so a request known only at run time needs two
// instantiations, between which neox_read_front chooses.
template <bool ShowsRequest> struct neox_header : header_defaults {
    using hparams = gpt_neox_hparams;
    static constexpr header_rules rules = {" - please wait ...", 7, false, ShowsRequest, vocab_count::none};
    static constexpr int32_t gpt_neox_hparams::*layers = &gpt_neox_hparams::n_layer;

    static std::string fault(const gpt_neox_hparams & hp) {
        if (hp.n_embd % hp.n_head != 0) {
            return "n_embd is not a multiple of n_head";
        }
        // Rotation works on pairs of values inside one head, hence an even n_rot no wider than the
        // head. With n_embd 6144 and 64 heads a head has 96 values: 24 passes, 25 and 98 are
        // refused.
        if (hp.n_rot % 2 != 0 || hp.n_rot > hp.n_embd / hp.n_head) {
            return "n_rot is odd or wider than a head";
        }
        return "";
    }
};

} // namespace

bool neox_read_front(container_file & file, const char * loader, const std::string & fname, bool has_par_res,
                     const graph_shape & graph, int32_t n_ctx_req, gpt_neox_hparams & hparams, gpt_vocab & vocab) {
    using H = gpt_neox_hparams;
    std::vector<header_field<H>> fields = gpt_count_fields<H>(INT32_MAX);
    fields.push_back({"n_rot", &H::n_rot, nullptr, header_line::value, true, true, 1, INT32_MAX});
    fields.push_back({"par_res", &H::par_res, nullptr, header_line::value, has_par_res, false, 0, 0});
    fields.push_back(file_type_field<H>());
    // A request of 0 still counts as one to show; only negative values select the other form.
    return n_ctx_req >= 0
               ? read_front<neox_header<true>>(file, loader, fname, fields, graph, n_ctx_req, hparams, vocab)
               : read_front<neox_header<false>>(file, loader, fname, fields, graph, n_ctx_req, hparams, vocab);
}

double neox_weight_bytes(const gpt_neox_hparams & hp, double s) {
    // Doubles keep the products from overflowing 32 bits. The 13 * E per layer are the vectors at
    // 4 bytes a value: 4 for the two norms, 3 for the fused bias, 1 for the attention output bias,
    // 4 and 1 for the feed-forward biases.
    const double E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    return s * (2 * V * E + L * 12 * E * E) + 4 * (2 * E + L * 13 * E);
}

} // namespace legacy_gpt
