// The second-generation GPT-2 loader: weight matrices of the file type, an
// optional output head (a copy of wte when the file has none), a key/value
// memory of one and a half times the file's context.

#include "gpt2-load.h"

#include "gpt-record-types.h"

#include <cstdio>

using namespace legacy_gpt;

namespace {

struct gpt2_v2_policy : gpt2_later_policy<lib_v2, gpt2_v2_model> {
    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        return gpt2_read_front(file, loader, fname, gpt2_generation::v2, gpt2_v2_graph, request.n_ctx, m.hparams,
                               vocab);
    }
    static bool pool_size(const char * loader, const std::string &, const load_request &, const model & m,
                          ggml_v2_type wtype, size_t & pool) {
        const int64_t E = m.hparams.n_embd, C = m.hparams.n_ctx, L = m.hparams.n_layer;
        pool = pool_of(m, wtype, L * C * E * static_cast<double>(lib::type_sizef(lib::f32)) * 1.5, 512);
        printf("%s: ggml tensor size = %d bytes\n", loader, static_cast<int>(sizeof(ggml_v2_tensor)));
        printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
        return true;
    }
    static void create(ggml_v2_context * ctx, ggml_v2_type wtype, const char * loader, const load_request &,
                       model & m) {
        create_gpt2_tensors<lib>(ctx, wtype, false, m);
        // the element count in 64 bits; it matches the 32-bit product of
        // every file that has one
        const int64_t n_mem = static_cast<int64_t>(m.hparams.n_layer) * m.hparams.n_ctx;
        create_memory<lib>(ctx, loader, "memory size",
                           static_cast<int64_t>(1.5 * static_cast<double>(m.hparams.n_embd * n_mem)), n_mem, m);
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, shape_wording::wide, false, false, false, v2_record_type_size};
    }
};

} // namespace

ModelLoadStatus gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                                   FileFormat file_format, int) {
    return gpt_load<gpt2_v2_policy>(__func__, fname, model, vocab, file_format);
}
