// Generation requests: the sigma list of an image-to-image request.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "util.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

namespace SD_NS {

// Serves three kinds of image request: each exported function runs its _impl function in a try
// block, which checks the request, opens one ggml context for the tensors, builds the
// conditioning, samples latents, decodes them and hands back pixels in a calloc'ed array. The
// requests share sd: its generator is reseeded before the noise is drawn, and with
// free_params_immediately the stages drop their weights once done, so a later request on that
// context is refused. img2img alone shortens its schedule, through the function below, which keeps
// the last part of the sigma list in proportion to strength.
std::vector<float> img2img_sigma_tail(const std::vector<float> & sigmas, int sample_steps, float strength,
                                      size_t * t_enc_out) {
    // A strength of 1 or more would start before the list, a negative or NaN
    // one converts to an undefined size: the start is held inside the list,
    // so strength >= 1 runs the whole schedule.
    float product = (float) sample_steps * strength;
    // Written as a negated comparison so that NaN lands here too; a plain product <= 0 would be
    // false for it and let it reach the size_t cast.
    if (!(product > 0.0f)) {
        product = 0.0f;
    }
    // The cast drops the fraction: 20 steps at strength 0.33 give 6.6, so t_enc is 6. The upper
    // bound is sample_steps - 1, which makes start 0 at full strength.
    size_t t_enc = (size_t) std::min(product, (float) std::max(sample_steps - 1, 0));
    if (t_enc_out != nullptr) {
        *t_enc_out = t_enc;
    }
    log_message("target t_enc is %zu steps", t_enc);
    // Unsigned arithmetic: with sample_steps 0 this wraps to a huge value, so the test below has
    // to come before start is used as an iterator offset.
    const size_t start = (size_t) sample_steps - t_enc - 1;
    if (sample_steps < 1 || start >= sigmas.size()) {
        return {};
    }
    // With 20 steps, strength 0.75 and 21 sigmas, t_enc is 15 and start is 4, so sigmas 4 to 20
    // remain: 17 values, 16 steps between them. Strength 0 still leaves the last two values, one
    // step.
    return std::vector<float>(sigmas.begin() + (ptrdiff_t) start, sigmas.end());
}

} // namespace SD_NS

