#pragma once

// Public interface of the language-model runtime: loading GGUF models and
// asking them about themselves. C-compatible; everything declared here is
// exported from liblantern.so.

#include "ggml.h"
#include "ggml-backend.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LLAMA_MAX_DEVICES 16

#ifdef __cplusplus
extern "C" {
#endif

struct llama_model;
struct llama_context;

typedef int32_t llama_pos;
typedef int32_t llama_token;
typedef int32_t llama_seq_id;

enum llama_vocab_type {
    LLAMA_VOCAB_TYPE_NONE = 0, // a model without a vocabulary
    LLAMA_VOCAB_TYPE_SPM  = 1, // SentencePiece-style byte-fallback BPE
    LLAMA_VOCAB_TYPE_BPE  = 2, // byte-level BPE
    LLAMA_VOCAB_TYPE_WPM  = 3, // word-piece
};

enum llama_rope_type {
    LLAMA_ROPE_TYPE_NONE = -1,
    LLAMA_ROPE_TYPE_NORM = 0, // adjacent pairs
    LLAMA_ROPE_TYPE_NEOX = 2, // the two halves of the rotated part
};

enum llama_token_type {
    LLAMA_TOKEN_TYPE_UNDEFINED    = 0,
    LLAMA_TOKEN_TYPE_NORMAL       = 1,
    LLAMA_TOKEN_TYPE_UNKNOWN      = 2,
    LLAMA_TOKEN_TYPE_CONTROL      = 3,
    LLAMA_TOKEN_TYPE_USER_DEFINED = 4,
    LLAMA_TOKEN_TYPE_UNUSED       = 5,
    LLAMA_TOKEN_TYPE_BYTE         = 6,
};

// Predominant weight type of a model file.
enum llama_ftype {
    LLAMA_FTYPE_ALL_F32              = 0,
    LLAMA_FTYPE_MOSTLY_F16           = 1,
    LLAMA_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    // 5 and 6 are retired
    LLAMA_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_FTYPE_MOSTLY_Q6_K          = 18,
    LLAMA_FTYPE_MOSTLY_IQ2_XXS       = 19,
    LLAMA_FTYPE_MOSTLY_IQ2_XS        = 20,
    LLAMA_FTYPE_MOSTLY_Q2_K_S        = 21,
    LLAMA_FTYPE_MOSTLY_IQ3_XS        = 22,
    LLAMA_FTYPE_MOSTLY_IQ3_XXS       = 23,
    LLAMA_FTYPE_MOSTLY_IQ1_S         = 24,
    LLAMA_FTYPE_MOSTLY_IQ4_NL        = 25,
    LLAMA_FTYPE_MOSTLY_IQ3_S         = 26,
    LLAMA_FTYPE_MOSTLY_IQ3_M         = 27,
    LLAMA_FTYPE_MOSTLY_IQ2_S         = 28,
    LLAMA_FTYPE_MOSTLY_IQ2_M         = 29,
    LLAMA_FTYPE_MOSTLY_IQ4_XS        = 30,
    LLAMA_FTYPE_MOSTLY_IQ1_M         = 31,

    LLAMA_FTYPE_GUESSED = 1024, // not stated by the file but derived from its tensors
};

enum llama_rope_scaling_type {
    LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    LLAMA_ROPE_SCALING_TYPE_NONE        = 0,
    LLAMA_ROPE_SCALING_TYPE_LINEAR      = 1,
    LLAMA_ROPE_SCALING_TYPE_YARN        = 2,
    LLAMA_ROPE_SCALING_TYPE_MAX_VALUE   = LLAMA_ROPE_SCALING_TYPE_YARN,
};

enum llama_pooling_type {
    LLAMA_POOLING_TYPE_UNSPECIFIED = -1,
    LLAMA_POOLING_TYPE_NONE        = 0,
    LLAMA_POOLING_TYPE_MEAN        = 1,
    LLAMA_POOLING_TYPE_CLS         = 2,
};

enum llama_split_mode {
    LLAMA_SPLIT_MODE_NONE  = 0, // everything offloaded on the main GPU
    LLAMA_SPLIT_MODE_LAYER = 1, // whole layers spread over the GPUs
    LLAMA_SPLIT_MODE_ROW   = 2, // matrix rows spread over the GPUs
};

// Called with the load progress in [0, 1]; returning false cancels the load.
typedef bool (*llama_progress_callback)(float progress, void * user_data);

enum llama_model_kv_override_type {
    LLAMA_KV_OVERRIDE_TYPE_INT   = 0,
    LLAMA_KV_OVERRIDE_TYPE_FLOAT = 1,
    LLAMA_KV_OVERRIDE_TYPE_BOOL  = 2,
};

// One metadata override; a list of them ends with an entry whose key is empty.
struct llama_model_kv_override {
    char key[128];
    enum llama_model_kv_override_type tag;
    union {
        int64_t int_value;
        double  float_value;
        bool    bool_value;
    };
};

struct llama_model_params {
    int32_t n_gpu_layers;           // layers to offload; the output layer counts as one more
    enum llama_split_mode split_mode;
    int32_t main_gpu;               // device of split modes none and row
    const float * tensor_split;     // share per device, or NULL

    // NULL selects the default, which prints dots as the load advances
    llama_progress_callback progress_callback;
    void * progress_callback_user_data;

    const struct llama_model_kv_override * kv_overrides; // NULL or ended by an empty key

    bool vocab_only; // read metadata and vocabulary, no weights
    bool use_mmap;   // lay host weights over a read-only mapping of the file
    bool use_mlock;  // keep host weights resident
};

typedef void (*llama_log_callback)(enum ggml_log_level level, const char * text, void * user_data);

// Library-wide set-up and tear-down.
GGML_API void    llama_backend_init(void);
GGML_API void    llama_numa_init(enum ggml_numa_strategy numa);
GGML_API void    llama_backend_free(void);
GGML_API int64_t llama_time_us(void);

GGML_API size_t llama_max_devices(void);
GGML_API bool   llama_supports_mmap(void);
GGML_API bool   llama_supports_mlock(void);
GGML_API bool   llama_supports_gpu_offload(void);

// Messages of the runtime go to the callback; NULL restores the default,
// which writes to standard error.
GGML_API void llama_log_set(llama_log_callback log_callback, void * user_data);

GGML_API struct llama_model_params llama_model_default_params(void);

// Loads a GGUF model (the first file of a split model); NULL after a message
// when the file is unusable or the progress callback cancelled the load.
GGML_API struct llama_model * llama_load_model_from_file(const char * path_model,
                                                         struct llama_model_params params);
GGML_API void llama_free_model(struct llama_model * model);

// Names of split model files: "<prefix>-%05d-of-%05d.gguf" with split_no
// counted from 0. Both return the length written, or 0.
GGML_API int llama_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no,
                              int split_count);
