// The MPT loader: the eight header fields with their two floats, a context
// of the smaller of max_seq_len and the request, no vocabulary count, and
// every record mismatch a failure; the four matrices of the first gpu_layers
// layers on the GPU where the offload is built in and has a device.

#include "mpt-model.h"

#include "gpt-container.h"
#include "gpt-header.h"
#include "gpt-gpu-offload.h"
#include "gpt-load-records.h"
#include "gpt-record-types.h"
#include "gpt-weight-types.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

using namespace legacy_gpt;

namespace {

bool in_range(const char * loader, const std::string & fname, const mpt_hparams & hp) {
    const header_range ranges[] = {
        {"d_model", hp.d_model, 1, INT32_MAX}, {"max_seq_len", hp.max_seq_len, 1, INT32_MAX},
        {"n_heads", hp.n_heads, 1, INT32_MAX}, {"n_layers", hp.n_layers, 1, INT32_MAX},
        {"n_vocab", hp.n_vocab, 1, INT32_MAX},
    };
    return check_header_ranges(loader, fname, ranges, sizeof ranges / sizeof ranges[0]);
}

// Called once the counts are in range.
const char * header_fault(const mpt_hparams & hp) {
    if (hp.d_model % hp.n_heads != 0) {
        return "d_model is not a multiple of n_heads";
    }
    if (!std::isfinite(hp.alibi_bias_max) || !std::isfinite(hp.clip_qkv)) {
        return "alibi_bias_max or clip_qkv is not finite";
    }
    return nullptr;
}

bool read_front(container_file & file, const char * loader, const std::string & fname, mpt_hparams & hp,
                gpt_vocab & vocab) {
    printf("%s: loading model from '%s' - please wait ...\n", loader, fname.c_str());
    if (!open_model_file(file, loader, fname)) {
        return false;
    }
    int32_t f[8];
    if (!read_header(file, loader, fname, f, 8)) {
        return false;
    }
    const int32_t n_ctx_req = hp.n_ctx;
    hp.d_model = f[0];
    hp.max_seq_len = f[1];
    hp.n_heads = f[2];
    hp.n_layers = f[3];
    hp.n_vocab = f[4];
    memcpy(&hp.alibi_bias_max, &f[5], sizeof(float));
    memcpy(&hp.clip_qkv, &f[6], sizeof(float));
    hp.ftype = f[7];
    hp.n_ctx = std::min(hp.max_seq_len, n_ctx_req);
    printf("%s: d_model        = %d\n", loader, hp.d_model);
    printf("%s: max_seq_len    = %d\n", loader, hp.max_seq_len);
    printf("%s: n_ctx          = %d\n", loader, hp.n_ctx);
    printf("%s: n_heads        = %d\n", loader, hp.n_heads);
    printf("%s: n_layers       = %d\n", loader, hp.n_layers);
    printf("%s: n_vocab        = %d\n", loader, hp.n_vocab);
    printf("%s: alibi_bias_max = %f\n", loader, hp.alibi_bias_max);
    printf("%s: clip_qkv       = %f\n", loader, hp.clip_qkv);
    printf("%s: ftype          = %d\n", loader, hp.ftype);
    printf("%s: qntvr          = %d\n", loader, hp.ftype / 1000);
    hp.ftype %= 1000;
    if (!in_range(loader, fname, hp)) {
        return false;
    }
    const char * fault = header_fault(hp);
    if (fault != nullptr) {
        fprintf(stderr, "%s: invalid model file '%s' (%s)\n", loader, fname.c_str(), fault);
        return false;
    }
    if (!depth_fits(loader, fname, hp.n_layers, mpt_graph)) {
        return false;
    }
    // a context the memory cannot hold (none requested, or beyond the
    // longest) leaves no position to evaluate
    hp.n_ctx = std::max(0, std::min(hp.n_ctx, max_context));
    return read_vocab(file, loader, fname, hp.n_vocab, vocab);
}

} // namespace

