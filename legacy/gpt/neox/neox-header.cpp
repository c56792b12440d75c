// The magic, header and vocabulary of a GPT-NeoX file.

#include "neox-header.h"

#include "gpt-header.h"
#include "gpt-load-records.h"

#include <climits>

#include <cstdio>

namespace legacy_gpt {

namespace {

bool in_range(const char * loader, const std::string & fname, const gpt_neox_hparams & hp) {
    const header_range ranges[] = {
        {"n_vocab", hp.n_vocab, 1, INT32_MAX}, {"n_ctx", hp.n_ctx, 1, max_context},
        {"n_embd", hp.n_embd, 1, INT32_MAX},   {"n_head", hp.n_head, 1, INT32_MAX},
        {"n_layer", hp.n_layer, 1, INT32_MAX}, {"n_rot", hp.n_rot, 1, INT32_MAX},
    };
    return check_header_ranges(loader, fname, ranges, sizeof ranges / sizeof ranges[0]);
}

// Called once the counts are in range.
const char * header_fault(const gpt_neox_hparams & hp) {
    if (hp.n_embd % hp.n_head != 0) {
        return "n_embd is not a multiple of n_head";
    }
    if (hp.n_rot % 2 != 0 || hp.n_rot > hp.n_embd / hp.n_head) {
        return "n_rot is odd or wider than a head";
    }
    return nullptr;
}

} // namespace

bool neox_read_front(container_file & file, const char * loader, const std::string & fname, bool has_par_res,
                     const graph_shape & graph, int32_t n_ctx_req, gpt_neox_hparams & hparams, gpt_vocab & vocab) {
    printf("%s: loading model from '%s' - please wait ...\n", loader, fname.c_str());
    if (!open_model_file(file, loader, fname)) {
        return false;
    }
    int32_t f[8];
    const int n_fields = has_par_res ? 8 : 7;
    if (!read_header(file, loader, fname, f, n_fields)) {
        return false;
    }
    hparams.n_vocab = f[0];
    hparams.n_ctx = f[1];
    hparams.n_embd = f[2];
    hparams.n_head = f[3];
    hparams.n_layer = f[4];
    hparams.n_rot = f[5];
    if (has_par_res) {
        hparams.par_res = f[6];
    }
    hparams.ftype = f[n_fields - 1];
    printf("%s: n_vocab = %d\n", loader, hparams.n_vocab);
    if (n_ctx_req >= 0) {
        printf("%s: n_ctx   = %d (%d)\n", loader, hparams.n_ctx, n_ctx_req);
    } else {
        printf("%s: n_ctx   = %d\n", loader, hparams.n_ctx);
    }
    printf("%s: n_embd  = %d\n", loader, hparams.n_embd);
    printf("%s: n_head  = %d\n", loader, hparams.n_head);
    printf("%s: n_layer = %d\n", loader, hparams.n_layer);
    printf("%s: n_rot   = %d\n", loader, hparams.n_rot);
    printf("%s: par_res = %d\n", loader, hparams.par_res);
    printf("%s: ftype   = %d\n", loader, hparams.ftype);
    printf("%s: qntvr   = %d\n", loader, hparams.ftype / 1000);
    hparams.ftype %= 1000;
    if (!in_range(loader, fname, hparams)) {
        return false;
    }
    const char * fault = header_fault(hparams);
    if (fault != nullptr) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), fault);
        return false;
    }
    if (!depth_fits(loader, fname, hparams.n_layer, graph)) {
        return false;
    }
    return read_vocab(file, loader, fname, hparams.n_vocab, vocab);
}

double neox_weight_bytes(const gpt_neox_hparams & hp, double s) {
    const double E = hp.n_embd, V = hp.n_vocab, L = hp.n_layer;
    return s * (2 * V * E + L * 12 * E * E) + 4 * (2 * E + L * 13 * E);
}

} // namespace legacy_gpt
