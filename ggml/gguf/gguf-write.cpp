// Editing GGUF contexts and writing them out, always in the version 3
// layout.

#include "gguf-impl.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

namespace GGML_NS {

namespace {

// Turns a GGUF context into bytes and lets callers change its key/value pairs and tensor infos
// first. The public setters build a value that owns copies of its input and hand it to set_value,
// which replaces or appends the pair. A change to the alignment pair goes on to refresh_alignment
// and from there to the tensor offsets. Writing to a file checks the infos with writable, then
// gguf_serialize fills a gguf_buf that is written in one go. The metadata functions run the same
// serialiser without that check, so measured and written sizes come from one piece of code.
char * copy_text(const char * text, size_t n) {
    // The extra byte holds the terminator and also keeps the request above zero for an empty text,
    // which gguf_realloc could otherwise treat as a failed allocation.
    char * copy = (char *) gguf_realloc(NULL, n + 1, 1);
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// The length leaves out the terminator, while the copy carries one, so the text serves both
// length-based writing and strcmp lookups. The caller owns the copy.
struct gguf_str make_str(const char * text) {
    const size_t n = strlen(text);
    return { n, copy_text(text, n) };
}

bool is_alignment_key(const char * key) {
    return strcmp(key, GGUF_KEY_GENERAL_ALIGNMENT) == 0;
}

// Offsets of the tensors from index `from` on, in info order, each padded
// to the alignment.
void recompute_offsets(struct gguf_context * ctx, uint64_t from) {
    // Each offset is derived from the one before it, so the entry at from - 1 must already be
    // right. With alignment 32 and sizes 10, 40 and 8 the offsets become 0, 32 and 96.
    for (uint64_t i = from; i < ctx->n_tensors; ++i) {
        const struct gguf_tensor_info * prev = i > 0 ? &ctx->infos[i - 1] : NULL;
        ctx->infos[i].offset = prev != NULL ? prev->offset + GGML_PAD(prev->size, ctx->alignment) : 0;
    }
}

// The layout follows "general.alignment": a file whose pair says one
// alignment and whose data is padded to another could not be read back.
void refresh_alignment(struct gguf_context * ctx) {
    // The default stands when the pair is absent, which is also how the layout returns to it after
    // gguf_remove_key drops the pair.
    size_t alignment = GGUF_DEFAULT_ALIGNMENT;
    const int key_id = gguf_find_key(ctx, GGUF_KEY_GENERAL_ALIGNMENT);
    if (key_id >= 0) {
        // Only a u32 value is accepted for this key. Setting it through another setter, such as
        // gguf_set_val_u64, stores the value and then stops here.
        GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT32);
        GGML_ASSERT(gguf_alignment_valid(ctx->kv[key_id].value.uint32));
        alignment = ctx->kv[key_id].value.uint32;
    }
    // A new alignment changes the padding after every tensor, so offsets are rebuilt from the
    // first one. An equal alignment leaves them alone.
    if (alignment != ctx->alignment) {
        ctx->alignment = alignment;
        recompute_offsets(ctx, 0);
    }
}

// Stores a value under a key: a present key keeps its place and its old
// value is released after the new one is stored (the new one may have been
// copied from it); an absent key is appended.
void set_value(struct gguf_context * ctx, const char * key, enum gguf_type type, const union gguf_value & value) {
    // the key text may be part of the value released below
    const bool alignment = is_alignment_key(key);
    const int key_id = gguf_find_key(ctx, key);
    if (key_id >= 0) {
        struct gguf_kv * kv = &ctx->kv[key_id];
        const enum gguf_type old_type  = kv->type;
        // This shallow copy keeps the old pointers reachable for the release below, after the pair
        // has been overwritten.
        union gguf_value     old_value = kv->value;
        kv->type  = type;
        kv->value = value;
        gguf_value_release(old_type, &old_value);
    } else {
        // Growing the array may move it, so pointers to pairs taken before this call must not be
        // used afterwards. Key texts are separate allocations and stay where they are.
        ctx->kv = (struct gguf_kv *) gguf_realloc(ctx->kv, ctx->n_kv + 1, sizeof(struct gguf_kv));
        struct gguf_kv * kv = &ctx->kv[ctx->n_kv];
        // The key is copied, so the caller keeps its own text. The value is not copied: the
        // context takes over whatever heap data it points to.
        kv->key   = make_str(key);
        kv->type  = type;
        kv->value = value;
        ctx->n_kv++;
    }
    // This has to follow the store, because refresh_alignment looks the pair up again in the
    // context.
    if (alignment) {
        refresh_alignment(ctx);
    }
}

// Puts a plain value into the union by its bytes. The type tag is not checked against T, so the
// caller must pass a matching pair.
template <typename T>
void set_scalar(struct gguf_context * ctx, const char * key, enum gguf_type type, T val) {
    static_assert(sizeof(T) <= sizeof(uint64_t), "scalar value");
    union gguf_value value;
    // Clearing first gives the bytes beyond a narrow value a defined content: a u8 fills one byte
    // and the rest stay zero.
    memset(&value, 0, sizeof(value));
    memcpy(&value, &val, sizeof(val));
    set_value(ctx, key, type, value);
}

// The output image of the serialiser. With data NULL nothing is stored and
// only offset advances, which measures the output.
struct gguf_buf {
    // NULL selects measuring, and the buffer stays in that mode because reserve only reallocates
    // existing storage. Whoever made the buffer frees it.
    void * data;
    size_t size;
    // Number of bytes written so far, which is also the position of the next write. It counts in
    // both modes.
    size_t offset;

