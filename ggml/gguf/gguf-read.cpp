// The GGUF reader. Every model file enters through it, so every count,
// length, size and offset read from the file is checked against the bytes
// actually left in the file before it is used or allocated.

#include "gguf-impl.h"
#include "ggml-quants.h"

#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace GGML_NS {

namespace {

// Sequential reader over a file of known size.
struct gguf_reader {
    FILE * file;
    uint64_t size; // bytes in the file
    // Grows only through read, which refuses a request larger than the rest of the file, so pos
    // never passes size and remaining() cannot wrap.
    uint64_t pos;  // bytes consumed
    bool v1;       // 32-bit counts and lengths
    const char * fn; // the reporting function

    uint64_t remaining() const { return size - pos; }

    // All or nothing for the caller: false means the field is unusable, and pos moves only after a
    // complete read. The length is compared with the rest of the file first, so a count taken from
    // the file cannot push the read past its end.
    bool read(void * dst, uint64_t n) {
        if (n > remaining()) {
            return false;
        }
        // A request of 0 bytes succeeds without touching dst, which lets an empty array pass its
        // NULL storage here.
        if (n > 0 && fread(dst, 1, n, file) != n) {
            return false;
        }
        pos += n;
        return true;
    }

    // Copies the field's bytes as they lie in the file, with no byte swapping, so the width of T
    // must equal the width of the stored field.
    template <typename T>
    bool read(T * dst) {
        return read(dst, sizeof(*dst));
    }

    // A count or length: u32 in version 1, u64 otherwise.
    bool read_count(uint64_t * n) {
        // Needs v1 to be set already, so the version field has to be read before any count.
        if (v1) {
            uint32_t n32;
            if (!read(&n32)) {
                return false;
            }
            *n = n32;
            return true;
        }
        return read(n);
    }