namespace SD_NS {

// The largest side a request may ask for; keeps every element count of the
// request's tensors within 32 bits.
constexpr int64_t MAX_IMAGE_SIDE = 8192;

// Sizes the networks can take: positive multiples of the latent factor 8
// times 2^(levels - 1) of the UNet (64, 32 for XL), at most MAX_IMAGE_SIDE.
static bool request_size_valid(StableDiffusionGGML * sd, int width, int height) {
    // Without a UNet four levels are assumed, so the size test can still run; request_valid
    // refuses the missing network afterwards.
    const int64_t levels = sd->diffusion_model ? (int64_t) sd->diffusion_model->unet.channel_mult.size() : 4;
    // Four levels give 8 * 8 = 64 and three give 8 * 4 = 32, so a width of 544 passes for three
    // levels (17 * 32) but not for four, where 32 is left over.
    const int64_t unit   = 8 * ((int64_t) 1 << (levels - 1));
    return width > 0 && height > 0 && width % unit == 0 && height % unit == 0 && width <= MAX_IMAGE_SIDE &&
           height <= MAX_IMAGE_SIDE;
}

// The checks every request shares; false (with a message) when it cannot be
// served.
static bool request_valid(StableDiffusionGGML * sd, bool video, int width, int height, int sample_method,
                          int sample_steps) {
    // A video model has no text conditioner, an image model no image one.
    if ((sd->version == VERSION_SVD) != video) {
        log_message(video ? "img2vid needs a video model" : "a video model makes no pictures from text or pictures");
        return false;
    }
    if (!request_size_valid(sd, width, height)) {
        log_message("bad request image dimensions %d x %d", width, height);
        return false;
    }
    // The enum comes from the caller and may hold any integer. The value later indexes
    // sampling_methods_str, so it has to be in range before a request goes on.
    if (sample_method < 0 || sample_method >= N_SAMPLE_METHODS) {
        log_message("unknown sample method %d", sample_method);
        return false;
    }
    // The step count is cast to uint32_t for get_sigmas, where a negative one would turn into a
    // huge count.
    if (sample_steps < 1) {
        log_message("bad number of sample steps %d", sample_steps);
        return false;
    }
    // Every network the request runs must hold its weights: those released
    // after an earlier request (free_params_immediately) are gone.
    GGMLModule * conditioner = video ? static_cast<GGMLModule *>(sd->clip_vision.get())
                                                          : static_cast<GGMLModule *>(sd->cond_stage_model.get());
    // A network that was never created is refused just like one whose buffer is gone. The request
    // code relies on this when it calls through the conditioner and diffusion_model without
    // testing them again.
    for (GGMLModule * m : { conditioner, static_cast<GGMLModule *>(sd->diffusion_model.get()), sd->first_stage() }) {
        if (m == nullptr || m->params_backend_buffer == nullptr) {
            log_message("the weights of this context were released after an earlier request");
            return false;
        }
    }
    return true;
}

// A caller's picture of the request's size: exactly width x height RGB.
static bool image_fits(const sd_image_t & image, int width, int height) {
    // The casts to unsigned need positive sizes, so request_valid has to run first, as it does in
    // both callers.
    return image.data != nullptr && image.width == (uint32_t) width && image.height == (uint32_t) height &&
           image.channel == 3;
}

// Rewrites prompt in place, without its LoRA tags, and applies the LoRAs found to the networks of
// sd. It has to run before text_conditions, or the tags would be encoded as text and the
// conditioning computed without the LoRAs. The negative prompt is not scanned.
static void prompt_loras(StableDiffusionGGML * sd, std::string & prompt) {
    auto result = extract_and_remove_lora(prompt);
    for (auto & kv : result.first) {
        log_message("lora %s:%.2f", kv.first.c_str(), kv.second);
    }
    prompt = result.second;
    log_message("prompt after extract and remove lora: \"%s\"", prompt.c_str());
    const int64_t t0 = ggml_time_ms();
    sd->apply_loras(result.first);
    const int64_t t1 = ggml_time_ms();
    log_message("apply_loras completed, taking %.2fs", (t1 - t0) * 1.0f / 1000);
}

// Owns the ggml context of one request and frees it on each way out, early returns and exceptions
// included. The tensors made in it end with it, so pixels have to be copied out before the _impl
// function returns. It must not be copied: two owners would free the same context twice.
struct work_context {
    ggml_context * ctx = nullptr;
    explicit work_context(size_t mem_size) {
        // A null buffer lets ggml allocate mem_size bytes itself, and no_alloc = false puts tensor
        // data in that block beside the headers. The size is fixed from here on, so each _impl
        // function works out its need beforehand.
        ggml_init_params params = { mem_size, nullptr, false };
        // ctx stays null when the allocation fails; the constructor reports nothing, so the user
        // of the struct has to test ctx.
        ctx = ggml_init(params);
    }
    ~work_context() {
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
    }
};

// (c, c_vector, uc, uc_vector); false when a conditioning fails.
static bool text_conditions(StableDiffusionGGML * sd, ggml_context * work_ctx, const std::string & prompt,
                            const std::string & negative_prompt, int clip_skip, float cfg_scale, int width, int height,
                            ggml_tensor ** c, ggml_tensor ** c_vector, ggml_tensor ** uc, ggml_tensor ** uc_vector) {
    const int64_t t0 = ggml_time_ms();
    auto cond = sd->get_learned_condition(work_ctx, prompt, clip_skip, width, height);
    *c        = cond.first;
    *c_vector = cond.second;
    *uc = *uc_vector = nullptr;
    // Failing here or below returns before the release at the end, so the conditioner keeps its
    // weights and the context can take another request.
    if (*c == nullptr) {
        return false;
    }
    // At a scale of exactly 1 the guided result equals the conditioned one, so the second encoding
    // is skipped and uc and uc_vector go to the sampler as null.
    if (cfg_scale != 1.0f) {
        // Only XL with an empty negative prompt asks for the zeroed form; an empty negative prompt
        // on the other versions is encoded like any text.
        const bool force_zero = sd->version == VERSION_XL && negative_prompt.empty();
        auto uncond = sd->get_learned_condition(work_ctx, negative_prompt, clip_skip, width, height, force_zero);
        *uc        = uncond.first;
        *uc_vector = uncond.second;
        if (*uc == nullptr) {
            return false;
        }
    }
    const int64_t t1 = ggml_time_ms();
    log_message("get_learned_condition completed, taking %d ms", (int) (t1 - t0));
    // Released only now because the negative prompt needs the same weights as the prompt.
    if (sd->free_params_immediately) {
        sd->cond_stage_model->free_params_backend_buffer();
    }
    return true;
}

} // namespace SD_NS

