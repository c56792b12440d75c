// Fuzz target of images in generation requests: a tiny language model and a
// projector of its width are loaded through the service once; each input is
// a request with its image. The first byte chooses how: bit 0, the rest is
// the image's base64 text itself (else the rest is the image's bytes, which
// the target encodes); bit 1, the image twice; bit 2, a context too short
// for the images; bit 3, a memory text; bits 4-5, 1 to 4 tokens to
// generate. Every request must end with a result, the images that decode
// fed or left out and the others skipped (only a short context may fail
// it). Accepted when the image decodes.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds and fixture files: make-corpus.py.

#include "service.h"

#include "clip.h"
#include "gpttype_adapter.h"

#include "fuzz-input.h"
#include "fuzz-quiet.h"

#include <string>

#ifndef FUZZ_SERVICE_IMAGES_FIXTURE
#error "FUZZ_SERVICE_IMAGES_FIXTURE names the folder of the model and the projector"
#endif

namespace {

std::string base64(const uint8_t * data, size_t size) {
    static const char * abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t v = (uint32_t) data[i] << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) |
                           (i + 2 < size ? data[i + 2] : 0);
        out += abc[v >> 18 & 63];
        out += abc[v >> 12 & 63];
        out += i + 1 < size ? abc[v >> 6 & 63] : '=';
        out += i + 2 < size ? abc[v & 63] : '=';
    }
    return out;
}

void load_once() {
    static bool loaded = false;
    if (loaded) {
        return;
    }
    const std::string model     = std::string(FUZZ_SERVICE_IMAGES_FIXTURE) + "/model.gguf";
    const std::string projector = std::string(FUZZ_SERVICE_IMAGES_FIXTURE) + "/projector.gguf";
    load_model_inputs in{};
    in.threads         = 1;
    in.blas_threads    = 1;
    in.ctx_size        = 128;
    in.executable_path = "";
    in.model_filename  = model.c_str();
    in.lora_filename   = "";
    in.lora_base       = "";
    in.mmproj_filename = projector.c_str();
    in.use_mmap        = true;
    in.context_shift   = true;
    in.vulkan_devices  = "";
    in.blas_batch_size = 32;
    in.debug_mode      = -1;
    for (const char *& t : in.banned_tokens) {
        t = "";
    }
    quiet_streams q;
    FUZZ_CHECK(load_model(in));
    loaded = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return fuzz_verdict(false);
    }
    load_once();
    const uint8_t     how  = data[0];
    const std::string text = (how & 1) ? std::string((const char *) data + 1, size - 1).c_str()
                                       : base64(data + 1, size - 1);
    generation_inputs in{};
    in.seed           = 7;
    in.prompt         = "a picture of";
    in.memory_text    = (how & 8) ? "remember this" : "";
    in.ctx_size       = (how & 4) ? 12 : 128;
    in.n_predict      = 1 + (how >> 4 & 3);
    in.temperature    = 0.8f;
    in.top_k          = 40;
    in.top_p          = 0.95f;
    in.typical_p      = 1.0f;
    in.tfs_z          = 1.0f;
    in.repeat_penalty = 1.1f;
    in.repeat_last_n  = 64;
    in.mirostat_tau   = 5.0f;
    in.mirostat_eta   = 0.1f;
    in.allow_eos      = true;
    in.grammar        = "";
    in.quiet          = true;
    for (const char *& s : in.images) {
        s = "";
    }
    for (const char *& s : in.stop_sequence) {
        s = "";
    }
    for (logit_bias & b : in.logit_biases) {
        b = { -1, 0.0f };
    }
    in.images[0] = text.c_str();
    if (how & 2) {
        in.images[1] = text.c_str();
    }
    generation_outputs out;
    {
        quiet_streams q;
        out = generate(in);
    }
    // In the short context the memory's cut may go through the placeholders
    // of an image it let in; the request then fails with its message.
    FUZZ_CHECK(out.status == 1 ? out.text != nullptr : (how & 4) != 0);

    const std::vector<unsigned char> bytes = osrl_base64_decode(text);
    clip_image_u8 *                  img   = clip_image_u8_init();
    const bool                       ok    = clip_image_load_from_bytes(bytes.data(), bytes.size(), img);
    clip_image_u8_free(img);
    return fuzz_verdict(ok);
}