GGML_API int llama_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no,
                                int split_count);

// Model information. Text results follow snprintf: cut to buf_size - 1 bytes
// and terminated; the full length is returned, or -1 when not found.
GGML_API enum llama_vocab_type llama_vocab_type(const struct llama_model * model);
GGML_API enum llama_rope_type  llama_rope_type(const struct llama_model * model);

GGML_API int32_t llama_n_vocab(const struct llama_model * model);
GGML_API int32_t llama_n_ctx_train(const struct llama_model * model);
GGML_API int32_t llama_n_embd(const struct llama_model * model);
GGML_API int32_t llama_n_layer(const struct llama_model * model);
GGML_API float   llama_rope_freq_scale_train(const struct llama_model * model);

GGML_API int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf,
                                          size_t buf_size);
GGML_API int32_t llama_model_meta_count(const struct llama_model * model);
GGML_API int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf,
                                               size_t buf_size);
GGML_API int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf,
                                                   size_t buf_size);
GGML_API int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size);

// Bytes and parameters of the weights, each file tensor counted once.
GGML_API uint64_t llama_model_size(const struct llama_model * model);
GGML_API uint64_t llama_model_n_params(const struct llama_model * model);

GGML_API struct ggml_tensor * llama_get_model_tensor(struct llama_model * model, const char * name);

