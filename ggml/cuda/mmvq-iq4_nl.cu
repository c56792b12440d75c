// The iq4_nl matrix-vector products for 1 to 8 columns.

#include "mmvq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMVQ_LAUNCHER(iq4_nl) {
    mul_mat_vec_q_cuda<QK4_NL, QI4_NL, block_iq4_nl, VDR_IQ4_NL_Q8_1_MMVQ, vec_dot_iq4_nl_q8_1>(vx, vy, dst, ncols_x, nrows_x,
        nrows_y, ncols_y, nrows_dst, stream);
}

} // namespace ggml_cuda
