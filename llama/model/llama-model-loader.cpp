// The model loader: metadata and overrides, the weight index over every split
// file, tensor creation checked against the file, and data loading.

#include "llama-model-loader.h"

#include "llama-ftype.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// Reads a GGUF model in a fixed order. The constructor collects the overrides, opens the first
// file and any further splits, and indexes each tensor in weights by file number, absolute offset
// and description. Metadata comes from the first file through get_key, where an override of the
// matching type wins. The tensor creators check a caller's name and shape against that index and
// count what they make. init_mappings must come before load_all_data, as it sets up the mappings
// and the byte total behind progress. Loading then finds each tensor's bytes by its name.
const char * override_type_name(enum llama_model_kv_override_type tag) {
    switch (tag) {
        case LLAMA_KV_OVERRIDE_TYPE_INT: return "int";
        case LLAMA_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case LLAMA_KV_OVERRIDE_TYPE_BOOL: return "bool";
        default: return "unknown";
    }
}

// What each scalar result type accepts from an override and requires of the
// stored value.
template <typename T> struct key_traits;

// result type, override tag it accepts, stored type it requires, its name in
// messages, the reader of the stored value, the override's value
#define LLAMA_KEY_TRAITS(T, TAG, GTYPE, NAME, GETTER, FIELD)                                            \
    template <> struct key_traits<T> {                                                                  \
        static constexpr llama_model_kv_override_type tag = TAG;                                        \
        static constexpr gguf_type gtype                  = GTYPE;                                      \
        static constexpr const char * name                = NAME;                                       \
        static T from_file(const gguf_context * ctx, int k) { return GETTER(ctx, k); }                  \
        static T from_override(const llama_model_kv_override & o) { return (T) o.FIELD; }               \
    };

// The three integer types accept the same override tag, but each requires its own stored type. A
// uint16_t read of a key stored as UINT32 therefore raises in find_key_of_type instead of
// converting.
LLAMA_KEY_TRAITS(uint32_t, LLAMA_KV_OVERRIDE_TYPE_INT, GGUF_TYPE_UINT32, "int", gguf_get_val_u32, int_value)
LLAMA_KEY_TRAITS(uint16_t, LLAMA_KV_OVERRIDE_TYPE_INT, GGUF_TYPE_UINT16, "int", gguf_get_val_u16, int_value)
LLAMA_KEY_TRAITS(int32_t, LLAMA_KV_OVERRIDE_TYPE_INT, GGUF_TYPE_INT32, "int", gguf_get_val_i32, int_value)
LLAMA_KEY_TRAITS(float, LLAMA_KV_OVERRIDE_TYPE_FLOAT, GGUF_TYPE_FLOAT32, "float", gguf_get_val_f32, float_value)
LLAMA_KEY_TRAITS(bool, LLAMA_KV_OVERRIDE_TYPE_BOOL, GGUF_TYPE_BOOL, "bool", gguf_get_val_bool, bool_value)

#undef LLAMA_KEY_TRAITS

void log_override_value(const llama_model_kv_override & ovrd) {
    // The tag selects which value field is valid. The caller logs after the tag has matched a
    // traits row, so the default case stands for bool.
    switch (ovrd.tag) {
        case LLAMA_KV_OVERRIDE_TYPE_INT: llama_log_info("%ld\n", (long) ovrd.int_value); break;
        case LLAMA_KV_OVERRIDE_TYPE_FLOAT: llama_log_info("%.6f\n", ovrd.float_value); break;
        default: llama_log_info("%s\n", ovrd.bool_value ? "true" : "false"); break;
    }
}

// The type of a whole file, from the weight type most 2-D tensors have, for
// files that do not state it.
llama_ftype guess_file_type(const std::vector<llama_model_loader::llama_tensor_weight> & weights) {
    int counts[GGML_TYPE_COUNT] = {0};
    for (const auto & w : weights) {
        // Vectors are left out of the vote, so a file with many small F32 vectors is still named
        // after its matrices. The range test keeps the type usable as an index into counts.
        if (ggml_n_dims(w.tensor) == 2 && w.tensor->type >= 0 && w.tensor->type < GGML_TYPE_COUNT) {
            counts[w.tensor->type]++;
        }
    }
    // The comparison is strict, so F32 stays the answer on a tie with it and when the file has no
    // 2-D tensor. With 10 F32 and 10 F16 matrices the result is F32; with 11 F16 it is F16.
    int best = GGML_TYPE_F32;
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (counts[t] > counts[best]) {
            best = t;
        }
    }
    // The added flag lets readers of file_type tell a guess from a type the file states.
    return (llama_ftype) (llama_ftype_guess((ggml_type) best) | LLAMA_FTYPE_GUESSED);
}

} // namespace

