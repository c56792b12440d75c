// What hosts read from a second-generation context: sizes, the logits and
// embedding outputs, the cache fill, the tensor list, the timing counters
// with their printout, and the build's processor-feature summary.

#include "ggml-guard.h"
#include "llama-legacy-system-info.h"
#include "llama-legacy-timings.h"
#include "llama-v2-model.h"

#include <algorithm>
#include <cstdio>
#include <string>

using namespace legacy_llama;

extern "C" {

// Counts the vocabulary's entries, while evaluation takes the width of a logits row from
// hparams.n_vocab.
int llama_v2_n_vocab(const struct llama_v2_context * ctx) { return (int) ctx->vocab.id_to_token.size(); }

int llama_v2_n_ctx(const struct llama_v2_context * ctx) { return (int) ctx->model.hparams.n_ctx; }

int llama_v2_n_embd(const struct llama_v2_context * ctx) { return (int) ctx->model.hparams.n_embd; }

// The pointer leads into storage the context owns, so the caller must not free it. With logits_all
// there is a row for each token of the evaluation, otherwise the last token's row alone.
float * llama_v2_get_logits(struct llama_v2_context * ctx) { return ctx->logits.data(); }

float * llama_v2_get_embeddings(struct llama_v2_context * ctx) { return ctx->embedding.data(); }

int llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx) { return ctx->model.kv_self.n; }

void llama_v2_print_timings(struct llama_v2_context * ctx) {
    // Read before any printing, so the time spent on output is not part of the total.
    const int64_t t_end_us = ggml_v2_time_us();
    // At least 1, because the counts divide below; a context that has sampled nothing prints "1
    // runs" and 0.00 ms.
    const int32_t n_sample = std::max(1, ctx->n_sample);
    const int32_t n_eval   = std::max(1, ctx->n_eval);
    const int32_t n_p_eval = std::max(1, ctx->n_prompt_eval);
    const char *  fn       = __func__;

    fprintf(stderr, "\n");
    // The counters are in microseconds: 1500 prints as 1.50 ms.
    fprintf(stderr, "%s:        load time = %8.2f ms\n", fn, ctx->load_time_us / 1000.0);
    fprintf(stderr, "%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->sample_time_us, n_sample, 1e-3 * ctx->sample_time_us / n_sample);
    fprintf(stderr, "%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token)\n", fn,
            1e-3 * ctx->prompt_eval_time_us, n_p_eval, 1e-3 * ctx->prompt_eval_time_us / n_p_eval);
    fprintf(stderr, "%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token)\n", fn,
            1e-3 * ctx->eval_time_us, n_eval, 1e-3 * ctx->eval_time_us / n_eval);
    // Measured from load_start_us, which a reset moves, so after a reset this is the time since
    // then.
    fprintf(stderr, "%s:       total time = %8.2f ms\n", fn, (t_end_us - ctx->load_start_us) / 1000.0);
}

// load_time_us and evaluated_once survive the reset, so a load time already fixed is still printed
// afterwards.
void llama_v2_reset_timings(struct llama_v2_context * ctx) { reset_timings(*ctx, ggml_v2_time_us()); }

const char * llama_v2_print_system_info(void) {
    return ggml_guard("", ggml_guard_to_stderr(__func__), [&]() -> const char * {
        // Static so that the returned pointer outlives the call. The next call empties and refills
        // the same string, so a host that keeps the text should copy it.
        static std::string s;
        // The probes share one type, so the compiler would accept two in swapped places and their
        // values would appear under each other's labels.
        system_info(s, { ggml_v2_cpu_has_avx, ggml_v2_cpu_has_avx2, ggml_v2_cpu_has_avx512, ggml_v2_cpu_has_avx512_vbmi,
                         ggml_v2_cpu_has_avx512_vnni, ggml_v2_cpu_has_fma, ggml_v2_cpu_has_neon,
                         ggml_v2_cpu_has_arm_fma, ggml_v2_cpu_has_f16c, ggml_v2_cpu_has_fp16_va,
                         ggml_v2_cpu_has_wasm_simd, ggml_v2_cpu_has_blas, ggml_v2_cpu_has_sse3, ggml_v2_cpu_has_vsx });
        return s.c_str();
    });
}

} // extern "C"

// Returns the model's own list, not a copy: changes made through it change the model, and it lives
// no longer than the context. It is a vector of pairs, so finding a name takes a scan. The C++
// return type keeps it outside the extern "C" block.
std::vector<std::pair<std::string, struct ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(
    struct llama_v2_context * ctx) {
    return ctx->model.tensors_by_name;
}
