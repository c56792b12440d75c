#pragma once

// The second-generation container reader: the first file or one part file
// of a model, its records appended as shards to a table shared by all the
// part files. Its own checks raise std::string texts; the file layer raises
// std::runtime_error.

#include "ggml-v2.h"
#include "llama-legacy-container.h"
#include "llama-legacy-vocab.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace legacy_llama {

using llama_v2_file = legacy_file;

struct llama_v2_load_tensor_shard {
    std::vector<uint32_t> ne;
    size_t                size;
    ggml_v2_type          type;
    size_t                file_idx;
    size_t                file_off;
};

enum llama_v2_split_type {
    LLAMA_V2_SPLIT_NONE,
    LLAMA_V2_SPLIT_BY_COLUMNS,
    LLAMA_V2_SPLIT_BY_ROWS,
};

struct llama_v2_load_tensor {
    std::vector<llama_v2_load_tensor_shard> shards;
    std::string                             name;

    // derived from the shards by the model loader
    ggml_v2_type          type       = GGML_V2_TYPE_F32;
    llama_v2_split_type   split_type = LLAMA_V2_SPLIT_NONE;
    std::vector<uint32_t> ne;
    size_t                size          = 0;
    struct ggml_v2_tensor * ggml_v2_tensor = nullptr;
    uint8_t *             data           = nullptr;

    explicit llama_v2_load_tensor(const std::string & name_) : name(name_) {}
};

struct llama_v2_load_tensors_map {
    // in order of first appearance in the first file
    std::vector<llama_v2_load_tensor>       tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

struct llama_v2_file_loader {
    llama_v2_file         file;
    llama_v2_file_version file_version;
    llama_v2_hparams      hparams;
    llama_v2_vocab        vocab;

    llama_v2_file_loader(const char * path, size_t file_idx, llama_v2_load_tensors_map & map);

    void read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & map);
};

} // namespace legacy_llama
