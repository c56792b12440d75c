#pragma once

// The sampler arithmetic of both legacy LLaMA generations, written once over
// the candidate list types (both are { data, size, sorted } of records
// { id, logit, p }); the generation switches the few rules in which the two
// differ. The exported entry points of each generation are thin wrappers
// that pass the context's counters, clock and random engine.
//
// Every function accepts an empty list: the filters leave it as it is, the
// pickers return -1 without touching the engine or the counters.

#include "llama-legacy-util.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

namespace legacy_llama {

// Where a sampler books its time and count: the context's counters (null
// without a context) and the microsecond clock of the generation.
struct sample_clock {
    int64_t * sample_time_us;
    int32_t * n_sample;
    int64_t (*now_us)();

    int64_t start() const { return now_us(); }
    void    charge(int64_t t_start_us) const {
        if (sample_time_us != nullptr) {
            *sample_time_us += now_us() - t_start_us;
        }
    }
    void count() const {
        if (n_sample != nullptr) {
            ++*n_sample;
        }
    }
    // The same clock without the context: for the inner calls whose time the
    // caller books itself.
    sample_clock silent() const { return { nullptr, nullptr, now_us }; }
};

template <typename Array> using record_of = typename std::remove_reference<decltype(*std::declval<Array>().data)>::type;

// Descending logit order; NaN counts as lower than everything, so that a NaN
// logit from a host cannot break the ordering the sorts rely on.
template <typename Data> bool logit_before(const Data & a, const Data & b) {
    return a.logit > b.logit || (std::isnan(b.logit) && !std::isnan(a.logit));
}

template <typename Array> void sample_softmax(const sample_clock & clk, Array * c) {
    if (c == nullptr || c->size == 0) {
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

// Keeps the k highest logits, at least min_keep of them; k <= 0 keeps the
// whole list.
template <typename Array> void sample_top_k(const sample_clock & clk, Array * c, int32_t k, size_t min_keep) {
    if (c == nullptr) {
        return;
    }
    const int64_t t0   = clk.start();
    const size_t  size = c->size;
    size_t        keep = k <= 0 ? size : (size_t) k;
    keep               = std::min(std::max(keep, min_keep), size);
    if (!c->sorted) {
        auto before = logit_before<record_of<Array>>;
        if (keep == size) {
            std::sort(c->data, c->data + size, before);
        } else {
            std::partial_sort(c->data, c->data + keep, c->data + size, before);
        }
        c->sorted = true;
    }
    c->size = keep;
    clk.charge(t0);
}

template <typename Array>
void sample_top_p(generation gen, const sample_clock & clk, Array * c, float p, size_t min_keep) {
    if (c == nullptr || p >= 1.0f) {
        return;
    }
    sample_softmax(clk, c);
    const int64_t t0   = clk.start();
    float         cum  = 0.0f;
    for (size_t i = 0; i < c->size; ++i) {
        cum += c->data[i].p;
        if (gen == generation::v3 && cum >= p && i + 1 >= min_keep) {
            c->size = i + 1;
            break;
        }
        // the second generation drops the entry that crosses p
        if (gen == generation::v2 && cum > p && i >= min_keep) {
            c->size = i;
            break;
        }
    }
    clk.charge(t0);
}

template <typename Array>
void sample_tail_free(generation gen, const sample_clock & clk, Array * c, float z, size_t min_keep) {
    if (c == nullptr || z >= 1.0f || c->size <= 2) {
        return;
    }
    // the second generation's interval includes the softmax
    const int64_t t_v2 = clk.start();
    sample_softmax(clk.silent(), c);
    const int64_t t0 = gen == generation::v2 ? t_v2 : clk.start();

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
    if (gen == generation::v3 && !(sum > 1e-6f)) {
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
template <typename Array>
void sample_typical(generation gen, const sample_clock & clk, Array * c, float p, size_t min_keep) {
    if (c == nullptr || p >= 1.0f) {
        return;
    }
    const int64_t t_v2 = clk.start();
    sample_softmax(clk.silent(), c);
    const int64_t t0 = gen == generation::v2 ? t_v2 : clk.start();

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
        shifted[i]     = pi > 0.0f ? fabsf(-logf(pi) - entropy) : INFINITY;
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

template <typename Array> void sample_temperature(const sample_clock & clk, Array * c, float temp) {
    if (c == nullptr) {
        return;
    }
    const int64_t t0 = clk.start();
    for (size_t i = 0; i < c->size; ++i) {
        c->data[i].logit /= temp;
    }
    clk.charge(t0);
}

template <typename Array>
void sample_repetition_penalty(const sample_clock & clk, Array * c, const int32_t * last, size_t n_last,
                               float penalty) {
    if (c == nullptr || last == nullptr || n_last == 0 || penalty == 1.0f) {
        return;
    }
    const int64_t t0 = clk.start();
    for (size_t i = 0; i < c->size; ++i) {
        if (std::find(last, last + n_last, c->data[i].id) == last + n_last) {
            continue;
        }
        if (c->data[i].logit <= 0.0f) {
            c->data[i].logit *= penalty;
        } else {
            c->data[i].logit /= penalty;
        }
    }
    c->sorted = false;
    clk.charge(t0);
}

template <typename Array>
void sample_frequency_and_presence(const sample_clock & clk, Array * c, const int32_t * last, size_t n_last,
                                   float alpha_frequency, float alpha_presence) {
    if (c == nullptr || last == nullptr || n_last == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) {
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
        c->data[i].logit -= (float) it->second * alpha_frequency + alpha_presence;
    }
    c->sorted = false;
    clk.charge(t0);
}

// The log-softmax of n values in place.
inline void log_softmax(float * row, size_t n) {
    if (n == 0) {
        return;
    }
    const float max_l = *std::max_element(row, row + n);
    float       sum   = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float p = expf(row[i] - max_l);
        sum += p;
        row[i] = p;
    }
    for (size_t i = 0; i < n; ++i) {
        row[i] = logf(row[i] / sum);
    }
}

// Classifier-free guidance over a list of all n_vocab ids in id order and
// the guidance context's logits (changed in place). A list of another
// length, or fewer guidance logits, changes nothing.
template <typename Array>
void sample_guidance(const sample_clock & clk, Array * c, size_t n_vocab, std::vector<float> & guidance_logits,
                     float scale) {
    if (c == nullptr || c->size != n_vocab || guidance_logits.size() < n_vocab || n_vocab == 0) {
        return;
    }
    const int64_t      t0 = clk.start();
    std::vector<float> base(n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        base[i] = c->data[i].logit;
    }
    log_softmax(base.data(), n_vocab);
    float * guide = guidance_logits.data();
    log_softmax(guide, n_vocab);
    for (size_t i = 0; i < n_vocab; ++i) {
        c->data[i].logit = (base[i] - guide[i]) * scale + guide[i];
    }
    clk.charge(t0);
}

template <typename Array> int32_t sample_token_greedy(const sample_clock & clk, Array * c) {
    if (c == nullptr || c->size == 0) {
        return -1;
    }
    const int64_t t0   = clk.start();
    size_t        best = 0;
    for (size_t i = 1; i < c->size; ++i) {
        if (c->data[i].logit > c->data[best].logit) {
            best = i;
        }
    }
    clk.charge(t0);
    clk.count();
    return c->data[best].id;
}

// An index drawn from weights: the running sums of the normalised weights
// against u = (a + b * 2^32) * 2^-64 from two engine outputs a, b. Fewer than
// two weights draw nothing.
size_t draw_index(std::mt19937 & rng, const std::vector<double> & weights);

// Softmax without booking, then an id drawn by the probabilities.
template <typename Array> int32_t draw_token(int64_t (*now_us)(), std::mt19937 & rng, Array * c) {
    sample_softmax(sample_clock{ nullptr, nullptr, now_us }, c);
    std::vector<double> weights(c->size);
    for (size_t i = 0; i < c->size; ++i) {
        weights[i] = (double) c->data[i].p;
    }
    return c->data[draw_index(rng, weights)].id;
}

template <typename Array> int32_t sample_token(const sample_clock & clk, std::mt19937 & rng, Array * c) {
    if (c == nullptr || c->size == 0) {
        return -1;
    }
    const int64_t t0 = clk.start();
    const int32_t id = draw_token(clk.now_us, rng, c);
    clk.charge(t0);
    clk.count();
    return id;
}

// mu -= eta * (-log2(p of X) - tau), p of the first entry with id X.
template <typename Array> void mirostat_update(const Array * c, int32_t X, float tau, float eta, float * mu) {
    for (size_t i = 0; i < c->size; ++i) {
        if (c->data[i].id == X) {
            const float observed_surprise = -log2f(c->data[i].p);
            *mu                           = *mu - eta * (observed_surprise - tau);
            return;
        }
    }
}

// The Mirostats' last step: the draw from the kept list and mu moved by
// its surprise, booked as one interval.
template <typename Array>
int32_t mirostat_draw(const sample_clock & clk, std::mt19937 & rng, Array * c, float tau, float eta, float * mu) {
    const int64_t t_start_us = clk.start();
    const int32_t X          = draw_token(clk.now_us, rng, c);
    mirostat_update(c, X, tau, eta, mu);
    clk.charge(t_start_us);
    clk.count();
    return X;
}

// Mirostat's k, truncated toward zero; a value a 32-bit integer cannot hold
// (and NaN) becomes its minimum.
int32_t mirostat_k(float k);

template <typename Array>
int32_t sample_token_mirostat(const sample_clock & clk, std::mt19937 & rng, size_t n_vocab, Array * c, float tau,
                              float eta, int32_t m, float * mu) {
    if (c == nullptr || c->size == 0 || mu == nullptr) {
        return -1;
    }
    const float N = (float) n_vocab;
    sample_softmax(clk.silent(), c);

    const int64_t t0 = clk.start();
    // the pairs (i, i + 1) for i < m - 1; all of them for m <= 0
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
    const float epsilon = s_hat - 1;
    const float k       = powf((epsilon * powf(2, *mu)) / (1 - powf(N, -epsilon)), 1 / s_hat);
    // top-k with min_keep 1: at least the most probable entry stays
    sample_top_k(clk.silent(), c, std::max(mirostat_k(k), 1), 1);
    clk.charge(t0);

    return mirostat_draw(clk, rng, c, tau, eta, mu);
}

template <typename Array>
int32_t sample_token_mirostat_v2(generation gen, const sample_clock & clk, std::mt19937 & rng, Array * c, float tau,
                                 float eta, float * mu) {
    if (c == nullptr || c->size == 0 || mu == nullptr) {
        return -1;
    }
    const int64_t t0 = clk.start();
    sample_softmax(clk, c);
    size_t cut = c->size;
    for (size_t i = 0; i < c->size; ++i) {
        if (-log2f(c->data[i].p) > *mu) {
            cut = i;
            break;
        }
    }
    c->size = std::max<size_t>(cut, 1);
    if (gen == generation::v3) {
        clk.charge(t0);
    }
    sample_softmax(clk, c);
    if (gen == generation::v2) {
        clk.charge(t0);
    }

    return mirostat_draw(clk, rng, c, tau, eta, mu);
}

} // namespace legacy_llama
