#pragma once

// What every CPU kernel receives, and the kernel entry points the dispatcher
// calls. Kernels are named ggml_compute_<operation>; each family lives in a
// file of its own under ggml/cpu/ and declares its entry points here, in its
// own section.

#include "ggml-impl.h"
#include "ggml-ops.h"

namespace GGML_NS {

#if !GGML_GEN_PUBLIC_COMPUTE_PARAMS
enum ggml_task_type {
    GGML_TASK_TYPE_INIT = 0,
    GGML_TASK_TYPE_COMPUTE,
    GGML_TASK_TYPE_FINALIZE,
};

struct ggml_compute_params {
    enum ggml_task_type type; // phase of this call

    int ith, nth; // this thread's index within the node, and the node's task count

    // the plan's work buffer, shared by all threads and nodes
    size_t wsize;
    void * wdata;
};
#endif

// Runs one node's kernel for the phase and thread that params describe.
void ggml_compute_node(const struct ggml_compute_params * params, struct ggml_tensor * node);

// A kernel: called once per phase by every thread of its node (the kernel
// column of the operation table, GGML_OP_TABLE).
typedef void (*ggml_kernel_t)(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- row addressing and thread splits shared by the kernels

// Byte address of flattened row ir of t (rows of dimension 0 counted over
// dimensions 1, 2 and 3), reached through all four strides, so that views
// with gaps between planes are addressed correctly.
static inline char * kernel_row(const struct ggml_tensor * t, int64_t ir) {
    const int64_t i1  = ir % t->ne[1];
    const int64_t i23 = ir / t->ne[1];
    const int64_t i2  = i23 % t->ne[2];
    const int64_t i3  = i23 / t->ne[2];
    return (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Block split: thread ith of nth takes rows [*ir0, *ir1) of nr, blocks of
// ceil(nr / nth) rows; a thread past the end gets an empty range.
static inline void kernel_block_split(int64_t nr, int ith, int nth, int64_t * ir0, int64_t * ir1) {
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t r0 = dr * ith;
    *ir0 = r0 < nr ? r0 : nr;
    *ir1 = r0 + dr < nr ? r0 + dr : nr;
}

// Thread ith's share of an element-wise node of nr rows of nc values: rows
// ir0, ir0 + step, ... below ir1, and of each the values [i0, i1) (no rows:
// ir0 == ir1). Rows go in blocks, or with `interleaved` as rows ith,
// ith + nth, ... A node of fewer rows than threads (a generated token's
// activations are one row) would leave all threads but a few idle at its
// barrier, while one thread gathers a row that every thread of the product
// before it wrote; such rows' values are split instead: nth / nr parts per
// row, each a whole number of KERNEL_PART_VALUES values, so that two
// threads share no cache line of a line-aligned row.
constexpr int64_t KERNEL_PART_VALUES = 32;
struct kernel_share {
    int64_t ir0, ir1, step, i0, i1;
};
static inline kernel_share kernel_element_share(int64_t nr, int64_t nc, int ith, int nth, bool interleaved) {
    if (nr >= nth) {
        if (interleaved) {
            return { ith, nr, nth, 0, nc };
        }
        kernel_share sh = { 0, 0, 1, 0, nc };
        kernel_block_split(nr, ith, nth, &sh.ir0, &sh.ir1);
        return sh;
    }
    const int64_t parts = nth / nr;
    const int64_t want  = (nc + parts - 1) / parts;
    const int64_t span  = (want + KERNEL_PART_VALUES - 1) / KERNEL_PART_VALUES * KERNEL_PART_VALUES;
    const int64_t at    = (ith % parts) * span;
    const int64_t i0    = at < nc ? at : nc;
    const int64_t i1    = at + span < nc ? at + span : nc;
    if (ith >= parts * nr || i0 >= i1) {
        return { 0, 0, 1, 0, 0 };
    }
    return { ith / parts, ith / parts + 1, 1, i0, i1 };
}

// Per-thread scratch rows in the work buffer: thread ith's row of `row`
// floats starts at float ith * (row + KERNEL_SCRATCH_PAD), one cache line
// after the end of its neighbour's. The planner's work sizes count the rows
// themselves, and its one cache line per thread beyond the first
// (kernel_scratch_pad_bytes, added by kernel_plan_work_size) covers the
// gaps. A kernel touches `used`
// floats of its row; the row is checked against the buffer.
constexpr int64_t KERNEL_SCRATCH_PAD = 16;

static inline size_t kernel_scratch_pad_bytes(int n_threads) {
    return sizeof(float) * (size_t) KERNEL_SCRATCH_PAD * (size_t) (n_threads - 1);
}

// The work buffer a plan asks for when its largest node needs `largest`
// bytes: those and the gaps between the scratch rows, or none at all.
static inline size_t kernel_plan_work_size(size_t largest, int n_threads) {
    return largest > 0 ? largest + kernel_scratch_pad_bytes(n_threads) : 0;
}

static inline float * kernel_scratch_row(const struct ggml_compute_params * params, int64_t row, int64_t used) {
    const size_t start = (size_t) params->ith * (size_t) (row + KERNEL_SCRATCH_PAD);
    GGML_ASSERT(params->wdata != NULL && (start + (size_t) used) * sizeof(float) <= params->wsize);
    return (float *) params->wdata + start;
}

static inline float * kernel_scratch_row(const struct ggml_compute_params * params, int64_t row) {
    return kernel_scratch_row(params, row, row);
}

// The block-quantized types whose rows the kernels decode (and re-encode)
// through the type traits: every quantized type except the dot-product
// partners Q8_1 and Q8_K.
static inline bool kernel_is_row_quantized(enum ggml_type type) {
    return ggml_is_quantized(type) && type != GGML_TYPE_Q8_1 && type != GGML_TYPE_Q8_K;
}

// Applies y = f(x) to the F32 rows ir0, ir0 + step, ... below ir1 of src
// into the same rows of dst (same shape). Elements are read and written
// through nb[0], so transposed and permuted views are handled; adjacent
// elements take a plain loop. In place (dst sharing src's data and strides)
// every element is read before it is written.
template <typename F>
static inline void kernel_map_rows_f32(const struct ggml_tensor * src, struct ggml_tensor * dst,
                                       int64_t ir0, int64_t ir1, int64_t step, F f) {
    const int64_t nc = src->ne[0];
    const size_t  sx = src->nb[0];
    const size_t  sy = dst->nb[0];
    for (int64_t ir = ir0; ir < ir1; ir += step) {
        const char * x = kernel_row(src, ir);
        char       * y = kernel_row(dst, ir);
        if (sx == sizeof(float) && sy == sizeof(float)) {
            const float * xf = (const float *) x;
            float       * yf = (float *) y;
            for (int64_t j = 0; j < nc; j++) {
                yf[j] = f(xf[j]);
            }
        } else {
            for (int64_t j = 0; j < nc; j++) {
                *(float *) (y + j * sy) = f(*(const float *) (x + j * sx));
            }
        }
    }
}

// -- graph planning (executor.cpp)
// Which operations the workers call with the INIT and FINALIZE phases.
bool ggml_op_has_init(enum ggml_op op);
bool ggml_op_has_finalize(enum ggml_op op);

// Threads that work on node: n_threads for the operations that split, 1 for
// the single-thread ones; GET_ROWS is bounded by n_cur_threads.
int ggml_get_n_tasks(const struct ggml_tensor * node, int n_threads, int n_cur_threads);

// Bytes of work buffer node needs when run on n_tasks threads.
size_t node_work_size(const struct ggml_tensor * node, int n_tasks);

// The work-buffer rule of MUL_MAT_ID, beside the generation's form of it
// (matmul-id.cpp, ggml/v3/ggml-v3-mul-mat-id.cpp).
size_t work_mul_mat_id(const struct ggml_tensor * node, size_t n_tasks);

// NUMA placement of worker ith of a team of n_threads, and the release of
// the calling thread afterwards; nothing on a machine of one node.
void set_numa_thread_affinity(int ith, int n_threads);
void clear_numa_thread_affinity();

// -- copies and type conversions of DUP, CPY and CONT (copy.cpp)
// The selector: same type, from F32 or from F16; any other source stops
// with "false". Converting from F16 into a quantized type uses one float
// row per thread of the work buffer, (ne00 + 16) floats apart.
void ggml_dup_dispatch(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_dup_same_type(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_dup_contiguous(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_dup_from_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_dup_from_f16(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- matrix products MUL_MAT and OUT_PROD (matmul.cpp), MUL_MAT_ID
// (matmul-id.cpp, the third generation's ggml/v3/ggml-v3-mul-mat-id.cpp)
// MUL_MAT offers each 2-d slice to llamafile_sgemm, then again with src1
// converted by thread 0 in INIT to the weight type's vec_dot_type (dense rows
// in the work buffer), and otherwise computes 16 x 16 blocks of vec_dot.
// MUL_MAT_ID keeps, behind the converted rows (padded to 8 bytes), n_as
// int64 row counts and n_as lists of ne12 {slot, token} int32 pairs; the
// third generation's (ids, b, as[0..n_as-1]) n_as lists of ne11 int64 row
// numbers.
// With the importance-matrix hook, both show it each weight they use.
// OUT_PROD with quantized src0 widens rows into one float row per thread,
// (ne0 + 16) floats apart; ggml_compute_out_prod selects by src0's type.
void ggml_compute_mul_mat(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_mul_mat_id(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_out_prod(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_out_prod_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_out_prod_q(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- the scalar reference of the blocked multiply (sgemm.cpp): the same
// arguments, acceptance, planner and thread shares as llamafile_sgemm, with
// plain scalar tiles that reproduce the vector tiles bit for bit.
bool llamafile_sgemm_ref(int m, int n, int k, const void * A, int lda, const void * B, int ldb,
                         void * C, int ldc, int ith, int nth, int task,
                         int Atype, int Btype, int Ctype);

// -- arithmetic, reductions, scaling, clamp, leaky rectifier, concatenation
// (arith.cpp). SQR, SQRT, LOG, SUM, MEAN, ARGMAX and LEAKY_RELU run on one
// thread; SCALE splits rows in blocks, CLAMP interleaves rows and CONCAT
// interleaves planes of dimension 2.
void ggml_compute_sqr       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_sqrt      (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_log       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_sum       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_mean      (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_argmax    (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_scale     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_clamp     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_leaky_relu(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_concat    (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// y[i] = x[i]*v for n contiguous floats (x may equal y).
void ggml_vec_scale_f32    (int n, float * y, const float * x, float v);
void ggml_vec_scale_f32_ref(int n, float * y, const float * x, float v);

// -- unary activations (unary.cpp). GELU, GELU_QUICK and SILU split rows in
// blocks and read the half-precision tables; the others run on one thread.
void ggml_compute_unary(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// A row of the unary table computed directly on one thread: y = f(x) for
// every element of src[0] into dst (same shape), in the COMPUTE phase.
template <typename F>
static inline void kernel_unary_direct(const struct ggml_compute_params * params, struct ggml_tensor * dst, F f) {
    const struct ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    kernel_map_rows_f32(src0, dst, 0, ggml_nrows(src0), 1, f);
}

// y[i] = activation of x[i] by table lookup at the half value of x[i], for
// n contiguous floats (x may equal y).
void ggml_vec_gelu_f32           (int n, float * y, const float * x);
void ggml_vec_gelu_f32_ref       (int n, float * y, const float * x);
void ggml_vec_gelu_quick_f32     (int n, float * y, const float * x);
void ggml_vec_gelu_quick_f32_ref (int n, float * y, const float * x);
void ggml_vec_silu_f32           (int n, float * y, const float * x);
void ggml_vec_silu_f32_ref       (int n, float * y, const float * x);

// -- element-wise two-operand kernels and tiling (binary.cpp). ADD, ADD1,
// ACC and SET split rows in blocks, MUL and DIV interleave rows; SUB,
// REPEAT and REPEAT_BACK run on one thread. Quantized ADD and ADD1 keep one
// float row per thread in the work buffer, (row length + 16) floats apart.
void ggml_compute_add        (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_add1       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_acc        (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_sub        (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_mul        (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_div        (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_repeat     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_repeat_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_set        (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// z[i] = x[i] op y[i] for n contiguous floats (z may equal x or y).
void ggml_vec_add_f32    (int n, float * z, const float * x, const float * y);
void ggml_vec_add_f32_ref(int n, float * z, const float * x, const float * y);
void ggml_vec_mul_f32    (int n, float * z, const float * x, const float * y);
void ggml_vec_mul_f32_ref(int n, float * z, const float * x, const float * y);
void ggml_vec_div_f32    (int n, float * z, const float * x, const float * y);
void ggml_vec_div_f32_ref(int n, float * z, const float * x, const float * y);

// -- normalisation (norm.cpp). NORM, RMS_NORM and RMS_NORM_BACK interleave
// rows within each plane; GROUP_NORM interleaves groups.
void ggml_compute_norm         (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_rms_norm     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_rms_norm_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_group_norm   (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Double-precision sums of n contiguous floats, in 8 lanes (two 4-lane
// halves of each 8-float load) combined at the end, then the leftovers in
// order; the products of the second and third are single precision.
double ggml_vec_sum_f64       (int n, const float * x);
double ggml_vec_sum_f64_ref   (int n, const float * x);
double ggml_vec_sumsq_f64     (int n, const float * x);
double ggml_vec_sumsq_f64_ref (int n, const float * x);
double ggml_vec_dotd_f64      (int n, const float * x, const float * y);
double ggml_vec_dotd_f64_ref  (int n, const float * x, const float * y);

// -- row gather and scatter, diagonal, row sums, SiLU gradient (rows.cpp).
// GET_ROWS and SILU_BACK split rows in blocks; GET_ROWS_BACK, DIAG and
// SUM_ROWS run on one thread. Row indices are checked against the rows
// they name.
void ggml_compute_get_rows     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_get_rows_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_diag         (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_sum_rows     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_silu_back    (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- softmax, its gradient, diagonal masks and ALiBi (softmax.cpp).
// SOFT_MAX keeps one scratch row per thread, (ne00 + 16) floats apart; a row
// that the mask removes entirely comes out as zeros.
void ggml_compute_soft_max     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_soft_max_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_diag_mask_inf (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_diag_mask_zero(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_alibi        (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// ALiBi: n_head_log2 = 2^floor(log2(n_head)) and the base-2 logarithms of
// the two slope bases; slope of head h.
void  alibi_slopes_params(uint32_t n_head, float max_bias, uint32_t * n_head_log2, float * e0, float * e1);
float alibi_slope(uint32_t h, uint32_t n_head_log2, float e0, float e1);

// y = softmax(w) over nc values with the exponential read from the half
// table at (w[i] - max); -inf entries give exactly 0.
void softmax_row_ref(int nc, float * y, const float * w);

// -- rotary position embedding (rope.cpp): ROPE (forward) and ROPE_BACK
// (inverse rotation) for F32 and F16 rows; the normal layout keeps one angle
// cache of ne0 floats per thread, (ne0 + 16) floats apart.
void ggml_compute_rope     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_rope_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- fused attention (attn.cpp). One score row per thread in the work
// buffer, rows of neighbouring threads 16 floats apart: Mup + 16 floats per
// thread (F32), 2*Mup + 16 (F16, with a half copy of the probabilities),
// 2*M + 16 (FLASH_FF), 2*(max(D, Mup) + 16) (FLASH_ATTN_BACK), Mup being M
// rounded up to a multiple of 4.
// The masked flag is parameter word 0 (0 or 1, else "t == 0 || t == 1");
// FLASH_ATTN selects the F32 or F16 form by q's type.
void ggml_compute_flash_attn     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_flash_ff       (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_flash_attn_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- im2col and transposed convolutions (conv.cpp). The transposed forms
// permute kernel and input into the work buffer in INIT (thread 0), channel
// innermost, and zero the result; CONV_TRANSPOSE_2D permutes every image of
// the batch.
void ggml_compute_im2col          (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_conv_transpose_1d(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_conv_transpose_2d(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- pooling, upscaling, padding, argsort (pool.cpp). Pooling runs on one
// thread; upscaling interleaves planes, padding and argsort rows over the
// threads.
void ggml_compute_pool_1d (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_pool_2d (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_upscale (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_pad     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_argsort (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- windows and relative positions (window.cpp); packed operands only.
void ggml_compute_win_part   (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_win_unpart (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_get_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_add_rel_pos(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- the caller's callbacks (custom.cpp)
void ggml_compute_map_unary     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_map_binary    (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_map_custom_f32(const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_map_custom    (const struct ggml_compute_params * params, struct ggml_tensor * dst);

// -- cross-entropy loss and its gradient (loss.cpp), rows split in blocks.
// The forward kernel uses all three phases: the work buffer holds nth
// partial sums followed by one scratch row of ne0 floats per thread.
void ggml_compute_cross_entropy_loss     (const struct ggml_compute_params * params, struct ggml_tensor * dst);
void ggml_compute_cross_entropy_loss_back(const struct ggml_compute_params * params, struct ggml_tensor * dst);

} // namespace GGML_NS

// The kernels of the operations that only the generation being built has,
// declared in a header of that generation's own (another generation's build
// defines GGML_OP_KERNELS beside GGML_OP_TABLE).
#ifndef GGML_OP_KERNELS
#define GGML_OP_KERNELS "compute-current.h"
#endif
#include GGML_OP_KERNELS