    // Smallest encoding of a string: its length field alone.
    uint64_t min_str_bytes() const { return v1 ? sizeof(uint32_t) : sizeof(uint64_t); }
};

// The split between the two failures keeps each refusal to one message: READ_FAILED lets
// gguf_init_from_file print its general text, READ_REPORTED makes it clean up silently.
enum read_status {
    READ_OK,
    READ_FAILED,   // short read or unreadable field; the caller reports it
    READ_REPORTED, // refused with its own message
};

// Fills s with an owned copy of the next n bytes. If the read fails after the allocation, the
// buffer stays in s, where the cleanup of the whole context finds it.
read_status read_str_bytes(gguf_reader & r, uint64_t n, struct gguf_str * s) {
    // checked before allocating: the text must be in the file; the one
    // message of this failure names the reader
    if (n > r.remaining()) {
        ggml_message(GGML_MSG_STDERR, "%s: invalid string length (%" PRIu64 ")\n", r.fn, n);
        return READ_REPORTED;
    }
    s->n    = n;
    // The extra zeroed byte is the terminator, so an empty string becomes a valid "" rather than
    // NULL. n + 1 cannot wrap, because n is no larger than the file. The text may itself contain
    // zero bytes, in which case s->n exceeds strlen.
    s->data = (char *) calloc(n + 1, 1);
    if (s->data == NULL) {
        return READ_FAILED;
    }
    return r.read(s->data, n) ? READ_OK : READ_FAILED;
}

// Length field of 64 bits, for every version other than 1.
read_status gguf_fread_str_cur(gguf_reader & r, struct gguf_str * s) {
    uint64_t n;
    if (!r.read(&n)) {
        return READ_FAILED;
    }
    return read_str_bytes(r, n, s);
}

// Length field of 32 bits, widened when it is handed on, so both layouts share the same bounds
// check.
read_status gguf_fread_str_v1(gguf_reader & r, struct gguf_str * s) {
    uint32_t n;
    if (!r.read(&n)) {
        return READ_FAILED;
    }
    return read_str_bytes(r, n, s);
}

// Common signature of the two string readers; gguf_init_from_file picks one after the version is
// known and passes it down to every pair and tensor info.
typedef read_status (*gguf_str_reader)(gguf_reader & r, struct gguf_str * s);

// Reads element type, count, then the packed elements. Storage and count are entered in kv as soon
// as the storage exists, so a failure halfway leaves them reachable for the cleanup.
read_status read_array(gguf_reader & r, gguf_str_reader read_str, struct gguf_kv * kv) {
    uint32_t type;
    uint64_t n;
    if (!r.read(&type) || !r.read_count(&n)) {
        return READ_FAILED;
    }
    // Refusing nested arrays also keeps the division below from dividing by zero, since
    // gguf_type_size gives 0 for ARRAY; STRING, the other type of width 0, uses its length field
    // instead.
    if (type >= GGUF_TYPE_COUNT || type == GGUF_TYPE_ARRAY) {
        return READ_FAILED;
    }
    kv->value.arr.type = (enum gguf_type) type;

    // every element takes at least this many bytes of the file; the count
    // must also fit the int interface of the getters
    const uint64_t elem_bytes = type == GGUF_TYPE_STRING ? r.min_str_bytes()
                                                         : gguf_type_size((enum gguf_type) type);
    // Dividing the remaining bytes avoids the overflow that multiplying n could cause. With 100
    // bytes left, a FLOAT32 array may hold at most 100 / 4 = 25 elements, and a string array with
    // 8-byte lengths at most 100 / 8 = 12.
    if (n > INT_MAX || n > r.remaining() / elem_bytes) {
        ggml_message(GGML_MSG_STDERR, "%s: array size is too large (%" PRIu64 ")\n", r.fn, n);
        return READ_REPORTED;
    }

    if (type == GGUF_TYPE_STRING) {
        struct gguf_str * strs = (struct gguf_str *) gguf_calloc(n, sizeof(struct gguf_str));
        if (strs == NULL && n > 0) {
            return READ_FAILED;
        }
        // Set before the loop: if string j fails, the strings before it are already owned by the
        // pair and are released with it.
        kv->value.arr.data = strs;
        kv->value.arr.n    = n;
        for (uint64_t j = 0; j < n; ++j) {
            const read_status st = read_str(r, &strs[j]);
            if (st != READ_OK) {
                return st;
            }
        }
        return READ_OK;
    }

    void * data = gguf_calloc(n, elem_bytes);
    if (data == NULL && n > 0) {
        return READ_FAILED;
    }
    kv->value.arr.data = data;
    kv->value.arr.n    = n;
    // The product cannot overflow, because n was limited to remaining() / elem_bytes. Elements are
    // copied raw, so a BOOL array keeps its bytes as stored, unlike a single BOOL, which is
    // normalized in read_kv.
    return r.read(data, n * elem_bytes) ? READ_OK : READ_FAILED;
}

read_status read_kv(gguf_reader & r, gguf_str_reader read_str, struct gguf_kv * kv) {
    read_status st = read_str(r, &kv->key);
    if (st != READ_OK) {
        return st;
    }

    uint32_t type;
    // The range is tested on the raw integer, before the cast makes it an enum value that the
    // switch and the type tables rely on.
    if (!r.read(&type) || type >= GGUF_TYPE_COUNT) {
        return READ_FAILED;
    }
    // Stored before the value is read, because releasing a partly read pair depends on the type to
    // know which union member owns memory.
    kv->type = (enum gguf_type) type;

    switch (kv->type) {
        case GGUF_TYPE_UINT8:   return r.read(&kv->value.uint8)   ? READ_OK : READ_FAILED;
        case GGUF_TYPE_INT8:    return r.read(&kv->value.int8)    ? READ_OK : READ_FAILED;
        case GGUF_TYPE_UINT16:  return r.read(&kv->value.uint16)  ? READ_OK : READ_FAILED;
        case GGUF_TYPE_INT16:   return r.read(&kv->value.int16)   ? READ_OK : READ_FAILED;
        case GGUF_TYPE_UINT32:  return r.read(&kv->value.uint32)  ? READ_OK : READ_FAILED;
        case GGUF_TYPE_INT32:   return r.read(&kv->value.int32)   ? READ_OK : READ_FAILED;
        case GGUF_TYPE_FLOAT32: return r.read(&kv->value.float32) ? READ_OK : READ_FAILED;
        case GGUF_TYPE_UINT64:  return r.read(&kv->value.uint64)  ? READ_OK : READ_FAILED;
        case GGUF_TYPE_INT64:   return r.read(&kv->value.int64)   ? READ_OK : READ_FAILED;
        case GGUF_TYPE_FLOAT64: return r.read(&kv->value.float64) ? READ_OK : READ_FAILED;
        case GGUF_TYPE_BOOL: {
            // kept as a byte on disk; any non-zero byte is true
            uint8_t b;
            if (!r.read(&b)) {
                return READ_FAILED;
            }
            kv->value.bool_ = b != 0;
            return READ_OK;
        }
        case GGUF_TYPE_STRING:  return read_str(r, &kv->value.str);
        case GGUF_TYPE_ARRAY:   return read_array(r, read_str, kv);
        case GGUF_TYPE_COUNT:   break;
    }
    // Not reached by a type from the file, since the range check above already refused
    // GGUF_TYPE_COUNT.
    return READ_FAILED;
}

// Reads name, dimensions, type and offset in file order. On success each of the four dimensions is
// at least 1 and their product fits int64_t, which tensor_info_nbytes depends on; the byte size is
// left for that later step.
read_status read_tensor_info(gguf_reader & r, gguf_str_reader read_str, struct gguf_tensor_info * info) {
    // Dimensions the file does not list count as 1, so later code can multiply all four whatever
    // n_dims is.
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        info->ne[j] = 1;
    }

