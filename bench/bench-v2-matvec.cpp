// The second generation's quantized matrix-vector product through its own
// graph compute: GB/s of weight data for Q4_0 (both nibble layouts) and
// Q8_0 over at least 1 GiB of weights, so that they stream from memory,
// next to the read bandwidth of a buffer of the same size with the same
// thread count, measured in the same run.

#include "bench-util.h"

#include "ggml-v2.h"

#include <cstdio>
#include <thread>
#include <vector>

namespace {

const int64_t k_cols = 4096;
const size_t  k_weight_bytes = (size_t) 1 << 30;
const int     k_reps = 5;

struct fill_job {
    ggml_v2_type type;
    uint8_t *    data;
};

// Blocks of a small float scale and random quants (Q8_0 within -127..127).
void fill_blocks(int64_t a, int64_t b, void * arg) {
    const fill_job & j = *(const fill_job *) arg;
    const size_t ts = ggml_v2_type_size(j.type);
    uint64_t s = 0x9E3779B97F4A7C15ull ^ (uint64_t) a;
    const float d = 0.01f;
    for (int64_t e = a; e < b; e++) {
        uint8_t * p = j.data + e * ts;
        memcpy(p, &d, sizeof(d));
        for (size_t i = sizeof(d); i < ts; i++) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            const uint8_t r = (uint8_t) s;
            p[i] = j.type == GGML_V2_TYPE_Q8_0 && r == 0x80 ? 0x81 : r;
        }
    }
}

struct member {
    const char * name;
    ggml_v2_type type;
    int          unshuffled;
};

// Seconds of one product on nth threads, best of k_reps.
double product_time(ggml_v2_context * ctx, ggml_v2_tensor * y, int nth) {
    ggml_v2_cgraph gf = ggml_v2_build_forward(y);
    gf.n_threads = nth;
    return bench::best_time(k_reps, [&] { ggml_v2_graph_compute(ctx, &gf); });
}

} // namespace

int main() {
    const int nth = (int) std::max(1u, std::thread::hardware_concurrency());
    const member members[] = {
        { "q4_0 new", GGML_V2_TYPE_Q4_0, 1 },
        { "q4_0 legacy", GGML_V2_TYPE_Q4_0, 0 },
        { "q8_0", GGML_V2_TYPE_Q8_0, 1 },
    };
    printf("v2 matrix-vector products, rows of %lld, at least %zu MiB of weights; load %s\n", (long long) k_cols,
           k_weight_bytes >> 20, bench::load_average().c_str());
    printf("%-12s %8s %8s %8s %5s %9s %9s %5s\n", "weights", "MiB", "GB/s 1T", "read 1T", "%", "GB/s allT",
           "read allT", "%");
    for (const member & m : members) {
        SetQuantsUnshuffled(m.unshuffled);
        const size_t row_bytes = (size_t) k_cols / (size_t) ggml_v2_blck_size(m.type) * ggml_v2_type_size(m.type);
        const int64_t rows = (int64_t) ((k_weight_bytes + row_bytes - 1) / row_bytes);
        const size_t bytes = row_bytes * (size_t) rows;
        ggml_v2_init_params params = { bytes + ((size_t) 64 << 20), nullptr, false };
        ggml_v2_context * ctx = ggml_v2_init(params);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, m.type, k_cols, rows);
        fill_job job = { m.type, (uint8_t *) w->data };
        bench::parallel_for(nth, (int64_t) (bytes / ggml_v2_type_size(m.type)), fill_blocks, &job);
        ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_F32, k_cols);
        for (int64_t i = 0; i < k_cols; i++) {
            ((float *) x->data)[i] = (float) ((i * 37) % 17) * 0.1f - 0.8f;
        }
        ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
        const double t1 = product_time(ctx, y, 1);
        const bench::bandwidth b1 = bench::measure_bandwidth(bytes, 1, 3);
        const double tn = product_time(ctx, y, nth);
        const bench::bandwidth bn = bench::measure_bandwidth(bytes, nth, k_reps);
        const double g1 = bytes / t1 / 1e9, gn = bytes / tn / 1e9;
        printf("%-12s %8zu %8.2f %8.2f %5.0f %9.2f %9.2f %5.0f\n", m.name, bytes >> 20, g1, b1.read_gbs,
               100.0 * g1 / b1.read_gbs, gn, bn.read_gbs, 100.0 * gn / bn.read_gbs);
        ggml_v2_free(ctx);
    }
    printf("%d threads\n", nth);
    return 0;
}
