// Fuzz target of the LoRA reader: the input is registered as a LoRA file
// (safetensors or GGUF), loaded and applied to a small weight set with one
// weight of each kind. A file is accepted when it patches a weight: the
// reader skips, with a message, every pair it cannot use, and a file that
// does not load changes nothing either.

#include "fuzz-input.h"
#include "lora-weights.h"
#include "lora.h"

using namespace SD_NS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    const char * path = fuzz_input_path(data, size);
    lora_test_weights weights(backend);
    LoraModel lora(backend, GGML_TYPE_F32, path);
    if (!lora.load_from_file()) {
        return fuzz_verdict(false);
    }
    const auto before = weights.snapshot();
    lora.multiplier = 0.5f;
    const bool applied = lora.apply(weights.tensors, 1);
    return fuzz_verdict(applied && weights.snapshot() != before);
}