    void reserve(size_t n) {
        // Guards the sums below against wrapping, which would make a huge request look as if it
        // fitted.
        GGML_ASSERT(n <= SIZE_MAX - offset);
        if (offset + n <= size) {
            return;
        }
        // Growing by half beyond the need keeps reallocations few over many small writes. With
        // size 16384, offset 16000 and n 1000, the need is 17000 and the new size 25500.
        size = (size_t) (1.5 * (double) (offset + n));
        if (data != NULL) {
            data = gguf_realloc(data, size, 1);
        }
    }

    void write(const void * src, size_t n) {
        reserve(n);
        // An empty array has NULL as its data, so a zero length must not reach memcpy.
        if (data != NULL && n > 0) {
            memcpy((char *) data + offset, src, n);
        }
        offset += n;
    }

    void write_zeros(size_t n) {
        reserve(n);
        if (data != NULL && n > 0) {
            memset((char *) data + offset, 0, n);
        }
        offset += n;
    }

    // Writes the object's raw bytes, so the width in the output is that of the argument's type.
    // Callers cast enums and constants to uint32_t to fix the field at four bytes.
    template <typename T>
    void write(const T & val) {
        write(&val, sizeof(val));
    }

    // Being a non-template overload, this wins over the template for strings, which would
    // otherwise write the struct with its pointer. The output is the length followed by the
    // characters, without the terminator.
    void write(const struct gguf_str & s) {
        write(s.n);
        write(s.data, s.n);
    }
};

gguf_buf buf_init(size_t size) {
    // Size 0 gives the measuring buffer, which owns nothing. Another size allocates storage that
    // the caller must free.
    return { size == 0 ? NULL : gguf_realloc(NULL, size, 1), size, 0 };
}

void gguf_serialize(const struct gguf_context * ctx, gguf_buf * buf, bool only_meta) {
    // the layout written is that of version 3 whatever the context was read
    // from: a version 1 number over it would describe 32-bit fields
    buf->write(ctx->magic, sizeof(ctx->magic));
    buf->write((uint32_t) GGUF_VERSION);
    // The counts precede the entries they describe, so a reader knows how many pairs and infos
    // follow.
    buf->write(ctx->n_tensors);
    buf->write(ctx->n_kv);

    for (uint64_t i = 0; i < ctx->n_kv; ++i) {
        const struct gguf_kv * kv = &ctx->kv[i];

        buf->write(kv->key);
        buf->write((uint32_t) kv->type);

        switch (kv->type) {
            case GGUF_TYPE_UINT8:
            case GGUF_TYPE_INT8:
            case GGUF_TYPE_UINT16:
            case GGUF_TYPE_INT16:
            case GGUF_TYPE_UINT32:
            case GGUF_TYPE_INT32:
            case GGUF_TYPE_FLOAT32:
            case GGUF_TYPE_UINT64:
            case GGUF_TYPE_INT64:
            case GGUF_TYPE_FLOAT64:
            case GGUF_TYPE_BOOL:
                // The members of a union share its starting address, so the first gguf_type_size
                // bytes are the value whichever scalar is stored.
                buf->write(&kv->value, gguf_type_size(kv->type));
                break;
            case GGUF_TYPE_STRING:
                buf->write(kv->value.str);
                break;
            case GGUF_TYPE_ARRAY: {
                const enum gguf_type etype = kv->value.arr.type;
                // An array carries its element type and count before the elements, since the
                // pair's own type only says that it is an array.
                buf->write((uint32_t) etype);
                buf->write(kv->value.arr.n);
                if (etype == GGUF_TYPE_STRING) {
                    const struct gguf_str * strs = (const struct gguf_str *) kv->value.arr.data;
                    // String elements are records with pointers, so they are written one at a
                    // time. Packed elements go out in a single block below.
                    for (uint64_t j = 0; j < kv->value.arr.n; ++j) {
                        buf->write(strs[j]);
                    }
                } else if (etype < GGUF_TYPE_COUNT && etype != GGUF_TYPE_ARRAY) {
                    buf->write(kv->value.arr.data, kv->value.arr.n * gguf_type_size(etype));
                } else {
                    GGML_ASSERT(false && "invalid type");
                }
                break;
            }
            case GGUF_TYPE_COUNT:
                GGML_ASSERT(false && "invalid type");
        }
    }

    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        buf->write(info->name);
        buf->write(info->n_dims);
        // Only the dimensions in use are written. The remaining entries of ne are left out of the
        // output.
        for (uint32_t j = 0; j < info->n_dims; ++j) {
            buf->write(info->ne[j]);
        }
        buf->write((uint32_t) info->type);
        // Offsets are relative to the start of the data section and not to the file, so the
        // metadata's length does not affect them.
        buf->write(info->offset);
    }

