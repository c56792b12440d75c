// Fuzz target of the projector loader. Each input is loaded as a projector
// file quietly and, when that loads, with the whole printout; whatever loads
// must preprocess a small image, encode its first encoder image and make the
// image's whole embedding.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "fuzz-clip.h"
#include "fuzz-quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = fuzz_input_path(data, size);
    clip_context * ctx = nullptr;
    {
        quiet_streams q;
        ctx = clip_model_load(path, 0);
        if (ctx != nullptr) {
            clip_free(ctx);
            ctx = clip_model_load(path, 3);
        }
    }
    if (ctx == nullptr) {
        return fuzz_verdict(false);
    }
    {
        quiet_streams q;
        fuzz_clip_exercise(ctx);
        clip_free(ctx);
    }
    return fuzz_verdict(true);
}
