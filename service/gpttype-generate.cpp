// One text-generation request: read its settings, build and fit the token
// sequence, reuse what the model context holds, evaluate the rest in
// batches, then sample token by token under the optional grammar, streaming
// the text and applying the stop rules; finally the statistics.

#include "gpttype_adapter.h"

#include "gpttype_budget.h"
#include "gpttype_context_reuse.h"
#include "gpttype_images.h"
#include "gpttype_legacy.h"
#include "gpttype_samplers.h"
#include "gpttype_state.h"

#include "ggml-guard.h"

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

// What the steps of one request share. The sizes are the request's after
// clamp_settings has made them usable.
struct request {
    const generation_inputs & inputs;
    gpt_params & params;
    const FileFormat format;
    bool show_progress = false;
    int n_ctx          = 0;
    int n_predict      = 0;

    std::vector<int32_t> prompt_tokens;  // after context reuse: what is still to feed
    std::vector<int32_t> pending_tokens; // fed, not yet evaluated
    size_t input_consumed = 0;           // of prompt_tokens
    bool blas_mode        = false;
    bool started_sampling = false;
    double prompt_seconds = 0.0;         // of the prompt phase, once sampling started

    std::mt19937 rng;
    std::vector<samplers> sampler_order;
    int32_t eos_id = 0;

    request(const generation_inputs & in, gpt_params & p, FileFormat f) : inputs(in), params(p), format(f) {}
};

// Empties the last request's output under the output lock; the stop reason
// starts at 0.
void clear_output() {
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        accumulated_output.clear();
        pending_output_copy.clear();
        final_output_copy.clear();
    }
    last_stop_reason = 0;
}

// The request's non-empty stop strings, and the ids of those that are one
// token without a text of its own (special stop tokens).
void read_stop_sequences(const generation_inputs & inputs, FileFormat format) {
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
}

// The request's biases of ids inside the vocabulary, NaN left out and +inf
// taken as a very large bias.
void read_logit_biases(const generation_inputs & inputs) {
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
}

// The request's prompt, sizes and sampling settings into the parameter
// record, as the host gave them.
void copy_settings(const generation_inputs & inputs, gpt_params & params) {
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
}

// Shows the request as running with an empty stream: the stream is emptied
// first, so that a poller that sees the request running never reads the last
// request's pieces.
void start_stream() {
    {
        std::lock_guard<std::mutex> lock(generated_tokens_mutex);
        generated_tokens.clear();
    }
    generation_finished = false;
}

// Builds the request's grammar, unless it keeps the state of an unchanged
// grammar text.
void update_grammar(const generation_inputs & inputs) {
    const std::string grammar_text = text_or_empty(inputs.grammar);
    if (!inputs.keep_grammar_state || grammar_text.empty() || grammar_text != last_grammar_text) {
        BuildGrammarFromText(grammar_text);
    }
    last_grammar_text = grammar_text;
}

// Makes the settings usable: a context of 1 to the loaded size, a budget of
// 0 to one less than the context, a window of 1 to the context, a top-k of
// the vocabulary for none, and a seed from the clock for 0 or -1.
void clamp_settings(gpt_params & params) {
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
}

// Reads the request into the service's state, in the order the host sees it:
// the output emptied, the stop strings, biases, images and settings read,
// then the request shown as running and the grammar and sizes settled.
void read_request(request & r) {
    if (adapter_debug_mode == 1 && r.format == FF_GGUF) {
        llama_reset_timings(current_llama_ctx);
    }
    clear_output();
    read_stop_sequences(r.inputs, r.format);
    read_logit_biases(r.inputs);
    if (r.format == FF_GGUF) {
        gpttype_read_request_images(r.inputs, adapter_debug_mode);
    }
    copy_settings(r.inputs, r.params);
    r.show_progress = adapter_debug_mode != -1 && (!r.inputs.quiet || adapter_debug_mode > 0);
    start_stream();
    update_grammar(r.inputs);
    clamp_settings(r.params);
    r.n_ctx     = r.params.n_ctx;
    r.n_predict = r.params.n_predict;
}

