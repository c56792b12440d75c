// Fuzz target of the image-model loader: registers the input as a
// safetensors file, then loads every record into host tensors of the
// recorded shape in F32 and in F16.

#include "fuzz-input.h"
#include "fuzz-temp.h"
#include "sd-load-records.h"
#include "model.h"

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace SD_NS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const std::string path = fuzz_temp_path("model.safetensors");
    if (!fuzz_write_file(path, data, size)) {
        return fuzz_verdict(false);
    }

    // accepted when the file registers and its records load
    ModelLoader loader;
    bool accepted = loader.init_from_safetensors_file(path, "");
    if (accepted) {
        loader.get_sd_version();
        loader.get_sd_wtype();
        loader.get_params_mem_size(nullptr, GGML_TYPE_Q4_0);
        for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
            accepted = sd_fuzz_load_records(loader, type) && accepted;
        }
    }
    unlink(path.c_str());
    return fuzz_verdict(accepted);
}
