#pragma once

// The generation-neutral half of the legacy LoRA adapters: the "ggla"
// header and a first pass over every record header, checked against the
// file and the model's weight shapes, so that a bad adapter is refused
// before any weight changes. The pairs come back in the order they
// complete, whatever records lie between their halves.

#include "llama-legacy-file.h"
#include "llama-legacy-util.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace legacy_llama {

// The scratch pool one merge works in.
constexpr size_t k_lora_scratch_size = 1024u * 1024u * 1024u;

// A refusal: reported by the entry point as it is, result 1.
struct lora_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct lora_header {
    int32_t r;
    int32_t alpha;
    float   scaling; // alpha / r
};

// One factor of a pair; type is the file's code (F32 or F16).
struct lora_factor {
    std::string name;
    int32_t     type;
    int32_t     ne0, ne1;
    size_t      offset; // of the data
};

struct lora_merge {
    std::string weight;
    lora_factor a, b;
};

struct lora_rules {
    bool   f16_factors;     // F16 records are merged (otherwise refused)
    size_t tensor_overhead; // bytes of one tensor header in the scratch pool
};

// The extents of a model weight by name; false when the model has none.
using lora_weight_shape = std::function<bool(const std::string & name, int64_t & ne0, int64_t & ne1)>;

// The 16-byte header, at the start of f; refuses a bad magic, version or
// rank. fn names the caller in the messages.
lora_header lora_read_header(const legacy_file & f, const char * fn);

// Every record from the position to the end of f. Names of weights with
// an incomplete pair are added to unpaired (they are not merged).
std::vector<lora_merge> lora_scan_records(const legacy_file & f, const char * fn, const lora_weight_shape & shape,
                                          const lora_rules & rules, std::vector<std::string> & unpaired);

// Bytes of one element of a factor.
size_t lora_element_size(int32_t type);

// A model's weights by name, the first entry of a name winning, with the
// extents the first pass checks records against.
template <typename Tensor> struct lora_weights {
    std::unordered_map<std::string, Tensor *> by_name;

    explicit lora_weights(const std::vector<std::pair<std::string, Tensor *>> & named) {
        for (const auto & kv : named) {
            by_name.emplace(kv.first, kv.second);
        }
    }
    Tensor * at(const std::string & name) const { return by_name.at(name); }
    lora_weight_shape shape() const {
        return [this](const std::string & name, int64_t & ne0, int64_t & ne1) {
            const auto it = by_name.find(name);
            if (it == by_name.end()) {
                return false;
            }
            ne0 = it->second->ne[0];
            ne1 = it->second->ne[1];
            return true;
        };
    }
};

// Every weight a merge reads from the base model (a model loader of either
// generation) must be there with the model's extents.
template <typename Loader, typename Tensor>
void lora_check_base(const char * fn, const Loader & base, const std::vector<lora_merge> & merges,
                     const lora_weights<Tensor> & weights) {
    for (const lora_merge & m : merges) {
        const auto it = base.tensors_map.name_to_idx.find(m.weight);
        if (it == base.tensors_map.name_to_idx.end()) {
            throw lora_error(llama_util_format("%s: error: tensor '%s' not found in base model", fn, m.weight.c_str()));
        }
        const Tensor * dest = weights.at(m.weight);
        if (base.tensors_map.tensors[it->second].ne != std::vector<uint32_t>{ (uint32_t) dest->ne[0], (uint32_t) dest->ne[1] }) {
            throw lora_error(llama_util_format("%s: tensor '%s' of the base model has another shape", fn,
                                               m.weight.c_str()));
        }
    }
}

} // namespace legacy_llama