// The processor features the library was built for.
GGML_API const char * llama_print_system_info(void);

// ---------------------------------------------------------------------------
// Inference contexts

struct llama_context_params {
    uint32_t seed;            // of the context's random generator; LLAMA_DEFAULT_SEED takes the time
    uint32_t n_ctx;           // tokens of context; 0 takes the model's trained length
    uint32_t n_batch;         // most tokens one llama_decode accepts
    uint32_t n_ubatch;        // most tokens computed in one graph; 0 takes n_batch
    uint32_t n_seq_max;       // sequences planned for
    uint32_t n_threads;       // for micro-batches of fewer than 32 tokens
    uint32_t n_threads_batch; // for larger micro-batches

    enum llama_rope_scaling_type rope_scaling_type; // UNSPECIFIED takes the model's
    enum llama_pooling_type      pooling_type;      // UNSPECIFIED takes the model's

    float    rope_freq_base;   // 0 takes the model's
    float    rope_freq_scale;  // 0 takes the model's
    float    yarn_ext_factor;  // negative: decided by the scaling type
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;    // 0 takes the model's
    float    defrag_thold;     // fragmentation that triggers defragmentation; negative: never

    ggml_backend_sched_eval_callback cb_eval;
    void * cb_eval_user_data;

    enum ggml_type type_k; // element type of the cached keys
    enum ggml_type type_v; // element type of the cached values

    bool logits_all;  // every token of a batch produces logits
    bool embeddings;  // extract embeddings
    bool offload_kqv; // cache tensors live with their layer's device

    // asked between graph nodes whether to stop a computation
    ggml_abort_callback abort_callback;
    void * abort_callback_data;
};

#define LLAMA_DEFAULT_SEED 0xFFFFFFFF

// Input of llama_decode. Exactly one of token and embd is set. The arrays
// pos, n_seq_id, seq_id and logits may be NULL: then token i is at
// all_pos_0 + i * all_pos_1 in sequence all_seq_id, and only the last token
// produces output.
typedef struct llama_batch {
    int32_t n_tokens;

    llama_token  *  token;
    float        *  embd;
    llama_pos    *  pos;
    int32_t      *  n_seq_id;
    llama_seq_id ** seq_id;
    int8_t       *  logits;

    llama_pos    all_pos_0;
    llama_pos    all_pos_1;
    llama_seq_id all_seq_id;
} llama_batch;

GGML_API struct llama_context_params llama_context_default_params(void);

// NULL after a message when the parameters or the memory do not allow it.
// The context refers to the model, which must outlive it.
GGML_API struct llama_context * llama_new_context_with_model(struct llama_model * model,
                                                             struct llama_context_params params);
GGML_API void llama_free(struct llama_context * ctx);

GGML_API const struct llama_model * llama_get_model(const struct llama_context * ctx);

GGML_API uint32_t llama_n_ctx(const struct llama_context * ctx);
GGML_API uint32_t llama_n_batch(const struct llama_context * ctx);
GGML_API uint32_t llama_n_ubatch(const struct llama_context * ctx);
GGML_API uint32_t llama_n_seq_max(const struct llama_context * ctx);

GGML_API void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch);
GGML_API void llama_set_abort_callback(struct llama_context * ctx, ggml_abort_callback abort_callback,
                                       void * abort_callback_data);
GGML_API void llama_set_causal_attn(struct llama_context * ctx, bool causal_attn);

// Batches. llama_batch_get_one wraps the caller's tokens and allocates
// nothing; llama_batch_init allocates room for n_tokens tokens (embd floats
// per token when embd is not 0) of up to n_seq_max sequences each.
GGML_API struct llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0,
                                                llama_seq_id seq_id);
GGML_API struct llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max);
GGML_API void llama_batch_free(struct llama_batch batch);

