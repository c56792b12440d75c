#pragma once

// The RWKV model file: a 24-byte header, then tensor records back to back
// until the end of the file, every integer a little-endian u32 and nothing
// aligned. A record is dim_count, key_length, data_type, width, height (only
// when dim_count is 2), the key's raw bytes, then the tensor's bytes in the
// tensor library's block layout.
//
// File versions: 100 holds FP32 or FP16 models; 101 also quantized ones in
// the current block layouts (Q4_0, Q4_1, Q5_0, Q5_1, Q8_0). Quantized models
// in a version-100 file use older block layouts and can no longer be read,
// nor can Q4_1_O, Q4_2 and Q4_3 models: quantize the FP32 or FP16 model
// again.
//
// The readers report into the thread's error state (rwkv-error.h) with
// codes only; the caller that owns the step adds the category. Every length
// read from a file is checked against the bytes the file still holds before
// anything is allocated or read.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "ggml-v3.h"
#include "rwkv.h"

namespace lantern_rwkv {

constexpr uint32_t RWKV_FILE_MAGIC = 0x67676d66;
constexpr uint32_t RWKV_FILE_VERSION_0 = 100;
constexpr uint32_t RWKV_FILE_VERSION_1 = 101;
constexpr uint32_t RWKV_FILE_VERSION_MIN = RWKV_FILE_VERSION_0;
constexpr uint32_t RWKV_FILE_VERSION_MAX = RWKV_FILE_VERSION_1;

// RWKV type numbers as the file holds them; the removed ones stay reserved.
enum rwkv_type : uint32_t {
    TYPE_FP32,
    TYPE_FP16,
    TYPE_Q4_0,
    TYPE_Q4_1,
    TYPE_Q4_1_O,  // removed
    TYPE_Q4_2,    // removed
    TYPE_Q4_3,    // removed
    TYPE_Q5_0,
    TYPE_Q5_1,
    TYPE_Q8_0,
    TYPE_COUNT,
};

}  // namespace lantern_rwkv

// Indexed by rwkv_type, TYPE_COUNT included: the ggml_v3 type
// (GGML_V3_TYPE_COUNT for the removed types and for TYPE_COUNT) and the name.
// Exported by these names, so they live outside the runtime's namespace.
extern RWKV_API const enum ggml_v3_type rwkv_type_to_ggml[lantern_rwkv::TYPE_COUNT + 1];
extern RWKV_API const char * const rwkv_type_to_string[lantern_rwkv::TYPE_COUNT + 1];

namespace lantern_rwkv {

using ::rwkv_type_to_ggml;
using ::rwkv_type_to_string;

// Indexed by ggml_v3 type: the RWKV number (TYPE_COUNT where there is none).
extern const uint32_t rwkv_type_from_ggml[GGML_V3_TYPE_COUNT + 1];

// The type whose name is exactly `name`; TYPE_COUNT when none is.
uint32_t rwkv_type_from_string(const char * name);

bool rwkv_is_file_version_in_range(uint32_t version);

struct rwkv_file_header {
    uint32_t magic;
    uint32_t version;
    uint32_t n_vocab;
    uint32_t n_embed;
    uint32_t n_layer;
    uint32_t data_type;
};

struct rwkv_tensor_header {
    uint32_t dim_count;
    uint32_t key_length;
    uint32_t data_type;
    uint32_t width;
    uint32_t height;

    // Bytes of the tensor's data: width x height (1 for dim_count 1) x type
    // size / block size, truncated; SIZE_MAX when that does not fit, 0 for a type without a
    // tensor-library counterpart.
    size_t size() const;
};

// A whole record as writers see it; `data` is not owned.
struct rwkv_tensor {
    rwkv_tensor_header header;
    std::string name;
    uint8_t * data;
};

// Element count x type size / block size or ne[3] x nb[3], whichever is
// larger.
size_t rwkv_nbytes_old(const struct ggml_v3_tensor * tensor);

// Bytes between the stream's position and the end of its file; false for a
// stream whose size cannot be known.
bool rwkv_fremaining(FILE * file, uint64_t & out);

// Exactly one item each, true only when all of it moved (a zero-length item
// never does). They set no error and print nothing; the reads refuse a
// length beyond the rest of the file before touching memory.
bool rwkv_fread_uint32(FILE * file, uint32_t & out);
bool rwkv_fread_data(FILE * file, size_t length, void * out);
bool rwkv_fread_string(FILE * file, size_t length, std::string & out);
bool rwkv_fwrite_uint32(FILE * file, uint32_t value);
bool rwkv_fwrite_data(FILE * file, const void * data, size_t length);
bool rwkv_fwrite_string(FILE * file, const std::string & value);

// `verify` also refuses the removed model types and a quantized model type
// in a version-100 file.
bool rwkv_fread_file_header(FILE * file, rwkv_file_header & out, bool verify = true);
bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header);

// Reads 16 bytes, then the height of a 2-D record (a 1-D one gets height 1).
bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & out);
// Writes 16 bytes for dim_count 1, 20 otherwise.
bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header);

// Right after a tensor header: seeks past the key and the data. Seeking
// beyond the end of the file is not a failure; the shortfall shows when the
// data are read.
bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header);
bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & out);

// Right after the header was read into out.header: reads the key and, with a
// buffer, the data into it (the caller points out.data at it); without one,
// sets out.data to null and skips the data.
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & out, void * buffer);
bool rwkv_fread_tensor(FILE * file, rwkv_tensor & out, void * buffer);
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor);

// Right after a tensor header: reads the key into `name`, creates the
// tensor in `ctx` (which must have room for it and its data), names it and
// reads its data. A tensor created before its data read failed stays in ctx.
bool rwkv_fread_ggml_v3_tensor_data(FILE * file, const rwkv_tensor_header & header, struct ggml_v3_context * ctx,
                                    std::string & name, struct ggml_v3_tensor *& out);
bool rwkv_fread_ggml_v3_tensor(FILE * file, struct ggml_v3_context * ctx, std::string & name,
                               struct ggml_v3_tensor *& out);

}  // namespace lantern_rwkv
