// sdcli: a developer's command line over the image stack, one subcommand per
// stage of the pipeline.

#include "clip-tokenizer.h"
#include "denoiser.h"
#include "rng.h"
#include "image-decode.h"
#include "image-service.h"
#include "gpttype_adapter.h"
#include "model.h"
#include "stable-diffusion.h"
#include "util.h"

#include <stb/stb_image_write.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Runs one stage of the image pipeline per call and returns its result as the exit code: 0 for
// success, 1 when the work failed, 2 for a bad command line or an unknown weight type. main picks
// the command by name and argument count, and whatever fits no command ends in the usage text.
// Pictures come in through one decoder that yields packed RGB, and leave either as finished PNG
// bytes or as raw pixels encoded on writing. Commands that create a library context also free it,
// along with the buffers the library hands back, on the failed paths too.
static int usage() {
    fprintf(stderr,
            "usage: sdcli COMMAND [ARGS]\n"
            "  sysinfo                   processor features and the physical core count\n"
            "  tensors FILE|DIR          every tensor record after name conversion\n"
            "  convert IN OUT TYPE [VAE] write a GGUF file in a weight type (f32, f16, q4_0, ..., keep)\n"
            "  tokenize TEXT             CLIP token ids of a text\n"
            "  sigmas STEPS [karras]     the noise levels of a run with the default tables\n"
            "  randn std|cuda SEED N     N normal values of a generator\n"
            "  txt2img MODEL PROMPT W H STEPS SEED OUT.png [OPTIONS]\n"
            "                            one picture through the image service, or with any option\n"
            "                            through the library's calls: --lora-dir DIR (for <lora:NAME:M>\n"
            "                            tags), --taesd FILE, --control-net FILE --control-image PNG\n"
            "                            [--control-strength S]\n"
            "  img2vid MODEL IMAGE.png W H FRAMES STEPS SEED OUT\n"
            "                            frames of a video model from a picture, as OUT-1.png, ...\n"
            "  upscale ESRGAN IN.png OUT.png                 a picture 4 times larger\n"
            "  canny IN.png OUT.png [HIGH LOW WEAK STRONG inverse]   the Canny edge map\n");
    return 2;
}

// A PNG or JPEG file as RGB pixels; false when it does not decode.
static bool decode_rgb_file(const char * path, std::vector<uint8_t> * pixels, int * w, int * h) {
    std::vector<uint8_t> bytes;
    image_decode::image_header header;
    // The order is fixed: the header is parsed from the bytes just read, and the decoder needs
    // that header. The first failure ends the chain, and w and h are set only when all three steps
    // succeed.
    if (!image_decode::read_image_file(path, (size_t) INT_MAX, &bytes) ||
        !image_decode::read_image_header(bytes.data(), bytes.size(), &header) ||
        !image_decode::decode_image_rgb(bytes.data(), bytes.size(), header, pixels)) {
        return false;
    }
    *w = header.width;
    *h = header.height;
    return true;
}

static int cmd_sysinfo() {
    printf("%s", sd_get_system_info());
    printf("physical cores = %d\n", sd_get_num_physical_cores());
    return 0;
}

// Prints the records as they stand after filtering and preprocessing, so the count in the last
// line can differ from the number in the file. Version and weight type are asked of the loader,
// not derived from the processed list.
static int cmd_tensors(const char * path) {
    SD_NS::set_sd_log_level(1);
    SD_NS::ModelLoader loader;
    if (!loader.init_from_file(path)) {
        fprintf(stderr, "\nsdcli: cannot read '%s'\n", path);
        return 1;
    }
    std::vector<SD_NS::TensorStorage> processed;
    for (const auto & t : loader.tensor_records) {
        if (!SD_NS::is_unused_tensor(t.name)) {
            SD_NS::preprocess_tensor(t, processed);
        }
    }
    // Has to follow the loop, because only then does the list hold every record that
    // preprocess_tensor produced.
    SD_NS::remove_duplicates(processed);
    printf("\n");
    for (const auto & t : processed) {
        printf("%s\n", t.to_string().c_str());
    }
    const SDVersion version = loader.get_sd_version();
    const ggml_type wtype   = loader.get_sd_wtype();
    // The comparison guards the table index; a version at or beyond VERSION_COUNT prints as
    // unknown.
    printf("version %s, weight type %s, %zu records\n",
           version < VERSION_COUNT ? model_version_to_str[version] : "unknown", sd_type_name(wtype), processed.size());
    return 0;
}

