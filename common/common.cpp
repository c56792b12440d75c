// C++ wrappers over the runtime's C interface: growable results of the
// tokenizer calls, batches, the runtime's parameter records from gpt_params,
// and loading a model with its context in one call.

#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace LLAMA_NS {

// Makes a first call with a guessed buffer and, if that is too small, a second one with the exact
// size the runtime reported. The guess is one token per byte, plus two when special tokens are
// added: "hello" with add_special starts with 7 slots.
std::vector<llama_token> llama_tokenize(const struct llama_model * model, const std::string & text,
                                        bool add_special, bool parse_special) {
    // room for the text's bytes and the framing tokens
    const int64_t n_room = (int64_t) text.length() + 2 * (int64_t) add_special;
    // The runtime takes both lengths as int32_t. The sum is formed in 64 bits and checked first,
    // so none of the casts below can wrap.
    if (n_room > std::numeric_limits<int32_t>::max()) {
        throw std::length_error("text too long to tokenize");
    }
    int n_tokens = (int) n_room;
    std::vector<llama_token> result(n_tokens);
    n_tokens = ::llama_tokenize(model, text.data(), (int32_t) text.length(), result.data(), (int32_t) result.size(),
                                add_special, parse_special);
    // A negative result is minus the number of tokens needed: -12 resizes the buffer to 12, and
    // the repeated call must then return 12. n_tokens keeps its negative value for that
    // comparison.
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        const int check = ::llama_tokenize(model, text.data(), (int32_t) text.length(), result.data(),
                                           (int32_t) result.size(), add_special, parse_special);
        GGML_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    return result;
}

std::vector<llama_token> llama_tokenize(const struct llama_context * ctx, const std::string & text,
                                        bool add_special, bool parse_special) {
    return llama_tokenize(llama_get_model(ctx), text, add_special, parse_special);
}

// Same two-call scheme as llama_tokenize, counted in bytes: a piece of up to 8 bytes fits at once,
// while a longer one returns, say, -11 and is fetched again into 11 bytes.
std::string llama_token_to_piece(const struct llama_context * ctx, llama_token token) {
    std::vector<char> result(8, 0);
    const int n_tokens = ::llama_token_to_piece(llama_get_model(ctx), token, result.data(), (int32_t) result.size());
    if (n_tokens < 0) {
        result.resize(-n_tokens);
        const int check = ::llama_token_to_piece(llama_get_model(ctx), token, result.data(), (int32_t) result.size());
        GGML_ASSERT(check == -n_tokens);
    } else {
        result.resize(n_tokens);
    }
    // The length is passed explicitly because the buffer has no terminating zero and a piece may
    // itself contain a zero byte.
    return std::string(result.data(), result.size());
}

std::string llama_detokenize_spm(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    if (tokens.empty()) {
        return "";
    }
    const llama_token bos_id = llama_token_bos(llama_get_model(ctx));
    // the space of the first word's piece stands for the start of the text
    const size_t first_word = tokens[0] == bos_id ? 1 : 0;
    std::string result;
    for (size_t i = 0; i < tokens.size(); ++i) {
        std::string piece = llama_token_to_piece(ctx, tokens[i]);
        if (i == first_word && !piece.empty() && piece[0] == ' ') {
            piece.erase(0, 1);
        }
        result += piece;
    }
    return result;
}

// Pieces are joined untouched, leading space included. A single piece may end in the middle of a
// UTF-8 character, so the text should be judged only once joined.
std::string llama_detokenize_bpe(const struct llama_context * ctx, const std::vector<llama_token> & tokens) {
    std::string result;
    for (const llama_token token : tokens) {
        result += llama_token_to_piece(ctx, token);
    }
    return result;
}

// Resets the count only; the arrays stay allocated and their old rows are overwritten by the next
// llama_batch_add calls.
void llama_batch_clear(struct llama_batch & batch) {
    batch.n_tokens = 0;
}

void llama_batch_add(struct llama_batch & batch, llama_token id, llama_pos pos,
                     const std::vector<llama_seq_id> & seq_ids, bool logits) {
    // The current count is the index of the new row, and it is raised only after the row is
    // filled. The row's seq_id array must have room for all of seq_ids, which is set by the
    // n_seq_max given to llama_batch_init.
    const int32_t i   = batch.n_tokens;
    batch.token[i]    = id;
    batch.pos[i]      = pos;
    batch.n_seq_id[i] = (int32_t) seq_ids.size();
    for (size_t s = 0; s < seq_ids.size(); ++s) {
        batch.seq_id[i][s] = seq_ids[s];
    }
    batch.logits[i] = logits ? 1 : 0;
    batch.n_tokens++;
}