// data is the start of the elements and i counts elements, not bytes; a single scalar is read with
// i = 0. Types without a case, such as strings and arrays, give a text with the type number
// instead of an error.
std::string llama_gguf_value_to_string(enum gguf_type type, const void * data, int i) {
    switch (type) {
        case GGUF_TYPE_UINT8: return std::to_string(((const uint8_t *) data)[i]);
        case GGUF_TYPE_INT8: return std::to_string(((const int8_t *) data)[i]);
        case GGUF_TYPE_UINT16: return std::to_string(((const uint16_t *) data)[i]);
        case GGUF_TYPE_INT16: return std::to_string(((const int16_t *) data)[i]);
        case GGUF_TYPE_UINT32: return std::to_string(((const uint32_t *) data)[i]);
        case GGUF_TYPE_INT32: return std::to_string(((const int32_t *) data)[i]);
        case GGUF_TYPE_UINT64: return std::to_string(((const uint64_t *) data)[i]);
        case GGUF_TYPE_INT64: return std::to_string(((const int64_t *) data)[i]);
        case GGUF_TYPE_FLOAT32: return llama_format_string("%f", ((const float *) data)[i]);
        case GGUF_TYPE_FLOAT64: return llama_format_string("%f", ((const double *) data)[i]);
        case GGUF_TYPE_BOOL: return ((const bool *) data)[i] ? "true" : "false";
        default: return llama_format_string("unknown type %d", (int) type);
    }
}

// Serves as text for the log: a version outside 1 to 3 gives "unknown" and does not stop the load.
const char * llama_gguf_version_text(uint32_t version) {
    switch (version) {
        case 1: return "GGUF V1 (support until nov 2023)";
        case 2: return "GGUF V2";
        case 3: return "GGUF V3 (latest)";
        default: return "unknown";
    }
}

std::string llama_shape_text(const std::vector<int64_t> & ne) {
    char buf[256];
    // Sizes are padded to five places, so {4096, 32000} prints as " 4096, 32000". An empty shape
    // prints a single 0 instead of reading ne[0].
    int n = snprintf(buf, sizeof(buf), "%5" PRId64, ne.empty() ? (int64_t) 0 : ne[0]);
    // snprintf returns the length it wanted, which can exceed the buffer. The loop must stop then,
    // or sizeof(buf) - n would wrap around to a huge size.
    for (size_t i = 1; i < ne.size() && n > 0 && (size_t) n < sizeof(buf); ++i) {
        n += snprintf(buf + n, sizeof(buf) - (size_t) n, ", %5" PRId64, ne[i]);
    }
    return buf;
}

std::string llama_shape_text(const struct ggml_tensor * t) {
    char buf[256];
    // All four sizes are printed, so a matrix ends in two ones here, while the expected shape
    // beside it in an error shows just the sizes the caller gave.
    snprintf(buf, sizeof(buf), "%5" PRId64 ", %5" PRId64 ", %5" PRId64 ", %5" PRId64, t->ne[0], t->ne[1], t->ne[2],
             t->ne[3]);
    return buf;
}

