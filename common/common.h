#pragma once

// The common parameter record of front ends and of the generation service,
// with its defaults; the command-line parser and help text that fill and
// show it; C++ wrappers over the runtime's C interface; control-vector
// files; run logs and small diagnostics. None of it is exported from the
// shared library: the functions live in the runtime's namespace and serve
// code built into the library (the generation service) and programs linked
// against the static twin.

#include "common-namespace.h"
#include "cpu-count.h"
#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

// One kind of sampler of the sampling block, as the letter that stands for
// it in a sampler sequence.
enum llama_sampler_type : char {
    LLAMA_SAMPLER_TYPE_TOP_K       = 'k',
    LLAMA_SAMPLER_TYPE_TOP_P       = 'p',
    LLAMA_SAMPLER_TYPE_MIN_P       = 'm',
    LLAMA_SAMPLER_TYPE_TFS_Z       = 'f',
    LLAMA_SAMPLER_TYPE_TYPICAL_P   = 'y',
    LLAMA_SAMPLER_TYPE_TEMPERATURE = 't',
};

// Sampling settings of the command line.
struct llama_sampling_params {
    int32_t n_prev            = 64;   // previous tokens kept for penalties
    int32_t n_probs           = 0;    // probabilities to report per token
    int32_t min_keep          = 0;    // candidates a sampler keeps at least
    int32_t top_k             = 40;   // 0: off
    float   top_p             = 0.95f; // 1.0: off
    float   min_p             = 0.05f; // 0.0: off
    float   tfs_z             = 1.00f; // 1.0: off
    float   typical_p         = 1.00f; // 1.0: off
    float   temp              = 0.80f;
    float   dynatemp_range    = 0.00f;
    float   dynatemp_exponent = 1.00f;
    int32_t penalty_last_n    = 64;   // repetition window
    float   penalty_repeat    = 1.00f; // 1.0: off
    float   penalty_freq      = 0.00f;
    float   penalty_present   = 0.00f;
    int32_t mirostat          = 0;    // 0 off, 1 or 2
    float   mirostat_tau      = 5.00f; // target entropy
    float   mirostat_eta      = 0.10f; // learning rate
    bool    penalize_nl       = false;

    std::vector<llama_sampler_type> samplers_sequence = {
        LLAMA_SAMPLER_TYPE_TOP_K, LLAMA_SAMPLER_TYPE_TFS_Z, LLAMA_SAMPLER_TYPE_TYPICAL_P,
        LLAMA_SAMPLER_TYPE_TOP_P, LLAMA_SAMPLER_TYPE_MIN_P, LLAMA_SAMPLER_TYPE_TEMPERATURE,
    };

    std::string grammar;             // GBNF text
    std::string cfg_negative_prompt; // negative prompt of guidance
    float       cfg_scale = 1.f;     // 1.0: no guidance

    std::unordered_map<llama_token, float> logit_bias;

    std::vector<llama_token> penalty_prompt_tokens; // penalised instead of the recent tokens
    bool                     use_penalty_prompt_tokens = false;
};

// One control-vector file and the factor applied to its values.
struct llama_control_vector_load_info {
    float       strength;
    std::string fname;
};

// Control vectors of several files added together: n_embd values per layer
// from layer 1 on (layer L at (L - 1) * n_embd). n_embd -1: nothing loaded.
struct control_vector_set {
    int32_t            n_embd = -1;
    std::vector<float> data;
};

struct gpt_params {
    uint32_t seed = LLAMA_DEFAULT_SEED; // all ones: a random seed