// 0 on success, 1 when the cache has no room for a micro-batch, negative on
// a bad batch or an internal failure; a refused batch leaves the cache as it
// was.
GGML_API int32_t llama_decode(struct llama_context * ctx, struct llama_batch batch);

// Waits for the last decode.
GGML_API void llama_synchronize(struct llama_context * ctx);

// Rows of n_vocab logits of the tokens that produced output, in batch order;
// the _ith forms take a batch position (negative counts from the last
// output) and return NULL after a message for a position without output.
GGML_API float * llama_get_logits(struct llama_context * ctx);
GGML_API float * llama_get_logits_ith(struct llama_context * ctx, int32_t i);
GGML_API float * llama_get_embeddings(struct llama_context * ctx);
GGML_API float * llama_get_embeddings_ith(struct llama_context * ctx, int32_t i);
GGML_API float * llama_get_embeddings_seq(struct llama_context * ctx, llama_seq_id seq_id);

// ---------------------------------------------------------------------------
// The key-value cache. Position ranges are [p0, p1); a negative p0 means 0,
// a negative p1 the end.

struct llama_kv_cache_view_cell {
    llama_pos pos; // cell position plus its pending shift; -1 when empty
};

struct llama_kv_cache_view {
    int32_t n_cells;
    int32_t n_seq_max;           // sequence slots per cell in the snapshot
    int32_t token_count;
    int32_t used_cells;
    int32_t max_contiguous;      // longest run of empty cells
    int32_t max_contiguous_idx;  // its first cell, or -1
    struct llama_kv_cache_view_cell * cells;
    llama_seq_id * cells_sequences; // n_cells rows of n_seq_max ids, -1 for a free slot
};

GGML_API struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t n_seq_max);
GGML_API void llama_kv_cache_view_free(struct llama_kv_cache_view * view);
GGML_API void llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view);

GGML_API int32_t llama_get_kv_cache_token_count(const struct llama_context * ctx);
GGML_API int32_t llama_get_kv_cache_used_cells(const struct llama_context * ctx);

GGML_API void llama_kv_cache_clear(struct llama_context * ctx);
GGML_API bool llama_kv_cache_seq_rm(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
GGML_API void llama_kv_cache_seq_cp(struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst,
                                    llama_pos p0, llama_pos p1);
GGML_API void llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id);
GGML_API void llama_kv_cache_seq_add(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                     llama_pos delta);
GGML_API void llama_kv_cache_seq_div(struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1,
                                     int d);
GGML_API llama_pos llama_kv_cache_seq_pos_max(struct llama_context * ctx, llama_seq_id seq_id);

// Compacts the cache at the next update; llama_kv_cache_update runs pending
// shifts, copies and compaction now.
GGML_API void llama_kv_cache_defrag(struct llama_context * ctx);
GGML_API void llama_kv_cache_update(struct llama_context * ctx);

// Prints every cell's position and pending shift to standard output.
GGML_API void printcache(struct llama_context * ctx);

// ---------------------------------------------------------------------------
// Control vectors: n_embd floats per layer from layer 1 on, added to the
// outputs of layers il_start to il_end. NULL data switches them off. 0 on
// success, 1 on failure.
GGML_API int32_t llama_control_vector_apply(struct llama_context * ctx, const float * data, size_t len,
                                            int32_t n_embd, int32_t il_start, int32_t il_end);

// ---------------------------------------------------------------------------
// Timings

struct llama_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

GGML_API struct llama_timings llama_get_timings(struct llama_context * ctx);
GGML_API void llama_print_timings(struct llama_context * ctx);
GGML_API void llama_reset_timings(struct llama_context * ctx);
GGML_API void llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx);

// ---------------------------------------------------------------------------
// Context state: the random generator, the outputs of the last batch and the
// key-value cache as one byte image, in a caller buffer or behind a header
// with the model's hyperparameters and a token list in a session file.
// Readers validate the whole image before they change the context; a refused
// image leaves it as it was.

