#pragma once

// The image context: one loaded image model with its backend, networks,
// weight map, generator and denoiser, and the pipeline steps that run on it
// (conditioning, sampling, first stage).

#include "clip-conditioner.h"
#include "denoiser.h"
#include "rng.h"
#include "stable-diffusion.h"
#include "unet.h"
#include "vae.h"

#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace SD_NS {

class ControlNet;
class TinyAutoEncoder;

// One model evaluation: the scaled input, its timesteps and the
// conditioning in, the network output out. The context's default runs the
// UNet; tests put a known function in its place.
typedef std::function<bool(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context, ggml_tensor * c_concat,
                           ggml_tensor * y, ggml_tensor * out)>
    model_fn_t;

class StableDiffusionGGML {
public:
    ggml_backend_t backend                 = nullptr;
    ggml_type      model_data_type         = GGML_TYPE_COUNT;
    SDVersion      version                 = VERSION_1_x;
    bool           vae_decode_only         = false;
    bool           free_params_immediately = false;
    std::shared_ptr<RNG> rng               = std::make_shared<STDDefaultRNG>();
    int            n_threads               = -1;
    float          scale_factor            = 0.18215f;

    std::shared_ptr<FrozenCLIPEmbedderWithCustomWords> cond_stage_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder>          clip_vision;
    std::shared_ptr<UNetModel>                         diffusion_model;
    std::shared_ptr<AutoEncoderKL>                     first_stage_model;
    std::shared_ptr<TinyAutoEncoder>                   tae_first_stage;
    std::shared_ptr<ControlNet>                        control_net;
    // The ControlNet's own CPU backend when it is kept off the context's.
    ggml_backend_t                                     control_net_backend = nullptr;
    bool use_tiny_autoencoder = false;
    bool vae_tiling           = false;

    std::map<std::string, ggml_tensor *>   tensors;
    std::string                            lora_model_dir;
    std::unordered_map<std::string, float> curr_lora_state;
    std::shared_ptr<Denoiser>              denoiser = std::make_shared<CompVisDenoiser>();

    // The model evaluation of the sampler (the UNet unless replaced).
    model_fn_t model_fn;

    // Reads the model (and a separate VAE), decides generation, weight and
    // prediction type, builds and fills the networks and the schedule.
    bool load_from_file(const std::string & model_path, const std::string & vae_path, std::string control_net_path,
                        std::string embeddings_path, const std::string & taesd_path, bool vae_tiling_,
                        ggml_type wtype, schedule_t schedule, bool control_net_cpu);
    bool is_using_v_parameterization_for_sd2(ggml_context * work_ctx);

    // The LoRA tags of a request: brings curr_lora_state to the requested
    // state, recording only what was applied.
    void apply_loras(const std::unordered_map<std::string, float> & lora_state);
    bool apply_lora(const std::string & lora_name, float multiplier);

    StableDiffusionGGML() = default;
    StableDiffusionGGML(int n_threads, bool vae_decode_only, bool free_params_immediately,
                        std::string lora_model_dir, rng_type_t rng_type);
    ~StableDiffusionGGML();
    StableDiffusionGGML(const StableDiffusionGGML &)             = delete;
    StableDiffusionGGML & operator=(const StableDiffusionGGML &) = delete;

    // Text conditioning: (context [H, 77, 1], XL vector [2816] or null);
    // null context when the conditioner fails.
    std::pair<ggml_tensor *, ggml_tensor *> get_learned_condition(ggml_context * work_ctx, const std::string & text,
                                                                  int clip_skip, int width, int height,
                                                                  bool force_zero_embeddings = false);

    // Video conditioning: (the image embedding, the latent of the picture
    // [width / 8, height / 8, 4, 1], the vector of frame rate, motion and
    // augmentation); nulls when a network fails or the picture cannot be
    // used.
    std::tuple<ggml_tensor *, ggml_tensor *, ggml_tensor *> get_svd_condition(
        ggml_context * work_ctx, sd_image_t init_image, int width, int height, int fps, int motion_bucket_id,
        float augmentation_level, bool force_zero_embeddings = false);

    // Walks the sigmas from x_t with a sampler; null when the method is
    // unknown, there is no sigma, or a model evaluation fails.
    ggml_tensor * sample(ggml_context * work_ctx, ggml_tensor * x_t, ggml_tensor * noise, ggml_tensor * c,
                         ggml_tensor * c_concat, ggml_tensor * c_vector, ggml_tensor * uc, ggml_tensor * uc_concat,
                         ggml_tensor * uc_vector, ggml_tensor * control_hint, float control_strength, float min_cfg,
                         float cfg_scale, sample_method_t method, const std::vector<float> & sigmas);

    // Latent to picture in [0, 1] (decode) or picture to moments (encode);
    // null when the network fails. The VAE maps x in place.
    ggml_tensor * compute_first_stage(ggml_context * work_ctx, ggml_tensor * x, bool decode);
    ggml_tensor * decode_first_stage(ggml_context * work_ctx, ggml_tensor * x) {
        return compute_first_stage(work_ctx, x, true);
    }
    ggml_tensor * encode_first_stage(ggml_context * work_ctx, ggml_tensor * x) {
        return compute_first_stage(work_ctx, x, false);
    }
    ggml_tensor * get_first_stage_encoding(ggml_context * work_ctx, ggml_tensor * moments);
    // The network of the first stage: the tiny autoencoder or the VAE (null
    // when the context has none).
    GGMLModule * first_stage() const;

private:
    // The networks of the load and their entries in `tensors`: text
    // conditioner, UNet, VAE or tiny autoencoder, ControlNet and tokenizer
    // for the image generations; image conditioner, UNet and video VAE for
    // the video model.
    bool build_image_networks(const std::string & model_path, const std::string & control_net_path,
                              const std::string & embeddings_path, bool control_net_cpu);
    bool build_video_networks();
    // The tiny autoencoder's and the ControlNet's own files, and the memory
    // line of the load.
    bool load_periphery(const std::string & taesd_path, const std::string & control_net_path);
    // The ControlNet (with a hint) and then the UNet, or model_fn.
    bool run_model(ggml_tensor * x, ggml_tensor * timesteps, ggml_tensor * context, ggml_tensor * c_concat,
                   ggml_tensor * y, ggml_tensor * control_hint, float control_strength, ggml_tensor * out);
};

// The sigma tail an image-to-image request samples: from index
// sample_steps - t_enc - 1 with t_enc = steps * strength held to
// [0, steps - 1]; empty for fewer than one step.
std::vector<float> img2img_sigma_tail(const std::vector<float> & sigmas, int sample_steps, float strength,
                                      size_t * t_enc = nullptr);

// The LoRA tags of a prompt (<lora:NAME:MULTIPLIER>) and the prompt without
// them; tags whose multiplier is missing or not finite are dropped and
// logged.
std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string text);

// dst takes src's values (same type: a byte copy with src's strides).
void copy_tensor_values(ggml_tensor * dst, ggml_tensor * src);

} // namespace SD_NS

struct sd_ctx_t {
    SD_NS::StableDiffusionGGML * sd = nullptr;
};