// The type name is checked before anything is read or written, so a typo returns 2 and leaves OUT
// alone. Note that convert() takes the VAE before the output path, unlike this function.
static int cmd_convert(const char * in, const char * out, const char * type_name, const char * vae) {
    const int type = SD_NS::type_from_name(type_name);
    if (type < 0) {
        fprintf(stderr, "sdcli: unknown type '%s'\n", type_name);
        return 2;
    }
    SD_NS::set_sd_log_level(1);
    const bool ok = convert(in, vae, out, (sd_type_t) type);
    printf("\n%s\n", ok ? "converted" : "conversion failed");
    return ok ? 0 : 1;
}

static int cmd_tokenize(const char * text) {
    const std::string merges = SD_NS::load_merges();
    if (merges.empty()) {
        fprintf(stderr, "sdcli: no CLIP merges\n");
        return 1;
    }
    SD_NS::CLIPTokenizer tokenizer;
    tokenizer.load_from_merges(merges);
    // The callback touches neither of its arguments and returns false, so it adds no ids of its
    // own.
    const auto ids = tokenizer.encode(text, [](std::string &, std::vector<int32_t> &) { return false; });
    for (size_t i = 0; i < ids.size(); i++) {
        printf("%s%d", i ? " " : "", ids[i]);
    }
    printf("\n");
    return 0;
}

// Both schedules start from the same cumulative alpha table and differ only in how get_sigmas
// spaces the levels. The table must be set before the levels are asked for.
static int cmd_sigmas(int steps, bool karras) {
    float alphas[SD_NS::TIMESTEPS];
    SD_NS::calculate_alphas_cumprod(alphas);
    std::shared_ptr<SD_NS::SigmaSchedule> schedule;
    if (karras) {
        schedule = std::make_shared<SD_NS::KarrasSchedule>();
    } else {
        schedule = std::make_shared<SD_NS::DiscreteSchedule>();
    }
    schedule->set_alphas_cumprod(alphas);
    // Without the clamp a step count of -1 would become 4294967295 in the cast.
    for (float s : schedule->get_sigmas((uint32_t) std::max(steps, 0))) {
        printf("%.6g\n", s);
    }
    return 0;
}

// Only "cuda" selects the Philox generator; any other word gets the standard one. Seeding comes
// before the draw, so the same seed and count print the same values again.
static int cmd_randn(const std::string & kind, unsigned long long seed, int n) {
    std::shared_ptr<SD_NS::RNG> rng;
    if (kind == "cuda") {
        rng = std::make_shared<SD_NS::PhiloxRNG>();
    } else {
        rng = std::make_shared<SD_NS::STDDefaultRNG>();
    }
    rng->manual_seed(seed);
    for (float v : rng->randn((uint32_t) std::max(n, 0))) {
        printf("%.8g\n", v);
    }
    return 0;
}

// Succeeds only when every byte was accepted by fwrite; an empty vector therefore counts as
// written and leaves an empty file. The message starts with a newline to set it apart from the
// library's progress output.
static bool write_file(const char * path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path, "wb");
    const bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) {
        fclose(f);
    }
    if (ok) {
        printf("\nwrote %s (%zu bytes)\n", path, bytes.size());
    }
    return ok;
}

// Loads through the image service and writes the decoded base64 PNG.
static int cmd_txt2img(char ** argv) {
    // Zeroing the struct first leaves every field that is not set below at zero or null. The same
    // goes for the generation inputs further down.
    sd_load_model_inputs load = {};
    load.model_filename = argv[2];
    load.vulkan_devices = "";
    load.threads        = sd_get_num_physical_cores();
    load.debug_mode     = 1;
    if (!sdtype_load_model(load)) {
        return 1;
    }
    sd_generation_inputs gen = {};
    gen.prompt          = argv[3];
    gen.negative_prompt = "";
    gen.init_image_b64  = "";
    gen.cfg_scale       = 7.0f;
    gen.width           = atoi(argv[4]);
    gen.height          = atoi(argv[5]);
    gen.sample_steps    = atoi(argv[6]);
    gen.seed            = atoi(argv[7]);
    gen.sample_method   = "euler a";
    const sd_generation_outputs out = sdtype_generate(gen);
    // Here 1 means success, the opposite of the exit code this function returns.
    if (out.status != 1) {
        return 1;
    }
    return write_file(argv[8], ::osrl_base64_decode(out.data)) ? 0 : 1;
}