bool llama_should_add_bos_token(const struct llama_model * model) {
    const int add_bos = llama_add_bos_token(model);
    // The flag has three states: 1 and 0 are the model's explicit answer, and -1 means it gives
    // none, so the vocabulary type decides.
    return add_bos != -1 ? add_bos != 0 : llama_vocab_type(model) == LLAMA_VOCAB_TYPE_SPM;
}

struct llama_model_params llama_model_params_from_gpt_params(const gpt_params & params) {
    struct llama_model_params mparams = llama_model_default_params();
    // -1 leaves the value from llama_model_default_params in place; 0 is passed on and keeps all
    // layers off the GPU.
    if (params.n_gpu_layers != -1) {
        mparams.n_gpu_layers = params.n_gpu_layers;
    }
    mparams.split_mode   = params.split_mode;
    mparams.main_gpu     = params.main_gpu;
    // Only a pointer is stored here, as with kv_overrides below. params must stay alive, and its
    // override vector must not be changed, until the model has been loaded.
    mparams.tensor_split = params.tensor_split;
    mparams.use_mmap     = params.use_mmap;
    mparams.use_mlock    = params.use_mlock;
    if (params.kv_overrides.empty()) {
        mparams.kv_overrides = nullptr;
    } else {
        // The runtime gets no element count and walks the array until it meets an empty key, so
        // without this last entry it would read past the end.
        GGML_ASSERT(params.kv_overrides.back().key[0] == 0 && "KV overrides not terminated with empty key");
        mparams.kv_overrides = params.kv_overrides.data();
    }
    return mparams;
}

static ggml_type cache_type_from_name(const std::string & name) {
    static const std::pair<const char *, ggml_type> types[] = {
        { "f32", GGML_TYPE_F32 },   { "f16", GGML_TYPE_F16 },   { "q8_0", GGML_TYPE_Q8_0 },
        { "q4_0", GGML_TYPE_Q4_0 }, { "q4_1", GGML_TYPE_Q4_1 }, { "iq4_nl", GGML_TYPE_IQ4_NL },
        { "q5_0", GGML_TYPE_Q5_0 }, { "q5_1", GGML_TYPE_Q5_1 },
    };
    // The match is exact and case-sensitive: "q8_0" is found, "Q8_0" ends in the exception.
    for (const auto & t : types) {
        if (name == t.first) {
            return t.second;
        }
    }
    throw std::runtime_error("Invalid cache type: " + name);
}

struct llama_context_params llama_context_params_from_gpt_params(const gpt_params & params) {
    struct llama_context_params cparams = llama_context_default_params();

    cparams.seed              = params.seed;
    cparams.n_ctx             = params.n_ctx;
    cparams.n_batch           = params.n_batch;
    cparams.n_ubatch          = params.n_ubatch;
    cparams.n_seq_max         = params.n_parallel;
    // a count of 0 or less would reach the runtime as a huge unsigned one
    const int32_t n_threads_batch = params.n_threads_batch == -1 ? params.n_threads : params.n_threads_batch;
    cparams.n_threads         = (uint32_t) std::max(1, params.n_threads);
    cparams.n_threads_batch   = (uint32_t) std::max(1, n_threads_batch);
    cparams.rope_scaling_type = params.rope_scaling_type;
    cparams.pooling_type      = params.pooling_type;
    cparams.rope_freq_base    = params.rope_freq_base;
    cparams.rope_freq_scale   = params.rope_freq_scale;
    cparams.yarn_ext_factor   = params.yarn_ext_factor;
    cparams.yarn_attn_factor  = params.yarn_attn_factor;
    cparams.yarn_beta_fast    = params.yarn_beta_fast;
    cparams.yarn_beta_slow    = params.yarn_beta_slow;
    cparams.yarn_orig_ctx     = params.yarn_orig_ctx;
    cparams.defrag_thold      = params.defrag_thold;
    cparams.cb_eval           = params.cb_eval;
    cparams.cb_eval_user_data = params.cb_eval_user_data;
    cparams.logits_all        = params.logits_all;
    cparams.embeddings        = params.embedding;
    // The user option is a negative one, hence the inversion.
    cparams.offload_kqv       = !params.no_kv_offload;

    // Either lookup can throw, so a caller that already holds a model has to release it, as
    // llama_init_from_gpt_params does.
    cparams.type_k = cache_type_from_name(params.cache_type_k);
    cparams.type_v = cache_type_from_name(params.cache_type_v);

    return cparams;
}