llama_model_loader::llama_model_loader(const std::string & fname, bool use_mmap,
                                       const llama_model_kv_override * param_overrides) {
    int trace = 0;
    // A value that is not a number parses as 0, which leaves the extra split message off.
    if (const char * env = getenv("LLAMA_TRACE")) {
        trace = (int) strtol(env, nullptr, 10);
    }

    // The list ends at the first entry with an empty key, and null means no overrides. It has to
    // be read before the first get_key call, since each of those looks in overrides.
    if (param_overrides != nullptr) {
        for (const llama_model_kv_override * p = param_overrides; p->key[0] != 0; ++p) {
            // the key is a fixed array the caller may not have terminated
            const std::string key(p->key, strnlen(p->key, sizeof(p->key)));
            overrides.emplace(key, *p); // the first entry of a key wins
        }
    }

    // With no_alloc set, ctx receives descriptions of the tensors but none of their data, so
    // opening even a large model stays cheap.
    struct ggml_context * ctx = nullptr;
    struct gguf_init_params params = {
        /*.no_alloc = */ true,
        /*.ctx      = */ &ctx,
    };
    gguf_meta.reset(gguf_init_from_file(fname.c_str(), params));
    if (!gguf_meta) {
        throw std::runtime_error(
            llama_format_string("%s: failed to load model from %s\n", "llama_model_loader", fname.c_str()));
    }
    // The entries of weights point at tensors inside this context, so the loader must keep it for
    // as long as the index is used.
    tensor_contexts.emplace_back(ctx);

    // The architecture is read while key_builder still stands at LLM_ARCH_UNKNOWN. It must come
    // first, because the builder for the other keys is made from this name. An absent key leaves
    // the name empty.
    get_key(LLM_KV_GENERAL_ARCHITECTURE, arch_name, false);
    key_builder = LLM_KEY(llm_arch_from_name(arch_name));

    // The position in files is the file number stored in each weight, so the first file has to be
    // entry 0.
    files.emplace_back(new llama_file(fname.c_str(), "rb"));
    index_file(gguf_meta.get(), ctx, 0, *files.back(), fname);

    // The key is optional: when it is absent n_split stays 0, and both 0 and 1 mean a single file.
    uint16_t n_split = 0;
    get_key(LLM_KV_SPLIT_COUNT, n_split, false);

    if (n_split > 1) {
        uint16_t idx = 0;
        get_key(LLM_KV_SPLIT_NO, idx);
        // Metadata is taken from the file that was opened first and the loop below starts at split
        // 1, so starting from another split would leave split 0 unread.
        if (idx != 0) {
            throw std::runtime_error(
                llama_format_string("illegal split file: %d, model must be loaded with the first split", idx));
        }

        char split_prefix[4096] = {0};
        const int prefix_len = llama_split_prefix(split_prefix, sizeof(split_prefix), fname.c_str(), idx, n_split);
        // The prefix is taken back out of the file name using the split number and count; a length
        // of 0 means the name does not fit them.
        if (prefix_len == 0) {
            throw std::runtime_error(llama_format_string("invalid split file: %s", fname.c_str()));
        }
        // a cut prefix would open the wrong files
        if ((size_t) prefix_len >= sizeof(split_prefix)) {
            throw std::runtime_error(llama_format_string("split file path too long: %s", fname.c_str()));
        }

        if (trace > 0) {
            llama_log_info("%s: loading additional %d GGUFs\n", "llama_model_loader", n_split);
        }

        // Each round adds one entry to files, which keeps files[idx] in step with the idx stored
        // in the weights. With n_split = 3 the rounds are 1 and 2, and files ends with three
        // entries.
        for (idx = 1; idx < n_split; idx++) {
            char split_path[4096] = {0};
            const int path_len = llama_split_path(split_path, sizeof(split_path), split_prefix, idx, n_split);
            // The buffer holds 4096 bytes, so a length of 4095 or more is treated as cut off and
            // refused before a wrong file is opened.
            if (path_len <= 0 || (size_t) path_len >= sizeof(split_path) - 1) {
                throw std::runtime_error(llama_format_string("split file path too long: %s", split_prefix));
            }

            struct ggml_context * ctx_split = nullptr;
            struct gguf_init_params split_params = {
                /*.no_alloc = */ true,
                /*.ctx      = */ &ctx_split,
            };
            // This handle is dropped at the end of the round. From a later split just the tensor
            // descriptions are kept, and its metadata keys are not consulted by get_key.
            gguf_context_ptr ctx_gguf(gguf_init_from_file(split_path, split_params));
            if (!ctx_gguf) {
                throw std::runtime_error(
                    llama_format_string("%s: failed to load GGUF split from %s\n", "llama_model_loader", split_path));
            }
            tensor_contexts.emplace_back(ctx_split);

            files.emplace_back(new llama_file(split_path, "rb"));
            index_file(ctx_gguf.get(), ctx_split, idx, *files.back(), split_path);
        }

        int32_t n_tensors_expected = 0;
        get_key(LLM_KV_SPLIT_TENSORS_COUNT, n_tensors_expected);
        // The count covers all splits together. The sign is tested first, because a negative
        // number cast to size_t would become a huge one.
        if (n_tensors_expected < 0 || (size_t) n_tensors_expected != weights.size()) {
            throw std::runtime_error(llama_format_string("corrupted model: %d tensors expected but %d found",
                                                         n_tensors_expected, (int) weights.size()));
        }

        llama_log_info("%s: additional %d GGUFs metadata loaded.\n", "llama_model_loader", n_split - 1);
    }

    // kv_count is that of the first file, while tensor_count covers all splits and is what
    // llm_load_tensors later compares created_count with.
    kv_count     = gguf_get_n_kv(gguf_meta.get());
    tensor_count = (int32_t) weights.size();
    gguf_version = (uint32_t) gguf_get_version(gguf_meta.get());

    for (const auto & w : weights) {
        element_total += ggml_nelements(w.tensor);
        byte_total += ggml_nbytes(w.tensor);
    }

    // the file type the file states, else the one its weights suggest
    const int ftype_key = gguf_find_key(gguf_meta.get(), "general.file_type");
    // The key is read directly and not through get_key, so an override of it has no effect on
    // file_type, and a value stored with another type leads to the guess instead of an exception.
    if (ftype_key >= 0 && gguf_get_kv_type(gguf_meta.get(), ftype_key) == GGUF_TYPE_UINT32) {
        file_type = (llama_ftype) gguf_get_val_u32(gguf_meta.get(), ftype_key);
    } else {
        file_type = guess_file_type(weights);
    }

    llama_log_info("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n",
                   "llama_model_loader", kv_count, tensor_count, fname.c_str(), llama_gguf_version_text(gguf_version));

    // The parameter hides the member of the same name, so the assignment needs this->.
    this->use_mmap = use_mmap;
}

