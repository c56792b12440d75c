#pragma once

// The tensors of one LoRA file and the graph that adds their low-rank
// updates, scaled, into a model's weights in place.

#include "ggml_extend.h"
#include "model.h"

namespace SD_NS {

class LoraModel : public GGMLModule {
public:
    float                                multiplier = 1.0f;
    std::map<std::string, ggml_tensor *> lora_tensors;
    std::string                          file_path;
    ModelLoader                          model_loader;
    bool                                 load_failed = false;

    // Registers the file; load_failed when it is not a readable model file.
    LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string & file_path);
    std::string get_desc() override { return "lora"; }
    size_t      get_params_num() override { return 10240; }
    size_t      get_params_mem_size() override { return model_loader.get_params_mem_size(nullptr); }

    // Creates a tensor per record of the file and reads them all.
    bool load_from_file();
    // Adds weight += multiplier * scale * (up . down) to every weight of the
    // map whose pair the file holds; pairs that do not fit their weight are
    // skipped with a message. False when a computation fails (what was
    // patched before it is taken back).
    bool apply(std::map<std::string, ggml_tensor *> model_tensors, int n_threads);

private:
    struct update {
        ggml_tensor * weight;
        ggml_tensor * up;
        ggml_tensor * down;
        float         scale;
    };
    // The pair of the model weight `name`, checked; false (with a message
    // when the file has a pair) when there is none that fits.
    bool find_update(const std::string & name, ggml_tensor * weight, std::set<std::string> & used, update * out);
    ggml_cgraph * build_graph(const std::vector<update> & updates, float factor);
};

} // namespace SD_NS
