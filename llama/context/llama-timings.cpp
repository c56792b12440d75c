// Timings of a context: load, sampling, prompt processing and generation.

#include "llama-context.h"

#include <algorithm>
#include <cinttypes>

// Takes a snapshot of the counters with microseconds turned into milliseconds, so 2500000 becomes
// 2500. The end time is the clock at the moment of the call. Counts are raised to at least 1 so
// that callers can divide by them; a context that has sampled nothing therefore reports 1 run.
struct llama_timings llama_get_timings(struct llama_context * ctx) {
    struct llama_timings result = {
        /*.t_start_ms  =*/ 1e-3 * (double) ctx->t_start_us,
        /*.t_end_ms    =*/ 1.00 * (double) ggml_time_ms(),
        /*.t_load_ms   =*/ 1e-3 * (double) ctx->t_load_us,
        /*.t_sample_ms =*/ 1e-3 * (double) ctx->t_sample_us,
        /*.t_p_eval_ms =*/ 1e-3 * (double) ctx->t_p_eval_us,
        /*.t_eval_ms   =*/ 1e-3 * (double) ctx->t_eval_us,

        /*.n_sample =*/ std::max(1, ctx->n_sample),
        /*.n_p_eval =*/ std::max(1, ctx->n_p_eval),
        /*.n_eval   =*/ std::max(1, ctx->n_eval),
    };
    return result;
}

void llama_print_timings(struct llama_context * ctx) {
    using LLAMA_NS::llama_log_info;
    // One snapshot feeds all the lines, so they agree on the same end time and counts.
    const llama_timings timings = llama_get_timings(ctx);
    const char * fn             = __func__;

    llama_log_info("\n");
    llama_log_info("%s:        load time = %10.2f ms\n", fn, timings.t_load_ms);
    // For 50 ms over 200 runs this prints 50 / 200 = 0.25 ms per token and 1000 / 50 * 200 = 4000
    // tokens per second.
    llama_log_info("%s:      sample time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                   timings.t_sample_ms, timings.n_sample, timings.t_sample_ms / timings.n_sample,
                   1e3 / timings.t_sample_ms * timings.n_sample);
    llama_log_info("%s: prompt eval time = %10.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                   timings.t_p_eval_ms, timings.n_p_eval, timings.t_p_eval_ms / timings.n_p_eval,
                   1e3 / timings.t_p_eval_ms * timings.n_p_eval);
    llama_log_info("%s:        eval time = %10.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n", fn,
                   timings.t_eval_ms, timings.n_eval, timings.t_eval_ms / timings.n_eval,
                   1e3 / timings.t_eval_ms * timings.n_eval);
    // Elapsed time since the start mark, not the sum of the lines above, so it includes time spent
    // between the measured calls.
    llama_log_info("%s:       total time = %10.2f ms / %5d tokens\n", fn, (timings.t_end_ms - timings.t_start_ms),
                   (timings.n_p_eval + timings.n_eval));
}

// Starts a new measuring period. Times and counts are cleared together, since clearing one alone
// would skew the averages. The load time is kept, because the model is not loaded again.
void llama_reset_timings(struct llama_context * ctx) {
    ctx->t_start_us  = ggml_time_us();
    ctx->t_sample_us = 0;
    ctx->t_p_eval_us = 0;
    ctx->t_eval_us   = 0;
    ctx->n_sample    = 0;
    ctx->n_p_eval    = 0;
    ctx->n_eval      = 0;
}

// Writes the raw counters as YAML keys, with the banner and units as YAML comments. Counts are not
// raised to 1 here, unlike in llama_get_timings.
void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx) {
    fprintf(stream, "\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "# Timings #\n");
    fprintf(stream, "###########\n");
    fprintf(stream, "\n");

    // Microseconds per token scaled to milliseconds: 500000 us over 100 tokens gives 5.00.
    fprintf(stream, "mst_eval: %.2f  # ms / token during generation\n",
            1.0e-3 * (double) ctx->t_eval_us / (double) ctx->n_eval);
    fprintf(stream, "mst_p_eval: %.2f  # ms / token during prompt processing\n",
            1.0e-3 * (double) ctx->t_p_eval_us / (double) ctx->n_p_eval);
    fprintf(stream, "mst_sample: %.2f  # ms / token during sampling\n",
            1.0e-3 * (double) ctx->t_sample_us / (double) ctx->n_sample);
    fprintf(stream, "n_eval: %d  # number of tokens generated (excluding the first one)\n", ctx->n_eval);
    fprintf(stream, "n_p_eval: %d  # number of tokens processed in batches at the beginning\n", ctx->n_p_eval);
    fprintf(stream, "n_sample: %d  # number of sampled tokens\n", ctx->n_sample);
    // The PRId64 macro supplies the right format for a 64-bit integer, whose underlying type
    // differs between platforms.
    fprintf(stream, "t_eval_us: %" PRId64 "  # total microseconds spent generating tokens\n", ctx->t_eval_us);
    fprintf(stream, "t_load_us: %" PRId64 "  # total microseconds spent loading the model\n", ctx->t_load_us);
    fprintf(stream, "t_p_eval_us: %" PRId64 "  # total microseconds spent prompt processing\n", ctx->t_p_eval_us);
    fprintf(stream, "t_sample_us: %" PRId64 "  # total microseconds spent sampling\n", ctx->t_sample_us);
    // The inverse rate, scaled from microseconds to seconds: 100 tokens in 500000 us gives 200.00.
    fprintf(stream, "ts_eval: %.2f  # tokens / second during generation\n",
            1.0e6 * (double) ctx->n_eval / (double) ctx->t_eval_us);
    fprintf(stream, "ts_p_eval: %.2f  # tokens / second during prompt processing\n",
            1.0e6 * (double) ctx->n_p_eval / (double) ctx->t_p_eval_us);
    fprintf(stream, "ts_sample: %.2f  # tokens / second during sampling\n",
            1.0e6 * (double) ctx->n_sample / (double) ctx->t_sample_us);
}
