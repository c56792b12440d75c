// The third generation's state blobs and session files: its context seen
// as the shared state layout, with its hyperparameter record and log.

#include "llama-legacy-state.h"
#include "llama-v3-gpu.h"
#include "llama-v3-log.h"
#include "llama-v3-model.h"
#include "llama-v3-state-writers.h"

#include <cstring>
#include <exception>
#include <vector>

using namespace legacy_llama;

static_assert(sizeof(llama_v3_hparams) == 52, "the session record holds the thirteen 4-byte fields");

namespace {

// The cache tensors as the state layout reads and writes them. A tensor the
// offload holds on the GPU is evaluated there, so its bytes are staged
// through host memory: taken from the device before a blob is written or
// read into, and put back on the device only once a blob is accepted.
struct cache_stage {
    std::vector<uint8_t> k, v; // the staged device bytes; empty for a host tensor

    // Stages the device-held tensors of the context's cache.
    explicit cache_stage(const llama_v3_kv_cache & kv) {
        stage(kv.k, &k);
        stage(kv.v, &v);
    }

    uint8_t * k_bytes(const llama_v3_kv_cache & kv) { return k.empty() ? (uint8_t *) kv.k->data : k.data(); }
    uint8_t * v_bytes(const llama_v3_kv_cache & kv) { return v.empty() ? (uint8_t *) kv.v->data : v.data(); }

    // After an accepted blob: the restored bytes onto the device, and into
    // the host copy, which then matches it.
    void commit(const llama_v3_kv_cache & kv) {
        put_back(kv.k, k);
        put_back(kv.v, v);
    }

  private:
    static void stage(const ggml_v3_tensor * t, std::vector<uint8_t> * bytes) {
        if (t != nullptr && llama_v3_gpu_holds(t)) {
            bytes->resize(ggml_v3_nbytes(t));
            llama_v3_gpu_download(t, bytes->data());
        }
    }
    static void put_back(ggml_v3_tensor * t, const std::vector<uint8_t> & bytes) {
        if (!bytes.empty()) {
            memcpy(t->data, bytes.data(), bytes.size());
            llama_v3_gpu_copy_to_device(t);
        }
    }
};

// The context's state; the cache's bytes through `stage` when given (the
// sizes alone need none).
state_view view_of(llama_v3_context * ctx, cache_stage * stage) {
    const llama_v3_hparams & hp = ctx->model->hparams;
    llama_v3_kv_cache & kv     = ctx->kv_self;
    const bool has_cache       = kv.k != nullptr && kv.v != nullptr;
    return {
        &ctx->rng,
        &ctx->logits,
        &ctx->embedding,
        has_cache ? kv.buf.size : 0,
        has_cache && stage != nullptr ? stage->k_bytes(kv) : nullptr,
        has_cache && stage != nullptr ? stage->v_bytes(kv) : nullptr,
        has_cache ? ggml_v3_element_size(kv.k) : 0,
        hp.n_embd / (hp.n_head / hp.n_head_kv),
        hp.n_layer,
        hp.n_ctx,
        &kv.n,
    };
}

session_model session_model_of(const llama_v3_context * ctx) { return session_model_from(ctx->model->hparams); }

bool usable(const llama_v3_context * ctx, const char * fn) {
    if (ctx == nullptr || ctx->model == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: needs a context\n", fn);
        return false;
    }
    return true;
}

} // namespace

namespace legacy_llama {

size_t llama_v3_copy_state_data_internal(llama_v3_context * ctx, llama_v3_data_context * data_ctx) {
    cache_stage stage(ctx->kv_self);
    write_state(view_of(ctx, &stage), *data_ctx);
    return data_ctx->get_size_written();
}

} // namespace legacy_llama

extern "C" {

size_t llama_v3_get_state_size(const struct llama_v3_context * ctx) {
    if (!usable(ctx, __func__)) {
        return 0;
    }
    return state_size_bound(view_of(const_cast<llama_v3_context *>(ctx), nullptr));
}

size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst) {
    if (!usable(ctx, __func__) || dst == nullptr) {
        return 0;
    }
    try {
        llama_v3_data_buffer_context out(dst);
        const size_t written = llama_v3_copy_state_data_internal(ctx, &out);
        LLAMA_LEGACY_ASSERT(generation::v3, written <= llama_v3_get_state_size(ctx));
        return written;
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, e.what());
        return 0;
    }
}

size_t llama_v3_set_state_data(struct llama_v3_context * ctx, const uint8_t * src) {
    if (!usable(ctx, __func__) || src == nullptr) {
        return 0;
    }
    try {
        // the blob carries no length: it is bounded by the largest the
        // context can take, and every field by the context itself
        cache_stage      stage(ctx->kv_self);
        const state_view s = view_of(ctx, &stage);
        std::string      why;
        const size_t     n = read_state(s, src, state_size_bound(s), &why);
        if (n == 0) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, why.c_str());
            return 0;
        }
        stage.commit(ctx->kv_self);
        return n;
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, e.what());
        return 0;
    }
}

bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session, llama_v3_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    if (!usable(ctx, __func__) || path_session == nullptr || n_token_count_out == nullptr ||
        (tokens_out == nullptr && n_token_capacity > 0)) {
        return false;
    }
    try {
        session_refusal why;
        cache_stage     stage(ctx->kv_self);
        if (!read_session_file(path_session, generation::v3, "llama_v3_load_session_file_internal",
                               session_model_of(ctx), view_of(ctx, &stage), tokens_out, n_token_capacity,
                               n_token_count_out, &why)) {
            llama_v3_log(why.hparams_mismatch ? LLAMA_V3_LOG_LEVEL_INFO : LLAMA_V3_LOG_LEVEL_ERROR, "%s",
                         why.text.c_str());
            return false;
        }
        stage.commit(ctx->kv_self);
        return true;
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "error loading session file: %s\n", e.what());
        return false;
    }
}

bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                const llama_v3_token * tokens, size_t n_token_count) {
    if (!usable(ctx, __func__) || path_session == nullptr || (tokens == nullptr && n_token_count > 0)) {
        return false;
    }
    try {
        cache_stage stage(ctx->kv_self);
        write_session_file(path_session, generation::v3, session_model_of(ctx), view_of(ctx, &stage), tokens,
                           n_token_count);
        return true;
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "error saving session file: %s\n", e.what());
        return false;
    }
}

}
