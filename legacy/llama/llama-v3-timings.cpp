// The third generation's timing counters with their printout through the
// log, and the build's processor-feature summary.

#include "llama-legacy-system-info.h"
#include "llama-legacy-timings.h"
#include "llama-v3-log.h"
#include "llama-v3-model.h"

#include <algorithm>
#include <string>

using namespace legacy_llama;

extern "C" {

struct llama_v3_timings llama_v3_get_timings(const struct llama_v3_context * ctx) {
    if (ctx == nullptr) {
        return llama_v3_timings{};
    }
    // the end on the same microsecond clock as the start: in whole
    // milliseconds it could fall before a start taken within the same
    // millisecond, and a fresh context would print a negative total
    llama_v3_timings result = {
        /*.t_start_ms       =*/1e-3 * ctx->load_start_us,
        /*.t_end_ms         =*/1e-3 * ggml_v3_time_us(),
        /*.t_load_ms        =*/1e-3 * ctx->load_time_us,
        /*.t_sample_ms      =*/1e-3 * ctx->sample_time_us,
        /*.t_prompt_eval_ms =*/1e-3 * ctx->prompt_eval_time_us,
        /*.t_eval_ms        =*/1e-3 * ctx->eval_time_us,
        /*.n_sample         =*/std::max(1, ctx->n_sample),
        /*.n_prompt_eval    =*/std::max(1, ctx->n_prompt_eval),
        /*.n_eval           =*/std::max(1, ctx->n_eval),
    };
    return result;
}

void llama_v3_print_timings(struct llama_v3_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    const llama_v3_timings t  = llama_v3_get_timings(ctx);
    const char *           fn = __func__;
    llama_v3_log_info("\n");
    llama_v3_log_info("%s:        load time = %8.2f ms\n", fn, t.t_load_ms);
    llama_v3_log_info("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      fn, t.t_sample_ms, t.n_sample, t.t_sample_ms / t.n_sample, 1e3 / t.t_sample_ms * t.n_sample);
    llama_v3_log_info("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                      fn, t.t_prompt_eval_ms, t.n_prompt_eval, t.t_prompt_eval_ms / t.n_prompt_eval,
                      1e3 / t.t_prompt_eval_ms * t.n_prompt_eval);
    llama_v3_log_info("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      fn, t.t_eval_ms, t.n_eval, t.t_eval_ms / t.n_eval, 1e3 / t.t_eval_ms * t.n_eval);
    llama_v3_log_info("%s:       total time = %8.2f ms\n", fn, (t.t_end_ms - t.t_start_ms));
}

void llama_v3_reset_timings(struct llama_v3_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    reset_timings(*ctx, ggml_v3_time_us());
}

const char * llama_v3_print_system_info(void) {
    return ggml_guard("", llama_v3_failure(__func__), [&]() -> const char * {
        static std::string s;
        system_info(s, { ggml_v3_cpu_has_avx, ggml_v3_cpu_has_avx2, ggml_v3_cpu_has_avx512, ggml_v3_cpu_has_avx512_vbmi,
                         ggml_v3_cpu_has_avx512_vnni, ggml_v3_cpu_has_fma, ggml_v3_cpu_has_neon,
                         ggml_v3_cpu_has_arm_fma, ggml_v3_cpu_has_f16c, ggml_v3_cpu_has_fp16_va,
                         ggml_v3_cpu_has_wasm_simd, ggml_v3_cpu_has_blas, ggml_v3_cpu_has_sse3, ggml_v3_cpu_has_vsx });
        return s.c_str();
    });
}

}
