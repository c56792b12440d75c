// One text-generation request: read its settings, build and fit the token
// sequence, reuse what the model context holds, evaluate the rest in
// batches, then sample token by token under the optional grammar, streaming
// the text and applying the stop rules; finally the statistics.

#include "gpttype_adapter.h"

#include "gpttype_context_reuse.h"
#include "gpttype_images.h"
#include "gpttype_samplers.h"
#include "gpttype_state.h"

#include "common.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

namespace {

const char * const NOT_INITIALIZED = "\nWarning: OSRL text generation not initialized!\n";

generation_outputs failed() {
    generation_finished = true;
    return {0, nullptr};
}

std::string text_or_empty(const char * s) {
    return s == nullptr ? std::string() : std::string(s);
}

void shift_in(std::vector<int32_t> & window, int32_t id) {
    if (!window.empty()) {
        window.erase(window.begin());
        window.push_back(id);
    }
}

// Newlines written as backslash and n, for the progress lines.
std::string escaped(std::string text) {
    utreplace(text, "\n", "\\n");
    return text;
}

// The context list names the tokens the model context holds. The token
// drawn last is never evaluated (the loop ends first), and a failed request
// may stop between feeding and evaluating: whatever way the request ends,
// the list keeps only the evaluated positions, so that the next request's
// reuse never counts a token the context lacks.
struct context_list_guard {
    ~context_list_guard() {
        if (n_past >= 0 && current_context_tokens.size() > (size_t) n_past) {
            current_context_tokens.resize((size_t) n_past);
        }
    }
};

generation_outputs generate_request(const generation_inputs & inputs) {
    gpt_params & params = *adapter_params;
    const FileFormat format = loaded_file_format;
    const context_list_guard keep_evaluated;

    if (adapter_debug_mode == 1 && format == FF_GGUF) {
        llama_reset_timings(current_llama_ctx);
    }

    {
        std::lock_guard<std::mutex> lock(output_mutex);
        accumulated_output.clear();
        pending_output_copy.clear();
        final_output_copy.clear();
    }
    last_stop_reason = 0;

    stop_sequences.clear();
    special_stop_ids.clear();
    for (const char * s : inputs.stop_sequence) {
        const std::string stopper = text_or_empty(s);
        if (stopper.empty()) {
            continue;
        }
        stop_sequences.push_back(stopper);
        std::vector<int32_t> ids;
        TokenizeForFormat(stopper, ids, format, false);
        // a runtime whose vocabulary opens every text with its start token
        // puts it in front of the stop text's own token too
        if (ids.size() == 2 && format == FF_GGUF && ids[0] == llama_token_bos(llama_get_model(current_llama_ctx))) {
            ids.erase(ids.begin());
        }
        if (ids.size() == 1 && TokenTextForFormat(ids[0], format).empty()) {
            special_stop_ids.push_back(ids[0]);
        }
    }

    logit_bias_list.clear();
    for (const logit_bias & lb : inputs.logit_biases) {
        if (lb.token_id < 0 || lb.token_id >= loaded_n_vocab || lb.bias == 0.0f) {
            continue;
        }
        // NaN would poison every probability; -inf is a ban and +inf is taken
        // as a very large preference
        if (std::isnan(lb.bias)) {
            continue;
        }
        logit_bias clamped = lb;
        if (std::isinf(lb.bias) && lb.bias > 0) {
            clamped.bias = 1e30f;
        }
        logit_bias_list.push_back(clamped);
    }

    if (format == FF_GGUF) {
        gpttype_read_request_images(inputs, adapter_debug_mode);
    }

    params.prompt            = text_or_empty(inputs.prompt);
    params.seed              = (uint32_t) inputs.seed;
    params.n_ctx             = inputs.ctx_size;
    params.n_predict         = inputs.n_predict;
    params.top_k             = inputs.top_k;
    params.top_p             = inputs.top_p;
    params.min_p             = inputs.min_p;
    params.typical_p         = inputs.typical_p;
    params.tfs_z             = inputs.tfs_z;
    params.temp              = inputs.temperature;
    params.smoothing_factor  = inputs.smoothing;
    params.repeat_penalty    = inputs.repeat_penalty;
    params.repeat_last_n     = inputs.repeat_last_n;
    params.presence_penalty  = inputs.presence_penalty;
    params.mirostat          = inputs.mirostat;
    params.mirostat_tau      = inputs.mirostat_tau;
    params.mirostat_eta      = inputs.mirostat_eta;
    params.dynatemp_range    = inputs.dynatemp_range;
    params.dynatemp_exponent = inputs.dynatemp_exponent;

    const bool show_progress = adapter_debug_mode != -1 && (!inputs.quiet || adapter_debug_mode > 0);

    // the stream is emptied before the request shows as running, so that a
    // poller that sees it running never reads the last request's pieces
    {
        std::lock_guard<std::mutex> lock(generated_tokens_mutex);
        generated_tokens.clear();
    }
    generation_finished = false;

    const std::string grammar_text = text_or_empty(inputs.grammar);
    if (!inputs.keep_grammar_state || grammar_text.empty() || grammar_text != last_grammar_text) {
        BuildGrammarFromText(grammar_text);
    }
    last_grammar_text = grammar_text;

    // a request may not use more context than the model was loaded with, and
    // must leave room for at least one prompt token
    const int loaded_ctx = loaded_context_size;
    if (params.n_ctx < 1 || params.n_ctx > loaded_ctx) {
        printf("\nWarning: the request's context %d is outside 1 to %d, the loaded context; using %d.\n",
               params.n_ctx, loaded_ctx, loaded_ctx);
        params.n_ctx = loaded_ctx;
    }
    if (params.n_predict < 0) {
        params.n_predict = 0;
    }
    if (params.n_predict >= params.n_ctx) {
        printf("\nWarning: n_predict %d does not fit the context of %d tokens; using %d.\n", params.n_predict,
               params.n_ctx, params.n_ctx - 1);
        params.n_predict = params.n_ctx - 1;
    }
    if (params.repeat_last_n < 1) {
        params.repeat_last_n = 1;
    }
    params.repeat_last_n = std::min(params.repeat_last_n, params.n_ctx);
    if (params.top_k < 1) {
        params.top_k = loaded_n_vocab;
    }
    if (params.seed == 0 || params.seed == 0xFFFFFFFF) {
        params.seed = (uint32_t) time(NULL) % 1000000;
        if (adapter_debug_mode == 1) {
            printf("\nUsing Seed: %d", (int) params.seed);
        }
    }

    const int nc = params.n_ctx;
    const int np = params.n_predict;

    std::vector<int32_t> prompt_tokens;
    std::vector<int32_t> memory_tokens;
    const std::string memory_text = text_or_empty(inputs.memory_text);
    if (!TokenizeForFormat(params.prompt, prompt_tokens, format, true) ||
        (!memory_text.empty() && !TokenizeForFormat(memory_text, memory_tokens, format, true))) {
        fprintf(stderr, "\n%s: the request's text cannot be tokenized\n", "gpttype_generate");
        return failed();
    }
    const std::vector<int32_t> image_tokens =
        format == FF_GGUF ? gpttype_encode_images(params.n_threads, params.n_ctx, adapter_debug_mode)
                          : std::vector<int32_t>();
    std::vector<int32_t> start_ids;
    TokenizeForFormat("", start_ids, format, true);
    const bool has_start   = !start_ids.empty();
    const int32_t start_id = has_start ? start_ids[0] : -1;

    // fitting: the prompt keeps its end, the memory stays whole at the front
    // while it fits; no count may go below what a list holds
    auto set_first_to_start = [&](std::vector<int32_t> & v) {
        if (has_start && !v.empty()) {
            v[0] = start_id;
        }
    };
    if ((int) prompt_tokens.size() + np > nc) {
        const size_t keep = (size_t) std::max(0, nc - np);
        prompt_tokens.erase(prompt_tokens.begin(), prompt_tokens.end() - std::min(keep, prompt_tokens.size()));
        set_first_to_start(prompt_tokens);
    }
    gpttype_place_image_tokens(image_tokens, memory_tokens, has_start, start_id, nc, np);
    if (!memory_tokens.empty()) {
        if (has_start && !prompt_tokens.empty() && prompt_tokens[0] == start_id) {
            prompt_tokens.erase(prompt_tokens.begin());
        }
        if (nc < (int) memory_tokens.size() + np + 4) {
            const size_t drop = std::min(memory_tokens.size(), (size_t) ((int) memory_tokens.size() + np + 4 - nc));
            memory_tokens.erase(memory_tokens.begin(), memory_tokens.begin() + drop);
            set_first_to_start(memory_tokens);
        }
        const int total = np + (int) memory_tokens.size() + (int) prompt_tokens.size();
        if (total > nc) {
            const size_t drop = std::min(prompt_tokens.size(), (size_t) (total - nc));
            prompt_tokens.erase(prompt_tokens.begin(), prompt_tokens.begin() + drop);
        }
        prompt_tokens.insert(prompt_tokens.begin(), memory_tokens.begin(), memory_tokens.end());
    }

    recent_tokens.assign((size_t) params.repeat_last_n, 0);
    n_past = 0;

    if (format == FF_GGUF) {
        if (loaded_format_meta.model_architecture == GGUF_ARCH_MAMBA) {
            ContextFastForward(current_context_tokens, prompt_tokens, n_past, recent_tokens, nc,
                               smart_context_tokens, false, true);
            // a recurrent state cannot step back: a prompt the state has
            // wholly consumed already is evaluated again from the start
            if (n_past > 0 && prompt_tokens.empty()) {
                prompt_tokens.assign(current_context_tokens.begin(), current_context_tokens.begin() + n_past);
                n_past = 0;
            }
            if (n_past == 0) {
                llama_kv_cache_clear(current_llama_ctx);
            }
        } else {
            if (context_shift_enabled) {
                PurgeMissingTokens(current_llama_ctx, current_context_tokens, prompt_tokens, np, nc);
            }
            ContextFastForward(current_context_tokens, prompt_tokens, n_past, recent_tokens, nc,
                               smart_context_tokens, !context_shift_enabled && smart_context_enabled, false);
            llama_kv_cache_seq_rm(current_llama_ctx, 0, n_past, -1);
        }
    }

    const bool blas_mode = prompt_tokens.size() >= 32 && ggml_cpu_has_blas() && params.n_batch > 31;

    current_context_tokens.resize((size_t) n_past);

    unused_token_count    = 0;
    remaining_token_count = np;

    std::mt19937 request_rng(params.seed);

    std::vector<samplers> request_sampler_order;
    const int sampler_len = std::min(inputs.sampler_len, SERVICE_MAX_SAMPLERS);
    if (sampler_len < 1) {
        request_sampler_order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                                 SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMPERATURE};
    } else {
        // The order comes from the caller: a value outside the enum is
        // dropped here, before it is ever held as one.
        for (int i = 0; i < sampler_len; ++i) {
            const int32_t s = inputs.sampler_order[i];
            if (s < 0 || s >= SAMPLER_MAX) {
                printf("\nSampleLogits: Unknown Sampler : %d", (int) s);
                continue;
            }
            request_sampler_order.push_back((samplers) s);
        }
    }

