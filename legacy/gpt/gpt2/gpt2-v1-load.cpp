// The first-generation GPT-2 loader: F16 weight matrices whatever the file's
// flag says, three of them stored transposed, wte as the output head.

#include "gpt2-header.h"
#include "gpt2-tensors.h"

#include "gpt-load-records.h"
#include "gpt-record-types.h"

#include <algorithm>
#include <climits>
#include <cstdio>

using namespace legacy_gpt;

ModelLoadStatus legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                       FileFormat) {
    const char * const loader = __func__;
    if (model.ctx != nullptr) {
        ggml_v1_free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();

    const int32_t n_ctx_req = model.hparams.n_ctx;
    container_file file;
    auto & hp = model.hparams;
    if (!gpt2_read_front(file, loader, fname, gpt2_generation::v1, gpt2_v1_graph, n_ctx_req, hp, vocab)) {
        return MODEL_LOAD_FAIL;
    }
    const ggml_v1_type wtype = GGML_V1_TYPE_F16;
    if (!weights_fit_file(file, loader, fname, gpt2_weight_bytes(hp, ggml_v1_type_sizef(wtype)))) {
        return MODEL_LOAD_FAIL;
    }
    const int64_t E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;
    // a request beyond the longest context a model may ask for is not taken
    const int64_t C_mem = n_ctx_req <= max_context ? std::max<int64_t>(C, n_ctx_req) : C;
    if (E * L * C_mem > INT32_MAX) {
        fprintf(stderr, "%s: invalid model file '%s' (the key/value memory is too large)\n", loader, fname.c_str());
        return MODEL_LOAD_FAIL;
    }

    const int64_t ctx_size = 8 * E + 2 * V * E + 4 * C_mem * E + L * (24 * E * E + 52 * E) + 4 * L * C_mem * E +
                             256 * (6 + 12 * L);
    printf("%s: ggml ctx size = %6.2f MB\n", loader, ctx_size / (1024.0 * 1024.0));
    model.ctx = ggml_v1_init({static_cast<size_t>(ctx_size), nullptr});
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", loader);
        return MODEL_LOAD_FAIL;
    }
    ggml_v1_context * ctx = model.ctx;
    const int e = hp.n_embd;
    model.ln_f_g = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, e);
    model.ln_f_b = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, e);
    model.wte = ggml_v1_new_tensor_2d(ctx, wtype, e, hp.n_vocab);
    model.wpe = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, e, hp.n_ctx);
    model.tensors["model/ln_f/g"] = model.ln_f_g;
    model.tensors["model/ln_f/b"] = model.ln_f_b;
    model.tensors["model/wte"] = model.wte;
    model.tensors["model/wpe"] = model.wpe;

    model.layers.resize(hp.n_layer);
    for (int il = 0; il < hp.n_layer; ++il) {
        create_gpt2_layer<lib_v1>(ctx, wtype, E, true, il, model.layers[il], model.tensors);
    }
    const int64_t n_mem = L * C_mem;
    model.memory_k = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, static_cast<int>(E * n_mem));
    model.memory_v = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F16, static_cast<int>(E * n_mem));
    const size_t memory_size = ggml_v1_nbytes(model.memory_k) + ggml_v1_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", loader, memory_size / 1024.0 / 1024.0,
           static_cast<int>(n_mem));

    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second);
    }
    const loader_rules rules = {loader, shape_wording::plain, true, false, false, v1_gpt2_record_type_size};
    records_summary summary;
    const record_check res = read_records(file, rules, targets, false, false, nullptr, summary);
    if (res == record_check::retry) {
        ggml_v1_free(model.ctx);
        model.ctx = nullptr;
        return MODEL_LOAD_RETRY;
    }
    if (res == record_check::failed) {
        return MODEL_LOAD_FAIL;
    }
    printf("%s: model size  = %8.2f MB\n", loader, summary.total_bytes / 1024.0 / 1024.0);
    return MODEL_LOAD_SUCCESS;
}