using namespace SD_NS;

const char * modes_str[] = { "txt2img", "img2img", "img2vid", "convert" };

// Makes batch_count pictures from one conditioning: all latents are sampled first, then all are
// decoded. That order lets the UNet's weights go before the VAE runs. Returns null when the
// request is refused, or when conditioning, sampling or an allocation fails.
static sd_image_t * txt2img_impl(sd_ctx_t * sd_ctx, const char * prompt_c_str, const char * negative_prompt_c_str,
                                 int clip_skip, float cfg_scale, int width, int height,
                                 enum sample_method_t sample_method, int sample_steps, int64_t seed, int batch_count,
                                 const sd_image_t * control_cond, float control_strength) {
    log_message("txt2img %dx%d", width, height);
    if (sd_ctx == nullptr || sd_ctx->sd == nullptr) {
        return nullptr;
    }
    StableDiffusionGGML * sd = sd_ctx->sd;
    const int method = (int) sample_method;
    // The batch limit also bounds the context below, whose size grows with batch_count.
    if (!request_valid(sd, false, width, height, method, sample_steps) || batch_count < 1 || batch_count > 64) {
        return nullptr;
    }
    // Only pixels of the request's size are read.
    if (control_cond != nullptr && (!image_fits(*control_cond, width, height) || sd->control_net == nullptr)) {
        log_message("the control image is not %dx%d RGB, or the context has no ControlNet", width, height);
        return nullptr;
    }
    std::string prompt          = prompt_c_str != nullptr ? prompt_c_str : "";
    std::string negative_prompt = negative_prompt_c_str != nullptr ? negative_prompt_c_str : "";
    prompt_loras(sd, prompt);

    // The cast comes first so that the whole product is computed in size_t: 8192 x 8192 x 3 floats
    // are 768 MiB, and larger batches pass 32 bits.
    const size_t picture_size = (size_t) width * height * 3 * sizeof(float);
    // The hint is one picture more.
    const size_t mem_size = (picture_size + 10 * 1024 * 1024) * batch_count + (control_cond ? picture_size : 0);
    work_context work(mem_size);
    if (work.ctx == nullptr) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    // A negative seed asks for a random one. It is chosen once per request, and the batch counts
    // up from it.
    if (seed < 0) {
        srand((unsigned) time(nullptr));
        seed = rand();
    }
    const int64_t t0 = ggml_time_ms();
    ggml_tensor *c, *c_vector, *uc, *uc_vector;
    if (!text_conditions(sd, work.ctx, prompt, negative_prompt, clip_skip, cfg_scale, width, height, &c, &c_vector, &uc,
                         &uc_vector)) {
        return nullptr;
    }
    const int64_t t1 = ggml_time_ms();
    ggml_tensor * image_hint = nullptr;
    // Without a control image the hint stays null, and the sampler is given no picture to follow.
    if (control_cond != nullptr) {
        image_hint = ggml_new_tensor_4d(work.ctx, GGML_TYPE_F32, width, height, 3, 1);
        image_u8_to_tensor(control_cond->data, image_hint);
    }
    log_message("sampling using %s method", sampling_methods_str[method]);
    std::vector<ggml_tensor *> final_latents;
    const int W = width / 8, H = height / 8;
    for (int b = 0; b < batch_count; b++) {
        const int64_t sampling_start = ggml_time_ms();
        // Seed 42 with a batch of 3 uses 42, 43 and 44. Reseeding for each image gives image b the
        // same starting noise as a single-image request with seed + b.
        const int64_t cur_seed       = seed + b;
        log_message("generating image: %i/%i - seed %i", b + 1, batch_count, (int) cur_seed);
        sd->rng->manual_seed((uint64_t) cur_seed);
        // A latent has an eighth of the picture's width and height and 4 channels: 64 x 64 x 4 for
        // 512 x 512.
        ggml_tensor * x_t = ggml_new_tensor_4d(work.ctx, GGML_TYPE_F32, W, H, 4, 1);
        fill_tensor_with_randn(x_t, sd->rng);
        const std::vector<float> sigmas = sd->denoiser->schedule->get_sigmas((uint32_t) sample_steps);
        // The starting tensor is noise already, so the separate noise argument is null; img2img
        // passes its latent and the noise apart. cfg_scale fills both guidance arguments, which
        // img2vid uses for min_cfg_scale and cfg_scale.
        ggml_tensor * x_0 = sd->sample(work.ctx, x_t, nullptr, c, nullptr, c_vector, uc, nullptr, uc_vector,
                                       image_hint, control_strength, cfg_scale, cfg_scale, sample_method, sigmas);
        // One failed sampling gives up the whole batch. The latents made so far go with the work
        // context, and the UNet keeps its weights.
        if (x_0 == nullptr) {
            return nullptr;
        }
        const int64_t sampling_end = ggml_time_ms();
        log_message("sampling completed, taking %.2fs", (sampling_end - sampling_start) * 1.0f / 1000);
        final_latents.push_back(x_0);
    }
    // Not before the loop has ended: each image of the batch runs the same UNet.
    if (sd->free_params_immediately) {
        sd->diffusion_model->free_params_backend_buffer();
    }
    const int64_t t3 = ggml_time_ms();
    log_message("generating %d latent images completed, taking %.2fs", (int) final_latents.size(),
                (t3 - t1) * 1.0f / 1000);
    log_message("decoding %zu latents", final_latents.size());
    std::vector<ggml_tensor *> decoded_images;
    for (size_t i = 0; i < final_latents.size(); i++) {
        const int64_t t_1 = ggml_time_ms();
        ggml_tensor * img = sd->decode_first_stage(work.ctx, final_latents[i]);
        // A latent that fails to decode is left out and the others go on, unlike a failed
        // sampling.
        if (img != nullptr) {
            decoded_images.push_back(img);
        }
        const int64_t t_2 = ggml_time_ms();
        log_message("latent %d decoded, taking %.2fs", (int) i + 1, (t_2 - t_1) * 1.0f / 1000);
    }
    const int64_t t4 = ggml_time_ms();
    log_message("decode_first_stage completed, taking %.2fs", (t4 - t3) * 1.0f / 1000);
    // The tiny autoencoder, when it is the decoder in use, keeps its weights.
    if (sd->free_params_immediately && !sd->use_tiny_autoencoder) {
        sd->first_stage_model->free_params_backend_buffer();
    }
    // Zero-filled, so a slot without a picture has null data and zero sizes. Decoded pictures fill
    // the array from the front: if one of three fails, slots 0 and 1 are filled and slot 2 stays
    // empty. Callers should test data in each slot.
    sd_image_t * result_images = (sd_image_t *) calloc(batch_count, sizeof(sd_image_t));
    if (result_images == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < decoded_images.size(); i++) {
        result_images[i].width   = width;
        result_images[i].height  = height;
        result_images[i].channel = 3;
        // Makes the 8-bit pixels from the float tensor, which is gone once work is destroyed at
        // the return.
        result_images[i].data    = tensor_to_image_u8(decoded_images[i]);
    }
    log_message("txt2img completed in %.2fs", (ggml_time_ms() - t0) * 1.0f / 1000);
    return result_images;
}

