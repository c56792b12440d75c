#pragma once

// Noise-level tables and the sigma schedules of a run; the denoisers that
// turn a network output into a denoised latent.

#include "sd-impl.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace SD_NS {

constexpr int TIMESTEPS = 1000;

// Cumulative products of (1 - beta) for betas spaced on a square-root scale.
void calculate_alphas_cumprod(float * alphas_cumprod, float linear_start = 0.00085f, float linear_end = 0.0120f,
                              int timesteps = TIMESTEPS);

class SigmaSchedule {
public:
    float alphas_cumprod[TIMESTEPS];
    float sigmas[TIMESTEPS];
    float log_sigmas[TIMESTEPS];

    // n + 1 decreasing levels ending in 0.
    virtual std::vector<float> get_sigmas(uint32_t n) = 0;
    float sigma_to_timestep(float sigma);
    float timestep_to_sigma(float t);

    // Fills the three tables from alphas_cumprod.
    void set_alphas_cumprod(const float * values);

protected:
    ~SigmaSchedule() = default;
};

class DiscreteSchedule final : public SigmaSchedule {
public:
    std::vector<float> get_sigmas(uint32_t n) override;
};

// sigma_max 10 to sigma_min 0.1 with rho 7, whatever the model's tables.
class KarrasSchedule final : public SigmaSchedule {
public:
    std::vector<float> get_sigmas(uint32_t n) override;
};

class Denoiser {
public:
    std::shared_ptr<SigmaSchedule> schedule = std::make_shared<DiscreteSchedule>();
    float                          sigma_data = 1.0f;

    // [c_out, c_in] or [c_skip, c_out, c_in].
    virtual std::vector<float> get_scalings(float sigma) = 0;

protected:
    ~Denoiser() = default;
};

// The network predicts the noise.
class CompVisDenoiser final : public Denoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};

// The network predicts v.
class CompVisVDenoiser final : public Denoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};

} // namespace SD_NS
