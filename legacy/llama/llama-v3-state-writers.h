#pragma once

// The byte sinks the third generation serialises a context's state through:
// the caller's memory or an open session file.

#include "llama-v3-file-loader.h"
#include "llama-v3.h"

#include <cstddef>
#include <cstdint>

namespace legacy_llama {

struct llama_v3_data_context {
    virtual void   write(const void * src, size_t size) = 0;
    virtual size_t get_size_written()                   = 0;
    virtual ~llama_v3_data_context()                    = default;
};

// Writes into memory the caller sized with the state-size function; it
// does not know the buffer's capacity.
struct llama_v3_data_buffer_context : llama_v3_data_context {
    uint8_t * ptr;
    size_t    size_written = 0;

    explicit llama_v3_data_buffer_context(uint8_t * p) : ptr(p) {}

    void   write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Appends to a file its owner keeps open and positioned; a short write
// raises "write error: %s" and is not counted.
struct llama_v3_data_file_context : llama_v3_data_context {
    llama_v3_file * file;
    size_t          size_written = 0;

    explicit llama_v3_data_file_context(llama_v3_file * f) : file(f) {}

    void   write(const void * src, size_t size) override;
    size_t get_size_written() override { return size_written; }
};

// Writes the context's state blob through the sink; the bytes written.
size_t llama_v3_copy_state_data_internal(llama_v3_context * ctx, llama_v3_data_context * data_ctx);

} // namespace legacy_llama
