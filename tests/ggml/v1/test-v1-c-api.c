/* The v1 public header from plain C: it compiles alone, its records have
 * the sizes callers rely on, and every declared function links (the
 * generated check beside this file takes each one's address). */

#include "ggml-v1.h"
#include "test-c-api-check.h"

#include <stdio.h>

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
    }
    if (sizeof(struct ggml_v1_tensor) % GGML_V1_MEM_ALIGN != 0 || sizeof(struct ggml_v1_object) != GGML_V1_OBJECT_SIZE) {
        fprintf(stderr, "unexpected v1 record sizes\n");
        return 1;
    }
    printf("%u v1 functions link\n", lantern_api_function_count);
    return 0;
}
