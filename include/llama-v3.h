#pragma once

// The third-generation LLaMA runtime of "ggjt" v3 files: its process-wide
// log, its fixed special token ids, models, contexts and evaluation.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LLAMA_V3_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_v3_token;

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN  = 3,
    LLAMA_V3_LOG_LEVEL_INFO  = 4,
};

// Receives every message of the runtime exactly as formatted (trailing
// newlines included).
typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

// Installs the callback (null: back to standard error) and its user data
// for every later message; not thread-safe: call it before other threads
// use the runtime.
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data);

struct llama_v3_model;
struct llama_v3_context;

typedef void (*llama_v3_progress_callback)(float progress, void * user_data);

struct llama_v3_context_params {
    uint32_t seed; // 0xFFFFFFFF: from the clock
    int32_t  n_ctx;
    int32_t  n_batch;
    int32_t  n_gqa;
    float    rms_norm_eps;
    int32_t  n_gpu_layers; // without a device every layer stays on the CPU
    int32_t  main_gpu;
    const float * tensor_split;
    float    rope_freq_base;
    float    rope_freq_scale;
    llama_v3_progress_callback progress_callback;
    void *   progress_user_data;
    bool     low_vram;
    bool     mul_mat_q;
    bool     kv_f16;
    bool     all_logits;
    bool     vocab_only;
    bool     use_mmap;
    bool     use_mlock;
    bool     embedding;
};

LLAMA_V3_API struct llama_v3_context_params llama_v3_context_default_params(void);

LLAMA_V3_API void    llama_v3_backend_init(bool numa);
LLAMA_V3_API void    llama_v3_backend_free(void);
LLAMA_V3_API int64_t llama_v3_time_us(void);

// Null (with the reason in the log) when the file cannot be loaded.
LLAMA_V3_API struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model,
                                                                   struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free_model(struct llama_v3_model * model);

LLAMA_V3_API struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                                       struct llama_v3_context_params params);
// A context owning the model it loads.
LLAMA_V3_API struct llama_v3_context * llama_v3_init_from_file(const char * path_model,
                                                               struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free(struct llama_v3_context * ctx);

// "LLaMA <size class> <file type>", as snprintf.
LLAMA_V3_API int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size);

// Evaluates n_tokens ids (or n_tokens rows of n_embd floats) at positions
// n_past...; 0 on success, 1 (with the reason in the log, context
// unchanged) for a call outside the context's bounds or the vocabulary.
LLAMA_V3_API int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past,
                               int n_threads);
LLAMA_V3_API int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past,
                                    int n_threads);
// Evaluates one beginning-of-sequence token at position 511 on one thread
// and writes the computed graph to fname; 0 on success, 1 (with a message)
// when the context holds fewer than 512 positions or the call is bad.
LLAMA_V3_API int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname);

LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

// ---------------------------------------------------------------------------
// Samplers over a caller-owned candidate list. The context may be null for
// every filter (then no time is booked); the pickers need it for its random
// engine and counters and return -1 for an empty list.

typedef struct llama_v3_token_data {
    llama_v3_token id;
    float logit;
    float p;
} llama_v3_token_data;

typedef struct llama_v3_token_data_array {
    llama_v3_token_data * data;
    size_t size;
    bool sorted; // by logit, highest first
} llama_v3_token_data_array;

// 0xFFFFFFFF seeds from the clock.
LLAMA_V3_API void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed);

LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
// k <= 0 keeps the whole list.
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                        int32_t k, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                        float p, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                            float z, size_t min_keep);
// Leaves the list in typicality order, marked unsorted.
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context * ctx,
                                              llama_v3_token_data_array * candidates, float temp);
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx,
                                                     llama_v3_token_data_array * candidates,
                                                     const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                                   llama_v3_token_data_array * candidates,
                                                                   const llama_v3_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);
// Needs a list of all n_vocab ids in id order (any other list is left as it
// is); turns the guidance context's logits into log-probabilities.
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates,
                                                           struct llama_v3_context * guidance, float scale);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx,
                                                         llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx,
                                                  llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates, float tau,
                                                           float eta, int32_t m, float * mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                              llama_v3_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