llama_model_loader::~llama_model_loader() = default;

void llama_model_loader::index_file(struct gguf_context * ctx, struct ggml_context * ctx_tensors, uint16_t idx,
                                    const llama_file & file, const std::string & path) {
    // GGUF stores tensor offsets relative to the start of the data section. The index keeps
    // absolute ones: with data at 4096, a tensor at 64 is stored as 4160.
    const uint64_t data_offset = gguf_get_data_offset(ctx);
    const uint64_t alignment   = gguf_get_alignment(ctx);
    int i = 0;
    for (struct ggml_tensor * cur = ggml_get_first_tensor(ctx_tensors); cur != nullptr;
         cur = ggml_get_next_tensor(ctx_tensors, cur), ++i) {
        // i advances together with the walk over the context, which relies on the context listing
        // its tensors in the order of the file's tensor table.
        const uint64_t tensor_offset = gguf_get_tensor_offset(ctx, i);
        const uint64_t nbytes        = ggml_nbytes(cur);
        uint64_t offset;
        uint64_t end;
        // the whole range must lie in this file before anything maps or reads it
        if (__builtin_add_overflow(data_offset, tensor_offset, &offset) ||
            __builtin_add_overflow(offset, nbytes, &end) || end > file.size) {
            throw std::runtime_error(llama_format_string(
                "tensor '%s' (offset %" PRIu64 ", %" PRIu64 " bytes) lies beyond the end of %s (%zu bytes)",
                ggml_get_name(cur), tensor_offset, nbytes, path.c_str(), file.size));
        }
        // The test applies to the offset within the data section, not the absolute one. With an
        // alignment of 32, offset 64 passes and 48 raises. Zero is tested first because the
        // remainder would divide by it.
        if (alignment == 0 || tensor_offset % alignment != 0) {
            throw std::runtime_error(
                llama_format_string("tensor '%s' in %s has offset %" PRIu64 ", not a multiple of the alignment %" PRIu64,
                                    ggml_get_name(cur), path.c_str(), tensor_offset, alignment));
        }
        weights.push_back({idx, offset, cur});
    }
}

