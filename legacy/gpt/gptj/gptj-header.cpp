// The magic, header and vocabulary of a GPT-J file.

#include "gptj-header.h"

#include "gpt-header.h"

#include <algorithm>

namespace legacy_gpt {

namespace {

template <gptj_generation Gen> struct gptj_header : header_defaults {
    using hparams = gptj_hparams;
    static constexpr header_rules rules = {" - please wait ...", 7, Gen == gptj_generation::v1,
                                           Gen == gptj_generation::v3, vocab_count::counted_cut_as_zero};
    static constexpr int32_t gptj_hparams::*layers = &gptj_hparams::n_layer;

    static std::string fault(const gptj_hparams & hp) {
        char reason[128];
        if (hp.n_embd % hp.n_head != 0) {
            snprintf(reason, sizeof reason, "n_embd = %d is not a multiple of n_head = %d", hp.n_embd, hp.n_head);
            return reason;
        }
        const int32_t head_width = hp.n_embd / hp.n_head;
        if (hp.n_rot % 2 != 0 || hp.n_rot > head_width) {
            snprintf(reason, sizeof reason, "n_rot = %d must be even and at most the head width %d", hp.n_rot,
                     head_width);
            return reason;
        }
        return "";
    }
    // the memory holds n_ctx positions and no tensor of the file bounds it:
    // a context beyond the longest a model may ask for is refused (a
    // request beyond it is not taken)
    static void before_checks(gptj_hparams & hp, int32_t request) {
        if (Gen == gptj_generation::v3 && request <= max_context) {
            hp.n_ctx = std::max(hp.n_ctx, request);
        }
    }
};

} // namespace

bool gptj_read_front(container_file & file, const char * loader, const std::string & fname, gptj_generation gen,
                     const graph_shape & graph, gptj_hparams & hparams, gpt_vocab & vocab) {
    using H = gptj_hparams;
    // fc_in holds 4 x n_embd rows, and that count must stay a 32-bit value
    std::vector<header_field<H>> fields = gpt_count_fields<H>(INT32_MAX / 4);
    fields.push_back({"n_rot", &H::n_rot, nullptr, header_line::value, true, true, 0, INT32_MAX});
    fields.push_back(file_type_field<H>());
    const int32_t request = hparams.n_ctx;
    if (gen == gptj_generation::v1) {
        return read_front<gptj_header<gptj_generation::v1>>(file, loader, fname, fields, graph, request, hparams,
                                                            vocab);
    }
    if (gen == gptj_generation::v2) {
        return read_front<gptj_header<gptj_generation::v2>>(file, loader, fname, fields, graph, request, hparams,
                                                            vocab);
    }
    return read_front<gptj_header<gptj_generation::v3>>(file, loader, fname, fields, graph, request, hparams, vocab);
}

} // namespace legacy_gpt
