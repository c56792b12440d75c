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

#include "service-test-util.h"

#include "clip.h"
#include "gpttype_adapter.h"
#include "image-service.h"

#include "fuzz-input.h"
#include "fuzz-quiet.h"

#include <string>

namespace {

void load_once() {
    static bool loaded = false;
    if (loaded) {
        return;
    }
    service_test::LoadRequest lr("model.gguf", 128);
    const std::string         projector = service_test::model_path("projector.gguf");
    lr.in.threads = lr.in.blas_threads = 1;
    lr.in.blas_batch_size              = 32;
    lr.in.mmproj_filename              = projector.c_str();
    quiet_streams q;
    FUZZ_CHECK(lr.load());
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
                                       : SD_NS::base64_encode(data + 1, (unsigned int) (size - 1));
    service_test::Request r("a picture of", 1 + (how >> 4 & 3));
    r.in.seed          = 7;
    r.in.memory_text   = (how & 8) ? "remember this" : "";
    r.in.ctx_size      = (how & 4) ? 12 : 128;
    r.in.stream_tokens = false;
    r.in.images[0]     = text.c_str();
    if (how & 2) {
        r.in.images[1] = text.c_str();
    }
    generation_outputs out;
    {
        quiet_streams q;
        out = generate(r.in);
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
