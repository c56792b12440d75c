// The sampling functions: filters that edit a candidate array in place, and
// the draws that pick a token from it.

#include "llama-context.h"
#include "llama-model.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace LLAMA_NS {

namespace {

// Descending logit order. NaN counts as lower than everything, so that a NaN
// logit cannot break the ordering the sorts rely on.
bool logit_before(const llama_token_data & a, const llama_token_data & b) {
    // Two NaNs, like two equal logits, compare as equivalent, so a sort may leave them in either
    // order.
    return a.logit > b.logit || (std::isnan(b.logit) && !std::isnan(a.logit));
}

// Charges the time since start to the context, when there is one.
void charge(llama_context * ctx, int64_t t_start_us) {
    // A null context books nothing. llama_sample_token relies on this: it hands null to its inner
    // softmax and books the whole interval itself, so the time counts once.
    if (ctx != nullptr) {
        ctx->t_sample_us += ggml_time_us() - t_start_us;
    }
}

// The bucket of a logit for the top-k histogram: [-10, 10] spread over 128
// buckets. Clamped in float, so -inf, +inf and NaN have buckets too.
int top_k_bucket(float logit) {
    // 128 buckets over a range of 20 give 6.4 per unit, and 64 moves logit 0 to the middle: a
    // logit of 1 gives 70.4, bucket 70.
    const float b = logit * 6.4f + 64.0f;
    // Written as a negated test so that NaN, which fails every comparison, lands in bucket 0
    // together with -inf instead of reaching the cast.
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
    // Needs 1 <= k <= size. The histogram then holds at least k entries in total, so the downward
    // scan below stops at a valid bucket.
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
    // Walks down from the highest bucket until k entries are covered. With k = 200, 150 entries in
    // bucket 127 and 100 in 126, it stops at ib = 126 with nhave = 250.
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
    // Gives each used bucket its own stretch of tmp_tokens, highest bucket first, so bucket j is
    // found at index nbuckets - 1 - j.
    for (int j = nbuckets - 1; j >= ib; --j) {
        bucket_ptrs.push_back(ptr);
        ptr += histo[j];
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        const int j = bucket_idx[i];
        // A higher logit never gets a lower bucket, so entries below ib cannot belong to the k
        // largest and are not copied.
        if (j >= ib) {
            *bucket_ptrs[nbuckets - 1 - j]++ = candidates->data[i];
        }
    }

    ptr       = tmp_tokens.data();
    int ndone = 0;
    // The buckets above ib are kept whole. Sorting each one by itself is enough, because their
    // stretches already follow one another in descending order.
    for (int j = nbuckets - 1; j > ib; --j) {
        std::sort(ptr, ptr + histo[j], logit_before);
        ptr += histo[j];
        ndone += histo[j];
    }
    // Only part of bucket ib is needed: in the example above, 200 - 150 = 50 of its 100 entries,
    // so the rest stay unordered.
    std::partial_sort(ptr, ptr + (k - ndone), ptr + histo[ib], logit_before);

    // Only the first k entries are replaced. What lies behind them is stale, so the caller must
    // shrink size to k.
    std::memcpy(candidates->data, tmp_tokens.data(), (size_t) k * sizeof(llama_token_data));
}

// The probabilities of the current order as the smoothing step needs them:
// logit -> h - smoothing_factor * (logit - h)^2 around the highest logit h.
void smooth_quadratic(llama_context * ctx, llama_token_data_array * candidates, float smoothing_factor) {
    // This softmax is run for its sort: it puts the highest logit at index 0, where h is read.
    llama_sample_softmax(ctx, candidates);
    const float h = candidates->data[0].logit;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float d               = candidates->data[i].logit - h;
        // The top logit stays at h and the others fall with the square of their distance. With h =
        // 2 and a factor of 0.5, a logit of 1 becomes 1.5. For a positive factor, which both
        // callers check, the descending order survives.
        candidates->data[i].logit = d * (-smoothing_factor) * d + h;
    }
    llama_sample_softmax(ctx, candidates);
}

