// The image context: construction and destruction.
#define SD_SOURCE "otherarch/sdcpp/stable-diffusion"
#include "stable-diffusion-impl.h"

#include "util.h"

namespace SD_NS {

StableDiffusionGGML::StableDiffusionGGML(int n_threads, bool vae_decode_only, bool free_params_immediately,
                                         std::string lora_model_dir, rng_type_t rng_type)
    : vae_decode_only(vae_decode_only), free_params_immediately(free_params_immediately), n_threads(n_threads),
      lora_model_dir(lora_model_dir) {
    if (rng_type == STD_DEFAULT_RNG) {
        rng = std::make_shared<STDDefaultRNG>();
    } else if (rng_type == CUDA_RNG) {
        rng = std::make_shared<PhiloxRNG>();
    }
}

// The networks release their buffers before the backend they live on.
StableDiffusionGGML::~StableDiffusionGGML() {
    cond_stage_model.reset();
    clip_vision.reset();
    diffusion_model.reset();
    first_stage_model.reset();
    if (backend != nullptr) {
        ggml_backend_free(backend);
    }
}

} // namespace SD_NS
