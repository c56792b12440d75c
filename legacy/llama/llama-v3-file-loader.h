#pragma once

// The third-generation container reader: one file, one record per tensor
// (a repeated name leaves the earlier record in the table, reachable only by
// position). Every failure raises std::runtime_error.

#include "ggml-v3.h"
#include "llama-legacy-container.h"
#include "llama-legacy-vocab.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace legacy_llama {

using llama_v3_file = legacy_file;

// The notice of the file versions whose quantized blocks the third
// generation no longer reads (it starts with a newline, as printed).
extern const char * const llama_v3_old_format_notice;

struct llama_v3_load_tensor {
    std::string           name;
    ggml_v3_type          type;
    std::vector<uint32_t> ne;
    size_t                file_off;
    size_t                size;
    struct ggml_v3_tensor * ggml_v3_tensor = nullptr;
    uint8_t *             data           = nullptr;
};

struct llama_v3_load_tensors_map {
    std::vector<llama_v3_load_tensor>       tensors;
    std::unordered_map<std::string, size_t> name_to_idx;
};

struct llama_v3_file_loader {
    llama_v3_file         file;
    llama_v2_file_version file_version;
    llama_v3_hparams      hparams;
    llama_v3_vocab        vocab;

    llama_v3_file_loader(const char * path, llama_v3_load_tensors_map & map);

    void read_tensor_metadata(llama_v3_load_tensors_map & map) const;
};

} // namespace legacy_llama
