/*
 * Turns the RWKV model file into headers and tensors, and back. Small primitives move one integer
 * or one run of bytes and answer with a bare false, which the header and record functions above
 * them turn into an error code. A record is consumed in stream order, header, key, then data,
 * because the header's key_length and size() tell the later steps how far to go. From the same
 * header a caller can skip the record, load it into its own buffer, or build a tensor in a ggml_v3
 * context.
 */
#include "rwkv-v3-file.h"

#include <string.h>
#include <sys/stat.h>

#include <limits>

#include "rwkv-v3-error.h"

// The position is the file's type number: 7 lands on GGML_V3_TYPE_Q5_0. A new enum member needs
// its entry at the same position here and in the name table, or the types after it shift by one.
const enum ggml_v3_type rwkv_type_to_ggml[lantern_rwkv::TYPE_COUNT + 1] = {
    GGML_V3_TYPE_F32,   GGML_V3_TYPE_F16,   GGML_V3_TYPE_Q4_0,  GGML_V3_TYPE_Q4_1,  GGML_V3_TYPE_COUNT, GGML_V3_TYPE_COUNT,
    GGML_V3_TYPE_COUNT, GGML_V3_TYPE_Q5_0,  GGML_V3_TYPE_Q5_1,  GGML_V3_TYPE_Q8_0,  GGML_V3_TYPE_COUNT,
};

// The spelling is input as well as output: rwkv_type_from_string compares against it, and error
// messages print it.
const char * const rwkv_type_to_string[lantern_rwkv::TYPE_COUNT + 1] = {
    "FP32", "FP16", "Q4_0", "Q4_1", "Q4_1_O", "Q4_2", "Q4_3", "Q5_0", "Q5_1", "Q8_0", "unknown",
};