// The one latent of a request, as the sampler returned it (null when it
// failed), decoded: the sampling time since t_start logged (*t_sampled its
// end), the UNet's weights released first and the VAE's after, when the
// context frees them after use; null when a network fails.
static ggml_tensor * decode_sampled(StableDiffusionGGML * sd, ggml_context * work_ctx, ggml_tensor * x_0,
                                    int64_t t_start, int64_t * t_sampled) {
    // Returns before anything is released, so after a failed sampling the UNet keeps its weights;
    // *t_sampled is left as the caller set it.
    if (x_0 == nullptr) {
        return nullptr;
    }
    *t_sampled = ggml_time_ms();
    log_message("sampling completed, taking %.2fs", (*t_sampled - t_start) * 1.0f / 1000);
    // The UNet's memory is given back before the decoder needs room for its own work.
    if (sd->free_params_immediately) {
        sd->diffusion_model->free_params_backend_buffer();
    }
    ggml_tensor * img = sd->decode_first_stage(work_ctx, x_0);
    // Done whether or not the decoding succeeded; img may be null here.
    if (sd->free_params_immediately && !sd->use_tiny_autoencoder) {
        sd->first_stage_model->free_params_backend_buffer();
    }
    return img;
}

// Encodes the input picture to a latent, adds noise according to strength and samples over the
// remaining sigmas. The result is an array with one picture, or null when a check, a network or an
// allocation fails.
static sd_image_t * img2img_impl(sd_ctx_t * sd_ctx, sd_image_t init_image, const char * prompt_c_str,
                                 const char * negative_prompt_c_str, int clip_skip, float cfg_scale, int width,
                                 int height, enum sample_method_t sample_method, int sample_steps, float strength,
                                 int64_t seed, int batch_count) {
    if (sd_ctx == nullptr || sd_ctx->sd == nullptr) {
        return nullptr;
    }
    StableDiffusionGGML * sd = sd_ctx->sd;
    log_message("img2img %dx%d", width, height);
    const int method = (int) sample_method;
    if (!request_valid(sd, false, width, height, method, sample_steps)) {
        return nullptr;
    }
    // Only pixels of the request's size are read.
    if (!image_fits(init_image, width, height)) {
        log_message("the input image is not %dx%d RGB", width, height);
        return nullptr;
    }
    // Encoding needs the encoder half of the VAE, which a decode-only context does not have.
    // Checked before the LoRAs are applied, so a refusal leaves the networks as they were.
    if (sd->vae_decode_only) {
        log_message("this context cannot encode images (decode-only VAE)");
        return nullptr;
    }
    std::string prompt          = prompt_c_str != nullptr ? prompt_c_str : "";
    std::string negative_prompt = negative_prompt_c_str != nullptr ? negative_prompt_c_str : "";
    const std::vector<float> sigmas = sd->denoiser->schedule->get_sigmas((uint32_t) sample_steps);
    const std::vector<float> sigma_sched = img2img_sigma_tail(sigmas, sample_steps, strength);

    // Two pictures, the input and the decoded result, plus 10 MiB for the rest: 6 + 10 = 16 MiB
    // for 512 x 512.
    const size_t mem_size = (size_t) width * height * 3 * sizeof(float) * 2 + 10 * 1024 * 1024;
    work_context work(mem_size);
    if (work.ctx == nullptr) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    if (seed < 0) {
        seed = (int32_t) time(nullptr);
    }
    // Seeds the generator for the encoding stage; the noise gets a fresh seeding of its own
    // further down.
    sd->rng->manual_seed((uint64_t) seed);
    prompt_loras(sd, prompt);

    ggml_tensor * init_img = ggml_new_tensor_4d(work.ctx, GGML_TYPE_F32, width, height, 3, 1);
    image_u8_to_tensor(init_image.data, init_img);
    const int64_t t1 = ggml_time_ms();
    // The tiny autoencoder encodes straight to a latent.
    ggml_tensor * encoded = sd->encode_first_stage(work.ctx, init_img);
    if (encoded == nullptr) {
        return nullptr;
    }
    // The VAE's output still has to be turned into a latent by get_first_stage_encoding; the tiny
    // autoencoder's output is used as it is.
    ggml_tensor * init_latent = sd->use_tiny_autoencoder ? encoded : sd->get_first_stage_encoding(work.ctx, encoded);
    const int64_t t2 = ggml_time_ms();
    log_message("encode_first_stage completed, taking %.2fs", (t2 - t1) * 1.0f / 1000);

    ggml_tensor *c, *c_vector, *uc, *uc_vector;
    if (!text_conditions(sd, work.ctx, prompt, negative_prompt, clip_skip, cfg_scale, width, height, &c, &c_vector, &uc,
                         &uc_vector)) {
        return nullptr;
    }
    const int64_t t3 = ggml_time_ms();
    // Seeded again so that the noise depends on the seed alone, not on how many numbers the steps
    // since the first seeding drew.
    sd->rng->manual_seed((uint64_t) seed);
    // Copies only the type and shape of the latent; the values are filled in on the next line.
    ggml_tensor * noise = ggml_dup_tensor(work.ctx, init_latent);
    fill_tensor_with_randn(noise, sd->rng);
    log_message("sampling using %s method", sampling_methods_str[method]);
    int64_t       t4  = 0;
    // The sampler runs while the arguments are evaluated, so decode_sampled starts when sampling
    // has ended and its first clock reading marks that moment. t4 receives it and times the
    // decoding below.
    ggml_tensor * img = decode_sampled(sd, work.ctx,
                                       sd->sample(work.ctx, init_latent, noise, c, nullptr, c_vector, uc, nullptr,
                                                  uc_vector, nullptr, 0.0f, cfg_scale, cfg_scale, sample_method,
                                                  sigma_sched),
                                       t3, &t4);
    if (img == nullptr) {
        return nullptr;
    }
    sd_image_t * result_images = (sd_image_t *) calloc(1, sizeof(sd_image_t));
    if (result_images == nullptr) {
        return nullptr;
    }
    result_images[0] = { (uint32_t) width, (uint32_t) height, 3, tensor_to_image_u8(img) };
    const int64_t t5 = ggml_time_ms();
    log_message("decode_first_stage completed, taking %.2fs", (t5 - t4) * 1.0f / 1000);
    log_message("img2img completed in %.2fs", (t5 - t1) * 1.0f / 1000);
    return result_images;
}