    // The data section must start on an aligned position. With alignment 32 and 100 bytes written,
    // 28 zeros bring it to 128. The padding belongs to the metadata, so gguf_get_meta_size
    // includes it.
    buf->write_zeros(GGML_PAD(buf->offset, ctx->alignment) - buf->offset);

    if (only_meta) {
        return;
    }

    size_t offset = 0;
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        // The running position must match the offset already written in the info, or a reader
        // would look for the tensor in the wrong place.
        GGML_ASSERT(offset == info->offset);
        const size_t padded = GGML_PAD(info->size, ctx->alignment);
        buf->write(info->data, info->size);
        // The last tensor is padded too, so the data section's length is a multiple of the
        // alignment.
        buf->write_zeros(padded - info->size);
        offset += padded;
    }
}

// A context is written only when its infos agree with their data: each
// tensor's size fits its type and shape, offsets follow the layout rule,
// and (unless only the metadata is written) its data was set.
bool writable(const struct gguf_context * ctx, bool only_meta, const char * fn) {
    // Tracks where the next tensor must begin, by the same rule as recompute_offsets and
    // gguf_add_tensor.
    uint64_t offset = 0;
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        const struct gguf_tensor_info * info = &ctx->infos[i];
        const int blck = ggml_blck_size(info->type);
        uint64_t ne = 1;
        // The test of blck comes first so that the remainder is never taken by zero. A row must
        // consist of whole blocks.
        bool ok = blck > 0 && info->ne[0] % blck == 0;
        for (int j = 0; j < GGML_MAX_DIMS && ok; ++j) {
            // Dimensions may come from outside, so a product that does not fit 64 bits makes the
            // tensor unwritable and ends the loop.
            ok = !__builtin_mul_overflow(ne, info->ne[j], &ne);
        }
        uint64_t nbytes = 0;
        // Bytes are counted per block. For a type with 32 elements in 18 bytes, a 64 by 2 tensor
        // has 128 elements, 4 blocks and 72 bytes.
        ok = ok && !__builtin_mul_overflow(ne / blck, (uint64_t) ggml_type_size(info->type), &nbytes);
        // This is what catches a type changed by gguf_set_tensor_type without data of the new
        // size.
        if (!ok || nbytes != info->size) {
            ggml_message(GGML_MSG_STDERR, "%s: tensor '%s' has %zu bytes, which do not match its type %s and shape\n",
                         fn, info->name.data, info->size, ggml_type_name(info->type));
            return false;
        }
        if (!only_meta && info->data == NULL) {
            ggml_message(GGML_MSG_STDERR, "%s: tensor '%s' has no data\n", fn, info->name.data);
            return false;
        }
        if (info->offset != offset) {
            ggml_message(GGML_MSG_STDERR, "%s: tensor '%s' is at offset %" PRIu64 ", expected %" PRIu64 "\n", fn,
                         info->name.data, info->offset, offset);
            return false;
        }
        offset += GGML_PAD(info->size, ctx->alignment);
    }
    return true;
}

