// Fuzz target of the GGUF reader. Each input is read as a file in the three
// ways a loader can ask for it (no tensor context, tensors without data,
// tensors with data); whatever is accepted is walked through every getter,
// its tensors must lie inside the file, its metadata part is serialised and,
// for a file without tensors, read back with the same pairs, and the file is
// rewritten with its tensors and read back with the same bytes.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "ggml.h"

#include "fuzz-input.h"

#include <string.h>

#include <vector>

namespace {

size_t element_size(enum gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

unsigned walk_pairs(const struct gguf_context * ctx) {
    unsigned sum = 0;
    for (int i = 0; i < gguf_get_n_kv(ctx); ++i) {
        sum += (unsigned) strlen(gguf_get_key(ctx, i));
        const enum gguf_type t = gguf_get_kv_type(ctx, i);
        FUZZ_CHECK(t < GGUF_TYPE_COUNT);
        sum += (unsigned) strlen(gguf_type_name(t));
        if (t == GGUF_TYPE_STRING) {
            sum += (unsigned) strlen(gguf_get_val_str(ctx, i));
        } else if (t == GGUF_TYPE_ARRAY) {
            const enum gguf_type et = gguf_get_arr_type(ctx, i);
            FUZZ_CHECK(et < GGUF_TYPE_COUNT && et != GGUF_TYPE_ARRAY);
            const int n = gguf_get_arr_n(ctx, i);
            if (et == GGUF_TYPE_STRING) {
                for (int j = 0; j < n; ++j) {
                    sum += (unsigned) strlen(gguf_get_arr_str(ctx, i, j));
                }
            } else {
                const uint8_t * p = (const uint8_t *) gguf_get_arr_data(ctx, i);
                for (size_t j = 0; j < (size_t) n * element_size(et); ++j) {
                    sum += p[j];
                }
            }
        } else {
            const uint8_t * p = (const uint8_t *) gguf_get_val_data(ctx, i);
            for (size_t j = 0; j < element_size(t); ++j) {
                sum += p[j];
            }
        }
    }
    return sum;
}

void check_tensors(const struct gguf_context * ctx, struct ggml_context * data, size_t file_size) {
    const size_t data_offset = gguf_get_data_offset(ctx);
    FUZZ_CHECK(data_offset % gguf_get_alignment(ctx) == 0);
    struct ggml_tensor * t = data != NULL ? ggml_get_first_tensor(data) : NULL;
    if (t != NULL && gguf_get_data(ctx) != NULL) {
        FUZZ_CHECK(t->data == gguf_get_data(ctx));
        t = ggml_get_next_tensor(data, t); // the data section itself
    }
    for (int i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        const size_t offset = gguf_get_tensor_offset(ctx, i);
        FUZZ_CHECK((unsigned) gguf_get_tensor_type(ctx, i) < GGML_TYPE_COUNT);
        (void) strlen(gguf_get_tensor_name(ctx, i));
        if (data == NULL) {
            continue;
        }
        FUZZ_CHECK(t != NULL);
        const size_t nbytes = ggml_nbytes(t);
        FUZZ_CHECK(offset <= file_size && nbytes <= file_size - offset && data_offset <= file_size - offset - nbytes);
        if (gguf_get_data(ctx) != NULL) {
            FUZZ_CHECK((const char *) t->data == (const char *) gguf_get_data(ctx) + offset);
            volatile uint8_t last = ((const uint8_t *) t->data)[nbytes - 1];
            (void) last;
        }
        t = ggml_get_next_tensor(data, t);
    }
}

// The metadata part of an accepted context is a valid file when it has no
// tensors, and reads back with the same pairs.
void check_meta(const struct gguf_context * ctx) {
    const size_t size = gguf_get_meta_size(ctx);
    // a large alignment is valid and pads the metadata part to its size
    if (size > ((size_t) 1 << 24)) {
        return;
    }
    std::vector<uint8_t> meta(size);
    gguf_get_meta_data(ctx, meta.data());
    FUZZ_CHECK(size >= 32 && memcmp(meta.data(), "GGUF", 4) == 0);
    if (gguf_get_n_tensors(ctx) != 0) {
        return;
    }
    const struct gguf_init_params params = { true, NULL };
    struct gguf_context * back = gguf_init_from_file(fuzz_input_path(meta.data(), meta.size()), params);
    FUZZ_CHECK(back != NULL);
    FUZZ_CHECK(gguf_get_version(back) == 3);
    FUZZ_CHECK(gguf_get_n_kv(back) == gguf_get_n_kv(ctx));
    for (int i = 0; i < gguf_get_n_kv(ctx); ++i) {
        FUZZ_CHECK(strcmp(gguf_get_key(back, i), gguf_get_key(ctx, i)) == 0);
        FUZZ_CHECK(gguf_get_kv_type(back, i) == gguf_get_kv_type(ctx, i));
    }
    FUZZ_CHECK(walk_pairs(back) == walk_pairs(ctx));
    FUZZ_CHECK(gguf_get_meta_size(back) == size);
    gguf_free(back);

    // copying the pairs into a new context keeps the first of each key
    struct gguf_context * copy = gguf_init_empty();
    gguf_set_kv(copy, ctx);
    FUZZ_CHECK(gguf_get_n_kv(copy) <= gguf_get_n_kv(ctx));
    FUZZ_CHECK(gguf_get_alignment(copy) == gguf_get_alignment(ctx));
    for (int i = 0; i < gguf_get_n_kv(copy); ++i) {
        const int first = gguf_find_key(ctx, gguf_get_key(copy, i));
        FUZZ_CHECK(first >= 0);
    }
    walk_pairs(copy);
    gguf_free(copy);
}

// Rewriting an accepted file with its tensors' data gives a file that reads
// back with the same tensors and bytes.
void check_rewrite(const struct gguf_context * ctx, struct ggml_context * data) {
    if (gguf_get_alignment(ctx) > 4096) {
        return; // valid, but the padding alone would be large
    }
    struct gguf_context * out = gguf_init_empty();
    gguf_set_kv(out, ctx);
    struct ggml_tensor * section = ggml_get_first_tensor(data);
    for (struct ggml_tensor * t = ggml_get_next_tensor(data, section); t != NULL; t = ggml_get_next_tensor(data, t)) {
        gguf_add_tensor(out, t);
    }
    const char * path = fuzz_input_path(NULL, 0);
    FUZZ_CHECK(gguf_write_to_file(out, path, false));

    struct ggml_context * back_data = NULL;
    const struct gguf_init_params params = { false, &back_data };
    struct gguf_context * back = gguf_init_from_file(path, params);
    FUZZ_CHECK(back != NULL);
    FUZZ_CHECK(gguf_get_n_tensors(back) == gguf_get_n_tensors(ctx));
    FUZZ_CHECK(gguf_get_n_kv(back) == gguf_get_n_kv(out));
    struct ggml_tensor * a = ggml_get_next_tensor(data, section);
    struct ggml_tensor * b = ggml_get_next_tensor(back_data, ggml_get_first_tensor(back_data));
    for (; a != NULL; a = ggml_get_next_tensor(data, a), b = ggml_get_next_tensor(back_data, b)) {
        FUZZ_CHECK(b != NULL && a->type == b->type && strcmp(a->name, b->name) == 0);
        FUZZ_CHECK(ggml_nbytes(a) == ggml_nbytes(b) && memcmp(a->data, b->data, ggml_nbytes(a)) == 0);
    }
    gguf_free(back);
    ggml_free(back_data);
    gguf_free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    bool accepted = false;
    for (int mode = 0; mode < 3; ++mode) {
        struct ggml_context * ctx_data = NULL;
        const struct gguf_init_params params = { mode == 1, mode > 0 ? &ctx_data : NULL };
        struct gguf_context * ctx = gguf_init_from_file(fuzz_input_path(data, size), params);
        if (ctx == NULL) {
            FUZZ_CHECK(ctx_data == NULL);
            continue;
        }
        FUZZ_CHECK(mode == 0 || ctx_data != NULL);
        accepted = true;
        walk_pairs(ctx);
        check_tensors(ctx, ctx_data, size);
        if (mode == 0) {
            check_meta(ctx);
        }
        if (mode == 2) {
            check_rewrite(ctx, ctx_data);
        }
        gguf_free(ctx);
        ggml_free(ctx_data);
    }
    return fuzz_verdict(accepted);
}
