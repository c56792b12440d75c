#pragma once

// The sampler arithmetic of every LLaMA runtime generation, written once over
// a candidate list type ({ data, size, sorted } of records { id, logit, p })
// and a generation's rules. The rules are a type with the switches below and
// two top-k steps:
//
//   empty_list_fails       an empty list given to the softmax, to the
//                          filters that run it or to a draw ends the process
//                          through fail_empty(list); otherwise filters leave
//                          it as it is and draws return -1 without touching
//                          anything
//   top_p_drops_crossing   top-p drops the entry whose mass crosses p
//   tail_free_floor        tail-free weights of a sum at most 1e-6 become
//                          uniform instead of being divided by it
//   books_inner_softmax    the intervals of tail-free and typical include
//                          their inner softmax
//   mirostat_books_softmax so does Mirostat's first interval
//   typical_guards_p       typical scores every probability that is not
//                          positive +infinity
//   greedy_skips_nan       greedy passes over NaN logits
//   mirostat_keeps_one     Mirostat's k is raised to 1 before its top-k
//   mirostat2_books_renorm Mirostat 2.0 books its cut with its second softmax
//
//   top_k_keep(k, min_keep, size)  how many entries top-k keeps
//   select_top(list, keep)         the keep highest logits into the front,
//                                  in descending order, of an unsorted list
//
// The exported samplers of each generation are thin wrappers that pass the
// context's clock, counters and random engine. A null list changes nothing
// (draws return -1).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace llama_sampler {

// Where a sampler books its time and count: the context's counters (null
// without a context) and the microsecond clock of the generation.
struct clock {
    int64_t * time_us;
    int32_t * n_sample;
    int64_t (*now_us)();

    int64_t start() const { return now_us(); }
    void    charge(int64_t t_start_us) const {
        if (time_us != nullptr) {
            *time_us += now_us() - t_start_us;
        }
    }
    void count() const {
        if (n_sample != nullptr) {
            ++*n_sample;
        }
    }
    // The same clock without the counters: for inner calls whose time the
    // caller books itself.
    clock silent() const { return { nullptr, nullptr, now_us }; }
};

template <typename Array> using record_of = typename std::remove_reference<decltype(*std::declval<Array>().data)>::type;

// Descending logit order; NaN counts as lower than everything, so that a NaN
// logit cannot break the ordering the sorts rely on.
template <typename Data> bool logit_before(const Data & a, const Data & b) {
    return a.logit > b.logit || (std::isnan(b.logit) && !std::isnan(a.logit));
}

// An index drawn from weights: the running sums of the normalised weights
// against u = (a + b * 2^32) * 2^-64 from two engine outputs a, b. Fewer than
// two weights draw nothing.
size_t draw_index(std::mt19937 & rng, const std::vector<double> & weights);

// Mirostat's k, truncated toward zero; a value a 32-bit integer cannot hold
// (and NaN) becomes its minimum.
int32_t mirostat_k(float k);

// The log-softmax of n values in place.
void log_softmax(float * row, size_t n);

// Classifier-free guidance: logits become (base - guide) * scale + guide
// over the log-softmaxes of both rows of n values (both rows are changed).
void blend_guidance(float * logits, float * guidance, size_t n, float scale);

// True when the list is there and holds something; an empty list fails
// where the rules say so.
template <typename R, typename Array> bool has_entries(const Array * c) {
    if (c == nullptr) {
        return false;
    }
    if constexpr (R::empty_list_fails) {
        if (c->size == 0) {
            R::fail_empty(c);
        }
    }
    return c->size > 0;
}

template <typename R, typename Array> void softmax(const clock & clk, Array * c) {
    if (!has_entries<R>(c)) {
        return;
    }
    const int64_t t0 = clk.start();
    if (!c->sorted) {
        std::sort(c->data, c->data + c->size, logit_before<record_of<Array>>);
        c->sorted = true;
    }
    const float max_l = c->data[0].logit;
    float       cum   = 0.0f;
    for (size_t i = 0; i < c->size; ++i) {
        const float p = expf(c->data[i].logit - max_l);
        c->data[i].p  = p;
        cum += p;
    }
    for (size_t i = 0; i < c->size; ++i) {
        c->data[i].p /= cum;
    }
    clk.charge(t0);
}

template <typename R, typename Array> void top_k(const clock & clk, Array * c, int32_t k, size_t min_keep) {
    if (c == nullptr) {
        return;
    }
    const int64_t t0   = clk.start();
    const size_t  keep = R::top_k_keep(k, min_keep, c->size);
    if (!c->sorted) {
        R::select_top(c, keep);
        c->sorted = true;
    }
    c->size = keep;
    clk.charge(t0);
}

