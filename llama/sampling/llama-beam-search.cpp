// Beam search: up to n_beams token sequences extended by their most probable
// next tokens, the callback told of every step. Tokens all beams share are
// decoded once and dropped from the beams.

#include "llama-context.h"
#include "llama-model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace LLAMA_NS {

namespace {

// Keeps a set of candidate continuations and grows them one token per step until the best one has
// ended or the step limit is reached. Each step reports the beams to the callback, takes back its
// changes, decodes the shared prefix, and then extends the beams one after another into
// next_beams, a heap of bounded size that is swapped in as the new set. The beams take turns on
// sequence 0 of one context: a beam's own tokens are decoded from n_past on and removed again
// before the next beam. At the end the best beam alone is reported in a last call.
struct llama_beam {
    std::vector<llama_token> tokens; // not yet decoded into the context
    float p;                         // cumulative probability
    bool eob;                        // ended, as the callback says
};

// Larger p first; at equal p an ended beam counts as larger.
bool beam_less(const llama_beam & a, const llama_beam & b) {
    // In a tie top_beam thus lands on the ended beam, which stops the loop: of two beams at 0.4,
    // the running one counts as less.
    return a.p < b.p || (a.p == b.p && !a.eob && b.eob);
}

// Heaps with the smallest p, or the smallest logit, at the front.
bool beam_greater(const llama_beam & a, const llama_beam & b) {
    return a.p > b.p;
}

struct token_logit {
    llama_token id;
    float logit;
};

bool token_greater(const token_logit & a, const token_logit & b) {
    return a.logit > b.logit;
}

// The probabilities of one logits row: exp(l - max) / sum.
struct logit_info {
    // Points at the context's own row and is not a copy, so the values have to be used before the
    // next decode.
    const float * logits;
    int n_vocab;
    float max_l;
    float normalizer;

    // For logits 2, 1 and 0, max_l is 2 and the sum is 1 + 0.368 + 0.135 = 1.503. The normalizer
    // is then 0.665, and the probabilities come out as 0.665, 0.245 and 0.090.
    explicit logit_info(llama_context * ctx)
        : logits(llama_get_logits(ctx)), n_vocab(llama_n_vocab(llama_get_model(ctx))) {
        if (logits == nullptr) {
            throw std::runtime_error("the context holds no logits to extend the beams from");
        }
        // Subtracting the maximum keeps every exponent at or below zero. Without it a logit of 100
        // would overflow a float in expf.
        max_l       = *std::max_element(logits, logits + n_vocab);
        float sum   = 0.0f;
        for (int i = 0; i < n_vocab; ++i) {
            sum += expf(logits[i] - max_l);
        }
        normalizer = 1.0f / sum;
    }

    float probability_from_logit(float logit) const { return normalizer * expf(logit - max_l); }

    // The k most probable tokens, in heap order.
    std::vector<token_logit> top_k(size_t k) const {
        // Holds the best tokens seen so far with the weakest at the front, so one comparison
        // settles whether a new token gets in. With k = 2 and logits 1, 3 and 2, the heap starts
        // as 1 and 3, and then the 2 pushes out the 1. The result is not sorted by probability.
        std::vector<token_logit> min_heap;
        const int k_min = (int) std::min(k, (size_t) n_vocab);
        min_heap.reserve((size_t) k_min);
        for (llama_token id = 0; id < k_min; ++id) {
            min_heap.push_back({id, logits[id]});
        }
        std::make_heap(min_heap.begin(), min_heap.end(), token_greater);
        for (llama_token id = k_min; id < n_vocab; ++id) {
            // The comparison is strict, so a token that equals the weakest one kept does not
            // replace it.
            if (min_heap.front().logit < logits[id]) {
                // pop_heap moves the weakest entry to the back, where the new token overwrites it
                // before push_heap restores the order.
                std::pop_heap(min_heap.begin(), min_heap.end(), token_greater);
                min_heap.back() = {id, logits[id]};
                std::push_heap(min_heap.begin(), min_heap.end(), token_greater);
            }
        }
        return min_heap;
    }
};

struct llama_beam_search_data {
    llama_context * ctx;
    size_t n_beams;
    // Number of positions settled in the context. It advances by the common prefix alone; tokens
    // of single beams sit beyond it for a short time.
    int n_past;
    int n_predict;
    std::vector<llama_beam> beams;
    // The set being built during a step. It is a heap by beam_greater once it holds n_beams
    // entries, and a plain list before that.
    std::vector<llama_beam> next_beams;
    size_t common_prefix_length = 0;
    // What the callback sees and may edit. It has n_beams entries from the start, which is enough
    // because the beams never outnumber that.
    std::vector<llama_beam_summary> beam_views;

