#pragma once

// The GPT-J file header: seven int32 fields after the magic. Every loader
// generation reads, prints and checks it the same way; they differ only in
// how the file type is read and how the context length is settled.

#include "gptj.h"

#include "gpt-container.h"

namespace legacy_gpt {

enum class gptj_generation { v1, v2, v3 };

// Reads the header into the first seven fields of hparams and prints them.
// The second and third generation print the file type and its
// quantization version and keep the type; the third keeps the larger of the
// file's n_ctx and the value hparams held on entry (unless that is beyond
// max_context). False, with a message, when the file ends first or a field
// is out of range: any count below 1, an n_ctx beyond max_context, an
// n_embd that is not a multiple of n_head or leaves no room for 4 x n_embd,
// an n_rot that is odd or wider than a head.
bool read_gptj_header(container_file & file, const char * loader, const std::string & fname, gptj_generation gen,
                      gptj_hparams & hparams);

} // namespace legacy_gpt