int llama_model_loader::find_key_of_type(const std::string & key, enum gguf_type type, bool required) const {
    const int k = gguf_find_key(gguf_meta.get(), key.c_str());
    if (k < 0) {
        if (required) {
            throw std::runtime_error(llama_format_string("key not found in model: %s", key.c_str()));
        }
        return -1;
    }
    const enum gguf_type stored = gguf_get_kv_type(gguf_meta.get(), k);
    // This raises for optional keys too, so a value of the wrong type does not pass for an absent
    // key.
    if (stored != type) {
        throw std::runtime_error(llama_format_string("key %s has wrong type %s but expected type %s", key.c_str(),
                                                     gguf_type_name(stored), gguf_type_name(type)));
    }
    return k;
}

template <typename T>
bool llama_model_loader::get_scalar_key(llm_kv kid, T & result, bool required) {
    using traits          = key_traits<T>;
    const std::string key = key_builder(kid);

    const auto ovrd = overrides.find(key);
    if (ovrd != overrides.end()) {
        const llama_model_kv_override & o = ovrd->second;
        // A matching override returns before the file is looked at, so it can also supply a
        // required key that the file lacks.
        if (o.tag == traits::tag) {
            llama_log_info("%s: Using metadata override (%5s) '%s' = ", "validate_override", traits::name, key.c_str());
            log_override_value(o);
            result = traits::from_override(o);
            return true;
        }
        // An override of the wrong type is reported and then ignored; the value in the file is
        // used as if there were no override.
        llama_log_warn("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n",
                       "validate_override", key.c_str(), traits::name, override_type_name(o.tag));
    }

    const int k = find_key_of_type(key, traits::gtype, required);
    // result is left untouched here, so whatever the caller put there beforehand acts as the
    // default, as the zero in n_split does in the constructor.
    if (k < 0) {
        return false;
    }
    result = traits::from_file(gguf_meta.get(), k);
    return true;
}

// These overloads are what makes the template usable from other source files, as its body is
// visible just here. A further scalar type needs a row in the traits table and an overload of its
// own.
bool llama_model_loader::get_key(llm_kv kid, uint32_t & result, bool required) {
    return get_scalar_key(kid, result, required);
}
bool llama_model_loader::get_key(llm_kv kid, bool & result, bool required) {
    return get_scalar_key(kid, result, required);
}
bool llama_model_loader::get_key(llm_kv kid, float & result, bool required) {
    return get_scalar_key(kid, result, required);
}
bool llama_model_loader::get_key(llm_kv kid, uint16_t & result, bool required) {
    return get_scalar_key(kid, result, required);
}
bool llama_model_loader::get_key(llm_kv kid, int32_t & result, bool required) {
    return get_scalar_key(kid, result, required);
}

bool llama_model_loader::get_key(llm_kv kid, std::string & result, bool required) {
    const std::string key = key_builder(kid);
    // Strings have no row in the traits table, so an override entry for this key, whatever its
    // tag, stops the load instead of being silently dropped. This holds for optional keys as well.
    if (overrides.count(key) != 0) {
        throw std::runtime_error(
            llama_format_string("Unsupported attempt to override string type for metadata key %s\n", key.c_str()));
    }
    const int k = find_key_of_type(key, GGUF_TYPE_STRING, required);
    if (k < 0) {
        return false;
    }
    result = gguf_get_val_str(gguf_meta.get(), k);
    return true;
}

bool llama_model_loader::get_key(llm_kv kid, enum llama_pooling_type & result, bool required) {
    uint32_t value = 0;
    if (!get_scalar_key(kid, value, required)) {
        // Unlike the other reads, an absent key overwrites what the caller had in result.
        result = LLAMA_POOLING_TYPE_UNSPECIFIED;
        return false;
    }
    // a number outside the kinds would reach the graphs as an unknown kind
    if (value > LLAMA_POOLING_TYPE_CLS) {
        throw std::runtime_error(llama_format_string("invalid pooling type %u for key %s", value,
                                                     key_builder(kid).c_str()));
    }
    result = (enum llama_pooling_type) value;
    return true;
}

