// The third-generation GPT-2 loader: weight matrices of the file type, an
// optional output head (a copy of wte when the file has none), the chat
// markers as special tokens, a key/value memory for the larger of the file's
// and the requested context; the four matrices of the first gpu_layers layers
// on the GPU where the offload is built in and has a device.

#include "gpt2-header.h"
#include "gpt2-tensors.h"

#include "gpt-gpu-offload.h"
#include "gpt-load-records.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using namespace legacy_gpt;

ModelLoadStatus gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab, FileFormat,
                                   int gpulayers) {
    const char * const loader = __func__;
    if (model.ctx != nullptr) {
        v3_gpu_release(model.ctx);
        ggml_v3_free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();

    const int32_t n_ctx_req = model.hparams.n_ctx;
    container_file file;
    auto & hp = model.hparams;
    if (!gpt2_read_front(file, loader, fname, gpt2_generation::v3, gpt2_v3_graph, n_ctx_req, hp, vocab)) {
        return MODEL_LOAD_FAIL;
    }
    for (const char * marker : {"<|system|>", "<|user|>", "<|assistant|>", "<|end|>"}) {
        if (vocab.token_to_id.count(marker) != 0) {
            vocab.add_special_token(marker);
        }
    }
    const ggml_v3_type wtype = v3_weight_type(hp.ftype);
    if (wtype == GGML_V3_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAIL;
    }
    if (hp.n_embd % ggml_v3_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd is not a multiple of the weight block)\n", loader,
                fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    const double s = ggml_v3_type_sizef(wtype), f32 = ggml_v3_type_sizef(GGML_V3_TYPE_F32);
    if (!weights_fit_file(file, loader, fname, gpt2_weight_bytes(hp, s))) {
        return MODEL_LOAD_FAIL;
    }
    const int64_t E = hp.n_embd, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layer;
    // a request beyond the longest context a model may ask for is not taken
    const int64_t C_mem = n_ctx_req <= max_context ? std::max<int64_t>(C, n_ctx_req) : C;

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
        ctx_size = static_cast<size_t>(ctx_size + L * C_mem * E * ggml_v3_type_sizef(GGML_V3_TYPE_F16));
    }
    ctx_size += 1024 * (6 + 12 * L);
    printf("%s: ggml ctx size = %6.2f MB\n", loader, ctx_size / (1024.0 * 1024.0));
    model.ctx = ggml_v3_init({ctx_size, nullptr, false});
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v3_init() failed\n", loader);
        return MODEL_LOAD_FAIL;
    }
    ggml_v3_context * ctx = model.ctx;
    create_gpt2_tensors<lib_v3>(ctx, wtype, model);
    const int64_t n_mem = L * C_mem;
    const int64_t n_elements = E * n_mem;
    model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_elements);
    model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, n_elements);
    const size_t memory_size = ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v);
    printf("%s: memory size = %8.2f MB, n_mem = %d\n", loader, memory_size / 1024.0 / 1024.0,
           static_cast<int>(n_mem));

    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second, kv.second == model.lm_head);
    }
    bool lm_head_read = false;
    const auto output_head = [&](const std::string & name) {
        if (name == "model/wte" && !lm_head_read) {
            memcpy(model.lm_head->data, model.wte->data, ggml_v3_nbytes(model.wte));
        } else if (name == "model/lm_head") {
            lm_head_read = true;
        }
    };
    const loader_rules rules = {loader, shape_wording::plain, false, false, true, v3_record_type_size};
    records_summary summary;
    if (read_records(file, rules, targets, false, false, output_head, summary) != record_check::ok) {
        return MODEL_LOAD_FAIL;
    }
    printf("%s: model size  = %8.2f MB\n", loader, summary.total_bytes / 1024.0 / 1024.0);
    offload_layers(loader, model.layers, gpulayers,
                   {&gpt2_layer::attn_c_attn_w, &gpt2_layer::attn_c_proj_w, &gpt2_layer::mlp_c_fc_w,
                    &gpt2_layer::mlp_c_proj_w});
    return MODEL_LOAD_SUCCESS;
}
