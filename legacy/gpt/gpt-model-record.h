#pragma once

// What every GPT-family model record holds after its family's header and
// model-wide tensors (Base, which comes first in the record): the layers,
// the key/value memory, the pool that owns every tensor, the evaluators'
// buffers and the tensors by their file names.

#include "gpt-eval-buffer.h"

#include <map>
#include <string>
#include <vector>

namespace legacy_gpt {

template <class Base, class Tensor, class Context, class Layer> struct model_record : Base {
    std::vector<Layer> layers;
    Tensor * memory_k = nullptr;
    Tensor * memory_v = nullptr;
    Context * ctx = nullptr; // owned; null once released
    // the evaluators' buffers; they change with every evaluation, not the model
    mutable eval_buffers buffers;
    std::map<std::string, Tensor *> tensors; // not owning
};

} // namespace legacy_gpt
