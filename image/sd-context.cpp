// The image context: construction and destruction.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "control.h"
#include "tae.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>

namespace SD_NS {

// Only stores the settings and picks the generator; the backend and the networks are made by
// load_from_file(). A kind other than these two creates no generator here, and new_sd_ctx()
// refuses it before any load.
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
    // Resetting a pointer that was never set does nothing, so this also works for an object whose
    // load stopped halfway.
    cond_stage_model.reset();
    clip_vision.reset();
    diffusion_model.reset();
    first_stage_model.reset();
    tae_first_stage.reset();
    control_net.reset();
    // Set only when the control net was put on a CPU backend of its own. Otherwise it shares the
    // main backend, which must be freed just once.
    if (control_net_backend != nullptr) {
        ggml_backend_free(control_net_backend);
    }
    if (backend != nullptr) {
        ggml_backend_free(backend);
    }
}

} // namespace SD_NS

namespace SD_NS {

// Why the model file cannot be loaded reaches standard error whatever the
// log level: a host that keeps the log quiet still learns which file failed
// and how.
static void report_load_failure(const std::string & model_path, const std::string & why) {
    fprintf(stderr, "%s: cannot load '%s': %s\n", "new_sd_ctx", model_path.c_str(), why.c_str());
}

static const char * sdxl_vae_fix_url =
    "https://huggingface.co/madebyollin/sdxl-vae-fp16-fix/blob/main/sdxl_vae.safetensors";

// Runs in a fixed order: backend, file headers, version, weight type, networks, weights, then
// denoiser and schedule. Each stage relies on members set by the ones before it. A false return
// leaves the object partly built, fit only for destruction, which new_sd_ctx() then does.
bool StableDiffusionGGML::load_from_file(const std::string & model_path, const std::string & vae_path,
                                         std::string control_net_path, std::string embeddings_path,
                                         const std::string & taesd_path, bool vae_tiling_, ggml_type wtype,
                                         schedule_t schedule, bool control_net_cpu) {
    // Set before the networks are built, because it decides which autoencoder is made, which
    // weights are skipped and what load_periphery() loads.
    use_tiny_autoencoder = !taesd_path.empty();
    backend = init_compute_backend();
    if (backend == nullptr) {
        return false;
    }
    log_message("loading model from '%s'", model_path.c_str());
    vae_tiling = vae_tiling_;
    ModelLoader model_loader;
    if (!model_loader.init_from_file(model_path)) {
        log_message("init model loader from file failed: '%s'", model_path.c_str());
        report_load_failure(model_path, model_loader.failure);
        return false;
    }
    if (!vae_path.empty()) {
        log_message("loading vae from '%s'", vae_path.c_str());
        // The prefix marks the tensors of this file as belonging to the autoencoder. A failure
        // here is only logged and the load goes on, unlike a failure of the main file.
        if (!model_loader.init_from_file(vae_path, "vae.")) {
            log_message("loading vae from '%s' failed", vae_path.c_str());
        }
    }
    // The version comes from the tensors found in the file and must be known before the networks
    // are built, as it is passed to their constructors. VERSION_COUNT means that none was
    // recognised.
    version = model_loader.get_sd_version();
    if (version == VERSION_COUNT) {
        log_message("get sd version from file failed: '%s'", model_path.c_str());
        report_load_failure(model_path, "it holds no image-model tensors (no text encoder or video UNet of a known "
                                        "generation)");
        return false;
    }
    log_message("Stable Diffusion %s ", model_version_to_str[version]);
    if (version == VERSION_SVD && use_tiny_autoencoder) {
        log_message("the tiny autoencoder cannot decode the frames of a video model");
        return false;
    }
    // GGML_TYPE_COUNT as the requested type means that the file decides.
    if (wtype == GGML_TYPE_COUNT) {
        model_data_type = model_loader.get_sd_wtype();
        if (model_data_type == GGML_TYPE_COUNT) {
            // No weight tells the type (the load will then report the
            // missing tensors); the networks need a real one to be built.
            model_data_type = GGML_TYPE_F32;
        }
    } else if (wtype == GGML_TYPE_F32 || wtype == GGML_TYPE_F16 || ggml_is_quantized(wtype)) {
        model_data_type = wtype;
    } else {
        // Only F32, F16 and the quantized types are accepted as weight types; an integer type such
        // as GGML_TYPE_I32 ends here.
        log_message("unsupported weight type %d", (int) wtype);
        return false;
    }
    log_message("Stable Diffusion weight type: %s", ggml_type_name(model_data_type));
    log_message("ggml tensor size = %d bytes", (int) sizeof(ggml_tensor));

    if (version == VERSION_XL) {
        scale_factor = 0.13025f;
        if (vae_path.empty() && taesd_path.empty()) {
            log_message("!!!It looks like you are using SDXL model. If you find that the generated images are "
                        "completely black, try specifying SDXL VAE FP16 Fix with the --vae parameter. You can find it "
                        "here: %s",
                        sdxl_vae_fix_url);
        }
    }

    // Building allocates the parameter buffers and enters each parameter in the tensors map under
    // its name in the file. load_tensors() fills that map, so it can only run afterwards.
    const bool built = version == VERSION_SVD
                           ? build_video_networks()
                           : build_image_networks(model_path, control_net_path, embeddings_path, control_net_cpu);
    if (!built) {
        return false;
    }

    // Unlike the networks' parameters, the tensors of this context hold their data in it: the
    // alphas table and, for SD 2.x, the small tensors of the v-prediction check.
    ggml_init_params params = { 10 * 1024 * 1024, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_message("ggml_init() failed");
        return false;
    }
    // Its destructor runs at each return below and also when something is thrown. The map is a
    // member that outlives this function, so the entry has to go before the memory it points to.
    struct ctx_guard {
        ggml_context *                         ctx;
        std::map<std::string, ggml_tensor *> & tensors;
        ~ctx_guard() {
            // The tensor lives only for the load: no dangling entry stays.
            tensors.erase("alphas_cumprod");
            ggml_free(ctx);
        }
    } guard{ ctx, tensors };
    ggml_tensor * alphas_cumprod_tensor = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, TIMESTEPS);
    // The table is computed before the load so that it is complete even if the file has none; one
    // in the file replaces it through the map entry made below.
    calculate_alphas_cumprod((float *) alphas_cumprod_tensor->data);

