// The image service: loads one image model for the process and answers each
// request with a base64 PNG. Host records are checked before use: sizes,
// steps, strings and the input image are refused or clamped, never trusted.
#define SD_SOURCE SD_SOURCE_PREFIX "image-service"
#include "image-service.h"

#include "base64.h"
#include "ggml-guard.h"

#include "image-decode.h"
#include "stable-diffusion-impl.h"
#include "stb-resize.h"
#include "util.h"

#include <stb/stb_image_write.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Runs the life of one image model and turns requests into base64 PNG text. load_model replaces
// the context and parameters kept in the statics below; generate needs both, checks the request,
// calls txt2img or img2img, and encodes the picture through encode_png_with_parameters and
// base64_encode. The exported functions at the end wrap these two so that an exception becomes an
// ordinary failure result. The statics are shared without a lock, so calls have to come one at a
// time. The counter here goes up once per request that yields a picture.
int total_img_gens = 0;

namespace SD_NS {

// Settings kept from load to load. Each request overwrites the prompts, size, steps, guidance
// scale, seed, strength, sampler and mode; the other fields keep what load_model or the defaults
// here gave them, so the clip skip, batch count and schedule are these defaults for every request.
struct SDParams {
    int         n_threads = -1;
    // 0 generates from text alone, 1 starts from an input image; generate sets it for each
    // request.
    int         mode      = 0;
    std::string model_path;
    std::string vae_path;
    std::string taesd_path;
    std::string control_net_path;
    std::string embed_dir;
    // The enum settings are held as plain int and cast to their own types where the context is
    // created or the sampler is called.
    int         wtype = GGML_TYPE_F16;
    std::string lora_model_dir;
    std::string prompt;
    std::string negative_prompt;
    float       cfg_scale        = 7.0f;
    int         clip_skip        = -1;
    int         width            = 512;
    int         height           = 512;
    int         batch_count      = 1;
    int         sample_method    = EULER_A;
    int         schedule         = DEFAULT;
    int         sample_steps     = 20;
    float       strength         = 0.75f;
    float       control_strength = 0.9f;
    int         rng_type         = CUDA_RNG;
    int64_t     seed             = 42;
    bool        vae_tiling           = false;
    bool        keep_control_net_cpu = false;
};

// Owned by this service and released with free_sd_ctx. It is null before the first load and after
// a failed one, which is how generate knows there is no model.
static sd_ctx_t *                sd_service_ctx = nullptr;
static std::unique_ptr<SDParams> sd_service_params;
static int                       sd_service_debug_mode = 0;
// Backs the data pointer of a successful result. The next successful request overwrites it, so a
// host has to copy the text before asking again.
static std::string               sd_service_result_b64;

// Requests larger than this are refused before anything is allocated.
constexpr int64_t SERVICE_MAX_SIDE   = 2048;
// 4194304 pixels, exactly what two sides at the side limit give.
constexpr int64_t SERVICE_MAX_PIXELS = 2048 * 2048;
constexpr int     SERVICE_MAX_STEPS  = 1000;
// Base64 text of an input image beyond this is refused undecoded.
constexpr size_t  SERVICE_MAX_B64 = 48u << 20;

// Packs three bytes into 24 bits and emits four 6-bit characters. Missing bytes count as zero and
// their characters become '='. The single byte 0x4D splits into 19 and 16, giving "TQ==".
std::string base64_encode(const unsigned char * data, unsigned int len) {
    static const char * chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for every started group of three: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve(((size_t) len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        const uint32_t b0 = data[i];
        const uint32_t b1 = i + 1 < len ? data[i + 1] : 0;
        const uint32_t b2 = i + 2 < len ? data[i + 2] : 0;
        const uint32_t v  = (b0 << 16) | (b1 << 8) | b2;
        out += chars[(v >> 18) & 63];
        out += chars[(v >> 12) & 63];
        out += i + 1 < len ? chars[(v >> 6) & 63] : '=';
        out += i + 2 < len ? chars[v & 63] : '=';
    }
    return out;
}

// Keeps only ASCII bytes. Every byte of a multi-byte UTF-8 character is 0x80 or above, so such a
// character disappears whole rather than in part.
std::string clean_input_prompt(const std::string & input) {
    std::string out;
    for (unsigned char c : input) {
        if (c < 0x80) {
            out += (char) c;
        }
    }
    // The limit applies after filtering, so dropped bytes don't count towards the 800.
    return out.substr(0, 800);
}

// PNG stores its integers with the most significant byte first: 11 becomes 00 00 00 0B.
static void append_be32(std::vector<uint8_t> & v, uint32_t x) {
    v.push_back((uint8_t) (x >> 24));
    v.push_back((uint8_t) (x >> 16));
    v.push_back((uint8_t) (x >> 8));
    v.push_back((uint8_t) x);
}

// Encodes tightly packed rows with stb and then splices in one extra chunk. An empty vector means
// failure; callers test for that instead of an error code.
std::vector<uint8_t> encode_png_with_parameters(const uint8_t * pixels, int width, int height, int channels) {
    std::vector<uint8_t> png;
    // The writer hands over its output through this callback, and appending works however many
    // pieces it comes in. The lambda captures nothing, so it converts to the plain function
    // pointer stb expects; the vector travels as the context.
    auto collect = [](void * context, void * data, int size) {
        auto * bytes = (std::vector<uint8_t> *) context;
        bytes->insert(bytes->end(), (const uint8_t *) data, (const uint8_t *) data + size);
    };
    // Anything shorter than 33 bytes has no complete IHDR, and the insertion point below would lie
    // past the end.
    if (!stbi_write_png_to_func(collect, &png, width, height, channels, pixels, width * channels) || png.size() < 33) {
        return {};
    }
    // The "parameters" text chunk goes right after IHDR (signature 8 bytes,
    // IHDR 25).
    std::vector<uint8_t> chunk;
    // The length field counts the data only: the ten letters of "parameters" plus the zero
    // separator, with no text after it. The chunk type and the checksum are left out.
    append_be32(chunk, 11);
    const char body[] = "tEXtparameters";
    // 14 bytes are the four of the chunk type and the ten of the keyword. The separator is pushed
    // on its own next.
    chunk.insert(chunk.end(), body, body + 14);
    chunk.push_back(0);
    // The checksum covers type and data but not the length, so it skips 4 bytes and spans 4 + 11 =
    // 15. The finished chunk is 23 bytes long.
    const uLong crc = crc32(0L, chunk.data() + 4, 15);
    append_be32(chunk, (uint32_t) crc);
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

// The data pointer refers to a string literal, so a host gets readable empty text on failure and
// must not free it.
static sd_generation_outputs failed_output() {
    sd_generation_outputs out;
    out.status = 0;
    out.data   = "";
    return out;
}

// Matches exact lower-case names. Anything else, an empty name included, falls back to Euler a
// instead of failing the request.
static int sampler_of(const std::string & name) {
    if (name == "euler a" || name == "k_euler_a" || name == "euler_a") {
        return EULER_A;
    }
    if (name == "euler" || name == "k_euler") {
        return EULER;
    }
    if (name == "heun" || name == "k_heun") {
        return HEUN;
    }
    if (name == "dpm2" || name == "k_dpm_2") {
        return DPM2;
    }
    if (name == "lcm" || name == "k_lcm") {
        return LCM;
    }
    if (name == "dpm++ 2m karras" || name == "dpm++ 2m" || name == "k_dpmpp_2m") {
        return DPMPP2M;
    }
    return EULER_A;
}

// Copies the request into the shared parameters, checks it, runs the model and encodes the result.
// Each early return hands back status 0 and leaves the result text of the last success untouched.
static sd_generation_outputs generate(const sd_generation_inputs inputs) {
    if (sd_service_ctx == nullptr || sd_service_params == nullptr) {
        printf("\nWarning: OSRL image generation not initialized!\n");
        return failed_output();
    }
    SDParams & params = *sd_service_params;
    // Building a std::string from a null pointer is undefined, so absent host strings are turned
    // into empty ones first.
    auto text = [](const char * p) { return std::string(p != nullptr ? p : ""); };
    set_sd_quiet(inputs.quiet);
    params.prompt          = clean_input_prompt(text(inputs.prompt));
    params.negative_prompt = clean_input_prompt(text(inputs.negative_prompt));
    params.cfg_scale       = inputs.cfg_scale;
    params.seed            = inputs.seed;
    params.sample_steps    = inputs.sample_steps;
    params.width           = inputs.width;
    params.height          = inputs.height;
    params.strength        = inputs.strength;
    const std::string init_image_b64 = text(inputs.init_image_b64);
    // The presence of an input image alone chooses the mode.
    params.mode = init_image_b64.empty() ? 0 : 1;

    // Both modes take positive multiples of 64 up to the caps, checked in 64
    // bits before anything is sized from them.
    const int64_t pixels = (int64_t) params.width * params.height;
    // 512x768 passes, while 500x512 is refused because 500 is not a multiple of 64. Nothing has
    // been allocated from the sizes up to here.
    if (params.width <= 0 || params.height <= 0 || params.width % 64 != 0 || params.height % 64 != 0 ||
        params.width > SERVICE_MAX_SIDE || params.height > SERVICE_MAX_SIDE || pixels > SERVICE_MAX_PIXELS) {
        printf("\nOSRL SD: bad request image dimensions!\n");
        return failed_output();
    }
    if (params.sample_steps < 1 || params.sample_steps > SERVICE_MAX_STEPS) {
        printf("\nOSRL SD: bad number of sample steps %d!\n", params.sample_steps);
        return failed_output();
    }
    // At most 2048 * 2048 * 3 = 12582912 bytes, thanks to the checks above. It is declared at
    // function scope because the img2img input points into it.
    std::vector<uint8_t> resized((size_t) pixels * 3, 0);
    if (inputs.quiet) {
        printf("\nGenerating (%d st.)\n", params.sample_steps);
    } else {
        printf("\nGenerating Image (%d steps)\n", params.sample_steps);
    }
    fflush(stdout);
    params.sample_method = sampler_of(text(inputs.sample_method));

    sd_image_t * results = nullptr;
    if (params.mode == 0) {
        if (!inputs.quiet && sd_service_debug_mode == 1) {
            printf("\nTXT2IMG PROMPT:%s\nNPROMPT:%s\nCLPSKP:%d\nCFGSCLE:%f\nW:%d\nH:%d\nSM:%d\nSTEP:%d\nSEED:%d\nBATCH:%d\n"
                   "CIMG:%p\nCSTR:%f\n\n",
                   params.prompt.c_str(), params.negative_prompt.c_str(), params.clip_skip, params.cfg_scale,
                   params.width, params.height, params.sample_method, params.sample_steps, (int) params.seed,
                   params.batch_count, (void *) nullptr, params.control_strength);
        }
        results = txt2img(sd_service_ctx, params.prompt.c_str(), params.negative_prompt.c_str(), params.clip_skip,
                          params.cfg_scale, params.width, params.height, (sample_method_t) params.sample_method,
                          params.sample_steps, params.seed, params.batch_count, nullptr, params.control_strength);
    } else {
        // The limit is 50331648 characters, which decode to about 36 MiB.
        if (init_image_b64.size() > SERVICE_MAX_B64) {
            printf("\nOSRL SD: load image from memory failed!\n");
            return failed_output();
        }
        const std::vector<uint8_t> image_buffer = ::osrl_base64_decode(init_image_b64);
        // The header is read first: a huge picture is refused before it is
        // decoded.
        image_decode::image_header header;
        if (image_buffer.empty() || image_buffer.size() > (size_t) INT32_MAX ||
            !image_decode::read_image_header(image_buffer.data(), image_buffer.size(), &header)) {
            printf("\nOSRL SD: load image from memory failed!\n");
            return failed_output();
        }
        const int nx = header.width, ny = header.height;
        // The input picture has its own range of 64 to 1024 per side, apart from the limits on the
        // requested size, and needn't be a multiple of 64 because it is resized below.
        if (nx < 64 || ny < 64 || nx > 1024 || ny > 1024 || header.channels != 3) {
            printf("\nOSRL SD: bad input image dimensions %d x %d!\n", nx, ny);
            return failed_output();
        }
        std::vector<uint8_t> input_image;
        if (!image_decode::decode_image_rgb(image_buffer.data(), image_buffer.size(), header, &input_image)) {
            printf("\nOSRL SD: load image from memory failed!\n");
            return failed_output();
        }
        // The picture is stretched to the requested size without keeping its proportions: 1024x512
        // is squeezed to 512x512. A stride of 0 tells stb that the rows are packed.
        if (stbir_resize_uint8_linear(input_image.data(), nx, ny, 0, resized.data(), params.width, params.height, 0,
                                      STBIR_RGB) == nullptr) {
            printf("\nOSRL SD: resize image failed!\n");
            return failed_output();
        }
        if (!inputs.quiet && sd_service_debug_mode == 1) {
            printf("\nIMG2IMG PROMPT:%s\nNPROMPT:%s\nCLPSKP:%d\nCFGSCLE:%f\nW:%d\nH:%d\nSM:%d\nSTEP:%d\nSEED:%d\nBATCH:%d\n"
                   "CIMG:%p\nSTR:%f\n\n",
                   params.prompt.c_str(), params.negative_prompt.c_str(), params.clip_skip, params.cfg_scale,
                   params.width, params.height, params.sample_method, params.sample_steps, (int) params.seed,
                   params.batch_count, (void *) nullptr, params.strength);
        }
        // The record borrows the pixels of resized, which must stay alive until img2img returns.
        sd_image_t input = { (uint32_t) params.width, (uint32_t) params.height, 3, resized.data() };
        results = img2img(sd_service_ctx, input, params.prompt.c_str(), params.negative_prompt.c_str(),
                          params.clip_skip, params.cfg_scale, params.width, params.height,
                          (sample_method_t) params.sample_method, params.sample_steps, params.strength, params.seed,
                          params.batch_count);
    }
    if (results == nullptr) {
        printf("\nOSRL SD generate failed!\n");
        return failed_output();
    }
    bool encoded = false;
    // Takes over the returned pictures: each pixel buffer is freed after its encoding, whether or
    // not that worked, and the array itself after the loop. With more than one picture, the last
    // one encoded would be the result.
    for (int i = 0; i < params.batch_count; i++) {
        if (results[i].data == nullptr) {
            continue;
        }
        const std::vector<uint8_t> png =
            encode_png_with_parameters(results[i].data, (int) results[i].width, (int) results[i].height,
                                       (int) results[i].channel);
        if (!png.empty()) {
            sd_service_result_b64 = base64_encode(png.data(), (unsigned int) png.size());
            encoded = true;
        }
        free(results[i].data);
        results[i].data = nullptr;
    }
    free(results);
    // Without a new picture the request failed: the previous text is never
    // handed out as this one's result.
    if (!encoded) {
        printf("\nOSRL SD generate failed!\n");
        return failed_output();
    }
    total_img_gens += 1;
    sd_generation_outputs out;
    out.status = 1;
    // Points into the static string, so the text outlives this call without being handed over to
    // the host.
    out.data   = sd_service_result_b64.c_str();
    return out;
}

// Sets the device variables, drops the old model and builds the new one. The environment comes
// first so that whatever reads it while the context is being created finds the new values.
static bool load_model(const sd_load_model_inputs inputs) {
    auto text = [](const char * p) { return std::string(p != nullptr ? p : ""); };
    const std::string model_filename = text(inputs.model_filename);
    printf("\nImageGen Init - Load Model: %s\n", model_filename.c_str());

    const int opencl_info = inputs.opencl_info;
    // One number carries three settings: above zero it marks the choice as configured, its tens
    // digit is the platform and its units digit the device. 112 gives "1", platform 1 and device
    // 2.
    setenv("GGML_OPENCL_CONFIGURED", opencl_info > 0 ? "1" : "0", 1);
    setenv("GGML_OPENCL_PLATFORM", std::to_string((opencl_info % 100) / 10).c_str(), 1);
    setenv("GGML_OPENCL_DEVICE", std::to_string((opencl_info % 100) % 10).c_str(), 1);
    const std::string vulkan_devices = text(inputs.vulkan_devices);
    std::string vulkan_list;
    for (size_t i = 0; i < vulkan_devices.size(); i++) {
        if (i > 0) {
            vulkan_list += ",";
        }
        // Every character is taken as a device of its own, so "013" becomes "0,1,3" and only
        // single-digit indices can be named. An empty string selects device 0.
        vulkan_list += vulkan_devices[i];
    }
    setenv("GGML_VK_VISIBLE_DEVICES", vulkan_list.empty() ? "0" : vulkan_list.c_str(), 1);

    // The previous model is released before the new one is built: a reload
    // keeps no state of it and never holds two models at once.
    if (sd_service_ctx != nullptr) {
        free_sd_ctx(sd_service_ctx);
        // Cleared at once so that, if a later step fails or throws, generate finds no model
        // instead of a freed one.
        sd_service_ctx = nullptr;
    }
    // A new object brings every setting back to its default, prompts and sizes of earlier requests
    // included.
    sd_service_params.reset(new SDParams());
    SDParams & params = *sd_service_params;
    params.model_path = model_filename;
    params.n_threads  = inputs.threads;
    // Any non-zero quant selects Q4_0; there are no other levels here.
    params.wtype      = inputs.quant != 0 ? GGML_TYPE_Q4_0 : GGML_TYPE_F16;
    sd_service_debug_mode = inputs.debug_mode;
    set_sd_log_level(sd_service_debug_mode);
    if (sd_service_debug_mode == 1) {
        printf("\nMODEL:%s\nVAE:%s\nTAESD:%s\nCNET:%s\nLORA:%s\nEMBD:%s\nVAE_DEC:%d\nVAE_TILE:%d\nFREE_PARAM:%d\n"
               "THREADS:%d\nWTYPE:%d\nRNGTYPE:%d\nSCHED:%d\nCNETCPU:%d\n\n",
               params.model_path.c_str(), params.vae_path.c_str(), params.taesd_path.c_str(),
               params.control_net_path.c_str(), params.lora_model_dir.c_str(), params.embed_dir.c_str(), false,
               params.vae_tiling, false, params.n_threads, params.wtype, params.rng_type, params.schedule,
               params.keep_control_net_cpu);
    }
    // The strings passed belong to the static parameters, so their pointers stay valid until the
    // next load replaces them.
    sd_service_ctx = new_sd_ctx(params.model_path.c_str(), params.vae_path.c_str(), params.taesd_path.c_str(),
                                params.control_net_path.c_str(), params.lora_model_dir.c_str(),
                                params.embed_dir.c_str(), false, params.vae_tiling, false, params.n_threads,
                                (sd_type_t) params.wtype, (rng_type_t) params.rng_type, (schedule_t) params.schedule,
                                params.keep_control_net_cpu);
    // The parameters remain set after a failure, but the null context makes generate refuse
    // requests until a load succeeds.
    if (sd_service_ctx == nullptr) {
        printf("\nError: OSRL SD Failed to create context!\n");
        return false;
    }
    return true;
}

} // namespace SD_NS

// Nothing thrown (memory exhaustion included) leaves the service.
bool sdtype_load_model(const sd_load_model_inputs inputs) {
    // An exception inside the load ends up as the same message and the same false as a context
    // that could not be created.
    return ggml_guard(false, [](const char *) { printf("\nError: OSRL SD Failed to create context!\n"); },
                      [&] { return SD_NS::load_model(inputs); });
}

sd_generation_outputs sdtype_generate(const sd_generation_inputs inputs) {
    // The fallback is built before generation starts, as an argument, so returning it after an
    // exception needs no further work: status 0 and empty text.
    return ggml_guard(SD_NS::failed_output(), [](const char *) { printf("\nOSRL SD generate failed!\n"); },
                      [&] { return SD_NS::generate(inputs); });
}

// The generation service's image exports hand the host's records to the two
// entry points unchanged.
bool sd_load_model(const struct sd_load_model_inputs inputs) {
    return sdtype_load_model(inputs);
}

// The text in the returned record still belongs to the service, so the host must copy it rather
// than free it.
struct sd_generation_outputs sd_generate(const struct sd_generation_inputs inputs) {
    return sdtype_generate(inputs);
}
