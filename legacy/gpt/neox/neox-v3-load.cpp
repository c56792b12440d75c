// The third-generation GPT-NeoX loader: eight header fields whatever the
// FileFormat and a context of the larger of the file's and the requested.
// The four matrices of the first gpu_layers layers go to the GPU where the
// offload is built in and has a device.

#include "neox-load.h"

#include "gpt-gpu-offload.h"
#include "gpt-record-types.h"

using namespace legacy_gpt;

namespace {

struct neox_v3_policy : neox_policy<lib_v3, gpt_neox_model> {
    static constexpr bool whole_names = false;

    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        if (!neox_read_front(file, loader, fname, true, gpt_neox_v3_graph, request.n_ctx, m.hparams, vocab)) {
            return false;
        }
        if (request.n_ctx > m.hparams.n_ctx && request.n_ctx <= max_context) {
            m.hparams.n_ctx = request.n_ctx;
        }
        return true;
    }
    static bool pool_size(const char * loader, const std::string &, const load_request &, const model & m,
                          ggml_v3_type wtype, size_t & pool) {
        pool = pool_of(loader, m, wtype, 1024);
        return true;
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, shape_wording::padded, false, true, false, v3_record_type_size};
    }
};

} // namespace

ModelLoadStatus gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                                    FileFormat file_format, int gpulayers) {
    const ModelLoadStatus status = gpt_load<neox_v3_policy>(__func__, fname, model, vocab, file_format);
    if (status == MODEL_LOAD_SUCCESS) {
        offload_layers(__func__, model.layers, gpulayers,
                       {&gpt_neox_layer::query_key_value_weight, &gpt_neox_layer::attention_dense_weight,
                        &gpt_neox_layer::dense_h_to_4h_weight, &gpt_neox_layer::dense_4h_to_h_weight});
    }
    return status;
}
