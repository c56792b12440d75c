// What a loaded model says about itself through the C interface.

#include "llama-model-load.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

using namespace LLAMA_NS;

// Answers queries about a loaded model by reading its record, without changing it. The plain
// getters return one field, while the metadata and description functions write text into the
// caller's buffer and return its length, or -1 if there is no such entry. Lookups by index go
// through meta_entry and share the map's order, so one index gives a matching key and value. The
// two totals share one walk over named_tensors and differ only in what they add per tensor.
// Several functions run their body inside ggml_guard, with a fallback value as its first argument.
enum llama_vocab_type llama_vocab_type(const struct llama_model * model) {
    return model->vocab.type;
}

enum llama_rope_type llama_rope_type(const struct llama_model * model) {
    GGML_ASSERT(model->arch != LLM_ARCH_UNKNOWN && "unknown architecture");
    return llm_arch_rope_type(model->arch);
}

int32_t llama_n_vocab(const struct llama_model * model) {
    return (int32_t) model->hparams.n_vocab;
}

int32_t llama_n_ctx_train(const struct llama_model * model) {
    return (int32_t) model->hparams.n_ctx_train;
}

int32_t llama_n_embd(const struct llama_model * model) {
    return (int32_t) model->hparams.n_embd;
}

int32_t llama_n_layer(const struct llama_model * model) {
    return (int32_t) model->hparams.n_layer;
}

float llama_rope_freq_scale_train(const struct llama_model * model) {
    return model->hparams.rope_freq_scale_train;
}

namespace {

// snprintf returns the untruncated length: "llama" with a buf_size of 4 stores "lla" and returns
// 5. A size of 0 writes nothing, so a first call can measure the text. The "%s" keeps percent
// signs in metadata from being read as formats.
int32_t write_text(char * buf, size_t buf_size, const char * text) {
    return snprintf(buf, buf_size, "%s", text);
}

int32_t not_found(char * buf, size_t buf_size) {
    // Leaves an empty string for a caller that ignores the -1; a zero-sized buffer is not touched.
    if (buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

} // namespace

int32_t llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf, size_t buf_size) {
    return ggml_guard(-1, LLAMA_NS::llama_failure(__func__), [&]() -> int32_t {
        // The map's keys are std::string, which cannot be compared with or built from a null
        // pointer.
        if (key == nullptr) {
            return not_found(buf, buf_size);
        }
        const auto it = model->gguf_kv.find(key);
        if (it == model->gguf_kv.end()) {
            return not_found(buf, buf_size);
        }
        return write_text(buf, buf_size, it->second.c_str());
    });
}

// Valid indexes for the two by-index functions run from 0 to this count minus one.
int32_t llama_model_meta_count(const struct llama_model * model) {
    return (int32_t) model->gguf_kv.size();
}

namespace {

// The pair at position i of the text map's own order, or null.
const std::pair<const std::string, std::string> * meta_entry(const struct llama_model * model, int32_t i) {
    if (i < 0 || i >= (int32_t) model->gguf_kv.size()) {
        return nullptr;
    }
    auto it = model->gguf_kv.begin();
    // The walk starts at the first entry each time, so a map iterator without random access takes
    // i steps. The result points into the map and lasts only as long as the entry does.
    std::advance(it, i);
    return &*it;
}

} // namespace

int32_t llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * entry = meta_entry(model, i);
    return entry == nullptr ? not_found(buf, buf_size) : write_text(buf, buf_size, entry->first.c_str());
}

int32_t llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size) {
    const auto * entry = meta_entry(model, i);
    return entry == nullptr ? not_found(buf, buf_size) : write_text(buf, buf_size, entry->second.c_str());
}

int32_t llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size) {
    return ggml_guard(-1, LLAMA_NS::llama_failure(__func__), [&]() -> int32_t {
        // Stays in place if llm_arch_name throws out_of_range, so the size and file type are still
        // described.
        const char * arch_name = "unknown";
        try {
            arch_name = llm_arch_name(model->arch);
        } catch (const std::out_of_range &) {
        }
        // The temporary string from llama_file_type_name lives until the end of this statement,
        // long enough for snprintf to read it.
        return snprintf(buf, buf_size, "%s %s %s", arch_name, llama_model_size_name(model->type),
                        llama_file_type_name(model->ftype).c_str());
    });
}

namespace {

// Each file tensor once: the token embedding standing in for the output
// matrix shares its name, and per-expert views lie inside a stacked tensor.
template <typename F>
uint64_t sum_over_weights(const struct llama_model * model, F value) {
    std::unordered_set<std::string> seen;
    uint64_t total = 0;
    for (const auto & [name, tensor] : model->named_tensors) {
        // The view test comes first, so a view's name never enters the set and cannot hide a real
        // tensor. Two entries of one name with 100 bytes each, plus a 40-byte view, add up to 100.
        if (tensor->view_src != nullptr || !seen.insert(name).second) {
            continue;
        }
        total += value(tensor);
    }
    return total;
}

} // namespace

uint64_t llama_model_size(const struct llama_model * model) {
    return ggml_guard((uint64_t) 0, LLAMA_NS::llama_failure(__func__), [&]() -> uint64_t {
        // Counts bytes as stored, so the total depends on the tensor types, including quantized
        // ones.
        return sum_over_weights(model, [](const struct ggml_tensor * t) { return (uint64_t) ggml_nbytes(t); });
    });
}

uint64_t llama_model_n_params(const struct llama_model * model) {
    return ggml_guard((uint64_t) 0, LLAMA_NS::llama_failure(__func__), [&]() -> uint64_t {
        // Counts elements, whatever number of bits each one takes.
        return sum_over_weights(model, [](const struct ggml_tensor * t) { return (uint64_t) ggml_nelements(t); });
    });
}

struct ggml_tensor * llama_get_model_tensor(struct llama_model * model, const char * name) {
    return ggml_guard((ggml_tensor *) nullptr, LLAMA_NS::llama_failure(__func__), [&]() -> ggml_tensor * {
        if (name == nullptr) {
            return nullptr;
        }
        // A linear search in list order: the first of several equal names wins. Views are found
        // too, though the totals leave them out.
        for (const auto & [tensor_name, tensor] : model->named_tensors) {
            if (tensor_name == name) {
                return tensor;
            }
        }
        return nullptr;
    });
}
