#pragma once

// The front of a GPT-J file that every generation reads alike: magic, the
// seven header fields (printed), their validation, and the counted
// vocabulary. The generations differ only in how the file type is read
// and how the context length is settled.

#include "gptj.h"

#include "gpt-container.h"

namespace legacy_gpt {

enum class gptj_generation { v1, v2, v3 };

// Opens fname and reads it up to the first tensor record into hparams and
// vocab. The second and third generation print the file type and its
// quantization version and keep the type; the third keeps the larger of
// the file's n_ctx and the value hparams held on entry (unless that is
// beyond max_context). False, with a message, when the file ends first or
// a field is out of range: any count below 1, an n_ctx beyond max_context,
// an n_embd that is not a multiple of n_head or leaves no room for
// 4 x n_embd, an n_rot that is odd or wider than a head, a depth the
// generation's graph cannot hold.
bool gptj_read_front(container_file & file, const char * loader, const std::string & fname, gptj_generation gen,
                     const graph_shape & graph, gptj_hparams & hparams, gpt_vocab & vocab);

} // namespace legacy_gpt