    llama_beam_search_data(llama_context * ctx, size_t n_beams, int n_past, int n_predict)
        : ctx(ctx), n_beams(n_beams), n_past(n_past), n_predict(n_predict), beam_views(n_beams) {
        beams.reserve(n_beams);
        next_beams.reserve(n_beams);
    }

    // Writes at n_past on sequence 0 without advancing it; a caller that wants the tokens to stay
    // must add n to n_past itself.
    void decode(llama_token * tokens, size_t n) {
        // failures show as unchanged logits; the search has no error path
        (void) llama_decode(ctx, llama_batch_get_one(tokens, (int32_t) n, n_past, 0));
    }

    // Puts beam into next_beams when it is among the n_beams most probable.
    void offer(llama_beam && beam) {
        // Below n_beams entries everything is accepted and no heap exists yet; the entry that
        // fills the last place triggers make_heap.
        if (next_beams.size() < n_beams) {
            next_beams.push_back(std::move(beam));
            if (next_beams.size() == n_beams) {
                std::make_heap(next_beams.begin(), next_beams.end(), beam_greater);
            }
        } else if (next_beams.front().p < beam.p) {
            std::pop_heap(next_beams.begin(), next_beams.end(), beam_greater);
            next_beams.back() = std::move(beam);
            std::push_heap(next_beams.begin(), next_beams.end(), beam_greater);
        }
    }

    // Replaces the heap's front by beam whatever its p.
    void replace_front(llama_beam && beam) {
        std::pop_heap(next_beams.begin(), next_beams.end(), beam_greater);
        next_beams.back() = std::move(beam);
        std::push_heap(next_beams.begin(), next_beams.end(), beam_greater);
    }

    // An ended beam competes once with its p unchanged, while a running one is replaced by its
    // extensions. The ended beam is moved from, so the caller must not use its tokens afterwards.
    void fill_next_beams_by_top_probabilities(llama_beam & beam) {
        if (beam.eob) {
            offer(std::move(beam));
            return;
        }
        // No tokens are left in the first step, or when the common prefix covered the whole beam,
        // as it does with n_beams = 1. The logits of the latest decode are then already the right
        // ones.
        if (!beam.tokens.empty()) {
            decode(beam.tokens.data(), beam.tokens.size());
        }
        const logit_info li(ctx);
        // n_beams tokens are enough, since one beam cannot fill more places than that in the next
        // set.
        const std::vector<token_logit> next_tokens = li.top_k(n_beams);
        // the next beam decodes at the same positions
        llama_kv_cache_seq_rm(ctx, 0, n_past, -1);

        // Copies the beam, appends the token and multiplies the probabilities: a beam at 0.5
        // extended by a token at 0.4 gives 0.2.
        const auto extended = [&](size_t i) {
            llama_beam next = beam;
            next.tokens.push_back(next_tokens[i].id);
            next.p = li.probability_from_logit(next_tokens[i].logit) * beam.p;
            return next;
        };
        size_t i = 0;
        if (next_beams.size() < n_beams) {
            // These entries go in whatever their p. There are enough tokens to fill the set,
            // because llama_beam_search refuses more beams than the vocabulary has tokens.
            for (; next_beams.size() < n_beams && i < next_tokens.size(); ++i) {
                next_beams.push_back(extended(i));
            }
            std::make_heap(next_beams.begin(), next_beams.end(), beam_greater);
        } else {
            // places left over from the last step hold p = 0
            for (; next_beams.front().p == 0.0f && i < next_tokens.size(); ++i) {
                replace_front(extended(i));
            }
        }
        // The remaining tokens must beat the weakest beam kept. next_p is worked out first, so a
        // token that loses costs no copy of the beam.
        for (; i < next_tokens.size(); ++i) {
            const float next_p = li.probability_from_logit(next_tokens[i].logit) * beam.p;
            if (next_beams.front().p < next_p) {
                replace_front(extended(i));
            }
        }
    }

    // Needs at least one beam. For 5 7 9, 5 7 2 and 5 8, the length goes from 3 to 2 at the second
    // beam and to 1 at the third. With a single beam it is that beam's whole length.
    size_t find_common_prefix_length() const {
        size_t length = beams[0].tokens.size();
        for (size_t i = 1; i < beams.size(); ++i) {
            length = std::min(length, beams[i].tokens.size());
            for (size_t j = 0; j < length; ++j) {
                if (beams[0].tokens[j] != beams[i].tokens[j]) {
                    length = j;
                    break;
                }
            }
        }
        return length;
    }