template <typename R, typename Array> void top_p(const clock & clk, Array * c, float p, size_t min_keep) {
    if (c == nullptr || p >= 1.0f) {
        return;
    }
    softmax<R>(clk, c);
    const int64_t t0  = clk.start();
    float         cum = 0.0f;
    for (size_t i = 0; i < c->size; ++i) {
        cum += c->data[i].p;
        if (R::top_p_drops_crossing) {
            if (cum > p && i >= min_keep) {
                c->size = i;
                break;
            }
        } else if (cum >= p && i + 1 >= min_keep) {
            c->size = i + 1;
            break;
        }
    }
    clk.charge(t0);
}

template <typename R, typename Array> void tail_free(const clock & clk, Array * c, float z, size_t min_keep) {
    if (c == nullptr || z >= 1.0f || c->size <= 2) {
        return;
    }
    const int64_t t_with_softmax = clk.start();
    softmax<R>(clk.silent(), c);
    const int64_t t0 = R::books_inner_softmax ? t_with_softmax : clk.start();

    const size_t       n = c->size;
    std::vector<float> d1(n - 1);
    std::vector<float> d2(n - 2);
    for (size_t i = 0; i + 1 < n; ++i) {
        d1[i] = c->data[i].p - c->data[i + 1].p;
    }
    for (size_t i = 0; i + 2 < n; ++i) {
        d2[i] = fabsf(d1[i] - d1[i + 1]);
    }
    float sum = 0.0f;
    for (const float d : d2) {
        sum += d;
    }
    if (R::tail_free_floor && !(sum > 1e-6f)) {
        std::fill(d2.begin(), d2.end(), 1.0f / (float) (n - 2));
    } else {
        for (float & d : d2) {
            d /= sum;
        }
    }
    float cum = 0.0f;
    for (size_t i = 0; i < d2.size(); ++i) {
        cum += d2[i];
        if (cum > z && i >= min_keep) {
            c->size = i;
            break;
        }
    }
    clk.charge(t0);
}

// Keeps the entries nearest the list's entropy, in that order; the list is
// then no longer in logit order, so it is marked unsorted for the samplers
// that follow.
template <typename R, typename Array> void typical(const clock & clk, Array * c, float p, size_t min_keep) {
    if (c == nullptr || p >= 1.0f) {
        return;
    }
    const int64_t t_with_softmax = clk.start();
    softmax<R>(clk.silent(), c);
    const int64_t t0 = R::books_inner_softmax ? t_with_softmax : clk.start();

    const size_t n       = c->size;
    float        entropy = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float pi = c->data[i].p;
        if (pi > 0.0f) {
            entropy += -pi * logf(pi);
        }
    }
    std::vector<float> shifted(n);
    for (size_t i = 0; i < n; ++i) {
        const float pi = c->data[i].p;
        shifted[i]     = R::typical_guards_p && !(pi > 0.0f) ? INFINITY : fabsf(-logf(pi) - entropy);
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return shifted[a] < shifted[b] || (!std::isnan(shifted[a]) && std::isnan(shifted[b]));
    });

    size_t keep = n;
    float  cum  = 0.0f;
    for (size_t k = 0; k < n; ++k) {
        cum += c->data[order[k]].p;
        if (cum > p && k + 1 >= min_keep) {
            keep = k + 1;
            break;
        }
    }
    std::vector<record_of<Array>> kept(keep);
    for (size_t k = 0; k < keep; ++k) {
        kept[k] = c->data[order[k]];
    }
    std::copy(kept.begin(), kept.end(), c->data);
    c->size   = keep;
    c->sorted = false;
    clk.charge(t0);
}

template <typename Array> void divide_logits(Array * c, float temp) {
    for (size_t i = 0; i < c->size; ++i) {
        c->data[i].logit /= temp;
    }
}

template <typename Array> void temperature(const clock & clk, Array * c, float temp) {
    if (c == nullptr) {
        return;
    }
    const int64_t t0 = clk.start();
    divide_logits(c, temp);
    clk.charge(t0);
}

// The entries whose id occurs among the last n_last ids: a logit at most 0
// multiplied by repeat, a larger one divided by it, then lowered by
// count * freq + present.
template <typename Array>
void penalties(const clock & clk, Array * c, const int32_t * last, size_t n_last, float repeat, float freq,
               float present) {
    if (c == nullptr || last == nullptr || n_last == 0 || (repeat == 1.0f && freq == 0.0f && present == 0.0f)) {
        return;
    }
    const int64_t t0 = clk.start();
    std::unordered_map<int32_t, int> count;
    for (size_t i = 0; i < n_last; ++i) {
        count[last[i]]++;
    }
    for (size_t i = 0; i < c->size; ++i) {
        const auto it = count.find(c->data[i].id);
        if (it == count.end()) {
            continue;
        }
        const int n = it->second;
        // dividing a negative logit would raise it: multiply those instead
        if (c->data[i].logit <= 0) {
            c->data[i].logit *= repeat;
        } else {
            c->data[i].logit /= repeat;
        }
        c->data[i].logit -= float(n) * freq + float(n > 0) * present;
    }
    c->sorted = false;
    clk.charge(t0);
}