// The search is linear and compares names, so each lookup costs time in proportion to the tensor
// count. The returned pointer leads into weights, which grows just while the constructor runs.
const llama_model_loader::llama_tensor_weight * llama_model_loader::get_weight(const char * name) const {
    for (const auto & w : weights) {
        if (strcmp(name, ggml_get_name(w.tensor)) == 0) {
            return &w;
        }
    }
    return nullptr;
}

const llama_model_loader::llama_tensor_weight & llama_model_loader::require_weight(const char * name) const {
    const llama_tensor_weight * w = get_weight(name);
    if (w == nullptr) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' not found", "require_weight", name));
    }
    return *w;
}

// The tensor returned is the file's description in the loader's own context, not the one created
// for the model; create_tensor makes that copy.
struct ggml_tensor * llama_model_loader::get_tensor_meta(const char * name) const {
    const llama_tensor_weight * w = get_weight(name);
    return w == nullptr ? nullptr : w->tensor;
}

struct ggml_tensor * llama_model_loader::require_tensor_meta(const char * name) const {
    struct ggml_tensor * t = get_tensor_meta(name);
    if (t == nullptr) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' not found", "require_tensor_meta", name));
    }
    return t;
}

const struct ggml_tensor * llama_model_loader::check_tensor_dims(const std::string & name,
                                                                 const std::vector<int64_t> & ne,
                                                                 bool required) const {
    const struct ggml_tensor * cur = get_tensor_meta(name.c_str());
    if (cur == nullptr) {
        // Only absence is forgiven for an optional tensor; one that exists with another shape
        // raises below.
        if (!required) {
            return nullptr;
        }
        throw std::runtime_error(llama_format_string("%s: tensor '%s' not found", "check_tensor_dims", name.c_str()));
    }
    bool is_ok = ne.size() <= GGML_MAX_DIMS;
    for (size_t i = 0; i < GGML_MAX_DIMS && is_ok; ++i) {
        // Dimensions the caller leaves out must be 1. {4096} matches a tensor of 4096 x 1 x 1 x 1
        // but not one of 4096 x 2. More than GGML_MAX_DIMS sizes fail before the loop.
        const int64_t expected = i < ne.size() ? ne[i] : 1;
        is_ok = cur->ne[i] == expected;
    }
    if (!is_ok) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' has wrong shape; expected %s, got %s",
                                                     "check_tensor_dims", name.c_str(), llama_shape_text(ne).c_str(),
                                                     llama_shape_text(cur).c_str()));
    }
    return cur;
}

// Weights of F32 serve everywhere. A matrix may also be of F16 or of a block
// type with a dot product (the matrix product converts the activations to
// its partner); the block types without one (the activation types) and the
// integer types serve nowhere. A vector is an operand of element-wise
// operations, which take F32 only.
void llama_model_loader::check_tensor_type(const struct ggml_tensor * cur, const std::vector<int64_t> & ne) const {
    if (cur->type == GGML_TYPE_F32) {
        return;
    }
    // The length of the expected shape decides, not the tensor itself: a caller that asks for {n,
    // 1} gets the matrix rule.
    if (ne.size() == 1) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' is a vector of type %s, not f32",
                                                     "check_tensor_type", ggml_get_name(cur), ggml_type_name(cur->type)));
    }
    if (ggml_internal_get_type_traits(cur->type).vec_dot == nullptr) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' is of type %s, which no weight can be",
                                                     "check_tensor_type", ggml_get_name(cur), ggml_type_name(cur->type)));
    }
}

struct ggml_tensor * llama_model_loader::create_tensor(struct ggml_context * ctx, const std::string & name,
                                                       const std::vector<int64_t> & ne, bool required) {
    const struct ggml_tensor * cur = check_tensor_dims(name, ne, required);
    if (cur == nullptr) {
        return nullptr;
    }
    check_tensor_type(cur, ne);
    // The copy takes over type and shape but not the name. The name has to be set, because
    // load_all_data uses it to find the tensor's bytes in the index.
    struct ggml_tensor * tensor = ggml_dup_tensor(ctx, cur);
    ggml_set_name(tensor, ggml_get_name(cur));
    // Counted once per tensor found; absent optional ones have returned already. llm_load_tensors
    // requires the sum to equal tensor_count, which exposes file tensors that nothing asked for.
    created_count++;
    return tensor;
}