    log_message("loading weights");
    const int64_t t0 = ggml_time_ms();
    tensors["alphas_cumprod"] = alphas_cumprod_tensor;
    // Entries are the beginnings of tensor names. They follow what was built: with the tiny
    // autoencoder there is no full one to fill, and a decode-only one needs no encoder weights.
    std::set<std::string> ignore_tensors;
    if (use_tiny_autoencoder) {
        ignore_tensors.insert("first_stage_model.");
    }
    if (vae_decode_only) {
        ignore_tensors.insert("first_stage_model.encoder");
        ignore_tensors.insert("first_stage_model.quant");
    }
    if (version == VERSION_SVD) {
        ignore_tensors.insert("conditioner.embedders.3");
    }
    if (!model_loader.load_tensors(tensors, backend, ignore_tensors)) {
        log_message("load tensors from model loader failed");
        return false;
    }
    // A video model has neither of the extra networks, and load_periphery() would use
    // cond_stage_model, which is null for it.
    if (version != VERSION_SVD && !load_periphery(taesd_path, control_net_path)) {
        return false;
    }
    const int64_t t1 = ggml_time_ms();
    log_message("loading model from '%s' completed, taking %.2fs", model_path.c_str(), (t1 - t0) * 1.0f / 1000);

    // Video models are taken as v-prediction. For SD 2.x the version does not settle it, so the
    // network is tried out, which is possible only now that its weights are loaded.
    bool is_v = version == VERSION_SVD;
    if (version == VERSION_2_x) {
        is_v = is_using_v_parameterization_for_sd2(ctx);
    }
    if (is_v) {
        // The denoiser is replaced before the schedule is chosen, because the schedule is stored
        // in it and would be lost with the old object.
        denoiser = std::make_shared<CompVisVDenoiser>();
        log_message("running in v-prediction mode");
    } else {
        log_message("running in eps-prediction mode");
    }
    // DEFAULT matches none of these branches and keeps the schedule that the denoiser already has.
    if (schedule == DISCRETE) {
        log_message("running with discrete schedule");
        denoiser->schedule = std::make_shared<DiscreteSchedule>();
    } else if (schedule == KARRAS) {
        log_message("running with Karras schedule");
        denoiser->schedule = std::make_shared<KarrasSchedule>();
    } else if (schedule != DEFAULT) {
        log_message("Unknown schedule %i", (int) schedule);
        return false;
    }
    // A file's table with values outside (0, 1] would give infinite or NaN
    // sigmas: the computed one is kept then.
    const float * alphas = (const float *) alphas_cumprod_tensor->data;
    bool alphas_valid = true;
    for (int i = 0; i < TIMESTEPS; i++) {
        // Written as comparisons that must hold, so a NaN, for which both are false, also marks
        // the table as invalid.
        alphas_valid = alphas_valid && alphas[i] > 0.0f && alphas[i] <= 1.0f;
    }
    if (!alphas_valid) {
        log_message("alphas_cumprod of the model file out of range; using the computed table");
        // This writes into the same memory that alphas points to, so the pointer needs no update.
        calculate_alphas_cumprod((float *) alphas_cumprod_tensor->data);
    }
    // This comes after the last change of the schedule, which would otherwise lack the table, and
    // before the return, when the guard frees the memory behind alphas.
    denoiser->schedule->set_alphas_cumprod(alphas);
    log_message("finished loaded file");
    return true;
}

