// The second generation's exported samplers: the shared sampler arithmetic
// with the second generation's rules, the context's counters, the v2 clock
// and the context's random engine.

#include "ggml-guard.h"
#include "llama-legacy-sampling.h"
#include "llama-v2-model.h"

#include <cstdio>
#include <ctime>

using namespace legacy_llama;
namespace sampler = llama_sampler;
using rules = v2_sampler_rules;

namespace {

sampler::clock clock_of(llama_v2_context * ctx) {
    if (ctx == nullptr) {
        return { nullptr, nullptr, ggml_v2_time_us };
    }
    return { &ctx->sample_time_us, &ctx->n_sample, ggml_v2_time_us };
}

bool has_context(const llama_v2_context * ctx, const char * fn) {
    if (ctx == nullptr) {
        fprintf(stderr, "%s: needs a context\n", fn);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed) {
    if (!has_context(ctx, __func__)) {
        return;
    }
    if (seed < 0) {
        seed = (int) time(nullptr);
    }
    ctx->rng.seed((uint32_t) seed);
}

void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    sampler::softmax<rules>(clock_of(ctx), candidates);
}

void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                           size_t min_keep) {
    sampler::top_k<rules>(clock_of(ctx), candidates, k, min_keep);
}

void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                           size_t min_keep) {
    sampler::top_p<rules>(clock_of(ctx), candidates, p, min_keep);
}

void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float z,
                               size_t min_keep) {
    ggml_guard(ggml_guard_to_stderr(__func__), [&] {
        sampler::tail_free<rules>(clock_of(ctx), candidates, z, min_keep);
    });
}

void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                             size_t min_keep) {
    ggml_guard(ggml_guard_to_stderr(__func__), [&] {
        sampler::typical<rules>(clock_of(ctx), candidates, p, min_keep);
    });
}

void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float temp) {
    sampler::temperature(clock_of(ctx), candidates, temp);
}

void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        const llama_v2_token * last_tokens, size_t last_tokens_size,
                                        float penalty) {
    sampler::penalties(clock_of(ctx), candidates, last_tokens, last_tokens_size, penalty, 0.0f, 0.0f);
}

void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                      llama_v2_token_data_array * candidates,
                                                      const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    ggml_guard(ggml_guard_to_stderr(__func__), [&] {
        sampler::penalties(clock_of(ctx), candidates, last_tokens, last_tokens_size, 1.0f, alpha_frequency,
                           alpha_presence);
    });
}

llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    return sampler::greedy<rules>(clock_of(ctx), candidates);
}

llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    const char * const export_name = __func__;
    return ggml_guard((llama_v2_token) -1, ggml_guard_to_stderr(export_name), [&]() -> llama_v2_token {
        if (!has_context(ctx, export_name)) {
            return -1;
        }
        return sampler::token<rules>(clock_of(ctx), ctx->rng, candidates);
    });
}

llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    const char * const export_name = __func__;
    return ggml_guard((llama_v2_token) -1, ggml_guard_to_stderr(export_name), [&]() -> llama_v2_token {
        if (!has_context(ctx, export_name)) {
            return -1;
        }
        return sampler::mirostat<rules>(clock_of(ctx), ctx->rng, ctx->model.hparams.n_vocab, candidates, tau, eta, m, mu);
    });
}

llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                 llama_v2_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    const char * const export_name = __func__;
    return ggml_guard((llama_v2_token) -1, ggml_guard_to_stderr(export_name), [&]() -> llama_v2_token {
        if (!has_context(ctx, export_name)) {
            return -1;
        }
        return sampler::mirostat_v2<rules>(clock_of(ctx), ctx->rng, candidates, tau, eta, mu);
    });
}

}
