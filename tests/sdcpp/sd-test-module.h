#pragma once

// Filling an image-stack module from an oracle's weight file.

#include "ggml_extend.h"
#include "model.h"
#include "sd-test-util.h"

namespace sd_test {

// Runs the oracle script, which writes OUT (the weights under the module's
// names) and OUT.ref (inputs and references), loads the weights into the
// module through the model loader and returns the references.
inline std::map<std::string, fixture_tensor> load_oracle_weights(SD_NS::GGMLModule & module,
                                                                 std::map<std::string, ggml_tensor *> & tensors,
                                                                 const std::string & script, const std::string & args,
                                                                 const scratch_dir & dir) {
    const std::string path = dir.file("weights.safetensors");
    EXPECT_TRUE(run_oracle(script, path, args));
    EXPECT_TRUE(module.alloc_params_backend_buffer());
    SD_NS::ModelLoader loader;
    EXPECT_TRUE(loader.init_from_file(path));
    EXPECT_TRUE(loader.load_tensors(tensors, module.backend));
    return read_fixture(path + ".ref");
}

} // namespace sd_test
