// The q4_1 matrix-vector products for 1 to 8 columns.

#include "mmvq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMVQ_LAUNCHER(q4_1) {
    mul_mat_vec_q_cuda<QK4_1, QI4_1, block_q4_1, VDR_Q4_1_Q8_1_MMVQ, vec_dot_q4_1_q8_1>(vx, vy, dst, ncols_x, nrows_x,
        nrows_y, ncols_y, nrows_dst, stream);
}

} // namespace ggml_cuda
