#pragma once

// The second-generation model loader: the first file and its part files
// (path, path.1, ...), their shards joined into one tensor each, tensors
// made in a ggml_v2 context on request by name and shape, and the data
// loaded from a mapping of the first file or read (and joined) from the
// files. Its own checks raise std::string texts; the file layer raises
// std::runtime_error.

#include "llama-legacy-mmap.h"
#include "llama-v2-file-loader.h"

#include <memory>
#include <string>
#include <vector>

namespace legacy_llama {

// type size x each extent / block length; "overflow multiplying %llu *
// %llu" (a std::string) when a product passes 64 bits.
size_t llama_v2_calc_tensor_size(const std::vector<uint32_t> & ne, ggml_v2_type type);

struct llama_v2_model_loader {
    std::vector<std::unique_ptr<llama_v2_file_loader>> file_loaders;
    llama_v2_load_tensors_map                          tensors_map;
    bool                                               use_mmap;
    size_t                                             num_ggml_tensors_created = 0;
    struct ggml_v2_context *                           ggml_ctx                 = nullptr;
    std::unique_ptr<llama_v2_mmap>                     mapping;

    // Mapping stays requested only for one file whose tensors have one
    // shard each, at offsets that are multiples of 4.
    llama_v2_model_loader(const std::string & fname_base, bool use_mmap, bool vocab_only);

    // Arena bytes for the tensors (headers, and the data when not mapped)
    // and the mapped data bytes.
    void calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const;

    // The arena the tensors take: calc_sizes' with each tensor's data
    // rounded up to the pool's alignment, which a record of 256 bytes with
    // its header leaves no room for.
    size_t arena_size() const;

    // "llama: tensor '%s' does not fit the weight context" when the
    // context cannot hold it.
    struct ggml_v2_tensor * get_tensor(const std::string & name, const std::vector<uint32_t> & ne);

    // "llama: file contained more tensors than expected" unless every
    // tensor of the table was asked for.
    void done_getting_tensors() const;

    // Without a mapping, lt.data must hold lt.size writable bytes.
    void load_data_for(llama_v2_load_tensor & lt) const;

    void load_all_data(void (*progress_callback)(float, void *), void * progress_callback_user_data,
                       llama_v2_mlock * lmlock);

  private:
    uint32_t guess_n_parts() const;
    void     calc_tensor(llama_v2_load_tensor & lt) const;
};

} // namespace legacy_llama
