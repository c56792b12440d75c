// The reproducible normal generators.
#define SD_SOURCE SD_SOURCE_PREFIX "rng"
#include "rng.h"

#include "stable-diffusion.h"

#include <cmath>

// Draws normally distributed numbers that repeat for the same seed, from a sequential generator
// with a polar transform or from a counter-based one with a Box-Muller transform. manual_seed
// resets the state and each randn call advances it, so the order and sizes of the calls matter.
// fill_tensor_with_randn writes such a sequence into a tensor.
const char * rng_type_to_str[] = { "std_default", "cuda" };

namespace SD_NS {

void STDDefaultRNG::manual_seed(uint64_t seed) {
    x = (seed % 4294967296ull) % 2147483647ull;
    // Zero would stay zero under the multiplication in uniform. Seed 2147483647 reduces to 0 and
    // so becomes 1.
    if (x == 0) {
        x = 1;
    }
}

float STDDefaultRNG::uniform() {
    x = (16807 * x) % 2147483647ull;
    float u = (float) (x - 1) * 4.656612873e-10f; // 2^-31
    // Rounding to float can lift the largest states to 1.0; the result has to stay below 1.
    if (u >= 1.0f) {
        u = 0.99999994f;
    }
    return u;
}

std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out;
    out.reserve(n);
    // The cache is local, so an odd n drops the second value of its last pair.
    bool  cached = false;
    float cache  = 0.0f;
    for (uint32_t i = 0; i < n; i++) {
        if (cached) {
            out.push_back(cache);
            cached = false;
            continue;
        }
        float a, b, r2;
        do {
            a  = 2.0f * uniform() - 1.0f;
            b  = 2.0f * uniform() - 1.0f;
            // Rejects points outside the unit circle, and zero, which would break the logarithm
            // and the division.
            r2 = a * a + b * b;
        } while (!(r2 > 0.0f && r2 <= 1.0f));
        const float m = sqrtf(-2.0f * logf(r2) / r2);
        out.push_back(b * m);
        cache  = a * m;
        cached = true;
    }
    return out;
}

void PhiloxRNG::manual_seed(uint64_t seed) {
    this->seed = seed;
    offset     = 0;
}

// Ten Philox rounds over all counters at once: one array per counter word
// and per key word, so each round is a loop the compiler vectorises.
std::vector<float> PhiloxRNG::randn(uint32_t n) {
    // The counter holds the call number and the element index, the key the two halves of the seed.
    std::vector<uint32_t> c0(n, offset), c1(n, 0), c2(n), c3(n, 0);
    std::vector<uint32_t> k0(n, (uint32_t) (seed & 0xFFFFFFFFu)), k1(n, (uint32_t) (seed >> 32));
    for (uint32_t i = 0; i < n; i++) {
        c2[i] = i;
    }
    const uint64_t m0 = philox_m[0], m1 = philox_m[1];
    for (int round = 0; round < 10; round++) {
        for (uint32_t i = 0; i < n; i++) {
            const uint64_t p0 = m0 * c0[i];
            const uint64_t p1 = m1 * c2[i];
            const uint32_t n0 = (uint32_t) (p1 >> 32) ^ c1[i] ^ k0[i];
            const uint32_t n2 = (uint32_t) (p0 >> 32) ^ c3[i] ^ k1[i];
            c0[i] = n0;
            c1[i] = (uint32_t) p1;
            c2[i] = n2;
            c3[i] = (uint32_t) p0;
        }
        if (round < 9) {
            for (uint32_t i = 0; i < n; i++) {
                k0[i] += philox_w[0];
                k1[i] += philox_w[1];
            }
        }
    }
    std::vector<float> out(n);
    for (uint32_t i = 0; i < n; i++) {
        // The added half step keeps u above zero, so logf stays finite.
        const float u = (float) c0[i] * two_pow32_inv + two_pow32_inv * 0.5f;
        const float v = (float) c1[i] * two_pow32_inv_2pi + two_pow32_inv_2pi * 0.5f;
        out[i] = sqrtf(-2.0f * logf(u)) * sinf(v);
    }
    // Gives the next call fresh counters; without it each call would repeat the same numbers.
    offset++;
    return out;
}

void fill_tensor_with_randn(ggml_tensor * tensor, std::shared_ptr<RNG> rng) {
    const uint32_t n = (uint32_t) ggml_nelements(tensor);
    const std::vector<float> values = rng->randn(n);
    for (uint32_t i = 0; i < n; i++) {
        ggml_set_f32_1d(tensor, (int) i, values[i]);
    }
}

} // namespace SD_NS