// For edits that make no sense without the tensor: an unknown name stops the program, where
// gguf_find_tensor would return -1.
int find_tensor_or_die(const struct gguf_context * ctx, const char * name) {
    const int idx = gguf_find_tensor(ctx, name);
    if (idx < 0) {
        GGML_ASSERT(false && "tensor not found");
    }
    return idx;
}

} // namespace

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// The typed setters below each fix one C type and its tag together, so the unchecked pair given to
// set_scalar matches. They replace a present value even if it had another type.
void gguf_set_val_u8(struct gguf_context * ctx, const char * key, uint8_t val) {
    set_scalar(ctx, key, GGUF_TYPE_UINT8, val);
}

void gguf_set_val_i8(struct gguf_context * ctx, const char * key, int8_t val) {
    set_scalar(ctx, key, GGUF_TYPE_INT8, val);
}

void gguf_set_val_u16(struct gguf_context * ctx, const char * key, uint16_t val) {
    set_scalar(ctx, key, GGUF_TYPE_UINT16, val);
}

void gguf_set_val_i16(struct gguf_context * ctx, const char * key, int16_t val) {
    set_scalar(ctx, key, GGUF_TYPE_INT16, val);
}

// This is the setter to use for "general.alignment". The value must be a power of two, and setting
// it moves the tensor offsets.
void gguf_set_val_u32(struct gguf_context * ctx, const char * key, uint32_t val) {
    set_scalar(ctx, key, GGUF_TYPE_UINT32, val);
}

void gguf_set_val_i32(struct gguf_context * ctx, const char * key, int32_t val) {
    set_scalar(ctx, key, GGUF_TYPE_INT32, val);
}

void gguf_set_val_f32(struct gguf_context * ctx, const char * key, float val) {
    set_scalar(ctx, key, GGUF_TYPE_FLOAT32, val);
}

void gguf_set_val_u64(struct gguf_context * ctx, const char * key, uint64_t val) {
    set_scalar(ctx, key, GGUF_TYPE_UINT64, val);
}

void gguf_set_val_i64(struct gguf_context * ctx, const char * key, int64_t val) {
    set_scalar(ctx, key, GGUF_TYPE_INT64, val);
}