// The tokens to evaluate: the prompt, and the memory with the images'
// placeholders in front, cut to fit the context beside the budget. The
// prompt keeps its end; the memory stays whole at the front while it fits;
// no count goes below what a list holds. False after a message when a text
// cannot be tokenized.
bool fit_prompt(request & r) {
    const int nc = r.n_ctx;
    const int np = r.n_predict;
    std::vector<int32_t> & prompt_tokens = r.prompt_tokens;
    std::vector<int32_t> memory_tokens;
    const std::string memory_text = text_or_empty(r.inputs.memory_text);
    if (!TokenizeForFormat(r.params.prompt, prompt_tokens, r.format, true) ||
        (!memory_text.empty() && !TokenizeForFormat(memory_text, memory_tokens, r.format, true))) {
        fprintf(stderr, "\n%s: the request's text cannot be tokenized\n", "gpttype_generate");
        return false;
    }
    const std::vector<int32_t> image_tokens =
        r.format == FF_GGUF ? gpttype_encode_images(r.params.n_threads, nc, adapter_debug_mode)
                            : std::vector<int32_t>();
    std::vector<int32_t> start_ids;
    TokenizeForFormat("", start_ids, r.format, true);
    const bool has_start   = !start_ids.empty();
    const int32_t start_id = has_start ? start_ids[0] : -1;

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
    return true;
}

// Skips what the model context already holds: n_past becomes the reused
// positions and prompt_tokens what is left to feed; the cache keeps nothing
// past n_past, and the context list names exactly the reused tokens. The
// window of recent tokens starts empty (zeros).
void reuse_context(request & r) {
    const int nc = r.n_ctx;
    std::vector<int32_t> & prompt_tokens = r.prompt_tokens;
    recent_tokens.assign((size_t) r.params.repeat_last_n, 0);
    n_past = 0;

    if (r.format == FF_GGUF) {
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
                PurgeMissingTokens(current_llama_ctx, current_context_tokens, prompt_tokens, r.n_predict, nc);
            }
            ContextFastForward(current_context_tokens, prompt_tokens, n_past, recent_tokens, nc,
                               smart_context_tokens, !context_shift_enabled && smart_context_enabled, false);
            llama_kv_cache_seq_rm(current_llama_ctx, 0, n_past, -1);
        }
    } else if (FileFormatFamilyOf(r.format) == FF_FAMILY_RWKV) {
        // a recurrent state holds only a whole prefix
        ContextFastForward(current_context_tokens, prompt_tokens, n_past, recent_tokens, nc, smart_context_tokens,
                           false, true);
        LegacyPrepareRequest(r.format, prompt_tokens);
    } else {
        // the older evaluators overwrite the positions past n_past
        ContextFastForward(current_context_tokens, prompt_tokens, n_past, recent_tokens, nc, smart_context_tokens,
                           smart_context_enabled, false);
    }

    r.blas_mode = prompt_tokens.size() >= 32 && ggml_cpu_has_blas() && r.params.n_batch > 31;
    current_context_tokens.resize((size_t) n_past);
}

// The budget, the request's generators and its sampler order: the host's
// order with values outside the samplers dropped, or the default order.
void prepare_sampling(request & r) {
    budget_start(r.n_predict);

    // the chain draws with the request's own generator, mirostat with the
    // context's
    r.rng.seed(r.params.seed);
    if (current_llama_ctx != nullptr) {
        llama_set_rng_seed(current_llama_ctx, r.params.seed);
    }

    const int sampler_len = std::min(r.inputs.sampler_len, SERVICE_MAX_SAMPLERS);
    if (sampler_len < 1) {
        r.sampler_order = {SAMPLER_REP_PEN, SAMPLER_TOP_K, SAMPLER_TOP_A, SAMPLER_TFS,
                           SAMPLER_TYPICAL, SAMPLER_TOP_P, SAMPLER_TEMPERATURE};
    } else {
        // The order comes from the caller: a value outside the enum is
        // dropped here, before it is ever held as one.
        for (int i = 0; i < sampler_len; ++i) {
            const int32_t s = r.inputs.sampler_order[i];
            if (s < 0 || s >= SAMPLER_MAX) {
                printf("\nSampleLogits: Unknown Sampler : %d", (int) s);
                continue;
            }
            r.sampler_order.push_back((samplers) s);
        }
    }
    r.eos_id = EosTokenForFormat(r.format, loaded_n_vocab);
}

