// Generation requests: the sigma list of an image-to-image request.
#define SD_SOURCE "otherarch/sdcpp/stable-diffusion"
#include "stable-diffusion-impl.h"

#include "util.h"

#include <cmath>

namespace SD_NS {

std::vector<float> img2img_sigma_tail(const std::vector<float> & sigmas, int sample_steps, float strength,
                                      size_t * t_enc_out) {
    // A strength of 1 or more would start before the list, a negative or NaN
    // one converts to an undefined size: the start is held inside the list,
    // so strength >= 1 runs the whole schedule.
    float product = (float) sample_steps * strength;
    if (!(product > 0.0f)) {
        product = 0.0f;
    }
    size_t t_enc = (size_t) std::min(product, (float) std::max(sample_steps - 1, 0));
    if (t_enc_out != nullptr) {
        *t_enc_out = t_enc;
    }
    log_message("target t_enc is %zu steps", t_enc);
    const size_t start = (size_t) sample_steps - t_enc - 1;
    if (sample_steps < 1 || start >= sigmas.size()) {
        return {};
    }
    return std::vector<float>(sigmas.begin() + (ptrdiff_t) start, sigmas.end());
}

} // namespace SD_NS
