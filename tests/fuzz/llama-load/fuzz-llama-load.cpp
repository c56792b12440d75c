// Fuzz target of the model loader. Each input is loaded as a model file for
// its vocabulary only, with its weights laid over the mapping and with its
// weights read; whatever loads is walked through the information functions,
// every special id must name a token of the list, and every weight is read
// back from its buffer.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "llama.h"

#include "llama-model.h"

#include "fuzz-input.h"

#include <vector>

namespace {

#define CHECK(x) do { if (!(x)) { fprintf(stderr, "check failed: %s\n", #x); abort(); } } while (0)

void quiet(enum ggml_log_level, const char *, void *) {}

bool no_progress(float, void *) {
    return true;
}

void walk(const llama_model * model) {
    char buf[256];
    llama_model_desc(model, buf, sizeof(buf));
    const int n_kv = llama_model_meta_count(model);
    for (int i = 0; i < n_kv; ++i) {
        CHECK(llama_model_meta_key_by_index(model, i, buf, sizeof(buf)) >= 0);
        CHECK(llama_model_meta_val_str_by_index(model, i, buf, sizeof(buf)) >= 0);
    }
    const llama_vocab & v = model->vocab;
    const llama_token ids[] = {v.special_bos_id, v.special_eos_id, v.special_unk_id, v.special_sep_id,
                               v.special_pad_id, v.special_cls_id, v.special_mask_id, v.linefeed_id,
                               v.special_prefix_id, v.special_suffix_id, v.special_middle_id, v.special_eot_id};
    for (llama_token id : ids) {
        CHECK(id == -1 || (id >= 0 && (size_t) id < v.id_to_token.size()));
    }
    for (const auto & [text, id] : v.special_tokens_cache) {
        CHECK(id >= 0 && (size_t) id < v.id_to_token.size());
    }
    std::vector<uint8_t> bytes;
    for (const auto & [name, t] : model->named_tensors) {
        bytes.resize(ggml_nbytes(t));
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
    }
    (void) llama_model_size(model);
    (void) llama_model_n_params(model);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    llama_log_set(quiet, nullptr);
    const char * path = fuzz_input_path(data, size);
    // a model file is accepted when its weights load, mapped or read
    bool accepted = false;
    for (int mode = 0; mode < 3; ++mode) {
        llama_model_params p = llama_model_default_params();
        p.progress_callback = no_progress;
        p.vocab_only        = mode == 0;
        p.use_mmap          = mode != 2;
        llama_model * model = llama_load_model_from_file(path, p);
        if (model != nullptr) {
            accepted = accepted || mode > 0;
            walk(model);
            llama_free_model(model);
        }
    }
    llama_log_set(nullptr, nullptr);
    return fuzz_verdict(accepted);
}
