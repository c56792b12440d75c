// The first-generation GPT-2 loader: F16 weight matrices whatever the file's
// flag says, three of them stored transposed, wte as the output head.

#include "gpt2-header.h"
#include "gpt2-tensors.h"

#include "gpt-load.h"
#include "gpt-record-types.h"

#include <algorithm>
#include <climits>
#include <cstdio>

using namespace legacy_gpt;

namespace {

struct gpt2_v1_policy : policy_base<lib_v1, gpt2_v1_model> {
    static constexpr bool whole_names = false;
    static constexpr bool dots = false;

    // a request beyond the longest context a model may ask for is not taken
    static int64_t memory_positions(const gpt2_hparams & hp, int32_t n_ctx_req) {
        return n_ctx_req <= max_context ? std::max<int64_t>(hp.n_ctx, n_ctx_req) : hp.n_ctx;
    }

    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        return gpt2_read_front(file, loader, fname, gpt2_generation::v1, gpt2_v1_graph, request.n_ctx, m.hparams,
                               vocab);
    }
    static bool weight_type(const char *, const std::string &, const load_request &, const model &,
                            ggml_v1_type & out) {
        out = GGML_V1_TYPE_F16;
        return true;
    }
    static double weight_bytes(const model & m, double s) { return gpt2_weight_bytes(m.hparams, s); }
    static bool pool_size(const char * loader, const std::string & fname, const load_request & request,
                          const model & m, ggml_v1_type, size_t & pool) {
        const int64_t E = m.hparams.n_embd, V = m.hparams.n_vocab, L = m.hparams.n_layer;
        const int64_t C_mem = memory_positions(m.hparams, request.n_ctx);
        if (E * L * C_mem > INT32_MAX) {
            fprintf(stderr, "%s: invalid model file '%s' (the key/value memory is too large)\n", loader,
                    fname.c_str());
            return false;
        }
        const int64_t size = 8 * E + 2 * V * E + 4 * C_mem * E + L * (24 * E * E + 52 * E) + 4 * L * C_mem * E +
                             256 * (6 + 12 * L);
        printf("%s: ggml ctx size = %6.2f MB\n", loader, size / (1024.0 * 1024.0));
        pool = static_cast<size_t>(size);
        return true;
    }
    // no output head, and the older orientation of c_attn and c_fc
    static void create(ggml_v1_context * ctx, ggml_v1_type wtype, const char * loader, const load_request & request,
                       model & m) {
        const gpt2_hparams & hp = m.hparams;
        const int e = hp.n_embd;
        m.ln_f_g = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, e);
        m.ln_f_b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, e);
        m.wte = ggml_v1_new_tensor_2d(ctx, wtype, e, hp.n_vocab);
        m.wpe = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, e, hp.n_ctx);
        m.tensors["model/ln_f/g"] = m.ln_f_g;
        m.tensors["model/ln_f/b"] = m.ln_f_b;
        m.tensors["model/wte"] = m.wte;
        m.tensors["model/wpe"] = m.wpe;
        m.layers.resize(hp.n_layer);
        for (int il = 0; il < hp.n_layer; ++il) {
            create_gpt2_layer<lib>(ctx, wtype, e, true, il, m.layers[il], m.tensors);
        }
        const int64_t n_mem = hp.n_layer * memory_positions(hp, request.n_ctx);
        m.memory_k = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, static_cast<int>(e * n_mem));
        m.memory_v = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, static_cast<int>(e * n_mem));
        const size_t memory_size = ggml_v1_nbytes(m.memory_k) + ggml_v1_nbytes(m.memory_v);
        printf("%s: memory size = %8.2f MB, n_mem = %d\n", loader, memory_size / 1024.0 / 1024.0,
               static_cast<int>(n_mem));
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, shape_wording::plain, true, false, false, v1_gpt2_record_type_size};
    }
};

} // namespace

ModelLoadStatus legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                       FileFormat file_format) {
    return gpt_load<gpt2_v1_policy>(__func__, fname, model, vocab, file_format);
}
