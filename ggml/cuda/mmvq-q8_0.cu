// The q8_0 matrix-vector products for 1 to 8 columns.

#include "mmvq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMVQ_LAUNCHER(q8_0) {
    mul_mat_vec_q_cuda<QK8_0, QI8_0, block_q8_0, VDR_Q8_0_Q8_1_MMVQ, vec_dot_q8_0_q8_1>(vx, vy, dst, ncols_x, nrows_x,
        nrows_y, ncols_y, nrows_dst, stream);
}

} // namespace ggml_cuda