// An upper bound of the image size, whatever the cells hold.
GGML_API size_t llama_state_get_size(struct llama_context * ctx);
GGML_API size_t llama_get_state_size(struct llama_context * ctx);

// Writes the image into dst (llama_state_get_size bytes of room) and returns
// its size.
GGML_API size_t llama_state_get_data(struct llama_context * ctx, uint8_t * dst);
GGML_API size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst);

// Restores an image of at most size bytes; the bytes it took, or 0 after a
// message when the image is refused.
GGML_API size_t llama_state_set_data_sized(struct llama_context * ctx, const uint8_t * src, size_t size);
// The same, reading at most llama_state_get_size bytes.
GGML_API size_t llama_state_set_data(struct llama_context * ctx, const uint8_t * src);
GGML_API size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src);

// Session files. Loading fills the token buffer (at most n_token_capacity
// tokens) before the state is read; false after a message on any failure.
GGML_API bool llama_state_load_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                    size_t n_token_capacity, size_t * n_token_count_out);
GGML_API bool llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                      size_t n_token_capacity, size_t * n_token_count_out);
GGML_API bool llama_state_save_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                                    size_t n_token_count);
GGML_API bool llama_save_session_file(struct llama_context * ctx, const char * path_session,
                                      const llama_token * tokens, size_t n_token_count);

// One sequence of the cache as a self-describing image; restored into any
// sequence id of a context of the same model, as one block of cells. Not
// for recurrent caches; negative sequence ids are refused (0).
GGML_API size_t llama_state_seq_get_size(struct llama_context * ctx, llama_seq_id seq_id);
GGML_API size_t llama_state_seq_get_data(struct llama_context * ctx, uint8_t * dst, llama_seq_id seq_id);
// The bytes taken, or 0 after a message with the cache unchanged.
GGML_API size_t llama_state_seq_set_data_sized(struct llama_context * ctx, const uint8_t * src, size_t size,
                                               llama_seq_id dest_seq_id);
// The same, reading at most the largest image a sequence of this context
// can have.
GGML_API size_t llama_state_seq_set_data(struct llama_context * ctx, const uint8_t * src, llama_seq_id dest_seq_id);
// The file size, or 0 after a message.
GGML_API size_t llama_state_seq_save_file(struct llama_context * ctx, const char * filepath, llama_seq_id seq_id,
                                          const llama_token * tokens, size_t n_token_count);
GGML_API size_t llama_state_seq_load_file(struct llama_context * ctx, const char * filepath, llama_seq_id dest_seq_id,
                                          llama_token * tokens_out, size_t n_token_capacity,
                                          size_t * n_token_count_out);

// ---------------------------------------------------------------------------
// LoRA adapters ("ggla" files): every weight W with a pair A, B in the file
// becomes W + scale * alpha / r * (A x B), computed on the CPU. The weights
// must be writable (a model loaded without mmap); with path_base_model the
// weights are taken from that file (an F16 or F32 model under a quantized
// one). Every pair is checked before the first is applied. 0 on success, 1
// after a message.
GGML_API int32_t llama_model_apply_lora_from_file(const struct llama_model * model, const char * path_lora, float scale,
                                                  const char * path_base_model, int32_t n_threads);

// ---------------------------------------------------------------------------
// Re-quantizing model files

typedef struct llama_model_quantize_params {
    int32_t nthread;                     // 0 or less: the processor count
    enum llama_ftype ftype;              // the file type to write
    enum ggml_type output_tensor_type;   // forced on output.weight; GGML_TYPE_COUNT: the rules decide
    enum ggml_type token_embedding_type; // forced on token_embd.weight; GGML_TYPE_COUNT: the rules decide
    bool allow_requantize;               // quantized tensors may be quantized again
    bool quantize_output_tensor;         // output.weight is quantized
    bool only_copy;                      // every tensor copied, the input's file type kept
    bool pure;                           // every quantized tensor takes the file type's own element type
    void * imatrix;      // NULL or a std::unordered_map<std::string, std::vector<float>> of importance weights
    void * kv_overrides; // NULL or a std::vector<llama_model_kv_override> written into the output metadata
} llama_model_quantize_params;

