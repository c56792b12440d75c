// The older LLaMA containers, formats 1 to 5: "ggml", "ggmf" and "ggjt" v1
// and v2 files on the second-generation runtime, "ggjt" v3 files on the
// third; their loads, tokens, evaluation and logits.

#include "gpttype_legacy.h"
#include "gpttype_state.h"

#include "common.h"
#include "ggml-v2.h"
#include "llama-v2.h"
#include "llama-v3.h"

#include <cstdio>

namespace {

llama_v2_context * legacy_llama_v2_ctx = nullptr; // formats 1 to 4
llama_v3_context * legacy_llama_v3_ctx = nullptr; // format 5

// Formats 1 to 4 run on the second generation, 5 on the third.
bool on_v3(FileFormat format) {
    return FileFormatGenerationOf(format) == FF_GEN_V3;
}

// A context of no positions cannot be evaluated: it takes the runtime's
// default length instead.
int context_length(int asked, int runtime_default) {
    return asked > 0 ? asked : runtime_default;
}

// The four tokens of the warm-up evaluation.
const int32_t k_warmup[] = {1, 2, 3, 4};
const int k_warmup_count = (int) (sizeof(k_warmup) / sizeof(k_warmup[0]));

ModelLoadStatus load_v2(const load_model_inputs & inputs, FileFormat format, const legacy_load_settings & settings) {
    // "ggjt" v2 files keep their blocks' nibbles in the newer order
    SetQuantsUnshuffled(format == FF_LLAMA_GGJT2);

    llama_v2_context_params params = llama_v2_context_default_params();
    params.n_ctx        = context_length(settings.n_ctx, params.n_ctx);
    params.n_gpu_layers = inputs.gpu_layers;
    params.seed         = -1;
    params.kv_f16       = true;
    params.all_logits   = false;
    // an adapter is merged into the weights in place, which a read-only
    // mapping cannot take
    params.use_mmap  = inputs.use_mmap && lora_filename.empty();
    params.use_mlock = inputs.use_mlock;

    legacy_llama_v2_ctx = llama_v2_init_from_file(loaded_model_path.c_str(), params);
    if (legacy_llama_v2_ctx == nullptr) {
        gpttype_print_load_failure();
        return MODEL_LOAD_FAIL;
    }
    printf("\n---\nWarning: Your model may be an OUTDATED format (ver %d). Please reconvert it for better "
           "results!\n---\n",
           (int) format);
    if (!gpttype_apply_lora([](const char * adapter, const char * base, int n_threads) {
            return llama_v2_apply_lora_from_file(legacy_llama_v2_ctx, adapter, base, n_threads);
        })) {
        return MODEL_LOAD_FAIL;
    }
    loaded_n_vocab = llama_v2_n_vocab(legacy_llama_v2_ctx);
    // requests may use the positions the context holds
    loaded_context_size = llama_v2_n_ctx(legacy_llama_v2_ctx);

    // a first evaluation, so that the first request does not pay for setup;
    // the runtime reports its own refusal, which does not fail the load
    llama_v2_eval(legacy_llama_v2_ctx, k_warmup, k_warmup_count, 0, adapter_params->n_threads);
    return MODEL_LOAD_SUCCESS;
}

ModelLoadStatus load_v3(const load_model_inputs & inputs, const legacy_load_settings & settings) {
    llama_v3_context_params params = llama_v3_context_default_params();
    params.seed            = 0xFFFFFFFF;
    params.n_ctx           = context_length(settings.n_ctx, params.n_ctx);
    params.n_batch         = adapter_params->n_batch;
    params.n_gpu_layers    = inputs.gpu_layers;
    params.main_gpu        = settings.main_gpu;
    params.rope_freq_base  = settings.rope_base;
    params.rope_freq_scale = settings.rope_scale;
    params.low_vram        = inputs.no_kv_offload;
    params.mul_mat_q       = inputs.use_mul_mat_q;
    params.kv_f16          = true;
    params.all_logits      = false;
    params.use_mmap        = inputs.use_mmap && lora_filename.empty();
    params.use_mlock       = inputs.use_mlock;

    params.tensor_split    = gpttype_tensor_split(inputs);

    legacy_llama_v3_ctx = llama_v3_init_from_file(loaded_model_path.c_str(), params);
    if (legacy_llama_v3_ctx == nullptr) {
        gpttype_print_load_failure();
        return MODEL_LOAD_FAIL;
    }
    if (!gpttype_apply_lora([](const char * adapter, const char * base, int n_threads) {
            return llama_v3_apply_lora_from_file(legacy_llama_v3_ctx, adapter, base, n_threads);
        })) {
        return MODEL_LOAD_FAIL;
    }
    loaded_n_vocab = llama_v3_n_vocab(legacy_llama_v3_ctx);
    loaded_context_size = llama_v3_n_ctx(legacy_llama_v3_ctx);

    if (llama_v3_eval(legacy_llama_v3_ctx, k_warmup, k_warmup_count, 0, adapter_params->n_threads) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return MODEL_LOAD_SUCCESS;
}

// the runtimes answer a text they cannot take with no ids, after a message
bool tokenized(const std::string & text, const std::vector<int32_t> & ids) {
    return !ids.empty() || text.empty();
}

} // namespace

ModelLoadStatus legacy_llama_load(const load_model_inputs & inputs, FileFormat format,
                                  const legacy_load_settings & settings) {
    legacy_llama_unload();
    return on_v3(format) ? load_v3(inputs, settings) : load_v2(inputs, format, settings);
}

void legacy_llama_unload() {
    llama_v2_free(legacy_llama_v2_ctx);
    legacy_llama_v2_ctx = nullptr;
    llama_v3_free(legacy_llama_v3_ctx);
    legacy_llama_v3_ctx = nullptr;
}

bool legacy_llama_tokenize(const std::string & text, std::vector<int32_t> & out, FileFormat format, bool add_bos) {
    if (on_v3(format)) {
        out = llama_v3_tokenize(legacy_llama_v3_ctx, text, add_bos);
    } else if (format == FF_LLAMA_GGML) {
        // the oldest files' vocabulary has no scores to merge by
        out = legacy_llama_v2_tokenize(legacy_llama_v2_ctx, text, add_bos);
    } else {
        out = llama_v2_tokenize(legacy_llama_v2_ctx, text, add_bos);
    }
    return tokenized(text, out);
}

std::string legacy_llama_token_text(int32_t id, FileFormat format) {
    // an id outside the vocabulary has no text
    const char * text = on_v3(format) ? llama_v3_token_to_str(legacy_llama_v3_ctx, id)
                                      : llama_v2_token_to_str(legacy_llama_v2_ctx, id);
    return text != nullptr ? text : "";
}

bool legacy_llama_eval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads) {
    const int n = (int) tokens.size();
    if (on_v3(format)) {
        return legacy_llama_v3_ctx != nullptr &&
               llama_v3_eval(legacy_llama_v3_ctx, tokens.data(), n, n_past, n_threads) == 0;
    }
    return legacy_llama_v2_ctx != nullptr &&
           llama_v2_eval(legacy_llama_v2_ctx, tokens.data(), n, n_past, n_threads) == 0;
}

float * legacy_llama_logits(FileFormat format, size_t * count) {
    if (on_v3(format)) {
        *count = legacy_llama_v3_ctx != nullptr ? (size_t) llama_v3_n_vocab(legacy_llama_v3_ctx) : 0;
        return legacy_llama_v3_ctx != nullptr ? llama_v3_get_logits(legacy_llama_v3_ctx) : nullptr;
    }
    *count = legacy_llama_v2_ctx != nullptr ? (size_t) llama_v2_n_vocab(legacy_llama_v2_ctx) : 0;
    return legacy_llama_v2_ctx != nullptr ? llama_v2_get_logits(legacy_llama_v2_ctx) : nullptr;
}
