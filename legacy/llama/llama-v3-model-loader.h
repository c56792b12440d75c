#pragma once

// The third-generation model loader: one file, tensors made in a ggml_v3
// context on request by name, shape and placement, and the data pointed
// into a mapping of the file or read into the tensors. Without a device
// every placement is the CPU: a GPU placement asked for declines to it.
// Every failure raises std::runtime_error.

#include "llama-legacy-mmap.h"
#include "llama-v3-file-loader.h"

#include <memory>
#include <string>
#include <vector>

namespace legacy_llama {

struct llama_v3_model_loader {
    std::unique_ptr<llama_v3_file_loader> file_loader;
    llama_v3_load_tensors_map             tensors_map;
    bool                                  use_mmap;
    size_t                                num_ggml_tensors_created = 0;
    struct ggml_v3_context *              ggml_ctx                 = nullptr;
    std::unique_ptr<llama_v3_mmap>        mapping;

    // Mapping stays requested only when every tensor's data lies at an
    // offset that is a multiple of 4.
    llama_v3_model_loader(const std::string & fname_base, bool use_mmap);

    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;

    struct ggml_v3_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                       ggml_v3_backend_type backend);

    void done_getting_tensors() const;

    // The bytes of one tensor: into the mapping, or read into lt.data.
    void load_data_for(llama_v3_load_tensor & lt) const;

    void load_all_data(void (*progress_callback)(float, void *), void * progress_callback_user_data,
                       llama_v3_mlock * lmlock);
};

} // namespace legacy_llama