GGML_API struct llama_model_quantize_params llama_model_quantize_default_params(void);

// Writes fname_out (through a temporary file beside it, renamed at the end);
// 0 on success, 1 after a message. params NULL takes the defaults.
GGML_API uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out,
                                       const llama_model_quantize_params * params);

// Vocabulary. The per-token getters give NULL, 0 or
// LLAMA_TOKEN_TYPE_UNDEFINED for an id outside 0 .. llama_n_vocab - 1 and
// for a model without a vocabulary; the others return the field (-1 when
// unset; the add flags are -1 unknown, 0 no, 1 yes).
GGML_API const char *          llama_token_get_text(const struct llama_model * model, llama_token token);
GGML_API float                 llama_token_get_score(const struct llama_model * model, llama_token token);
GGML_API enum llama_token_type llama_token_get_type(const struct llama_model * model, llama_token token);

GGML_API llama_token llama_token_bos(const struct llama_model * model); // beginning of sequence
GGML_API llama_token llama_token_eos(const struct llama_model * model); // end of sequence
GGML_API llama_token llama_token_cls(const struct llama_model * model); // classification
GGML_API llama_token llama_token_sep(const struct llama_model * model); // separator
GGML_API llama_token llama_token_nl(const struct llama_model * model);  // newline

GGML_API int32_t llama_add_bos_token(const struct llama_model * model);
GGML_API int32_t llama_add_eos_token(const struct llama_model * model);

// Fill-in-the-middle and end of turn.
GGML_API llama_token llama_token_prefix(const struct llama_model * model);
GGML_API llama_token llama_token_middle(const struct llama_model * model);
GGML_API llama_token llama_token_suffix(const struct llama_model * model);
GGML_API llama_token llama_token_eot(const struct llama_model * model);

// While set, text is tokenized and tokens are turned back into text by the
// older byte-pair forms, for every vocabulary loaded in the process. The
// vocabulary load sets it for texts that hold no code point; a host sets it
// for files of GGUF version 1. Read without synchronisation: change it only
// while no other thread tokenizes.
GGML_API extern bool use_older_tokenizer;

// Tokenizes text_len bytes of text (no terminator needed). add_special adds
// the framing tokens the vocabulary asks for (BOS/EOS, or CLS/SEP);
// parse_special turns the texts of special tokens into their ids. Returns
// the number of ids written, or minus the number needed (writing nothing)
// when n_tokens_max is too small. Text the vocabulary's tokenizer cannot
// take (not UTF-8 for BPE and WPM vocabularies, a byte without a token) and
// invalid arguments give 0 after an error message.
GGML_API int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len,
                                llama_token * tokens, int32_t n_tokens_max, bool add_special, bool parse_special);

// Writes the bytes a token stands for (no terminator) and returns their
// count, or minus the count (writing nothing) when length is too small.
// Control tokens, ids outside the vocabulary and entries that cannot be
// decoded give 0.
GGML_API int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf,
                                      int32_t length);

// ---------------------------------------------------------------------------
// Grammars, sampling, beam search and chat templates

// One candidate of a sampling step: its logit, and its probability once a
// function that computes probabilities has run.
typedef struct llama_token_data {
    llama_token id;
    float logit;
    float p;
} llama_token_data;

// The candidates of one step, owned by the caller. Filters reorder data, lower
// size and rewrite logits or probabilities in place; sorted says data[0..size)
// is in descending logit order (set it false for a fresh array).
typedef struct llama_token_data_array {
    llama_token_data * data;
    size_t size;
    bool sorted;
} llama_token_data_array;