// Each network goes through the same steps: construct, allocate its buffer, then register its
// tensors under the prefix used in the file. The tiny autoencoder and the control net are only
// constructed, since load_periphery() fills them from files of their own. A false return leaves
// the earlier networks in place for the destructor.
bool StableDiffusionGGML::build_image_networks(const std::string & model_path, const std::string & control_net_path,
                                               const std::string & embeddings_path, bool control_net_cpu) {
    cond_stage_model = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(backend, model_data_type, version, -1);
    if (!cond_stage_model->alloc_params_backend_buffer()) {
        return false;
    }
    cond_stage_model->get_param_tensors(tensors, "cond_stage_model.");
    cond_stage_model->embeddings_dir = embeddings_path;

    diffusion_model = std::make_shared<UNetModel>(backend, model_data_type, version);
    if (!diffusion_model->alloc_params_backend_buffer()) {
        return false;
    }
    diffusion_model->get_param_tensors(tensors, "model.diffusion_model");

    if (use_tiny_autoencoder) {
        // It loads its own file once the model's weights are in.
        tae_first_stage = std::make_shared<TinyAutoEncoder>(backend, model_data_type, vae_decode_only);
    } else {
        // The SDXL autoencoder is known to overflow in half precision, which gives black images,
        // so it is kept in F32 whatever the type of the other weights.
        const ggml_type vae_type = version == VERSION_XL ? GGML_TYPE_F32 : model_data_type;
        first_stage_model = std::make_shared<AutoEncoderKL>(backend, vae_type, vae_decode_only, false);
        if (!first_stage_model->alloc_params_backend_buffer()) {
            return false;
        }
        first_stage_model->get_param_tensors(tensors, "first_stage_model");
    }
    if (!control_net_path.empty()) {
        // A separate CPU backend is made only if the main one is not already the CPU. Otherwise
        // control_net_backend stays null and the destructor frees a single backend.
        ggml_backend_t control_net_on = backend;
        if (control_net_cpu && !ggml_backend_is_cpu(backend)) {
            log_message("ControlNet: Using CPU backend");
            control_net_backend = ggml_backend_cpu_init();
            if (control_net_backend == nullptr) {
                return false;
            }
            control_net_on = control_net_backend;
        }
        // The control net takes no part in the tensors map, so its weights are not expected in the
        // model file.
        control_net = std::make_shared<ControlNet>(control_net_on, model_data_type, version);
    }

    log_message("loading vocab");
    // The tokenizer cannot split a prompt without the merges, so an empty list fails the build.
    // The model path serves only for the message.
    const std::string merges = load_merges();
    if (merges.empty()) {
        log_message("get merges failed: '%s'", model_path.c_str());
        return false;
    }
    cond_stage_model->tokenizer.load_from_merges(merges);

    return true;
}

