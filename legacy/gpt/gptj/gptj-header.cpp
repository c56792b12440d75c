// The GPT-J header read and its checks.

#include "gptj-header.h"

#include "gpt-header.h"
#include "gpt-load-records.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace legacy_gpt {

bool read_gptj_header(container_file & file, const char * loader, const std::string & fname, gptj_generation gen,
                      gptj_hparams & hparams) {
    const int32_t n_ctx_requested = hparams.n_ctx;
    int32_t fields[7];
    if (!read_header(file, loader, fname, fields, 7)) {
        return false;
    }
    hparams.n_vocab = fields[0];
    hparams.n_ctx = fields[1];
    hparams.n_embd = fields[2];
    hparams.n_head = fields[3];
    hparams.n_layer = fields[4];
    hparams.n_rot = fields[5];
    hparams.ftype = fields[6];

    printf("%s: n_vocab = %d\n", loader, hparams.n_vocab);
    if (gen == gptj_generation::v3) {
        printf("%s: n_ctx   = %d (%d)\n", loader, hparams.n_ctx, n_ctx_requested);
    } else {
        printf("%s: n_ctx   = %d\n", loader, hparams.n_ctx);
    }
    printf("%s: n_embd  = %d\n", loader, hparams.n_embd);
    printf("%s: n_head  = %d\n", loader, hparams.n_head);
    printf("%s: n_layer = %d\n", loader, hparams.n_layer);
    printf("%s: n_rot   = %d\n", loader, hparams.n_rot);
    if (gen == gptj_generation::v1) {
        printf("%s: f16     = %d\n", loader, hparams.ftype);
    } else {
        const split_ftype split = split_file_type(hparams.ftype);
        printf("%s: ftype   = %d\n", loader, hparams.ftype);
        printf("%s: qntvr   = %d\n", loader, split.qntvr);
        hparams.ftype = split.type;
    }
    // the memory holds n_ctx positions and no tensor of the file bounds it:
    // a context beyond the longest a model may ask for is refused (a
    // request beyond it is not taken)
    if (gen == gptj_generation::v3 && n_ctx_requested <= max_context) {
        hparams.n_ctx = std::max(hparams.n_ctx, n_ctx_requested);
    }

    // fc_in holds 4 x n_embd rows, and that count must stay a 32-bit value
    const header_range ranges[] = {
        {"n_vocab", hparams.n_vocab, 1, INT32_MAX},   {"n_ctx", hparams.n_ctx, 1, max_context},
        {"n_embd", hparams.n_embd, 1, INT32_MAX / 4}, {"n_head", hparams.n_head, 1, INT32_MAX},
        {"n_layer", hparams.n_layer, 1, INT32_MAX},   {"n_rot", hparams.n_rot, 0, INT32_MAX},
    };
    if (!check_header_ranges(loader, fname, ranges, static_cast<int>(sizeof ranges / sizeof ranges[0]))) {
        return false;
    }
    if (hparams.n_embd % hparams.n_head != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd = %d is not a multiple of n_head = %d)\n", loader,
                fname.c_str(), hparams.n_embd, hparams.n_head);
        return false;
    }
    const int32_t head_width = hparams.n_embd / hparams.n_head;
    if (hparams.n_rot % 2 != 0 || hparams.n_rot > head_width) {
        fprintf(stderr, "%s: invalid model file '%s' (n_rot = %d must be even and at most the head width %d)\n",
                loader, fname.c_str(), hparams.n_rot, head_width);
        return false;
    }
    return true;
}

} // namespace legacy_gpt
