// The second generation's state blobs and session files: its context seen
// as the shared state layout (the cache n_embd wide), with its eight-field
// hyperparameter record; reports go to standard error.

#include "llama-legacy-state.h"
#include "llama-v2-model.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace legacy_llama;

// Each entry point turns null arguments away, then has view_of gather pointers to the context's
// live fields and passes that view to the shared state and session routines, which do the actual
// reading and writing. Copying out and saving read through the view, while restoring and loading
// write through it into the same context. The copy, restore, load and save calls catch what those
// routines throw, print it and return 0 or false.
static_assert(sizeof(llama_v2_hparams) == 32, "the session record holds the eight u32 fields");

namespace {

// The view borrows from the context and must not outlive it. Without both cache tensors, the cache
// size, data pointers and element size are zero or null, though the fill count is still linked.
state_view view_of(llama_v2_context * ctx) {
    const llama_v2_hparams & hp = ctx->model.hparams;
    llama_v2_kv_cache & kv     = ctx->model.kv_self;
    const bool has_cache       = kv.k != nullptr && kv.v != nullptr;
    return {
        &ctx->rng,
        &ctx->logits,
        &ctx->embedding,
        has_cache ? kv.buf.size : 0,
        has_cache ? (uint8_t *) kv.k->data : nullptr,
        has_cache ? (uint8_t *) kv.v->data : nullptr,
        has_cache ? ggml_v2_element_size(kv.k) : 0,
        hp.n_embd,
        hp.n_layer,
        hp.n_ctx,
        &kv.n,
    };
}

session_model session_model_of(const llama_v2_context * ctx) { return session_model_from(ctx->model.hparams); }

// Appends to the caller's memory, which holds at least the state size.
struct memory_sink {
    uint8_t * ptr;
    size_t    written = 0;
    void write(const void * src, size_t n) {
        // An empty vector may hand over a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n > 0) {
            memcpy(ptr + written, src, n);
        }
        // Writes of 4 and then 8 bytes land at offsets 0 and 4 and leave this at 12.
        written += n;
    }
};

} // namespace

extern "C" {

size_t llama_v2_get_state_size(const struct llama_v2_context * ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    // The cast is needed because view_of also serves restoring, which writes through the view.
    return state_size_bound(view_of(const_cast<llama_v2_context *>(ctx)));
}

size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst) {
    if (ctx == nullptr || dst == nullptr) {
        return 0;
    }
    try {
        memory_sink out{ dst };
        write_state(view_of(ctx), out);
        // The caller sizes dst by the bound, so the count may fall short of it but not pass it.
        LLAMA_LEGACY_ASSERT(generation::v2, out.written <= llama_v2_get_state_size(ctx));
        return out.written;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        return 0;
    }
}

size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src) {
    if (ctx == nullptr || src == nullptr) {
        return 0;
    }
    try {
        const state_view s = view_of(ctx);
        std::string      why;
        // The caller gives no length for src, so this context's own size bound is passed as the
        // limit.
        const size_t     n = read_state(s, src, state_size_bound(s), &why);
        if (n == 0) {
            fprintf(stderr, "%s: %s\n", __func__, why.c_str());
        }
        return n;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        return 0;
    }
}

bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session, llama_v2_token * tokens_out,
                                size_t n_token_capacity, size_t * n_token_count_out) {
    // A null tokens_out is accepted only with a capacity of 0.
    if (ctx == nullptr || path_session == nullptr || n_token_count_out == nullptr ||
        (tokens_out == nullptr && n_token_capacity > 0)) {
        return false;
    }
    try {
        session_refusal why;
        if (!read_session_file(path_session, generation::v2, __func__, session_model_of(ctx), view_of(ctx), tokens_out,
                               n_token_capacity, n_token_count_out, &why)) {
            // The text goes through "%s" so that a percent sign in it, say from a path, is not
            // read as a format.
            fprintf(stderr, "%s", why.text.c_str());
            return false;
        }
        return true;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
    } catch (const std::string & e) {
        // A thrown std::string does not match the handler above and needs its own to have its text
        // printed.
        fprintf(stderr, "%s: %s\n", __func__, e.c_str());
    } catch (...) {
        fprintf(stderr, "%s: failed\n", __func__);
    }
    return false;
}

bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                const llama_v2_token * tokens, size_t n_token_count) {
    if (ctx == nullptr || path_session == nullptr || (tokens == nullptr && n_token_count > 0)) {
        return false;
    }
    try {
        // No result is checked here; failure is expected as an exception, so reaching the next
        // line counts as success.
        write_session_file(path_session, generation::v2, session_model_of(ctx), view_of(ctx), tokens, n_token_count);
        return true;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s: %s\n", __func__, e.what());
    } catch (...) {
        fprintf(stderr, "%s: failed\n", __func__);
    }
    return false;
}

}