// An index drawn from the probabilities of the candidates: the discrete
// distribution over 32-bit Mersenne Twister output, two outputs per draw.
size_t draw_index(std::mt19937 & rng, const llama_token_data_array * candidates) {
    const size_t n = candidates->size;
    // A single candidate is returned without touching the engine, so such a draw does not shift
    // the random sequence of later ones. The list must not be empty.
    if (n == 1) {
        return 0;
    }
    std::vector<double> cumulative(n);
    for (size_t i = 0; i < n; ++i) {
        cumulative[i] = (double) candidates->data[i].p;
    }
    const double sum = std::accumulate(cumulative.begin(), cumulative.end(), 0.0);
    for (double & c : cumulative) {
        c /= sum;
    }
    std::partial_sum(cumulative.begin(), cumulative.end(), cumulative.begin());
    // Rounding can leave the last running sum slightly under 1; setting it to exactly 1.0 gives
    // every u an entry.
    cumulative.back() = 1.0;

    // The two outputs are taken in separate statements because their order matters: the first
    // supplies the low 32 bits, the second the high ones.
    const double x1 = (double) rng();
    const double x2 = (double) rng();
    double u        = (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
    // Two outputs near their maximum can round up to a quotient of exactly 1.0; this brings u back
    // below 1.
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    size_t i = 0;
    // Finds the first running sum that reaches u. Probabilities 0.5, 0.3 and 0.2 give sums 0.5,
    // 0.8 and 1.0, so u = 0.6 picks index 1. A NaN sum is stepped over, and the bound on i ends
    // the search at the last entry.
    while (i + 1 < n && !(cumulative[i] >= u)) {
        ++i;
    }
    return i;
}

// Moves mu by the surprise of the drawn token X against the target tau.
void update_mu(const llama_token_data_array * candidates, llama_token X, float tau, float eta, float * mu) {
    // X must still be in the list, and p must come from the softmax that the draw used, or the
    // surprise would belong to another distribution.
    const llama_token_data * x = std::find_if(candidates->data, candidates->data + candidates->size,
                                              [&](const llama_token_data & c) { return c.id == X; });
    // A probability of 0.25 is a surprise of 2 bits. With tau = 5 and eta = 0.1, mu then rises by
    // 0.3, which lets less likely tokens through next time.
    const float observed_surprise = -log2f(x->p);
    *mu                           = *mu - eta * (observed_surprise - tau);
}

// Mirostat's k, truncated toward zero; values a 32-bit integer cannot hold
// (and NaN) become its minimum, which top-k takes as "keep all".
int32_t mirostat_k(float k) {
    // Converting a float outside the integer's range is undefined in C++, so the range is tested
    // first; the negation also catches NaN.
    if (!(k > -2147483648.0f && k < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t) k;
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed) {
    // The default seed value stands for "take the clock". Any other value gives the engine a
    // repeatable sequence.
    if (seed == LLAMA_DEFAULT_SEED) {
        seed = (uint32_t) time(NULL);
    }
    ctx->rng.seed(seed);
}

void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates) {
    // The highest logit is read from index 0 below, so an empty list is refused here.
    GGML_ASSERT(candidates->size > 0);

    const int64_t t_start_sample_us = ggml_time_us();

    // The flag is taken at its word: code that sets it must have the highest logit first, and code
    // that disturbs the order must clear it.
    if (!candidates->sorted) {
        std::sort(candidates->data, candidates->data + candidates->size, logit_before);
        candidates->sorted = true;
    }

    // Shifting by the maximum keeps expf in range. Logits 100 and 99 become 1 and about 0.368,
    // which normalise to about 0.731 and 0.269, while expf(100) itself would overflow a float.
    const float max_l = candidates->data[0].logit;
    float cum_sum     = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float p          = expf(candidates->data[i].logit - max_l);
        candidates->data[i].p = p;
        cum_sum += p;
    }
    // Only p is written; the logits stay as they were, so the softmax can be run again after a
    // filter has shortened the list.
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].p /= cum_sum;
    }

    charge(ctx, t_start_sample_us);
}

void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int32_t k,
                        size_t min_keep) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        const int64_t t_start_sample_us = ggml_time_us();

        if (k <= 0) {
            k = (int32_t) candidates->size;
        }
        // The size limit comes last so that it wins over min_keep: k = 10 with min_keep = 20 and
        // 15 candidates keeps 15.
        k = std::max(k, (int32_t) min_keep);
        k = std::min(k, (int32_t) candidates->size);

        if (!candidates->sorted) {
            if (k <= 128) {
                std::partial_sort(candidates->data, candidates->data + k, candidates->data + candidates->size,
                                  logit_before);
            } else {
                top_k_by_buckets(candidates, k);
            }
            // Only the first k entries are in order at this point. The flag becomes true for the
            // whole list once size is cut to k below.
            candidates->sorted = true;
        }
        candidates->size = (size_t) k;

        charge(ctx, t_start_sample_us);
    });
}

