// The sampling functions of the current runtime: filters that edit a
// candidate array in place, and the draws that pick a token from it. The
// arithmetic the generations share is llama-sampler.h's, with the current
// rules below; min-p, entropy, smoothing and the bucket top-k are this
// generation's own.

#include "llama-context.h"
#include "llama-model.h"
#include "llama-sampler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace LLAMA_NS {

namespace {

bool logit_before(const llama_token_data & a, const llama_token_data & b) {
    return llama_sampler::logit_before(a, b);
}

// Charges the time since start to the context, when there is one.
void charge(llama_context * ctx, int64_t t_start_us) {
    if (ctx != nullptr) {
        ctx->t_sample_us += ggml_time_us() - t_start_us;
    }
}

// The bucket of a logit for the top-k histogram: [-10, 10] spread over 128
// buckets. Clamped in float, so -inf, +inf and NaN have buckets too.
int top_k_bucket(float logit) {
    const float b = logit * 6.4f + 64.0f;
    if (!(b >= 1.0f)) {
        return 0;
    }
    if (b >= 127.0f) {
        return 127;
    }
    return (int) b;
}

// The k' largest logits of an unsorted array into its front, in order, by a
// histogram of 128 buckets: only the buckets that hold them are sorted.
void top_k_by_buckets(llama_token_data_array * candidates, int k) {
    constexpr int nbuckets = 128;
    std::vector<int> bucket_idx(candidates->size);
    std::vector<int> histo(nbuckets, 0);
    for (size_t i = 0; i < candidates->size; ++i) {
        const int ib  = top_k_bucket(candidates->data[i].logit);
        bucket_idx[i] = ib;
        ++histo[ib];
    }
    int nhave = 0;
    int ib    = nbuckets - 1;
    for (; ib >= 0; --ib) {
        nhave += histo[ib];
        if (nhave >= k) {
            break;
        }
    }
    std::vector<llama_token_data> tmp_tokens(nhave);
    std::vector<llama_token_data *> bucket_ptrs;
    bucket_ptrs.reserve(nbuckets - ib);
    llama_token_data * ptr = tmp_tokens.data();
    for (int j = nbuckets - 1; j >= ib; --j) {
        bucket_ptrs.push_back(ptr);
        ptr += histo[j];
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        const int j = bucket_idx[i];
        if (j >= ib) {
            *bucket_ptrs[nbuckets - 1 - j]++ = candidates->data[i];
        }
    }

    ptr       = tmp_tokens.data();
    int ndone = 0;
    for (int j = nbuckets - 1; j > ib; --j) {
        std::sort(ptr, ptr + histo[j], logit_before);
        ptr += histo[j];
        ndone += histo[j];
    }
    std::partial_sort(ptr, ptr + (k - ndone), ptr + histo[ib], logit_before);

    std::memcpy(candidates->data, tmp_tokens.data(), (size_t) k * sizeof(llama_token_data));
}

// The probabilities of the current order as the smoothing step needs them:
// logit -> h - smoothing_factor * (logit - h)^2 around the highest logit h.
void smooth_quadratic(llama_context * ctx, llama_token_data_array * candidates, float smoothing_factor) {
    llama_sample_softmax(ctx, candidates);
    const float h = candidates->data[0].logit;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float d               = candidates->data[i].logit - h;
        candidates->data[i].logit = d * (-smoothing_factor) * d + h;
    }
    llama_sample_softmax(ctx, candidates);
}

// The current generation's rules of the shared arithmetic.
struct current_rules {
    static constexpr bool empty_list_fails       = true;
    static constexpr bool top_p_drops_crossing   = false;
    static constexpr bool tail_free_floor        = true;
    static constexpr bool books_inner_softmax    = false;
    static constexpr bool mirostat_books_softmax = true;
    static constexpr bool typical_guards_p       = false;
    static constexpr bool greedy_skips_nan       = true;
    static constexpr bool mirostat_keeps_one     = false;
    static constexpr bool mirostat2_books_renorm = false;

    static void fail_empty(const llama_token_data_array * candidates) { GGML_ASSERT(candidates->size > 0); }

    // k <= 0 keeps all; the bounds compare as 32-bit signed values
    static size_t top_k_keep(int32_t k, size_t min_keep, size_t size) {
        if (k <= 0) {
            k = (int32_t) size;
        }
        k = std::max(k, (int32_t) min_keep);
        k = std::min(k, (int32_t) size);
        return (size_t) k;
    }

    static void select_top(llama_token_data_array * candidates, size_t keep) {
        if (keep <= 128) {
            std::partial_sort(candidates->data, candidates->data + keep, candidates->data + candidates->size,
                              logit_before);
        } else {
            top_k_by_buckets(candidates, (int) keep);
        }
    }
};

llama_sampler::clock clock_of(llama_context * ctx) {
    if (ctx == nullptr) {
        return { nullptr, nullptr, ggml_time_us };
    }
    return { &ctx->t_sample_us, &ctx->n_sample, ggml_time_us };
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed) {
    if (seed == LLAMA_DEFAULT_SEED) {
        seed = (uint32_t) time(NULL);
    }
    ctx->rng.seed(seed);
}

void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates) {
    llama_sampler::softmax<current_rules>(clock_of(ctx), candidates);
}

void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int32_t k,
                        size_t min_keep) {
    ggml_guard(LLAMA_NS::llama_failure(__func__),
               [&] { llama_sampler::top_k<current_rules>(clock_of(ctx), candidates, k, min_keep); });
}

void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                        size_t min_keep) {
    llama_sampler::top_p<current_rules>(clock_of(ctx), candidates, p, min_keep);
}

