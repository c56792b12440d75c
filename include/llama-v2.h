#pragma once

// The second-generation LLaMA runtime of "ggml", "ggmf" and older "ggjt"
// files: contexts over a loaded model, evaluation of token batches into
// logits, tokenizing, the getters, timings and build summary, and its fixed
// special token ids. The caller sets the second-generation tensor library's layout
// switch (SetQuantsUnshuffled) before a load: 1 for "ggjt" v2 files, 0 for
// the older containers.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LLAMA_V2_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t llama_v2_token;

struct llama_v2_context;

typedef void (*llama_v2_progress_callback)(float progress, void * user_data);

struct llama_v2_context_params {
    int32_t n_ctx;        // positions of the key/value cache
    int32_t n_gpu_layers; // without a device every layer stays on the CPU
    int32_t seed;         // negative: from the clock

    bool kv_f16;     // F16 key/value cache (else F32)
    bool all_logits; // keep the logits of every position of a batch
    bool vocab_only; // hyperparameters and vocabulary only
    bool use_mmap;
    bool use_mlock;
    bool embedding; // keep the last position's normalized output

    llama_v2_progress_callback progress_callback; // null: dots on standard error
    void *                     progress_user_data;
};

LLAMA_V2_API struct llama_v2_context_params llama_v2_context_default_params(void);

LLAMA_V2_API bool llama_v2_mmap_supported(void);
LLAMA_V2_API bool llama_v2_mlock_supported(void);

// Null, with the reason on standard error, when the file cannot be loaded
// or the context's memory cannot be had.
LLAMA_V2_API struct llama_v2_context * llama_v2_init_from_file(const char * path_model,
                                                               struct llama_v2_context_params params);
LLAMA_V2_API void llama_v2_free(struct llama_v2_context * ctx);

// Evaluates n_tokens ids at positions n_past...; 0 on success, 1 (with the
// reason on standard error, context unchanged) for a call outside the
// context's bounds or the vocabulary.
LLAMA_V2_API int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens,
                               int n_past, int n_threads);

LLAMA_V2_API int llama_v2_n_vocab(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_ctx(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_embd(const struct llama_v2_context * ctx);

// The last evaluation's logits: n_vocab values, or n_vocab per position of
// the batch with all_logits.
LLAMA_V2_API float * llama_v2_get_logits(struct llama_v2_context * ctx);
// n_embd values when the context keeps an embedding, else null.
LLAMA_V2_API float * llama_v2_get_embeddings(struct llama_v2_context * ctx);
LLAMA_V2_API int     llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx);

// The ids of text (none for an empty text, even with add_bos), with the
// beginning-of-sequence id first when add_bos is set. Returns their count,
// or, when more than n_max_tokens, minus the count (tokens untouched);
// INT32_MIN, with the reason on standard error, for a null context or text.
LLAMA_V2_API int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                   int n_max_tokens, bool add_bos);
// The raw bytes of an id's entry, or null for an id outside the vocabulary.
LLAMA_V2_API const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token);

LLAMA_V2_API llama_v2_token llama_v2_token_bos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_eos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_nl(void);

// The quantizer: a LLaMA file of one or more parts, its two-dimensional
// weights quantized, into one "ggjt" v2 file, written beside the output and
// renamed over it once complete (no file is left after a failure; an output
// that is the input itself is refused). 0 on success, 1 with the reason on
// standard error. nthread <= 0: the hardware's thread count.
enum llama_v2_ftype {
    LLAMA_V2_FTYPE_ALL_F32              = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V2_FTYPE_MOSTLY_Q4_2          = 5, // refused by the quantizer
    LLAMA_V2_FTYPE_MOSTLY_Q4_3          = 6, // refused by the quantizer
    LLAMA_V2_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

LLAMA_V2_API int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype,
                                         int nthread);

// LoRA adapters ("ggla" files): every .loraA/.loraB pair merged into its
// weight as W += (alpha / r) * B * A^T, from the weight of path_base_model
// when given (null: the model's own). The whole adapter is checked before
// any weight changes; a model whose weights are mapped from its file is
// refused. 0 applied, 1 with the reason on standard error.
LLAMA_V2_API int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);

// Load, sample, prompt, evaluation and total times on standard error.
LLAMA_V2_API void llama_v2_print_timings(struct llama_v2_context * ctx);
LLAMA_V2_API void llama_v2_reset_timings(struct llama_v2_context * ctx);

// "AVX = 1 | AVX2 = 1 | ... | VSX = 0 | ": one process-wide text, rebuilt
// by every call.
LLAMA_V2_API const char * llama_v2_print_system_info(void);

// Samplers over a caller-owned candidate list, as the third generation's
// (llama-v3.h) with the second generation's rules: every negative seed
// seeds from the clock, top-p drops the entry that crosses p (so min_keep
// 0 can empty the list), tail-free always normalises its differences.
typedef struct llama_v2_token_data {
    llama_v2_token id;
    float logit;
    float p;
} llama_v2_token_data;

typedef struct llama_v2_token_data_array {
    llama_v2_token_data * data;
    size_t size;
    bool sorted;
} llama_v2_token_data_array;

LLAMA_V2_API void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed);
LLAMA_V2_API void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        int k, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        float p, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_temperature(struct llama_v2_context * ctx,
                                              llama_v2_token_data_array * candidates, float temp);
LLAMA_V2_API void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx,
                                                     llama_v2_token_data_array * candidates,
                                                     const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V2_API void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                                   llama_v2_token_data_array * candidates,
                                                                   const llama_v2_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx,
                                                         llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx,
                                                  llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx,
                                                           llama_v2_token_data_array * candidates, float tau,
                                                           float eta, int m, float * mu);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                              llama_v2_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

// State blobs and "ggsn" session files, as the third generation's: a blob
// or file that does not fit the context is refused (0 or false, with the
// reason on standard error) and changes nothing.
LLAMA_V2_API size_t llama_v2_get_state_size(const struct llama_v2_context * ctx);
LLAMA_V2_API size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst);
LLAMA_V2_API size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src);
LLAMA_V2_API bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             llama_v2_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V2_API bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             const llama_v2_token * tokens, size_t n_token_count);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <string>
#include <utility>
#include <vector>

struct ggml_v2_tensor;

// The ids of text, in a vector sized to them.
LLAMA_V2_API std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                           bool add_bos);

// The tokenizer of unversioned "ggml" files, whose vocabulary has no
// scores: the longest pieces (up to 18 bytes) win; an empty text with
// add_bos gives the one id 1. The buffer form answers as llama_v2_tokenize
// does; the vector form takes any number of ids.
LLAMA_V2_API int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                          int n_max_tokens, bool add_bos);
LLAMA_V2_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx,
                                                                  const std::string & text, bool add_bos);

// Every weight of the context's model with its name, in file order.
LLAMA_V2_API std::vector<std::pair<std::string, struct ggml_v2_tensor *>> &
llama_v2_internal_get_tensor_map(struct llama_v2_context * ctx);

#endif
