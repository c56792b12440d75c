#pragma once

// The timing counters of both legacy LLaMA generations' contexts (the same
// fields in each): what an evaluation adds, the load time the first one
// fixes, and the reset a host asks for.

#include <cstdint>

namespace legacy_llama {

// Counts an evaluation of n_tokens that took elapsed_us in the context's
// timings: a single token is a generated one, more are a prompt's.
template <class Context> void note_eval_time(Context & lctx, int n_tokens, int64_t elapsed_us) {
    if (n_tokens == 1) {
        lctx.eval_time_us += elapsed_us;
        lctx.n_eval++;
    } else {
        lctx.prompt_eval_time_us += elapsed_us;
        lctx.n_prompt_eval += n_tokens;
    }
}

// The first evaluation that succeeds ends the load time.
template <class Context> void note_first_eval(Context & lctx, int64_t now_us) {
    if (!lctx.evaluated_once) {
        lctx.load_time_us   = now_us - lctx.load_start_us;
        lctx.evaluated_once = true;
    }
}

// The counters back to zero, the start at now_us.
template <class Context> void reset_timings(Context & lctx, int64_t now_us) {
    lctx.load_start_us       = now_us;
    lctx.sample_time_us      = 0;
    lctx.eval_time_us        = 0;
    lctx.prompt_eval_time_us = 0;
    lctx.n_sample            = 0;
    lctx.n_eval              = 0;
    lctx.n_prompt_eval       = 0;
}

} // namespace legacy_llama
