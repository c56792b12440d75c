// The third-generation GPT-2 loader: weight matrices of the file type, an
// optional output head (a copy of wte when the file has none), the chat
// markers as special tokens, a key/value memory for the larger of the file's
// and the requested context; the four matrices of the first gpu_layers layers
// on the GPU where the offload is built in and has a device.

#include "gpt2-load.h"

#include "gpt-gpu-offload.h"
#include "gpt-record-types.h"

#include <algorithm>
#include <cstdio>

using namespace legacy_gpt;

namespace {

struct gpt2_v3_policy : gpt2_later_policy<lib_v3, gpt2_model> {
    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        if (!gpt2_read_front(file, loader, fname, gpt2_generation::v3, gpt2_v3_graph, request.n_ctx, m.hparams,
                             vocab)) {
            return false;
        }
        for (const char * marker : {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"}) {
            if (vocab.token_to_id.count(marker) != 0) {
                vocab.add_special_token(marker);
            }
        }
        return true;
    }
    static bool pool_size(const char * loader, const std::string &, const load_request & request, const model & m,
                          ggml_v3_type wtype, size_t & pool) {
        const int64_t E = m.hparams.n_embd, L = m.hparams.n_layer;
        const int64_t C_mem = gpt2_memory_positions(m.hparams, request.n_ctx);
        pool = pool_of(m, wtype, L * C_mem * E * lib::type_sizef(lib::f16), 1024);
        printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
        return true;
    }
    static void create(ggml_v3_context * ctx, ggml_v3_type wtype, const char * loader, const load_request & request,
                       model & m) {
        create_gpt2_tensors<lib>(ctx, wtype, false, m);
        const int64_t n_mem = m.hparams.n_layer * gpt2_memory_positions(m.hparams, request.n_ctx);
        create_memory<lib>(ctx, loader, "memory size", m.hparams.n_embd * n_mem, n_mem, m);
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, shape_wording::plain, false, false, true, v3_record_type_size};
    }
};

} // namespace

ModelLoadStatus gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab,
                                FileFormat file_format, int gpulayers) {
    const ModelLoadStatus status = gpt_load<gpt2_v3_policy>(__func__, fname, model, vocab, file_format);
    if (status == MODEL_LOAD_SUCCESS) {
        offload_layers(__func__, model.layers, gpulayers,
                       {&gpt2_layer::attn_c_attn_w, &gpt2_layer::attn_c_proj_w, &gpt2_layer::mlp_c_fc_w,
                        &gpt2_layer::mlp_c_proj_w});
    }
    return status;
}
