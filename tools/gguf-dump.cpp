// gguf-dump: prints the header, the key-value pairs and the tensor infos of
// a GGUF file.
//
//   gguf-dump FILE [--all]
//
// Arrays are shown up to their first 16 elements unless --all is given.

#include "ggml.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

namespace {

// Arrays of up to this many elements print whole; longer ones are cut here and followed by the
// number left out.
const int k_array_preview = 16;

// Walks the bytes up to the terminating zero and prints them in quotes, so a"b comes out as
// "a\"b". The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative
// and match the control test below, which would break UTF-8 text.
void print_text(const char * text) {
    putchar('"');
    for (const unsigned char * p = (const unsigned char *) text; *p; ++p) {
        if (*p == '"' || *p == '\\') {
            printf("\\%c", *p);
        } else if (*p < 0x20 || *p == 0x7f) {
            // Control bytes turn into hex, a newline into \x0a, so a value with line breaks still
            // takes one line of the listing.
            printf("\\x%02x", *p);
        } else {
            putchar(*p);
        }
    }
    putchar('"');
}

// One element of a packed array or a scalar value, by its type.
void print_scalar(enum gguf_type type, const void * p) {
    // The type must match the bytes behind p, because each case reads exactly that width. Strings
    // and arrays have no case and print "?" without p being read. Nine digits for a float and
    // seventeen for a double are enough to read the same value back.
    switch (type) {
        case GGUF_TYPE_UINT8:   printf("%u", *(const uint8_t *) p); break;
        case GGUF_TYPE_INT8:    printf("%d", *(const int8_t *) p); break;
        case GGUF_TYPE_UINT16:  printf("%u", *(const uint16_t *) p); break;
        case GGUF_TYPE_INT16:   printf("%d", *(const int16_t *) p); break;
        case GGUF_TYPE_UINT32:  printf("%" PRIu32, *(const uint32_t *) p); break;
        case GGUF_TYPE_INT32:   printf("%" PRId32, *(const int32_t *) p); break;
        case GGUF_TYPE_FLOAT32: printf("%.9g", *(const float *) p); break;
        case GGUF_TYPE_UINT64:  printf("%" PRIu64, *(const uint64_t *) p); break;
        case GGUF_TYPE_INT64:   printf("%" PRId64, *(const int64_t *) p); break;
        case GGUF_TYPE_FLOAT64: printf("%.17g", *(const double *) p); break;
        case GGUF_TYPE_BOOL:    printf("%s", *(const uint8_t *) p ? "true" : "false"); break;
        default:                printf("?"); break;
    }
}

// Byte stride of a packed array. A type without a fixed width gives 0, which keeps print_value on
// the first element, where print_scalar prints "?" and reads nothing.
size_t element_size(enum gguf_type type) {
    switch (type) {
        case GGUF_TYPE_UINT8:
        case GGUF_TYPE_INT8:
        case GGUF_TYPE_BOOL:    return 1;
        case GGUF_TYPE_UINT16:
        case GGUF_TYPE_INT16:   return 2;
        case GGUF_TYPE_UINT32:
        case GGUF_TYPE_INT32:
        case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64:
        case GGUF_TYPE_INT64:
        case GGUF_TYPE_FLOAT64: return 8;
        default:                return 0;
    }
}

// Strings and arrays are sorted out first, so the scalar getter is reached only for plain values.
void print_value(const struct gguf_context * ctx, int i, bool all) {
    const enum gguf_type type = gguf_get_kv_type(ctx, i);
    if (type == GGUF_TYPE_STRING) {
        print_text(gguf_get_val_str(ctx, i));
        return;
    }
    if (type != GGUF_TYPE_ARRAY) {
        print_scalar(type, gguf_get_val_data(ctx, i));
        return;
    }

    const enum gguf_type etype = gguf_get_arr_type(ctx, i);
    const int n = gguf_get_arr_n(ctx, i);
    // Groups as (all or n <= 16) ? n : 16. An array of 40 shows 16 elements and then "24 more";
    // with --all it shows 40.
    const int shown = all || n <= k_array_preview ? n : k_array_preview;
    // Strings have no common stride, so they are fetched one by one by index and data stays null
    // for them.
    const char * data = etype == GGUF_TYPE_STRING ? NULL : (const char *) gguf_get_arr_data(ctx, i);
    putchar('[');
    for (int j = 0; j < shown; ++j) {
        if (j > 0) {
            printf(", ");
        }
        if (etype == GGUF_TYPE_STRING) {
            print_text(gguf_get_arr_str(ctx, i, j));
        } else {
            // Element 3 of an INT16 array is read at byte 6.
            print_scalar(etype, data + (size_t) j * element_size(etype));
        }
    }
    if (shown < n) {
        printf(", ... (%d more)", n - shown);
    }
    putchar(']');
}

} // namespace

int main(int argc, char ** argv) {
    const char * path = NULL;
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--all") == 0) {
            all = true;
        } else if (path == NULL) {
            path = argv[i];
        } else {
            // A second file name clears the first, so the check below prints the usage text
            // instead of picking one of the two.
            path = NULL;
            break;
        }
    }
    if (path == NULL) {
        fprintf(stderr, "usage: %s FILE [--all]\n", argv[0]);
        return 2;
    }

    struct ggml_context * ctx_data = NULL;
    // With no_alloc the library creates the tensors in ctx_data with type and shape but without
    // their weights, so a large file is listed without loading its data.
    const struct gguf_init_params params = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx_data };
    struct gguf_context * ctx = gguf_init_from_file(path, params);
    if (ctx == NULL) {
        fprintf(stderr, "%s: cannot read '%s' as a GGUF file\n", argv[0], path);
        return 1;
    }

    printf("file:        %s\n", path);
    printf("version:     %d\n", gguf_get_version(ctx));
    printf("alignment:   %zu\n", gguf_get_alignment(ctx));
    printf("data offset: %zu\n", gguf_get_data_offset(ctx));

    const int n_kv = gguf_get_n_kv(ctx);
    printf("\n%d key-value pairs\n", n_kv);
    for (int i = 0; i < n_kv; ++i) {
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        printf("%5d: %-4s", i, gguf_type_name(type));
        if (type == GGUF_TYPE_ARRAY) {
            printf("[%s x %d]", gguf_type_name(gguf_get_arr_type(ctx, i)), gguf_get_arr_n(ctx, i));
        }
        printf(" %s = ", gguf_get_key(ctx, i));
        print_value(ctx, i, all);
        putchar('\n');
    }

    const int n_tensors = gguf_get_n_tensors(ctx);
    printf("\n%d tensors\n", n_tensors);
    // Two lists are walked in step: the tensors of ctx_data, which give shape and byte size, and
    // the indices of the GGUF context, which give name, type and offset. The lines are right only
    // while both keep the same order. Offsets count from the data offset printed above.
    struct ggml_tensor * t = ggml_get_first_tensor(ctx_data);
    for (int i = 0; i < n_tensors && t != NULL; ++i, t = ggml_get_next_tensor(ctx_data, t)) {
        const enum ggml_type type = gguf_get_tensor_type(ctx, i);
        printf("%5d: %-8s [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "] offset %zu, %zu bytes  %s\n", i,
               ggml_type_name(type), t->ne[0], t->ne[1], t->ne[2], t->ne[3], gguf_get_tensor_offset(ctx, i),
               ggml_nbytes(t), gguf_get_tensor_name(ctx, i));
    }

    // The tensor context was filled through params.ctx and is separate from the GGUF context, so
    // each needs its own free.
    gguf_free(ctx);
    ggml_free(ctx_data);
    return 0;
}
