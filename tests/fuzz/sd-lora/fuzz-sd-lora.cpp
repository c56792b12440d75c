// Fuzz target of the LoRA reader: the input is registered as a LoRA file
// (safetensors or GGUF), loaded and applied to a small weight set with one
// weight of each kind.

#include "fuzz-input.h"
#include "lora-weights.h"
#include "lora.h"

using namespace SD_NS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    const char * path = fuzz_input_path(data, size);
    lora_test_weights weights(backend);
    LoraModel lora(backend, GGML_TYPE_F32, path);
    if (lora.load_from_file()) {
        lora.multiplier = 0.5f;
        lora.apply(weights.tensors, 1);
    }
    return 0;
}
