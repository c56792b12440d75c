// The service's samplers: biases, the grammar filter, the runtime's mirostat
// (the older runtimes' arithmetic where no current context is loaded) or the
// requested chain of the runtime's filters and the service's own
// top-a, repetition penalty and temperature steps, and the draw.

#include "gpttype_samplers.h"

#include "gpttype_state.h"

#include "common.h"
#include "llama-v3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

// Empty unless debug mode is 1. Otherwise entry 0 is the token drawn last, which need not be the
// most probable one, and the alternatives follow.
std::vector<llama_token_data> top_picks;

namespace {

// Passed by pointer to both mirostat versions, which adjust it after a draw, so its value carries
// over from one token to the next.
float mirostat_mu;
std::once_flag mirostat_mu_once;

} // namespace

// Cuts candidates whose probability is below a times the square of the best one. With a = 0.2 and
// a best probability of 0.5 the threshold is 0.2 * 0.25 = 0.05, so 0.04 is dropped; with a best of
// 0.9 it rises to 0.162. A confident model is thus cut harder than an unsure one.
void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep) {
    if (a <= 0.0f || candidates->size <= 1) {
        return;
    }
    // Fills in the probabilities and sorts them in descending order. The loop below depends on
    // both: the first candidate under the threshold marks the end of the kept part.
    llama_sample_softmax(nullptr, candidates);
    const float maxprob   = candidates->data[0].p;
    const float threshold = a * maxprob * maxprob;
    size_t last_idx       = candidates->size;
    // Starting at 1 keeps the best candidate whatever the threshold is, so the list cannot become
    // empty.
    for (size_t i = 1; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;
}

void sample_rep_pen(int n_ctx, int rep_pen_range, float rep_pen, float presence_penalty,
                    llama_token_data_array * candidates_p) {
    // The window is the smallest of the tokens recorded, the requested range and the context size:
    // 300 recorded tokens, a range of 256 and a context of 2048 give 256. A range of 0 or less
    // switches the penalties off through the check below.
    const int64_t last_n = std::min<int64_t>(std::min<int64_t>((int64_t) recent_tokens.size(), rep_pen_range), n_ctx);
    if (last_n <= 0 || (rep_pen == 1.0f && presence_penalty == 0.0f)) {
        return;
    }
    const int32_t * last_tokens = recent_tokens.data() + recent_tokens.size() - last_n;
    for (size_t i = 0; i < candidates_p->size; ++i) {
        const llama_token id = candidates_p->data[i].id;
        // Membership is tested per candidate, so a token that occurs five times in the window is
        // penalized once, the same as one that occurs once.
        if (std::find(last_tokens, last_tokens + last_n, id) == last_tokens + last_n) {
            continue;
        }
        float & logit = candidates_p->data[i].logit;
        // The sign decides between multiplying and dividing, because dividing a negative logit by
        // a penalty above 1 would raise it. With rep_pen 1.25, 2.0 becomes 1.6 and -2.0 becomes
        // -2.5; the presence penalty is then subtracted from either.
        logit = (logit <= 0 ? logit * rep_pen : logit / rep_pen) - presence_penalty;
    }
    // The penalties may have changed the ranking. Clearing the flag makes the next step that needs
    // an order sort again instead of relying on the old one.
    candidates_p->sorted = false;
}

void sample_temperature(llama_token_data_array * candidates_p, float temp, float smoothing_factor) {
    // Zero and negative temperatures mean greedy choice. A tiny positive temperature stands in for
    // them, as the logits are divided by it, and the smoothing factor is not applied on this path.
    if (temp <= 0) {
        // greedy: one candidate left
        llama_sample_temp(nullptr, candidates_p, 0.00390625f, 0.0f);
        // With a single candidate left, the later draw has only one possible result, whatever the
        // generator yields.
        llama_sample_top_k(nullptr, candidates_p, 1, 1);
    } else {
        llama_sample_temp(nullptr, candidates_p, temp, smoothing_factor);
    }
}

namespace {

// Debug mode 1: the drawn candidate, then those of the first four that are
// not it.
void record_top_picks(const llama_token_data_array * candidates, size_t drawn) {
    // Cleared before the mode is checked, so that picks from an earlier debug run do not linger
    // once debugging is off.
    top_picks.clear();
    if (adapter_debug_mode != 1) {
        return;
    }
    top_picks.push_back(candidates->data[drawn]);
    // Drawing index 2 records 2, 0, 1, 3; drawing index 6 records 6, 0, 1, 2, 3. The result
    // therefore has at most five entries.
    for (size_t i = 0; i < 4 && i < candidates->size; ++i) {
        if (i != drawn) {
            top_picks.push_back(candidates->data[i]);
        }
    }
}

// Mirostat leaves the candidates it kept with their probabilities; the drawn
// id is one of them.
void record_mirostat_picks(const llama_token_data_array * candidates, llama_token drawn) {
    // Mirostat returns an id, while record_top_picks wants an index. The search stops at the last
    // candidate even without a match, which keeps the index within a list that is not empty.
    size_t idx = 0;
    while (idx + 1 < candidates->size && candidates->data[idx].id != drawn) {
        ++idx;
    }
    record_top_picks(candidates, idx);
}

} // namespace

// The last step of the sampler chain: draws one candidate according to its probability and returns
// its token id. The list must hold at least one candidate.
int sample_token(llama_token_data_array * candidates, std::mt19937 & rng) {
    // Filters may have removed candidates or changed logits since the last softmax, so the
    // probabilities are computed afresh. This may also reorder the list, which is why probs is
    // copied only afterwards: its indices must match those in data.
    llama_sample_softmax(nullptr, candidates);
    std::vector<double> probs;
    probs.reserve(candidates->size);
    for (size_t i = 0; i < candidates->size; ++i) {
        probs.push_back(candidates->data[i].p);
    }
    std::discrete_distribution<int> dist(probs.begin(), probs.end());
    const int idx = dist(rng);
    record_top_picks(candidates, (size_t) idx);
    return candidates->data[idx].id;
}

int sample_token_mirostat(llama_context * ctx, int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng,
                          float tau, float eta, int m, float * mu) {
    // the older containers' models have no context of the current runtime:
    // their mirostat is the older runtimes', drawn with the request's
    // generator
    const llama_token X = ctx != nullptr
                              ? llama_sample_token_mirostat(ctx, candidates, tau, eta, m, mu)
                              : llama_v3_sample_records_mirostat(rng, (size_t) n_vocab, candidates, tau, eta, m, mu);
    record_mirostat_picks(candidates, X);
    return X;
}

int sample_token_mirostat_v2(llama_context * ctx, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                             float eta, float * mu) {
    // rng serves the older arithmetic only. With a context, the runtime's own function draws and
    // gets no generator from here, so a request's rng does not advance on that path.
    const llama_token X = ctx != nullptr ? llama_sample_token_mirostat_v2(ctx, candidates, tau, eta, mu)
                                         : llama_v3_sample_records_mirostat_v2(rng, candidates, tau, eta, mu);
    record_mirostat_picks(candidates, X);
    return X;
}

// Picks the next token from raw logits, which must hold n_vocab values. Biases come first, then
// the grammar, then either mirostat or the requested chain. Returns the token id, or -1 when the
// grammar rules out every token, so callers must check for -1 before using the result as an id.
int SampleLogits(const float * logits, int n_ctx, int n_vocab, int rep_pen_range, float rep_pen,
                 float presence_penalty, float top_k, float top_a, float top_p, float min_p, float typical_p,
                 float tfs, float temp, std::mt19937 & rng, int mirostat, float mirostat_tau, float mirostat_eta,
                 const std::vector<samplers> & sampler_order, llama_grammar * grammar, float dynatemp_range,
                 float dynatemp_exponent, float smoothing) {
    std::vector<llama_token_data> candidates;
    candidates.reserve(n_vocab);
    // Builds the list in id order, so that at this point the index of a candidate equals its token
    // id.
    for (llama_token token_id = 0; token_id < n_vocab; token_id++) {
        candidates.push_back(llama_token_data{token_id, logits[token_id], 0.0f});
    }
    for (const logit_bias & bias : logit_bias_list) {
        // Indexing by token id works only while the list is still in id order, so this has to come
        // before anything that sorts or filters. Ids must lie in 0 to n_vocab - 1; several entries
        // for the same token add up.
        candidates[bias.token_id].logit += bias.bias;
    }

    llama_token_data_array candidates_p = {candidates.data(), candidates.size(), false};

    if (grammar != nullptr) {
        sample_grammar(loaded_file_format, n_vocab, &candidates_p, grammar);
        // a grammar no token can continue leaves nothing to draw from
        bool any = false;
        // Tokens the grammar rejects carry a logit of minus infinity but stay in the list, so the
        // size alone cannot tell whether a choice remains. One other value is enough to go on.
        for (size_t i = 0; i < candidates_p.size && !any; ++i) {
            any = candidates_p.data[i].logit != -INFINITY;
        }
        if (!any) {
            return -1;
        }
    }

    // Mirostat replaces the whole chain: sampler_order, the top-k, top-a, top-p, min-p, typical
    // and tail-free settings and the dynamic temperature have no effect here. Repetition penalty
    // and temperature still apply, in this fixed order.
    if (mirostat == 1 || mirostat == 2) {
        std::call_once(mirostat_mu_once, [&] { mirostat_mu = 2.0f * mirostat_tau; });
        sample_rep_pen(n_ctx, rep_pen_range, rep_pen, presence_penalty, &candidates_p);
        sample_temperature(&candidates_p, temp, smoothing);
        if (mirostat == 1) {
            return sample_token_mirostat(current_llama_ctx, n_vocab, &candidates_p, rng, mirostat_tau, mirostat_eta,
                                         100, &mirostat_mu);
        }
        return sample_token_mirostat_v2(current_llama_ctx, &candidates_p, rng, mirostat_tau, mirostat_eta,
                                        &mirostat_mu);
    }

    // Steps run in the order given, each on what the previous one left. Penalizing before a top-k
    // can change which tokens survive; doing it afterwards only reweights the survivors. An empty
    // order draws straight from the biased logits.
    for (const samplers sampler : sampler_order) {
        switch (sampler) {
            case SAMPLER_TOP_K: llama_sample_top_k(nullptr, &candidates_p, (int) top_k, 1); break;
            case SAMPLER_TOP_A: sample_top_a(&candidates_p, top_a, 1); break;
            case SAMPLER_TOP_P:
                llama_sample_top_p(nullptr, &candidates_p, top_p, 1);
                // Min-p has no sampler value of its own and runs right after top-p, wherever top-p
                // stands in the order.
                llama_sample_min_p(nullptr, &candidates_p, min_p, 1);
                break;
            case SAMPLER_TFS: llama_sample_tail_free(nullptr, &candidates_p, tfs, 1); break;
            case SAMPLER_TYPICAL: llama_sample_typical(nullptr, &candidates_p, typical_p, 1); break;
            case SAMPLER_TEMPERATURE:
                if (dynatemp_range > 0) {
                    // The range is spread to both sides of temp and clamped at zero: temp 0.8 with
                    // a range of 1.0 gives 0.0 to 1.8, and the entropy sampler picks a temperature
                    // between them. A range of 0 keeps the fixed temperature.
                    const float dynatemp_min = std::max(0.0f, temp - dynatemp_range);
                    const float dynatemp_max = std::max(0.0f, temp + dynatemp_range);
                    const float exponent_val = std::max(0.0f, dynatemp_exponent);
                    llama_sample_entropy(nullptr, &candidates_p, dynatemp_min, dynatemp_max, exponent_val, smoothing);
                } else {
                    sample_temperature(&candidates_p, temp, smoothing);
                }
                break;
            case SAMPLER_REP_PEN: sample_rep_pen(n_ctx, rep_pen_range, rep_pen, presence_penalty, &candidates_p); break;
            case SAMPLER_MAX: break; // never stored: the request drops out-of-range values
        }
    }
    return sample_token(&candidates_p, rng);
}
