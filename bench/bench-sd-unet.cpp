// One evaluation of the SD 1.x UNet on a 64x64 latent (a 512x512 image) with
// random weights, for each weight type, on the CPU backend: the best of the
// rounds, then one node-by-node pass that splits the time by operation
// (matrix products, im2col of the convolutions, the rest). With python and
// torch at hand, torch's single-precision time on the same shapes and
// threads is printed beside.
//
//   bench-sd-unet [--threads N] [--side S] [--rounds R] [--types f16,q4_0]

#include "ggml-backend.h"
#include "unet.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace SD_NS;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Small random weights in every parameter's own type.
void randomize(UNetModel & unet) {
    std::map<std::string, ggml_tensor *> tensors;
    unet.get_param_tensors(tensors, "model.diffusion_model");
    std::mt19937 rng(1);
    std::normal_distribution<float> nd(0.0f, 0.02f);
    std::vector<float> v;
    std::vector<uint8_t> bytes;
    for (auto & pair : tensors) {
        ggml_tensor * t = pair.second;
        v.resize(ggml_nelements(t));
        for (auto & x : v) {
            x = nd(rng);
        }
        bytes.resize(ggml_nbytes(t));
        convert_tensor(v.data(), GGML_TYPE_F32, bytes.data(), t->type, (int) (v.size() / t->ne[0]), (int) t->ne[0]);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
}

struct inputs {
    ggml_context * ctx;
    ggml_tensor *  x;
    ggml_tensor *  t;
    ggml_tensor *  c;
    explicit inputs(int side) {
        ggml_init_params params = { 64u << 20, nullptr, false };
        ctx = ggml_init(params);
        x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, side, side, 4, 1);
        t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        c = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 768, 77, 1);
        std::mt19937 rng(2);
        std::normal_distribution<float> nd;
        for (ggml_tensor * z : { x, c }) {
            for (int64_t i = 0; i < ggml_nelements(z); i++) {
                ((float *) z->data)[i] = nd(rng);
            }
        }
        ((float *) t->data)[0] = 500.0f;
    }
    ~inputs() { ggml_free(ctx); }
};

// Times every node of the last computed graph on its own (values are
// whatever the buffers hold; the kernels' speed does not depend on them).
std::map<std::string, double> split_by_op(UNetModel & unet, const inputs & in, int threads) {
    std::map<std::string, double> share;
    ggml_cgraph * gf = unet.build_graph(in.x, in.t, in.c, nullptr, nullptr, -1, {}, 0.0f);
    // A fresh graph of the same shape, placed by the kept allocator.
    if (!ggml_gallocr_alloc_graph(unet.compute_allocr, gf)) {
        return share;
    }
    ggml_backend_cpu_set_n_threads(unet.backend, threads);
    for (int i = 0; i < gf->n_nodes; i++) {
        ggml_cgraph one = ggml_graph_view(gf, i, i + 1);
        const double t0 = now_s();
        ggml_backend_graph_compute(unet.backend, &one);
        const double dt = now_s() - t0;
        const ggml_op op = gf->nodes[i]->op;
        const std::string name = op == GGML_OP_MUL_MAT ? "MUL_MAT" : op == GGML_OP_IM2COL ? "IM2COL" : "other";
        share[name] += dt;
    }
    return share;
}

} // namespace

int main(int argc, char ** argv) {
    int threads = (int) std::thread::hardware_concurrency();
    int side = 64, rounds = 3;
    std::string types = "f16,q4_0";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--threads")) {
            threads = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--side")) {
            side = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--rounds")) {
            rounds = atoi(argv[i + 1]);
        } else if (!strcmp(argv[i], "--types")) {
            types = argv[i + 1];
        }
    }
    printf("SD 1.x UNet, latent %dx%dx4, context 77x768, %d threads, best of %d\n", side, side, threads, rounds);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    inputs in(side);
    for (const char * type_name : { "f16", "q4_0" }) {
        if (types.find(type_name) == std::string::npos) {
            continue;
        }
        const ggml_type wtype = !strcmp(type_name, "f16") ? GGML_TYPE_F16 : GGML_TYPE_Q4_0;
        UNetModel unet(cpu, wtype, VERSION_1_x);
        if (!unet.alloc_params_backend_buffer()) {
            printf("%s: no memory for the weights\n", type_name);
            continue;
        }
        randomize(unet);
        double best = 1e30;
        for (int r = 0; r <= rounds; r++) { // the first run reserves and warms up
            ggml_tensor * out = nullptr;
            const double t0 = now_s();
            if (!unet.compute(threads, in.x, in.t, in.c, nullptr, nullptr, -1, {}, 0.0f, &out, in.ctx)) {
                printf("%s: computation failed\n", type_name);
                break;
            }
            if (r > 0) {
                best = std::min(best, now_s() - t0);
            }
        }
        auto share = split_by_op(unet, in, threads);
        double total = 0;
        for (auto & p : share) {
            total += p.second;
        }
        printf("unet %-5s weights %7.1f MB  compute buffer %7.1f MB  %.3f s", type_name,
               ggml_backend_buffer_get_size(unet.params_backend_buffer) / 1048576.0,
               ggml_gallocr_get_buffer_size(unet.compute_allocr, 0) / 1048576.0, best);
        if (total > 0) {
            printf("  (node by node: mul_mat %.0f%%, im2col %.0f%%, other %.0f%%)", 100 * share["MUL_MAT"] / total,
                   100 * share["IM2COL"] / total, 100 * share["other"] / total);
        }
        printf("\n");
        unet.free_compute_allocr();
    }
    ggml_backend_free(cpu);

    const std::string cmd = std::string("/usr/bin/python3 ") + LANTERN_BENCH_DIR + "/bench-sd-unet-torch.py " +
                            std::to_string(threads) + " " + std::to_string(side) + " " + std::to_string(rounds) +
                            " 2>/dev/null";
    FILE * p = popen(cmd.c_str(), "r");
    char line[64] = { 0 };
    if (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
        printf("torch f32       %s", line);
    } else {
        printf("torch: not available\n");
    }
    if (p != nullptr) {
        pclose(p);
    }
    return 0;
}