// The most frames a video request may ask for.
constexpr int MAX_VIDEO_FRAMES = 256;

// Makes a clip of frame_count frames from one picture. The frames are sampled together as one
// latent tensor, with the frame index in its last dimension, and decoded by one call. Needs a
// video model, whose conditioner is clip_vision instead of the text encoder.
static sd_image_t * img2vid_impl(sd_ctx_t * sd_ctx, sd_image_t init_image, int width, int height, int frame_count,
                                 int motion_bucket_id, int fps, float augmentation_level, float min_cfg_scale,
                                 float cfg_scale, enum sample_method_t sample_method, int sample_steps, int64_t seed) {
    if (sd_ctx == nullptr || sd_ctx->sd == nullptr) {
        return nullptr;
    }
    StableDiffusionGGML * sd = sd_ctx->sd;
    log_message("img2vid %dx%d", width, height);
    const int method = (int) sample_method;
    if (!request_valid(sd, true, width, height, method, sample_steps)) {
        return nullptr;
    }
    // The picture is read whole (width x height x 3 bytes) and resized.
    if (init_image.data == nullptr || init_image.channel != 3 || init_image.width < 1 || init_image.height < 1 ||
        init_image.width > MAX_IMAGE_SIDE || init_image.height > MAX_IMAGE_SIDE || frame_count < 1 ||
        frame_count > MAX_VIDEO_FRAMES) {
        log_message("the input image is not RGB, or %d frames cannot be made", frame_count);
        return nullptr;
    }
    if (sd->vae_decode_only) {
        log_message("this context cannot encode images (decode-only VAE)");
        return nullptr;
    }
    const std::vector<float> sigmas = sd->denoiser->schedule->get_sigmas((uint32_t) sample_steps);

    // The decoded frames, the input picture and a dozen latents of the clip
    // (the sampler's working tensors among them) beside the conditioning.
    const size_t picture_size = (size_t) width * height * 3 * sizeof(float);
    // Bytes of the whole clip's latent, not of one frame.
    const size_t latent_size  = (size_t) (width / 8) * (height / 8) * 4 * sizeof(float) * frame_count;
    // For 1024 x 576 and 25 frames a picture takes 6.75 MiB and the clip's latent about 3.5 MiB,
    // so the context gets 175.5 + 42.2 + 10, about 228 MiB.
    work_context work(picture_size * (frame_count + 1) + 12 * latent_size + 10 * 1024 * 1024);
    if (work.ctx == nullptr) {
        log_message("ggml_init() failed");
        return nullptr;
    }
    if (seed < 0) {
        seed = (int32_t) time(nullptr);
    }
    sd->rng->manual_seed((uint64_t) seed);
    const int64_t t0 = ggml_time_ms();
    ggml_tensor *c, *c_concat, *y;
    // The three results are the cross-attention context, the tensor joined to the latent and the
    // vector conditioning, in the order sd->sample takes them below.
    std::tie(c, c_concat, y) = sd->get_svd_condition(work.ctx, init_image, width, height, fps, motion_bucket_id,
                                                     augmentation_level);
    if (c == nullptr || c_concat == nullptr || y == nullptr) {
        return nullptr;
    }
    // The unconditioned pass sees no image, but the same frame rate, motion
    // and augmentation.
    ggml_tensor * uc_crossattn = ggml_dup_tensor(work.ctx, c);
    // ggml_dup_tensor leaves the data unset, so the zeros have to be written explicitly.
    ggml_set_f32(uc_crossattn, 0.0f);
    ggml_tensor * uc_concat = ggml_dup_tensor(work.ctx, c_concat);
    ggml_set_f32(uc_concat, 0.0f);
    ggml_tensor * uc_vector = ggml_dup_tensor(work.ctx, y);
    // The duplicate has y's shape but not its values; without this copy the unconditioned pass
    // would read unset memory.
    copy_tensor_values(uc_vector, y);
    const int64_t t1 = ggml_time_ms();
    log_message("get_learned_condition completed, taking %d ms", (int) (t1 - t0));
    if (sd->free_params_immediately) {
        sd->clip_vision->free_params_backend_buffer();
    }

    // As in img2img, the noise must not depend on what the conditioning drew from the generator.
    sd->rng->manual_seed((uint64_t) seed);
    // The fourth dimension is the frame: 128 x 72 x 4 x 25 for 25 frames of 1024 x 576.
    ggml_tensor * x_t = ggml_new_tensor_4d(work.ctx, GGML_TYPE_F32, width / 8, height / 8, 4, frame_count);
    fill_tensor_with_randn(x_t, sd->rng);
    log_message("sampling using %s method", sampling_methods_str[method]);
    int64_t       t2  = 0;
    ggml_tensor * img = decode_sampled(sd, work.ctx,
                                       sd->sample(work.ctx, x_t, nullptr, c, c_concat, y, uc_crossattn, uc_concat,
                                                  uc_vector, nullptr, 0.0f, min_cfg_scale, cfg_scale, sample_method,
                                                  sigmas),
                                       t1, &t2);
    if (img == nullptr) {
        return nullptr;
    }
    sd_image_t * result_images = (sd_image_t *) calloc(frame_count, sizeof(sd_image_t));
    if (result_images == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < frame_count; i++) {
        // A view of frame i inside the decoded clip: nb[3] is the byte size of one frame, so frame
        // 2 starts at 2 * nb[3]. Only a tensor header is added to the context; the pixels are
        // shared with img.
        ggml_tensor * frame = ggml_view_3d(work.ctx, img, img->ne[0], img->ne[1], img->ne[2], img->nb[1], img->nb[2],
                                           img->nb[3] * i);
        result_images[i] = { (uint32_t) width, (uint32_t) height, 3, tensor_to_image_u8(frame) };
    }
    log_message("img2vid completed in %.2fs", (ggml_time_ms() - t0) * 1.0f / 1000);
    return result_images;
}

