// The q5_1 matrix-matrix products: tiles of 64 rows by 128 columns with 4 warps on cc 7.0
// and up, 64 by 64 with 8 warps on 6.1 to 6.9.

#include "mmq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMQ_LAUNCHER(q5_1) {
    mul_mat_q_cuda<64, 64, 8, 128, 64, 4, QK5_1, QI5_1, block_q5_1, VDR_Q5_1_Q8_1_MMVQ, vec_dot_q5_1_q8_1>(
        cc, vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}

} // namespace ggml_cuda
