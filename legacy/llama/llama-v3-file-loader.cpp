#include "llama-v3-file-loader.h"

#include "llama-v3-log.h"

#include "ggml-v3-weight-types.h"

#include <stdexcept>

namespace legacy_llama {
namespace {

struct v3_container {
    static constexpr generation gen            = generation::v3;
    static constexpr bool       gpt4all_compat = false;

    [[noreturn]] static void fail(const std::string & text) { throw std::runtime_error(text); }

    static bool type_accepted(uint32_t type, llama_v2_file_version) {
        return type == GGML_V3_TYPE_F32 || type == GGML_V3_TYPE_F16 ||
               (type < GGML_V3_TYPE_COUNT && ggml_v3::is_weight_block_type((enum ggml_v3_type) type));
    }
    // The blocks are sized the v3 way: quantized tensors of files older than
    // "ggjt" v2, and Q4_0, Q4_1 and Q8_0 ones older than "ggjt" v3, hold
    // other blocks and would be misread, so they are refused with the old
    // format's notice. F32 and F16 tensors of every version read alike.
    static const char * layout_fault(uint32_t type, llama_v2_file_version ver) {
        const bool quantized = type != GGML_V3_TYPE_F32 && type != GGML_V3_TYPE_F16;
        const bool changed   = type == GGML_V3_TYPE_Q4_0 || type == GGML_V3_TYPE_Q4_1 || type == GGML_V3_TYPE_Q8_0;
        if ((ver <= LLAMA_V2_FILE_VERSION_GGJT_V1 && quantized) || (ver <= LLAMA_V2_FILE_VERSION_GGJT_V2 && changed)) {
            return llama_v3_old_format_notice + 1;
        }
        return nullptr;
    }
    static int blck_size(uint32_t type) { return ggml_v3_blck_size((ggml_v3_type) type); }
    // every block type is multiplied with 8-bit blocks of its own length
    static int row_multiple(uint32_t type) { return blck_size(type); }
    static size_t type_size(uint32_t type) { return ggml_v3_type_size((ggml_v3_type) type); }
};

} // namespace

const char * const llama_v3_old_format_notice =
    "\nthis format is no longer supported (see the project notes on file formats)";

llama_v3_file_loader::llama_v3_file_loader(const char * path, llama_v3_load_tensors_map & map)
    : file(path, "rb", generation::v3) {
    llama_v3_log_info("llama: loading model from %s\n", path);
    file_version               = read_container_version<v3_container>(file);
    assign_container_hparams(hparams, read_container_hparams<v3_container>(file));
    hparams.n_head_kv = hparams.n_head;
    read_container_vocab<v3_container>(file, file_version, hparams.n_vocab, &vocab);
    read_tensor_metadata(map);
}

void llama_v3_file_loader::read_tensor_metadata(llama_v3_load_tensors_map & map) const {
    container_record rec;
    while (read_container_record<v3_container>(file, file_version, &rec)) {
        llama_v3_load_tensor tensor;
        tensor.name     = rec.name;
        tensor.type     = (ggml_v3_type) rec.type;
        tensor.ne       = rec.ne;
        tensor.file_off = rec.file_off;
        tensor.size     = rec.size;
        map.name_to_idx[rec.name] = map.tensors.size();
        map.tensors.push_back(std::move(tensor));
    }
}

} // namespace legacy_llama
