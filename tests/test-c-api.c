/* A plain C caller that sees only the public headers: it must compile as C,
 * link every declared function from the shared library, and run a small
 * computation-free round of contexts and tensors. */

#include "ggml.h"
#include "llama.h"
#include "test-c-api-check.h"

#include <stdio.h>
#include <string.h>

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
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

    /* the runtime's records as a C caller fills them */
    struct llama_model_params mp = llama_model_default_params();
    struct llama_model_kv_override ov[2];
    memset(ov, 0, sizeof(ov));
    strcpy(ov[0].key, "llama.context_length");
    ov[0].tag = LLAMA_KV_OVERRIDE_TYPE_INT;
    ov[0].int_value = 8;
    mp.kv_overrides = ov;
    const int llama_ok = mp.use_mmap && !mp.use_mlock && mp.split_mode == LLAMA_SPLIT_MODE_LAYER &&
                         sizeof(struct llama_model_kv_override) == 144 &&
                         llama_load_model_from_file("/nonexistent/model.gguf", mp) == NULL;
    llama_free_model(NULL);

    printf("%u exported functions linked\n", lantern_api_function_count);
    return ok && llama_ok ? 0 : 1;
}
