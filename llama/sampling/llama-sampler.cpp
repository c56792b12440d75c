/*
 * Holds the sampler arithmetic that needs no candidate type: a draw by cumulative sums, a bounded
 * float-to-int conversion, and a log-softmax with the guidance blend built on it. The functions
 * keep no state; draw_index advances the caller's engine by two outputs when there are two or more
 * weights. blend_guidance normalises both rows first, so that it mixes log-probabilities rather
 * than raw logits.
 */
#include "llama-sampler.h"

namespace llama_sampler {

size_t draw_index(std::mt19937 & rng, const std::vector<double> & weights) {
    const size_t n = weights.size();
    if (n < 2) {
        return 0;
    }
    double sum = 0.0;
    for (const double w : weights) {
        sum += w;
    }
    std::vector<double> cumulative(n);
    double              run = 0.0;
    for (size_t i = 0; i < n; ++i) {
        run += weights[i] / sum;
        cumulative[i] = run;
    }
    cumulative.back() = 1.0;

    const double a = (double) rng();
    const double b = (double) rng();
    double       u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    // the first running sum not below u; the last one is 1.0
    size_t i = 0;
    while (i + 1 < n && !(cumulative[i] >= u)) {
        ++i;
    }
    return i;
}

int32_t mirostat_k(float k) {
    if (!(k > -2147483648.0f && k < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t) k;
}

void log_softmax(float * row, size_t n) {
    if (n == 0) {
        return;
    }
    // Subtracting the maximum makes the largest exponential 1, so large finite logits cannot
    // overflow expf.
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

void blend_guidance(float * logits, float * guidance, size_t n, float scale) {
    log_softmax(logits, n);
    log_softmax(guidance, n);
    for (size_t i = 0; i < n; ++i) {
        logits[i] = (logits[i] - guidance[i]) * scale + guidance[i];
    }
}

} // namespace llama_sampler
