// Matrix-vector products of every weight type through the executor: one
// MUL_MAT of at least 1 GiB of weights (a 4096 x 4096 matrix quantized once
// and copied, rows of 4096) by one F32 activation row, so that the weights
// come from memory, not from the last-level cache, and the executor's
// fixed costs (team start, three barriers) are small beside the product.
// The thread count is swept: 1, 2, 4, 8, every core and the count the
// common parameters choose by default. Each round reads the weight buffer
// itself with a plain read pass at every count, then runs the product at
// that count, so that both see the same load on a shared machine; the
// figures are the medians of the rounds. The table gives the product's
// GB/s at every count, the fastest count, and that figure beside the read
// bandwidth at the same count and the best read bandwidth of any count.
//
//   bench-quants [--quick]
//     --quick: 256 MiB of weights, three rounds

#include "ggml.h"

#include "bench-util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const int64_t k_rows = 4096;
const int64_t k_cols = 4096;

struct type_run {
    ggml_type type;
    const char * name;
};

const type_run k_types[] = {
    { GGML_TYPE_F16, "f16" },       { GGML_TYPE_Q8_0, "q8_0" },     { GGML_TYPE_Q4_0, "q4_0" },
    { GGML_TYPE_Q4_1, "q4_1" },     { GGML_TYPE_Q5_0, "q5_0" },     { GGML_TYPE_Q5_1, "q5_1" },
    { GGML_TYPE_Q2_K, "q2_K" },     { GGML_TYPE_Q3_K, "q3_K" },     { GGML_TYPE_Q4_K, "q4_K" },
    { GGML_TYPE_Q5_K, "q5_K" },     { GGML_TYPE_Q6_K, "q6_K" },     { GGML_TYPE_IQ4_NL, "iq4_nl" },
    { GGML_TYPE_IQ4_XS, "iq4_xs" },
};

struct quantize_job {
    ggml_type type;
    const float * src;
    uint8_t * dst;
};

// Rows [a, b) of the 4096 x 4096 matrix (the searching quantizers are
// slow: every thread takes rows).
void quantize_rows(int64_t a, int64_t b, void * arg) {
    const quantize_job & j = *(const quantize_job *) arg;
    ggml_quantize_chunk(j.type, j.src, j.dst, a * k_cols, b - a, k_cols, nullptr);
}

} // namespace

int main(int argc, char ** argv) {
    bench::product_options opt;
    if (!bench::parse_product_options(argc, argv, opt)) {
        return 2;
    }

    printf("one matrix-vector product of at least %zu MiB of weights through the executor; medians of %d interleaved\n"
           "rounds, each reading the weights at every thread count before the product at that count; %d cores, the\n"
           "default count %d; load average %s\n",
           opt.weight_bytes >> 20, opt.rounds, opt.n_cores, opt.n_default, bench::load_average().c_str());
    printf("%-7s %7s %6s", "type", "bpw", "MiB");
    for (int c : opt.counts) {
        char head[16];
        snprintf(head, sizeof(head), "GB/s %dT", c);
        printf(" %9s", head);
    }
    printf(" %5s %8s %9s %6s %9s %6s %10s\n", "best", "GB/s", "read GB/s", "%", "peak read", "%", "check");

    std::vector<float> w, a;
    bench::random_matrix(w, a);

    for (const type_run & t : k_types) {
        const size_t mat_bytes = ggml_row_size(t.type, k_cols) * k_rows;
        const int copies       = (int) ((opt.weight_bytes + mat_bytes - 1) / mat_bytes);
        const int64_t rows     = k_rows * copies;

        ggml_init_params params = { mat_bytes * copies + (size_t) (rows + 2 * k_cols) * 4 + ((size_t) 1 << 20),
                                    nullptr, false };
        ggml_context * ctx = ggml_init(params);
        ggml_tensor * wt   = ggml_new_tensor_2d(ctx, t.type, k_cols, rows);
        ggml_tensor * x    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, k_cols);
        uint8_t * wd       = (uint8_t *) wt->data;
        quantize_job qj    = { t.type, w.data(), wd };
        bench::parallel_for(opt.n_cores, k_rows, quantize_rows, &qj);
        for (int c = 1; c < copies; c++) memcpy(wd + c * mat_bytes, wd, mat_bytes);
        memcpy(x->data, a.data(), k_cols * sizeof(float));
        ggml_tensor * y  = ggml_mul_mat(ctx, wt, x);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);

        bench::count_plans cp(gf, opt.counts);
        std::vector<ggml_cplan> & plans = cp.plans;
        for (ggml_cplan & plan : plans) {
            ggml_graph_compute(gf, &plan); // warm-up: the pages come in
        }
        const double bytes = (double) ggml_nbytes(wt);
        std::vector<std::vector<double>> prod(opt.counts.size()), read(opt.counts.size());
        for (int r = 0; r < opt.rounds; r++) {
            for (size_t i = 0; i < opt.counts.size(); i++) {
                read[i].push_back(bench::read_gbs(wd, ggml_nbytes(wt), opt.counts[i]));
                const double t0 = bench::now_s();
                ggml_graph_compute(gf, &plans[i]);
                prod[i].push_back(bytes / (bench::now_s() - t0) / 1e9);
            }
        }

        printf("%-7s %7.4f %6.0f", t.name, 8 * ggml_type_sizef(t.type), bytes / (1 << 20));
        size_t best = 0;
        double peak_read = 0.0;
        for (size_t i = 0; i < opt.counts.size(); i++) {
            printf(" %9.2f", bench::median(prod[i]));
            if (bench::median(prod[i]) > bench::median(prod[best])) best = i;
            peak_read = std::max(peak_read, bench::median(read[i]));
        }
        const double g = bench::median(prod[best]), rd = bench::median(read[best]);
        double check = 0.0;
        for (int64_t i = 0; i < k_rows; i++) check += ((const float *) y->data)[i];
        printf(" %5d %8.2f %9.2f %5.0f%% %9.2f %5.0f%% %10.3g\n", opt.counts[best], g, rd, 100 * g / rd, peak_read,
               100 * g / peak_read, check);
        fflush(stdout);
        ggml_free(ctx);
    }
    printf("(GB/s: weight bytes over the product's time; %%: the best count's figure beside the read bandwidth at the\n"
           "same count and beside the best read bandwidth of any count)\n");
    return 0;
}
