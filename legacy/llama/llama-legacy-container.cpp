/*
 * Turns the magic and version at the start of a file into the one enum value that the reader's
 * later format decisions compare against.
 */
#include "llama-legacy-container.h"

namespace legacy_llama {

bool container_file_version(uint32_t magic, uint32_t version, llama_v2_file_version * out) {
    // The version is ignored here, as unversioned files carry none.
    if (magic == k_magic_ggml) {
        *out = LLAMA_V2_FILE_VERSION_GGML;
        return true;
    }
    if (magic == k_magic_ggmf && version == 1) {
        *out = LLAMA_V2_FILE_VERSION_GGMF_V1;
        return true;
    }
    if (magic == k_magic_ggjt) {
        switch (version) {
            case 1: *out = LLAMA_V2_FILE_VERSION_GGJT_V1; return true;
            case 2: *out = LLAMA_V2_FILE_VERSION_GGJT_V2; return true;
            case 3: *out = LLAMA_V2_FILE_VERSION_GGJT_V3; return true;
            // An unknown version, such as 4, falls through to the refusal below.
            default: break;
        }
    }
    return false;
}

} // namespace legacy_llama