void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                        size_t min_keep) {
    // With p at 1 or more nothing is cut, and not even the softmax runs, so order and p stay
    // untouched.
    if (p >= 1.0f) {
        return;
    }

    llama_sample_softmax(ctx, candidates);

    // The clock starts after the softmax because that call has already booked its own time to ctx.
    const int64_t t_start_sample_us = ggml_time_us();

    float cum_sum   = 0.0f;
    // Stays at the full size when rounding keeps the sum from ever reaching p.
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        // stop once the mass reaches p and enough are kept
        if (cum_sum >= p && i + 1 >= min_keep) {
            // The entry that reaches p is itself kept: with p = 0.7, probabilities 0.5, 0.3 and
            // 0.2 keep two entries. Their p values are not rescaled here.
            last_idx = i + 1;
            break;
        }
    }
    candidates->size = last_idx;

    charge(ctx, t_start_sample_us);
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
            // A probability relative to the highest is exp(logit - max), so "at least p times the
            // top probability" can be tested on logits without a softmax. With p = 0.1 and a top
            // logit of 5, the limit is about 2.697.
            const float min_logit = max_logit + logf(p);

            for (size_t i = 0; i < candidates->size; ++i) {
                if (candidates->data[i].logit >= min_logit) {
                    filtered_tokens.push_back(candidates->data[i]);
                }
            }

            // If too few pass, the candidates are still unchanged, and the sorted path below can
            // pick the best min_keep of them. On success the survivors keep their old order and
            // the list stays unsorted.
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
            // Starting at 1 keeps the top candidate whatever the values of p and min_keep.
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
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        // Second differences need at least three entries; for fewer, n - 2 would be zero or wrap
        // around.
        if (z >= 1.0f || candidates->size <= 2) {
            return;
        }

        llama_sample_softmax(nullptr, candidates);
        const int64_t t_start_sample_us = ggml_time_us();

        const size_t n = candidates->size;
        std::vector<float> first_derivatives(n - 1);
        // The list is in descending order after the softmax, so these are the drops from each
        // entry to the next.
        for (size_t i = 0; i < n - 1; ++i) {
            first_derivatives[i] = candidates->data[i].p - candidates->data[i + 1].p;
        }
        std::vector<float> second_derivatives(n - 2);
        for (size_t i = 0; i < n - 2; ++i) {
            second_derivatives[i] = std::fabs(first_derivatives[i] - first_derivatives[i + 1]);
        }

        float second_derivatives_sum = 0.0f;
        for (const float d : second_derivatives) {
            second_derivatives_sum += d;
        }
        // An almost flat list has differences too small to divide by. Equal weights then let z cut
        // it at a proportional position.
        if (second_derivatives_sum > 1e-6f) {
            for (float & value : second_derivatives) {
                value /= second_derivatives_sum;
            }
        } else {
            for (float & value : second_derivatives) {
                value = 1.0f / (float) second_derivatives.size();
            }
        }

        float cum_sum   = 0.0f;
        size_t last_idx = n;
        for (size_t i = 0; i < second_derivatives.size(); ++i) {
            cum_sum += second_derivatives[i];
            // The entry at which the sum passes z is dropped too. Probabilities 0.6, 0.3, 0.08 and
            // 0.02 give weights of about 0.33 and 0.67, so z = 0.5 with min_keep = 1 keeps one
            // entry.
            if (cum_sum > z && i >= min_keep) {
                last_idx = i;
                break;
            }
        }
        candidates->size = last_idx;

        charge(ctx, t_start_sample_us);
    });
}

void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                          size_t min_keep) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        if (p >= 1.0f) {
            return;
        }

        llama_sample_softmax(nullptr, candidates);
        const int64_t t_start_sample_us = ggml_time_us();

        const size_t n = candidates->size;
        float entropy  = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const float pi = candidates->data[i].p;
            // A zero probability adds nothing to the entropy, but 0 * logf(0) would turn the whole
            // sum into NaN.
            if (pi > 0.0f) {
                entropy += -pi * logf(pi);
            }
        }

        std::vector<float> shifted_scores(n);
        for (size_t i = 0; i < n; ++i) {
            // Scores how far each candidate's surprise lies from the average surprise.
            // Probabilities 0.4, 0.3 and 0.3 have an entropy of about 1.089 and score about 0.173,
            // 0.115 and 0.115, so the most likely one comes last. A zero probability scores
            // infinity.
            shifted_scores[i] = fabsf(-logf(candidates->data[i].p) - entropy);
        }

        std::vector<size_t> indices(n);
        std::iota(indices.begin(), indices.end(), 0);
        std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
            const float sa = shifted_scores[a];
            const float sb = shifted_scores[b];
            return sa < sb || (std::isnan(sb) && !std::isnan(sa));
        });

        float cum_sum   = 0.0f;
        size_t last_idx = n;
        for (size_t i = 0; i < n; ++i) {
            cum_sum += candidates->data[indices[i]].p;
            // The crossing entry is kept. In the example above, p = 0.5 is passed by the two
            // entries of 0.3, and the 0.4 entry is dropped.
            if (cum_sum > p && i + 1 >= min_keep) {
                last_idx = i + 1;
                break;
            }
        }

        // The picks are gathered in a separate buffer because writing them straight to the front
        // could overwrite entries not yet copied.
        std::vector<llama_token_data> new_candidates(last_idx);
        for (size_t i = 0; i < last_idx; ++i) {
            new_candidates[i] = candidates->data[indices[i]];
        }
        std::copy(new_candidates.begin(), new_candidates.end(), candidates->data);
        candidates->size   = last_idx;
        // The entries now stand by distance from the entropy, so the next softmax has to sort them
        // again.
        candidates->sorted = false;

        charge(ctx, t_start_sample_us);
    });
}