// ---------------------------------------------------------------------------
// Grammar-constrained sampling over rule tables from the host: each rule is
// its alternatives, separated by ALT and closed by END.

enum llama_v3_gretype {
    LLAMA_V3_GRETYPE_END            = 0, // end of a rule
    LLAMA_V3_GRETYPE_ALT            = 1, // start of the next alternative
    LLAMA_V3_GRETYPE_RULE_REF       = 2, // value: the index of the rule referred to
    LLAMA_V3_GRETYPE_CHAR           = 3, // value: a code point starting a set
    LLAMA_V3_GRETYPE_CHAR_NOT       = 4, // the start of a negated set
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, // the inclusive upper end of a range
    LLAMA_V3_GRETYPE_CHAR_ALT       = 6, // a further member of the set
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t value;
} llama_v3_grammar_element;

struct llama_v3_grammar;

// Null (with the reason in the log) for rules with a reference or start
// index out of range, an unknown element kind, a malformed set, or a rule
// that can reach itself without consuming a character.
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules,
                                                             size_t n_rules, size_t start_rule_index);
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar * grammar);
// Sets the logit of every candidate the grammar cannot take next to -inf:
// empty texts and ids outside the vocabulary always, the end-of-sequence id
// unless the text may end here.
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          const struct llama_v3_grammar * grammar);
// Advances the grammar over the token's text; a token it cannot take leaves
// it unchanged, with an error in the log.
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                                llama_v3_token token);

// ---------------------------------------------------------------------------
// State blobs and "ggsn" session files. A blob applies only to a context of
// the same model and switches; a blob or file that does not fit the context
// is refused (0 or false, with the reason in the log) and changes nothing.

// The largest blob the context writes.
LLAMA_V3_API size_t llama_v3_get_state_size(const struct llama_v3_context * ctx);
// dst holds at least llama_v3_get_state_size bytes; returns the bytes written.
LLAMA_V3_API size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst);
// The bytes consumed, 0 for a blob the context cannot take.
LLAMA_V3_API size_t llama_v3_set_state_data(struct llama_v3_context * ctx, const uint8_t * src);
LLAMA_V3_API bool llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             llama_v3_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V3_API bool llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                             const llama_v3_token * tokens, size_t n_token_count);

// ---------------------------------------------------------------------------
// The quantizer: a LLaMA file of any container into a "ggjt" v3 file of the
// requested file type, written beside the output and renamed over it once
// complete (no file is left after a failure; an output that is the input
// itself is refused).

enum llama_v3_ftype {
    LLAMA_V3_FTYPE_ALL_F32       = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16    = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0   = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1   = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0   = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0   = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1   = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K   = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K   = 18,
};

typedef struct llama_v3_model_quantize_params {
    int nthread; // <= 0: the hardware's thread count
    enum llama_v3_ftype ftype;
    bool allow_requantize;
    bool quantize_output_tensor;
} llama_v3_model_quantize_params;

LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);
// 0 on success, 1 with the reason in the log.
LLAMA_V3_API int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                                         const llama_v3_model_quantize_params * params);

// ---------------------------------------------------------------------------
// LoRA adapters ("ggla" files): every .loraA/.loraB pair merged into its
// weight as W += (alpha / r) * B * A^T, from the weight of path_base_model
// when given (null: the model's own). The whole adapter is checked before
// any weight changes; 0 applied, 1 with the reason in the log.
LLAMA_V3_API int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                                     const char * path_base_model, int n_threads);
LLAMA_V3_API int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);
// Tokenizers: the ids of text (NUL-terminated) into tokens, the
// beginning-of-sequence id first with add_bos (an empty text gives none).
// Returns the count written; minus the count needed, tokens untouched,
// when more than n_max_tokens; INT32_MIN (with the reason in the log) for
// a text that cannot be tokenized, such as one needing a byte that the
// vocabulary lacks.
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text,
                                              llama_v3_token * tokens, int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens,
                                   int n_max_tokens, bool add_bos);

