// GGUF contexts: creation, release, type names and the read interface
// (getters) shared by every loader.

#include "gguf-impl.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace GGML_NS {

// Holds the storage rules and the read access for GGUF contexts. A context owns its pair array,
// its info array and the texts and arrays they point to, and the release functions here undo what
// the setters and loaders allocate. Callers find a pair or tensor by name, get an index, and pass
// it to a getter that asserts the index range and, for values, the stored type. Returned pointers
// refer to the context's own storage, so they last only until that entry is changed or the context
// freed. In this table, 0 marks types without a fixed element size.
static const size_t gguf_type_size_table[GGUF_TYPE_COUNT] = {
    /* [GGUF_TYPE_UINT8]   = */ sizeof(uint8_t),
    /* [GGUF_TYPE_INT8]    = */ sizeof(int8_t),
    /* [GGUF_TYPE_UINT16]  = */ sizeof(uint16_t),
    /* [GGUF_TYPE_INT16]   = */ sizeof(int16_t),
    /* [GGUF_TYPE_UINT32]  = */ sizeof(uint32_t),
    /* [GGUF_TYPE_INT32]   = */ sizeof(int32_t),
    /* [GGUF_TYPE_FLOAT32] = */ sizeof(float),
    /* [GGUF_TYPE_BOOL]    = */ sizeof(bool),
    /* [GGUF_TYPE_STRING]  = */ 0,
    /* [GGUF_TYPE_ARRAY]   = */ 0,
    /* [GGUF_TYPE_UINT64]  = */ sizeof(uint64_t),
    /* [GGUF_TYPE_INT64]   = */ sizeof(int64_t),
    /* [GGUF_TYPE_FLOAT64] = */ sizeof(double),
};

// Indexed by the enum value like the size table, so both must follow the order of the enum.
static const char * const gguf_type_name_table[GGUF_TYPE_COUNT] = {
    /* [GGUF_TYPE_UINT8]   = */ "u8",
    /* [GGUF_TYPE_INT8]    = */ "i8",
    /* [GGUF_TYPE_UINT16]  = */ "u16",
    /* [GGUF_TYPE_INT16]   = */ "i16",
    /* [GGUF_TYPE_UINT32]  = */ "u32",
    /* [GGUF_TYPE_INT32]   = */ "i32",
    /* [GGUF_TYPE_FLOAT32] = */ "f32",
    /* [GGUF_TYPE_BOOL]    = */ "bool",
    /* [GGUF_TYPE_STRING]  = */ "str",
    /* [GGUF_TYPE_ARRAY]   = */ "arr",
    /* [GGUF_TYPE_UINT64]  = */ "u64",
    /* [GGUF_TYPE_INT64]   = */ "i64",
    /* [GGUF_TYPE_FLOAT64] = */ "f64",
};

size_t gguf_type_size(enum gguf_type type) {
    // The cast turns a negative value into a large one, so a single comparison rejects both ends
    // of the range. An unknown type yields 0, the same as strings and arrays.
    return (unsigned) type < GGUF_TYPE_COUNT ? gguf_type_size_table[type] : 0;
}

// Unlike gguf_realloc, this reports failure by returning NULL, so a caller can turn down an
// oversized request without stopping the program.
void * gguf_calloc(size_t n, size_t size) {
    size_t bytes;
    // The product is checked before the zero test, since a wrapped product could look like a small
    // or empty request.
    if (__builtin_mul_overflow(n, size, &bytes)) {
        return NULL;
    }
    if (bytes == 0) {
        ggml_message(GGML_MSG_STDOUT, "WARNING: Behavior may be unexpected when allocating 0 bytes for ggml_malloc!\n");
        return NULL;
    }
    return calloc(n, size);
}

// Returns only on success, so callers use the result unchecked. Passing NULL as ptr makes it a
// plain allocation with uninitialised contents.
void * gguf_realloc(void * ptr, size_t n, size_t size) {
    size_t bytes;
    const bool overflow = __builtin_mul_overflow(n, size, &bytes);
    // Zero bytes must not be requested: realloc may then return NULL, which counts as failure
    // here. Callers handle empty data themselves.
    void * result = overflow ? NULL : realloc(ptr, bytes);
    if (result == NULL) {
        ggml_message(GGML_MSG_STDOUT, "%s: failed to allocate %6.2f MB\n", __func__,
                     overflow ? INFINITY : bytes / (1024.0 * 1024.0));
        GGML_ASSERT(false);
    }
    return result;
}

