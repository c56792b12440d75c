// The magic, header and vocabulary of a GPT-2 file.

#include "gpt2-header.h"

#include "gpt-header.h"
#include "gpt-load-records.h"

#include <climits>

#include <cstdio>

namespace legacy_gpt {

namespace {

bool in_range(const char * loader, const std::string & fname, const gpt2_hparams & hp) {
    const header_range ranges[] = {
        {"n_vocab", hp.n_vocab, 1, INT32_MAX}, {"n_ctx", hp.n_ctx, 1, max_context},
        {"n_embd", hp.n_embd, 1, INT32_MAX},   {"n_head", hp.n_head, 1, INT32_MAX},
        {"n_layer", hp.n_layer, 1, INT32_MAX},
    };
    return check_header_ranges(loader, fname, ranges, sizeof ranges / sizeof ranges[0]);
}

// Called once the counts are in range.
const char * header_fault(const gpt2_hparams & hp, gpt2_generation gen) {
    if (hp.n_embd % hp.n_head != 0) {
        return "n_embd is not a multiple of n_head";
    }
    // the first generation's F16 product with a transposed operand takes
    // rows in blocks of 32
    if (gen == gpt2_generation::v1 && (hp.n_embd / hp.n_head) % 32 != 0) {
        return "the head width is not a multiple of 32";
    }
    return nullptr;
}

} // namespace

bool gpt2_read_front(container_file & file, const char * loader, const std::string & fname, gpt2_generation gen,
                     const graph_shape & graph, int32_t n_ctx_req, gpt2_hparams & hparams, gpt_vocab & vocab) {
    printf("%s: loading model from '%s'\n", loader, fname.c_str());
    if (!open_model_file(file, loader, fname)) {
        return false;
    }
    int32_t f[6];
    if (!read_header(file, loader, fname, f, 6)) {
        return false;
    }
    hparams.n_vocab = f[0];
    hparams.n_ctx = f[1];
    hparams.n_embd = f[2];
    hparams.n_head = f[3];
    hparams.n_layer = f[4];
    hparams.ftype = f[5];
    printf("%s: n_vocab = %d\n", loader, hparams.n_vocab);
    if (gen == gpt2_generation::v3) {
        printf("%s: n_ctx   = %d (%d)\n", loader, hparams.n_ctx, n_ctx_req);
    } else {
        printf("%s: n_ctx   = %d\n", loader, hparams.n_ctx);
    }
    printf("%s: n_embd  = %d\n", loader, hparams.n_embd);
    printf("%s: n_head  = %d\n", loader, hparams.n_head);
    printf("%s: n_layer = %d\n", loader, hparams.n_layer);
    if (gen == gpt2_generation::v1) {
        printf("%s: f16     = %d\n", loader, hparams.ftype);
    } else {
        printf("%s: ftype   = %d\n", loader, hparams.ftype);
        printf("%s: qntvr   = %d\n", loader, hparams.ftype / 1000);
        hparams.ftype %= 1000;
    }
    if (!in_range(loader, fname, hparams)) {
        return false;
    }
    const char * fault = header_fault(hparams, gen);
    if (fault != nullptr) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), fault);
        return false;
    }
    if (!depth_fits(loader, fname, hparams.n_layer, graph)) {
        return false;
    }
    int32_t count = 0;
    if (!file.read_i32(count)) {
        fprintf(stderr, "%s: invalid model file '%s' (truncated header)\n", loader, fname.c_str());
        return false;
    }
    if (count != hparams.n_vocab) {
        fprintf(stderr, "%s: invalid model file '%s' (bad vocab size %d != %d)\n", loader, fname.c_str(), count,
                hparams.n_vocab);
        return false;
    }
    return read_vocab(file, loader, fname, hparams.n_vocab, vocab);
}

double gpt2_weight_bytes(const gpt2_hparams & hp, double s) {
    const double E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;
    return s * (V * E + L * 12 * E * E) + 4 * (C * E + L * 13 * E);
}

} // namespace legacy_gpt