namespace lantern_rwkv {

// The ggml_v3 slots 4 and 5 are the retired Q4_2 and Q4_3.
const uint32_t rwkv_type_from_ggml[GGML_V3_TYPE_COUNT + 1] = {
    TYPE_FP32,  TYPE_FP16,  TYPE_Q4_0,  TYPE_Q4_1,  TYPE_Q4_2,  TYPE_Q4_3,  TYPE_Q5_0,  TYPE_Q5_1,
    TYPE_Q8_0,  TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT,
    TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT, TYPE_COUNT,
};
// An array of fixed size still compiles with too few entries, and the missing ones become 0, which
// is TYPE_FP32. Stopping the build when the enum grows keeps a new type from being taken for FP32.
static_assert(GGML_V3_TYPE_COUNT == 21, "rwkv_type_from_ggml lists every ggml_v3 type");

namespace {

// Where a user learns which file versions this runtime still reads.
const char * const compatibility_notes = "the notes on file versions in legacy/rwkv/rwkv-file.h";

}  // namespace

// The scan stops before the "unknown" entry, so that word also gives TYPE_COUNT. Removed names
// still match, "Q4_2" giving 5, so a hit does not mean the type can be loaded; rwkv_type_to_ggml
// tells that. The comparison is case-sensitive and name must not be null.
uint32_t rwkv_type_from_string(const char * name) {
    for (uint32_t i = 0; i < TYPE_COUNT; i++) {
        if (strcmp(rwkv_type_to_string[i], name) == 0) {
            return i;
        }
    }
    return TYPE_COUNT;
}

bool rwkv_is_file_version_in_range(uint32_t version) {
    return version >= RWKV_FILE_VERSION_MIN && version <= RWKV_FILE_VERSION_MAX;
}

size_t rwkv_tensor_header::size() const {
    // The range test comes first because the second test uses data_type as an index.
    if (data_type >= TYPE_COUNT || rwkv_type_to_ggml[data_type] == GGML_V3_TYPE_COUNT) {
        return 0;
    }
    // A vector's record carries no height, whatever the field holds in memory.
    const uint32_t rows = dim_count == 1 ? 1 : height;
    const enum ggml_v3_type type = rwkv_type_to_ggml[data_type];
    // Two 32-bit factors can fill 64 bits before the type size is applied, so the product is taken
    // in 128 bits and divided last. An FP16 record of width 1024 and height 4 gives 1024 * 4 * 2 /
    // 1 = 8192 bytes; with dim_count 1 the same fields give 2048.
    const unsigned __int128 bytes = (unsigned __int128) width * rows * ggml_v3_type_size(type) /
                                    (unsigned) ggml_v3_blck_size(type);
    // Saturating instead of wrapping keeps an absurd shape from looking like a small one; the code
    // that seeks past data tests for this value first.
    if (bytes > std::numeric_limits<size_t>::max()) {
        return std::numeric_limits<size_t>::max();
    }
    return (size_t) bytes;
}

// For a packed F32 tensor of 8 x 3 both figures are 96. If its rows lie 64 bytes apart and nb[3]
// is 192, the strided figure wins, so gaps between rows are counted too.
size_t rwkv_nbytes_old(const struct ggml_v3_tensor * tensor) {
    const size_t elements = (size_t) ggml_v3_nelements(tensor) * ggml_v3_type_size(tensor->type) /
                            ggml_v3_blck_size(tensor->type);
    const size_t strided = (size_t) tensor->ne[3] * tensor->nb[3];
    return elements > strided ? elements : strided;
}

bool rwkv_fremaining(FILE * file, uint64_t & out) {
    struct stat st;
    // A pipe has no meaningful st_size, so the answer is "unknown" rather than zero, and out is
    // left alone.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const off_t position = ftello(file);
    if (position < 0) {
        return false;
    }
    // A seek may have gone past the end. At position 120 of a 100-byte file the plain difference
    // is -20, which would turn into a huge unsigned number, so the result is 0 instead.
    out = position >= st.st_size ? 0 : (uint64_t) (st.st_size - position);
    return true;
}

namespace {

// False when the file is known to hold fewer than `length` more bytes.
bool fits_in_file(FILE * file, size_t length) {
    uint64_t remaining;
    // An unknown size passes, which leaves a short pipe to be caught by the result of fread.
    return !rwkv_fremaining(file, remaining) || length <= remaining;
}

}  // namespace

bool rwkv_fread_uint32(FILE * file, uint32_t & out) {
    uint8_t bytes[4];
    if (fread(bytes, sizeof(bytes), 1, file) != 1) {
        return false;
    }
    // Shifting makes the value independent of the host's byte order: the hex bytes 65 00 00 00
    // give 101. The casts come first because a byte promotes to signed int, where a shift by 24
    // could reach the sign bit.
    out = (uint32_t) bytes[0] | (uint32_t) bytes[1] << 8 | (uint32_t) bytes[2] << 16 | (uint32_t) bytes[3] << 24;
    return true;
}

bool rwkv_fread_data(FILE * file, size_t length, void * out) {
    // Reading one item of length bytes makes the result 1 or 0, so a partial read counts as
    // failure. A tensor whose size() is 0 fails here too.
    return length > 0 && fits_in_file(file, length) && fread(out, length, 1, file) == 1;
}

bool rwkv_fread_string(FILE * file, size_t length, std::string & out) {
    // A key_length taken from a file can claim almost 4 GiB, so this check has to precede the
    // allocation below.
    if (length == 0 || !fits_in_file(file, length)) {
        return false;
    }
    out.assign(length, '\0');
    // After a short read out keeps its new length, so its contents count only when this returns
    // true.
    return fread(&out[0], length, 1, file) == 1;
}

bool rwkv_fwrite_uint32(FILE * file, uint32_t value) {
    const uint8_t bytes[4] = { (uint8_t) value, (uint8_t) (value >> 8), (uint8_t) (value >> 16),
                               (uint8_t) (value >> 24) };
    return fwrite(bytes, sizeof(bytes), 1, file) == 1;
}

bool rwkv_fwrite_data(FILE * file, const void * data, size_t length) {
    return length > 0 && fwrite(data, length, 1, file) == 1;
}

bool rwkv_fwrite_string(FILE * file, const std::string & value) {
    return rwkv_fwrite_data(file, value.data(), value.size());
}

bool rwkv_fread_file_header(FILE * file, rwkv_file_header & out, bool verify) {
    rwkv_file_header header;
    RWKV_ENSURE(RWKV_ERROR_FILE_READ, rwkv_fread_uint32(file, header.magic) && rwkv_fread_uint32(file, header.version) &&
                                          rwkv_fread_uint32(file, header.n_vocab) &&
                                          rwkv_fread_uint32(file, header.n_embed) &&
                                          rwkv_fread_uint32(file, header.n_layer) &&
                                          rwkv_fread_uint32(file, header.data_type));
    // Magic is tested before version and type, so a foreign file is reported as such and not as an
    // odd version.
    RWKV_ENSURE(RWKV_ERROR_FILE_MAGIC, header.magic == RWKV_FILE_MAGIC);
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE_VERSION, rwkv_is_file_version_in_range(header.version),
                    "Unsupported file version %d", (int) header.version);
    // This test runs even with verify off, so an accepted header can index the type tables.
    RWKV_ENSURE_MSG(RWKV_ERROR_DATA_TYPE, header.data_type < TYPE_COUNT, "Model data type out of range (%d > %d)",
                    (int) header.data_type, (int) TYPE_COUNT - 1);
    if (verify) {
        const enum ggml_v3_type type = rwkv_type_to_ggml[header.data_type];
        const char * name = rwkv_type_to_string[header.data_type];
        RWKV_ENSURE_MSG(RWKV_ERROR_DATA_TYPE, type != GGML_V3_TYPE_COUNT,
                        "Models in %s format cannot be loaded anymore because the format was removed.\n"
                        "You need to quantize the model into another format or use an older version of this library.\n"
                        "See %s for more info",
                        name, compatibility_notes);
        // FP32 and FP16 pass in versions 100 and 101, while Q5_1 passes in 101 and is refused in
        // 100.
        RWKV_ENSURE_MSG(RWKV_ERROR_DATA_TYPE, !ggml_v3_is_quantized(type) || header.version == RWKV_FILE_VERSION_1,
                        "The quantized model file in %s format was created with an old version of this library and "
                        "can not be loaded anymore.\n"
                        "You need to requantize the model or use an older version of this library.\n"
                        "See %s for more info",
                        name, compatibility_notes);
    }
    // Assigned last, so a refused header leaves the caller's copy as it was.
    out = header;
    return true;
}

