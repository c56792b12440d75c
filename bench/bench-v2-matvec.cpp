// The second generation's matrix-vector products beside the current ones,
// for the weight formats both have (F16, Q4_0 in both nibble layouts of the
// second generation, Q4_1, Q5_0, Q5_1, Q8_0): one product of the same shape
// (rows of 4096, at least 1 GiB of weights, so that they stream from
// memory) by one F32 row through each generation's own graph compute. The
// same 4096 x 4096 matrix is quantized by each generation's quantizer and
// copied. The thread count is swept (1, 2, 4, 8, every core and the common
// parameters' default); each round reads the second generation's weights
// at every count, then runs both products at that count, each in turn
// first (on one thread both on the same core). Figures are the medians of
// the rounds; the ratio is the second generation's rate over the current
// one's, on one thread and at each one's fastest count.
//
//   bench-v2-matvec [--quick]
//     --quick: 256 MiB of weights, three rounds

#include "bench-util.h"

#include "ggml-v2.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const int64_t k_rows = 4096;
const int64_t k_cols = 4096;

struct member {
    const char * name;
    ggml_v2_type v2_type;
    ggml_type type;
    int unshuffled; // the second generation's nibble layout
};

struct quantize_job {
    const member * m;
    const float * src;
    uint8_t * v2;
    uint8_t * cur;
    size_t v2_row, cur_row;
};

// Rows [a, b) of the matrix in both generations' blocks.
void quantize_rows(int64_t a, int64_t b, void * arg) {
    const quantize_job & j = *(const quantize_job *) arg;
    ggml_quantize_chunk(j.m->type, j.src, j.cur, a * k_cols, b - a, k_cols, nullptr);
    for (int64_t r = a; r < b; r++) {
        const float * row = j.src + r * k_cols;
        if (j.m->v2_type == GGML_V2_TYPE_F16) {
            memcpy(j.v2 + r * j.v2_row, j.cur + r * j.cur_row, j.cur_row); // the same half-precision values
        } else if (j.m->unshuffled) {
            ggml_v2_quantize_chunk(j.m->v2_type, row, j.v2 + r * j.v2_row, 0, (int) k_cols, nullptr);
        } else {
            ggml_v2_quantize_chunk_v2(j.m->v2_type, row, j.v2 + r * j.v2_row, 0, (int) k_cols, nullptr);
        }
    }
}

// The first matrix copied over the other copies-1.
void fill_copies(uint8_t * data, size_t mat_bytes, int copies) {
    for (int c = 1; c < copies; c++) {
        memcpy(data + c * mat_bytes, data, mat_bytes);
    }
}

struct result {
    std::vector<std::vector<double>> v2_s, cur_s, read_gbs;
};

} // namespace