    int32_t n_threads             = LLAMA_NS::get_math_cpu_count();
    int32_t n_threads_draft       = -1; // -1: n_threads
    int32_t n_threads_batch       = -1; // -1: n_threads
    int32_t n_threads_batch_draft = -1;
    int32_t n_predict             = -1; // -1 infinite, -2 until the context is full
    int32_t n_ctx                 = 512; // 0: from the model
    int32_t n_batch               = 2048; // logical batch
    int32_t n_ubatch              = 512;  // physical batch
    int32_t n_keep                = 0;   // tokens kept from the prompt, -1 all
    int32_t n_draft               = 5;
    int32_t n_chunks              = -1;  // -1: all
    int32_t n_parallel            = 1;
    int32_t n_sequences           = 1;
    float   p_split               = 0.1f; // speculative decoding split probability
    int32_t n_gpu_layers          = -1;  // -1: the runtime's default
    int32_t n_gpu_layers_draft    = -1;
    enum llama_split_mode split_mode = LLAMA_SPLIT_MODE_LAYER;
    int32_t main_gpu              = 0;
    float   tensor_split[128]     = {0}; // share of the model per GPU
    int32_t grp_attn_n            = 1;   // group-attention factor
    int32_t grp_attn_w            = 512; // group-attention width
    int32_t n_print               = -1;  // token count every n tokens, -1 never
    float   rope_freq_base        = 0.0f; // 0: from the model
    float   rope_freq_scale       = 0.0f; // 0: from the model
    float   yarn_ext_factor       = -1.0f; // negative: from the model
    float   yarn_attn_factor      = 1.0f;
    float   yarn_beta_fast        = 32.0f;
    float   yarn_beta_slow        = 1.0f;
    int32_t yarn_orig_ctx         = 0;   // 0: training context
    float   defrag_thold          = -1.0f; // negative: never

    ggml_backend_sched_eval_callback cb_eval = nullptr;
    void * cb_eval_user_data                 = nullptr;

    enum ggml_numa_strategy      numa              = GGML_NUMA_STRATEGY_DISABLED;
    enum llama_rope_scaling_type rope_scaling_type = LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED;
    enum llama_pooling_type      pooling_type      = LLAMA_POOLING_TYPE_UNSPECIFIED;

    // The generation service's own per-request sampling block; the command
    // line sets sparams instead.
    int32_t top_k             = 40;
    float   top_p             = 0.95f;
    float   min_p             = 0.0f;
    float   tfs_z             = 1.0f;
    float   typical_p         = 1.0f;
    float   temp              = 0.80f;
    float   smoothing_factor  = 0.0f;
    float   repeat_penalty    = 1.10f;
    int32_t repeat_last_n     = 64;
    float   presence_penalty  = 0.0f;
    int32_t mirostat          = 0;
    float   mirostat_tau      = 5.00f;
    float   mirostat_eta      = 0.10f;
    float   dynatemp_range    = 0.0f;
    float   dynatemp_exponent = 1.0f;

    llama_sampling_params sparams;

    std::string model                = "models/7B/ggml-model-f16.gguf";
    std::string model_draft          = "";
    std::string model_alias          = "unknown";
    std::string model_url            = "";
    std::string hf_repo              = "";
    std::string hf_file              = "";
    std::string prompt               = "";
    std::string prompt_file          = ""; // where the prompt came from
    std::string path_prompt_cache    = "";
    std::string input_prefix         = "";
    std::string input_suffix         = "";
    std::vector<std::string> antiprompt; // reverse prompts
    std::string logdir               = ""; // directory of run logs, empty: none
    std::string lookup_cache_static  = "";
    std::string lookup_cache_dynamic = "";
    std::string logits_file          = "";

    // ended by an entry with an empty key once the parser has run
    std::vector<llama_model_kv_override> kv_overrides;

    std::vector<std::tuple<std::string, float>> lora_adapter; // path, scale
    std::string lora_base = "";

    std::vector<llama_control_vector_load_info> control_vectors;

    int32_t control_vector_layer_start = -1; // inclusive; 0 or less: layer 1
    int32_t control_vector_layer_end   = -1; // inclusive; 0 or less: the last layer

    int32_t ppl_stride      = 0;
    int32_t ppl_output_type = 0;

    bool   hellaswag             = false;
    size_t hellaswag_tasks       = 400;
    bool   winogrande            = false;
    size_t winogrande_tasks      = 0;
    bool   multiple_choice       = false;
    size_t multiple_choice_tasks = 0;
    bool   kl_divergence         = false;

    bool random_prompt     = false;
    bool use_color         = false;
    bool interactive       = false;
    bool chatml            = false;
    bool prompt_cache_all  = false;
    bool prompt_cache_ro   = false;
    bool embedding         = false;
    bool escape            = false;
    bool interactive_first = false;
    bool multiline_input   = false;
    bool simple_io         = false;
    bool cont_batching     = true;
    bool input_prefix_bos  = false;
    bool ignore_eos        = false;
    bool instruct          = false;
    bool logits_all        = false;
    bool use_mmap          = true;
    bool use_mlock         = false;
    bool verbose_prompt    = false;
    bool display_prompt    = true;
    bool infill            = false;
    bool dump_kv_cache     = false;
    bool no_kv_offload     = false;
    bool warmup            = true; // the warm-up decode of llama_init_from_gpt_params