// The same request through new_sd_ctx and txt2img, with the periphery the
// service does not pass: LoRA folder, tiny autoencoder, ControlNet.
static int cmd_txt2img_direct(int argc, char ** argv) {
    std::string lora_dir, taesd, control_net, control_image;
    float control_strength = 0.9f;
    // Options come in pairs from argv[9] on. main lets only an odd argc through, so with argc 13
    // the pairs are 9/10 and 11/12 and no option lacks its value.
    for (int i = 9; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--lora-dir") {
            lora_dir = argv[i + 1];
        } else if (opt == "--taesd") {
            taesd = argv[i + 1];
        } else if (opt == "--control-net") {
            control_net = argv[i + 1];
        } else if (opt == "--control-image") {
            control_image = argv[i + 1];
        } else if (opt == "--control-strength") {
            control_strength = (float) atof(argv[i + 1]);
        } else {
            return usage();
        }
    }
    const int width = atoi(argv[4]), height = atoi(argv[5]);
    // A null data pointer stands for "no control image" and makes the call below pass a null hint.
    sd_image_t hint = { 0, 0, 3, nullptr };
    std::vector<uint8_t> hint_pixels;
    if (!control_image.empty()) {
        int w = 0, h = 0;
        // The hint is handed on without scaling, so its size must equal the requested one exactly.
        if (!decode_rgb_file(control_image.c_str(), &hint_pixels, &w, &h) || w != width || h != height) {
            fprintf(stderr, "sdcli: the control image must be a %dx%d picture\n", width, height);
            return 1;
        }
        hint.width = (uint32_t) w, hint.height = (uint32_t) h;
        // Borrowed from hint_pixels, which must therefore stay alive and unresized until txt2img
        // has returned.
        hint.data  = hint_pixels.data();
    }
    SD_NS::set_sd_log_level(1);
    sd_ctx_t * ctx = new_sd_ctx(argv[2], "", taesd.c_str(), control_net.c_str(), lora_dir.c_str(), "", false, false,
                                false, sd_get_num_physical_cores(), SD_TYPE_F16, CUDA_RNG, DEFAULT, false);
    sd_image_t * out = nullptr;
    if (ctx != nullptr) {
        out = txt2img(ctx, argv[3], "", -1, 7.0f, width, height, EULER_A, atoi(argv[6]), atoi(argv[7]), 1,
                      hint.data != nullptr ? &hint : nullptr, control_strength);
    }
    // Each test protects the next: no context, no result or no pixels skips the writing, and all
    // of these cases still reach the cleanup below. The pixels are read as width by height with
    // three channels.
    const bool ok = out != nullptr && out[0].data != nullptr &&
              write_file(argv[8], SD_NS::encode_png_with_parameters(out[0].data, width, height, 3));
    if (out != nullptr) {
        // The caller owns the result: first the pixel buffer, then the array that points to it.
        free(out[0].data);
        free(out);
    }
    free_sd_ctx(ctx);
    return ok ? 0 : 1;
}

static int cmd_img2vid(char ** argv) {
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    if (!decode_rgb_file(argv[3], &pixels, &w, &h)) {
        fprintf(stderr, "sdcli: cannot read the picture '%s'\n", argv[3]);
        return 1;
    }
    // Only points into pixels, so the vector has to outlive the img2vid call. Its w and h are the
    // size of the source picture, while width and height below are the size of the frames; the two
    // are not compared.
    const sd_image_t init_image = { (uint32_t) w, (uint32_t) h, 3, pixels.data() };
    const int width = atoi(argv[4]), height = atoi(argv[5]), frames = atoi(argv[6]);
    SD_NS::set_sd_log_level(1);
    sd_ctx_t * ctx = new_sd_ctx(argv[2], "", "", "", "", "", false, false, false, sd_get_num_physical_cores(),
                                SD_TYPE_COUNT, CUDA_RNG, DEFAULT, false);
    sd_image_t * out = nullptr;
    if (ctx != nullptr) {
        out = img2vid(ctx, init_image, width, height, frames, 127, 6, 0.0f, 1.0f, 2.5f, EULER, atoi(argv[7]),
                      atoi(argv[8]));
    }
    bool ok = out != nullptr;
    // Stops at the first frame that is missing or cannot be written. Numbering starts at 1: OUT
    // "clip" with 3 frames gives clip-1.png to clip-3.png.
    for (int i = 0; ok && i < frames; i++) {
        const std::string path = std::string(argv[9]) + "-" + std::to_string(i + 1) + ".png";
        ok = out[i].data != nullptr &&
             write_file(path.c_str(), SD_NS::encode_png_with_parameters(out[i].data, width, height, 3));
    }
    // A separate loop, because the one above may stop early and the remaining frames still have to
    // be freed.
    for (int i = 0; out != nullptr && i < frames; i++) {
        free(out[i].data);
    }
    free(out);
    free_sd_ctx(ctx);
    return ok ? 0 : 1;
}

static bool read_rgb(const char * path, std::vector<uint8_t> * pixels, int * w, int * h) {
    if (!decode_rgb_file(path, pixels, w, h)) {
        fprintf(stderr, "sdcli: cannot read '%s'\n", path);
        return false;
    }
    return true;
}

