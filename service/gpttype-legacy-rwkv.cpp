// RWKV, formats 300 and 301: the load of either runtime with the vocabulary
// file beside the host program, and the request side, which hands the
// recurrent state from one evaluation, and one request, to the next.

#include "gpttype_legacy.h"

#include "gpttype_state.h"

#include "common.h"
#include "rwkv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Format 300 runs on the second generation, 301 on the third.
bool on_v3(FileFormat format) {
    return FileFormatGenerationOf(format) == FF_GEN_V3;
}

rwkv_context * current_rwkv_ctx       = nullptr; // format 301
rwkv_v2_context * current_rwkv_v2_ctx = nullptr; // format 300

// The service's buffers of the loaded context. An evaluation reads
// rwkv_state_in (null: the initial state) and leaves its state in
// rwkv_state_out and, when asked, the logits in rwkv_logits_out.
float * rwkv_state_in  = nullptr;
float * rwkv_state_out = nullptr;
std::vector<float> rwkv_logits_out;

// Room the runtimes' outputs get beyond their element counts (512 bytes).
constexpr size_t RWKV_BUFFER_SLACK = 512 / sizeof(float);

// The two state buffers rwkv_state_out points into: an evaluation writes the
// one it does not read, so that the state before the last token evaluated
// survives it. A request whose prompt the state has wholly consumed already
// evaluates that token again from there, for the logits of its first draw.
std::vector<float> state_buffers[2];
// The state before the last evaluated token (null: the initial state);
// unknown after a run of several tokens evaluated at once.
bool prior_known    = false;
float * prior_state = nullptr;

size_t model_vocab_size() {
    return current_rwkv_ctx != nullptr ? rwkv_get_n_vocab(current_rwkv_ctx)
                                       : rwkv_v2_get_logits_buffer_element_count(current_rwkv_v2_ctx);
}

// The model's logits into legacy_logits: as many as both hold. Ids the
// vocabulary file names beyond the model's logits get a value no sampler
// picks (as a grammar's rejection does).
void copy_logits() {
    const size_t n = std::min(legacy_logits.size(), model_vocab_size());
    std::copy(rwkv_logits_out.begin(), rwkv_logits_out.begin() + (std::ptrdiff_t) n, legacy_logits.begin());
    std::fill(legacy_logits.begin() + (std::ptrdiff_t) n, legacy_logits.end(), -INFINITY);
}

float * buffer_other_than(float * in) {
    return in == state_buffers[0].data() ? state_buffers[1].data() : state_buffers[0].data();
}

// The state after an evaluation from `in` into `out` is where the next one
// starts.
void hand_over(float * in, float * out, bool one_token) {
    prior_known    = one_token;
    prior_state    = in;
    rwkv_state_out = out;
    rwkv_state_in  = out;
}

// One token from rwkv_state_in; false after the runtime's message.
bool eval_token(FileFormat format, int32_t token, int n_threads, bool with_logits) {
    float * in  = rwkv_state_in;
    float * out = buffer_other_than(in);
    // the second generation always writes its logits
    const bool ok = !on_v3(format)
                        ? rwkv_v2_eval(current_rwkv_v2_ctx, token, in, out, rwkv_logits_out.data())
                        : rwkv_eval(current_rwkv_ctx, n_threads, (uint32_t) token, in, out,
                                    with_logits ? rwkv_logits_out.data() : nullptr);
    if (ok) {
        hand_over(in, out, true);
    }
    return ok;
}

// A run of tokens from rwkv_state_in on one sequence graph.
bool eval_sequence(const std::vector<int32_t> & tokens, int n_threads, bool with_logits) {
    const std::vector<uint32_t> ids(tokens.begin(), tokens.end());
    float * in    = rwkv_state_in;
    float * out   = buffer_other_than(in);
    const bool ok = rwkv_eval_sequence(current_rwkv_ctx, n_threads, ids.data(), ids.size(), in, out,
                                       with_logits ? rwkv_logits_out.data() : nullptr);
    if (ok) {
        hand_over(in, out, false);
    }
    return ok;
}