struct ggml_tensor * llama_model_loader::create_tensor_as_view(struct ggml_context * ctx, struct ggml_tensor * base,
                                                               const std::string & name,
                                                               const std::vector<int64_t> & ne, size_t offset,
                                                               bool required) {
    const struct ggml_tensor * cur = check_tensor_dims(name, ne, required);
    if (cur == nullptr) {
        return nullptr;
    }
    // The view lies inside the memory of base, where bytes of another type would be misread.
    if (cur->type != base->type) {
        throw std::runtime_error(llama_format_string("%s: tensor '%s' has wrong type; expected %s, got %s",
                                                     "create_tensor_as_view", name.c_str(),
                                                     ggml_type_name(base->type), ggml_type_name(cur->type)));
    }
    std::array<int64_t, GGML_MAX_DIMS> dims;
    for (size_t i = 0; i < GGML_MAX_DIMS; ++i) {
        dims[i] = i < ne.size() ? ne[i] : 1;
    }
    // The strides come from the file's tensor, so its bytes can be copied in unchanged. offset is
    // in bytes from the start of base.
    struct ggml_tensor * tensor =
        ggml_view_4d(ctx, base, dims[0], dims[1], dims[2], dims[3], cur->nb[1], cur->nb[2], cur->nb[3], offset);
    ggml_set_name(tensor, name.c_str());
    created_count++;
    return tensor;
}

void llama_model_loader::init_mappings(bool prefetch, llama_mlocks * mlock_mmaps) {
    // Without mapping, the call still matters for the byte total below. That total is added to, so
    // a second call would count every weight twice.
    if (use_mmap) {
        mappings.reserve(files.size());
        used_ranges.reserve(files.size());
        for (const auto & file : files) {
            std::unique_ptr<llama_mmap> mapping(new llama_mmap(file.get(), prefetch ? (size_t) -1 : 0, ggml_is_numa()));
            // nothing used yet: the first used byte lies beyond the end
            used_ranges.emplace_back(mapping->size, 0);
            if (mlock_mmaps != nullptr) {
                std::unique_ptr<llama_mlock> mlock_mmap(new llama_mlock());
                // The lock starts empty at the base of the mapping; load_all_data extends it as
                // tensors are placed. Locks are added in file order, so the file number finds the
                // right one.
                mlock_mmap->init(mapping->addr);
                mlock_mmaps->emplace_back(std::move(mlock_mmap));
            }
            mappings.emplace_back(std::move(mapping));
        }
    }
    // the weight cases may have added to it already (a tensor used twice)
    for (const auto & w : weights) {
        size_data += ggml_nbytes(w.tensor);
    }
}

void llama_model_loader::load_data_for(struct ggml_tensor * cur) const {
    const llama_tensor_weight & w = require_weight(ggml_get_name(cur));
    const size_t n = ggml_nbytes(cur);
    // ranges were checked against the file when it was indexed; a caller's
    // tensor of another size must not read past them
    if (n > files.at(w.idx)->size - w.offset) {
        throw std::runtime_error(
            llama_format_string("tensor '%s' of %zu bytes does not fit its data in the file", ggml_get_name(cur), n));
    }
    if (use_mmap) {
        const auto & mapping = mappings.at(w.idx);
        // A tensor without memory is pointed straight into the mapping and stays valid only as
        // long as that mapping does. One that has memory gets a copy.
        if (cur->data == nullptr) {
            cur->data = (uint8_t *) mapping->addr + w.offset;
        } else {
            memcpy(cur->data, (uint8_t *) mapping->addr + w.offset, n);
        }
    } else {
        // Reading from the file needs a destination, so without mapping the caller must have
        // allocated the tensor.
        GGML_ASSERT(cur->data != nullptr);
        GGML_ASSERT(w.idx < files.size());
        const auto & file = files.at(w.idx);
        file->seek(w.offset, SEEK_SET);
        file->read_raw(cur->data, n);
    }
}