    std::string cache_type_k = "f16";
    std::string cache_type_v = "f16";

    std::string mmproj = ""; // projector file
    std::string image  = "";
};

namespace LLAMA_NS {

// ---------------------------------------------------------------------------
// Command line

// Fills params from the arguments; on any error prints the message and the
// help text and ends the process with status 1; "-h" and "--version" end it
// with status 0.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params);
// The same, but errors leave as std::invalid_argument (or the number
// conversions' std::out_of_range); options before the error keep their
// effect.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params);
// Handles argv[i] == arg (after the '_' rewrite), advancing i over its
// values; false when arg is not an option. invalid_param is set when a value
// is missing or unusable.
bool gpt_params_find_arg(int argc, char ** argv, const std::string & arg, gpt_params & params, int & i,
                         bool & invalid_param);

void gpt_print_usage(int argc, char ** argv, const gpt_params & params);

// Rewrites backslash escapes (\n \r \t \' \" \\ \xHH) in place.
void process_escapes(std::string & input);

std::vector<llama_sampler_type> sampler_types_from_names(const std::vector<std::string> & names,
                                                         bool allow_alt_names);
std::vector<llama_sampler_type> sampler_types_from_chars(const std::string & names_string);
std::string sampler_type_to_name_string(llama_sampler_type sampler_type);

// ---------------------------------------------------------------------------
// Runtime wrappers

std::vector<llama_token> llama_tokenize(const struct llama_model * model, const std::string & text,
                                        bool add_special, bool parse_special = false);
std::vector<llama_token> llama_tokenize(const struct llama_context * ctx, const std::string & text,
                                        bool add_special, bool parse_special = false);

// The bytes of one token.
std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token);

// The pieces of the tokens joined; the SPM form drops the space that starts
// the first piece after an optional BOS.
std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens);
std::string llama_detokenize_bpe(const struct llama_context * ctx, const std::vector<llama_token> & tokens);

// Rows of a batch from llama_batch_init; no capacity check.
void llama_batch_clear(struct llama_batch & batch);
void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id> & seq_ids, bool logits);

// The vocabulary's add-BOS flag; when it is unset, true for SPM only.
bool llama_should_add_bos_token(const struct llama_model * model);

// tensor_split and kv_overrides of the result point into params.
struct llama_model_params llama_model_params_from_gpt_params(const gpt_params & params);
// std::runtime_error "Invalid cache type: NAME" for an unknown cache type.
struct llama_context_params llama_context_params_from_gpt_params(const gpt_params & params);

// Loads the model, creates its context, and applies control vectors, LoRA
// adapters, the ignore_eos bias and the warm-up. Both null after a failure,
// with nothing left allocated. Writes the defaulted control-vector layer
// range and the EOS bias back into params.
std::tuple<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params & params);

control_vector_set llama_control_vector_load(const std::vector<llama_control_vector_load_info> & load_infos);

// This build downloads nothing: both print why and return null.
struct llama_model * llama_load_model_from_url(const char * model_url, const char * path_model,
                                               const struct llama_model_params & params);
struct llama_model * llama_load_model_from_hf(const char * repo, const char * file, const char * path_model,
                                              const struct llama_model_params & params);

// ---------------------------------------------------------------------------
// Run logs and diagnostics

// Like "2024_05_01-13_07_09.000123456", in local time; sorts as text.
std::string get_sortable_timestamp();

// Creates the directories before every '/' of path; true when all exist.
bool create_directory_with_parents(const std::string & path);

void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data);
void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data);
void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const char * data);

// The build, machine features and every user setting of a run.
void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const struct llama_context * lctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc);

std::string get_system_info(const gpt_params & params);

// Cells of a cache snapshot, row_size per line: the number of sequences per
// cell, or the sequences themselves.
void dump_kv_cache_view(const struct llama_kv_cache_view & view, int row_size = 80);
void dump_kv_cache_view_seqs(const struct llama_kv_cache_view & view, int row_size = 40);

void  llama_embd_normalize(const float * inp, float * out, int n);
float llama_embd_similarity_cos(const float * embd1, const float * embd2, int n);

std::string gpt_random_prompt(std::mt19937 & rng);

// n separators give n + 1 parts.
std::vector<std::string> string_split(std::string input, char separator);

// A name that is safe as a file name on common file systems.
bool validate_file_name(const std::string & filename);

} // namespace LLAMA_NS