// The window of recent tokens as it stood after the first n context tokens.
void refill_recent_tokens(size_t n) {
    std::fill(recent_tokens.begin(), recent_tokens.end(), 0);
    const size_t kept = std::min(recent_tokens.size(), n);
    std::copy(current_context_tokens.begin() + (std::ptrdiff_t) (n - kept),
              current_context_tokens.begin() + (std::ptrdiff_t) n,
              recent_tokens.end() - (std::ptrdiff_t) kept);
}

// The vocabulary has something read from its file: the plain reader leaves
// one empty entry for an empty file, the world reader adds its token 0 by
// itself.
bool vocabulary_usable(bool world) {
    const size_t first = world ? 1 : 0;
    return std::any_of(rwkv_vocab.begin() + (std::ptrdiff_t) std::min(first, rwkv_vocab.size()), rwkv_vocab.end(),
                       [](const std::string & entry) { return !entry.empty(); });
}

} // namespace

ModelLoadStatus legacy_rwkv_load(const load_model_inputs & inputs, FileFormat format, const legacy_load_settings &) {
    // whatever an earlier load left: the vocabulary readers append
    legacy_rwkv_unload();

    const uint32_t n_threads = (uint32_t) adapter_params->n_threads;
    bool world               = false;
    size_t n_state = 0, n_logits = 0;
    if (on_v3(format)) {
        current_rwkv_ctx = rwkv_init_from_file(loaded_model_path.c_str(), n_threads);
        if (current_rwkv_ctx == nullptr) {
            gpttype_print_load_failure();
            return MODEL_LOAD_FAIL;
        }
        if (inputs.gpu_layers > 0) {
            rwkv_gpu_offload_layers(current_rwkv_ctx, (uint32_t) inputs.gpu_layers);
        }
        const size_t v = rwkv_get_n_vocab(current_rwkv_ctx);
        printf("\nDetected Vocab: %zu", v);
        world = v > 60000;
        if (world) {
            printf("\nUsing WORLD TOKENIZER");
            read_rwkv_world_vocab();
        } else {
            read_rwkv_vocab();
        }
        n_state  = rwkv_get_state_buffer_element_count(current_rwkv_ctx);
        n_logits = rwkv_get_logits_buffer_element_count(current_rwkv_ctx);
    } else {
        current_rwkv_v2_ctx = rwkv_v2_init_from_file(loaded_model_path.c_str(), n_threads);
        if (current_rwkv_v2_ctx == nullptr) {
            gpttype_print_load_failure();
            return MODEL_LOAD_FAIL;
        }
        read_rwkv_vocab();
        n_state  = rwkv_v2_get_state_buffer_element_count(current_rwkv_v2_ctx);
        n_logits = rwkv_v2_get_logits_buffer_element_count(current_rwkv_v2_ctx);
    }

    // without its vocabulary the model has nothing to draw from
    if (!vocabulary_usable(world)) {
        fprintf(stderr, "\n%s: error: the RWKV vocabulary %s%s is missing or holds no tokens\n", __func__,
                executable_path.c_str(), world ? "rwkv_world_vocab.embd" : "rwkv_vocab.embd");
        legacy_rwkv_unload();
        return MODEL_LOAD_FAIL;
    }
    legacy_vocab = gpt_vocab();
    for (size_t i = 0; i < rwkv_vocab.size(); ++i) {
        legacy_vocab.token_to_id[rwkv_vocab[i]] = (gpt_vocab::id) i;
        legacy_vocab.id_to_token[(gpt_vocab::id) i] = rwkv_vocab[i];
    }
    const size_t count = rwkv_vocab.size();
    printf("\nRWKV Vocab: %u\n", (unsigned) count);
    legacy_logits.assign(count, 0.0f);
    loaded_n_vocab = (int) legacy_vocab.id_to_token.size();

    for (std::vector<float> & buffer : state_buffers) {
        buffer.assign(n_state + RWKV_BUFFER_SLACK, 0.0f);
    }
    rwkv_logits_out.assign(n_logits + RWKV_BUFFER_SLACK, 0.0f);
    rwkv_state_in = nullptr;
    const unsigned long state_bytes = (unsigned long) (state_buffers[0].size() * sizeof(float));
    const unsigned long logit_bytes = (unsigned long) (rwkv_logits_out.size() * sizeof(float));
    printf(on_v3(format) ? "\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n"
                         : "\nRWKV old Init: State Buffer:%lu, Logit Buffer:%lu\n",
           state_bytes, logit_bytes);

    // token 0 from the initial state fills the outputs once
    if (eval_token(format, 0, (int) n_threads, true)) {
        copy_logits();
    } else {
        printf(on_v3(format) ? "\nError: RWKV Init Eval Failed!\n" : "\nError: RWKV old Init Eval Failed!\n");
    }
    rwkv_state_in = nullptr;
    return MODEL_LOAD_SUCCESS;
}

