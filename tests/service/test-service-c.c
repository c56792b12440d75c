/* The service's interface from C, through the public header only and the
   shared library: the records' layouts (the header's own checks run in C
   too, and the table below repeats the offsets a host builds), the state
   before any load, then a load, a count and a streamed request.

       test-service-c MODEL.gguf */

#include "service.h"

#include <math.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Failed checks are only counted, so one run reports them all; the total decides the exit status. */
static int failures = 0;

/* The do/while makes the macro a single statement, and #cond prints the expression as written. */
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                \
        }                                                              \
    } while (0)

/* The numbers assume 8-byte pointers: a 4-byte status, 4 bytes of padding and the text pointer
   give generation_outputs its 16. */
static void check_layouts(void) {
    CHECK(sizeof(struct load_model_inputs) == 296);
    CHECK(offsetof(struct load_model_inputs, blas_threads) == 0x04);
    CHECK(offsetof(struct load_model_inputs, ctx_size) == 0x08);
    CHECK(offsetof(struct load_model_inputs, use_mul_mat_q) == 0x0D);
    CHECK(offsetof(struct load_model_inputs, use_mlock) == 0x39);
    CHECK(offsetof(struct load_model_inputs, smart_context) == 0x3A);
    CHECK(offsetof(struct load_model_inputs, tensor_split) == 0xE8);
    CHECK(sizeof(struct generation_inputs) == 440);
    CHECK(offsetof(struct generation_inputs, sampler_order) == 0x74);
    CHECK(offsetof(struct generation_inputs, stop_sequence) == 0x98);
    CHECK(offsetof(struct generation_inputs, logit_biases) == 0x138);
    CHECK(sizeof(struct generation_outputs) == 16);
    CHECK(sizeof(struct token_count_outputs) == 16);
}

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODEL.gguf\n", argv[0]);
        /* 2 marks wrong usage, apart from the 1 that failed checks return. */
        return 2;
    }
    check_layouts();

    /* the image service without a model */
    struct sd_generation_inputs sd_req;
    /* Fields not assigned below stay zero or null. */
    memset(&sd_req, 0, sizeof(sd_req));
    sd_req.prompt          = "a cat";
    sd_req.negative_prompt = "";
    sd_req.init_image_b64  = "";
    sd_req.sample_method   = "euler_a";
    sd_req.width = sd_req.height = 64;
    sd_req.sample_steps = 1;
    struct sd_generation_outputs sd_out = sd_generate(sd_req);
    /* With no image model the call reports status 0, and the refused request isn't added to the
       image count. */
    CHECK(sd_out.status == 0);
    CHECK(get_total_img_gens() == 0);

    /* before any load */
    CHECK(get_last_seed() == -1);
    /* -1 means no request yet; 0 is already a real reason, the spent budget. */
    CHECK(get_last_stop_reason() == -1);
    CHECK(get_total_gens() == 0);
    CHECK(get_stream_count() == 0);
    CHECK(new_token(0) == NULL);
    CHECK(token_count("hello").count == 0);

    /* Shared source for the string arrays of both records, whose slots memset leaves null. Each
       memcpy takes its length from the destination, so this array must have at least as many
       entries as the longest of them. */
    const char * empty16[16];
    for (int i = 0; i < 16; i++) {
        empty16[i] = "";
    }

    struct generation_inputs req;
    memset(&req, 0, sizeof(req));
    req.seed           = 3;
    req.prompt         = "the tea";
    req.memory_text    = "";
    req.ctx_size       = 128;
    req.n_predict      = 4;
    req.temperature    = 0.7f;
    req.top_k          = 40;
    req.top_p          = 0.95f;
    req.typical_p      = 1.0f;
    req.tfs_z          = 1.0f;
    req.repeat_penalty = 1.1f;
    req.repeat_last_n  = 32;
    req.stream_tokens  = true;
    req.grammar        = "";
    req.quiet          = true;
    memcpy(req.images, empty16, sizeof(req.images));
    memcpy(req.stop_sequence, empty16, sizeof(req.stop_sequence));

    /* The same record is sent again after the load, so only the loaded model can explain the
       different outcome. */
    struct generation_outputs none = generate(req);
    CHECK(none.status == 0);
    CHECK(none.text == NULL);
    /* A refused request also counts as finished, so a host that polls for the end doesn't wait
       forever. */
    CHECK(has_finished());
    CHECK(get_total_gens() == 0);

    struct load_model_inputs load;
    memset(&load, 0, sizeof(load));
    load.threads         = 2;
    load.blas_threads    = 2;
    load.ctx_size        = 128;
    load.executable_path = "";
    load.model_filename  = argv[1];
    load.lora_filename   = "";
    load.lora_base       = "";
    load.mmproj_filename = "";
    load.use_mmap        = true;
    load.vulkan_devices  = "";
    load.blas_batch_size = 512;
    load.debug_mode      = -1;
    memcpy(load.banned_tokens, empty16, sizeof(load.banned_tokens));
    CHECK(load_model(load));

    struct token_count_outputs tc = token_count("the tea");
    /* The start token plus at least one token for the text. */
    CHECK(tc.count >= 2);
    CHECK(tc.ids != NULL && tc.ids[0] == 1); /* the start token first */

    struct generation_outputs out = generate(req);
    CHECK(out.status == 1);
    CHECK(out.text != NULL);
    /* 1 rather than 2, because the request refused before the load wasn't counted. */
    CHECK(get_total_gens() == 1);
    CHECK(get_last_seed() == 3);
    /* These agree because stream_tokens is set; without it the stream stays empty while tokens are
       still counted. */
    CHECK(get_last_token_count() == get_stream_count());
    /* The upper bound is the request's n_predict of 4. */
    CHECK(get_stream_count() >= 1 && get_stream_count() <= 4);
    /* 0 is the spent budget, 1 the end of stream. Reason 2, a stop text, can't occur because the
       stop sequences are all empty. */
    CHECK(get_last_stop_reason() == 0 || get_last_stop_reason() == 1);
    /* milliseconds per token, timed to the millisecond: 0 for a fast request */
    CHECK(isfinite(get_last_eval_time()) && get_last_eval_time() >= 0);
    CHECK(isfinite(get_last_process_time()) && get_last_process_time() >= 0);
    CHECK(get_total_img_gens() == 0);

    char joined[1024] = "";
    for (int i = 0; i < get_stream_count(); i++) {
        const char * piece = new_token(i);
        CHECK(piece != NULL);
        /* The strict comparison leaves room for the terminator: 1023 characters still fit in 1024
           bytes. A piece that doesn't fit is skipped, which then shows up as a mismatch in the
           comparison below. */
        if (piece != NULL && strlen(joined) + strlen(piece) < sizeof(joined)) {
            strcat(joined, piece);
        }
    }
    /* The null test is repeated because a failed CHECK above doesn't end the program. */
    CHECK(out.text != NULL && strcmp(joined, out.text) == 0);
    /* After the request has ended, the pending output still holds the whole text, not just what
       was left to poll. */
    CHECK(strcmp(get_pending_output(), joined) == 0);

    if (failures == 0) {
        printf("all checks passed\n");
    }
    return failures == 0 ? 0 : 1;
}