// Frees what a value owns on the heap. Scalars own nothing, so they pass through unchanged. The
// type must be the one the value was stored with, since it decides which union member is read.
void gguf_value_release(enum gguf_type type, union gguf_value * value) {
    if (type == GGUF_TYPE_STRING) {
        free(value->str.data);
        value->str.data = NULL;
    } else if (type == GGUF_TYPE_ARRAY) {
        // String elements own their texts, which must be freed before the list that holds their
        // pointers. The NULL test covers an array whose list was never allocated.
        if (value->arr.type == GGUF_TYPE_STRING && value->arr.data != NULL) {
            struct gguf_str * strs = (struct gguf_str *) value->arr.data;
            for (uint64_t j = 0; j < value->arr.n; ++j) {
                free(strs[j].data);
            }
        }
        free(value->arr.data);
        // Clearing the pointer makes a second release of the same value harmless, because free
        // accepts NULL.
        value->arr.data = NULL;
    }
}

// Releases the key and the value but not the record itself, which is part of the context's array.
void gguf_kv_release(struct gguf_kv * kv) {
    free(kv->key.data);
    kv->key.data = NULL;
    gguf_value_release(kv->type, &kv->value);
}

bool gguf_alignment_valid(uint64_t alignment) {
    // A power of two has a single bit set, so subtracting 1 clears it and sets those below: 32 &
    // 31 is 0. For 48, 48 & 47 is 32, so it is rejected. Zero needs its own test because it would
    // pass the mask.
    return alignment != 0 && (alignment & (alignment - 1)) == 0;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// The caller owns the result and releases it with gguf_free. Without pairs or tensors it already
// has a valid alignment, so tensors can be added at once.
struct gguf_context * gguf_init_empty(void) {
    struct gguf_context * ctx = (struct gguf_context *) calloc(1, sizeof(struct gguf_context));
    GGML_ASSERT(ctx != NULL);

    memcpy(ctx->magic, GGUF_MAGIC, sizeof(ctx->magic));
    ctx->version   = GGUF_VERSION;
    ctx->n_tensors = 0;
    ctx->n_kv      = 0;
    ctx->kv        = NULL;
    ctx->infos     = NULL;
    ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
    ctx->offset    = 0;
    ctx->size      = 0;
    ctx->data      = NULL;

    return ctx;
}

// Frees the pairs, the tensor names, both arrays and the context. The data section and the
// tensors' data pointers are not freed here, so their memory must be managed elsewhere. NULL is
// accepted.
void gguf_free(struct gguf_context * ctx) {
    if (ctx == NULL) {
        return;
    }

    if (ctx->kv != NULL) {
        for (uint64_t i = 0; i < ctx->n_kv; ++i) {
            gguf_kv_release(&ctx->kv[i]);
        }
        free(ctx->kv);
    }

    if (ctx->infos != NULL) {
        for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
            free(ctx->infos[i].name.data);
        }
        free(ctx->infos);
    }

    free(ctx);
}

const char * gguf_type_name(enum gguf_type type) {
    // The name table has no entry for values outside the enum, so these stop here, where
    // gguf_type_size would return 0.
    GGML_ASSERT(0 <= type && type < GGUF_TYPE_COUNT);
    return gguf_type_name_table[type];
}

// The version recorded in the context. gguf_serialize does not use it, so a written file can carry
// a different number.
int gguf_get_version(const struct gguf_context * ctx) {
    return (int) ctx->version;
}

size_t gguf_get_alignment(const struct gguf_context * ctx) {
    return ctx->alignment;
}

size_t gguf_get_data_offset(const struct gguf_context * ctx) {
    // Starts at 0 in an empty context, and the editing functions do not update it. For the
    // position in a file about to be written, use gguf_get_meta_size.
    return ctx->offset;
}

void * gguf_get_data(const struct gguf_context * ctx) {
    return ctx->data;
}

int gguf_get_n_kv(const struct gguf_context * ctx) {
    return (int) ctx->n_kv;
}

// Linear search by exact text. With a repeated key the first pair wins, which gguf_set_kv relies
// on to skip repeats. The index holds until a pair is removed.
int gguf_find_key(const struct gguf_context * ctx, const char * key) {
    for (uint64_t i = 0; i < ctx->n_kv; ++i) {
        if (strcmp(key, ctx->kv[i].key.data) == 0) {
            return (int) i;
        }
    }
    // Callers must test for -1 before using the result, because the getters assert on a negative
    // index.
    return -1;
}

const char * gguf_get_key(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].key.data;
}

enum gguf_type gguf_get_kv_type(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    return ctx->kv[key_id].type;
}

enum gguf_type gguf_get_arr_type(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    // The array member of the union has meaning only for this type. For a scalar the same bytes
    // would be read as a bogus element type.
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.type;
}