// Finds, once per load, the ids whose text holds a banned string; the scan
// runs again on every request while it finds none.
void find_banned_tokens(FileFormat format) {
    if (!banned_token_ids.empty() || banned_token_strings.empty()) {
        return;
    }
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

// Debug mode 1: the tokens to feed, then the reused positions and the
// context list.
void dump_input_tokens(const request & r) {
    printf("\n[Debug: Dump Input Tokens, format: %d]\n", (int) r.format);
    std::string dump = TokenListDebugString(r.prompt_tokens) + "\n\n[Debug: n_past=" + std::to_string(n_past) +
                       " Context Size = " + std::to_string(current_context_tokens.size()) + "]\n" +
                       TokenListDebugString(current_context_tokens);
    printf("%s\n\n", StripBellCharacters(dump).c_str());
}

// Evaluates the pending tokens at n_past and moves n_past past them; false
// after a message when the evaluator fails.
bool evaluate_pending(request & r) {
    if (r.pending_tokens.empty()) {
        return true;
    }
    bool ok = false;
    if (r.format == FF_GGUF) {
        ok = llama_decode(current_llama_ctx, llama_batch_get_one(r.pending_tokens.data(),
                                                                 (int32_t) r.pending_tokens.size(), n_past, 0)) == 0;
    } else {
        // inside the prompt only the batch before the last token needs logits
        const bool want_logits = r.input_consumed + 2 >= r.prompt_tokens.size();
        ok = LegacyEval(r.format, r.pending_tokens, n_past, GetThreadsToUse(r.blas_mode), want_logits);
    }
    if (!ok) {
        fprintf(stderr, "\nFailed to predict at %d! Check your context buffer sizes!\n", n_past);
        return false;
    }
    n_past += (int32_t) r.pending_tokens.size();
    r.pending_tokens.clear();
    return true;
}

// Feeds prompt tokens into the pending batch until it holds n_batch tokens
// or the prompt ends; a run of image placeholders, once the tokens before it
// are evaluated, has the images' rows evaluated in its place. False when
// the images fail.
bool feed_prompt(request & r) {
    std::vector<int32_t> & prompt_tokens = r.prompt_tokens;
    while (r.input_consumed < prompt_tokens.size()) {
        const int32_t t = prompt_tokens[r.input_consumed];
        if (gpttype_is_image_placeholder(t)) {
            // the tokens before the run are evaluated first
            if (!r.pending_tokens.empty()) {
                break;
            }
            int run = 0;
            while (r.input_consumed < prompt_tokens.size() &&
                   gpttype_is_image_placeholder(prompt_tokens[r.input_consumed])) {
                shift_in(recent_tokens, prompt_tokens[r.input_consumed]);
                current_context_tokens.push_back(prompt_tokens[r.input_consumed]);
                ++r.input_consumed;
                ++run;
            }
            if (!gpttype_eval_images(current_llama_ctx, r.params.n_batch, run, r.show_progress, &n_past)) {
                return false;
            }
            continue;
        }
        r.pending_tokens.push_back(t);
        shift_in(recent_tokens, t);
        current_context_tokens.push_back(t);
        ++r.input_consumed;
        if ((int) r.pending_tokens.size() >= r.params.n_batch) {
            break;
        }
    }
    return true;
}

// Ends the prompt phase before the first draw: its time is kept and the
// clock restarts for the generation phase.
void end_prompt_phase(request & r) {
    r.prompt_seconds = timer_check();
    timer_start();
    if (r.show_progress) {
        printf("\n");
    }
}

// The next token from the last evaluated logits: the end-of-stream token
// (unless the host allows it) and the banned ids get the ban value, the
// samplers draw, and the grammar takes the drawn id. -1 when the grammar
// allows no token, or not the drawn one; -2 when the model gave too few logits.
int32_t draw_token(request & r) {
    const gpt_params & params = r.params;
    size_t n_logits = (size_t) loaded_n_vocab;
    float * logits  = r.format == FF_GGUF ? llama_get_logits(current_llama_ctx) : LegacyLogits(r.format, &n_logits);
    if (logits == nullptr || n_logits < (size_t) loaded_n_vocab) {
        fprintf(stderr, "\n%s: the model gave %zu logits for a vocabulary of %d\n", "gpttype_generate", n_logits,
                loaded_n_vocab);
        return -2;
    }
    float min_logit = logits[0];
    for (size_t i = 1; i < n_logits; ++i) {
        min_logit = std::min(min_logit, logits[i]);
    }
    const float ban_value = min_logit < 0 ? min_logit - 8 : 0;
    if (!r.inputs.allow_eos && r.eos_id >= 0 && r.eos_id < loaded_n_vocab) {
        logits[r.eos_id] = ban_value;
    }
    for (int32_t id : banned_token_ids) {
        if (id >= 0 && id < loaded_n_vocab) {
            logits[id] = ban_value;
        }
    }

    const int id = SampleLogits(logits, r.n_ctx, loaded_n_vocab, params.repeat_last_n, params.repeat_penalty,
                                params.presence_penalty, (float) params.top_k, r.inputs.top_a, params.top_p,
                                params.min_p, params.typical_p, params.tfs_z, params.temp, r.rng, params.mirostat,
                                params.mirostat_tau, params.mirostat_eta, r.sampler_order, grammar,
                                params.dynatemp_range, params.dynatemp_exponent, params.smoothing_factor);
    if (id < 0 || (grammar != nullptr && !GrammarAcceptToken(r.format, loaded_n_vocab, grammar, id))) {
        return -1;
    }
    return id;
}

// A grammar that allows no further token ends the text as an end of stream
// would.
void stop_at_grammar_end(request & r) {
    if (r.show_progress) {
        printf("\n(Grammar allows no further token)");
    }
    budget_stop();
    last_stop_reason   = 1;
    r.started_sampling = true;
}

// Books a drawn token (window, context list, the pending batch it is
// evaluated in next, the budget) and hands its text to the stream, the
// output and the progress line.
void emit_token(request & r, int32_t id) {
    shift_in(recent_tokens, id);
    current_context_tokens.push_back(id);
    r.pending_tokens.push_back(id);
    budget_take();

    const std::string text = TokenTextForFormat(id, r.format);
    if (r.inputs.stream_tokens) {
        std::lock_guard<std::mutex> lock(generated_tokens_mutex);
        generated_tokens.push_back(text);
    }
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        accumulated_output += text;
    }

    if (r.show_progress) {
        printf("\rGenerating (%d / %d tokens)", budget_drawn(r.n_predict), r.n_predict);
    }
    if (adapter_debug_mode == 1 && !top_picks.empty()) {
        std::string picks = " [";
        for (size_t i = 0; i < top_picks.size(); ++i) {
            char buf[64];
            std::string t = StripBellCharacters(escaped(TokenTextForFormat(top_picks[i].id, r.format)));
            snprintf(buf, sizeof(buf), "%.2f%%", top_picks[i].p * 100);
            picks += (i ? " (" : "(") + t + " " + buf + ")";
        }
        printf("%s]\n", picks.c_str());
    }
}