    const read_status st = read_str(r, &info->name);
    if (st != READ_OK) {
        return st;
    }
    // The upper bound must hold before the loop below indexes ne. An n_dims of 0 is accepted and
    // describes a single element.
    if (!r.read(&info->n_dims) || info->n_dims > GGML_MAX_DIMS) {
        return READ_FAILED;
    }
    for (uint32_t j = 0; j < info->n_dims; ++j) {
        // A zero dimension is refused here because the overflow test further down divides by the
        // dimensions.
        if (!r.read_count(&info->ne[j]) || info->ne[j] == 0) {
            return READ_FAILED;
        }
    }
    uint32_t type;
    if (!r.read(&type) || !r.read(&info->offset)) {
        return READ_FAILED;
    }
    // the retired slots pass here and are refused by their block size of 0
    if (type >= GGML_TYPE_COUNT) {
        return READ_FAILED;
    }
    info->type = (enum ggml_type) type;
#if GGML_GEN_GGUF_REFUSES_LATTICE
    if (is_lattice_iquant(info->type)) {
        fprintf(stderr, "%s: tensor '%s' has type %s, whose lattice tables are not in this build\n", r.fn,
                info->name.data, ggml_type_name(info->type));
        return READ_REPORTED;
    }
#endif

    // the element count stays below 2^63
    const uint64_t ne0 = info->ne[0], ne1 = info->ne[1], ne2 = info->ne[2], ne3 = info->ne[3];
    // The order of the terms matters: each product on the right was shown not to wrap by the term
    // before it. For example, ne0 = 2^32 and ne1 = 2^31 would give 2^63 elements; INT64_MAX / 2^31
    // is 2^32 - 1, which is <= ne0, so the tensor is refused.
    if (INT64_MAX / ne1 <= ne0 || INT64_MAX / ne2 <= ne0 * ne1 || INT64_MAX / ne3 <= ne0 * ne1 * ne2) {
        return READ_FAILED;
    }
    return READ_OK;
}

