/* The RWKV header from plain C: it compiles alone, every declared function
 * links (the generated check beside this file takes each one's address),
 * and a C host gets a null context with the file error value, not a crash,
 * for a file that does not exist. The type tables and the thread's error
 * state link by their plain names and are the ones the runtime uses. */

#include "rwkv.h"
#include "test-c-api-check.h"

#include <stdio.h>
#include <string.h>

extern const int rwkv_type_to_ggml[11];
extern const char * const rwkv_type_to_string[11];
extern __thread uint32_t global_last_error;
extern __thread bool global_print_errors;

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
    }
    /* Q8_0 is RWKV type 9 and ggml_v3 type 8; the removed Q4_2 has none
     * (GGML_V3_TYPE_COUNT, 21) */
    if (strcmp(rwkv_type_to_string[9], "Q8_0") != 0 || strcmp(rwkv_type_to_string[10], "unknown") != 0 ||
        rwkv_type_to_ggml[9] != 8 || rwkv_type_to_ggml[5] != 21) {
        fprintf(stderr, "unexpected type tables\n");
        return 1;
    }
    if (!global_print_errors) {
        fprintf(stderr, "printing starts off\n");
        return 1;
    }
    rwkv_set_print_errors(NULL, false);
    if (global_print_errors) {
        fprintf(stderr, "rwkv_set_print_errors did not reach global_print_errors\n");
        return 1;
    }
    if (rwkv_init_from_file("/nonexistent/model.bin", 1) != NULL) {
        return 1;
    }
    if (global_last_error != 0x202) {
        fprintf(stderr, "global_last_error holds 0x%x\n", global_last_error);
        return 1;
    }
    const uint32_t error = rwkv_get_last_error(NULL);
    if (error != 0x202 || rwkv_get_last_error(NULL) != 0 || global_last_error != 0) {
        fprintf(stderr, "unexpected error value 0x%x\n", error);
        return 1;
    }
    rwkv_free(NULL);
    return 0;
}
