// The importance-matrix hook of the v3 matrix products: set between graph
// computations, read by the kernels without synchronisation.

#include "ggml-v3.h"

ggml_v3_collect_imatrix_t g_imatrix_collect_v3 = nullptr;

extern "C" void ggml_v3_set_imatrix_collection(ggml_v3_collect_imatrix_t imatrix_collect) {
    g_imatrix_collect_v3 = imatrix_collect;
}
