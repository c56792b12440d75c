// GPT-J, GPT-2, GPT-NeoX and MPT: the process-wide models of every
// generation, their loads with the warm-ups and the checks that send a file
// on to the next format of its chain, and their evaluation for requests.

#include "gpttype_legacy.h"

#include "gpt-gpu-offload.h"
#include "gpt2-model.h"
#include "gptj.h"
#include "mpt-model.h"
#include "neox-model.h"

#include "common.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

// The runtimes name the formats they tell apart by their numbers.
static_assert(legacy_gpt::format_gptj_v1_transposed == FF_GPTJ_V1_TRANSPOSED, "format numbers");
static_assert(legacy_gpt::format_neox_v2_oldest == FF_NEOX_V2_OLDEST, "format numbers");
static_assert(legacy_gpt::format_neox_v2 == FF_NEOX_V2, "format numbers");
static_assert(legacy_gpt::format_neox_v2_no_parallel == FF_NEOX_V2_NO_PARALLEL, "format numbers");

gptj_v1_model legacy_gptj_v1_model;
gptj_v2_model legacy_gptj_v2_model;
gptj_model legacy_gptj_v3_model;
gpt2_v1_model legacy_gpt2_v1_model;
gpt2_v2_model legacy_gpt2_v2_model;
gpt2_model legacy_gpt2_v3_model;
gpt_neox_v2_model legacy_neox_v2_model;
gpt_neox_model legacy_neox_v3_model;
mpt_model legacy_mpt_model;

