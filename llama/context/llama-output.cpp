// The output buffer of a context: reserving rows for the logits and
// embeddings of a batch, waiting for the last decode, and the getters.

#include "llama-decode.h"

#include "ggml-cuda.h"

#include <cinttypes>
#include <stdexcept>

namespace LLAMA_NS {

// Keeps one buffer that holds the logits rows followed by the embedding rows, and hands out
// pointers into it. llama_output_reserve takes its sizes from llama_output_capacity, sets the two
// base pointers and resets output_ids, the map from batch position to output row, so that map must
// be filled again before a row can be found by position. The getters first call llama_synchronize,
// which waits for the scheduler and books the elapsed time; the _ith getters then turn an index
// into a row. Pointers obtained earlier dangle once a reserve replaces the buffer.
llama_output_sizes llama_output_capacity(const llama_context & lctx, size_t n_outputs) {
    const llama_cparams & cparams = lctx.cparams;
    const llama_hparams & hparams = lctx.model.hparams;

    // At least one row per possible sequence is kept: n_outputs 1 with n_seq_max 4 gives 4 rows.
    const size_t n_outputs_max = std::max(n_outputs, (size_t) cparams.n_seq_max);

    const int64_t n_vocab = hparams.n_vocab;
    const int64_t n_embd  = hparams.n_embd;

    const bool has_logits = cparams.causal_attn;
    // This tests the model's own causal_attn, while the logits test above uses the context's
    // setting, so the two can differ. A non-causal model with pooling gets no rows here.
    const bool has_embd   = cparams.embeddings && (hparams.causal_attn || cparams.pooling_type == LLAMA_POOLING_TYPE_NONE);

    // Sizes count floats, not bytes: 4 rows of a 32000-entry vocabulary give 128000.
    return {n_outputs_max, has_logits, has_embd, has_logits ? n_vocab * n_outputs_max : 0,
            has_embd ? n_embd * n_outputs_max : 0};
}

size_t llama_output_reserve(llama_context & lctx, size_t n_outputs) {
    const llama_output_sizes sizes = llama_output_capacity(lctx, n_outputs);
    const size_t n_outputs_max     = sizes.n_rows;
    const size_t logits_size       = sizes.logits_size;
    const size_t embd_size         = sizes.embd_size;
    const bool has_logits          = sizes.has_logits;
    const bool has_embd            = sizes.has_embd;

    if (lctx.output_ids.empty()) {
        lctx.output_ids.resize(lctx.cparams.n_batch);
    }

    const size_t prev_size = lctx.buf_output ? ggml_backend_buffer_get_size(lctx.buf_output) : 0;
    const size_t new_size  = (logits_size + embd_size) * sizeof(float);

    // The buffer only grows; a smaller request reuses it. The old one is freed before the new one
    // is requested, and the pointers are cleared so that a failed allocation leaves null rather
    // than stale addresses.
    if (lctx.buf_output == nullptr || prev_size < new_size) {
        if (lctx.buf_output) {
            ggml_backend_buffer_free(lctx.buf_output);
            lctx.buf_output = nullptr;
            lctx.logits     = nullptr;
            lctx.embd       = nullptr;
        }
        ggml_backend_buffer_type_t buft = ggml_backend_cuda_host_buffer_type();
        if (buft == nullptr) {
            buft = ggml_backend_cpu_buffer_type();
        }
        lctx.buf_output = ggml_backend_buft_alloc_buffer(buft, new_size);
        if (lctx.buf_output == nullptr) {
            llama_log_error("%s: failed to allocate output buffer of size %.2f MiB\n", __func__,
                            (double) new_size / (1024.0 * 1024.0));
            return 0;
        }
    }

    float * output_base = (float *) ggml_backend_buffer_get_base(lctx.buf_output);

    // Set again even when the buffer is reused, because the embeddings start where the logits end,
    // and that point moves with the row count.
    lctx.logits      = has_logits ? output_base : nullptr;
    lctx.embd        = has_embd ? output_base + logits_size : nullptr;
    lctx.logits_size = logits_size;
    lctx.embd_size   = embd_size;
    lctx.output_size = n_outputs_max;

    // -1 marks a position without output, which output_row reports as a missing logits flag.
    std::fill(lctx.output_ids.begin(), lctx.output_ids.end(), -1);
    ggml_backend_buffer_clear(lctx.buf_output, 0);
    lctx.n_outputs = 0;
    return n_outputs_max;
}

namespace {

// The output row of batch position i; a text saying why there is none.
int32_t output_row(llama_context & ctx, int32_t i, const char ** reason, char * buf, size_t buf_size) {
    int32_t j = -1;
    if (i < 0) {
        // Negative indices count back over the output rows, not over batch positions: with 3
        // outputs, -1 is row 2, -3 is row 0 and -4 is refused.
        j = ctx.n_outputs + i;
        if (j < 0) {
            snprintf(buf, buf_size, "negative index out of range [0, %d)", ctx.n_outputs);
            *reason = buf;
            return -1;
        }
    } else if ((size_t) i >= ctx.output_ids.size()) {
        snprintf(buf, buf_size, "out of range [0, %lu)", (unsigned long) ctx.output_ids.size());
        *reason = buf;
        return -1;
    } else {
        j = ctx.output_ids[i];
    }
    if (j < 0) {
        snprintf(buf, buf_size, "batch.logits[%d] != true", i);
        *reason = buf;
        return -1;
    }
    // Rows from n_outputs up to output_size are reserved but hold no result, so a map entry
    // pointing there is refused.
    if (j >= ctx.n_outputs) {
        snprintf(buf, buf_size, "corrupt output buffer (j=%d, n_outputs=%d)", j, ctx.n_outputs);
        *reason = buf;
        return -1;
    }
    return j;
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

void llama_synchronize(struct llama_context * ctx) {
    if (ctx->sched != nullptr) {
        ggml_backend_sched_synchronize(ctx->sched);
    }

    // book the tokens queued since the last wait: one is generation, more are
    // a prompt
    if (ctx->n_queued_tokens == 1) {
        ctx->t_eval_us += ggml_time_us() - ctx->t_compute_start_us;
        ctx->n_eval++;
    } else if (ctx->n_queued_tokens > 1) {
        ctx->t_p_eval_us += ggml_time_us() - ctx->t_compute_start_us;
        ctx->n_p_eval += (int32_t) ctx->n_queued_tokens;
    }
    // Load time runs from the context's start to the end of the first wait that had tokens queued,
    // so it includes that first evaluation.
    if (ctx->n_queued_tokens > 0 && !ctx->has_evaluated_once) {
        ctx->t_load_us          = ggml_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    // Clearing the count makes a repeated call book nothing, which lets every getter synchronize
    // freely.
    ctx->n_queued_tokens    = 0;
    ctx->t_compute_start_us = 0;
}

float * llama_get_logits(struct llama_context * ctx) {
    llama_synchronize(ctx);
    return ctx->logits;
}

namespace {

// Row i of the logits or embeddings, or null after a message naming why.
float * output_row_ptr(struct llama_context * ctx, int32_t i, float * base, int64_t width, const char * fn,
                       const char * what, const char * no_output) {
    llama_synchronize(ctx);
    const char * reason = no_output;
    char buf[128];
    // A null base skips the lookup, so the reason stays the caller's no_output text.
    const int32_t j = base == nullptr ? -1 : output_row(*ctx, i, &reason, buf, sizeof(buf));
    if (j < 0) {
        llama_log_error("%s: invalid %s id %d, reason: %s\n", fn, what, i, reason);
        return nullptr;
    }
    return base + (size_t) j * width;
}

} // namespace

float * llama_get_logits_ith(struct llama_context * ctx, int32_t i) {
    return output_row_ptr(ctx, i, ctx->logits, ctx->model.hparams.n_vocab, __func__, "logits", "no logits");
}

float * llama_get_embeddings(struct llama_context * ctx) {
    llama_synchronize(ctx);
    return ctx->embd;
}

float * llama_get_embeddings_ith(struct llama_context * ctx, int32_t i) {
    return output_row_ptr(ctx, i, ctx->embd, ctx->model.hparams.n_embd, __func__, "embeddings", "no embeddings");
}

// An unknown sequence gives null without a log message. The result points into the vector held by
// embd_seq, not into the output buffer.
float * llama_get_embeddings_seq(struct llama_context * ctx, llama_seq_id seq_id) {
    llama_synchronize(ctx);
    auto it = ctx->embd_seq.find(seq_id);
    if (it == ctx->embd_seq.end()) {
        return nullptr;
    }
    return it->second.data();
}