// The video counterpart of build_image_networks(). A vision encoder takes the place of the text
// encoder under the same prefix, so cond_stage_model stays null, and there is no tokenizer,
// control net or tiny autoencoder.
bool StableDiffusionGGML::build_video_networks() {
    clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(backend, model_data_type);
    if (!clip_vision->alloc_params_backend_buffer()) {
        return false;
    }
    clip_vision->get_param_tensors(tensors, "cond_stage_model.");

    diffusion_model = std::make_shared<UNetModel>(backend, model_data_type, version);
    if (!diffusion_model->alloc_params_backend_buffer()) {
        return false;
    }
    diffusion_model->get_param_tensors(tensors, "model.diffusion_model");

    // The last argument is true here and false for image models. The autoencoder uses the common
    // weight type, without the F32 exception made for SDXL.
    first_stage_model = std::make_shared<AutoEncoderKL>(backend, model_data_type, vae_decode_only, true);
    log_message("vae_decode_only %d", vae_decode_only);
    if (!first_stage_model->alloc_params_backend_buffer()) {
        return false;
    }
    first_stage_model->get_param_tensors(tensors, "first_stage_model");
    return true;
}

// Loads the networks that have files of their own and logs the memory of all parameters. It needs
// a successful build_image_networks(), because it uses cond_stage_model, diffusion_model and the
// chosen autoencoder without checking them.
bool StableDiffusionGGML::load_periphery(const std::string & taesd_path, const std::string & control_net_path) {
    const size_t clip_size = cond_stage_model->get_params_mem_size();
    const size_t unet_size = diffusion_model->get_params_mem_size();
    size_t vae_size = 0, control_net_size = 0;
    if (use_tiny_autoencoder) {
        if (!tae_first_stage->load_from_file(taesd_path)) {
            return false;
        }
        // The size is read after the load because build_image_networks() allocates no buffer for
        // this network; the same holds for the control net below.
        vae_size = tae_first_stage->get_params_mem_size();
    } else {
        vae_size = first_stage_model->get_params_mem_size();
    }
    // control_net exists only if a path was given, so the path needs no test of its own.
    if (control_net != nullptr) {
        if (!control_net->load_from_file(control_net_path)) {
            return false;
        }
        control_net_size = control_net->get_params_mem_size();
    }
    const size_t total = clip_size + unet_size + vae_size + control_net_size;
    log_message("total params memory size = %.2fMB (clip %.2fMB, unet %.2fMB, vae %.2fMB, controlnet %.2fMB)",
                total / 1024.0 / 1024.0, clip_size / 1024.0 / 1024.0, unet_size / 1024.0 / 1024.0,
                vae_size / 1024.0 / 1024.0, control_net_size / 1024.0 / 1024.0);
    return true;
}

// Runs the network once on a constant input and looks at the mean of output minus input. At such a
// late timestep the input counts as almost pure noise, so a network that predicts noise roughly
// returns it and the mean stays near 0. A mean below -1 is taken as v-prediction: an average
// output of -0.9 for the input 0.5 gives -1.4.
bool StableDiffusionGGML::is_using_v_parameterization_for_sd2(ggml_context * work_ctx) {
    ggml_tensor * x_t = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 8, 8, 4, 1);
    ggml_set_f32(x_t, 0.5f);
    // 1024 is the width of the SD 2.x text embedding; the context has two tokens of it.
    ggml_tensor * c = ggml_new_tensor_4d(work_ctx, GGML_TYPE_F32, 1024, 2, 1, 1);
    ggml_set_f32(c, 0.5f);
    ggml_tensor * timesteps = ggml_new_tensor_1d(work_ctx, GGML_TYPE_F32, 1);
    ggml_set_f32(timesteps, 999.0f);
    const int64_t t0 = ggml_time_ms();
    ggml_tensor * out = ggml_dup_tensor(work_ctx, x_t);
    const bool ok = diffusion_model->compute(n_threads, x_t, timesteps, c, nullptr, nullptr, -1, {}, 0.0f, &out);
    // Released before the result is tested, so that a failed run frees its buffer too. out was
    // made in work_ctx and can still be read below.
    diffusion_model->free_compute_allocr();
    if (!ok) {
        // A failed run counts as noise prediction; the load itself goes on.
        return false;
    }
    double result = 0.0;
    const float * vec_x   = (const float *) x_t->data;
    const float * vec_out = (const float *) out->data;
    for (int64_t i = 0; i < ggml_nelements(out); i++) {
        result += (double) (vec_out[i] - vec_x[i]);
    }
    result /= (double) ggml_nelements(out);
    const int64_t t1 = ggml_time_ms();
    log_message("check is_using_v_parameterization_for_sd2, taking %.2fs", (t1 - t0) * 1.0f / 1000);
    return result < -1;
}

} // namespace SD_NS