namespace {

// The warm-up's prompts: the first evaluation, and for GPT-J the second
// whose logits must differ from the first's.
const std::vector<int32_t> warmup_tokens = {0, 1, 2, 3};
const std::vector<int32_t> second_warmup_tokens = {4, 5, 6, 7};

// Frees a model's weight context and forgets the tensors that lived in it;
// the hyperparameters stay.
template <class Model, class Context> void release_weights(Model & model, void (*free_context)(Context *)) {
    if (model.ctx != nullptr) {
        free_context(model.ctx);
    }
    const auto hparams = model.hparams;
    model = Model();
    model.hparams = hparams;
}

// A third-generation weight context with the device copies of the layers
// its loader moved to a GPU released first.
void free_v3_weights(ggml_v3_context * ctx) {
    legacy_gpt::v3_gpu_release(ctx);
    ggml_v3_free(ctx);
}

// Every model object of these families, for the load's settings and the
// unload.
template <class F> void for_each_model(F && f) {
    f(legacy_gptj_v1_model, ggml_v1_free);
    f(legacy_gptj_v2_model, ggml_v2_free);
    f(legacy_gptj_v3_model, free_v3_weights);
    f(legacy_gpt2_v1_model, ggml_v1_free);
    f(legacy_gpt2_v2_model, ggml_v2_free);
    f(legacy_gpt2_v3_model, free_v3_weights);
    f(legacy_neox_v2_model, ggml_v2_free);
    f(legacy_neox_v3_model, free_v3_weights);
    f(legacy_mpt_model, free_v3_weights);
}

// The evaluator of a format on its model; use_scratch reaches the
// third-generation evaluators only.
bool eval_format(FileFormat format, int n_threads, int n_past, const std::vector<int32_t> & tokens,
                 bool use_scratch) {
    std::vector<float> & logits = legacy_logits;
    size_t & mem = legacy_mem_per_token;
    const FileFormatGeneration generation = FileFormatGenerationOf(format);
    switch (FileFormatFamilyOf(format)) {
        case FF_FAMILY_GPTJ:
            if (generation == FF_GEN_V1) {
                return legacy_gptj_eval(legacy_gptj_v1_model, n_threads, n_past, tokens, logits, mem, format);
            }
            if (generation == FF_GEN_V2) {
                return gptj_v2_eval(legacy_gptj_v2_model, n_threads, n_past, tokens, logits, mem);
            }
            return gptj_eval(legacy_gptj_v3_model, n_threads, n_past, tokens, logits, mem, use_scratch);
        case FF_FAMILY_GPT2:
            if (generation == FF_GEN_V1) {
                return legacy_gpt2_eval(legacy_gpt2_v1_model, n_threads, n_past, tokens, logits, mem, format);
            }
            if (generation == FF_GEN_V2) {
                return gpt2_v2_eval(legacy_gpt2_v2_model, n_threads, n_past, tokens, logits, mem, format);
            }
            return gpt2_eval(legacy_gpt2_v3_model, n_threads, n_past, tokens, logits, mem, use_scratch);
        case FF_FAMILY_NEOX:
            if (generation == FF_GEN_V2) {
                return gpt_neox_v2_eval(legacy_neox_v2_model, n_threads, n_past, tokens, logits, mem);
            }
            return gpt_neox_eval(legacy_neox_v3_model, n_threads, n_past, tokens, logits, mem, use_scratch);
        case FF_FAMILY_MPT:
            return mpt_eval(legacy_mpt_model, n_threads, n_past, tokens, logits, false, mem, use_scratch);
        default:
            break;
    }
    printf("\nCannot find eval function\n");
    return false;
}

// A loader's answer as the load's: a failure names the file, a retry
// prints the family's line.
ModelLoadStatus loader_answer(ModelLoadStatus status, const char * retry_line) {
    if (status == MODEL_LOAD_FAIL) {
        fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", adapter_params->model.c_str());
    } else if (status == MODEL_LOAD_RETRY) {
        printf("%s", retry_line);
    }
    return status;
}

const char * const gptj_retry_line = "\nTensor Transposition Detected! Retrying GPT-J model loading...";
const char * const gpt2_retry_line = "\nTensor Transposition Detected! Retrying GPT-2 model loading...";
const char * const neox_retry_line = "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...";

// The context a request may use: no more positions than the model holds.
void clamp_context(int64_t positions) {
    if (positions < loaded_context_size) {
        printf("\nWarning: the model holds %lld positions; the context is lowered from %d to %lld.\n",
               (long long) positions, loaded_context_size, (long long) positions);
        loaded_context_size = (int) std::max<int64_t>(1, positions);
    }
}

// A loader's answer, with what the rest of the load reads from the model it
// filled: the vocabulary size, and the positions its memory holds.
template <class Model> ModelLoadStatus loaded(ModelLoadStatus status, const Model & model, int64_t & positions) {
    loaded_n_vocab = model.hparams.n_vocab;
    positions = model.hparams.n_ctx;
    return status;
}

template <class Model, class Context> ModelLoadStatus bad_gptj_logits(Model & model, void (*free_context)(Context *)) {
    printf("\nBad Logits detected! Retrying GPT-J model loading...");
    release_weights(model, free_context);
    return MODEL_LOAD_RETRY;
}

// Formats 102 to 104: a second warm-up whose logits begin as the first's
// shows weights that were read in the wrong layout.
template <class Model, class Context>
ModelLoadStatus check_gptj_second_warmup(FileFormat format, Model & model, void (*free_context)(Context *),
                                         int n_threads, bool use_scratch) {
    const std::vector<float> first = legacy_logits;
    eval_format(format, n_threads, 0, second_warmup_tokens, use_scratch);
    const std::vector<float> & second = legacy_logits;
    if (second.empty()) {
        return MODEL_LOAD_SUCCESS;
    }
    if (std::isnan(second[0])) {
        return bad_gptj_logits(model, free_context);
    }
    if (second.size() != first.size() || second.size() <= 4 || first.size() <= 4) {
        printf("\nError: Logit array sizes are bad!\n");
        return MODEL_LOAD_SUCCESS;
    }
    for (size_t i = 0; i < 5; ++i) {
        // NaN compares unequal: such logits count as different
        if (!(second[i] == first[i])) {
            return MODEL_LOAD_SUCCESS;
        }
    }
    return bad_gptj_logits(model, free_context);
}

ModelLoadStatus load_gptj(FileFormat format, const load_model_inputs & inputs, int n_threads, bool use_scratch) {
    const std::string & path = adapter_params->model;
    ModelLoadStatus status;
    int64_t positions;
    const FileFormatGeneration generation = FileFormatGenerationOf(format);
    if (generation == FF_GEN_V1) {
        status = loaded(legacy_gptj_model_load(path, legacy_gptj_v1_model, legacy_vocab, format),
                        legacy_gptj_v1_model, positions);
    } else if (generation == FF_GEN_V2) {
        SetQuantsUnshuffled(format == FF_GPTJ_V2_UNSHUFFLED);
        status = loaded(gptj_v2_model_load(path, legacy_gptj_v2_model, legacy_vocab, inputs.gpu_layers),
                        legacy_gptj_v2_model, positions);
    } else {
        status = loaded(gptj_model_load(path, legacy_gptj_v3_model, legacy_vocab, inputs.gpu_layers),
                        legacy_gptj_v3_model, positions);
    }
    if (status != MODEL_LOAD_SUCCESS) {
        return loader_answer(status, gptj_retry_line);
    }

    eval_format(format, n_threads, 0, warmup_tokens, use_scratch);
    ModelLoadStatus answer = MODEL_LOAD_SUCCESS;
    if (generation == FF_GEN_V1) {
        if (!legacy_logits.empty() && std::isnan(legacy_logits[0])) {
            answer = bad_gptj_logits(legacy_gptj_v1_model, ggml_v1_free);
        }
    } else if (generation == FF_GEN_V3) {
        answer = check_gptj_second_warmup(format, legacy_gptj_v3_model, free_v3_weights, n_threads, use_scratch);
    } else {
        answer = check_gptj_second_warmup(format, legacy_gptj_v2_model, ggml_v2_free, n_threads, use_scratch);
    }
    if (answer == MODEL_LOAD_SUCCESS) {
        clamp_context(positions);
    }
    return answer;
}

ModelLoadStatus load_gpt2(FileFormat format, const load_model_inputs & inputs, int n_threads, bool use_scratch) {
    const std::string & path = adapter_params->model;
    ModelLoadStatus status;
    int64_t positions;
    const FileFormatGeneration generation = FileFormatGenerationOf(format);
    if (generation == FF_GEN_V1) {
        status = loaded(legacy_gpt2_model_load(path, legacy_gpt2_v1_model, legacy_vocab, format),
                        legacy_gpt2_v1_model, positions);
    } else if (generation == FF_GEN_V2) {
        SetQuantsUnshuffled(format == FF_GPT2_V2_UNSHUFFLED);
        status = loaded(gpt2_v2_model_load(path, legacy_gpt2_v2_model, legacy_vocab, format, inputs.gpu_layers),
                        legacy_gpt2_v2_model, positions);
    } else {
        status = loaded(gpt2_model_load(path, legacy_gpt2_v3_model, legacy_vocab, format, inputs.gpu_layers),
                        legacy_gpt2_v3_model, positions);
    }
    if (status != MODEL_LOAD_SUCCESS) {
        return loader_answer(status, gpt2_retry_line);
    }
    eval_format(format, n_threads, 0, warmup_tokens, use_scratch);
    clamp_context(positions);
    return MODEL_LOAD_SUCCESS;
}

// Format 401: a model whose next token after the counting prompt is an
// "8" only when its residual is sequential is the older RedPajama layout.
ModelLoadStatus probe_redpajama(int n_threads) {
    const std::vector<int32_t> tokens = gpt_tokenize(legacy_vocab, "1 2 3 4 5 6 7");
    gpt_neox_hparams & hp = legacy_neox_v2_model.hparams;
    const int32_t par_res = hp.par_res;
    hp.par_res = 0;
    const bool evaluated = gpt_neox_v2_eval(legacy_neox_v2_model, n_threads, 0, tokens, legacy_logits,
                                            legacy_mem_per_token);
    hp.par_res = par_res;
    // a vocabulary without the digits leaves nothing to judge by
    if (!evaluated || legacy_logits.empty()) {
        return MODEL_LOAD_SUCCESS;
    }
    const size_t best = (size_t) (std::max_element(legacy_logits.begin(), legacy_logits.end()) - legacy_logits.begin());
    const auto it = legacy_vocab.id_to_token.find((gpt_vocab::id) best);
    const std::string text = it == legacy_vocab.id_to_token.end() ? std::string() : it->second;
    const size_t eight = text.find('8');
    if (eight != std::string::npos && eight <= 1) {
        printf("\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n");
        release_weights(legacy_neox_v2_model, ggml_v2_free);
        return MODEL_LOAD_RETRY;
    }
    return MODEL_LOAD_SUCCESS;
}

ModelLoadStatus load_neox(FileFormat format, const load_model_inputs & inputs, int n_threads, bool use_scratch) {
    const std::string & path = adapter_params->model;
    ModelLoadStatus status;
    int64_t positions;
    const bool v2 = FileFormatGenerationOf(format) == FF_GEN_V2;
    if (v2) {
        SetQuantsUnshuffled(format == FF_NEOX_V2_UNSHUFFLED || format == FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL);
        status = loaded(gpt_neox_v2_model_load(path, legacy_neox_v2_model, legacy_vocab, format),
                        legacy_neox_v2_model, positions);
    } else {
        status = loaded(gpt_neox_model_load(path, legacy_neox_v3_model, legacy_vocab, format, inputs.gpu_layers),
                        legacy_neox_v3_model, positions);
    }
    if (status != MODEL_LOAD_SUCCESS) {
        return loader_answer(status, neox_retry_line);
    }
    eval_format(format, n_threads, 0, warmup_tokens, use_scratch);
    if (format == FF_NEOX_V2 && !legacy_logits.empty() && !std::isnan(legacy_logits[0]) &&
        probe_redpajama(n_threads) == MODEL_LOAD_RETRY) {
        return MODEL_LOAD_RETRY;
    }
    clamp_context(positions);
    return MODEL_LOAD_SUCCESS;
}

ModelLoadStatus load_mpt(const load_model_inputs & inputs, int n_threads, bool use_scratch) {
    int64_t positions;
    // this loader never asks for a retry
    if (loaded(mpt_model_load(adapter_params->model, legacy_mpt_model, legacy_vocab, inputs.gpu_layers),
               legacy_mpt_model, positions) != MODEL_LOAD_SUCCESS) {
        return loader_answer(MODEL_LOAD_FAIL, nullptr);
    }
    eval_format(FF_MPT, n_threads, 0, warmup_tokens, use_scratch);
    clamp_context(positions);
    return MODEL_LOAD_SUCCESS;
}

} // namespace