// Elements of the rule tables of a grammar. A rule is its alternatives, each a
// sequence of elements, separated by ALTERNATE and closed by END. A character
// set is a CHAR_POSITIVE or CHAR_NOT followed by any number of CHAR_RNG_UPPER
// (upper end of a range begun by the element before) and CHAR_ALT (a further
// member).
enum llama_gretype {
    LLAMA_GRETYPE_END            = 0, // end of the rule
    LLAMA_GRETYPE_ALTERNATE      = 1, // start of the next alternative
    LLAMA_GRETYPE_RULE_CALL      = 2, // value: the id of the rule referred to
    LLAMA_GRETYPE_CHAR_POSITIVE  = 3, // value: a code point
    LLAMA_GRETYPE_CHAR_NOT       = 4, // first member of a negated set
    LLAMA_GRETYPE_CHAR_RNG_UPPER = 5,
    LLAMA_GRETYPE_CHAR_ALT       = 6,
};

typedef struct llama_grammar_element {
    enum llama_gretype type;
    uint32_t value;
} llama_grammar_element;

struct llama_grammar;

// A grammar over n_rules rule tables, each read up to its END element,
// starting at rule start_rule_index. NULL after a message when the tables are
// malformed (an unknown element kind, a range or member without a set before
// it, a reference to a rule that does not exist), when a rule can reach
// itself without consuming a character (left recursion, also through rules
// that can match nothing), or when the start rule expands to too many parse
// stacks.
GGML_API struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules,
                                                   size_t start_rule_index);
GGML_API void llama_grammar_free(struct llama_grammar * grammar);
GGML_API struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar);

// Sets the logit of every candidate the grammar cannot accept next to -inf;
// the end-of-sequence token passes only where the grammar's text may end.
GGML_API void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates,
                                   const struct llama_grammar * grammar);

// Advances the grammar over the token's text. A token the grammar cannot
// accept (one llama_sample_grammar would have refused) is reported and leaves
// the grammar dead: it then refuses every candidate.
GGML_API void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar,
                                         llama_token token);

// Re-seeds the context's generator; LLAMA_DEFAULT_SEED takes the time.
GGML_API void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed);

// The filters accept a NULL context (no time is charged then). Functions that
// compute probabilities need at least one candidate.
GGML_API void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates);
GGML_API void llama_sample_top_k(struct llama_context * ctx, llama_token_data_array * candidates, int32_t k,
                                 size_t min_keep);
GGML_API void llama_sample_top_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                 size_t min_keep);
GGML_API void llama_sample_min_p(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                 size_t min_keep);
GGML_API void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z,
                                     size_t min_keep);
GGML_API void llama_sample_typical(struct llama_context * ctx, llama_token_data_array * candidates, float p,
                                   size_t min_keep);
// Dynamic temperature from the normalised entropy of the candidates.
GGML_API void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates,
                                   float min_temp, float max_temp, float exponent_val, float smoothing_factor);
GGML_API void llama_sample_temp(struct llama_context * ctx, llama_token_data_array * candidates, float temp,
                                float smoothing_factor);
GGML_API void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                                const llama_token * last_tokens, size_t penalty_last_n,
                                                float penalty_repeat, float penalty_freq, float penalty_present);
// Classifier-free guidance over two rows of llama_n_vocab logits.
GGML_API void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance,
                                          float scale);

GGML_API llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates);
// Draws from the softmax of the candidates with the context's generator.
GGML_API llama_token llama_sample_token(struct llama_context * ctx, llama_token_data_array * candidates);
// Mirostat; mu is the caller's running state, updated in place.
GGML_API llama_token llama_sample_token_mirostat(struct llama_context * ctx, llama_token_data_array * candidates,
                                                 float tau, float eta, int32_t m, float * mu);
GGML_API llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx,
                                                    llama_token_data_array * candidates, float tau, float eta,
                                                    float * mu);

// Beam search. The callback sees the beams after every step and may change
// their probabilities or mark them ended; tokens shared by all beams are
// decoded into sequence 0 of the context and dropped from the beams.
typedef struct llama_beam_summary {
    const llama_token * tokens; // valid during the callback only
    size_t n_tokens;
    float p;  // cumulative probability, renormalised over the beams
    bool eob; // end of beam
} llama_beam_summary;

