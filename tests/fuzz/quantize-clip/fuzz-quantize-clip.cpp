// Fuzz target of the projector quantizer's input files. The first byte of an
// input is the element type asked for (any value below 64, so that types it
// does not write come up too); the rest is the projector file. What the
// quantizer accepts must read back as a GGUF file of the input's tensors in
// order with their shapes, and load as a projector that encodes an image.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "fuzz-clip.h"
#include "fuzz-gguf-read.h"
#include "fuzz-quiet.h"
#include "fuzz-temp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return fuzz_verdict(false);
    }
    const char *      in_path  = fuzz_input_path(data + 1, size - 1);
    const std::string out_path = fuzz_temp_path("out.gguf");
    quiet_streams     q;
    const bool        accepted = clip_model_quantize(in_path, out_path.c_str(), data[0] % 64);
    if (accepted) {
        {
            fuzz_gguf_file in(in_path, false);
            fuzz_gguf_file out(out_path.c_str(), false);
            FUZZ_CHECK(fuzz_gguf_file(out_path.c_str(), true).g != nullptr);
            fuzz_check_same_tensors(in, out, false);
        }
        clip_context * ctx = clip_model_load(out_path.c_str(), 0);
        FUZZ_CHECK(ctx != nullptr);
        fuzz_clip_exercise(ctx);
        clip_free(ctx);
    } else {
        FUZZ_CHECK(access(out_path.c_str(), F_OK) != 0);
    }
    fuzz_temp_remove_all(fuzz_temp_dir());
    return fuzz_verdict(accepted);
}