ModelLoadStatus mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpu_layers) {
    const char * const loader = __func__;
    if (model.ctx != nullptr) {
        v3_gpu_release(model.ctx);
        ggml_v3_free(model.ctx);
        model.ctx = nullptr;
    }
    model.tensors.clear();

    container_file file;
    auto & hp = model.hparams;
    if (!read_front(file, loader, fname, hp, vocab)) {
        return MODEL_LOAD_FAIL;
    }
    const ggml_v3_type wtype = v3_weight_type(hp.ftype);
    if (wtype == GGML_V3_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", loader, fname.c_str(), hp.ftype);
        return MODEL_LOAD_FAIL;
    }
    if (hp.d_model % ggml_v3_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (d_model is not a multiple of the weight block)\n", loader,
                fname.c_str());
        return MODEL_LOAD_FAIL;
    }
    const double s = ggml_v3_type_sizef(wtype), f32 = ggml_v3_type_sizef(GGML_V3_TYPE_F32),
                 f16 = ggml_v3_type_sizef(GGML_V3_TYPE_F16);
    const int64_t E = hp.d_model, V = hp.n_vocab, C = hp.n_ctx, L = hp.n_layers;
    if (!weights_fit_file(file, loader, fname, s * (V * E + 12.0 * L * E * E))) {
        return MODEL_LOAD_FAIL;
    }
    // each term truncated to whole bytes as it is added
    size_t ctx_size = 0;
    for (double term : {s * E * V, f32 * E, f32 * E * L, s * 3 * E * E * L, s * E * E * L, f32 * E * L,
                        s * 4 * E * E * L, s * 4 * E * E * L, f16 * E * C * L, f16 * E * C * L}) {
        ctx_size = static_cast<size_t>(ctx_size + term);
    }
    ctx_size += (6 + 6 * L) * 512;
    printf("%s: ggml ctx size = %6.2f MB\n", loader, ctx_size / (1024.0 * 1024.0));
    model.ctx = ggml_v3_init({ctx_size, nullptr, false});
    if (model.ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v3_init() failed\n", loader);
        return MODEL_LOAD_FAIL;
    }
    ggml_v3_context * ctx = model.ctx;
    model.layers.resize(hp.n_layers);
    model.wte = ggml_v3_new_tensor_2d(ctx, wtype, E, V);
    model.norm_f_weight = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, E);
    model.tensors["transformer.wte.weight"] = model.wte;
    model.tensors["transformer.norm_f.weight"] = model.norm_f_weight;
    for (int il = 0; il < hp.n_layers; ++il) {
        auto & layer = model.layers[il];
        layer.norm_1_weight = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, E);
        layer.attn_wqkv_weight = ggml_v3_new_tensor_2d(ctx, wtype, E, 3 * E);
        layer.attn_out_proj_weight = ggml_v3_new_tensor_2d(ctx, wtype, E, E);
        layer.norm_2_weight = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, E);
        layer.ffn_up_proj_weight = ggml_v3_new_tensor_2d(ctx, wtype, E, 4 * E);
        layer.ffn_down_proj_weight = ggml_v3_new_tensor_2d(ctx, wtype, 4 * E, E);
        const std::string p = "transformer.blocks." + std::to_string(il);
        model.tensors[p + ".norm_1.weight"] = layer.norm_1_weight;
        model.tensors[p + ".attn.Wqkv.weight"] = layer.attn_wqkv_weight;
        model.tensors[p + ".attn.out_proj.weight"] = layer.attn_out_proj_weight;
        model.tensors[p + ".norm_2.weight"] = layer.norm_2_weight;
        model.tensors[p + ".ffn.up_proj.weight"] = layer.ffn_up_proj_weight;
        model.tensors[p + ".ffn.down_proj.weight"] = layer.ffn_down_proj_weight;
    }
    const int64_t n_mem = L * C;
    model.memory_k = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, E * n_mem);
    model.memory_v = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F16, E * n_mem);
    const size_t memory_size = ggml_v3_nbytes(model.memory_k) + ggml_v3_nbytes(model.memory_v);
    printf("%s: memory_size = %8.2f MB, n_mem = %ld\n", loader, memory_size / 1024.0 / 1024.0,
           static_cast<long>(n_mem));

    record_targets targets;
    for (const auto & kv : model.tensors) {
        targets[kv.first] = target_of(kv.second);
    }
    const loader_rules rules = {loader, shape_wording::padded, false, false, false, v3_record_type_size};
    printf("%s: ", loader);
    records_summary summary;
    if (read_records(file, rules, targets, false, true, nullptr, summary) != record_check::ok) {
        return MODEL_LOAD_FAIL;
    }
    printf(" done\n");
    printf("%s: model size = %8.2f MB / num tensors = %d\n", loader, summary.total_bytes / 1024.0 / 1024.0,
           summary.n_tensors);
    offload_layers(loader, model.layers, gpu_layers,
                   {&mpt_layer::ffn_up_proj_weight, &mpt_layer::ffn_down_proj_weight, &mpt_layer::attn_wqkv_weight,
                    &mpt_layer::attn_out_proj_weight});
    return MODEL_LOAD_SUCCESS;
}
