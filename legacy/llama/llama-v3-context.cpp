// Third-generation contexts: the key/value cache, the output arrays and the
// compute and scratch memory each evaluation builds its graph in.

#include "llama-v3-model.h"

#include "llama-v3-gpu.h"
#include "llama-v3-log.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>

using namespace legacy_llama;

namespace {

// The cache of n_ctx positions of every layer; false when its context
// cannot be made.
bool kv_cache_init(const llama_v3_hparams & hparams, llama_v3_kv_cache & cache, ggml_v3_type wtype, int n_ctx) {
    const uint32_t n_embd_gqa = hparams.n_embd / (hparams.n_head / hparams.n_head_kv);
    const int64_t  n_mem      = (int64_t) hparams.n_layer * n_ctx;
    const int64_t  n_elements = (int64_t) n_embd_gqa * n_mem;
    cache.buf.resize(2u * n_elements * ggml_v3_type_size(wtype) + 2u * 1024 * 1024);
    cache.n   = 0;
    cache.ctx = ggml_v3_init({ cache.buf.size, cache.buf.addr, false });
    if (cache.ctx == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }
    cache.k = ggml_v3_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_v3_new_tensor_1d(cache.ctx, wtype, n_elements);
    if (cache.k == nullptr || cache.v == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }
    ggml_v3_set_name(cache.k, "cache_k");
    ggml_v3_set_name(cache.v, "cache_v");
    return true;
}

// The cache tensors on the GPU by the thresholds of the load's report: v
// past n_layer + 1 layers, k past n_layer + 2. The evaluation places the
// nodes that touch them by the model's request, so the smaller of the two
// requests decides; with the low VRAM option the cache stays on the CPU, as
// the load reported.
void kv_cache_place(const llama_v3_model & model, llama_v3_kv_cache & cache, const llama_v3_context_params & params) {
    if (params.low_vram) {
        return;
    }
    const int n_layer      = (int) model.hparams.n_layer;
    const int n_gpu_layers = std::min(params.n_gpu_layers, model.n_gpu_layers);
    if (n_gpu_layers > n_layer + 1) {
        llama_v3_gpu_assign_buffers_no_scratch(cache.v);
    }
    if (n_gpu_layers > n_layer + 2) {
        llama_v3_gpu_assign_buffers_no_scratch(cache.k);
    }
}

// The context, or null with the reason logged under fn; what it allocated
// is freed when it throws.
llama_v3_context * new_context(llama_v3_model * model, const llama_v3_context_params & params, const char * fn) {
    std::unique_ptr<llama_v3_context> owner(new llama_v3_context);
    llama_v3_context * ctx = owner.get();
    ctx->model         = model;
    ctx->load_time_us  = model->load_time_us;
    ctx->load_start_us = model->load_start_us;
    ctx->rng           = std::mt19937(params.seed == 0xFFFFFFFFu ? (uint32_t) time(nullptr) : params.seed);
    const int mul      = get_blas_batch_mul3(params.n_batch);
    ctx->all_logits    = params.all_logits;
    if (params.vocab_only) {
        return owner.release();
    }
    // a model loaded for its vocabulary has no weights to evaluate
    if (model->ctx == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: the model has no weights\n", fn);
        return nullptr;
    }
    const llama_v3_hparams & hparams = model->hparams;
    const ggml_v3_type memory_type = params.kv_f16 ? GGML_V3_TYPE_F16 : GGML_V3_TYPE_F32;
    if (!kv_cache_init(hparams, ctx->kv_self, memory_type, (int) hparams.n_ctx)) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: kv_cache_init() failed for self-attention cache\n", fn);
        return nullptr;
    }
    kv_cache_place(*model, ctx->kv_self, params);
    const size_t memory_size = ggml_v3_nbytes(ctx->kv_self.k) + ggml_v3_nbytes(ctx->kv_self.v);
    llama_v3_log_info("%s: kv self size  = %7.2f MB\n", fn, memory_size / 1024.0 / 1024.0);
    ctx->logits.reserve(params.all_logits ? (size_t) hparams.n_vocab * hparams.n_ctx : hparams.n_vocab);
    if (params.embedding) {
        ctx->embedding.resize(hparams.n_embd);
    }
    ctx->compute_buf.resize(ggml_v3_graph_overhead() + mul * llama_v3_eval_size(model->type));
    ctx->scratch_bufs[0].resize(mul * llama_v3_scratch0_size(model->type, hparams.n_ctx));
    ctx->scratch_bufs[1].resize(mul * llama_v3_scratch1_size(model->type));
    return owner.release();
}

} // namespace

extern "C" {

struct llama_v3_context_params llama_v3_context_default_params(void) {
    llama_v3_context_params result = {
        /*.seed                        =*/0xFFFFFFFFu,
        /*.n_ctx                       =*/512,
        /*.n_batch                     =*/512,
        /*.n_gqa                       =*/1,
        /*.rms_norm_eps                =*/5e-6f,
        /*.n_gpu_layers                =*/0,
        /*.main_gpu                    =*/0,
        /*.tensor_split                =*/nullptr,
        /*.rope_freq_base              =*/10000.0f,
        /*.rope_freq_scale             =*/1.0f,
        /*.progress_callback           =*/nullptr,
        /*.progress_user_data          =*/nullptr,
        /*.low_vram                    =*/false,
        /*.mul_mat_q                   =*/false,
        /*.kv_f16                      =*/true,
        /*.all_logits                  =*/false,
        /*.vocab_only                  =*/false,
        /*.use_mmap                    =*/true,
        /*.use_mlock                   =*/false,
        /*.embedding                   =*/false,
    };
    return result;
}

struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                          struct llama_v3_context_params params) {
    if (model == nullptr) {
        return nullptr;
    }
    // nothing thrown (a buffer that cannot be had) leaves the library
    llama_v3_context * ctx = nullptr;
    try {
        ctx = new_context(model, params, __func__);
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, e.what());
        ctx = nullptr;
    }
    return ctx;
}

struct llama_v3_context * llama_v3_init_from_file(const char * path_model, struct llama_v3_context_params params) {
    llama_v3_model * model = llama_v3_load_model_from_file(path_model, params);
    if (model == nullptr) {
        return nullptr;
    }
    llama_v3_context * ctx = llama_v3_new_context_with_model(model, params);
    if (ctx == nullptr) {
        llama_v3_free_model(model);
        return nullptr;
    }
    ctx->owns_model = true;
    return ctx;
}

void llama_v3_free(struct llama_v3_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->owns_model) {
        llama_v3_free_model(ctx->model);
    }
    delete ctx;
}

}
