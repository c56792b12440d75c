// Row normalisation kernels: NORM, RMS_NORM, RMS_NORM_BACK and GROUP_NORM.
//
// Sums accumulate in double precision; means, variances, scales and the
// elements themselves are single precision. Squares and products are formed
// in single precision and then widened.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

// -- double-precision row sums
//
// Lane l of the 8 accumulates elements l, l + 8, l + 16, ...; the lanes are
// combined as t_j = lane_j + lane_(j+4), then (t0 + t1) + (t2 + t3); the
// leftovers are added in order.

static inline double reduce_8x_f64(__m256d lo, __m256d hi) {
    // The buffer is 32-byte aligned because _mm256_store_pd faults on an address that is not a
    // multiple of 32.
    alignas(32) double t[4];
    _mm256_store_pd(t, _mm256_add_pd(lo, hi));
    return (t[0] + t[1]) + (t[2] + t[3]);
}

// Must add in the same order as reduce_8x_f64, or the _ref sums could round differently from the
// vector ones. Lanes 1..8 give t = 6, 8, 10, 12 and then 14 + 22 = 36.
static inline double reduce_8_f64(const double acc[8]) {
    double t[4];
    for (int j = 0; j < 4; j++) {
        t[j] = acc[j] + acc[j + 4];
    }
    return (t[0] + t[1]) + (t[2] + t[3]);
}

// With n = 19 the vector loop takes elements 0..15 and the scalar tail adds 16, 17 and 18 to the
// reduced sum. With n = 0 both loops are skipped and the result is 0.
double ggml_vec_sum_f64(int n, const float * x) {
    __m256d lo = _mm256_setzero_pd();
    __m256d hi = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // The conversion widens four floats at a time, so the low half of v feeds lanes 0..3 and
        // the high half lanes 4..7.
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    double s = reduce_8x_f64(lo, hi);
    for (; i < n; i++) {
        s += (double) x[i];
    }
    return s;
}

// Scalar form of ggml_vec_sum_f64. The eight separate accumulators are there to reproduce its lane
// order; one running sum would round differently.
double ggml_vec_sum_f64_ref(int n, const float * x) {
    double acc[8] = {0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            acc[l] += (double) x[i + l];
        }
    }
    double s = reduce_8_f64(acc);
    for (; i < n; i++) {
        s += (double) x[i];
    }
    return s;
}

double ggml_vec_dotd_f64(int n, const float * x, const float * y) {
    __m256d lo = _mm256_setzero_pd();
    __m256d hi = _mm256_setzero_pd();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i));
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(p)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)));
    }
    double s = reduce_8x_f64(lo, hi);
    for (; i < n; i++) {
        // The cast wraps the finished float product, so the tail rounds like the vector lanes.
        // Casting one operand first would form the product in double and change the result.
        s += (double) (x[i] * y[i]);
    }
    return s;
}

double ggml_vec_dotd_f64_ref(int n, const float * x, const float * y) {
    double acc[8] = {0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            acc[l] += (double) (x[i + l] * y[i + l]);
        }
    }
    double s = reduce_8_f64(acc);
    for (; i < n; i++) {
        s += (double) (x[i] * y[i]);
    }
    return s;
}

double ggml_vec_sumsq_f64(int n, const float * x) {
    return ggml_vec_dotd_f64(n, x, x);
}

double ggml_vec_sumsq_f64_ref(int n, const float * x) {
    return ggml_vec_dotd_f64_ref(n, x, x);
}

// -- kernels

// Entry checks of the row kernels; true when the caller goes on to COMPUTE.
static bool norm_prologue(const struct ggml_compute_params * params, const struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    // These checks run for every task type; the stride checks below run only for COMPUTE.
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return false;
    }
    // The kernels index a row as x[i], so its elements must be packed. Rows and planes may lie at
    // other strides, since row_at goes through nb[1] to nb[3].
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    return true;
}