// Returns an exit code, not a bool, so callers can pass it straight on. Rows are packed without
// padding: at a width of 640 the stride is 1920 bytes.
static int write_rgb(const char * path, const uint8_t * pixels, int w, int h) {
    if (!stbi_write_png(path, w, h, 3, pixels, w * 3)) {
        fprintf(stderr, "sdcli: cannot write '%s'\n", path);
        return 1;
    }
    printf("\nwrote %s (%dx%d)\n", path, w, h);
    return 0;
}

static int cmd_upscale(const char * model, const char * in, const char * out) {
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    if (!read_rgb(in, &pixels, &w, &h)) {
        return 1;
    }
    SD_NS::set_sd_log_level(1);
    upscaler_ctx_t * ctx = new_upscaler_ctx(model, sd_get_num_physical_cores());
    // The null data pointer is the failure mark: it stays null when no context could be created,
    // and the result is then 1.
    sd_image_t big = { 0, 0, 0, nullptr };
    if (ctx != nullptr) {
        big = upscale(ctx, { (uint32_t) w, (uint32_t) h, 3, pixels.data() }, 4);
        // The context can go before the picture is written, since big.data is a buffer of its own
        // that is freed further down.
        free_upscaler_ctx(ctx);
    }
    // The size is taken from the result, not computed from the input and the factor.
    const int rc = big.data != nullptr ? write_rgb(out, big.data, (int) big.width, (int) big.height) : 1;
    free(big.data);
    return rc;
}

static int cmd_canny(int argc, char ** argv) {
    int w = 0, h = 0;
    std::vector<uint8_t> pixels;
    if (!read_rgb(argv[2], &pixels, &w, &h)) {
        return 1;
    }
    // The edge map frees what it is given, so it gets a malloc'd copy.
    uint8_t * copy = (uint8_t *) malloc(pixels.size());
    if (copy == nullptr) {
        return 1;
    }
    memcpy(copy, pixels.data(), pixels.size());
    // The settings are positional, so giving one means giving all before it. With argc 6 high and
    // low come from the command line, while weak stays 0.8 and strong 1.0; "inverse" counts only
    // as the fifth setting, after four numbers.
    const float high   = argc > 4 ? (float) atof(argv[4]) : 0.08f;
    const float low    = argc > 5 ? (float) atof(argv[5]) : 0.08f;
    const float weak   = argc > 6 ? (float) atof(argv[6]) : 0.8f;
    const float strong = argc > 7 ? (float) atof(argv[7]) : 1.0f;
    const bool inverse = argc > 8 && strcmp(argv[8], "inverse") == 0;
    uint8_t * edges = preprocess_canny(copy, w, h, high, low, weak, strong, inverse);
    // On a null result the copy is still held here and is freed; otherwise it is already gone and
    // only edges remains to be freed.
    if (edges == nullptr) {
        free(copy);
        return 1;
    }
    const int rc = write_rgb(argv[3], edges, w, h);
    free(edges);
    return rc;
}

// The counts compared below include the program name and the command, so a command with two
// arguments needs argc 4.
int main(int argc, char ** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string cmd = argv[1];
    if (cmd == "sysinfo") {
        return cmd_sysinfo();
    }
    if (cmd == "txt2img" && argc == 9) {
        return cmd_txt2img(argv);
    }
    // Nine arguments exactly go to the image service above; any option switches to the direct
    // library calls. An even count means an option without its value and falls through to the
    // usage text.
    if (cmd == "txt2img" && argc > 9 && argc % 2 == 1) {
        return cmd_txt2img_direct(argc, argv);
    }
    if (cmd == "img2vid" && argc == 10) {
        return cmd_img2vid(argv);
    }
    if (cmd == "upscale" && argc == 5) {
        return cmd_upscale(argv[2], argv[3], argv[4]);
    }
    if (cmd == "canny" && argc >= 4 && argc <= 9) {
        return cmd_canny(argc, argv);
    }
    if (cmd == "sigmas" && (argc == 3 || argc == 4)) {
        return cmd_sigmas(atoi(argv[2]), argc == 4 && std::string(argv[3]) == "karras");
    }
    if (cmd == "randn" && argc == 5) {
        return cmd_randn(argv[2], strtoull(argv[3], nullptr, 10), atoi(argv[4]));
    }
    if (cmd == "tokenize" && argc == 3) {
        return cmd_tokenize(argv[2]);
    }
    if (cmd == "tensors" && argc == 3) {
        return cmd_tensors(argv[2]);
    }
    if (cmd == "convert" && (argc == 5 || argc == 6)) {
        return cmd_convert(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
    }
    return usage();
}