// Byte size of a tensor's data, or false (with a message) when its shape does
// not fit its type.
bool tensor_info_nbytes(const gguf_reader & r, const struct gguf_tensor_info * info, size_t * nbytes) {
    // The product and the cast are exact only because read_tensor_info has already bounded the
    // element count.
    const int64_t ne   = (int64_t) (info->ne[0] * info->ne[1] * info->ne[2] * info->ne[3]);
    const int     blck = ggml_blck_size(info->type);

    // The test for 0 comes first, since it guards the modulo; this is also where the retired types
    // are turned away.
    if (blck == 0 || ne % blck != 0) {
        ggml_message(GGML_MSG_STDERR,
                     "%s: tensor '%s' of type %d (%s) number of elements (%" PRId64 ") is not a multiple of block size (%d)\n",
                     r.fn, info->name.data, (int) info->type, ggml_type_name(info->type), ne, blck);
        return false;
    }
    // quantized data is stored row by row, in whole blocks
    if (info->ne[0] % blck != 0) {
        ggml_message(GGML_MSG_STDERR,
                     "%s: tensor '%s' of type %d (%s) row length (%" PRIu64 ") is not a multiple of block size (%d)\n",
                     r.fn, info->name.data, (int) info->type, ggml_type_name(info->type), info->ne[0], blck);
        return false;
    }
    // Whole blocks times bytes per block. With 32 elements in an 18-byte block, 64 elements give 2
    // blocks and 36 bytes. The builtin also reports a result that does not fit size_t.
    if (__builtin_mul_overflow((uint64_t) (ne / blck), (uint64_t) ggml_type_size(info->type), nbytes)) {
        ggml_message(GGML_MSG_STDERR, "%s: tensor '%s' of type %d (%s) with %" PRId64 " elements is too large\n",
                     r.fn, info->name.data, (int) info->type, ggml_type_name(info->type), ne);
        return false;
    }
    return true;
}

// Rounds x up to a multiple of alignment, 33 with alignment 32 giving 64. Returns false, leaving
// out unset, when adding alignment - 1 would wrap; alignment must be non-zero.
bool pad_checked(uint64_t x, uint64_t alignment, uint64_t * out) {
    if (x > UINT64_MAX - (alignment - 1)) {
        return false;
    }
    *out = GGML_PAD(x, alignment);
    return true;
}

// Only a regular file has a size that the bounds checks can be measured against, so pipes and
// devices are refused.
bool file_size_of(FILE * file, uint64_t * size) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return false;
    }
    *size = (uint64_t) st.st_size;
    return true;
}

// Minimum bytes of one pair (key length, type, one value byte) and of one
// tensor info (name length, n_dims, type, offset).
uint64_t min_kv_bytes(bool v1) {
    // 13 bytes with 64-bit lengths, 9 in version 1. The header check divides by this to limit n_kv
    // before its array is allocated.
    return (v1 ? sizeof(uint32_t) : sizeof(uint64_t)) + sizeof(uint32_t) + 1;
}

uint64_t min_info_bytes(bool v1) {
    // 24 bytes with 64-bit lengths, 20 in version 1. Dimensions are left out because n_dims may be
    // 0.
    return (v1 ? sizeof(uint32_t) : sizeof(uint64_t)) + sizeof(uint32_t) + sizeof(uint32_t) + sizeof(uint64_t);
}

} // namespace

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// Parses and checks all metadata, then, if params.ctx is given, builds a tensor context as well.
// Any failure returns NULL with everything released, and *params.ctx is written only on success.
// Loaded data belongs to that tensor context, so ctx->data is valid only while it lives.
struct gguf_context * gguf_init_from_file(const char * fname, struct gguf_init_params params) {
    FILE * file = ggml_fopen(fname, "rb");
    if (file == NULL) {
        return NULL;
    }