// The nb strides count bytes, hence the arithmetic on a char pointer before the cast to float.
static inline const float * row_at(const struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const float *) ((const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

static inline float * row_at(struct ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (float *) ((char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

// Calls f(i1, i2, i3) for the rows of this thread: within every plane, rows
// ith, ith + nth, ...
template <typename F>
static void for_rows_interleaved(const struct ggml_compute_params * params, const struct ggml_tensor * t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            // With 5 rows and 2 threads, thread 0 takes rows 0, 2, 4 and thread 1 rows 1, 3 of
            // each plane. No row is visited twice, so the threads write without locking; a thread
            // whose ith is past the last row does nothing.
            for (int64_t i1 = params->ith; i1 < t->ne[1]; i1 += params->nth) {
                f(i1, i2, i3);
            }
        }
    }
}

// y[i] = x[i] - mean (y may be x); returns the double sum of the squares.
static double center_row(int n, float * y, const float * x, float mean) {
    for (int i = 0; i < n; i++) {
        y[i] = x[i] - mean;
    }
    // The squares are taken from the stored, already rounded y, so this has to follow the loop.
    return ggml_vec_sumsq_f64(n, y);
}

// Each row becomes (x - mean) / sqrt(variance + eps). For 1, 2, 3, 4 the mean is 2.5, the sum of
// squares 5, the variance 1.25 and, with a tiny eps, the scale about 0.894, which gives about
// -1.342, -0.447, 0.447, 1.342.
void ggml_compute_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const struct ggml_tensor * src0 = dst->src[0];
    const float eps = get_op_params_f32(dst, 0);
    // A row of equal values has variance 0; a positive eps keeps the scale finite there.
    GGML_ASSERT(eps > 0.0f);

    const int ne00 = (int) src0->ne[0];
    for_rows_interleaved(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = row_at(src0, i1, i2, i3);
        float       * y = row_at(dst, i1, i2, i3);

        const float  mean     = (float) (ggml_vec_sum_f64(ne00, x) / ne00);
        const double sum2     = center_row(ne00, y, x, mean);
        const float  variance = (float) (sum2 / ne00);
        const float  scale    = 1.0f / sqrtf(variance + eps);
        // Scales y, which holds the centred values by now, not x.
        ggml_vec_scale_f32(ne00, y, y, scale);
    });
}

// Like ggml_compute_norm but without centring: the row is only divided by its root mean square.
// For 3, 4 the mean square is 12.5 and the scale about 0.283, which gives about 0.849, 1.131.
void ggml_compute_rms_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const struct ggml_tensor * src0 = dst->src[0];
    const float eps = get_op_params_f32(dst, 0);
    GGML_ASSERT(eps > 0.0f);

    const int ne00 = (int) src0->ne[0];
    for_rows_interleaved(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = row_at(src0, i1, i2, i3);
        float       * y = row_at(dst, i1, i2, i3);

        const float mean  = (float) (ggml_vec_sumsq_f64(ne00, x) / ne00);
        const float scale = 1.0f / sqrtf(mean + eps);
        ggml_vec_scale_f32(ne00, y, x, scale);
    });
}

// Repeats the entry checks of norm_prologue itself because they must also cover the second source.
// For x = 3, 4, dz = 1, 0 and a negligible eps, k = -3/25 = -0.12 and rrms is about 0.283, so dx
// is about 0.181, -0.136.
void ggml_compute_rms_norm_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32) {
        GGML_ASSERT(false);
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1));
    GGML_ASSERT(src1->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));

    const float eps  = get_op_params_f32(dst, 0);
    const int   ne00 = (int) src0->ne[0];

    for_rows_interleaved(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x  = row_at(src0, i1, i2, i3);
        const float * dz = row_at(src1, i1, i2, i3);
        float       * dx = row_at(dst, i1, i2, i3);

        // Both sums are complete before the first dx is written, so writing over a source row
        // cannot disturb them.
        const float sum_xx  = (float) ggml_vec_sumsq_f64(ne00, x);
        const float sum_xdz = (float) ggml_vec_dotd_f64(ne00, x, dz);

        const float mean_eps = sum_xx / ne00 + eps;
        // This is ne00 times mean_eps: the same regularised sum, once as a mean for the root and
        // once as a total for the projection factor k.
        const float sum_eps  = sum_xx + eps * ne00;
        const float rrms     = 1.0f / sqrtf(mean_eps);
        const float k        = -sum_xdz / sum_eps;

        // (x*k + dz)*rrms element by element: in place, each x is read before it is replaced
        for (int i = 0; i < ne00; i++) {
            dx[i] = (x[i] * k + dz[i]) * rrms;
        }
    });
}

// One mean and one variance cover all rows of a group of channels (dimension 2), separately for
// each index of dimension 3. Threads therefore split whole groups instead of rows: no thread needs
// another's partial sums, and their output channels do not overlap.
void ggml_compute_group_norm(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    if (!norm_prologue(params, dst)) {
        return;
    }
    const struct ggml_tensor * src0 = dst->src[0];
    const float eps = 1e-6f;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
    const int64_t n_channels = src0->ne[2];
    const int32_t n_groups   = get_op_params_i32(dst, 0);
    GGML_ASSERT(n_groups > 0);
    // Rounded up, so the groups cover all channels and the last one may be short: 10 channels in 4
    // groups give g = 3 and sizes 3, 3, 3, 1.
    const int64_t g = (n_channels + n_groups - 1) / n_groups;

    for (int64_t i = params->ith; i < n_groups; i += params->nth) {
        const int64_t start = i * g;
        // Rounding up can leave trailing groups empty: 9 channels in 4 groups also give g = 3, and
        // group 3 would start at channel 9. Skipping it avoids a division by a zero count.
        if (start >= n_channels) {
            continue;
        }
        const int64_t end   = start + g < n_channels ? start + g : n_channels;
        const int64_t step  = end - start;
        // Uses the actual number of channels in this group, so a short last group is averaged over
        // its own elements.
        const int64_t count = ne00 * ne01 * step;

        for (int64_t i03 = 0; i03 < ne03; i03++) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    sum += ggml_vec_sum_f64((int) ne00, row_at(src0, i01, i02, i03));
                }
            }
            const float mean = (float) (sum / count);

            double sum2 = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    // Centring starts only after the whole group has been summed. The mean depends
                    // on every row, and when dst shares the source's memory this pass overwrites
                    // the values the sum needs.
                    sum2 += center_row((int) ne00, row_at(dst, i01, i02, i03), row_at(src0, i01, i02, i03), mean);
                }
            }
            const float variance = (float) (sum2 / count);
            const float scale    = 1.0f / sqrtf(variance + eps);

            // A third pass, because the scale is known only once every row of the group has added
            // its squares.
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    float * y = row_at(dst, i01, i02, i03);
                    ggml_vec_scale_f32((int) ne00, y, y, scale);
                }
            }
        }
    }
}

} // namespace GGML_NS
