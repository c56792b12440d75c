// The third generation's exported samplers: the shared sampler bodies with
// the third generation's rules, the context's counters, the v3 clock and
// the context's random engine, failures through the log; and its
// classifier-free guidance.

#include "llama-legacy-sampler-entries.h"
#include "llama-legacy-sampling.h"
#include "llama-v3-log.h"
#include "llama-v3-model.h"
#include "llama.h"

#include <ctime>
#include <vector>

using namespace legacy_llama;
namespace sampler = llama_sampler;
using rules = v3_sampler_rules;

namespace {

// Binds the shared entries template to this generation: its context type, clock, failure handler
// and model lookup. The exported functions below reach the sampler bodies through the entries
// alias.
struct v3_samplers {
    using context = llama_v3_context;
    using rules   = v3_sampler_rules;
    static int64_t now_us() { return ggml_v3_time_us(); }
    static auto    failure(const char * fn) { return llama_v3_failure(fn); }
    static const llama_v3_model * model_of(const llama_v3_context * ctx) { return ctx->model; }
};

using entries = sampler_entries<v3_samplers>;

// The current runtime's clock, for the records of the current runtime.
sampler::clock unbooked() {
    // The sampler functions at the end of the file receive no v3 context, so there is none to
    // charge time to; only the time function is set, and the two pointers stay null.
    return { nullptr, nullptr, [] { return (int64_t) ggml_time_us(); } };
}

// Classifier-free guidance over a list of all n_vocab ids in id order and
// the guidance context's logits (changed in place). A list of another
// length, or fewer guidance logits, changes nothing.
void guide(const sampler::clock & clk, llama_v3_token_data_array * c, size_t n_vocab,
           std::vector<float> & guidance_logits, float scale) {
    // The length must match exactly: a list already cut to 40 of 32000 candidates is left alone.
    // Guidance logits may be longer than the vocabulary, but an empty vector stops here.
    if (c == nullptr || c->size != n_vocab || guidance_logits.size() < n_vocab || n_vocab == 0) {
        return;
    }
    // Started after the checks, so a call that changes nothing charges no time.
    const int64_t      t0 = clk.start();
    std::vector<float> base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        // Gathers the logits into a plain float array, the form blend_guidance takes. Entries pair
        // with the guidance logits by index and the ids are not compared, so a list sorted by
        // probability would mix up tokens.
        base[i] = c->data[i].logit;
    }
    sampler::blend_guidance(base.data(), guidance_logits.data(), n_vocab, scale);
    for (size_t i = 0; i < n_vocab; ++i) {
        // Only the logits are written back; ids and order stay as they were.
        c->data[i].logit = base[i];
    }
    clk.charge(t0);
}

} // namespace

extern "C" {

void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed) {
    if (!entries::has_context(ctx, __func__)) {
        return;
    }
    // This value is what -1 becomes as a uint32_t, and it asks for a seed from the clock. time
    // usually counts whole seconds, so two such calls within one second can start the same
    // sequence.
    if (seed == 0xFFFFFFFFu) {
        seed = (uint32_t) time(nullptr);
    }
    // Restarts the context's engine, so the same seed repeats the same random numbers.
    ctx->rng.seed(seed);
}

void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    entries::softmax(ctx, candidates);
}

void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int32_t k,
                           size_t min_keep) {
    entries::top_k(ctx, candidates, k, min_keep);
}

void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                           size_t min_keep) {
    entries::top_p(ctx, candidates, p, min_keep);
}

void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float z,
                               size_t min_keep) {
    // The name is passed from here because __func__ inside the shared template would name the
    // template's function, not this export.
    entries::tail_free(__func__, ctx, candidates, z, min_keep);
}

void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                             size_t min_keep) {
    entries::typical(__func__, ctx, candidates, p, min_keep);
}

void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float temp) {
    entries::temperature(ctx, candidates, temp);
}

void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                        const llama_v3_token * last_tokens, size_t last_tokens_size,
                                        float penalty) {
    entries::repetition_penalty(ctx, candidates, last_tokens, last_tokens_size, penalty);
}

void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                      llama_v3_token_data_array * candidates,
                                                      const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    entries::frequency_and_presence(__func__, ctx, candidates, last_tokens, last_tokens_size, alpha_frequency,
                                    alpha_presence);
}

void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              struct llama_v3_context * guidance, float scale) {
    // Taken outside the lambda, where __func__ would name the lambda's call operator instead.
    const char * const export_name = __func__;
    // The body runs under the guard because guide allocates a vector, and that can throw.
    ggml_guard(llama_v3_failure(export_name), [&] {
        if (!entries::has_context(ctx, export_name) || !entries::has_context(guidance, export_name) ||
            ctx->model == nullptr) {
            return;
        }
        // The vocabulary size and the time charged belong to ctx; guidance supplies only its
        // logits. Those are changed in place, so a repeated call without a new evaluation of
        // guidance would start from altered values.
        guide(entries::clock_of(ctx), candidates, ctx->model->hparams.n_vocab, guidance->logits, scale);
    });
}

llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    return entries::greedy(ctx, candidates);
}

llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates) {
    return entries::token(__func__, ctx, candidates);
}

llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float tau, float eta, int32_t m, float * mu) {
    // mu carries the algorithm's running state between calls, so a caller keeps one float per
    // generated sequence and passes it back each time.
    return entries::mirostat(__func__, ctx, candidates, tau, eta, m, mu);
}

llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                 llama_v3_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    return entries::mirostat_v2(__func__, ctx, candidates, tau, eta, mu);
}

}

// Placed outside the extern "C" block, as it takes a C++ random engine by reference. It applies
// this generation's rules to the current runtime's candidate list, and with no context to ask, the
// caller supplies the vocabulary size.
int32_t llama_v3_sample_records_mirostat(std::mt19937 & rng, size_t n_vocab, llama_token_data_array * candidates,
                                         float tau, float eta, int32_t m, float * mu) {
    // The fallback of -1 is not a valid token id, so a caller can tell failure from a sample. The
    // cast makes it the same type as the function's result.
    return ggml_guard((int32_t) -1, llama_v3_failure(__func__), [&] {
        return sampler::mirostat<rules>(unbooked(), rng, n_vocab, candidates, tau, eta, m, mu);
    });
}

// This variant takes neither m nor a vocabulary size; otherwise it works like the function above,
// including the -1 on failure.
int32_t llama_v3_sample_records_mirostat_v2(std::mt19937 & rng, llama_token_data_array * candidates, float tau,
                                            float eta, float * mu) {
    return ggml_guard((int32_t) -1, llama_v3_failure(__func__), [&] {
        return sampler::mirostat_v2<rules>(unbooked(), rng, candidates, tau, eta, mu);
    });
}
