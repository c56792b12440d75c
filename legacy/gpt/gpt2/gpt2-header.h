#pragma once

// The front of a GPT-2 file that all three generations read alike: magic,
// the six header fields (printed), their validation, and the counted
// vocabulary.

#include "gpt2-model.h"

#include "gpt-container.h"

namespace legacy_gpt {

enum class gpt2_generation { v1, v2, v3 };

// Opens fname and reads it up to the first tensor record into hparams and
// vocab. The second and third generation keep ftype % 1000; the third
// prints n_ctx_req in brackets on its n_ctx line. A depth whose graph the
// generation's evaluator cannot hold is refused. False after a message.
bool gpt2_read_front(container_file & file, const char * loader, const std::string & fname, gpt2_generation gen,
                     const graph_shape & graph, int32_t n_ctx_req, gpt2_hparams & hparams, gpt_vocab & vocab);

// The least bytes of weights the file must hold for hparams, with s bytes
// per value of the weight matrices (no output head: it is optional).
double gpt2_weight_bytes(const gpt2_hparams & hparams, double s);

// The positions the first and third generation's key/value memory holds:
// the larger of the file's n_ctx and the request (a request beyond the
// longest context a model may ask for is not taken).
int64_t gpt2_memory_positions(const gpt2_hparams & hparams, int32_t n_ctx_req);

} // namespace legacy_gpt
