// Noise schedules and denoisers.
#define SD_SOURCE SD_SOURCE_PREFIX "denoiser"
#include "denoiser.h"

#include "stable-diffusion.h"

#include <algorithm>
#include <cmath>

// Turns a table of cumulative alphas into sigmas, lists the falling sigmas of a run and computes
// the factors a denoiser applies at one sigma. set_alphas_cumprod has to run before
// DiscreteSchedule or either conversion between sigma and timestep is used, as they read
// log_sigmas; KarrasSchedule needs no table. The denoisers depend only on sigma and sigma_data.
const char * schedule_str[] = { "default", "discrete", "karras" };

namespace SD_NS {

void calculate_alphas_cumprod(float * alphas_cumprod, float linear_start, float linear_end, int timesteps) {
    const float ls   = sqrtf(linear_start);
    const float span = sqrtf(linear_end) - ls;
    float product    = 1.0f;
    for (int i = 0; i < timesteps; i++) {
        // b is the square root of a beta, hence the squaring below. timesteps must be at least 2,
        // since the spacing divides by timesteps - 1.
        const float b = ls + ((float) i / (float) (timesteps - 1)) * span;
        product *= 1.0f - b * b;
        alphas_cumprod[i] = product;
    }
}

void SigmaSchedule::set_alphas_cumprod(const float * values) {
    for (int i = 0; i < TIMESTEPS; i++) {
        alphas_cumprod[i] = values[i];
        sigmas[i]         = sqrtf((1.0f - values[i]) / values[i]);
        log_sigmas[i]     = logf(sigmas[i]);
    }
}

// Interpolates between neighbouring log sigmas: t = 2.25 mixes 0.75 of entry 2 with 0.25 of entry
// 3. t must lie in 0 to TIMESTEPS - 1, because both neighbours index the table.
float SigmaSchedule::timestep_to_sigma(float t) {
    const int low  = (int) floorf(t);
    const int high = (int) ceilf(t);
    const float w  = t - (float) low;
    const float ls = (1.0f - w) * log_sigmas[low] + w * log_sigmas[high];
    return expf(ls);
}

float SigmaSchedule::sigma_to_timestep(float sigma) {
    const float ls = logf(sigma);
    int count = 0;
    for (int k = 0; k < TIMESTEPS; k++) {
        if (ls - log_sigmas[k] >= 0) {
            count++;
        }
    }
    // With rising log_sigmas, count - 1 is the last entry not above sigma. Stopping at TIMESTEPS -
    // 2 leaves room for high; a sigma beyond the table then clamps w to 1 and yields 999, and
    // sigma 0 yields 0.
    const int low  = std::min(std::max(count - 1, 0), TIMESTEPS - 2);
    const int high = low + 1;
    float w = (log_sigmas[low] - ls) / (log_sigmas[low] - log_sigmas[high]);
    w = std::isnan(w) ? 1.0f : std::min(std::max(w, 0.0f), 1.0f);
    return (1.0f - w) * (float) low + w * (float) high;
}

std::vector<float> DiscreteSchedule::get_sigmas(uint32_t n) {
    std::vector<float> result;
    if (n == 0) {
        return result;
    }
    const int t_max = TIMESTEPS - 1;
    if (n == 1) {
        result.push_back(timestep_to_sigma((float) t_max));
        result.push_back(0.0f);
        return result;
    }
    // n = 4 gives a step of 333 and the timesteps 999, 666, 333 and 0. A single level is handled
    // above because n - 1 would be zero here.
    const float step = (float) t_max / (float) (n - 1);
    for (uint32_t i = 0; i < n; i++) {
        float t = (float) t_max - (float) i * step;
        t = std::min(std::max(t, 0.0f), (float) t_max);
        result.push_back(timestep_to_sigma(t));
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> KarrasSchedule::get_sigmas(uint32_t n) {
    std::vector<float> result(n + 1, 0.0f);
    const float max_inv_rho = 1.3894955f;   // 10^(1/7)
    const float span        = -0.6698098f;  // 0.1^(1/7) - 10^(1/7)
    for (uint32_t i = 0; i < n; i++) {
        const float ramp = n == 1 ? 0.0f : (float) i / (float) (n - 1);
        // For n = 3 the levels are 10, about 1.45 and 0.1; the last element keeps the 0 it was
        // created with.
        result[i] = powf(max_inv_rho + ramp * span, 7.0f);
    }
    return result;
}

std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    const float c_out = -sigma;
    const float c_in  = 1.0f / sqrtf(sigma * sigma + sigma_data * sigma_data);
    return { c_out, c_in };
}

std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    const float q      = sigma * sigma + sigma_data * sigma_data;
    // With sigma and sigma_data both 1, c_skip is 0.5, c_out about -0.707 and c_in about 0.707.
    const float c_skip = sigma_data * sigma_data / q;
    const float c_out  = -sigma * sigma_data / sqrtf(q);
    const float c_in   = 1.0f / sqrtf(q);
    return { c_skip, c_out, c_in };
}

} // namespace SD_NS
