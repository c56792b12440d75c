// The third generation's exported samplers: the shared arithmetic with the
// context's counters, the v3 clock and the context's random engine.

#include "llama-legacy-sampling.h"
#include "llama-v3-log.h"
#include "llama-v3-model.h"

#include <ctime>

using namespace legacy_llama;

namespace {

// The clock carries pointers to the context's own counters, not copies, so the context has to
// outlive the sampling call. Without a context both pointers are null and just the time function
// is set.
sample_clock clock_of(llama_v3_context * ctx) {
    if (ctx == nullptr) {
        return { nullptr, nullptr, ggml_v3_time_us };
    }
    return { &ctx->sample_time_us, &ctx->n_sample, ggml_v3_time_us };
}

// Used by the calls that read the context themselves. The name is passed in so that the log shows
// the exported function and not this helper.
bool has_context(const llama_v3_context * ctx, const char * fn) {
    if (ctx == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: needs a context\n", fn);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed) {
    if (!has_context(ctx, __func__)) {
        return;
    }
    // The largest 32-bit value asks for a seed from the clock. It counts whole seconds, so two
    // contexts seeded this way within one second get the same random sequence.
    if (seed == 0xFFFFFFFFu) {
        seed = (uint32_t) time(nullptr);
    }
    ctx->rng.seed(seed);
}

void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    sample_softmax(clock_of(ctx), candidates);
}

void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int32_t k,
                           size_t min_keep) {
    sample_top_k(clock_of(ctx), candidates, k, min_keep);
}

void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                           size_t min_keep) {
    // The generation argument selects this generation's variant of the shared arithmetic; samplers
    // without it take no such choice.
    sample_top_p(generation::v3, clock_of(ctx), candidates, p, min_keep);
}

void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float z,
                               size_t min_keep) {
    // The guard keeps exceptions from crossing the C boundary. Here __func__ is evaluated as an
    // argument outside the lambda, so it needs no variable of its own.
    ggml_guard(llama_v3_failure(__func__), [&] {
        sample_tail_free(generation::v3, clock_of(ctx), candidates, z, min_keep);
    });
}

void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                             size_t min_keep) {
    ggml_guard(llama_v3_failure(__func__), [&] {
        sample_typical(generation::v3, clock_of(ctx), candidates, p, min_keep);
    });
}

void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float temp) {
    sample_temperature(clock_of(ctx), candidates, temp);
}

void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                        const llama_v3_token * last_tokens, size_t last_tokens_size,
                                        float penalty) {
    sample_repetition_penalty(clock_of(ctx), candidates, last_tokens, last_tokens_size, penalty);
}

void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                      llama_v3_token_data_array * candidates,
                                                      const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    ggml_guard(llama_v3_failure(__func__), [&] {
        sample_frequency_and_presence(clock_of(ctx), candidates, last_tokens, last_tokens_size, alpha_frequency,
                                      alpha_presence);
    });
}

void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              struct llama_v3_context * guidance, float scale) {
    // Kept in a variable because the lambda uses it too, where __func__ would give another name.
    const char * const export_name = __func__;
    ggml_guard(llama_v3_failure(export_name), [&] {
        // A missing context is logged, while a context without a model returns silently; in both
        // cases the candidates stay as they were.
        if (!has_context(ctx, export_name) || !has_context(guidance, export_name) || ctx->model == nullptr) {
            return;
        }
        // The vocabulary size comes from ctx's model but the logits from guidance, so the two
        // contexts have to agree on the vocabulary.
        sample_guidance(clock_of(ctx), candidates, ctx->model->hparams.n_vocab, guidance->logits, scale);
    });
}

llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    // Takes no random engine, which is why no context is required here, unlike in the sampling
    // calls below.
    return sample_token_greedy(clock_of(ctx), candidates);
}

llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    const char * const export_name = __func__;
    // The cast gives the fallback the same type as the lambda's result; -1 stands for failure, as
    // token ids start at 0.
    return ggml_guard((llama_v3_token) -1, llama_v3_failure(export_name), [&]() -> llama_v3_token {
        if (!has_context(ctx, export_name)) {
            return -1;
        }
        // Draws from the context's engine, so a run repeats only with the same seed and the same
        // sequence of draws before it.
        return sample_token(clock_of(ctx), ctx->rng, candidates);
    });
}

llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float tau, float eta, int32_t m, float * mu) {
    const char * const export_name = __func__;
    return ggml_guard((llama_v3_token) -1, llama_v3_failure(export_name), [&]() -> llama_v3_token {
        // The model is needed for its vocabulary size, which this first form of mirostat takes as
        // an input; the second form does without it and checks the context alone.
        if (!has_context(ctx, export_name) || ctx->model == nullptr) {
            return -1;
        }
        return sample_token_mirostat(clock_of(ctx), ctx->rng, ctx->model->hparams.n_vocab, candidates, tau, eta, m, mu);
    });
}

llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                 llama_v3_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    const char * const export_name = __func__;
    return ggml_guard((llama_v3_token) -1, llama_v3_failure(export_name), [&]() -> llama_v3_token {
        if (!has_context(ctx, export_name)) {
            return -1;
        }
        // mu is the caller's running value, handed over by pointer so that it can carry from one
        // token to the next; keep one for each generated sequence.
        return sample_token_mirostat_v2(generation::v3, clock_of(ctx), ctx->rng, candidates, tau, eta, mu);
    });
}

}
