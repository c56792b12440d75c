// Fuzz target of the model quantizer's input reading. The first byte of an
// input is the requested file type (any value, so that refused ones come
// up too), the second chooses the options (requantizing, the output
// tensor, plain copy, pure types, two threads); the rest is the model file.
// What the quantizer accepts must read back as one GGUF file holding the
// input's tensors in order with their shapes, without the split keys; when
// that file loads as a model it decodes a token.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "llama.h"

#include "fuzz-gguf-read.h"
#include "fuzz-input.h"
#include "fuzz-temp.h"

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

bool no_progress(float, void *) {
    return true;
}

// A short evaluation of a model that loads.
void evaluate(const char * path) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = no_progress;
    llama_model * model   = llama_load_model_from_file(path, mp);
    if (model == nullptr) {
        return;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 16;
    cp.n_batch              = 16;
    cp.n_threads = cp.n_threads_batch = 1;
    llama_context * ctx               = llama_new_context_with_model(model, cp);
    if (ctx != nullptr) {
        llama_token t = 0;
        (void) llama_decode(ctx, llama_batch_get_one(&t, 1, 0, 0));
        llama_free(ctx);
    }
    llama_free_model(model);
}

void check_output(const char * in_path, const std::string & out_path, bool only_copy) {
    fuzz_gguf_file in(in_path, false);
    fuzz_gguf_file out(out_path.c_str(), false);
    FUZZ_CHECK(fuzz_gguf_file(out_path.c_str(), true).g != nullptr);
    fuzz_check_same_tensors(in, out, only_copy);
    for (const char * key : { "split.no", "split.count", "split.tensors.count" }) {
        FUZZ_CHECK(gguf_find_key(out.g, key) < 0);
    }
    FUZZ_CHECK(gguf_find_key(out.g, "general.file_type") >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 2) {
        return fuzz_verdict(false);
    }
    llama_log_set(quiet, nullptr);
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.ftype                       = (enum llama_ftype) data[0];
    p.allow_requantize            = (data[1] & 1) != 0;
    p.quantize_output_tensor      = (data[1] & 2) == 0;
    p.only_copy                   = (data[1] & 4) != 0;
    p.pure                        = (data[1] & 8) != 0;
    p.nthread                     = (data[1] & 16) ? 2 : 1;
    if (data[1] & 32) {
        p.output_tensor_type = GGML_TYPE_Q8_0;
    }
    const char *      in_path  = fuzz_input_path(data + 2, size - 2);
    const std::string out_path = fuzz_temp_path("out.gguf");
    const bool        accepted = llama_model_quantize(in_path, out_path.c_str(), &p) == 0;
    if (accepted) {
        check_output(in_path, out_path, p.only_copy);
        evaluate(out_path.c_str());
    }
    fuzz_temp_remove_all(fuzz_temp_dir());
    llama_log_set(nullptr, nullptr);
    return fuzz_verdict(accepted);
}