int main(int argc, char ** argv) {
    bench::product_options opt;
    if (!bench::parse_product_options(argc, argv, opt)) {
        return 2;
    }
    const member members[]        = {
        { "f16", GGML_V2_TYPE_F16, GGML_TYPE_F16, 1 },
        { "q4_0 new", GGML_V2_TYPE_Q4_0, GGML_TYPE_Q4_0, 1 },
        { "q4_0 legacy", GGML_V2_TYPE_Q4_0, GGML_TYPE_Q4_0, 0 },
        { "q4_1", GGML_V2_TYPE_Q4_1, GGML_TYPE_Q4_1, 1 },
        { "q5_0", GGML_V2_TYPE_Q5_0, GGML_TYPE_Q5_0, 1 },
        { "q5_1", GGML_V2_TYPE_Q5_1, GGML_TYPE_Q5_1, 1 },
        { "q8_0", GGML_V2_TYPE_Q8_0, GGML_TYPE_Q8_0, 1 },
    };
    printf("v2 and current matrix-vector products, rows of %lld, at least %zu MiB of weights; medians of %d\n"
           "interleaved rounds; thread counts", (long long) k_cols, opt.weight_bytes >> 20, opt.rounds);
    for (int c : opt.counts) {
        printf(" %d", c);
    }
    printf(" (default %d); load %s\n", opt.n_default, bench::load_average().c_str());
    printf("%-12s %6s %6s %8s %8s %7s %11s %11s %7s %9s %9s %5s\n", "weights", "v2 MiB", "MiB", "v2 1T ms", "1T ms",
           "v2/cur", "v2 best ms", "best ms", "v2/cur", "v2 GB/s", "read GB/s", "%");

    std::vector<float> w, a;
    bench::random_matrix(w, a);

    for (const member & m : members) {
        SetQuantsUnshuffled(m.unshuffled);
        const size_t v2_row  = (size_t) k_cols / (size_t) ggml_v2_blck_size(m.v2_type) * ggml_v2_type_size(m.v2_type);
        const size_t cur_row = ggml_row_size(m.type, k_cols);
        const int copies     = (int) ((opt.weight_bytes + cur_row * k_rows - 1) / (cur_row * k_rows));

        ggml_v2_init_params v2p = { v2_row * k_rows * copies + ((size_t) 64 << 20), nullptr, false };
        ggml_v2_context * v2ctx = ggml_v2_init(v2p);
        ggml_init_params curp   = { cur_row * k_rows * copies + (size_t) (k_rows * copies + 2 * k_cols) * 4 +
                                        ((size_t) 1 << 20),
                                    nullptr, false };
        ggml_context * cctx     = ggml_init(curp);

        ggml_v2_tensor * v2w = ggml_v2_new_tensor_2d(v2ctx, m.v2_type, k_cols, k_rows * copies);
        ggml_tensor * cw     = ggml_new_tensor_2d(cctx, m.type, k_cols, k_rows * copies);
        quantize_job job     = { &m, w.data(), (uint8_t *) v2w->data, (uint8_t *) cw->data, v2_row, cur_row };
        bench::parallel_for(opt.n_cores, k_rows, quantize_rows, &job);
        fill_copies((uint8_t *) v2w->data, v2_row * k_rows, copies);
        fill_copies((uint8_t *) cw->data, cur_row * k_rows, copies);

        ggml_v2_tensor * v2x = ggml_v2_new_tensor_1d(v2ctx, GGML_V2_TYPE_F32, k_cols);
        ggml_tensor * cx     = ggml_new_tensor_1d(cctx, GGML_TYPE_F32, k_cols);
        memcpy(v2x->data, a.data(), k_cols * sizeof(float));
        memcpy(cx->data, a.data(), k_cols * sizeof(float));
        ggml_v2_cgraph v2gf = ggml_v2_build_forward(ggml_v2_mul_mat(v2ctx, v2w, v2x));
        ggml_cgraph * cgf   = ggml_new_graph(cctx);
        ggml_build_forward_expand(cgf, ggml_mul_mat(cctx, cw, cx));

        bench::count_plans cp(cgf, opt.counts);
        std::vector<ggml_cplan> & plans = cp.plans;
        // warm-up, the largest count first: the pages come in, and the v2
        // graph sizes its work buffer at its first computation for that
        // team (a larger team later would find no room for the row claims'
        // counter and take fixed shares, which the runtimes, building a
        // graph per evaluation, never do)
        for (size_t i = opt.counts.size(); i-- > 0;) {
            v2gf.n_threads = opt.counts[i];
            ggml_v2_graph_compute(v2ctx, &v2gf);
            ggml_graph_compute(cgf, &plans[i]);
        }
        result res;
        res.v2_s.assign(opt.counts.size(), {});
        res.cur_s.assign(opt.counts.size(), {});
        res.read_gbs.assign(opt.counts.size(), {});
        const size_t v2_bytes = ggml_v2_nbytes(v2w);
        for (int r = 0; r < opt.rounds; r++) {
            for (size_t i = 0; i < opt.counts.size(); i++) {
                res.read_gbs[i].push_back(bench::read_gbs(v2w->data, v2_bytes, opt.counts[i]));
                v2gf.n_threads = opt.counts[i];
                // one thread: both generations on the same core, which goes
                // first alternating by round
                const bench::one_core core(opt.counts[i] == 1);
                bench::in_turn(
                    r,
                    [&] {
                        const double t0 = bench::now_s();
                        ggml_v2_graph_compute(v2ctx, &v2gf);
                        res.v2_s[i].push_back(bench::now_s() - t0);
                    },
                    [&] {
                        const double t0 = bench::now_s();
                        ggml_graph_compute(cgf, &plans[i]);
                        res.cur_s[i].push_back(bench::now_s() - t0);
                    });
            }
        }
        size_t best_v2 = 0, best_cur = 0;
        for (size_t i = 0; i < opt.counts.size(); i++) {
            if (bench::median(res.v2_s[i]) < bench::median(res.v2_s[best_v2])) best_v2 = i;
            if (bench::median(res.cur_s[i]) < bench::median(res.cur_s[best_cur])) best_cur = i;
        }
        const double v21 = bench::median(res.v2_s[0]), cur1 = bench::median(res.cur_s[0]);
        const double v2b = bench::median(res.v2_s[best_v2]), curb = bench::median(res.cur_s[best_cur]);
        const double v2_gbs = (double) v2_bytes / v2b / 1e9, read = bench::median(res.read_gbs[best_v2]);
        char v2_best[32], cur_best[32];
        snprintf(v2_best, sizeof(v2_best), "%.1f@%dT", 1e3 * v2b, opt.counts[best_v2]);
        snprintf(cur_best, sizeof(cur_best), "%.1f@%dT", 1e3 * curb, opt.counts[best_cur]);
        printf("%-12s %6zu %6zu %8.1f %8.1f %6.0f%% %11s %11s %6.0f%% %9.2f %9.2f %4.0f%%\n", m.name, v2_bytes >> 20,
               ggml_nbytes(cw) >> 20, 1e3 * v21, 1e3 * cur1, 100.0 * cur1 / v21, v2_best, cur_best,
               100.0 * curb / v2b, v2_gbs, read, 100.0 * v2_gbs / read);
        fflush(stdout);
        ggml_v2_free(v2ctx);
        ggml_free(cctx);
    }
    printf("(ms: one product of the same shape; v2/cur: the v2 rate over the current one's; v2 GB/s: its weight bytes\n"
           "at its best count, beside the read bandwidth of its weights at that count)\n");
    return 0;
}
