#pragma once

// The front of a GPT-NeoX file that both generations read alike: magic, the
// header of seven or eight fields (printed), its validation, and the
// vocabulary without a count.

#include "neox-model.h"

#include "gpt-container.h"

namespace legacy_gpt {

// has_par_res: the header carries par_res (else it keeps what hparams
// holds). n_ctx_req >= 0: printed in brackets on the n_ctx line. The file
// type keeps its remainder by 1000. A depth whose graph the generation's
// evaluator cannot hold is refused. False after a message.
bool neox_read_front(container_file & file, const char * loader, const std::string & fname, bool has_par_res,
                     const graph_shape & graph, int32_t n_ctx_req, gpt_neox_hparams & hparams, gpt_vocab & vocab);

// The least bytes of weights the file must hold, with s bytes per value of
// the weight matrices.
double neox_weight_bytes(const gpt_neox_hparams & hparams, double s);

} // namespace legacy_gpt