    // The views point into the beams' token vectors, so they hold only until the beams are next
    // changed.
    llama_beams_state get_beams_state(bool last_call) {
        for (size_t i = 0; i < beams.size(); ++i) {
            beam_views[i] = {beams[i].tokens.data(), beams[i].tokens.size(), beams[i].p, beams[i].eob};
        }
        return {beam_views.data(), beams.size(), common_prefix_length, last_call};
    }

    // p and eob are read back, so the callback can rescore a beam or end it; changes to a view's
    // token pointer or length have no effect.
    void update_beams_from_beam_views() {
        for (size_t i = 0; i < beams.size(); ++i) {
            beams[i].p   = beam_views[i].p;
            beams[i].eob = beam_views[i].eob;
        }
    }

    const llama_beam & top_beam() const { return *std::max_element(beams.begin(), beams.end(), beam_less); }

    void loop(const llama_beam_search_callback_fn_t callback, void * const callback_data) {
        // The search starts from one empty beam with p = 1 and expects the context to hold the
        // logits of the prompt already.
        beams.push_back({{}, 1.0f, false});
        const auto not_eob = [](const llama_beam & beam) { return !beam.eob; };
        // An ended beam on top cannot be overtaken unless the callback changes p, since extending
        // the others multiplies them by at most 1.
        for (int i = 0; i < n_predict && std::any_of(beams.begin(), beams.end(), not_eob) && !top_beam().eob;
             ++i) {
            // Must come before the callback, which learns from it how many leading tokens are now
            // final. Those tokens are erased below, so the callback has to keep them if it wants
            // them.
            common_prefix_length = find_common_prefix_length();
            callback(callback_data, get_beams_state(false));
            update_beams_from_beam_views();
            if (common_prefix_length) {
                // Any beam would do here, as they agree on these tokens. Moving n_past past them
                // keeps them in the cache when a beam's own tokens are removed.
                decode(beams[0].tokens.data(), common_prefix_length);
                n_past += (int) common_prefix_length;
            }
            // After the swap next_beams holds the spent beams of the step before. Zero marks their
            // places as free, and with equal p the vector is a valid heap whatever its order.
            for (llama_beam & beam : next_beams) {
                beam.p = 0.0f;
            }
            for (llama_beam & beam : beams) {
                beam.tokens.erase(beam.tokens.begin(), beam.tokens.begin() + (std::ptrdiff_t) common_prefix_length);
                fill_next_beams_by_top_probabilities(beam);
            }
            beams.swap(next_beams);
            // Without this the products would shrink with every step and in time underflow to
            // zero.
            renormalize_beam_probabilities(beams);
        }
        collapse_beams(top_beam_index());
        // The whole winning beam counts as the common prefix, so the callback can take its
        // remaining tokens as final. They are not decoded into the context.
        common_prefix_length = beams[0].tokens.size();
        callback(callback_data, get_beams_state(true));
    }

    // Scales p to add up to 1, so 0.3 and 0.1 become 0.75 and 0.25. The ratios stay the same, and
    // so does the ranking.
    static void renormalize_beam_probabilities(std::vector<llama_beam> & beams) {
        float sum_p = 0.0f;
        for (const llama_beam & beam : beams) {
            sum_p += beam.p;
        }
        const float inv_sum = 1.0f / sum_p;
        for (llama_beam & beam : beams) {
            beam.p *= inv_sum;
        }
    }

    size_t top_beam_index() const { return (size_t) (&top_beam() - beams.data()); }

    void collapse_beams(size_t beam_idx) {
        if (beam_idx != 0) {
            std::swap(beams[0], beams[beam_idx]);
        }
        beams.resize(1);
    }
};

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// The prompt must already be decoded, with n_past counting its tokens. There is no return value:
// errors are logged, and a search cut short by an exception before its end does not make the last
// call.
void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback, void * callback_data,
                       size_t n_beams, int32_t n_past, int32_t n_predict) {
    if (ctx == nullptr || callback == nullptr) {
        llama_log_error("%s: needs a context and a callback\n", __func__);
        return;
    }
    const int32_t n_vocab = llama_n_vocab(llama_get_model(ctx));
    if (n_beams < 1 || n_vocab < 1 || n_beams > (size_t) n_vocab) {
        // the fill step takes n_beams top tokens of the vocabulary
        llama_log_error("%s: %zu beams over a vocabulary of %d tokens\n", __func__, n_beams, (int) n_vocab);
        return;
    }
    const int64_t t_start_sample_us = ggml_time_us();
    // Exceptions, including those derived from std::exception that the callback throws, stop here
    // and do not reach the caller of this C-style function.
    try {
        llama_beam_search_data beam_search_data(ctx, n_beams, n_past, n_predict);
        beam_search_data.loop(callback, callback_data);
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
    }
    // The time covers the decodes and the callback as well, and the whole search counts as one
    // sample.
    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
    ctx->n_sample++;
}