void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates, float min_temp,
                          float max_temp, float exponent_val, float smoothing_factor) {
    const int64_t t_start_sample_us = ggml_time_us();

    // One candidate has a largest possible entropy of ln 1 = 0, which would be the divisor below.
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
    // A peaked list lands near min_temp and a flat one near max_temp. With limits 0.5 and 1.5,
    // exponent 1 and a normalized entropy of 0.5, the temperature is 1.0.
    const float dyn_temp           = min_temp + (max_temp - min_temp) * powf(normalized_entropy, exponent_val);

    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit /= dyn_temp;
    }

    // The softmax is repeated on the scaled logits, with sums in double. Index 0 still holds the
    // highest logit as long as dyn_temp is positive.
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

    // Only logits change here; p stays stale until a later softmax. The sorted flag is left alone,
    // which holds for a positive temp because that preserves the order.
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].logit /= temp;
    }

    if (candidates->size > 1 && smoothing_factor > 0) {
        smooth_quadratic(ctx, candidates, smoothing_factor);
    }

    charge(ctx, t_start_sample_us);
}

void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                       const llama_token * last_tokens, size_t penalty_last_n, float penalty_repeat,
                                       float penalty_freq, float penalty_present) {
    ggml_guard(LLAMA_NS::llama_failure(__func__), [&] {
        if (penalty_last_n == 0 || (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f)) {
            return;
        }

        const int64_t t_start_sample_us = ggml_time_us();

        // Counting the window once up front leaves one lookup per candidate instead of a scan of
        // all last tokens.
        std::unordered_map<llama_token, int> token_count;
        for (size_t i = 0; i < penalty_last_n; ++i) {
            token_count[last_tokens[i]]++;
        }

        for (size_t i = 0; i < candidates->size; ++i) {
            const auto token_iter = token_count.find(candidates->data[i].id);
            if (token_iter == token_count.end()) {
                continue;
            }
            const int count = token_iter->second;

            // dividing a negative logit would raise it: multiply those instead
            if (candidates->data[i].logit <= 0) {
                candidates->data[i].logit *= penalty_repeat;
            } else {
                candidates->data[i].logit /= penalty_repeat;
            }
            // The frequency part grows with each occurrence, the presence part is charged once. A
            // logit of 2 with repeat 1.25, count 3, freq 0.1 and present 0.5 becomes 1.6 - 0.3 -
            // 0.5 = 0.8.
            candidates->data[i].logit -= float(count) * penalty_freq + float(count > 0) * penalty_present;
        }

        // Penalised candidates may have fallen below others, so any earlier order no longer holds.
        candidates->sorted = false;

        charge(ctx, t_start_sample_us);
    });
}

void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance, float scale) {
    GGML_ASSERT(ctx);

    const int64_t t_start_sample_us = ggml_time_us();

    // Both rows must hold at least n_vocab values, as both are overwritten with their log-softmax.
    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));

    // the log-softmax of a row, in place
    const auto log_softmax = [n_vocab](float * row) {
        float max_l = *std::max_element(row, row + n_vocab);
        float sum   = 0.0f;
        for (int32_t i = 0; i < n_vocab; ++i) {
            const float p = expf(row[i] - max_l);
            sum += p;
            row[i] = p;
        }
        for (int32_t i = 0; i < n_vocab; ++i) {
            row[i] = logf(row[i] / sum);
        }
    };
    // With an empty vocabulary std::max_element would return the end of the row, which must not be
    // read.
    if (n_vocab > 0) {
        log_softmax(logits);
        log_softmax(logits_guidance);
    }

    for (int32_t i = 0; i < n_vocab; ++i) {
        const float logit_guidance = logits_guidance[i];
        const float logit_base     = logits[i];
        // Scale 1 gives back the base row and scale 0 the guidance row; larger scales push away
        // from the guidance. Log-probabilities -1 and -2 at scale 1.5 give -0.5.
        logits[i]                  = (logit_base - logit_guidance) * scale + logit_guidance;
    }

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}

llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates) {
    // A single scan finds the result, so neither the order nor p changes. std::max_element expects
    // a less-than, which is why logit_before gets its arguments swapped.
    GGML_ASSERT(candidates->size > 0);

    const int64_t t_start_sample_us = ggml_time_us();

    // the first of the highest logits
    const llama_token_data * best = std::max_element(
        candidates->data, candidates->data + candidates->size,
        [](const llama_token_data & a, const llama_token_data & b) { return logit_before(b, a); });

    const llama_token result = best->id;
    if (ctx) {
        ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
        ctx->n_sample++;
    }
    return result;
}

llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates) {
    return ggml_guard((llama_token) -1, LLAMA_NS::llama_failure(__func__), [&]() -> llama_token {
        // The context is required here, unlike in the greedy pick, because it owns the random
        // engine.
        GGML_ASSERT(ctx);

        const int64_t t_start_sample_us = ggml_time_us();
        llama_sample_softmax(nullptr, candidates);

        const size_t idx         = draw_index(ctx->rng, candidates);
        const llama_token result = candidates->data[idx].id;

        ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
        ctx->n_sample++;
        return result;
    });
}

llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates, float tau,
                                        float eta, int32_t m, float * mu) {
    GGML_ASSERT(ctx);

    const float n_vocab = (float) llama_n_vocab(llama_get_model(ctx));

    int64_t t_start_sample_us = ggml_time_us();

    llama_sample_softmax(nullptr, candidates);

    // Zipf's exponent s from the m most probable candidates
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // m candidates form m - 1 neighbouring pairs. For m of 0 or less the unsigned subtraction
    // yields a huge bound, so the list size alone ends the loop.
    for (size_t i = 0; i < (size_t) m - 1 && i < candidates->size - 1; ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    // The least-squares slope through the origin of log probability ratios against log rank
    // ratios. A single pair 0.4 and 0.1 gives ln 4 / ln 2 = 2.
    const float s_hat = sum_ti_bi / sum_ti_sq;

    // the k that gives the target surprise under that law
    const float epsilon_hat = s_hat - 1;
    // With s_hat = 2, mu = 3 and 32000 tokens, this is about the square root of 8, or 2.83, so
    // top-k keeps 2.
    const float k = powf((epsilon_hat * powf(2, *mu)) / (1 - powf(n_vocab, -epsilon_hat)), 1 / s_hat);

    llama_sample_top_k(nullptr, candidates, mirostat_k(k), 1);
    // Booked before the draw, which books its own time; the clock is restarted after it for the
    // update of mu.
    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;

    const llama_token X = llama_sample_token(ctx, candidates);
    t_start_sample_us   = ggml_time_us();

    // The draw's softmax has rescaled p over the kept candidates, so the surprise is measured
    // within the shortened list.
    update_mu(candidates, X, tau, eta, mu);

    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
    return X;
}

llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx, llama_token_data_array * candidates,
                                           float tau, float eta, float * mu) {
    int64_t t_start_sample_us = ggml_time_us();

    llama_sample_softmax(ctx, candidates);

    // cut at the first candidate more surprising than mu, keeping one
    const llama_token_data * cut = std::find_if(candidates->data, candidates->data + candidates->size,
                                                [&](const llama_token_data & c) { return -log2f(c.p) > *mu; });
    if (cut != candidates->data + candidates->size) {
        // The list is descending, so everything after the cut is at least as surprising. With mu =
        // 3, entries below 0.125 go; if even the first is one of them, the maximum with 1 saves
        // it.
        candidates->size = std::max((size_t) (cut - candidates->data), (size_t) 1);
    }

    charge(ctx, t_start_sample_us);

    // Rescales p to the kept candidates; the order is still valid, so nothing is sorted again.
    llama_sample_softmax(ctx, candidates);

    // The draw asserts a context, so ctx must not be null here although charge would accept that.
    const llama_token X = llama_sample_token(ctx, candidates);
    t_start_sample_us   = ggml_time_us();

    update_mu(candidates, X, tau, eta, mu);

    charge(ctx, t_start_sample_us);
    return X;
}