// Nothing thrown (memory exhaustion included) may cross the exported
// boundary.
sd_image_t * txt2img(sd_ctx_t * sd_ctx, const char * prompt, const char * negative_prompt, int clip_skip,
                     float cfg_scale, int width, int height, enum sample_method_t sample_method, int sample_steps,
                     int64_t seed, int batch_count, const sd_image_t * control_cond, float control_strength) {
    // An exception unwinds through the _impl function, which frees its work context. The caller
    // gets null, the same answer as for a refused request.
    try {
        return txt2img_impl(sd_ctx, prompt, negative_prompt, clip_skip, cfg_scale, width, height, sample_method,
                            sample_steps, seed, batch_count, control_cond, control_strength);
    } catch (const std::exception & e) {
        log_message("txt2img failed: %s", e.what());
        return nullptr;
    }
}

sd_image_t * img2img(sd_ctx_t * sd_ctx, sd_image_t init_image, const char * prompt, const char * negative_prompt,
                     int clip_skip, float cfg_scale, int width, int height, enum sample_method_t sample_method,
                     int sample_steps, float strength, int64_t seed, int batch_count) {
    // init_image is passed by value, but its pixels are reached through a pointer and still belong
    // to the caller, who has to keep them alive during the call.
    try {
        return img2img_impl(sd_ctx, init_image, prompt, negative_prompt, clip_skip, cfg_scale, width, height,
                            sample_method, sample_steps, strength, seed, batch_count);
    } catch (const std::exception & e) {
        log_message("img2img failed: %s", e.what());
        return nullptr;
    }
}

sd_image_t * img2vid(sd_ctx_t * sd_ctx, sd_image_t init_image, int width, int height, int frame_count,
                     int motion_bucket_id, int fps, float augmentation_level, float min_cfg_scale, float cfg_scale,
                     enum sample_method_t sample_method, int sample_steps, int64_t seed) {
    try {
        return img2vid_impl(sd_ctx, init_image, width, height, frame_count, motion_bucket_id, fps, augmentation_level,
                            min_cfg_scale, cfg_scale, sample_method, sample_steps, seed);
    } catch (const std::exception & e) {
        log_message("img2vid failed: %s", e.what());
        return nullptr;
    }
}
