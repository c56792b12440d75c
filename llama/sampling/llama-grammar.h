#pragma once

// The grammar runtime's own bound on its parse stacks; its types and steps
// are public (llama.h).

#include "llama-impl.h"

#include <cstddef>

namespace LLAMA_NS {

// Most parse stacks one step may build. Ambiguous grammars can make their
// number grow exponentially with the text or with the nesting of rules; a
// step that would pass this leaves no stacks.
constexpr size_t LLAMA_GRAMMAR_MAX_STACKS = 1 << 14;

} // namespace LLAMA_NS