bool llama_model_loader::load_all_data(struct ggml_context * ctx,
                                       std::map<uint32_t, ggml_backend_buffer_t> & bufs_mmap, llama_mlocks * lmlocks,
                                       llama_progress_callback progress_callback, void * progress_callback_user_data) {
    GGML_ASSERT(size_data != 0 && "call init_mappings() first");

    // Kept outside the loop so that its memory is reused from one tensor to the next.
    std::vector<uint8_t> read_buf;
    for (struct ggml_tensor * cur = ggml_get_first_tensor(ctx); cur != nullptr; cur = ggml_get_next_tensor(ctx, cur)) {
        const llama_tensor_weight * weight = get_weight(ggml_get_name(cur));
        if (weight == nullptr) {
            // created by the weight tables, not backed by the file
            continue;
        }

        if (progress_callback) {
            // Called before the tensor is loaded, with the share done so far: 300 of 1200 bytes
            // gives 0.25. bytes_loaded is a member, so progress carries on over the calls for the
            // different contexts.
            if (!progress_callback((float) bytes_loaded / (float) size_data, progress_callback_user_data)) {
                return false;
            }
        }

        const size_t n = ggml_nbytes(cur);
        // a view or a tensor of another shape must still stay inside the file
        if (n > files.at(weight->idx)->size - weight->offset) {
            throw std::runtime_error(
                llama_format_string("tensor '%s' of %zu bytes does not fit its data in the file", ggml_get_name(cur), n));
        }

        if (use_mmap) {
            const auto & mapping = mappings.at(weight->idx);
            ggml_backend_buffer_t buf_mmap = nullptr;
            const auto it = bufs_mmap.find(weight->idx);
            if (it != bufs_mmap.end()) {
                buf_mmap = it->second;
            }
            GGML_ASSERT(buf_mmap || cur->data); // either we have a buffer to allocate the tensor in, or it is already allocated
            // Placing the tensor in a buffer that lies over the mapping loads it without a copy. A
            // tensor that already has memory takes the other branch, even when a buffer was found.
            if (buf_mmap && cur->data == nullptr) {
                ggml_backend_tensor_alloc(buf_mmap, cur, (uint8_t *) mapping->addr + weight->offset);
                if (lmlocks) {
                    const auto & lmlock = lmlocks->at(weight->idx);
                    lmlock->lock_up_to(weight->offset + n);
                }
                auto & range  = used_ranges[weight->idx];
                // The range grows to span the placed tensors. With bytes 4160 to 4416 and 8192 to
                // 9216 it becomes 4160 to 9216, and the gap between them stays mapped.
                range.first  = std::min(range.first, weight->offset);
                range.second = std::max(range.second, weight->offset + n);
            } else {
                // The bytes are copied out, so the range is not extended and their pages may be
                // released at the end.
                ggml_backend_tensor_set(cur, (uint8_t *) mapping->addr + weight->offset, 0, n);
            }
        } else {
            GGML_ASSERT(weight->idx < files.size());
            const auto & file = files.at(weight->idx);
            // Host memory is read into directly. Device memory cannot be a target of a file read,
            // so the bytes pass through read_buf.
            if (ggml_backend_buffer_is_host(cur->buffer)) {
                file->seek(weight->offset, SEEK_SET);
                file->read_raw(cur->data, n);
            } else {
                read_buf.resize(n);
                file->seek(weight->offset, SEEK_SET);
                file->read_raw(read_buf.data(), n);
                ggml_backend_tensor_set(cur, read_buf.data(), 0, n);
            }
        }

        bytes_loaded += n;
    }

    // once the last context is in, release the pages no weight lies in
    if (bytes_loaded >= size_data) {
        if (use_mmap) {
            for (uint32_t idx = 0; idx < mappings.size(); idx++) {
                const auto & range   = used_ranges.at(idx);
                const auto & mapping = mappings.at(idx);
                // If no tensor was placed in this mapping, range.first is still its size and the
                // whole of it goes here. range.second is 0 in that case, and the test below
                // prevents a second release.
                mapping->unmap_fragment(0, range.first);
                if (range.second != 0) {
                    mapping->unmap_fragment(range.second, mapping->size);
                }
            }
        }
        if (progress_callback) {
            // The last report also decides the result: a false here counts as a stop although all
            // the data is in.
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }

    return true;
}

} // namespace LLAMA_NS