void legacy_rwkv_unload() {
    rwkv_free(current_rwkv_ctx);
    current_rwkv_ctx = nullptr;
    rwkv_v2_free(current_rwkv_v2_ctx);
    current_rwkv_v2_ctx = nullptr;
    for (std::vector<float> & buffer : state_buffers) {
        std::vector<float>().swap(buffer);
    }
    std::vector<float>().swap(rwkv_logits_out);
    rwkv_state_in  = nullptr;
    rwkv_state_out = nullptr;
    prior_known    = false;
    prior_state    = nullptr;
    rwkv_vocab.clear();
}

bool legacy_rwkv_eval(FileFormat format, const std::vector<int32_t> & tokens, int32_t, int n_threads,
                      bool want_logits) {
    if (current_rwkv_ctx == nullptr && current_rwkv_v2_ctx == nullptr) {
        return false;
    }
    // all or nothing: a token the model lacks is refused before the state
    // moves
    const size_t n_vocab = model_vocab_size();
    for (int32_t t : tokens) {
        if (t < 0 || (size_t) t >= n_vocab) {
            fprintf(stderr, "\n%s: token %d is outside the model's vocabulary of %zu\n", __func__, (int) t, n_vocab);
            return false;
        }
    }
    if (tokens.empty()) {
        return true;
    }

    bool with_logits = want_logits;
    if (!on_v3(format)) {
        // one graph for one token
        for (int32_t t : tokens) {
            if (!eval_token(format, t, n_threads, true)) {
                return false;
            }
        }
        with_logits = true;
    } else if (tokens.size() > 1) {
        if (!eval_sequence(tokens, n_threads, want_logits)) {
            return false;
        }
    } else if (!eval_token(format, tokens[0], n_threads, want_logits)) {
        return false;
    }
    if (with_logits) {
        copy_logits();
    }
    return true;
}

void legacy_rwkv_prepare_request(std::vector<int32_t> & prompt_tokens) {
    if (n_past <= 0) {
        rwkv_state_in = nullptr;
        return;
    }
    rwkv_state_in = rwkv_state_out;
    if (!prompt_tokens.empty() || current_context_tokens.empty()) {
        return;
    }
    // The state holds the whole prompt already, but the draw needs the
    // logits after its last token: the state steps back to before that
    // token, which is evaluated again; where that state is not known, the
    // whole context is evaluated again from the start.
    const size_t held = std::min((size_t) n_past, current_context_tokens.size());
    if (prior_known && prior_state != nullptr && held == (size_t) n_past) {
        rwkv_state_out = prior_state;
        rwkv_state_in  = prior_state;
        prior_known    = false;
        prompt_tokens.push_back(current_context_tokens[held - 1]);
        n_past -= 1;
        refill_recent_tokens(held - 1);
    } else {
        prompt_tokens.assign(current_context_tokens.begin(), current_context_tokens.begin() + (std::ptrdiff_t) held);
        n_past        = 0;
        rwkv_state_in = nullptr;
        refill_recent_tokens(0);
    }
}
