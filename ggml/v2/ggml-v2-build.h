#pragma once

// Forced in front of every source of ggml/v1v2-core that is compiled as a
// part of the second generation (ggml/v1v2-core/CMakeLists.txt): the
// generation's internal headers (which read the cores' templates first),
// its switches, and the generated header that gives the words those
// sources are written in (v1v2_tensor, V1V2_TYPE_F32, ...) their
// second-generation names.

#include "ggml-v2-graph.h"
#include "ggml-v2-kernels.h"
#include "ggml-v2-ops.h"
#include "v1v2-clock.h"
#include "v1v2-fused.h"
#include "v1v2-opt.h"

#include <string.h>

#include "ggml-v2-switches.h"
#include "v2-names.h"