void gguf_set_val_f64(struct gguf_context * ctx, const char * key, double val) {
    set_scalar(ctx, key, GGUF_TYPE_FLOAT64, val);
}

void gguf_set_val_bool(struct gguf_context * ctx, const char * key, bool val) {
    set_scalar(ctx, key, GGUF_TYPE_BOOL, val);
}

void gguf_set_val_str(struct gguf_context * ctx, const char * key, const char * val) {
    union gguf_value value;
    memset(&value, 0, sizeof(value));
    // The text is copied before set_value runs, so val may be the string currently stored under
    // this key.
    value.str = make_str(val);
    set_value(ctx, key, GGUF_TYPE_STRING, value);
}

// Stores a copy of n packed elements, so the caller's buffer can be reused after the call. An
// existing value under the key is replaced, whatever its type.
void gguf_set_arr_data(struct gguf_context * ctx, const char * key, enum gguf_type type, const void * data, int n) {
    GGML_ASSERT(0 <= type && type < GGUF_TYPE_COUNT);
    // string and nested arrays have no packed element form
    GGML_ASSERT(type != GGUF_TYPE_STRING && type != GGUF_TYPE_ARRAY);
    GGML_ASSERT(n >= 0);

    const size_t nbytes = (size_t) n * gguf_type_size(type);

    union gguf_value value;
    memset(&value, 0, sizeof(value));
    value.arr.type = type;
    value.arr.n    = (uint64_t) n;
    value.arr.data = NULL;
    // An empty array keeps a NULL pointer and a count of 0. It allocates nothing, and data is not
    // read.
    if (nbytes > 0) {
        value.arr.data = gguf_realloc(NULL, nbytes, 1);
        memcpy(value.arr.data, data, nbytes);
    }
    set_value(ctx, key, GGUF_TYPE_ARRAY, value);
}

void gguf_set_arr_str(struct gguf_context * ctx, const char * key, const char ** data, int n) {
    GGML_ASSERT(n >= 0);

    union gguf_value value;
    memset(&value, 0, sizeof(value));
    value.arr.type = GGUF_TYPE_STRING;
    value.arr.n    = (uint64_t) n;
    value.arr.data = NULL;
    if (n > 0) {
        struct gguf_str * strs = (struct gguf_str *) gguf_realloc(NULL, (size_t) n, sizeof(struct gguf_str));
        for (int i = 0; i < n; ++i) {
            // Each text gets its own allocation besides the record list. gguf_value_release frees
            // both, going by the string element type set above.
            strs[i] = make_str(data[i]);
        }
        value.arr.data = strs;
    }
    set_value(ctx, key, GGUF_TYPE_ARRAY, value);
}