// The stop rules after a token, each on its own: the end of stream (when the
// host allows it), a special stop token, a stop string anywhere in the
// output. The first that fires, unless an abort came first, records the
// budget left as unused.
void apply_stop_rules(const request & r, int32_t id) {
    auto stop = [&](int reason) {
        budget_stop();
        last_stop_reason = reason;
    };
    if (r.inputs.allow_eos && id == r.eos_id) {
        if (r.show_progress) {
            printf("\n(EOS token triggered!)");
        }
        stop(1);
    }
    if (std::find(special_stop_ids.begin(), special_stop_ids.end(), id) != special_stop_ids.end()) {
        if (r.show_progress) {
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
            if (r.show_progress) {
                printf("\n(Stop sequence triggered: %s)", escaped(matched).c_str());
            }
            stop(2);
            break;
        }
    }
}

// Evaluates and feeds the prompt, then draws token by token until the budget
// is used, a stop rule fires or the host aborts; false when an evaluation
// fails.
bool run_loop(request & r) {
    while (budget_left() >= 1) {
        if (!r.started_sampling && r.show_progress) {
            printf("\rProcessing Prompt%s (%d / %zu tokens)", r.blas_mode ? " [BLAS]" : "", (int) r.input_consumed,
                   r.prompt_tokens.size());
        }
        fflush(stdout);

        if (!evaluate_pending(r)) {
            return false;
        }
        if (r.input_consumed < r.prompt_tokens.size()) {
            if (!feed_prompt(r)) {
                return false;
            }
            continue;
        }

        if (!r.started_sampling) {
            end_prompt_phase(r);
        }
        const int32_t id = draw_token(r);
        if (id == -2) {
            return false;
        }
        if (id < 0) {
            stop_at_grammar_end(r);
            break;
        }
        emit_token(r, id);
        apply_stop_rules(r, id);
        fflush(stdout);
        r.started_sampling = true;
    }
    return true;
}