typedef struct llama_beams_state {
    llama_beam_summary * beam_views;
    size_t n_beams;
    size_t common_prefix_length; // leading tokens all beams share
    bool last_call;              // the one call after the search, with the best beam
} llama_beams_state;

typedef void (*llama_beam_search_callback_fn_t)(void * callback_data, llama_beams_state state);

// n_beams must be between 1 and llama_n_vocab; other widths are refused with
// a message before any callback. The search reads the logits of the token at
// n_past - 1 first and decodes from position n_past on.
GGML_API void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback,
                                void * callback_data, size_t n_beams, int32_t n_past, int32_t n_predict);

// Chat templates.
typedef struct llama_chat_turn {
    const char * role;
    const char * content;
} llama_chat_turn;

// Formats the messages by the known chat format that tmpl names or contains
// (NULL: the model's "tokenizer.chat_template", chatml when it has none) and
// copies the text into buf as strncpy does with length bytes (no terminator
// when the text fills the buffer). Returns the length of the whole text, or
// -1 when no known format matches or a role or content is NULL.
GGML_API int32_t llama_chat_apply_template(const struct llama_model * model, const char * tmpl,
                                           const llama_chat_turn * chat, size_t n_msg, bool add_ass, char * buf,
                                           int32_t length);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

// ---------------------------------------------------------------------------
// The grammar runtime's steps, for C++ callers that test token texts of their
// own against a grammar (llama_sample_grammar takes them from a context's
// model).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// An unfinished UTF-8 character: the bits read so far and the continuation
// bytes still expected (0: none; -1: the text was not UTF-8).
struct llama_partial_utf8 {
    uint32_t value;
    int n_remain;
};

// One token under test: its position in the candidate array, the code points
// of its text still to match (ended by 0), and its unfinished character.
struct llama_grammar_candidate {
    size_t index;
    const uint32_t * code_points;
    llama_partial_utf8 partial_utf8;
};

using llama_grammar_rule   = std::vector<llama_grammar_element>;
using llama_grammar_rules  = std::vector<llama_grammar_rule>;
// Positions inside the rules; the last one is the character set to match
// next, the others where to go on once the one above is done. An empty stack
// is a complete text.
using llama_grammar_stack  = std::vector<const llama_grammar_element *>;
using llama_grammar_stacks = std::vector<llama_grammar_stack>;

struct llama_grammar {
    llama_grammar_rules rules;   // every rule ends with its END element
    llama_grammar_stacks stacks; // no two equal; none at all once dead
    llama_partial_utf8 partial_utf8;
};

// What is wrong with rule tables, and in which rule; found is false when
// they are sound.
struct llama_grammar_fault {
    bool found;
    size_t rule;
    std::string what;
};

// Checks rule tables whose rules each end with END (an empty rule is one
// never defined): element kinds, character sets, references, and that no
// rule reaches itself without consuming a character, which would expand
// without end. llama_grammar_init refuses the tables this faults.
GGML_API llama_grammar_fault llama_grammar_check_rules(const llama_grammar_rules & rules);

// The stacks after code point chr; new_stacks is cleared first. Empty when no
// stack matches, or when the step would build more parse stacks than the
// runtime follows.
GGML_API void llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                   uint32_t chr, llama_grammar_stacks & new_stacks);

// The code points of src (ended by 0) after the unfinished character
// partial_start, and the unfinished character at its end. Text that is not
// UTF-8 gives only the 0 and n_remain -1.
GGML_API std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src,
                                                                          llama_partial_utf8 partial_start);

// The candidates that no stack can accept, in their order. With no stacks at
// all (a dead grammar) that is every candidate. Expansions past the parse
// stacks the runtime follows are not followed, so such a step rejects more
// rather than less.
GGML_API std::vector<llama_grammar_candidate> llama_grammar_reject_over_stacks(
    const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
    const std::vector<llama_grammar_candidate> & candidates);

#endif