// A key repeated in src is copied once, with its first value: the one every
// getter of src reports (a later "general.alignment" could otherwise replace
// the one the file was laid out by).
void gguf_set_kv(struct gguf_context * ctx, const struct gguf_context * src) {
    for (uint64_t i = 0; i < src->n_kv; ++i) {
        const struct gguf_kv * kv  = &src->kv[i];
        const char *           key = kv->key.data;

        // The lookup returns the first index holding a key. If pairs 1 and 3 share one, it gives 1
        // for both, so pair 3 is skipped.
        if ((uint64_t) gguf_find_key(src, key) != i) {
            continue;
        }

        // Copying goes through the public setters, so ctx gets its own storage, keys it already
        // has are replaced, and its alignment follows a copied alignment pair. Keys missing from
        // src stay untouched.
        switch (kv->type) {
            case GGUF_TYPE_UINT8:   gguf_set_val_u8  (ctx, key, kv->value.uint8);    break;
            case GGUF_TYPE_INT8:    gguf_set_val_i8  (ctx, key, kv->value.int8);     break;
            case GGUF_TYPE_UINT16:  gguf_set_val_u16 (ctx, key, kv->value.uint16);   break;
            case GGUF_TYPE_INT16:   gguf_set_val_i16 (ctx, key, kv->value.int16);    break;
            case GGUF_TYPE_UINT32:  gguf_set_val_u32 (ctx, key, kv->value.uint32);   break;
            case GGUF_TYPE_INT32:   gguf_set_val_i32 (ctx, key, kv->value.int32);    break;
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32 (ctx, key, kv->value.float32);  break;
            case GGUF_TYPE_UINT64:  gguf_set_val_u64 (ctx, key, kv->value.uint64);   break;
            case GGUF_TYPE_INT64:   gguf_set_val_i64 (ctx, key, kv->value.int64);    break;
            case GGUF_TYPE_FLOAT64: gguf_set_val_f64 (ctx, key, kv->value.float64);  break;
            case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, key, kv->value.bool_);    break;
            case GGUF_TYPE_STRING:  gguf_set_val_str (ctx, key, kv->value.str.data); break;
            case GGUF_TYPE_ARRAY: {
                const uint64_t n = kv->value.arr.n;
                if (kv->value.arr.type == GGUF_TYPE_STRING) {
                    const struct gguf_str * strs = (const struct gguf_str *) kv->value.arr.data;
                    // A temporary list of borrowed texts in the form gguf_set_arr_str takes. At
                    // least one slot is requested because a zero-size reallocation may return NULL
                    // and stop the program.
                    const char ** texts = (const char **) gguf_realloc(NULL, n > 0 ? n : 1, sizeof(char *));
                    for (uint64_t j = 0; j < n; ++j) {
                        texts[j] = strs[j].data;
                    }
                    gguf_set_arr_str(ctx, key, texts, (int) n);
                    // Only the list is freed. The texts still belong to src.
                    free(texts);
                } else if (kv->value.arr.type == GGUF_TYPE_ARRAY) {
                    GGML_ASSERT(false && "nested arrays not supported");
                } else {
                    gguf_set_arr_data(ctx, key, kv->value.arr.type, kv->value.arr.data, (int) n);
                }
                break;
            }
            case GGUF_TYPE_COUNT:
                GGML_ASSERT(false && "invalid type");
        }
    }
}

// Removes the first pair with this key and keeps the order of the others. Indices of later pairs
// drop by one, so ids obtained earlier must be looked up again.
void gguf_remove_key(struct gguf_context * ctx, const char * key) {
    const int key_id = gguf_find_key(ctx, key);
    if (key_id < 0) {
        return;
    }

    // the key may be the stored one, released below
    const bool alignment = is_alignment_key(key);

    gguf_kv_release(&ctx->kv[key_id]);
    // Closes the gap by moving the records bytewise, and their pointers move with them. With 5
    // pairs and key_id 1, 3 records move down.
    memmove(&ctx->kv[key_id], &ctx->kv[key_id + 1], (ctx->n_kv - key_id - 1) * sizeof(struct gguf_kv));
    ctx->n_kv--;
    // The last removal frees the array directly, since shrinking it to zero bytes through
    // gguf_realloc could count as a failure.
    if (ctx->n_kv == 0) {
        free(ctx->kv);
        ctx->kv = NULL;
    } else {
        ctx->kv = (struct gguf_kv *) gguf_realloc(ctx->kv, ctx->n_kv, sizeof(struct gguf_kv));
    }

    // The pair must be gone before this runs, so that the lookup no longer finds the removed
    // value.
    if (alignment) {
        refresh_alignment(ctx);
    }
}

