#pragma once

// The object a GGUF model is read through: metadata with caller overrides,
// the index of every weight over all split files, tensor creation checked
// against the file, and loading the weights into their buffers.

#include "llama-arch.h"
#include "llama-mmap.h"

#include "ggml-backend.h"

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace LLAMA_NS {

struct gguf_context_deleter {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
struct ggml_context_deleter {
    void operator()(ggml_context * ctx) const { ggml_free(ctx); }
};
using gguf_context_ptr = std::unique_ptr<gguf_context, gguf_context_deleter>;
using ggml_context_ptr = std::unique_ptr<ggml_context, ggml_context_deleter>;

// Text of one scalar metadata element.
std::string llama_gguf_value_to_string(enum gguf_type type, const void * data, int i);

const char * llama_gguf_version_text(uint32_t version);

// Shape text of an expected shape and of a tensor, as the load errors print
// them.
std::string llama_shape_text(const std::vector<int64_t> & ne);
std::string llama_shape_text(const struct ggml_tensor * t);

struct llama_model_loader {
    // One entry of the weight index: which file holds the tensor, where its
    // data starts in that file, and its description.
    struct llama_tensor_weight {
        uint16_t idx;
        uint64_t offset;
        struct ggml_tensor * tensor;
    };

    int32_t kv_count      = 0;
    int32_t tensor_count  = 0;
    int32_t created_count = 0;

    int64_t element_total = 0;
    uint64_t byte_total   = 0;

    bool use_mmap = false;

    llama_files files;
    llama_ftype file_type = LLAMA_FTYPE_ALL_F32;
    uint32_t gguf_version = 0;

    llama_mmaps mappings;

    std::vector<llama_tensor_weight> weights;

    std::unordered_map<std::string, llama_model_kv_override> overrides;

    gguf_context_ptr gguf_meta;
    std::vector<ggml_context_ptr> tensor_contexts;

    std::string arch_name;
    LLM_KEY key_builder = LLM_KEY(LLM_ARCH_UNKNOWN);

    uint64_t bytes_loaded = 0;
    uint64_t size_data    = 0;

    // per file, the bytes of the mapping that weights still use
    std::vector<std::pair<uint64_t, uint64_t>> used_ranges;

    llama_model_loader(const std::string & fname, bool use_mmap, const llama_model_kv_override * param_overrides);
    ~llama_model_loader();

    llama_model_loader(const llama_model_loader &) = delete;
    llama_model_loader & operator=(const llama_model_loader &) = delete;

    llm_arch get_arch() const { return key_builder.arch; }
    const std::string & get_arch_name() const { return arch_name; }

    // Typed metadata reads; overrides of the matching type win over the file.
    // True when a value was stored.
    bool get_key(llm_kv kid, uint32_t & result, bool required = true);
    bool get_key(llm_kv kid, bool & result, bool required = true);
    bool get_key(llm_kv kid, float & result, bool required = true);
    bool get_key(llm_kv kid, std::string & result, bool required = true);
    bool get_key(llm_kv kid, uint16_t & result, bool required = true);
    bool get_key(llm_kv kid, int32_t & result, bool required = true);
    // The pooling type: LLAMA_POOLING_TYPE_UNSPECIFIED when absent.
    bool get_key(llm_kv kid, enum llama_pooling_type & result, bool required = true);

    // The first index entry of that name, or null.
    const llama_tensor_weight * get_weight(const char * name) const;
    struct ggml_tensor * get_tensor_meta(const char * name) const;
    struct ggml_tensor * require_tensor_meta(const char * name) const;

    struct ggml_tensor * create_tensor(struct ggml_context * ctx, const std::string & name,
                                       const std::vector<int64_t> & ne, bool required = true);
    struct ggml_tensor * create_tensor_as_view(struct ggml_context * ctx, struct ggml_tensor * base,
                                               const std::string & name, const std::vector<int64_t> & ne,
                                               size_t offset, bool required = true);

    void init_mappings(bool prefetch = true, llama_mlocks * mlock_mmaps = nullptr);

    // Fills one tensor the caller created.
    void load_data_for(struct ggml_tensor * cur) const;

    // Fills every tensor of the context that the index knows; false when the
    // progress callback asked to stop.
    bool load_all_data(struct ggml_context * ctx, std::map<uint32_t, ggml_backend_buffer_t> & bufs_mmap,
                       llama_mlocks * lmlocks, llama_progress_callback progress_callback,
                       void * progress_callback_user_data);

private:
    // The key's index; -1 when absent and not required. Raises when absent
    // and required, or stored with another type.
    int find_key_of_type(const std::string & key, enum gguf_type type, bool required) const;

    template <typename T>
    bool get_scalar_key(llm_kv kid, T & result, bool required);

    const llama_tensor_weight & require_weight(const char * name) const;
    const struct ggml_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                 bool required) const;
    // Raises when the kernels cannot compute with the tensor as the weight
    // of that expected shape.
    void check_tensor_type(const struct ggml_tensor * cur, const std::vector<int64_t> & ne) const;
    void index_file(struct gguf_context * ctx, struct ggml_context * ctx_tensors, uint16_t idx,
                    const llama_file & file, const std::string & path);
};

} // namespace LLAMA_NS
