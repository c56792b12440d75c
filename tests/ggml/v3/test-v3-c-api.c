/* The v3 public header from plain C: it compiles alone, its records have
 * the sizes callers rely on, and every declared function links (the
 * generated check beside this file takes each one's address). */

#include "ggml-v3.h"
#include "test-c-api-check.h"

#include <stdio.h>

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
    }
    if (sizeof(struct ggml_v3_tensor) != 368 || ggml_v3_tensor_overhead() != 400) {
        fprintf(stderr, "unexpected v3 record sizes\n");
        return 1;
    }
    struct ggml_v3_init_params params = { 1024, NULL, false };
    struct ggml_v3_context * ctx = ggml_v3_init(params);
    if (ctx == NULL) {
        return 1;
    }
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1);
    ggml_v3_set_f32(t, 2.0f);
    const int ok = ggml_v3_get_f32_1d(t, 0) == 2.0f && ggml_v3_used_mem(ctx) == 416;
    ggml_v3_free(ctx);
    return ok && lantern_api_function_count > 100 ? 0 : 1;
}
