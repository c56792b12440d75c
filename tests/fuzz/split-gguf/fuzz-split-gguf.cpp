// Fuzz target of models split over several GGUF files. An input is a part
// count (1 + its first byte % 4), the byte lengths of all parts but the
// last (u32 each) and the parts; they are written under the split names of
// that count in the process's own folder and loaded, from the first, as
// one model, mapped and read. Whatever loads has every weight read back
// from its buffer, and decodes a few tokens in a small context.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "llama.h"

#include "llama-model.h"

#include "fuzz-input.h"
#include "fuzz-temp.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

void quiet(enum ggml_log_level, const char *, void *) {}

bool no_progress(float, void *) {
    return true;
}

// The parts of an input; false when its lengths run past its end.
bool split_input(const uint8_t * data, size_t size, std::vector<std::vector<uint8_t>> * parts) {
    if (size < 1) {
        return false;
    }
    const size_t n = 1 + data[0] % 4;
    size_t       at = 1;
    std::vector<size_t> lengths;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (size - at < 4) {
            return false;
        }
        uint32_t len;
        memcpy(&len, data + at, 4);
        lengths.push_back(len);
        at += 4;
    }
    for (size_t len : lengths) {
        if (size - at < len) {
            return false;
        }
        parts->emplace_back(data + at, data + at + len);
        at += len;
    }
    parts->emplace_back(data + at, data + size);
    return true;
}

void evaluate(llama_model * model) {
    std::vector<uint8_t> bytes;
    for (const auto & nt : model->named_tensors) {
        bytes.resize(ggml_nbytes(nt.second));
        ggml_backend_tensor_get(nt.second, bytes.data(), 0, bytes.size());
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx                = 16;
    cp.n_batch              = 16;
    cp.n_threads = cp.n_threads_batch = 1;
    llama_context * ctx               = llama_new_context_with_model(model, cp);
    if (ctx == nullptr) {
        return;
    }
    llama_token tokens[3] = { 0, 1, 2 };
    for (llama_token & t : tokens) {
        t = t % llama_n_vocab(model);
    }
    (void) llama_decode(ctx, llama_batch_get_one(tokens, 3, 0, 0));
    llama_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<std::vector<uint8_t>> parts;
    if (!split_input(data, size, &parts)) {
        return fuzz_verdict(false);
    }
    std::string first;
    for (size_t i = 0; i < parts.size(); ++i) {
        char name[64];
        snprintf(name, sizeof(name), "model-%05d-of-%05d.gguf", (int) i + 1, (int) parts.size());
        const std::string path = fuzz_temp_path(name);
        FUZZ_CHECK(fuzz_write_file(path, parts[i].data(), parts[i].size()));
        if (i == 0) {
            first = path;
        }
    }
    llama_log_set(quiet, nullptr);
    // accepted when its weights load, mapped or read
    bool accepted = false;
    for (bool use_mmap : { true, false }) {
        llama_model_params p = llama_model_default_params();
        p.progress_callback  = no_progress;
        p.use_mmap           = use_mmap;
        llama_model * model  = llama_load_model_from_file(first.c_str(), p);
        if (model != nullptr) {
            accepted = true;
            evaluate(model);
            llama_free_model(model);
        }
    }
    llama_log_set(nullptr, nullptr);
    fuzz_temp_remove_all(fuzz_temp_dir());
    return fuzz_verdict(accepted);
}
