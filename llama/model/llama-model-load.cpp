// The model load pipeline: loader, architecture, hyperparameters, vocabulary,
// printout, weights; and the exported entry that runs it.

#include "llama-model-load.h"

#include <memory>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// Loads a model file into a new llama_model and hands it to the caller, or returns null.
// llama_load_model_from_file creates the record and fills in a progress callback if none was
// given, then llama_model_load runs the steps in order on one loader and that record. An exception
// from a step becomes status -1 and a cancelled tensor load -2; either way the partly filled model
// is deleted.
bool llama_default_progress_callback(float progress, void * user_data) {
    unsigned * cur_percentage_p = (unsigned *) user_data;
    const unsigned percentage  = (unsigned) (100 * progress);
    // Prints a dot only when the whole percentage rises: 0.125 gives 12 and a dot, 0.129 gives 12
    // again and none, and a jump to 0.25 gives a single dot. The stored value also keeps repeated
    // calls at 100 from printing another newline.
    if (percentage > *cur_percentage_p) {
        *cur_percentage_p = percentage;
        llama_log_info(".");
        if (percentage > 99) {
            llama_log_info("\n");
        }
    }
    return true;
}

// 0 loaded, -1 failed, -2 cancelled by the progress callback.
int llama_model_load(const std::string & fname, llama_model & model, llama_model_params & params) {
    try {
        // Created inside the try so that a file that cannot be opened also becomes -1. The loader
        // is freed on every way out, success included.
        std::unique_ptr<llama_model_loader> ml(new llama_model_loader(fname, params.use_mmap, params.kv_overrides));

        // Set before the steps run, so they can see it in the hyperparameters.
        model.hparams.vocab_only = params.vocab_only;

        try {
            llm_load_arch(*ml, model);
        } catch (const std::exception & e) {
            // Each of the first three steps adds its stage to the message; the outer handler logs
            // it.
            throw std::runtime_error("error loading model architecture: " + std::string(e.what()));
        }
        try {
            llm_load_hyperparams(*ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model hyperparameters: " + std::string(e.what()));
        }
        try {
            llm_load_vocab(*ml, model);
        } catch (const std::exception & e) {
            throw std::runtime_error("error loading model vocabulary: " + std::string(e.what()));
        }

        llm_load_print_meta(*ml, model);

        // Runs after the printout, so the log already describes a model rejected here. An n_vocab
        // of 32000 with 31999 tokens fails; a model without a vocabulary is exempt.
        if (model.vocab.type != LLAMA_VOCAB_TYPE_NONE && model.hparams.n_vocab != model.vocab.id_to_token.size()) {
            throw std::runtime_error("vocab size mismatch");
        }

        if (params.vocab_only) {
            llama_log_info("%s: vocab only - skipping tensors\n", "llama_model_load");
            return 0;
        }

        // False means cancelled, not broken: errors in this step arrive as exceptions and give -1.
        if (!llm_load_tensors(*ml, model, params.n_gpu_layers, params.split_mode, params.main_gpu,
                              params.tensor_split, params.use_mlock, params.progress_callback,
                              params.progress_callback_user_data)) {
            return -2;
        }
    } catch (const std::exception & err) {
        llama_log_error("%s: error loading model: %s\n", "llama_model_load", err.what());
        return -1;
    }
    return 0;
}

} // namespace

void llm_load_arch(llama_model_loader & ml, llama_model & model) {
    model.arch = ml.get_arch();
    // Ends the load here, so no model is returned with the value that llama_rope_type asserts
    // against.
    if (model.arch == LLM_ARCH_UNKNOWN) {
        throw std::runtime_error("unknown model architecture: '" + ml.get_arch_name() + "'");
    }
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

struct llama_model_params llama_model_default_params(void) {
    // The empty braces zero any field not assigned below.
    struct llama_model_params result = {};
    result.n_gpu_layers                = 0;
    result.split_mode                  = LLAMA_SPLIT_MODE_LAYER;
    result.main_gpu                    = 0;
    result.tensor_split                = nullptr;
    result.progress_callback           = nullptr;
    result.progress_callback_user_data = nullptr;
    result.kv_overrides                = nullptr;
    result.vocab_only                  = false;
    result.use_mmap                    = true;
    result.use_mlock                   = false;
    return result;
}

struct llama_model * llama_load_model_from_file(const char * path_model, struct llama_model_params params) {
    ggml_time_init();

    llama_model * model = nullptr;
    try {
        // Caught here so that a failed allocation gives the C caller null instead of an exception.
        model = new llama_model;
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to create the model record: %s\n", __func__, e.what());
        return nullptr;
    }

    // The default callback keeps its state in this local, which outlives the load. params is a
    // copy, so the caller's struct keeps its null callback.
    unsigned cur_percentage = 0;
    if (params.progress_callback == nullptr) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback           = llama_default_progress_callback;
    }

    // A null path must not reach llama_model_load, whose std::string parameter cannot be built
    // from it.
    const int status = path_model == nullptr ? -1 : llama_model_load(path_model, *model, params);
    GGML_ASSERT(status <= 0);
    if (status < 0) {
        if (status == -1) {
            llama_log_error("%s: failed to load model\n", __func__);
        } else if (status == -2) {
            llama_log_info("%s: cancelled model load\n", __func__);
        }
        delete model;
        return nullptr;
    }
    // The caller now owns the model.
    return model;
}