// The statistics of a request that ran to its end: the summary line, the
// values the getters report, and the whole text as the result.
generation_outputs finish_request(const request & r) {
    if (adapter_debug_mode == 1 && r.format == FF_GGUF) {
        llama_print_timings(current_llama_ctx);
    }
    const int np          = r.n_predict;
    const double pt       = r.prompt_seconds;
    const double gt       = timer_check();
    const double P        = (double) r.prompt_tokens.size();
    const int G           = budget_drawn(np);
    const float pt_ms     = (float) (P > 0 ? pt * 1000.0 / P : pt * 1000.0);
    const float pt_tps    = 1000.0f / pt_ms;
    const float gt_ms     = (float) (G == 0 ? gt * 1000.0 : gt * 1000.0 / G);
    const float gt_tps    = 1000.0f / gt_ms;
    const float total_tps = G == 0 ? 0.0f : (float) (G / (pt + gt));
    printf("\nCtxLimit: %d/%d, Process:%.2fs (%.1fms/T = %.2fT/s), Generate:%.2fs (%.1fms/T = %.2fT/s), Total:%.2fs "
           "(%.2fT/s)",
           (int) current_context_tokens.size(), r.n_ctx, pt, pt_ms, pt_tps, gt, gt_ms, gt_tps, pt + gt, total_tps);
    fflush(stdout);

    generation_finished = true;
    last_eval_time      = gt_ms;
    last_process_time   = pt_ms;
    last_token_count    = G;
    last_seed           = (int) r.params.seed;
    total_gens++;
    std::lock_guard<std::mutex> lock(output_mutex);
    final_output_copy = accumulated_output;
    return {1, final_output_copy.c_str()};
}

// One request from its record to its result, through the steps above.
generation_outputs generate_request(const generation_inputs & inputs) {
    request r(inputs, *adapter_params, loaded_file_format);
    const context_list_guard keep_evaluated;

    read_request(r);
    if (!fit_prompt(r)) {
        return failed();
    }
    reuse_context(r);
    // reuse always leaves a token to evaluate when there is one; without any
    // (no text, and no start token) the first draw would read logits that
    // belong to no position of this request
    if (r.prompt_tokens.empty() && r.n_predict > 0) {
        fprintf(stderr, "\n%s: the request has no token to evaluate: its texts are empty and the model has no "
                        "start token\n",
                __func__);
        return failed();
    }
    prepare_sampling(r);
    timer_start();

    if (loaded_n_vocab < 1) {
        printf("\nWarning! n_vocab is invalid, maybe bad format!");
        return failed();
    }
    find_banned_tokens(r.format);
    if (r.show_progress) {
        printf("\n");
    }
    if (adapter_debug_mode == 1) {
        dump_input_tokens(r);
    }

    if (!run_loop(r)) {
        return failed();
    }
    return finish_request(r);
}

} // namespace

generation_outputs gpttype_generate(const generation_inputs inputs) {
    if (adapter_params == nullptr) {
        printf("%s", NOT_INITIALIZED);
        return failed();
    }
    // text the tokenizer or detokenizer cannot take, or a budget too large
    // for memory, fails the request, never the host
    const char * function = __func__;
    return ggml_guard(generation_outputs{0, nullptr},
                      [function](const char * what) {
                          fprintf(stderr, "\n%s: the request failed: %s\n", function, what);
                          generation_finished = true;
                      },
                      [&] { return generate_request(inputs); });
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
    // hosts keep asking until the request ends; only the first abort of a
    // request records what was left
    budget_stop();
    return true;
}
