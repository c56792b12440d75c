/* A plain C caller that sees only the public headers: it must compile as C,
 * link every declared function from the shared library, and run a small
 * computation-free round of contexts and tensors. */

#include "ggml.h"

#include <stdio.h>
#include <string.h>

extern const void * const lantern_api_functions[];
extern const unsigned lantern_api_function_count;

int main(void) {
    for (unsigned i = 0; i < lantern_api_function_count; i++) {
        if (lantern_api_functions[i] == NULL) {
            fprintf(stderr, "function %u has no address\n", i);
            return 1;
        }
    }

    struct ggml_init_params params = { 1024 * 1024, NULL, false };
    struct ggml_context * ctx = ggml_init(params);
    if (ctx == NULL) {
        return 1;
    }
    struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_set_name(t, "c-caller");
    ggml_set_f32(t, 1.5f);
    const int ok = ggml_nbytes(t) == 48 && ggml_get_f32_1d(t, 11) == 1.5f &&
                   strcmp(ggml_get_name(t), "c-caller") == 0 &&
                   ggml_tensor_overhead() == 464 && sizeof(struct ggml_tensor) == 432;
    ggml_free(ctx);
    printf("%u exported functions linked\n", lantern_api_function_count);
    return ok ? 0 : 1;
}
