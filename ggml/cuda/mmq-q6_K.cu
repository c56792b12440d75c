// The q6_K matrix-matrix products: tiles of 64 rows by 64 columns with 4 warps on cc 7.0
// and up, 64 by 64 with 8 warps on 6.1 to 6.9.

#include "mmq.cuh"

namespace ggml_cuda {

GGML_CUDA_MMQ_LAUNCHER(q6_K) {
    mul_mat_q_cuda<64, 64, 8, 64, 64, 4, QK_K, QI6_K, block_q6_K, VDR_Q6_K_Q8_1_MMVQ, vec_dot_q6_K_q8_1>(
        cc, vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst, stream);
}

} // namespace ggml_cuda
