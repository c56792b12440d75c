#include "llama-v2-file-loader.h"

#include "llama-legacy-util.h"

#include <cstdio>

namespace legacy_llama {
namespace {

struct v2_container {
    static constexpr generation gen            = generation::v2;
    static constexpr bool       gpt4all_compat = true;

    [[noreturn]] static void fail(std::string text) { throw text; }

    static bool type_accepted(uint32_t type, llama_v2_file_version ver) {
        switch (type) {
            case GGML_V2_TYPE_F32:
            case GGML_V2_TYPE_F16:
            case GGML_V2_TYPE_Q4_0:
            case GGML_V2_TYPE_Q4_1:
            case GGML_V2_TYPE_Q5_0:
            case GGML_V2_TYPE_Q5_1:
            case GGML_V2_TYPE_Q8_0:
                return true;
            case GGML_V2_TYPE_Q4_2:
            case GGML_V2_TYPE_Q4_3:
                // these blocks exist in the legacy nibble layout only, which
                // "ggjt" v2 files left behind
                return ver < LLAMA_V2_FILE_VERSION_GGJT_V2;
            default:
                return false;
        }
    }
    // the second generation reads every layout it accepts
    static const char * layout_fault(uint32_t, llama_v2_file_version) { return nullptr; }
    static int blck_size(uint32_t type) { return ggml_v2_blck_size((ggml_v2_type) type); }
    // the 16-value blocks of Q4_2 and Q4_3 are multiplied with 8-bit blocks
    // of 32 values
    static int row_multiple(uint32_t type) {
        return type == GGML_V2_TYPE_Q4_2 || type == GGML_V2_TYPE_Q4_3 ? 32 : blck_size(type);
    }
    static size_t type_size(uint32_t type) { return ggml_v2_type_size((ggml_v2_type) type); }
};

} // namespace

llama_v2_file_loader::llama_v2_file_loader(const char * path, size_t file_idx, llama_v2_load_tensors_map & map)
    : file(path, "rb", generation::v2) {
    fprintf(stderr, "llama: loading model from %s\n", path);
    file_version               = read_container_version<v2_container>(file);
    assign_container_hparams(hparams, read_container_hparams<v2_container>(file));
    read_container_vocab<v2_container>(file, file_version, hparams.n_vocab, &vocab);
    read_tensor_metadata(file_idx, map);
}

void llama_v2_file_loader::read_tensor_metadata(size_t file_idx, llama_v2_load_tensors_map & map) {
    container_record rec;
    while (read_container_record<v2_container>(file, file_version, &rec)) {
        auto it = map.name_to_idx.find(rec.name);
        size_t idx;
        if (it == map.name_to_idx.end()) {
            idx = map.tensors.size();
            map.tensors.emplace_back(rec.name);
            map.name_to_idx.emplace(rec.name, idx);
        } else {
            idx = it->second;
            // a name shards a tensor only across part files: repeated in one
            // file it would join two records into a tensor the file never held
            if (map.tensors[idx].shards.back().file_idx == file_idx) {
                throw llama_util_format("llama: tensor '%s' appears twice in one file", rec.name.c_str());
            }
        }
        map.tensors[idx].shards.push_back({ rec.ne, rec.size, (ggml_v2_type) rec.type, file_idx, rec.file_off });
    }
}

} // namespace legacy_llama
