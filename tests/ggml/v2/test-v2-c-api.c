/* The v2 public header from plain C: it compiles alone, its records have
 * the sizes callers rely on, and every declared function links (the
 * generated check beside this file takes each one's address). */

#include "ggml-v2.h"
#include "test-c-api-check.h"

#include <stdio.h>

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
    }
    if (sizeof(struct ggml_v2_tensor) != 224 || sizeof(struct ggml_v2_object) != GGML_V2_OBJECT_SIZE) {
        fprintf(stderr, "unexpected v2 record sizes\n");
        return 1;
    }
    SetQuantsUnshuffled(1);
    if (GetQuantsUnshuffled() != 1 || quants_unshuffled != 1) {
        fprintf(stderr, "the layout switch did not take\n");
        return 1;
    }
    printf("%u v2 functions link\n", lantern_api_function_count);
    return 0;
}
