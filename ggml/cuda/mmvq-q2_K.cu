// The q2_K matrix-vector products for 1 to 8 columns.

#include "mmvq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMVQ_LAUNCHER(q2_K) {
    mul_mat_vec_q_cuda<QK_K, QI2_K, block_q2_K, VDR_Q2_K_Q8_1_MMVQ, vec_dot_q2_K_q8_1>(vx, vy, dst, ncols_x, nrows_x,
        nrows_y, ncols_y, nrows_dst, stream);
}

} // namespace ggml_cuda
