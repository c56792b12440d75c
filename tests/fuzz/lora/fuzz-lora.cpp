// Fuzz target of the LoRA reader. Each input is applied as an adapter to a
// tiny model loaded without mapping, alone and with the model file itself as
// the base. Every pair is checked before the first is applied, so a refused
// input leaves every weight exactly as it was; after an accepted one the
// weights are put back for the next input.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: state/make-corpus.cpp.

#include "fuzz-model.h"

#include "llama-model.h"

namespace {

std::vector<std::vector<uint8_t>> weights_of(const llama_model * model) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto & nt : model->named_tensors) {
        std::vector<uint8_t> bytes(ggml_nbytes(nt.second));
        ggml_backend_tensor_get(nt.second, bytes.data(), 0, bytes.size());
        out.push_back(bytes);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static llama_model * model = nullptr;
    static std::vector<std::vector<uint8_t>> start;
    if (model == nullptr) {
        llama_log_set(fuzz_model::quiet, nullptr);
        model = fuzz_model::load(false);
        start = weights_of(model);
    }
    const char * path = fuzz_input_path(data, size);
    // accepted when it applies alone or over the base
    bool accepted = false;
    for (const char * base : {(const char *) nullptr, fuzz_model::path()}) {
        if (llama_model_apply_lora_from_file(model, path, 1.0f, base, 1) != 0) {
            FUZZ_CHECK(weights_of(model) == start);
            continue;
        }
        accepted = true;
        for (size_t i = 0; i < start.size(); ++i) {
            ggml_backend_tensor_set(model->named_tensors[i].second, start[i].data(), 0, start[i].size());
        }
    }
    return fuzz_verdict(accepted);
}