template <typename R, typename Array> int32_t greedy(const clock & clk, Array * c) {
    if (!has_entries<R>(c)) {
        return -1;
    }
    const int64_t t0   = clk.start();
    size_t        best = 0;
    for (size_t i = 1; i < c->size; ++i) {
        const bool higher = R::greedy_skips_nan ? logit_before(c->data[i], c->data[best])
                                                : c->data[i].logit > c->data[best].logit;
        if (higher) {
            best = i;
        }
    }
    clk.charge(t0);
    clk.count();
    return c->data[best].id;
}

// Softmax without booking, then an id drawn by the probabilities.
template <typename R, typename Array> int32_t draw(int64_t (*now_us)(), std::mt19937 & rng, Array * c) {
    softmax<R>(clock{ nullptr, nullptr, now_us }, c);
    std::vector<double> weights(c->size);
    for (size_t i = 0; i < c->size; ++i) {
        weights[i] = (double) c->data[i].p;
    }
    return c->data[draw_index(rng, weights)].id;
}

template <typename R, typename Array> int32_t token(const clock & clk, std::mt19937 & rng, Array * c) {
    if (!has_entries<R>(c)) {
        return -1;
    }
    const int64_t t0 = clk.start();
    const int32_t id = draw<R>(clk.now_us, rng, c);
    clk.charge(t0);
    clk.count();
    return id;
}

// The Mirostats' last step: the draw from the kept list and mu moved by the
// surprise of the drawn id X, -log2 of the p of its first entry, against
// tau; booked as one interval.
template <typename R, typename Array>
int32_t mirostat_draw(const clock & clk, std::mt19937 & rng, Array * c, float tau, float eta, float * mu) {
    const int64_t t0 = clk.start();
    const int32_t X  = draw<R>(clk.now_us, rng, c);
    for (size_t i = 0; i < c->size; ++i) {
        if (c->data[i].id == X) {
            const float observed_surprise = -log2f(c->data[i].p);
            *mu                           = *mu - eta * (observed_surprise - tau);
            break;
        }
    }
    clk.charge(t0);
    clk.count();
    return X;
}

template <typename R, typename Array>
int32_t mirostat(const clock & clk, std::mt19937 & rng, size_t n_vocab, Array * c, float tau, float eta, int32_t m,
                 float * mu) {
    if (mu == nullptr || !has_entries<R>(c)) {
        return -1;
    }
    const float   N              = (float) n_vocab;
    const int64_t t_with_softmax = clk.start();
    softmax<R>(clk.silent(), c);
    const int64_t t0 = R::mirostat_books_softmax ? t_with_softmax : clk.start();

    // Zipf's exponent from the pairs (i, i + 1) for i < m - 1; all of them
    // for m <= 0
    const size_t n_terms   = m <= 0 ? c->size - 1 : std::min<size_t>((size_t) m - 1, c->size - 1);
    float        sum_ti_bi = 0.0f;
    float        sum_ti_sq = 0.0f;
    for (size_t i = 0; i < n_terms; ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(c->data[i].p / c->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat   = sum_ti_bi / sum_ti_sq;
    // the k that gives the target surprise under that law
    const float epsilon = s_hat - 1;
    const float k       = powf((epsilon * powf(2, *mu)) / (1 - powf(N, -epsilon)), 1 / s_hat);
    const int32_t k_int = R::mirostat_keeps_one ? std::max(mirostat_k(k), 1) : mirostat_k(k);
    top_k<R>(clk.silent(), c, k_int, 1);
    clk.charge(t0);

    return mirostat_draw<R>(clk, rng, c, tau, eta, mu);
}

template <typename R, typename Array>
int32_t mirostat_v2(const clock & clk, std::mt19937 & rng, Array * c, float tau, float eta, float * mu) {
    if (mu == nullptr || !has_entries<R>(c)) {
        return -1;
    }
    const int64_t t0 = clk.start();
    softmax<R>(clk, c);
    // cut at the first entry more surprising than mu, keeping one
    size_t cut = c->size;
    for (size_t i = 0; i < c->size; ++i) {
        if (-log2f(c->data[i].p) > *mu) {
            cut = i;
            break;
        }
    }
    c->size = std::max<size_t>(cut, 1);
    if (!R::mirostat2_books_renorm) {
        clk.charge(t0);
    }
    softmax<R>(clk, c);
    if (R::mirostat2_books_renorm) {
        clk.charge(t0);
    }

    return mirostat_draw<R>(clk, rng, c, tau, eta, mu);
}

} // namespace llama_sampler