// Runs in stages: model, context, control vectors, LoRA adapters, EOS bias, warm-up. Each failing
// stage releases what earlier ones created, the context before the model because it refers to it.
// On success both pointers belong to the caller, who must free them in that same order.
std::tuple<struct llama_model *, struct llama_context *> llama_init_from_gpt_params(gpt_params & params) {
    const llama_model_params mparams = llama_model_params_from_gpt_params(params);

    llama_model * model = nullptr;
    // Hugging Face is chosen only when both repo and file are set; a repo alone falls through to
    // the URL, or else to the local path. The first match is final: if it fails, the next source
    // is not tried.
    if (!params.hf_repo.empty() && !params.hf_file.empty()) {
        model = llama_load_model_from_hf(params.hf_repo.c_str(), params.hf_file.c_str(), params.model.c_str(), mparams);
    } else if (!params.model_url.empty()) {
        model = llama_load_model_from_url(params.model_url.c_str(), params.model.c_str(), mparams);
    } else {
        model = llama_load_model_from_file(params.model.c_str(), mparams);
    }
    if (model == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", __func__, params.model.c_str());
        return std::make_tuple(nullptr, nullptr);
    }

    llama_context_params cparams;
    try {
        cparams = llama_context_params_from_gpt_params(params);
    } catch (...) {
        // the model must not outlive a failed initialisation
        llama_free_model(model);
        throw;
    }
    llama_context * lctx = llama_new_context_with_model(model, cparams);
    if (lctx == nullptr) {
        fprintf(stderr, "%s: error: failed to create context with model '%s'\n", __func__, params.model.c_str());
        llama_free_model(model);
        return std::make_tuple(nullptr, nullptr);
    }

    if (!params.control_vectors.empty()) {
        // Layer 0 has no control-vector data, so the range starts at 1. With both ends at -1 and a
        // model of 32 layers, the range becomes 1 to 32.
        if (params.control_vector_layer_start <= 0) {
            params.control_vector_layer_start = 1;
        }
        if (params.control_vector_layer_end <= 0) {
            params.control_vector_layer_end = llama_n_layer(model);
        }
        const control_vector_set cvec = llama_control_vector_load(params.control_vectors);
        // n_embd is tested first, so a failed load never reaches the apply call.
        if (cvec.n_embd == -1 ||
            llama_control_vector_apply(lctx, cvec.data.data(), cvec.data.size(), cvec.n_embd,
                                       params.control_vector_layer_start, params.control_vector_layer_end) != 0) {
            llama_free(lctx);
            llama_free_model(model);
            return std::make_tuple(nullptr, nullptr);
        }
    }

    // Adapters are applied in list order to the model itself, not to the context. If a later one
    // fails, the model is discarded together with the changes of the earlier ones.
    for (size_t i = 0; i < params.lora_adapter.size(); ++i) {
        const std::string & lora_adapter = std::get<0>(params.lora_adapter[i]);
        const float lora_scale           = std::get<1>(params.lora_adapter[i]);
        // the base model stands under the first adapter only
        const char * base = i == 0 && !params.lora_base.empty() ? params.lora_base.c_str() : nullptr;
        if (llama_model_apply_lora_from_file(model, lora_adapter.c_str(), lora_scale, base, params.n_threads) != 0) {
            fprintf(stderr, "%s: error: failed to apply lora adapter\n", __func__);
            llama_free(lctx);
            llama_free_model(model);
            return std::make_tuple(nullptr, nullptr);
        }
    }

    if (params.ignore_eos) {
        // A bias of minus infinity leaves the EOS token no probability. It replaces any bias the
        // user gave that token, and it takes effect only in samplers that read sparams after this
        // call.
        params.sparams.logit_bias[llama_token_eos(model)] = -INFINITY;
    }

    if (params.warmup) {
        llama_token tokens[2] = { llama_token_bos(model), llama_token_eos(model) };
        // The warm-up must not exceed the logical batch: n_batch 1 decodes only BOS, 2 or more
        // decodes both tokens.
        const int32_t n = (int32_t) std::min((uint32_t) 2, (uint32_t) params.n_batch);
        llama_decode(lctx, llama_batch_get_one(tokens, n, 0, 0));
        // Clearing the cache removes the warm-up tokens, so the first real prompt can start at
        // position 0. Waiting for outstanding work before the reset keeps the warm-up's time out
        // of the run's timings.
        llama_kv_cache_clear(lctx);
        llama_synchronize(lctx);
        llama_reset_timings(lctx);
    }

    return std::make_tuple(model, lctx);
}

// The null return takes llama_init_from_gpt_params into its ordinary load-failure branch, so the
// user sees this reason first and the general message after it.
struct llama_model * llama_load_model_from_url(const char * /*model_url*/, const char * /*path_model*/,
                                               const struct llama_model_params & /*params*/) {
    fprintf(stderr, "%s: this library was built without libcurl, downloading from an url not supported.\n", __func__);
    return nullptr;
}

struct llama_model * llama_load_model_from_hf(const char * /*repo*/, const char * /*file*/,
                                              const char * /*path_model*/,
                                              const struct llama_model_params & /*params*/) {
    fprintf(stderr, "%s: this library was built without libcurl, downloading from Hugging Face not supported.\n",
            __func__);
    return nullptr;
}

} // namespace LLAMA_NS