bool rwkv_fwrite_file_header(FILE * file, const rwkv_file_header & header) {
    RWKV_ENSURE(RWKV_ERROR_FILE_WRITE, rwkv_fwrite_uint32(file, header.magic) &&
                                           rwkv_fwrite_uint32(file, header.version) &&
                                           rwkv_fwrite_uint32(file, header.n_vocab) &&
                                           rwkv_fwrite_uint32(file, header.n_embed) &&
                                           rwkv_fwrite_uint32(file, header.n_layer) &&
                                           rwkv_fwrite_uint32(file, header.data_type));
    return true;
}

bool rwkv_fread_tensor_header(FILE * file, rwkv_tensor_header & out) {
    rwkv_tensor_header header;
    RWKV_ENSURE(RWKV_ERROR_FILE_READ, rwkv_fread_uint32(file, header.dim_count) &&
                                          rwkv_fread_uint32(file, header.key_length) &&
                                          rwkv_fread_uint32(file, header.data_type) &&
                                          rwkv_fread_uint32(file, header.width));
    header.height = 1;
    // dim_count has to be settled before going on, since it decides whether four more bytes belong
    // to this header.
    RWKV_ENSURE_MSG(RWKV_ERROR_SHAPE, header.dim_count == 1 || header.dim_count == 2,
                    "Tensor has an invalid shape (%d dimensions)", (int) header.dim_count);
    RWKV_ENSURE_MSG(RWKV_ERROR_DATA_TYPE, header.data_type < TYPE_COUNT, "Tensor data type out of range (%d > %d)",
                    (int) header.data_type, (int) TYPE_COUNT - 1);
    RWKV_ENSURE_MSG(RWKV_ERROR_DATA_TYPE, rwkv_type_to_ggml[header.data_type] != GGML_V3_TYPE_COUNT,
                    "Tensor data type (%s) is no longer supported", rwkv_type_to_string[header.data_type]);
    if (header.dim_count == 2) {
        RWKV_ENSURE(RWKV_ERROR_FILE_READ, rwkv_fread_uint32(file, header.height));
    }
    out = header;
    return true;
}

