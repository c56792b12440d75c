// The second-generation GPT-NeoX loader: headers with or without par_res by
// the FileFormat, the oldest record type numbering under 400, whole record
// names, and a retry with the next FileFormat when a record's byte size
// disagrees.

#include "neox-header.h"
#include "neox-tensors.h"

#include "gpt-load-records.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"

#include <cstdio>

using namespace legacy_gpt;

ModelLoadStatus gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                       FileFormat file_format) {
    const char * const loader = __func__;
    // A model object may be loaded again, as after a retry. The tensors in the map live in the old
    // context, so the map is cleared along with it.
    if (model.ctx != nullptr) {
        ggml_v2_free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();

    container_file file;
    auto & hp = model.hparams;
    // Seven-field headers carry no par_res, so it must be set before the header is read: 1 by
    // default, 0 for FF_NEOX_V2_NO_PARALLEL. With any other format the header has the field.
    hp.par_res = 1;
    const bool seven_fields =
        file_format == FF_NEOX_V2_OLDEST || file_format == FF_NEOX_V2 || file_format == FF_NEOX_V2_NO_PARALLEL;
    if (file_format == FF_NEOX_V2_NO_PARALLEL) {
        hp.par_res = 0;
    }
    // The -1 stands where the v3 loader passes the caller's requested context; this generation
    // takes no such request.
    if (!neox_read_front(file, loader, fname, !seven_fields, gpt_neox_v2_graph, -1, hp, vocab)) {
        return MODEL_LOAD_FAIL;
    }
    const ggml_v2_type wtype = v2_weight_type(hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAIL;
    }
    // ggml stores quantized rows as whole blocks, so a row of n_embd values must divide evenly:
    // with blocks of 32, 4096 gives 128 blocks, while 4100 is refused.
    if (hp.n_embd % ggml_v2_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd is not a multiple of the weight block)\n", loader,
                fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    const double s = ggml_v2_type_sizef(wtype), f32 = ggml_v2_type_sizef(GGML_V2_TYPE_F32),
                 f16 = ggml_v2_type_sizef(GGML_V2_TYPE_F16);
    // Checked before the pool is sized, so that header dimensions the file cannot back never lead
    // to a huge allocation.
    if (!weights_fit_file(file, loader, fname, neox_weight_bytes(hp, s))) {
        return MODEL_LOAD_FAIL;
    }
    // 64-bit on purpose: E = 6144, L = 44 and C = 8192 give E * L * C = 2214592512, more than a
    // 32-bit int holds.
    const int64_t E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;

    double ctx_size = 2 * E * f32 + 2 * E * V * s;
    // Per layer: two norms with biases, the 3E by E query_key_value matrix, the E by E dense
    // matrix, the two 4E by E feed-forward matrices, and their biases. Matrices count in the
    // weight type, norms and biases in F32. A tensor added to the layer needs its term here, or
    // the pool runs short.
    ctx_size += L * (4 * E * f32 + 3 * E * E * s + 3 * E * f32 + E * E * s + E * f32 + 8 * E * E * s + 4 * E * f32 +
                     E * f32);
    ctx_size += 2 * E * L * C * f16;
    // Adds 512 bytes for each of 6 + 16 * L slots, for ggml's bookkeeping per tensor: 44 layers
    // give 710 slots, or 363520 bytes.
    const size_t pool = static_cast<size_t>(ctx_size) + static_cast<size_t>((6 + 16 * L) * 512);
    printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
    model.ctx = ggml_v2_init({pool, nullptr, false});
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", loader);
        return MODEL_LOAD_FAIL;
    }
    ggml_v2_context * ctx = model.ctx;
    create_neox_tensors<lib_v2>(ctx, wtype, model);
    const int64_t n_mem = L * C;
    model.memory_k = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, E * n_mem);
    model.memory_v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, E * n_mem);
    const size_t memory_size = ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", loader, memory_size / 1024.0 / 1024.0,
           static_cast<long>(n_mem));

    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second);
    }
    // Only the size function depends on the format: the oldest files number their record types
    // differently, so a wrong guess shows up as a byte size mismatch and ends in a retry.
    const loader_rules rules = {loader, shape_wording::padded, false, true, false,
                                file_format == FF_NEOX_V2_OLDEST ? v2_oldest_record_type_size : v2_record_type_size};
    printf("%s: ", loader);
    records_summary summary;
    const record_check res = read_records(file, rules, targets, true, true, nullptr, summary);
    // Nulling ctx after the free matters, since the next load frees any context that is not null.
    if (res == record_check::retry) {
        ggml_v2_free(model.ctx);
        model.ctx = nullptr;
        return MODEL_LOAD_RETRY;
    }
    if (res == record_check::failed) {
        return MODEL_LOAD_FAIL;
    }
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, summary.total_bytes / 1024.0 / 1024.0,
           summary.n_tensors);
    return MODEL_LOAD_SUCCESS;
}
