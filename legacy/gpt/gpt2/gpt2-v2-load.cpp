// The second-generation GPT-2 loader: weight matrices of the file type, an
// optional output head (a copy of wte when the file has none), a key/value
// memory of one and a half times the file's context.

#include "gpt2-header.h"
#include "gpt2-tensors.h"

#include "gpt-load-records.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"

#include <cstdio>
#include <cstring>

using namespace legacy_gpt;

ModelLoadStatus gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab, FileFormat,
                                   int) {
    const char * const loader = __func__;
    if (model.ctx != nullptr) {
        ggml_v2_free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();

    container_file file;
    auto & hp = model.hparams;
    if (!gpt2_read_front(file, loader, fname, gpt2_generation::v2, gpt2_v2_graph, hp.n_ctx, hp, vocab)) {
        return MODEL_LOAD_FAIL;
    }
    const ggml_v2_type wtype = v2_weight_type(hp.ftype);
    if (wtype == GGML_V2_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAIL;
    }
    if (hp.n_embd % ggml_v2_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd is not a multiple of the weight block)\n", loader,
                fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    const double s = ggml_v2_type_sizef(wtype), f32 = ggml_v2_type_sizef(GGML_V2_TYPE_F32);
    if (!weights_fit_file(file, loader, fname, gpt2_weight_bytes(hp, s))) {
        return MODEL_LOAD_FAIL;
    }
    const int64_t E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;

    // each term truncated to whole bytes as it is added
    size_t ctx_size = 0;
    for (double term : {E * f32, E * f32, V * E * s, C * E * f32, V * E * s}) {
        ctx_size = static_cast<size_t>(ctx_size + term);
    }
    for (double per_layer : {E * f32, E * f32, E * f32, E * f32, 3 * E * E * s, 3 * E * f32, E * E * s, E * f32,
                             4 * E * E * s, 4 * E * f32, 4 * E * E * s, E * f32}) {
        ctx_size = static_cast<size_t>(ctx_size + L * per_layer);
    }
    for (int i = 0; i < 2; ++i) {
        ctx_size = static_cast<size_t>(ctx_size + L * C * E * f32 * 1.5);
    }
    ctx_size += 512 * (6 + 12 * L);
    printf("%s: ggml tensor size = %d bytes\n", loader, static_cast<int>(sizeof(ggml_v2_tensor)));
    printf("%s: ggml ctx size = %6.2f MB\n", loader, ctx_size / (1024.0 * 1024.0));
    model.ctx = ggml_v2_init({ctx_size, nullptr, false});
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", loader);
        return MODEL_LOAD_FAIL;
    }
    ggml_v2_context * ctx = model.ctx;
    create_gpt2_tensors<lib_v2>(ctx, wtype, model);
    // the element count in 64 bits; it matches the 32-bit product of every
    // file that has one
    const int64_t n_mem = L * C;
    const int64_t n_elements = static_cast<int64_t>(1.5 * static_cast<double>(E * n_mem));
    model.memory_k = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements);
    model.memory_v = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F16, n_elements);
    const size_t memory_size = ggml_v2_nbytes(model.memory_k) + ggml_v2_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %lld\n", loader, memory_size / 1024.0 / 1024.0,
           static_cast<long long>(n_mem));

    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second, kv.second == model.lm_head);
    }
    bool lm_head_read = false;
    const auto output_head = [&](const std::string & name) {
        if (name == "model/wte" && !lm_head_read) {
            memcpy(model.lm_head->data, model.wte->data, ggml_v2_nbytes(model.wte));
        } else if (name == "model/lm_head") {
            lm_head_read = true;
        }
    };
    const loader_rules rules = {loader, shape_wording::wide, false, false, false, v2_record_type_size};
    records_summary summary;
    if (read_records(file, rules, targets, false, false, output_head, summary) != record_check::ok) {
        return MODEL_LOAD_FAIL;
    }
    printf("%s: model size  = %8.2f MB\n", loader, summary.total_bytes / 1024.0 / 1024.0);
    return MODEL_LOAD_SUCCESS;
}
