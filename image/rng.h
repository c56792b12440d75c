#pragma once

// The two reproducible normal generators: the minimal standard generator
// with the polar method, and Philox4x32-10 with Box-Muller (the counter-based
// generator of GPU frameworks).

#include "sd-impl.h"

#include "ggml.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace SD_NS {

class RNG {
public:
    virtual void manual_seed(uint64_t seed) = 0;
    virtual std::vector<float> randn(uint32_t n) = 0;

protected:
    ~RNG() = default;
};

class STDDefaultRNG final : public RNG {
public:
    void manual_seed(uint64_t seed) override;
    std::vector<float> randn(uint32_t n) override;

private:
    uint64_t x = 1;
    float uniform();
};

class PhiloxRNG final : public RNG {
public:
    explicit PhiloxRNG(uint64_t seed = 0) : seed(seed) {}
    void manual_seed(uint64_t seed) override;
    // Element i of a call depends only on (seed, offset, i); offset grows by
    // one per call.
    std::vector<float> randn(uint32_t n) override;

private:
    uint64_t seed;
    uint32_t offset = 0;
    const std::vector<uint32_t> philox_m = { 0xD2511F53, 0xCD9E8D57 };
    const std::vector<uint32_t> philox_w = { 0x9E3779B9, 0xBB67AE85 };
    const float two_pow32_inv     = 0x1p-32f;
    const float two_pow32_inv_2pi = 0x1p-32f * 6.2831855f;
};

// Fills every element (flat index) from one randn call.
void fill_tensor_with_randn(ggml_tensor * tensor, std::shared_ptr<RNG> rng);

} // namespace SD_NS
