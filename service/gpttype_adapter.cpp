// Loading a model for the generation service: the part common to every
// format (parameter record, threads, batch and context sizes, RoPE, banned
// strings, devices) and the path of GGUF models; and the service's state.

#include "gpttype_adapter.h"

#include "gpttype_images.h"
#include "gpttype_legacy.h"
#include "gpttype_state.h"

#include "common.h"
#include "ggml-cuda.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// -- state -------------------------------------------------------------------

std::deque<std::string> generated_tokens;
// This and the following values are atomic, so another thread can poll them during a generation
// without taking a mutex.
std::atomic<bool> generation_finished{false};
std::atomic<float> last_eval_time{0.0f};
std::atomic<float> last_process_time{0.0f};
std::atomic<int> last_token_count{0};
std::atomic<int> last_seed{-1};
std::atomic<int> total_gens{0};
std::atomic<int> last_stop_reason{-1};
// Owned by the service: gpttype_unload_model frees it and resets it to null.
llama_grammar * grammar = nullptr;

std::mutex generated_tokens_mutex;
std::mutex output_mutex;
std::string accumulated_output;
// Each thread has a copy of its own, so text handed out from it is not overwritten by a call on
// another thread.
thread_local std::string pending_output_copy;
std::string final_output_copy;

std::vector<int> token_count_ids;

FileFormat detected_file_format = FF_UNKNOWN;
FileFormat loaded_file_format   = FF_UNKNOWN;
FileFormatExtraMeta loaded_format_meta;
// Owned here: gpttype_load_model replaces it and gpttype_unload_model deletes it. Null means that
// nothing has been loaded, which gpttype_get_token_arr checks before tokenizing.
gpt_params * adapter_params = nullptr;
int adapter_debug_mode      = 0;
int loaded_n_vocab          = 0;
int loaded_context_size     = 0;
// Set by the GGUF path only. Other code reads null as "no current runtime": SampleLogits passes it
// on to select the older mirostat, and the token functions return empty results.
llama_context * current_llama_ctx = nullptr;
llama_model * current_llama_model = nullptr;

std::string loaded_model_path;
bool smart_context_enabled = false;
bool context_shift_enabled = false;
std::vector<std::string> banned_token_strings;

std::vector<int32_t> current_context_tokens;
std::vector<int32_t> recent_tokens;
std::vector<int32_t> smart_context_tokens;
int32_t n_past = 0;

std::vector<std::string> stop_sequences;
std::vector<int32_t> special_stop_ids;
std::vector<int32_t> banned_token_ids;
std::vector<logit_bias> logit_bias_list;
std::string last_grammar_text;

// the load's copy of the host's shares; the runtime reads them while it loads
float tensor_split_shares[SERVICE_MAX_TENSOR_SPLIT];

// Names the model through loaded_model_path, which gpttype_load_model therefore sets before any
// runtime is called.
void gpttype_print_load_failure() {
    fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", loaded_model_path.c_str());
}

// Each runtime passes its own way of applying an adapter as a callback that returns 0 on success.
// Having no adapter configured counts as success, so callers need no check of their own.
bool gpttype_apply_lora(const std::function<int(const char *, const char *, int)> & apply) {
    if (lora_filename.empty()) {
        return true;
    }
    printf("\nAttempting to apply LORA adapter: %s\n", lora_filename.c_str());
    // Stays null when no separate base model is named, which tells the callback to work from the
    // loaded weights.
    const char * base = nullptr;
    if (!lora_base.empty()) {
        printf("Using LORA base model: %s\n", lora_base.c_str());
        base = lora_base.c_str();
    }
    if (apply(lora_filename.c_str(), base, adapter_params->n_threads) != 0) {
        fprintf(stderr, "%s: error: failed to apply lora adapter\n", "gpttype_load_model");
        return false;
    }
    return true;
}

// The returned pointer refers to a static array that the next load overwrites. Null means that all
// shares are zero, which leaves the split to the runtime.
const float * gpttype_tensor_split(const load_model_inputs & inputs) {
    bool any_split = false;
    for (int i = 0; i < SERVICE_MAX_TENSOR_SPLIT; ++i) {
        // Every share is copied, zeros included, so nothing from a previous load remains in the
        // array.
        tensor_split_shares[i] = inputs.tensor_split[i];
        any_split |= inputs.tensor_split[i] != 0.0f;
    }
    if (!any_split) {
        return nullptr;
    }
    printf("\nApplying Tensor Split...");
    return tensor_split_shares;
}

