// The third-generation GPT-NeoX loader: eight header fields whatever the
// FileFormat, a context of the larger of the file's and the requested, and a
// retry with the next FileFormat when a record's byte size disagrees.
// The four matrices of the first gpu_layers layers go to the GPU where the
// offload is built in and has a device.

#include "neox-header.h"
#include "neox-tensors.h"

#include "gpt-gpu-offload.h"
#include "gpt-load-records.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"

#include <cstdio>

using namespace legacy_gpt;

// The FileFormat is unnamed because nothing here depends on it. On entry model.hparams.n_ctx holds
// the context the caller wants, and on success it holds the one in use.
ModelLoadStatus gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab, FileFormat,
                                    int gpulayers) {
    const char * const loader = __func__;
    // The GPU release takes the context, so it has to come before the free.
    if (model.ctx != nullptr) {
        v3_gpu_release(model.ctx);
        ggml_v3_free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();

    container_file file;
    auto & hp = model.hparams;
    // Saved first, because reading the header fills hp and would overwrite the request.
    const int32_t n_ctx_req = hp.n_ctx;
    if (!neox_read_front(file, loader, fname, true, gpt_neox_v3_graph, n_ctx_req, hp, vocab)) {
        return MODEL_LOAD_FAIL;
    }
    // A request can only raise the file's context: with 2048 in the file, 4096 is taken if
    // max_context allows it, while 1024 leaves 2048. This must come before C is read below, since
    // both the pool size and the cache length follow from it.
    if (n_ctx_req > hp.n_ctx && n_ctx_req <= max_context) {
        hp.n_ctx = n_ctx_req;
    }
    const ggml_v3_type wtype = v3_weight_type(hp.ftype);
    // GGML_V3_TYPE_COUNT is the answer for an ftype without a weight type; it must be caught
    // before the block and element sizes are looked up.
    if (wtype == GGML_V3_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAIL;
    }
    // Rows are stored as whole blocks, so a width that leaves a remainder has no valid layout.
    if (hp.n_embd % ggml_v3_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd is not a multiple of the weight block)\n", loader,
                fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    const double s = ggml_v3_type_sizef(wtype), f32 = ggml_v3_type_sizef(GGML_V3_TYPE_F32),
                 f16 = ggml_v3_type_sizef(GGML_V3_TYPE_F16);
    if (!weights_fit_file(file, loader, fname, neox_weight_bytes(hp, s))) {
        return MODEL_LOAD_FAIL;
    }
    const int64_t E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;

    // The final norm and its bias in F32, then two E by V matrices, the token embedding and the
    // output head, in the weight type.
    double ctx_size = 2 * E * f32 + 2 * E * V * s;
    ctx_size += L * (4 * E * f32 + 3 * E * E * s + 3 * E * f32 + E * E * s + E * f32 + 8 * E * E * s + 4 * E * f32 +
                     E * f32);
    // The key and value caches, each with E half-precision values per layer and position: E =
    // 6144, L = 44 and C = 2048 take 2112 MiB.
    ctx_size += 2 * E * L * C * f16;
    // The allowance per tensor slot is 1024 bytes here, twice that of the v2 loader; 44 layers
    // give 710 slots, or 727040 bytes.
    const size_t pool = static_cast<size_t>(ctx_size) + static_cast<size_t>((6 + 16 * L) * 1024);
    printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
    // With no buffer passed and no_alloc false, ggml allocates the pool itself and places the
    // tensor data in it, so weights and caches must all fit.
    model.ctx = ggml_v3_init({pool, nullptr, false});
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v3_init() failed\n", loader);
        return MODEL_LOAD_FAIL;
    }
    ggml_v3_context * ctx = model.ctx;
    create_neox_tensors<lib_v3>(ctx, wtype, model);
    const int64_t n_mem = L * C;
    model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, E * n_mem);
    model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, E * n_mem);
    const size_t memory_size = ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", loader, memory_size / 1024.0 / 1024.0,
           static_cast<long>(n_mem));

    // Maps each record name to the tensor created for it, so the tensors must exist before the
    // records are read.
    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second);
    }
    const loader_rules rules = {loader, shape_wording::padded, false, true, false,
                                v3_record_type_size};
    printf("%s: ", loader);
    records_summary summary;
    const record_check res = read_records(file, rules, targets, false, true, nullptr, summary);
    // No GPU release is needed on this path, since layers are offloaded only after all records
    // have been read.
    if (res == record_check::retry) {
        ggml_v3_free(model.ctx);
        model.ctx = nullptr;
        return MODEL_LOAD_RETRY;
    }
    if (res == record_check::failed) {
        return MODEL_LOAD_FAIL;
    }
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, summary.total_bytes / 1024.0 / 1024.0,
           summary.n_tensors);
    // Runs last because the matrices must hold their data by then. The member pointers tell the
    // shared helper which tensors of a layer to move; norms and biases are not among them.
    offload_layers(loader, model.layers, gpulayers,
                   {&gpt_neox_layer::query_key_value_weight, &gpt_neox_layer::attention_dense_weight,
                    &gpt_neox_layer::dense_h_to_4h_weight, &gpt_neox_layer::dense_4h_to_h_weight});
    return MODEL_LOAD_SUCCESS;
}
