// The q5_0 matrix-vector products for 1 to 8 columns.

#include "mmvq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMVQ_LAUNCHER(q5_0) {
    mul_mat_vec_q_cuda<QK5_0, QI5_0, block_q5_0, VDR_Q5_0_Q8_1_MMVQ, vec_dot_q5_0_q8_1>(vx, vy, dst, ncols_x, nrows_x,
        nrows_y, ncols_y, nrows_dst, stream);
}

} // namespace ggml_cuda
