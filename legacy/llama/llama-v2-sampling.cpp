// The second generation's exported samplers: the shared sampler bodies with
// the second generation's rules, the context's counters, the v2 clock and
// the context's random engine, failures printed on standard error.

#include "ggml-guard.h"
#include "llama-legacy-sampler-entries.h"
#include "llama-legacy-sampling.h"
#include "llama-v2-model.h"

#include <ctime>

using namespace legacy_llama;

namespace {

// Binds the shared sampler templates to this generation: sampler_entries takes its context type,
// rules, clock, failure reporting and model access from this struct, and the exported C functions
// forward to the resulting entries. The candidate list belongs to the caller, while the random
// engine sits in the context and carries over from one call to the next. Seeding is the one
// operation written out here.
struct v2_samplers {
    using context = llama_v2_context;
    using rules   = v2_sampler_rules;
    // Microseconds, the unit of the context's time counters.
    static int64_t now_us() { return ggml_v2_time_us(); }
    static auto    failure(const char * fn) { return ggml_guard_to_stderr(fn); }
    // Points into the context, so the result lives no longer than ctx, which must not be null.
    static const llama_v2_model * model_of(const llama_v2_context * ctx) { return &ctx->model; }
};

using entries = sampler_entries<v2_samplers>;

} // namespace

extern "C" {

void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed) {
    // A null context ends the call here, before the engine is touched.
    if (!entries::has_context(ctx, __func__)) {
        return;
    }
    // The same rule as at context creation: a negative seed means the clock. time counts whole
    // seconds, so two such calls within one second give the same sequence.
    if (seed < 0) {
        seed = (int) time(nullptr);
    }
    // Restarts the engine, so a repeated seed repeats the draws that follow.
    ctx->rng.seed((uint32_t) seed);
}

void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    entries::softmax(ctx, candidates);
}

void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                           size_t min_keep) {
    entries::top_k(ctx, candidates, k, min_keep);
}

void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                           size_t min_keep) {
    entries::top_p(ctx, candidates, p, min_keep);
}

void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float z,
                               size_t min_keep) {
    // __func__ is taken here because inside the template it would give the template's own function
    // name instead of the exported one.
    entries::tail_free(__func__, ctx, candidates, z, min_keep);
}

void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                             size_t min_keep) {
    entries::typical(__func__, ctx, candidates, p, min_keep);
}

void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float temp) {
    entries::temperature(ctx, candidates, temp);
}

void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        const llama_v2_token * last_tokens, size_t last_tokens_size,
                                        float penalty) {
    // last_tokens must point to at least last_tokens_size entries.
    entries::repetition_penalty(ctx, candidates, last_tokens, last_tokens_size, penalty);
}

void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                      llama_v2_token_data_array * candidates,
                                                      const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    entries::frequency_and_presence(__func__, ctx, candidates, last_tokens, last_tokens_size, alpha_frequency,
                                    alpha_presence);
}

llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    return entries::greedy(ctx, candidates);
}

llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    return entries::token(__func__, ctx, candidates);
}

llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    // mu is the caller's running state, passed by pointer so that it can be updated; keep one per
    // generated sequence and hand it back on each call.
    return entries::mirostat(__func__, ctx, candidates, tau, eta, m, mu);
}

llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                 llama_v2_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    // This variant has no m parameter; mu is handled as in the first one.
    return entries::mirostat_v2(__func__, ctx, candidates, tau, eta, mu);
}

}
