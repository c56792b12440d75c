#pragma once

// Context state images: the writers an image goes through (a caller buffer
// or a file), the bounded reader every image is parsed with, and the entries
// the buffer and file forms share.

#include "llama-context.h"
#include "llama-mmap.h"

#include <cstring>
#include <stdexcept>

namespace LLAMA_NS {

// Where an image is written.
struct llama_data_context {
    virtual void write(const void * src, size_t size) = 0;
    virtual size_t get_size_written() = 0;
    virtual ~llama_data_context() = default;

    template <typename T> void write_value(const T & value) { write(&value, sizeof(value)); }
};

// Into a caller buffer the size functions measured; running past it means
// the measure is wrong.
struct llama_data_buffer_context : llama_data_context {
    uint8_t * ptr;
    size_t capacity;
    size_t size_written = 0;

    llama_data_buffer_context(uint8_t * p, size_t capacity) : ptr(p), capacity(capacity) {}

    void write(const void * src, size_t size) override {
        GGML_ASSERT(size <= capacity - size_written && "state image larger than its measured size");
        if (size > 0) {
            memcpy(ptr, src, size);
        }
        ptr += size;
        size_written += size;
    }
    size_t get_size_written() override { return size_written; }
};

// Into an open file; a short write raises "write error: %s".
struct llama_data_file_context : llama_data_context {
    llama_file * file;
    size_t size_written = 0;

    explicit llama_data_file_context(llama_file * f) : file(f) {}

    void write(const void * src, size_t size) override {
        file->write_raw(src, size);
        size_written += size;
    }
    size_t get_size_written() override { return size_written; }
};

// The fields of an image of known length; reading past its end raises.
struct llama_data_reader {
    const uint8_t * data;
    size_t size;
    size_t pos = 0;

    llama_data_reader(const uint8_t * d, size_t n) : data(d), size(n) {}

    size_t remaining() const { return size - pos; }

    // n bytes at the cursor, which moves past them
    const uint8_t * take(size_t n, const char * what) {
        if (n > remaining()) {
            throw std::runtime_error(llama_format_string("image ends inside %s (%zu bytes needed, %zu left)", what, n,
                                                         remaining()));
        }
        const uint8_t * p = data + pos;
        pos += n;
        return p;
    }

    // count items of item_size bytes
    const uint8_t * take_items(uint64_t count, size_t item_size, const char * what) {
        if (item_size != 0 && count > remaining() / item_size) {
            throw std::runtime_error(llama_format_string("image ends inside %s (%llu items of %zu bytes, %zu left)",
                                                         what, (unsigned long long) count, item_size, remaining()));
        }
        return take((size_t) count * item_size, what);
    }

    template <typename T> T read(const char * what) {
        T value;
        memcpy(&value, take(sizeof(value), what), sizeof(value));
        return value;
    }
};

// Runs the cache work still pending (a position shift whose keys are not
// rotated yet), so that an image holds the cache as the next decode sees it;
// raises std::runtime_error when that work cannot be done.
void llama_state_settle_cache(llama_context & ctx);

// The whole-context image.
size_t llama_state_get_size_internal(const llama_context & ctx);
void llama_state_get_data_internal(llama_context & ctx, llama_data_context & out);
// Parses and checks the whole image first, then applies it; raises when it
// is refused, with the context unchanged. With exact, the image must end at
// size.
size_t llama_state_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size, bool exact);

// The sequence image; 0 for a recurrent cache or a negative id.
size_t llama_state_seq_get_size_internal(const llama_context & ctx, llama_seq_id seq_id);
// The largest image a sequence of this context can have.
size_t llama_state_seq_max_size(const llama_context & ctx);
void llama_state_seq_get_data_internal(llama_context & ctx, llama_data_context & out, llama_seq_id seq_id);
// 0 after a message when refused, with the cache unchanged.
size_t llama_state_seq_set_data_internal(llama_context & ctx, const uint8_t * src, size_t size,
                                         llama_seq_id dest_seq_id, bool exact);

} // namespace LLAMA_NS