ModelLoadStatus legacy_gpt_load(const load_model_inputs & inputs, FileFormat format,
                                const legacy_load_settings & settings) {
    // every model record starts from the asked context; the loaders settle
    // theirs from it and the file
    const int32_t n_ctx = settings.n_ctx;
    for_each_model([n_ctx](auto & model, auto) { model.hparams.n_ctx = n_ctx; });
    legacy_gptj_v3_model.hparams.rope_freq_base = settings.rope_base;
    legacy_gptj_v3_model.hparams.rope_freq_scale = settings.rope_scale;
    legacy_neox_v3_model.hparams.rope_freq_base = settings.rope_base;
    legacy_neox_v3_model.hparams.rope_freq_scale = settings.rope_scale;

    // the vocabulary is the file's alone, not what an earlier load or an
    // earlier reading of the chain left
    legacy_vocab = gpt_vocab();
    legacy_logits.clear();
    legacy_mem_per_token = 0;

    const bool use_scratch = ggml_v3_cpu_has_gpublas() != 0;
    const int n_threads = adapter_params->n_threads;
    switch (FileFormatFamilyOf(format)) {
        case FF_FAMILY_GPTJ: return load_gptj(format, inputs, n_threads, use_scratch);
        case FF_FAMILY_GPT2: return load_gpt2(format, inputs, n_threads, use_scratch);
        case FF_FAMILY_NEOX: return load_neox(format, inputs, n_threads, use_scratch);
        case FF_FAMILY_MPT: return load_mpt(inputs, n_threads, use_scratch);
        default: break;
    }
    return MODEL_LOAD_FAIL;
}

void legacy_gpt_unload() {
    for_each_model([](auto & model, auto free_context) {
        release_weights(model, free_context);
        model.hparams = {};
    });
}

bool legacy_gpt_eval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads) {
    return eval_format(format, n_threads, n_past, tokens, true);
}