bool rwkv_fwrite_tensor_header(FILE * file, const rwkv_tensor_header & header) {
    // A dim_count of 1 ends the chain before height, which is where the reader stops as well. The
    // reader accepts no dim_count other than 1 and 2.
    RWKV_ENSURE(RWKV_ERROR_FILE_WRITE, rwkv_fwrite_uint32(file, header.dim_count) &&
                                           rwkv_fwrite_uint32(file, header.key_length) &&
                                           rwkv_fwrite_uint32(file, header.data_type) &&
                                           rwkv_fwrite_uint32(file, header.width) &&
                                           (header.dim_count == 1 || rwkv_fwrite_uint32(file, header.height)));
    return true;
}

namespace {

// Seeks `length` bytes forward; false when the offset does not fit a file
// offset or the seek fails.
bool seek_forward(FILE * file, size_t length) {
    // Cast to off_t, a larger length could turn negative and seek backwards.
    if (length > (size_t) std::numeric_limits<off_t>::max()) {
        return false;
    }
    return fseeko(file, (off_t) length, SEEK_CUR) == 0;
}

}  // namespace

bool rwkv_fskip_tensor_data(FILE * file, const rwkv_tensor_header & header) {
    const size_t data = header.size();
    // With a 10-byte key and an FP16 tensor of 4 x 3 this moves 10 + 24 = 34 bytes, which puts the
    // stream on the next record's header.
    return data != std::numeric_limits<size_t>::max() && seek_forward(file, header.key_length + data);
}

bool rwkv_fread_tensor_header_and_skip(FILE * file, rwkv_tensor_header & out) {
    // The inner reader has already chosen its error code, so RWKV_ERROR_NONE adds none here.
    RWKV_ENSURE(RWKV_ERROR_NONE, rwkv_fread_tensor_header(file, out));
    RWKV_ENSURE(RWKV_ERROR_DATA, rwkv_fskip_tensor_data(file, out));
    return true;
}

// The stream must stand at the key, and a non-null buffer must have room for out.header.size()
// bytes.
bool rwkv_fread_tensor_data(FILE * file, rwkv_tensor & out, void * buffer) {
    RWKV_ENSURE(RWKV_ERROR_FILE_READ, rwkv_fread_string(file, out.header.key_length, out.name));
    const size_t size = out.header.size();
    if (buffer != nullptr) {
        RWKV_ENSURE(RWKV_ERROR_FILE_READ, rwkv_fread_data(file, size, buffer));
    } else {
        out.data = nullptr;
        RWKV_ENSURE(RWKV_ERROR_FILE_READ, size != std::numeric_limits<size_t>::max() && seek_forward(file, size));
    }
    return true;
}

bool rwkv_fread_tensor(FILE * file, rwkv_tensor & out, void * buffer) {
    RWKV_ENSURE(RWKV_ERROR_NONE, rwkv_fread_tensor_header(file, out.header));
    RWKV_ENSURE(RWKV_ERROR_NONE, rwkv_fread_tensor_data(file, out, buffer));
    return true;
}

// The reader locates the data by header.key_length, so that field must equal name.size(), and
// tensor.data must hold header.size() bytes. A failure midway leaves a partial record in the file.
bool rwkv_fwrite_tensor(FILE * file, const rwkv_tensor & tensor) {
    RWKV_ENSURE(RWKV_ERROR_NONE, rwkv_fwrite_tensor_header(file, tensor.header));
    RWKV_ENSURE(RWKV_ERROR_FILE_WRITE, rwkv_fwrite_string(file, tensor.name));
    RWKV_ENSURE(RWKV_ERROR_FILE_WRITE, rwkv_fwrite_data(file, tensor.data, tensor.header.size()));
    return true;
}