namespace {

// Set by gpttype_load_model when the host gives no scale. load_gguf reads it only in that case, to
// combine it with the base the model was trained with.
float auto_rope_base = 10000.0f;

// RoPE frequency base for a context of n tokens when the host asks for none.
float automatic_rope_base(int n, FileFormat format, const FileFormatExtraMeta & meta) {
    // Up to 2048 tokens the standard base is kept. Beyond that it grows with the context, so 4096
    // tokens in an older container give 8 * 4096 = 32768.
    if (n <= 2048) {
        return 10000.0f;
    }
    if (format != FF_GGUF) {
        return 8.0f * n;
    }
    const int t = meta.n_ctx_train;
    // Also covers files that state no training length and leave it at 0. Past this check t >> 11
    // is at least 1, so the division below never has a zero divisor.
    if (t <= 2048) {
        return 8.0f * n;
    }
    // Scales the requested size by how many times 2048 the model was trained for. Training length
    // 4096 and n = 8192 give e = 8192 / 2 = 4096 and a base of 32768; n = 4096 gives e = 2048,
    // which stays at 10000 because the model already covers that length.
    const int e = (int) ((float) n / (float) (t >> 11));
    return e > 2048 ? 8.0f * e : 10000.0f;
}

// A metadata value of the model's architecture ("<architecture>.<key>"), or
// fallback when the file has none.
std::string architecture_value(const llama_model * model, const std::string & key, const std::string & fallback) {
    // The buffer is used twice: first for the architecture name, which is copied into name, then
    // for the value itself.
    char value[256];
    if (llama_model_meta_val_str(model, "general.architecture", value, sizeof(value)) < 0) {
        return fallback;
    }
    const std::string name = std::string(value) + "." + key;
    const int32_t n        = llama_model_meta_val_str(model, name.c_str(), value, sizeof(value));
    // The call returns the full length of the value even if it did not fit. A length of 256 or
    // more therefore means a truncated string, and the fallback is used instead of a cut-off
    // value.
    return n < 0 || (size_t) n >= sizeof(value) ? fallback : std::string(value);
}

// The RoPE base the model was trained with: the loader reads the same key,
// 10000 when the file has none. Stored floats read back as printed with six
// decimals, which keeps every value the scaling rule compares exact.
float trained_rope_base(const llama_model * model) {
    return strtof(architecture_value(model, "rope.freq_base", "10000").c_str(), nullptr);
}

// A file without the key reads as linear, so only an explicit yarn entry gives true.
bool trained_with_yarn(const llama_model * model) {
    return architecture_value(model, "rope.scaling.type", "linear") == "yarn";
}

// The order matters: the model has to be open before its trained RoPE values can be read, and
// those must be settled before the context is created. Adapter, projector and warm-up then work on
// the finished pair. A failure returns at once and leaves what was created in the globals, where
// gpttype_unload_model releases it.
ModelLoadStatus load_gguf(const load_model_inputs & inputs, int n_ctx, bool custom_rope, float rope_base,
                          float rope_scale, int main_gpu) {
    llama_backend_init();
    llama_model_params model_params  = llama_model_default_params();
    llama_context_params ctx_params  = llama_context_default_params();

    // Context shifting gets 80 extra positions: a request for 4096 creates a context of 4176,
    // while requests are still told 4096.
    const int c = n_ctx + (context_shift_enabled ? 80 : 0);

    model_params.n_gpu_layers = inputs.gpu_layers;
    // Yields 1, split by layer, or 2, split by row; mode 0, no split, is never chosen here.
    model_params.split_mode   = (llama_split_mode) ((inputs.split_by_row ? 1 : 0) + 1);
    model_params.main_gpu     = main_gpu;
    // an adapter is merged into the weights in place, which a read-only
    // mapping cannot take
    model_params.use_mmap     = inputs.use_mmap && lora_filename.empty();
    model_params.use_mlock    = inputs.use_mlock;

    if (ggml_cpu_has_gpublas() && inputs.cuda_main_device > 0) {
        printf("CUBLAS: Set main device to %d\n", main_gpu);
    }
    ggml_cuda_set_mul_mat_q(inputs.use_mul_mat_q);
    // Must be set before the model is loaded, since the shares decide how the weights are spread
    // over the devices.
    model_params.tensor_split = gpttype_tensor_split(inputs);

    ctx_params.seed            = 0xFFFFFFFF;
    ctx_params.n_batch         = (uint32_t) adapter_params->n_batch;
    ctx_params.n_ubatch        = (uint32_t) adapter_params->n_ubatch;
    ctx_params.n_threads       = (uint32_t) adapter_params->n_threads;
    ctx_params.n_threads_batch = (uint32_t) adapter_params->n_threads_batch;
    ctx_params.logits_all      = false;
    ctx_params.offload_kqv     = !inputs.no_kv_offload;

    if (loaded_format_meta.file_version == 1) {
        printf("\nUsing older tokenizer for GGUFv1...");
        // A process-wide switch that stays on until gpttype_unload_model resets it; otherwise a
        // later model of a newer file version would be tokenized the old way.
        use_older_tokenizer = true;
    }

    current_llama_model = llama_load_model_from_file(loaded_model_path.c_str(), model_params);
    if (current_llama_model == nullptr) {
        gpttype_print_load_failure();
        return MODEL_LOAD_FAIL;
    }

    // Values from the host are taken as they are, without looking at what the model was trained
    // with.
    if (custom_rope) {
        ctx_params.rope_freq_base  = rope_base;
        ctx_params.rope_freq_scale = rope_scale;
    } else {
        const float base_train = trained_rope_base(current_llama_model);
        // The automatic base is applied only to models with one of the two common bases, no
        // trained scale and no YaRN. For others the context parameters keep their defaults, which
        // make the runtime use the model's own settings.
        if ((base_train == 10000.0f || base_train == 500000.0f) &&
            llama_rope_freq_scale_train(current_llama_model) == 1.0f && !trained_with_yarn(current_llama_model)) {
            // auto_rope_base is worked out for a base of 10000 and is carried over in proportion.
            // For a model trained with 500000 the factor is 50: 10000 becomes 500000, the trained
            // value unchanged, and 32768 becomes 1638400.
            ctx_params.rope_freq_base  = auto_rope_base * (base_train / 10000.0f);
            ctx_params.rope_freq_scale = 1.0f;
            printf("Automatic RoPE Scaling: Using (scale:%.3f, base:%.1f).\n", ctx_params.rope_freq_scale,
                   ctx_params.rope_freq_base);
        } else {
            printf("Automatic RoPE Scaling: Using model internal value.\n");
        }
    }

    ctx_params.n_ctx   = (uint32_t) c;
    current_llama_ctx  = llama_new_context_with_model(current_llama_model, ctx_params);
    if (current_llama_ctx == nullptr) {
        gpttype_print_load_failure();
        return MODEL_LOAD_FAIL;
    }

    // Runs after the context exists but before the warm-up, so the first evaluation already uses
    // the merged weights.
    if (!gpttype_apply_lora([](const char * adapter, const char * base, int n_threads) {
            return llama_model_apply_lora_from_file(current_llama_model, adapter, 1.0f, base, n_threads);
        })) {
        return MODEL_LOAD_FAIL;
    }
    // The projector is tied to the loaded model, so it comes after it. A configured projector that
    // cannot be loaded fails the whole load rather than leaving a text-only model.
    if (!mmproj_filename.empty() && !gpttype_load_projector(mmproj_filename, current_llama_model)) {
        return MODEL_LOAD_FAIL;
    }

    loaded_n_vocab = llama_n_vocab(current_llama_model);
    // what requests may use: the size asked for, without the room kept for
    // context shifting (a size of 0 takes the runtime's choice)
    loaded_context_size = std::max(1, n_ctx > 0 ? n_ctx : (int) llama_n_ctx(current_llama_ctx) - (c - n_ctx));

    // a first evaluation, so that the first request does not pay for setup
    std::vector<llama_token> warmup = {1, 2, 3, 4};
    llama_kv_cache_clear(current_llama_ctx);
    // The ids are arbitrary small ones placed at position 0. A failure here is only printed and
    // the load still counts as successful.
    if (llama_decode(current_llama_ctx, llama_batch_get_one(warmup.data(), (int32_t) warmup.size(), 0, 0)) != 0) {
        printf("\nLLAMA EVAL returned nonzero!\n");
    }
    return MODEL_LOAD_SUCCESS;
}

} // namespace