using namespace SD_NS;

// Returns a context that the caller must release with free_sd_ctx(), or nullptr if any stage
// fails. The outer struct comes from malloc and the object inside it from new, so each needs its
// own kind of release.
sd_ctx_t * new_sd_ctx(const char * model_path_c_str, const char * vae_path_c_str, const char * taesd_path_c_str,
                      const char * control_net_path_c_str, const char * lora_model_dir_c_str,
                      const char * embed_dir_c_str, bool vae_decode_only, bool vae_tiling,
                      bool free_params_immediately, int n_threads, enum sd_type_t wtype, enum rng_type_t rng_type,
                      enum schedule_t s, bool keep_control_net_cpu) {
    // Null texts are taken as empty; nothing thrown leaves the library.
    auto text = [](const char * p) { return std::string(p != nullptr ? p : ""); };
    sd_ctx_t * sd_ctx = (sd_ctx_t *) malloc(sizeof(sd_ctx_t));
    if (sd_ctx == nullptr) {
        return nullptr;
    }
    // If the constructor throws, the cleanup at the end still runs, and deleting a null pointer
    // does nothing.
    sd_ctx->sd = nullptr;
    try {
        // The enum values come from the caller and may lie outside their lists, so they are
        // checked as plain integers before load_from_file() uses them.
        const int type = (int) wtype;
        const int sched = (int) s;
        sd_ctx->sd = new StableDiffusionGGML(n_threads, vae_decode_only, free_params_immediately,
                                             text(lora_model_dir_c_str), rng_type);
        if (sched < 0 || sched >= N_SCHEDULES) {
            // The load stops here, reported as a failed load.
            log_message("Unknown schedule %i", sched);
        }
        // A generator kind the library does not have is refused, not taken
        // for another.
        const bool known_rng = rng_type == STD_DEFAULT_RNG || rng_type == CUDA_RNG;
        if (!known_rng) {
            log_message("Unknown rng type %i", (int) rng_type);
        }
        // The tests run from left to right, so a bad value stops everything before a file is
        // opened. GGML_TYPE_COUNT itself is allowed, as it asks for the type of the file, while
        // N_SCHEDULES is already out of range.
        const bool ok = type >= 0 && type <= GGML_TYPE_COUNT && sched >= 0 && sched < N_SCHEDULES && known_rng &&
                        sd_ctx->sd->load_from_file(text(model_path_c_str), text(vae_path_c_str),
                                                   text(control_net_path_c_str), text(embed_dir_c_str),
                                                   text(taesd_path_c_str), vae_tiling, (ggml_type) type, s,
                                                   keep_control_net_cpu);
        if (ok) {
            return sd_ctx;
        }
    } catch (const std::exception & e) {
        log_message("loading the model failed: %s", e.what());
    }
    // Reached after a refusal, a failed load or an exception. The destructor copes with a partly
    // loaded object, since it tests each backend before freeing it.
    delete sd_ctx->sd;
    free(sd_ctx);
    return nullptr;
}

// Null is accepted and ignored. The inner object goes first, because its pointer is stored in the
// struct that is freed after it.
void free_sd_ctx(sd_ctx_t * sd_ctx) {
    if (sd_ctx == nullptr) {
        return;
    }
    delete sd_ctx->sd;
    free(sd_ctx);
}
