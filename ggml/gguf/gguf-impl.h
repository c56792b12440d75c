#pragma once

// In-memory records of a GGUF container, shared by the reader, the getters
// and the writer. The file layout they mirror: header (magic, version,
// tensor count, pair count), the key-value pairs, the tensor infos, zero
// padding to the alignment, then the data section.

#include "ggml-impl.h"

#include <stdint.h>

#define GGUF_MAGIC "GGUF"
#define GGUF_VERSION 3
#define GGUF_DEFAULT_ALIGNMENT 32
#define GGUF_KEY_GENERAL_ALIGNMENT "general.alignment"

struct gguf_str {
    uint64_t n;  // bytes, without the terminator
    char * data; // owned, zero-terminated
};

union gguf_value {
    uint8_t  uint8;
    int8_t   int8;
    uint16_t uint16;
    int16_t  int16;
    uint32_t uint32;
    int32_t  int32;
    float    float32;
    uint64_t uint64;
    int64_t  int64;
    double   float64;
    bool     bool_;

    struct gguf_str str;

    struct {
        enum gguf_type type; // element type, never ARRAY
        uint64_t n;
        void * data; // packed elements, or n gguf_str for STRING
    } arr;
};

struct gguf_kv {
    struct gguf_str key;

    enum gguf_type   type;
    union gguf_value value;
};

struct gguf_tensor_info {
    struct gguf_str name;

    uint32_t n_dims;
    uint64_t ne[GGML_MAX_DIMS]; // 1 beyond n_dims

    enum ggml_type type;

    uint64_t offset; // relative to the data section

    // writer only: caller-owned bytes of the tensor and their count
    const void * data;
    size_t size;
};

struct gguf_context {
    char magic[4];
    uint32_t version;

    uint64_t n_tensors;
    uint64_t n_kv;

    struct gguf_kv * kv;
    struct gguf_tensor_info * infos;

    size_t alignment;
    size_t offset; // file offset of the data section
    size_t size;   // bytes of the data section

    void * data; // the data section when loaded, owned by the tensor context
};

namespace GGML_NS {

// Byte width of a fixed-size value type; 0 for STRING, ARRAY and numbers at
// or above GGUF_TYPE_COUNT.
size_t gguf_type_size(enum gguf_type type);

// Storage whose size comes from a file: a request of 0 bytes warns and
// yields NULL; a failure (or an overflowing size) yields NULL as well, and the
// reader refuses the file.
void * gguf_calloc(size_t n, size_t size);

// Storage grown by editing: exhaustion ends the process.
void * gguf_realloc(void * ptr, size_t n, size_t size);

// A usable alignment is a non-zero power of two.
bool gguf_alignment_valid(uint64_t alignment);

// Releases the key and the value storage of one pair.
void gguf_kv_release(struct gguf_kv * kv);

// Releases the value storage only (string text, array elements).
void gguf_value_release(enum gguf_type type, union gguf_value * value);

} // namespace GGML_NS