// The raw bytes of a vocabulary entry (owned by the model, possibly empty
// or part of a UTF-8 sequence); null for an id outside the vocabulary.
LLAMA_V3_API const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model,
                                                           llama_v3_token token);
LLAMA_V3_API const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token);

// What a host reads from a model or context (a null one reads as 0 or
// null): capabilities, sizes, the logits and embedding outputs of the
// last evaluation, and the positions the key/value cache holds.
LLAMA_V3_API int  llama_v3_max_devices(void);
LLAMA_V3_API bool llama_v3_mmap_supported(void);
LLAMA_V3_API bool llama_v3_mlock_supported(void);

LLAMA_V3_API int llama_v3_n_vocab_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_ctx_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_embd_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_vocab(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_ctx(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_embd(const struct llama_v3_context * ctx);

LLAMA_V3_API float * llama_v3_get_logits(struct llama_v3_context * ctx);
LLAMA_V3_API float * llama_v3_get_embeddings(struct llama_v3_context * ctx);
LLAMA_V3_API int     llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx);

// The texts (owned by the model) and scores of the first
// min(capacity, n_vocab) entries; returns that count, writing nothing when
// it is 0 or less.
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings,
                                               float * scores, int capacity);
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores,
                                    int capacity);

// Milliseconds on the monotonic clock: the start (the load or the last
// reset) and now, then the load and the time spent in sampling, prompt
// batches and single-token evaluations, with their counts (each at least 1).
struct llama_v3_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_prompt_eval_ms;
    double t_eval_ms;

    int32_t n_sample;
    int32_t n_prompt_eval;
    int32_t n_eval;
};

LLAMA_V3_API struct llama_v3_timings llama_v3_get_timings(const struct llama_v3_context * ctx);
// The timings as information lines of the log.
LLAMA_V3_API void llama_v3_print_timings(struct llama_v3_context * ctx);
// Restarts the clock since the load and zeroes the counters; the load time stays.
LLAMA_V3_API void llama_v3_reset_timings(struct llama_v3_context * ctx);

// "AVX = d | AVX2 = d | ... | VSX = d | ": the processor features of the
// build; the text stays valid until the next call.
LLAMA_V3_API const char * llama_v3_print_system_info(void);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

struct ggml_v3_tensor;

// Every weight tensor of the context's model with its name, in load order.
LLAMA_V3_API const std::vector<std::pair<std::string, struct ggml_v3_tensor *>> &
llama_v3_internal_get_tensor_map(struct llama_v3_context * ctx);

// The ids of text as the buffer form gives them, the buffer sized from the
// text; empty when the text cannot be tokenized (the reason in the log).
LLAMA_V3_API std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text,
                                                           bool add_bos);

#include <random>

struct llama_token_data_array;

// The two Mirostat samplers with this generation's rules over the current
// runtime's candidate records (llama.h), drawing from rng and booking no
// time: the generation service samples so for models that have no context
// of the current runtime. -1 for an empty list or a null mu.
LLAMA_V3_API int32_t llama_v3_sample_records_mirostat(std::mt19937 & rng, size_t n_vocab,
                                                      struct llama_token_data_array * candidates, float tau,
                                                      float eta, int32_t m, float * mu);
LLAMA_V3_API int32_t llama_v3_sample_records_mirostat_v2(std::mt19937 & rng,
                                                         struct llama_token_data_array * candidates, float tau,
                                                         float eta, float * mu);
#endif

#ifdef __cplusplus

#include <utility>
#include <vector>

// An unfinished UTF-8 character: the bits read so far and the continuation
// bytes still expected (0: none; -1: the text was not UTF-8).
struct llama_v3_partial_utf8 {
    uint32_t value;
    int n_remain;
};

// The code points of the zero-terminated text (ended by 0) after the
// unfinished character partial_start, and the one left open at its end.
LLAMA_V3_API std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                              llama_v3_partial_utf8 partial_start);

#endif
