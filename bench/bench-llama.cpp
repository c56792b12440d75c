// Prompt processing and token generation of a LLaMA-shaped random model of
// about a gigabyte, for F16, Q8_0 and Q4_0 weights, through the public
// interface on all cores. Generation is set beside the memory-bandwidth
// bound measured in the same run (weight bytes read per token over the read
// bandwidth of a 1 GiB buffer summed by all threads); prompt processing
// beside the rate of one F16 matrix product of a layer's shape at n = 512.
//
//   bench-llama [--quick] [--keep DIR]
//     --quick: a model of a quarter the layers and fewer rounds
//     --keep DIR: write (or reuse) the model files in DIR

#include "llama.h"

#include "bench-model.h"
#include "bench-util.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

int g_rounds = 3;

// The rate of one F16 product of a layer's feed-forward shape at n = 512,
// through a graph on all threads.
double f16_matmul_gflops(const bench::shape & s, int nth) {
    const int64_t n = 512;
    struct ggml_init_params params = {(size_t) (s.n_embd * s.n_ff * 2 + s.n_embd * n * 4 + s.n_ff * n * 4) +
                                          (64 << 20),
                                      nullptr, false};
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * a    = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, s.n_embd, s.n_ff);
    struct ggml_tensor * b    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.n_embd, n);
    bench::fill_job ja = {GGML_TYPE_F16, (uint8_t *) a->data};
    bench::parallel_for(nth, ggml_nelements(a), bench::fill_range, &ja);
    bench::fill_job jb = {GGML_TYPE_F32, (uint8_t *) b->data};
    bench::parallel_for(nth, ggml_nelements(b), bench::fill_range, &jb);
    struct ggml_tensor * c  = ggml_mul_mat(ctx, a, b);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, c);
    const double t = bench::best_time(g_rounds, [&] { ggml_graph_compute_with_ctx(ctx, gf, nth); });
    ggml_free(ctx);
    return 2.0 * s.n_embd * s.n_ff * n / t / 1e9;
}

struct figures {
    double pp_tps, tg_tps;
    uint64_t weight_bytes_per_token;
    uint64_t model_bytes;
    uint64_t n_params;
};

figures run_model(const std::string & path, const bench::shape & s, int nth) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void *) { return true; };
    llama_model * model   = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 1024;
    cp.n_batch         = 512;
    cp.n_ubatch        = 512;
    cp.n_threads       = (uint32_t) nth;
    cp.n_threads_batch = (uint32_t) nth;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot create a context for %s\n", path.c_str());
        exit(1);
    }

    std::vector<llama_token> tokens(512);
    for (size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = (llama_token) ((i * 7919 + 17) % s.n_vocab);
    }

    const double t_pp = bench::best_time(g_rounds, [&] {
        llama_kv_cache_clear(ctx);
        if (llama_decode(ctx, llama_batch_get_one(tokens.data(), 512, 0, 0)) != 0) {
            exit(1);
        }
        llama_synchronize(ctx);
    });

    const int n_gen = 128;
    const double t_tg = bench::best_time(g_rounds, [&] {
        llama_kv_cache_clear(ctx);
        for (int i = 0; i < n_gen; ++i) {
            if (llama_decode(ctx, llama_batch_get_one(&tokens[i], 1, i, 0)) != 0) {
                exit(1);
            }
            llama_synchronize(ctx);
        }
    });

    figures f;
    f.pp_tps      = 512 / t_pp;
    f.tg_tps      = n_gen / t_tg;
    f.model_bytes = llama_model_size(model);
    f.n_params    = llama_model_n_params(model);
    // every weight is read once per token but the embedding rows
    const struct ggml_tensor * embd = llama_get_model_tensor(model, "token_embd.weight");
    f.weight_bytes_per_token       = f.model_bytes - ggml_nbytes(embd);

    llama_free(ctx);
    llama_free_model(model);
    return f;
}

} // namespace

int main(int argc, char ** argv) {
    bench::shape s;
    std::string dir = "/tmp";
    bool keep       = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            s.n_layer = 4;
            g_rounds  = 1;
        } else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            dir  = argv[++i];
            keep = true;
        } else {
            fprintf(stderr, "usage: %s [--quick] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }

    llama_backend_init();
    llama_log_set(bench::quiet_log, nullptr);
    const int nth = (int) std::thread::hardware_concurrency();

    const bench::bandwidth bw = bench::measure_bandwidth((size_t) 1 << 30, nth, g_rounds);
    const double f16_rate     = f16_matmul_gflops(s, nth);
    printf("llama shape: n_embd %" PRId64 ", n_ff %" PRId64 ", %" PRId64 " layers, %" PRId64 " heads, vocabulary %" PRId64
           "; %d threads\n",
           s.n_embd, s.n_ff, s.n_layer, s.n_head, s.n_vocab, nth);
    printf("read bandwidth %.1f GB/s; F16 matrix product %" PRId64 "x%" PRId64 " at n = 512: %.1f GFLOP/s\n\n",
           bw.read_gbs, s.n_embd, s.n_ff, f16_rate);
    printf("%-6s %9s %10s %10s %10s %10s %9s %10s\n", "type", "size MiB", "pp512 t/s", "pp GFLOP/s", "% of F16",
           "tg128 t/s", "bound t/s", "% of bound");

    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        const std::string path = dir + "/bench-llama-" + ggml_type_name(type) + "-" + std::to_string(s.n_layer) + ".gguf";
        struct stat st;
        if (!keep || stat(path.c_str(), &st) != 0) {
            if (!bench::write_model(path, s, type, nth)) {
                fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        const figures f = run_model(path, s, nth);
        if (!keep) {
            remove(path.c_str());
        }
        const double pp_gflops = 2.0 * (double) (f.n_params - s.n_embd * s.n_vocab) * f.pp_tps / 1e9;
        const double bound     = bw.read_gbs * 1e9 / (double) f.weight_bytes_per_token;
        printf("%-6s %9.0f %10.1f %10.1f %9.0f%% %10.2f %9.2f %9.0f%%\n", ggml_type_name(type),
               (double) f.model_bytes / (1 << 20), f.pp_tps, pp_gflops,
               100.0 * pp_gflops / f16_rate, f.tg_tps, bound, 100.0 * f.tg_tps / bound);
        fflush(stdout);
    }
    llama_backend_free();
    return 0;
}