    timer_start();

    if (loaded_n_vocab < 1) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
        return failed();
    }

    if (banned_token_ids.empty() && !banned_token_strings.empty()) {
        printf("\n[First Run] Banning %zu token sequences...", banned_token_strings.size());
        for (int v = 0; v < loaded_n_vocab; ++v) {
            const std::string word = TokenTextForFormat(v, format);
            for (const std::string & banned : banned_token_strings) {
                if (word.find(banned) != std::string::npos) {
                    banned_token_ids.push_back(v);
                    break;
                }
            }
        }
        printf("\nBanned a total of %zu tokens.\n", banned_token_ids.size());
    }

    if (show_progress) {
        printf("\n");
    }
    if (adapter_debug_mode == 1) {
        printf("\n[Debug: Dump Input Tokens, format: %d]\n", (int) format);
        std::string dump = TokenListDebugString(prompt_tokens) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                           " Context Size = " + std::to_string(current_context_tokens.size()) + "]\n" +
                           TokenListDebugString(current_context_tokens);
        printf("%s\n\n", StripBellCharacters(dump).c_str());
    }

    std::vector<int32_t> pending_tokens;
    size_t input_consumed = 0;
    bool started_sampling = false;
    double pt             = 0.0;
    const int32_t eos_id  = EosTokenForFormat(format, loaded_n_vocab);

    while (remaining_token_count >= 1) {
        if (!started_sampling && show_progress) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", blas_mode ? " [BLAS]" : "", (int) input_consumed,
                   prompt_tokens.size());
        }
        fflush(stdout);

        if (!pending_tokens.empty()) {
            const int ret = llama_decode(current_llama_ctx,
                                         llama_batch_get_one(pending_tokens.data(), (int32_t) pending_tokens.size(),
                                                             n_past, 0));
            if (ret != 0) {
                fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
                return failed();
            }
            n_past += (int32_t) pending_tokens.size();
            pending_tokens.clear();
        }

        if (input_consumed < prompt_tokens.size()) {
            while (input_consumed < prompt_tokens.size()) {
                const int32_t t = prompt_tokens[input_consumed];
                if (gpttype_is_image_placeholder(t)) {
                    // the tokens before the run are evaluated first
                    if (!pending_tokens.empty()) {
                        break;
                    }
                    int run = 0;
                    while (input_consumed < prompt_tokens.size() &&
                           gpttype_is_image_placeholder(prompt_tokens[input_consumed])) {
                        shift_in(recent_tokens, prompt_tokens[input_consumed]);
                        current_context_tokens.push_back(prompt_tokens[input_consumed]);
                        ++input_consumed;
                        ++run;
                    }
                    if (!gpttype_eval_images(current_llama_ctx, params.n_batch, run, show_progress, &n_past)) {
                        return failed();
                    }
                    continue;
                }
                pending_tokens.push_back(t);
                shift_in(recent_tokens, t);
                current_context_tokens.push_back(t);
                ++input_consumed;
                if ((int) pending_tokens.size() >= params.n_batch) {
                    break;
                }
            }
            continue;
        }

        if (!started_sampling) {
            pt = timer_check();
            timer_start();
            if (show_progress) {
                printf("\n");
            }
        }

        float * logits = llama_get_logits(current_llama_ctx);
        float min_logit = logits[0];
        for (int i = 1; i < loaded_n_vocab; ++i) {
            min_logit = std::min(min_logit, logits[i]);
        }
        const float ban_value = min_logit < 0 ? min_logit - 8 : 0;
        if (!inputs.allow_eos && eos_id >= 0 && eos_id < loaded_n_vocab) {
            logits[eos_id] = ban_value;
        }
        for (int32_t id : banned_token_ids) {
            if (id >= 0 && id < loaded_n_vocab) {
                logits[id] = ban_value;
            }
        }

        const int id = SampleLogits(logits, nc, loaded_n_vocab, params.repeat_last_n, params.repeat_penalty,
                                    params.presence_penalty, (float) params.top_k, inputs.top_a, params.top_p,
                                    params.min_p, params.typical_p, params.tfs_z, params.temp, request_rng,
                                    params.mirostat, params.mirostat_tau, params.mirostat_eta,
                                    request_sampler_order, grammar, params.dynatemp_range,
                                    params.dynatemp_exponent, params.smoothing_factor);
        // a grammar that allows no candidate, or not the drawn one, ends the
        // text as an end of stream would
        if (id < 0 || (grammar != nullptr && !GrammarAcceptToken(format, loaded_n_vocab, grammar, id))) {
            if (show_progress) {
                printf("\n(Grammar allows no further token)");
            }
            unused_token_count    = remaining_token_count.load();
            remaining_token_count = 0;
            last_stop_reason      = 1;
            started_sampling      = true;
            break;
        }

        shift_in(recent_tokens, id);
        current_context_tokens.push_back(id);
        pending_tokens.push_back(id);
        remaining_token_count--;

        const std::string text = TokenTextForFormat(id, format);
        if (inputs.stream_tokens) {
            std::lock_guard<std::mutex> lock(generated_tokens_mutex);
            generated_tokens.push_back(text);
        }
        {
            std::lock_guard<std::mutex> lock(output_mutex);
            accumulated_output += text;
        }

        if (show_progress) {
            printf("\rGenerating (%d / %d tokens)", np - remaining_token_count.load(), np);
        }
        if (adapter_debug_mode == 1 && !top_picks.empty()) {
            std::string picks = " [";
            for (size_t i = 0; i < top_picks.size(); ++i) {
                char buf[64];
                std::string t = StripBellCharacters(escaped(TokenTextForFormat(top_picks[i].id, format)));
                snprintf(buf, sizeof(buf), "%.2f%%", top_picks[i].p * 100);
                picks += (i ? " (" : "(") + t + " " + buf + ")";
            }
            printf("%s]\n", picks.c_str());
        }

        bool stopped = false;
        auto stop    = [&](int reason) {
            if (!stopped) {
                unused_token_count = remaining_token_count.load();
                stopped            = true;
            }
            remaining_token_count = 0;
            last_stop_reason      = reason;
        };
        if (inputs.allow_eos && id == eos_id) {
            if (show_progress) {
                printf("\n(EOS token triggered!)");
            }
            stop(1);
        }
        if (std::find(special_stop_ids.begin(), special_stop_ids.end(), id) != special_stop_ids.end()) {
            if (show_progress) {
                printf("\n(Special Stop Token Triggered! ID:%d)", id);
            }
            stop(1);
        }
        for (const std::string & matched : stop_sequences) {
            bool found;
            {
                std::lock_guard<std::mutex> lock(output_mutex);
                found = accumulated_output.find(matched) != std::string::npos;
            }
            if (found) {
                if (show_progress) {
                    printf("\n(Stop sequence triggered: %s)", escaped(matched).c_str());
                }
                stop(2);
                break;
            }
        }
        fflush(stdout);
        started_sampling = true;
    }

    if (adapter_debug_mode == 1) {
        llama_print_timings(current_llama_ctx);
    }
    const double gt      = timer_check();
    const double P       = (double) prompt_tokens.size();
    const int G          = np - unused_token_count.load();
    const float pt_ms    = (float) (P > 0 ? pt * 1000.0 / P : pt * 1000.0);
    const float pt_tps   = 1000.0f / pt_ms;
    const float gt_ms    = (float) (G == 0 ? gt * 1000.0 : gt * 1000.0 / G);
    const float gt_tps   = 1000.0f / gt_ms;
    const float total_tps = G == 0 ? 0.0f : (float) (G / (pt + gt));
    printf("\nCtxLimit: %d/%d, Process:%.2fs (%.1fms/T = %.2fT/s), Generate:%.2fs (%.1fms/T = %.2fT/s), Total:%.2fs "
           "(%.2fT/s)",
           (int) current_context_tokens.size(), nc, pt, pt_ms, pt_tps, gt, gt_ms, gt_tps, pt + gt, total_tps);
    fflush(stdout);

    generation_finished = true;
    last_eval_time      = gt_ms;
    last_process_time   = pt_ms;
    last_token_count    = G;
    last_seed           = (int) params.seed;
    total_gens++;
    std::lock_guard<std::mutex> lock(output_mutex);
    final_output_copy = accumulated_output;
    return {1, final_output_copy.c_str()};
}

} // namespace

generation_outputs gpttype_generate(const generation_inputs inputs) {
    if (adapter_params == nullptr) {
        printf("%s", NOT_INITIALIZED);
        return failed();
    }
    // text the tokenizer or detokenizer cannot take fails the request, never
    // the host
    try {
        return generate_request(inputs);
    } catch (const std::exception & e) {
        fprintf(stderr, "\n%s: the request failed: %s\n", __func__, e.what());
        return failed();
    }
}

const std::string & gpttype_get_pending_output() {
    if (adapter_params == nullptr) {
        printf("%s", NOT_INITIALIZED);
        return pending_output_copy;
    }
    std::lock_guard<std::mutex> lock(output_mutex);
    pending_output_copy = accumulated_output;
    return pending_output_copy;
}

bool gpttype_generate_abort() {
    if (adapter_params == nullptr) {
        printf("%s", NOT_INITIALIZED);
    }
    // only the first abort of a request knows what was left: a repeated one
    // (hosts keep asking until the request ends) must not count it as used
    const int left = remaining_token_count.exchange(0);
    if (left > 0) {
        unused_token_count = left;
    }
    return true;
}