// Appends an info for the tensor. The name is copied but the data is only pointed to, so it must
// stay valid until the context has been written.
void gguf_add_tensor(struct gguf_context * ctx, const struct ggml_tensor * tensor) {
    ctx->infos = (struct gguf_tensor_info *) gguf_realloc(ctx->infos, ctx->n_tensors + 1,
                                                          sizeof(struct gguf_tensor_info));
    struct gguf_tensor_info * info = &ctx->infos[ctx->n_tensors];
    memset(info, 0, sizeof(*info));

    info->name   = make_str(tensor->name);
    info->n_dims = (uint32_t) ggml_n_dims(tensor);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        // Unused dimensions are set to 1, which leaves the element product in writable unchanged.
        info->ne[j] = (uint32_t) j < info->n_dims ? (uint64_t) tensor->ne[j] : 1;
    }
    info->type = tensor->type;
    info->data = tensor->data;
    info->size = ggml_nbytes(tensor);

    // The first tensor keeps the offset 0 from the memset. A later one starts after its
    // predecessor's padded size: offset 32 and size 40 with alignment 32 give 96.
    if (ctx->n_tensors > 0) {
        const struct gguf_tensor_info * prev = &ctx->infos[ctx->n_tensors - 1];
        info->offset = prev->offset + GGML_PAD(prev->size, ctx->alignment);
    }

    ctx->n_tensors++;
}

// Changes the type alone. Size and offsets stay as they were, so writing is refused until
// gguf_set_tensor_data supplies the size that fits the new type.
void gguf_set_tensor_type(struct gguf_context * ctx, const char * name, enum ggml_type type) {
    GGML_ASSERT(0 <= type && type < GGML_TYPE_COUNT);
    const int idx = find_tensor_or_die(ctx, name);
    ctx->infos[idx].type = type;
}

// Points the tensor at new data without copying it, so the buffer must outlive the writing. The
// size is checked against type and shape only when the file is written.
void gguf_set_tensor_data(struct gguf_context * ctx, const char * name, const void * data, size_t size) {
    const int idx = find_tensor_or_die(ctx, name);
    ctx->infos[idx].data = data;
    ctx->infos[idx].size = size;
    // A tensor's own offset depends only on those before it, so the rebuild starts with the next
    // one. For the last tensor the loop does nothing.
    recompute_offsets(ctx, (uint64_t) idx + 1);
}

bool gguf_write_to_file(const struct gguf_context * ctx, const char * fname, bool only_meta) {
    // The check precedes the open because mode "wb" empties an existing file, which a refused
    // context should leave intact.
    if (!writable(ctx, only_meta, __func__)) {
        return false;
    }

    FILE * file = ggml_fopen(fname, "wb");
    if (file == NULL) {
        ggml_message(GGML_MSG_STDERR, "%s: failed to open '%s' for writing\n", __func__, fname);
        return false;
    }

    gguf_buf buf = buf_init(16 * 1024);
    // The whole image, tensor data included unless only_meta is set, is built in memory before the
    // first byte reaches the file.
    gguf_serialize(ctx, &buf, only_meta);

    bool ok = fwrite(buf.data, 1, buf.offset, file) == buf.offset;
    // Closing flushes buffered bytes and can fail itself, so its result counts. It stands first in
    // the condition so that the file is closed even after a short write.
    ok = fclose(file) == 0 && ok;
    free(buf.data);

    if (!ok) {
        ggml_message(GGML_MSG_STDERR, "%s: failed to write '%s'\n", __func__, fname);
    }
    return ok;
}

size_t gguf_get_meta_size(const struct gguf_context * ctx) {
    // A measuring buffer allocates nothing, so there is nothing to free here.
    gguf_buf buf = buf_init(0);
    gguf_serialize(ctx, &buf, true);
    return buf.offset;
}

// The destination must hold at least gguf_get_meta_size bytes for the same unchanged context,
// because the length is not passed in.
void gguf_get_meta_data(const struct gguf_context * ctx, void * data) {
    gguf_buf buf = buf_init(16 * 1024);
    gguf_serialize(ctx, &buf, true);
    memcpy(data, buf.data, buf.offset);
    free(buf.data);
}

} // extern "C"