    gguf_reader r = { file, 0, 0, false, __func__ };
    if (!file_size_of(file, &r.size)) {
        ggml_message(GGML_MSG_STDERR, "%s: '%s' is not a regular file\n", __func__, fname);
        fclose(file);
        return NULL;
    }

    {
        // a file shorter than the magic shows what it has
        char magic[4] = { 0, 0, 0, 0 };
        const uint64_t n = r.size < sizeof(magic) ? r.size : sizeof(magic);
        // The read comes before the length test so that the bytes of a too short file still reach
        // the message.
        const bool ok = r.read(magic, n) && n == sizeof(magic);
        if (!ok || memcmp(magic, GGUF_MAGIC, sizeof(magic)) != 0) {
            ggml_message(GGML_MSG_STDERR, "%s: invalid magic characters '%c%c%c%c'\n", __func__, magic[0], magic[1],
                         magic[2], magic[3]);
            fclose(file);
            return NULL;
        }
    }

    // Zeroed memory matters: fail may hand the context to gguf_free before any array has been
    // attached.
    struct gguf_context * ctx = (struct gguf_context *) calloc(1, sizeof(struct gguf_context));
    if (ctx == NULL) {
        fclose(file);
        return NULL;
    }
    memcpy(ctx->magic, GGUF_MAGIC, sizeof(ctx->magic));
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;

    // counts are kept at 0 until their arrays exist, so that gguf_free only
    // walks what was allocated
    const char * const fn = __func__;
    // Single exit for errors once ctx exists. msg is used as a format string with fn as its only
    // argument, so it must hold exactly one %s; NULL means the message was already printed. fn is
    // captured because __func__ inside the lambda would name the lambda.
    auto fail = [&](const char * msg) -> struct gguf_context * {
        if (msg != NULL) {
            ggml_message(GGML_MSG_STDERR, msg, fn);
        }
        fclose(file);
        gguf_free(ctx);
        return NULL;
    };

    uint64_t n_tensors = 0;
    uint64_t n_kv      = 0;
    {
        bool ok = r.read(&ctx->version);
        // Must precede the counts, whose width depends on it. If the version could not be read, ok
        // is false and no count is attempted.
        r.v1 = ctx->version == 1;
        if (ok) {
            ok = r.read_count(&n_tensors) && r.read_count(&n_kv);
        }
        if (ctx->version == 1) {
            ggml_message(GGML_MSG_STDERR, "%s: GGUFv1 is deprecated. please update if possible.\n", __func__);
        }
        // the counts must fit the int getters and the bytes left in the file
        if (!ok || n_tensors > INT_MAX || n_kv > INT_MAX || n_kv > r.remaining() / min_kv_bytes(r.v1) ||
            n_tensors > r.remaining() / min_info_bytes(r.v1)) {
            return fail("%s: failed to read header\n");
        }
    }

    const gguf_str_reader read_str = r.v1 ? gguf_fread_str_v1 : gguf_fread_str_cur;

    // key-value pairs
    {
        ctx->kv = (struct gguf_kv *) gguf_calloc(n_kv, sizeof(struct gguf_kv));
        if (ctx->kv == NULL && n_kv > 0) {
            return fail("%s: failed to read key-value pairs\n");
        }
        ctx->n_kv = n_kv;
        for (uint64_t i = 0; i < n_kv; ++i) {
            const read_status st = read_kv(r, read_str, &ctx->kv[i]);
            if (st == READ_REPORTED) {
                return fail(NULL);
            }
            if (st != READ_OK) {
                return fail("%s: failed to read key-value pairs\n");
            }
        }
    }

