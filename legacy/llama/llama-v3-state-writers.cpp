/*
 * Each write appends its bytes to memory or a file, then adds their number to the sink's running
 * total.
 */
#include "llama-v3-state-writers.h"

#include <cstring>

namespace legacy_llama {

void llama_v3_data_buffer_context::write(const void * src, size_t size) {
    if (size > 0) {
        memcpy(ptr, src, size);
    }
    ptr += size;
    size_written += size;
}

void llama_v3_data_file_context::write(const void * src, size_t size) {
    file->write_raw(src, size);
    size_written += size;
}

} // namespace legacy_llama
