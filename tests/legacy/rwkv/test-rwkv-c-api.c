/* The RWKV header from plain C: it compiles alone, every declared function
 * links (the generated check beside this file takes each one's address),
 * and a C host gets a null context with the file error value, not a crash,
 * for a file that does not exist. */

#include "rwkv.h"

#include <stdio.h>

extern const void * const lantern_api_functions[];
extern const unsigned lantern_api_function_count;

int main(void) {
    for (unsigned i = 0; i < lantern_api_function_count; i++) {
        if (lantern_api_functions[i] == NULL) {
            fprintf(stderr, "function %u has no address\n", i);
            return 1;
        }
    }
    rwkv_set_print_errors(NULL, false);
    if (rwkv_init_from_file("/nonexistent/model.bin", 1) != NULL) {
        return 1;
    }
    const uint32_t error = rwkv_get_last_error(NULL);
    if (error != 0x202 || rwkv_get_last_error(NULL) != 0) {
        fprintf(stderr, "unexpected error value 0x%x\n", error);
        return 1;
    }
    rwkv_free(NULL);
    return 0;
}