    // tensor infos
    {
        // Checked again because the pairs have used up bytes since the header. Ten tensors need at
        // least 240 bytes: they pass with 1000 left after the header, but not if the pairs leave
        // only 200.
        if (n_tensors > r.remaining() / min_info_bytes(r.v1)) {
            return fail("%s: failed to read tensor info\n");
        }
        ctx->infos = (struct gguf_tensor_info *) gguf_calloc(n_tensors, sizeof(struct gguf_tensor_info));
        if (ctx->infos == NULL && n_tensors > 0) {
            return fail("%s: failed to read tensor info\n");
        }
        ctx->n_tensors = n_tensors;
        for (uint64_t i = 0; i < n_tensors; ++i) {
            const read_status st = read_tensor_info(r, read_str, &ctx->infos[i]);
            if (st == READ_REPORTED) {
                return fail(NULL);
            }
            if (st != READ_OK) {
                return fail("%s: failed to read tensor info\n");
            }
        }
    }

    {
        const int key_id = gguf_find_key(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
        if (key_id >= 0) {
            // The value is a union, so the type has to be confirmed before uint32 is read from it.
            if (ctx->kv[key_id].type != GGUF_TYPE_UINT32) {
                ggml_message(GGML_MSG_STDERR, "%s: key '%s' has type %s, expected %s\n", __func__,
                             GGUF_KEY_GENERAL_ALIGNMENT, gguf_type_name(ctx->kv[key_id].type),
                             gguf_type_name(GGUF_TYPE_UINT32));
                return fail(NULL);
            }
            const uint32_t alignment = ctx->kv[key_id].value.uint32;
            // GGML_PAD rounds with a bit mask, which works only for a power of two, and the offset
            // check below takes a remainder by this value, which 0 would break.
            if (!gguf_alignment_valid(alignment)) {
                ggml_message(GGML_MSG_STDERR, "%s: alignment %u is not a power of two\n", __func__, alignment);
                return fail(NULL);
            }
            ctx->alignment = alignment;
        }
    }

    // the data section starts at the next multiple of the alignment; it may
    // lie past the end of a file without tensors
    ctx->offset = GGML_PAD(r.pos, ctx->alignment);

    // sizes of the tensors and of the data section
    {
        // Sum of the padded tensor sizes: with alignment 32, tensors of 36 and 64 bytes take 64 +
        // 64 = 128.
        uint64_t size = 0;
        for (uint64_t i = 0; i < n_tensors; ++i) {
            struct gguf_tensor_info * info = &ctx->infos[i];
            if (!tensor_info_nbytes(r, info, &info->size)) {
                return fail(NULL);
            }
            uint64_t padded;
            if (!pad_checked(info->size, ctx->alignment, &padded) || __builtin_add_overflow(size, padded, &size)) {
                ggml_message(GGML_MSG_STDERR, "%s: the size of the data section overflows\n", __func__);
                return fail(NULL);
            }
        }
        ctx->size = size;

        // A second pass, since the offsets can only be judged once the size of the whole section
        // is known.
        for (uint64_t i = 0; i < n_tensors; ++i) {
            const struct gguf_tensor_info * info = &ctx->infos[i];
            uint64_t end;
            if (__builtin_add_overflow(info->offset, (uint64_t) info->size, &end) || end > ctx->size) {
                ggml_message(GGML_MSG_STDERR,
                             "%s: tensor '%s' (offset %" PRIu64 ", %zu bytes) lies outside the data section (%zu bytes)\n",
                             __func__, info->name.data, info->offset, info->size, ctx->size);
                return fail(NULL);
            }
            // Comparing ctx->offset with the file size first keeps the subtraction from wrapping.
            // This check also applies when the caller asked for metadata only.
            if (ctx->offset > r.size || end > r.size - ctx->offset) {
                ggml_message(GGML_MSG_STDERR,
                             "%s: tensor '%s' (offset %" PRIu64 ", %zu bytes) lies beyond the end of the file\n",
                             __func__, info->name.data, info->offset, info->size);
                return fail(NULL);
            }
            // the data of every tensor starts on the file's alignment, which
            // the kernels' block and vector loads rely on
            if (info->offset % ctx->alignment != 0) {
                ggml_message(GGML_MSG_STDERR,
                             "%s: tensor '%s' (offset %" PRIu64 ") is not aligned to the alignment of the file (%zu)\n",
                             __func__, info->name.data, info->offset, ctx->alignment);
                return fail(NULL);
            }
        }
    }

    // Metadata only: the caller gets names, shapes and offsets, and ctx->data stays NULL.
    if (params.ctx == NULL) {
        fclose(file);
        return ctx;
    }

    struct ggml_context * ctx_data = NULL;
    // Replaces fail once ctx_data exists, so that the tensor context is released too.
    auto fail_data = [&](const char * msg) -> struct gguf_context * {
        ggml_free(ctx_data);
        return fail(msg);
    };

    const size_t overhead = ggml_tensor_overhead();
    if (params.no_alloc) {
        const struct ggml_init_params pdata = {
            /*.mem_size   =*/ n_tensors * overhead,
            /*.mem_buffer =*/ NULL,
            /*.no_alloc   =*/ true,
        };
        ctx_data = ggml_init(pdata);
        if (ctx_data == NULL) {
            return fail("%s: failed to create the tensor context\n");
        }
    } else {
        // the whole data section must be in the file before anything is
        // allocated for it
        if (ctx->size > 0 && (ctx->offset > r.size || ctx->size > r.size - ctx->offset)) {
            return fail("%s: failed to read tensor data\n");
        }
        const struct ggml_init_params pdata = {
            /*.mem_size   =*/ ctx->size + (n_tensors + 1) * overhead,
            /*.mem_buffer =*/ NULL,
            /*.no_alloc   =*/ false,
        };
        ctx_data = ggml_init(pdata);
        if (ctx_data == NULL) {
            return fail("%s: failed to create the tensor context\n");
        }

        // One I8 tensor, a byte per element, holds the whole section; this is the extra tensor in
        // the (n_tensors + 1) above. The named tensors below point into it.
        struct ggml_tensor * data = ggml_new_tensor_1d(ctx_data, GGML_TYPE_I8, (int64_t) ctx->size);
        if (data == NULL) {
            return fail_data("%s: failed to read the tensor data\n");
        }
        // The seek skips the padding between the last tensor info and the data section. An empty
        // section needs neither seek nor read.
        if (ctx->size > 0 &&
            (fseeko(file, (off_t) ctx->offset, SEEK_SET) != 0 || fread(data->data, 1, ctx->size, file) != ctx->size)) {
            return fail_data("%s: failed to read tensor data\n");
        }
        ctx->data = data->data;
    }

    // Creates the named tensors as headers without storage of their own; the pool has no room for
    // a second copy of the data.
    ggml_set_no_alloc(ctx_data, true);
    for (uint64_t i = 0; i < n_tensors; ++i) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        const int64_t ne[GGML_MAX_DIMS] = {
            (int64_t) info->ne[0], (int64_t) info->ne[1], (int64_t) info->ne[2], (int64_t) info->ne[3],
        };
        struct ggml_tensor * cur = ggml_new_tensor(ctx_data, info->type, GGML_MAX_DIMS, ne);
        if (cur == NULL) {
            // fail_data frees the memory ctx->data points into before gguf_free sees ctx, so the
            // pointer is cleared first.
            ctx->data = NULL;
            return fail_data("%s: failed to read the tensor data\n");
        }
        ggml_set_name(cur, info->name.data);
        // With no_alloc no data was loaded, and the tensors keep only type, shape and name.
        if (ctx->data != NULL) {
            cur->data = (char *) ctx->data + info->offset;
        }
    }
    // Gives the context back with the allocation mode the caller asked for, since it was forced on
    // for the loop.
    ggml_set_no_alloc(ctx_data, params.no_alloc);

    fclose(file);
    *params.ctx = ctx_data;
    return ctx;
}

} // extern "C"
