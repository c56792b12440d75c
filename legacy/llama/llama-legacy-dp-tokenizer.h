#pragma once

// The tokenizer of the oldest LLaMA files (the unversioned "ggml"
// container, whose vocabulary has no scores): a dynamic programme over
// byte positions that prefers long pieces.

#include "llama-legacy-vocab.h"

#include <cstdint>
#include <string>
#include <vector>

namespace legacy_llama {

// Pieces of at most this many bytes are tried.
constexpr size_t k_dp_max_piece = 18;

// The ids of text in order (beginning-of-sequence first when bos is set):
// every position takes the piece ending there with the best sum of squared
// piece lengths, the longest on a tie; entry 0 marks an unreached position
// and is never emitted. A position no piece reaches stops the walk back
// with "failed to tokenize string!" on standard output, and the result
// holds the ids from the end of the text back to it.
std::vector<int32_t> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text, bool bos);

} // namespace legacy_llama
