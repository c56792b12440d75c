/* The legacy LLaMA headers from plain C: they compile alone, every declared
 * function links (the generated check beside this file takes each one's
 * address), and a C host gets a null model and a failed evaluation, not a
 * crash, for a file that does not exist, from either generation. */

#include "llama-v2.h"
#include "llama-v3.h"
#include "test-c-api-check.h"

#include <stdio.h>
#include <string.h>

static unsigned n_errors;

static void count_errors(enum llama_v3_log_level level, const char * text, void * user) {
    (void) user;
    if (level == LLAMA_V3_LOG_LEVEL_ERROR && strstr(text, "fail") != NULL) {
        n_errors++;
    }
}

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
    }
    llama_v3_log_set(count_errors, NULL);
    struct llama_v3_context_params p = llama_v3_context_default_params();
    if (p.n_ctx != 512 || p.seed != 0xFFFFFFFFu || !p.kv_f16 || !p.use_mmap || p.all_logits) {
        fprintf(stderr, "unexpected default parameters\n");
        return 1;
    }
    if (llama_v3_init_from_file("/nonexistent/model.bin", p) != NULL) {
        return 1;
    }
    const llama_v3_token tok = llama_v3_token_bos();
    if (llama_v3_eval(NULL, &tok, 1, 0, 1) != 1 || n_errors != 3) {
        fprintf(stderr, "expected three error lines (open, load, eval), saw %u\n", n_errors);
        return 1;
    }
    struct llama_v2_context_params p2 = llama_v2_context_default_params();
    if (p2.n_ctx != 512 || p2.seed != -1 || !p2.kv_f16 || !p2.use_mmap || p2.all_logits) {
        fprintf(stderr, "unexpected second-generation default parameters\n");
        return 1;
    }
    if (llama_v2_init_from_file("/nonexistent/model.bin", p2) != NULL) {
        return 1;
    }
    const llama_v2_token tok2 = llama_v2_token_bos();
    if (llama_v2_eval(NULL, &tok2, 1, 0, 1) != 1) {
        return 1;
    }
    return llama_v2_token_eos() == 2 ? 0 : 1;
}