void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                        size_t min_keep) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        if (p <= 0.0f || !candidates->size) {
            return;
        }

        const int64_t t_start_sample_us = ggml_time_us();

        bool min_p_applied = false;

        // an unsorted array is filtered in place when enough survive
        if (!candidates->sorted) {
            std::vector<llama_token_data> filtered_tokens;

            float max_logit = -FLT_MAX;
            for (size_t i = 0; i < candidates->size; ++i) {
                max_logit = std::max(max_logit, candidates->data[i].logit);
            }
            const float min_logit = max_logit + logf(p);

            for (size_t i = 0; i < candidates->size; ++i) {
                if (candidates->data[i].logit >= min_logit) {
                    filtered_tokens.push_back(candidates->data[i]);
                }
            }

            if (filtered_tokens.size() >= min_keep) {
                std::memcpy(candidates->data, filtered_tokens.data(), filtered_tokens.size() * sizeof(llama_token_data));
                candidates->size = filtered_tokens.size();
                min_p_applied    = true;
            }
        }

        if (!min_p_applied) {
            if (!candidates->sorted) {
                std::sort(candidates->data, candidates->data + candidates->size, logit_before);
                candidates->sorted = true;
            }

            const float min_logit = candidates->data[0].logit + logf(p);
            size_t i              = 1;
            for (; i < candidates->size; ++i) {
                if (candidates->data[i].logit < min_logit && i >= min_keep) {
                    break;
                }
            }
            candidates->size = i;
        }

        charge(ctx, t_start_sample_us);
    });
}

void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z,
                            size_t min_keep) {
    ggml_guard(LLAMA_NS::llama_failure(__func__),
               [&] { llama_sampler::tail_free<current_rules>(clock_of(ctx), candidates, z, min_keep); });
}

void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                          size_t min_keep) {
    ggml_guard(LLAMA_NS::llama_failure(__func__),
               [&] { llama_sampler::typical<current_rules>(clock_of(ctx), candidates, p, min_keep); });
}

void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates, float min_temp,
                          float max_temp, float exponent_val, float smoothing_factor) {
    const int64_t t_start_sample_us = ggml_time_us();

    if (candidates->size <= 1) {
        return;
    }

    const float max_entropy = -logf((float) (1.0 / (double) (float) candidates->size));

    llama_sample_softmax(nullptr, candidates);

    float entropy = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float prob = candidates->data[i].p;
        if (prob > 0.0f) {
            entropy -= prob * logf(prob);
        }
    }

    // the entropy relative to its largest possible value, ln size
    const float normalized_entropy = entropy / max_entropy;
    const float dyn_temp           = min_temp + (max_temp - min_temp) * powf(normalized_entropy, exponent_val);

    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit /= dyn_temp;
    }

    const double max_l_double = candidates->data[0].logit;
    double cum_sum_double     = 0.0;
    for (size_t i = 0; i < candidates->size; ++i) {
        const double p         = exp(candidates->data[i].logit - max_l_double);
        candidates->data[i].p = (float) p;
        cum_sum_double += p;
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].p = (float) (candidates->data[i].p / cum_sum_double);
    }

    if (smoothing_factor > 0 && candidates->size > 1) {
        smooth_quadratic(ctx, candidates, smoothing_factor);
    }

    charge(ctx, t_start_sample_us);
}

void llama_sample_temp(struct llama_context * ctx, llama_token_data_array * candidates, float temp,
                       float smoothing_factor) {
    const int64_t t_start_sample_us = ggml_time_us();

    llama_sampler::divide_logits(candidates, temp);

    if (candidates->size > 1 && smoothing_factor > 0) {
        smooth_quadratic(ctx, candidates, smoothing_factor);
    }

    charge(ctx, t_start_sample_us);
}

void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                       const llama_token * last_tokens, size_t penalty_last_n, float penalty_repeat,
                                       float penalty_freq, float penalty_present) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        llama_sampler::penalties(clock_of(ctx), candidates, last_tokens, penalty_last_n, penalty_repeat, penalty_freq,
                                 penalty_present);
    });
}

void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance, float scale) {
    GGML_ASSERT(ctx);

    const int64_t t_start_sample_us = ggml_time_us();

    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
    if (n_vocab > 0) {
        llama_sampler::blend_guidance(logits, logits_guidance, (size_t) n_vocab, scale);
    }

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}

llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates) {
    return llama_sampler::greedy<current_rules>(clock_of(ctx), candidates);
}

llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates) {
    return ggml_guard((llama_token) -1, LLAMA_NS::llama_failure(__func__), [&]() -> llama_token {
        GGML_ASSERT(ctx);
        return llama_sampler::token<current_rules>(clock_of(ctx), ctx->rng, candidates);
    });
}

llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates, float tau,
                                        float eta, int32_t m, float * mu) {
    GGML_ASSERT(ctx);
    return ggml_guard((llama_token) -1, LLAMA_NS::llama_failure(__func__), [&]() -> llama_token {
        const size_t n_vocab = (size_t) llama_n_vocab(llama_get_model(ctx));
        return llama_sampler::mirostat<current_rules>(clock_of(ctx), ctx->rng, n_vocab, candidates, tau, eta, m, mu);
    });
}

llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx, llama_token_data_array * candidates,
                                           float tau, float eta, float * mu) {
    // the draw needs the context's generator
    GGML_ASSERT(ctx);
    return ggml_guard((llama_token) -1, LLAMA_NS::llama_failure(__func__), [&]() -> llama_token {
        return llama_sampler::mirostat_v2<current_rules>(clock_of(ctx), ctx->rng, candidates, tau, eta, mu);
    });
}