// Releases what a load created and resets the state that belongs to one model. Pointers are set to
// null after being freed, so calling this again, or after a load that failed halfway, does not
// free anything twice.
void gpttype_unload_model() {
    gpttype_unload_projector();
    if (grammar != nullptr) {
        llama_grammar_free(grammar);
        grammar = nullptr;
    }
    // The context refers to the model, so it has to be freed first.
    llama_free(current_llama_ctx);
    current_llama_ctx = nullptr;
    llama_free_model(current_llama_model);
    current_llama_model = nullptr;
    gpttype_unload_legacy();
    delete adapter_params;
    adapter_params = nullptr;

    // These lists and n_past describe what the freed context had evaluated. If they survived, the
    // next model could be taken to have already processed a prompt it never saw.
    current_context_tokens.clear();
    recent_tokens.clear();
    smart_context_tokens.clear();
    n_past = 0;
    banned_token_ids.clear();
    last_grammar_text.clear();
    loaded_n_vocab      = 0;
    loaded_context_size = 0;
    loaded_format_meta = FileFormatExtraMeta();
    use_older_tokenizer = false;
}

// Fills the global settings, then hands over to the path of the format. Both paths read those
// globals, so the assignments must stay ahead of the calls at the end. Of an earlier load only the
// parameter record is freed here; releasing the context and model is up to gpttype_unload_model.
ModelLoadStatus gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                   FileFormatExtraMeta file_format_meta) {
    ggml_time_init();

    // a retry starts from the record of its own
    delete adapter_params;
    // A new record starts from the defaults, so settings not assigned below, such as n_ubatch for
    // small batches, do not carry over from an earlier load.
    adapter_params     = new gpt_params();
    loaded_file_format = in_file_format;
    // thread counts below 1 would reach the runtime as "no threads"
    adapter_params->n_threads       = std::max(1, inputs.threads);
    adapter_params->n_threads_batch = std::max(1, inputs.blas_threads);
    loaded_format_meta              = file_format_meta;

    const int b                   = inputs.blas_batch_size;
    const FileFormatFamily family = FileFormatFamilyOf(in_file_format);
    const FileFormatGeneration generation = FileFormatGenerationOf(in_file_format);
    // The tests run from strongest to weakest. The oldest generation gets 16 and RWKV gets 1
    // whatever the host asked for; only after that does the requested size count, with 16 for zero
    // or negative values.
    if (generation == FF_GEN_NONE || generation == FF_GEN_V1) {
        adapter_params->n_batch = 16;
    } else if (family == FF_FAMILY_RWKV) {
        adapter_params->n_batch = 1;
    } else if (b <= 0) {
        adapter_params->n_batch = 16;
    } else if (family == FF_FAMILY_LLAMA || family == FF_FAMILY_GGUF) {
        adapter_params->n_batch = b;
        // A request of 2048 gives n_batch 2048 and n_ubatch 1024, and 768 gives 768 for both. Up
        // to 512, n_ubatch keeps its default.
        if (b > 512) {
            adapter_params->n_ubatch = std::min(b, 1024);
        }
    } else {
        // The remaining families are capped, so a request of 512 becomes 256.
        adapter_params->n_batch = std::min(b, 256);
    }

    // A std::string must not be built from a null pointer, so a missing name becomes an empty
    // path.
    adapter_params->model  = inputs.model_filename ? inputs.model_filename : "";
    loaded_model_path      = adapter_params->model;
    smart_context_enabled  = inputs.smart_context;
    context_shift_enabled  = inputs.context_shift;
    adapter_debug_mode     = inputs.debug_mode;

    int n = inputs.ctx_size;
    // Comes before the RoPE base is computed, so that an older model asked for 32768 gets a base
    // that fits the 16384 it will really have.
    if (n > 16384 && in_file_format != FF_GGUF) {
        printf("Warning: Only GGUF models can use max context above 16k. Max context lowered to 16k.\n");
        n = 16384;
    }
    adapter_params->n_ctx = n;

    bool custom_rope = false;
    float rope_scale = 1.0f;
    float rope_base  = 10000.0f;
    // The scale alone decides: a frequency base given without a positive scale is not used.
    if (inputs.rope_freq_scale > 0.0f) {
        rope_scale  = inputs.rope_freq_scale;
        rope_base   = inputs.rope_freq_base;
        custom_rope = true;
        printf("Using Custom RoPE scaling (scale:%.3f, base:%.1f).\n", rope_scale, rope_base);
    } else {
        // Kept in the global as well as in rope_base: load_gguf combines the global with the
        // trained base, while the older containers receive rope_base through their settings.
        auto_rope_base = automatic_rope_base(n, in_file_format, loaded_format_meta);
        printf("Using automatic RoPE scaling. If the model has customized RoPE settings, they will be used directly "
               "instead!\n");
        rope_base = auto_rope_base;
    }

    banned_token_strings.clear();
    for (const char * s : inputs.banned_tokens) {
        // Unused slots may be null or empty and are skipped. The rest are copied, so the host need
        // not keep its strings alive after the load.
        if (s != nullptr && s[0] != '\0') {
            banned_token_strings.push_back(s);
        }
    }

    // A negative device number means no preference and selects device 0.
    const int main_gpu = inputs.cuda_main_device < 0 ? 0 : inputs.cuda_main_device;
    printf("System Info: %s\n", llama_print_system_info());

    if (in_file_format == FF_GGUF) {
        return load_gguf(inputs, n, custom_rope, rope_base, rope_scale, main_gpu);
    }
    if (family != FF_FAMILY_NONE) {
        // a path may lower it to the positions its model holds
        loaded_context_size = std::max(1, n);
        // rope_base already holds the automatic value if the host gave none, and n is the capped
        // size, so the older runtimes need not repeat those decisions.
        return gpttype_load_legacy(inputs, in_file_format, {n, custom_rope, rope_base, rope_scale, main_gpu});
    }
    printf("\nUnknown Model, cannot load.\n");
    return MODEL_LOAD_FAIL;
}
