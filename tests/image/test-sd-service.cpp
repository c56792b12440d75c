// The image service end to end on the CPU with a random-weight SD 1.x model:
// the load log, the failure table, text- and image-to-image requests, the
// PNG read back by independent decoders, and the host-input robustness set.

#include "image-service.h"
#include "gpttype_adapter.h"
#include "sd-test-util.h"
#include "stable-diffusion-impl.h"
#include "util.h"

#include <cmath>
#include <memory>

using namespace SD_NS;

namespace {

std::string read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

sd_load_model_inputs load_record(const char * model, int debug_mode = 1) {
    sd_load_model_inputs in = {};
    in.model_filename = model;
    in.vulkan_devices = "";
    in.threads        = 8;
    in.debug_mode     = debug_mode;
    return in;
}

sd_generation_inputs request(const char * prompt = "a photo of a cat") {
    sd_generation_inputs in = {};
    in.prompt          = prompt;
    in.negative_prompt = "";
    in.init_image_b64  = "";
    in.strength        = 0.75f;
    in.cfg_scale       = 7.0f;
    in.sample_steps    = 2;
    in.width           = 64;
    in.height          = 64;
    in.seed            = 42;
    in.sample_method   = "euler a";
    in.quiet           = true;
    return in;
}

class SdService : public testing::Test {
protected:
    static sd_test::scratch_dir * dir;
    static void SetUpTestSuite() {
        dir = new sd_test::scratch_dir();
        ASSERT_TRUE(sd_test::run_oracle("make_input_pngs.py", dir->path));
    }
    static void TearDownTestSuite() {
        delete dir;
        set_sd_log_level(0);
    }
    static std::string b64_of(const std::string & png_name) {
        const std::string bytes = read_file(dir->file(png_name));
        return base64_encode((const unsigned char *) bytes.data(), (unsigned int) bytes.size());
    }
    // The PNG of a result, checked by the independent decoders; its pixels.
    static std::string check_png(const sd_generation_outputs & out, int w, int h) {
        const std::vector<uint8_t> png = osrl_base64_decode(out.data);
        const std::string path = dir->file("result.png");
        { std::ofstream(path, std::ios::binary).write((const char *) png.data(), (std::streamsize) png.size()); }
        EXPECT_TRUE(sd_test::run_oracle("png_check.py", dir->file("result.rgb"),
                                        { path, std::to_string(w), std::to_string(h) }));
        EXPECT_EQ(strlen(out.data), 4 * ((png.size() + 2) / 3));
        return read_file(dir->file("result.rgb"));
    }
};

sd_test::scratch_dir * SdService::dir = nullptr;

TEST_F(SdService, NotInitializedAndFailedLoads) {
    std::string log = sd_test::capture_stdout([] {
        const sd_generation_outputs out = sdtype_generate(request());
        EXPECT_EQ(out.status, 0);
        EXPECT_STREQ(out.data, "");
    });
    EXPECT_NE(log.find("\nWarning: OSRL image generation not initialized!\n"), std::string::npos) << log;
    log = sd_test::capture_stdout([&] { EXPECT_FALSE(sdtype_load_model(load_record(dir->file("none.safetensors").c_str()))); });
    EXPECT_NE(log.find("\nError: OSRL SD Failed to create context!\n"), std::string::npos) << log;
    EXPECT_NE(log.find("init model loader from file failed"), std::string::npos) << log;
    log = sd_test::capture_stdout([] { EXPECT_EQ(sdtype_generate(request()).status, 0); });
    EXPECT_NE(log.find("not initialized"), std::string::npos);
    // Why a load fails reaches standard error at the normal log level too,
    // and nothing else does (no device is asked for on a machine without).
    const std::string tensors_only = dir->file("tensors-only.safetensors");
    {
        const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
        std::string bytes(8, '\0');
        bytes[0] = (char) header.size();
        bytes += header + std::string(8, '\0');
        std::ofstream(tensors_only, std::ios::binary) << bytes;
    }
    const struct {
        std::string path, why;
    } quiet_failures[] = {
        { dir->file("none.safetensors"), "No such file or directory" },
        { tensors_only, "it holds no image-model tensors (no text encoder or video UNet of a known generation)" },
    };
    for (const auto & c : quiet_failures) {
        testing::internal::CaptureStderr();
        sd_test::capture_stdout([&] { EXPECT_FALSE(sdtype_load_model(load_record(c.path.c_str(), 0))); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "new_sd_ctx: cannot load '" + c.path + "': " + c.why + "\n");
    }
    // Null texts are taken as empty.
    sd_load_model_inputs nulls = {};
    log = sd_test::capture_stdout([&] { EXPECT_FALSE(sdtype_load_model(nulls)); });
    EXPECT_NE(log.find("Failed to create context"), std::string::npos);
}

TEST_F(SdService, EnvironmentOfTheLoad) {
    const struct {
        int         opencl;
        const char *vulkan;
        const char *want[4];
    } cases[] = {
        { 123, "023", { "1", "2", "3", "0,2,3" } },
        { 0, "", { "0", "0", "0", "0" } },
        { -5, "1", { "0", "0", "-5", "1" } },
    };
    for (const auto & c : cases) {
        sd_load_model_inputs in = load_record("", 0);
        in.opencl_info    = c.opencl;
        in.vulkan_devices = c.vulkan;
        sd_test::capture_stdout([&] { sdtype_load_model(in); });
        const char * names[] = { "GGML_OPENCL_CONFIGURED", "GGML_OPENCL_PLATFORM", "GGML_OPENCL_DEVICE",
                                 "GGML_VK_VISIBLE_DEVICES" };
        for (int i = 0; i < 4; i++) {
            ASSERT_NE(getenv(names[i]), nullptr);
            EXPECT_STREQ(getenv(names[i]), c.want[i]) << c.opencl << " " << names[i];
        }
    }
}

TEST_F(SdService, EndToEnd) {
    // Load: the CUDA attempt fails on this machine, the CPU takes over.
    std::string log = sd_test::capture_stdout([] { ASSERT_TRUE(sdtype_load_model(load_record(SD_MODEL_V1))); });
    const size_t cuda = log.find("\nUsing CUDA backend"), cpu = log.find("\nUsing CPU backend");
    EXPECT_NE(cuda, std::string::npos) << log;
    EXPECT_NE(cpu, std::string::npos) << log;
    EXPECT_LT(cuda, cpu);
    EXPECT_NE(log.find("Stable Diffusion 1.x"), std::string::npos);
    EXPECT_NE(log.find("Stable Diffusion weight type: f16"), std::string::npos);
    EXPECT_NE(log.find("running in eps-prediction mode"), std::string::npos);
    EXPECT_NE(log.find("\nWTYPE:1\n"), std::string::npos);

    // Text to image, twice with one seed: the same picture, counted twice.
    const int before = total_img_gens;
    sd_generation_outputs out;
    log = sd_test::capture_stdout([&] { out = sdtype_generate(request()); });
    ASSERT_EQ(out.status, 1) << log;
    EXPECT_EQ(std::string(out.data, 11), "iVBORw0KGgo");
    EXPECT_NE(log.find("\nGenerating (2 st.)\n"), std::string::npos);
    const std::string first = out.data;
    const std::string pixels = check_png(out, 64, 64);
    EXPECT_EQ(pixels.size(), 64u * 64 * 3);
    sd_generation_inputs again = request();
    again.quiet = false;
    log = sd_test::capture_stdout([&] { out = sdtype_generate(again); });
    ASSERT_EQ(out.status, 1);
    EXPECT_EQ(first, out.data);
    EXPECT_NE(log.find("\nGenerating Image (2 steps)\n"), std::string::npos);
    EXPECT_NE(log.find("\nSM:0\n"), std::string::npos);
    EXPECT_EQ(total_img_gens, before + 2);

    // Image to image from a base64 PNG.
    const std::string b64 = b64_of("rgb64.png");
    sd_generation_inputs i2i = request("a painting");
    i2i.init_image_b64 = b64.c_str();
    i2i.strength       = 0.5f;
    i2i.sample_method  = "dpm++ 2m karras";
    i2i.quiet          = false;
    log = sd_test::capture_stdout([&] { out = sdtype_generate(i2i); });
    ASSERT_EQ(out.status, 1) << log;
    EXPECT_NE(log.find("\nSM:5\n"), std::string::npos);
    EXPECT_NE(log.find("target t_enc is 1 steps"), std::string::npos);
    check_png(out, 64, 64);
    // Strength beyond the list runs the whole schedule instead of reading
    // before it; a NaN strength runs one step.
    for (float s : { 1.0f, 7.5f, NAN, -1.0f }) {
        i2i.strength = s;
        log = sd_test::capture_stdout([&] { out = sdtype_generate(i2i); });
        EXPECT_EQ(out.status, 1) << s;
        EXPECT_NE(log.find(s >= 1.0f ? "target t_enc is 1 steps" : "target t_enc is 0 steps"), std::string::npos)
            << s << log;
    }
    // and from a base64 JPEG (with the last strength: no denoising step)
    const std::string jpeg = b64_of("rgb64.jpg");
    i2i.init_image_b64 = jpeg.c_str();
    log = sd_test::capture_stdout([&] { out = sdtype_generate(i2i); });
    ASSERT_EQ(out.status, 1) << log;
    check_png(out, 64, 64);
    EXPECT_EQ(total_img_gens, before + 8);

    // Requests the service refuses: status 0, an empty text, nothing counted.
    const std::string rgb63 = b64_of("rgb63.png"), rgb1025 = b64_of("rgb1025.png"), rgba = b64_of("rgba64.png"),
                      grey = b64_of("grey64.png"), huge = b64_of("huge.png"), grey_jpeg = b64_of("grey64.jpg"),
                      gif = b64_of("rgb64.gif"), bmp = b64_of("rgb64.bmp");
    const struct {
        const char *                              what;
        std::function<void(sd_generation_inputs &)> change;
        const char *                              message;
    } refused[] = {
        { "width 520", [](sd_generation_inputs & r) { r.width = 520; }, "bad request image dimensions!" },
        { "width 0", [](sd_generation_inputs & r) { r.width = 0; }, "bad request image dimensions!" },
        { "negative height", [](sd_generation_inputs & r) { r.height = -64; }, "bad request image dimensions!" },
        { "huge", [](sd_generation_inputs & r) { r.width = r.height = 1 << 30; }, "bad request image dimensions!" },
        { "text to image 100", [](sd_generation_inputs & r) { r.width = 100; }, "bad request image dimensions!" },
        { "steps 0", [](sd_generation_inputs & r) { r.sample_steps = 0; }, "bad number of sample steps 0" },
        { "steps -5", [](sd_generation_inputs & r) { r.sample_steps = -5; }, "bad number of sample steps -5" },
        { "not base64", [](sd_generation_inputs & r) { r.init_image_b64 = "!!!!"; }, "load image from memory failed!" },
        { "not an image", [](sd_generation_inputs & r) { r.init_image_b64 = "aGVsbG8gd29ybGQ="; },
          "load image from memory failed!" },
        { "63 wide", [&](sd_generation_inputs & r) { r.init_image_b64 = rgb63.c_str(); },
          "bad input image dimensions 63 x 64!" },
        { "1025 wide", [&](sd_generation_inputs & r) { r.init_image_b64 = rgb1025.c_str(); },
          "bad input image dimensions 1025 x 64!" },
        { "alpha", [&](sd_generation_inputs & r) { r.init_image_b64 = rgba.c_str(); },
          "bad input image dimensions 64 x 64!" },
        { "grey", [&](sd_generation_inputs & r) { r.init_image_b64 = grey.c_str(); },
          "bad input image dimensions 64 x 64!" },
        { "grey JPEG", [&](sd_generation_inputs & r) { r.init_image_b64 = grey_jpeg.c_str(); },
          "bad input image dimensions 64 x 64!" },
        // only PNG and JPEG are decoded
        { "GIF", [&](sd_generation_inputs & r) { r.init_image_b64 = gif.c_str(); }, "load image from memory failed!" },
        { "BMP", [&](sd_generation_inputs & r) { r.init_image_b64 = bmp.c_str(); }, "load image from memory failed!" },
        // Refused from its header, before 18000 x 18000 pixels are decoded.
        { "18000 square", [&](sd_generation_inputs & r) { r.init_image_b64 = huge.c_str(); },
          "bad input image dimensions 18000 x 18000!" },
    };
    for (const auto & c : refused) {
        sd_generation_inputs r = request();
        c.change(r);
        log = sd_test::capture_stdout([&] { out = sdtype_generate(r); });
        EXPECT_EQ(out.status, 0) << c.what;
        EXPECT_STREQ(out.data, "") << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << ": " << log;
    }
    EXPECT_EQ(total_img_gens, before + 8);

    // Text the service must survive: null texts, bad weights, LoRA tags that
    // are paths or carry no finite multiplier, a long prompt.
    const std::string long_prompt(100000, 'a');
    const char * prompts[] = { nullptr, "(cat:.) [dog:+]", "(x:99999999999999999999999999999999999999999)",
                               "<lora:../../etc/x:1> cat", "<lora:/abs/path:1>", "<lora:a:nan> <lora:b:inf>",
                               "<lora:c:x>", long_prompt.c_str() };
    for (const char * p : prompts) {
        sd_generation_inputs r = request(p);
        r.negative_prompt = nullptr;
        r.sample_method   = nullptr;
        r.sample_steps    = 1;
        log = sd_test::capture_stdout([&] { out = sdtype_generate(r); });
        EXPECT_EQ(out.status, 1) << (p ? std::string(p).substr(0, 40) : "null") << log.substr(0, 2000);
    }
}

TEST_F(SdService, TwoPointXProbeFindsVPrediction) {
    std::string log = sd_test::capture_stdout([] { ASSERT_TRUE(sdtype_load_model(load_record(SD_MODEL_V2))); });
    EXPECT_NE(log.find("Stable Diffusion 2.x"), std::string::npos) << log;
    EXPECT_NE(log.find("check is_using_v_parameterization_for_sd2"), std::string::npos);
    EXPECT_NE(log.find("running in v-prediction mode"), std::string::npos) << log;
    // A reload releases the model it replaces first.
    log = sd_test::capture_stdout([] { ASSERT_TRUE(sdtype_load_model(load_record(SD_MODEL_V1, 0))); });
    EXPECT_EQ(log.find("v-prediction"), std::string::npos);
}

// The exported functions check what the host passes, whoever the host is.
TEST_F(SdService, ExportedFunctionsRefuseWhatTheyCannotServe) {
    set_sd_log_level(0);
    sd_ctx_t * karras = new_sd_ctx(SD_MODEL_V1, "", "", "", "", "", true, false, false, 4, SD_TYPE_F16, CUDA_RNG,
                                   KARRAS, false);
    ASSERT_NE(karras, nullptr);
    EXPECT_EQ(karras->sd->first_stage_model->engine.child_blocks.count("encoder"), 0u); // decode only
    free_sd_ctx(karras);
    sd_ctx_t * bad_schedule = nullptr;
    sd_test::capture_stdout([&] {
        set_sd_log_level(1);
        bad_schedule = new_sd_ctx(SD_MODEL_V1, "", "", "", "", "", false, false, false, 4, SD_TYPE_F16, CUDA_RNG,
                                  N_SCHEDULES, false);
        set_sd_log_level(0);
    });
    EXPECT_EQ(bad_schedule, nullptr);
    // a generator kind there is none of
    for (int rng : { -1, 2, 7 }) {
        sd_ctx_t * bad_rng = nullptr;
        const std::string log = sd_test::capture_stdout([&] {
            set_sd_log_level(1);
            bad_rng = new_sd_ctx(SD_MODEL_V1, "", "", "", "", "", false, false, false, 4, SD_TYPE_F16,
                                 (rng_type_t) rng, DEFAULT, false);
            set_sd_log_level(0);
        });
        EXPECT_EQ(bad_rng, nullptr) << rng;
        EXPECT_NE(log.find("Unknown rng type " + std::to_string(rng)), std::string::npos) << log;
        EXPECT_EQ(log.find("loading model from"), std::string::npos) << log;
    }
    EXPECT_EQ(new_sd_ctx(SD_MODEL_V1, "", "", "", "", "", false, false, false, 4, SD_TYPE_I32, CUDA_RNG, DEFAULT,
                         false),
              nullptr);
    EXPECT_EQ(new_sd_ctx(SD_MODEL_V1, "", "taesd.safetensors", "", "", "", false, false, false, 4, SD_TYPE_F16,
                         CUDA_RNG, DEFAULT, false),
              nullptr);
    sd_ctx_t * ctx = new_sd_ctx(SD_MODEL_V1, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, false, 4,
                                SD_TYPE_COUNT, STD_DEFAULT_RNG, DEFAULT, false);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->sd->model_data_type, GGML_TYPE_F16); // the file's type
    EXPECT_EQ(ctx->sd->tensors.count("alphas_cumprod"), 0u);
    EXPECT_NEAR(ctx->sd->denoiser->schedule->sigmas[0], sqrtf((1 - (1 - 0.00085f)) / (1 - 0.00085f)), 1e-6);

    const struct {
        const char * what;
        int          width, height, method, steps, batch;
    } bad[] = {
        { "width 100", 100, 64, 0, 2, 1 }, { "height 0", 64, 0, 0, 2, 1 }, { "negative", -64, 64, 0, 2, 1 },
        { "huge", 1 << 20, 64, 0, 2, 1 },  { "method 8", 64, 64, 8, 2, 1 }, { "method -1", 64, 64, -1, 2, 1 },
        { "steps 0", 64, 64, 0, 0, 1 },    { "batch 0", 64, 64, 0, 2, 0 },
    };
    for (const auto & c : bad) {
        EXPECT_EQ(txt2img(ctx, "cat", "", -1, 7.0f, c.width, c.height, (sample_method_t) c.method, c.steps, 1, c.batch,
                          nullptr, 0.9f),
                  nullptr)
            << c.what;
    }
    std::vector<uint8_t> px(64 * 64 * 3, 128);
    const sd_image_t wrong_size = { 32, 64, 3, px.data() }, wrong_channels = { 64, 64, 4, px.data() },
                     no_data = { 64, 64, 3, nullptr };
    for (const sd_image_t & img : { wrong_size, wrong_channels, no_data }) {
        EXPECT_EQ(img2img(ctx, img, "cat", "", -1, 7.0f, 64, 64, EULER, 2, 0.5f, 1, 1), nullptr);
    }
    // A picture of the request's size goes through, null texts as empty.
    const sd_image_t good = { 64, 64, 3, px.data() };
    sd_image_t * out = img2img(ctx, good, nullptr, nullptr, -1, 1.0f, 64, 64, EULER, 2, 0.25f, 1, 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[0].width, 64u);
    EXPECT_NE(out[0].data, nullptr);
    free(out[0].data);
    free(out);
    free_sd_ctx(ctx);
    free_sd_ctx(nullptr);
}

// A context with a tiny autoencoder, a ControlNet and a LoRA folder: the
// ControlNet's residuals are all zero, so a control image leaves the
// picture as it was; the LoRA of the first projection changes it.
TEST_F(SdService, TinyAutoencoderControlNetAndLora) {
    const std::string taesd = dir->file("taesd.safetensors");
    ASSERT_TRUE(sd_test::run_oracle("taesd_ref.py", taesd));
    // A failed load releases the service's model first: one model in memory.
    sd_test::capture_stdout([] { EXPECT_FALSE(sdtype_load_model(load_record("", 0))); });
    set_sd_log_level(1);
    sd_ctx_t * ctx = nullptr;
    std::string log = sd_test::capture_stdout([&] {
        ctx = new_sd_ctx(SD_MODEL_V1, "", taesd.c_str(), SD_CONTROLNET_ZERO, SD_LORA_DIR, "", false, false, false, 4,
                         SD_TYPE_F16, CUDA_RNG, DEFAULT, true);
    });
    ASSERT_NE(ctx, nullptr) << log;
    EXPECT_NE(log.find("taesd model loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("control net model loaded"), std::string::npos) << log;
    EXPECT_EQ(ctx->sd->first_stage_model, nullptr); // the model's VAE is skipped
    EXPECT_EQ(log.find("unknown tensor 'first_stage_model"), std::string::npos);

    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); i++) {
        px[i] = (uint8_t) (i * 7);
    }
    const sd_image_t control = { 64, 64, 3, px.data() };
    auto picture = [&](const char * prompt, const sd_image_t * hint) {
        sd_image_t * out = nullptr;
        log = sd_test::capture_stdout(
            [&] { out = txt2img(ctx, prompt, "", -1, 7.0f, 64, 64, EULER, 2, 9, 1, hint, 0.9f); });
        EXPECT_NE(out, nullptr) << log;
        std::string bytes;
        if (out != nullptr) {
            bytes.assign((const char *) out[0].data, 64 * 64 * 3);
            free(out[0].data);
            free(out);
        }
        return bytes;
    };
    const std::string plain = picture("a cat", nullptr);
    EXPECT_NE(log.find("computing vae [mode: DECODE]"), std::string::npos);
    EXPECT_EQ(picture("a cat", &control), plain);
    EXPECT_NE(log.find("control buffer size"), std::string::npos) << log;
    const sd_image_t small = { 32, 32, 3, px.data() };
    EXPECT_EQ(txt2img(ctx, "a cat", "", -1, 7.0f, 64, 64, EULER, 2, 9, 1, &small, 0.9f), nullptr);

    EXPECT_NE(picture("a cat<lora:proj:1>", nullptr), plain);
    EXPECT_NE(log.find("lora 'proj' applied"), std::string::npos) << log;
    picture("a cat<lora:proj:1>", nullptr);
    EXPECT_EQ(log.find("loading LoRA"), std::string::npos);
    picture("a cat", nullptr);
    EXPECT_NE(log.find("lora 'proj' applied"), std::string::npos) << log;
    EXPECT_TRUE(ctx->sd->curr_lora_state.empty());

    // Image to image encodes with the tiny autoencoder, straight to a latent.
    sd_image_t * out = nullptr;
    log = sd_test::capture_stdout([&] { out = img2img(ctx, control, "a cat", "", -1, 1.0f, 64, 64, EULER, 2, 0.5f, 3, 1); });
    ASSERT_NE(out, nullptr) << log;
    EXPECT_NE(log.find("computing vae [mode: ENCODE]"), std::string::npos);
    free(out[0].data);
    free(out);
    set_sd_log_level(0);
    free_sd_ctx(ctx);
}

// A load takes a tensor context for each network's parameters and one for
// the schedule's table, a request one for its work and one for each graph;
// a host holding other models may have fewer free. Every shortfall fails the
// load or the request with a message, and the load that has them all
// succeeds.
TEST(SdServiceLoad, TooFewFreeTensorContextsFailTheLoad) {
    bool loaded = false;
    for (int spare = 0; spare < 8 && !loaded; spare++) {
        sd_ctx_t * ctx = nullptr;
        auto slots     = std::make_unique<lantern_test::context_slots_taken>(spare);
        const std::string log = sd_test::capture_stdout([&] {
            set_sd_log_level(1);
            ctx = new_sd_ctx(SD_MODEL_V1, "", "", "", "", "", true, false, false, 4, SD_TYPE_COUNT, CUDA_RNG, DEFAULT,
                             false);
            set_sd_log_level(0);
        });
        loaded = ctx != nullptr;
        if (!loaded) {
            const bool told = log.find("no tensor context for the parameters") != std::string::npos ||
                              log.find("ggml_init() failed") != std::string::npos;
            EXPECT_TRUE(told) << spare << log;
        } else {
            slots.reset();
            // no work context for the request, then none for its first graph
            const char * reasons[] = { "ggml_init() failed", "no tensor context for the graph" };
            for (int left = 0; left < 2; left++) {
                lantern_test::context_slots_taken none(left);
                const std::string request_log = sd_test::capture_stdout([&] {
                    set_sd_log_level(1);
                    EXPECT_EQ(txt2img(ctx, "a cat", "", -1, 7.0f, 64, 64, EULER_A, 1, 42, 1, nullptr, 0.9f), nullptr);
                    set_sd_log_level(0);
                });
                EXPECT_NE(request_log.find(reasons[left]), std::string::npos) << left << request_log;
            }
        }
        free_sd_ctx(ctx);
    }
    EXPECT_TRUE(loaded);
}

TEST(SdServiceText, Base64AndPromptCleaning) {
    const struct {
        std::string in, out;
    } cases[] = { { "", "" }, { "a", "YQ==" }, { "ab", "YWI=" }, { "abc", "YWJj" }, { "hello world", "aGVsbG8gd29ybGQ=" },
                  { std::string("\0\xff\x10", 3), "AP8Q" } };
    for (const auto & c : cases) {
        EXPECT_EQ(base64_encode((const unsigned char *) c.in.data(), (unsigned int) c.in.size()), c.out);
        const std::vector<uint8_t> back = osrl_base64_decode(c.out);
        EXPECT_EQ(std::string(back.begin(), back.end()), c.in);
    }
    // Decoding stops at "=" or a character outside the alphabet.
    const std::vector<uint8_t> cut = osrl_base64_decode("YWJj*YWJj");
    EXPECT_EQ(std::string(cut.begin(), cut.end()), "abc");
    EXPECT_EQ(clean_input_prompt("caf\xc3\xa9 au lait"), "caf au lait");
    EXPECT_EQ(clean_input_prompt(std::string(1000, 'x')).size(), 800u);
}

TEST(SdServiceText, PngOfATinyPicture) {
    const uint8_t px[2 * 3 * 3] = { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160, 170 };
    const std::vector<uint8_t> png = encode_png_with_parameters(px, 3, 2, 3);
    ASSERT_GT(png.size(), 56u);
    const uint8_t text_chunk[] = { 0, 0, 0, 11, 't', 'E', 'X', 't', 'p', 'a', 'r', 'a', 'm', 'e', 't', 'e', 'r', 's', 0,
                                   0x09, 0xAA, 0x69, 0x11 };
    EXPECT_EQ(memcmp(png.data() + 33, text_chunk, sizeof(text_chunk)), 0);
}

TEST(SdServiceLora, TagsAreExtractedSafely) {
    const struct {
        std::string                            prompt;
        std::map<std::string, float>           state;
        std::string                            text;
    } cases[] = {
        { "a cat <lora:style:0.8> on a mat", { { "style", 0.8f } }, "a cat  on a mat" },
        { "<lora:a:0.5><lora:a:0.25>", { { "a", 0.75f } }, "" },
        { "<lora:a:0>x", {}, "x" },
        { "<lora:a:b:1>", {}, "" },
        { "<lora:a:0.5x>", { { "a", 0.5f } }, "" },
        { "<lora:a:1", {}, "<lora:a:1" },
        { "<lora:../up:1> <lora:/etc/p:1> <lora:.hidden:1> <lora:a\\b:1>", {}, "   " },
        { "<lora:n:nan><lora:i:inf><lora:big:1e99>", {}, "" },
    };
    for (const auto & c : cases) {
        auto got = extract_and_remove_lora(c.prompt);
        std::map<std::string, float> state(got.first.begin(), got.first.end());
        EXPECT_EQ(state, c.state) << c.prompt;
        EXPECT_EQ(got.second, c.text) << c.prompt;
    }
    // A LoRA that could not be applied does not enter the state, so no
    // later request takes away an update that was never added.
    StableDiffusionGGML sd;
    sd.model_data_type = GGML_TYPE_F16;
    sd.apply_loras({ { "missing", 1.0f } });
    EXPECT_TRUE(sd.curr_lora_state.empty());
    sd.apply_loras({});
    EXPECT_TRUE(sd.curr_lora_state.empty());
}

} // namespace