bool rwkv_fread_ggml_v3_tensor_data(FILE * file, const rwkv_tensor_header & header, struct ggml_v3_context * ctx,
                                    std::string & name, struct ggml_v3_tensor *& out) {
    // The key is read before the type is judged so that the later messages can name the tensor.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE_READ, rwkv_fread_string(file, header.key_length, name),
                    "Failed to read tensor name");
    // Keys are names, which a zero byte would cut short.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE_READ, name.find('\0') == std::string::npos,
                    "Tensor name has a zero byte at %zu", name.find('\0'));

    // The header is a parameter and may not have come through rwkv_fread_tensor_header, so the
    // range is tested again before indexing.
    const enum ggml_v3_type type =
        header.data_type < TYPE_COUNT ? rwkv_type_to_ggml[header.data_type] : GGML_V3_TYPE_COUNT;
    RWKV_ENSURE_MSG(RWKV_ERROR_UNSUPPORTED, type != GGML_V3_TYPE_COUNT, "Unsupported tensor data type %s from %s",
                    rwkv_type_to_string[header.data_type < TYPE_COUNT ? header.data_type : TYPE_COUNT],
                    name.c_str());
    // A row of a block type is whole blocks; the tensor library cannot hold
    // anything else.
    const int block = ggml_v3_blck_size(type);
    // With a block of 32, width 64 is two whole blocks, while width 48 leaves 16 elements over and
    // is refused. A block of 1 accepts any width.
    RWKV_ENSURE_MSG(RWKV_ERROR_DIMENSION, header.width % block == 0, "Tensor %s width %u is not a multiple of %d",
                    name.c_str(), header.width, block);

    // The tensor library stops the process when its pool runs out, so the
    // room is checked first.
    const size_t data = header.size();
    const size_t free = ggml_v3_get_mem_size(ctx) - ggml_v3_used_mem(ctx);
    const size_t needed = ggml_v3_tensor_overhead() + GGML_V3_MEM_ALIGN;
    // free >= needed must come first, since the unsigned subtraction would otherwise wrap.
    // Comparing free - needed with data, rather than adding needed to data, also copes with a
    // saturated size: with free 1000, needed 400 and data 700, the 600 left are too few. A
    // no_alloc context is refused because its tensors get no memory to read into.
    RWKV_ENSURE_MSG(RWKV_ERROR_ALLOC,
                    !ggml_v3_get_no_alloc(ctx) && free >= needed && free - needed >= data,
                    "Failed to allocate tensor");

    struct ggml_v3_tensor * tensor =
        header.dim_count == 1 ? ggml_v3_new_tensor_1d(ctx, type, header.width)
                              : ggml_v3_new_tensor_2d(ctx, type, header.width, header.height);
    RWKV_ENSURE_MSG(RWKV_ERROR_ALLOC, tensor != nullptr, "Failed to allocate tensor");
    ggml_v3_set_name(tensor, name.c_str());

    // A newly created tensor is packed, so this length matches header.size() and the stream ends
    // at the next record.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE_READ, rwkv_fread_data(file, rwkv_nbytes_old(tensor), tensor->data),
                    "Failed to read tensor data from %s", name.c_str());
    // Set only once the data have arrived, so a caller's pointer does not change on failure.
    out = tensor;
    return true;
}

bool rwkv_fread_ggml_v3_tensor(FILE * file, struct ggml_v3_context * ctx, std::string & name,
                               struct ggml_v3_tensor *& out) {
    rwkv_tensor_header header;
    RWKV_ENSURE_MSG(RWKV_ERROR_NONE, rwkv_fread_tensor_header(file, header), "Invalid tensor header");
    return rwkv_fread_ggml_v3_tensor_data(file, header, ctx, name, out);
}

}  // namespace lantern_rwkv