int gguf_get_arr_n(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    // The count is stored in 64 bits but returned as int, so a larger one stops here instead of
    // being cut short.
    GGML_ASSERT(ctx->kv[key_id].value.arr.n <= INT_MAX);
    return (int) ctx->kv[key_id].value.arr.n;
}

// For a string array the storage is a list of internal records, not texts;
// those are read one by one with gguf_get_arr_str.
const void * gguf_get_arr_data(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    return ctx->kv[key_id].value.arr.data;
}

const char * gguf_get_arr_str(const struct gguf_context * ctx, int key_id, int i) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_ARRAY);
    GGML_ASSERT(ctx->kv[key_id].value.arr.type == GGUF_TYPE_STRING);
    // The index is known to be non-negative before the cast, so the comparison with the 64-bit
    // count is exact.
    GGML_ASSERT(i >= 0 && (uint64_t) i < ctx->kv[key_id].value.arr.n);
    const struct gguf_str * strs = (const struct gguf_str *) ctx->kv[key_id].value.arr.data;
    return strs[i].data;
}

// The value getters from here on do not convert: the stored type must match exactly, so a u8 value
// cannot be read through gguf_get_val_u32. Check gguf_get_kv_type first when the type is not
// known.
uint8_t gguf_get_val_u8(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT8);
    return ctx->kv[key_id].value.uint8;
}

int8_t gguf_get_val_i8(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT8);
    return ctx->kv[key_id].value.int8;
}

uint16_t gguf_get_val_u16(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT16);
    return ctx->kv[key_id].value.uint16;
}

int16_t gguf_get_val_i16(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT16);
    return ctx->kv[key_id].value.int16;
}

uint32_t gguf_get_val_u32(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT32);
    return ctx->kv[key_id].value.uint32;
}

int32_t gguf_get_val_i32(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT32);
    return ctx->kv[key_id].value.int32;
}

float gguf_get_val_f32(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_FLOAT32);
    return ctx->kv[key_id].value.float32;
}

uint64_t gguf_get_val_u64(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_UINT64);
    return ctx->kv[key_id].value.uint64;
}

int64_t gguf_get_val_i64(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_INT64);
    return ctx->kv[key_id].value.int64;
}

double gguf_get_val_f64(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_FLOAT64);
    return ctx->kv[key_id].value.float64;
}

bool gguf_get_val_bool(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_BOOL);
    return ctx->kv[key_id].value.bool_;
}

// Returns the stored text itself, not a copy. Replacing or removing the pair frees it.
const char * gguf_get_val_str(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    GGML_ASSERT(ctx->kv[key_id].type == GGUF_TYPE_STRING);
    return ctx->kv[key_id].value.str.data;
}

// Gives the address of a scalar inside the pair, to be read with the width of its type. Adding or
// removing a pair may move the array and leave this pointer dangling.
const void * gguf_get_val_data(const struct gguf_context * ctx, int key_id) {
    GGML_ASSERT(key_id >= 0 && key_id < gguf_get_n_kv(ctx));
    // Strings and arrays are refused because their union bytes hold lengths and pointers, not the
    // content.
    GGML_ASSERT(ctx->kv[key_id].type != GGUF_TYPE_ARRAY);
    GGML_ASSERT(ctx->kv[key_id].type != GGUF_TYPE_STRING);
    return &ctx->kv[key_id].value;
}

int gguf_get_n_tensors(const struct gguf_context * ctx) {
    return (int) ctx->n_tensors;
}

// Works like gguf_find_key: the first tensor with exactly this name, or -1. Tensors are only
// appended, so an index stays valid through later edits.
int gguf_find_tensor(const struct gguf_context * ctx, const char * name) {
    for (uint64_t i = 0; i < ctx->n_tensors; ++i) {
        if (strcmp(name, ctx->infos[i].name.data) == 0) {
            return (int) i;
        }
    }
    return -1;
}

// The offset counts from the start of the data section. Changing the alignment or an earlier
// tensor's size can move it, so read it after the edits.
size_t gguf_get_tensor_offset(const struct gguf_context * ctx, int i) {
    GGML_ASSERT(i >= 0 && i < gguf_get_n_tensors(ctx));
    return ctx->infos[i].offset;
}

const char * gguf_get_tensor_name(const struct gguf_context * ctx, int i) {
    GGML_ASSERT(i >= 0 && i < gguf_get_n_tensors(ctx));
    return ctx->infos[i].name.data;
}

enum ggml_type gguf_get_tensor_type(const struct gguf_context * ctx, int i) {
    GGML_ASSERT(i >= 0 && i < gguf_get_n_tensors(ctx));
    return ctx->infos[i].type;
}

} // extern "C"
