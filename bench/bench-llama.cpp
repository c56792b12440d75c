// Prompt processing and token generation of a LLaMA-shaped random model of
// about a gigabyte, for F16, Q8_0, Q4_0 and Q4_K_M weights (the last
// quantized from the F16 file by the runtime's quantizer), through the public
// interface on all cores. Generation is set beside the memory-bandwidth
// bound measured in the same run (weight bytes read per token over the read
// bandwidth of a 1 GiB buffer summed by all threads); prompt processing
// beside the rate of one F16 matrix product of a layer's shape at n = 512.
// Every model is loaded first; each round then measures the bandwidth and
// runs every model in turn, and the figures are the medians of the rounds.
//
// Below the table, a generated token's time is broken down: graph
// construction, scheduler reset, split and allocation, input upload, the
// computation (beside the time its weights take to read at the measured
// bandwidth, and the executor's team start and per-node synchronisation
// measured in the same run; "sync" is their sum over the token's team and
// its multi-task nodes, "multi"), output rows, and the rest of the decode
// call. Then the computation by operation: the executor's per-node times
// within the token's one normal computation (the nodes are collected by an
// evaluation callback that asks for the last one only, so the graph still
// runs in one piece), summed by operation.
//
// Last, a thread sweep (1, 2, 4, 8, every core and the count the common
// parameters choose by default), rounds interleaved over the counts and the
// models: tokens per second beside the raw bound (weight bytes per token
// over the read bandwidth at that count) and the protocol bound (the raw
// bound's time plus the executor's floor at that count: a graph of the
// token's node count, with a multi-task node doing no work wherever the
// token has one and a no-op single-task node elsewhere, so that it costs
// the team's start and join and three barriers per multi-task node). Beside
// them the burst bound: the token's weight matrices read one at a time,
// their rows claimed as the products claim them and the threads meeting
// after each (burst-read.h), plus the floor. Reads of a product's size do
// not reach the read bandwidth, so this is the rate the memory system leaves
// the token's products; "burst GB/s" is its read rate.
//
//   bench-llama [--quick] [--keep DIR] [--threads N]
//     --quick: a model of a quarter the layers, fewer rounds and tokens
//     --keep DIR: write (or reuse) the model files in DIR
//     --threads N: run on N threads instead of all cores (one thread gives
//       the steadiest figures of the fixed costs on a busy machine)

#include "llama.h"

#include "llama-context.h"
#include "llama-graph.h"

#include "compute.h"
#include "cpu-count.h"
#include "node-timing.h"
#include "sgemm-rows.h"

#include "bench-model.h"
#include "bench-util.h"
#include "burst-read.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

int g_rounds = 5;
int g_sweep_tokens = 32; // generated tokens per round and thread count

using bench::median;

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
    const double t = bench::best_time(3, [&] { ggml_graph_compute_with_ctx(ctx, gf, nth); });
    ggml_free(ctx);
    return 2.0 * s.n_embd * s.n_ff * n / t / 1e9;
}

// The executor's fixed costs on nth threads: starting and joining the team
// (a graph of one multi-task node of 64 floats), and the synchronisation of
// one more such node (a chain of them), in seconds.
struct executor_costs {
    double team, per_node;
};

executor_costs measure_executor(int nth) {
    const int n_chain = 64;
    struct ggml_init_params params = {(size_t) 16 << 20, nullptr, false};
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * x    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    memset(x->data, 0, ggml_nbytes(x));
    struct ggml_cgraph * one   = ggml_new_graph(ctx);
    struct ggml_cgraph * chain = ggml_new_graph(ctx);
    ggml_build_forward_expand(one, ggml_add(ctx, x, x));
    struct ggml_tensor * y = x;
    for (int i = 0; i < n_chain; ++i) {
        y = ggml_add(ctx, y, x);
    }
    ggml_build_forward_expand(chain, y);
    ggml_cplan p1 = ggml_graph_plan(one, nth);
    ggml_cplan pc = ggml_graph_plan(chain, nth);
    std::vector<double> t1, tc;
    for (int r = 0; r < 21; ++r) {
        double t0 = bench::now_s();
        ggml_graph_compute(one, &p1);
        t1.push_back(bench::now_s() - t0);
        t0 = bench::now_s();
        ggml_graph_compute(chain, &pc);
        tc.push_back(bench::now_s() - t0);
    }
    ggml_free(ctx);
    const double team = median(t1);
    return {team, std::max(0.0, (median(tc) - team) / (n_chain - 1))};
}

// Microseconds of the token's nodes by operation, from the executor's
// per-node times, summed over the tokens profiled.
struct op_profile {
    std::vector<struct ggml_tensor *> pending; // nodes of the graph being computed
    std::map<std::string, double> us;
    std::map<std::string, int64_t> nodes;
    int64_t tokens = 0;
};

// The evaluation callback: asks to see only the graph's last node, so that
// the graph is computed in one piece, and then charges every node of it.
bool profile_node(struct ggml_tensor * t, bool ask, void * data) {
    op_profile & p = *(op_profile *) data;
    if (ask) {
        p.pending.push_back(t);
        return strcmp(t->name, "result_output") == 0;
    }
    for (const struct ggml_tensor * n : p.pending) {
        p.us[ggml_op_desc(n)] += (double) n->perf_time_us;
        p.nodes[ggml_op_desc(n)] += 1;
    }
    p.pending.clear();
    p.tokens += 1;
    return true;
}

struct model_run {
    ggml_type type;
    std::string name;
    llama_model * model  = nullptr;
    llama_context * ctx  = nullptr;
    uint64_t model_bytes = 0;
    uint64_t weight_bytes_per_token = 0;
    uint64_t n_params   = 0;
    int n_nodes         = 0; // of a generated token's graph
    int n_mul_mat       = 0;
    int n_multi         = 0; // nodes that run on more than one thread
    std::vector<double> pp_s, tg_s;
    llama_decode_profile tg_profile; // summed over the generation rounds
    int64_t tg_tokens = 0;
    int64_t tg_wall_us = 0;
    op_profile ops;
    int64_t ops_compute_us = 0; // the decode profile's computation over the profiled tokens
    // per swept thread count: whether each node of the token's graph runs
    // on more than one thread, the executor's floor graph of that pattern,
    // and the medians' samples
    std::vector<std::vector<bool>> multi_by_count;
    std::vector<struct ggml_context *> floor_ctx;
    std::vector<struct ggml_cgraph *> floor_gf;
    std::vector<std::vector<double>> sweep_tg_s, sweep_floor_s, sweep_burst_s;
    // the token's weight matrices in the order its products read them
    std::vector<bench::weight_rows> token_weights;
};

int n_gen = 128; // generated tokens per round of the first table

void load(model_run & m, const std::string & path, int nth) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void *) { return true; };
    m.model               = llama_load_model_from_file(path.c_str(), mp);
    if (m.model == nullptr) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx           = 1024;
    cp.n_batch         = 512;
    cp.n_ubatch        = 512;
    cp.n_threads       = (uint32_t) nth;
    cp.n_threads_batch = (uint32_t) nth;
    m.ctx              = llama_new_context_with_model(m.model, cp);
    if (m.ctx == nullptr) {
        fprintf(stderr, "cannot create a context for %s\n", path.c_str());
        exit(1);
    }
    m.model_bytes = llama_model_size(m.model);
    m.n_params    = llama_model_n_params(m.model);
    // every weight is read once per token but the embedding rows
    const struct ggml_tensor * embd = llama_get_model_tensor(m.model, "token_embd.weight");
    m.weight_bytes_per_token       = m.model_bytes - ggml_nbytes(embd);
}

void decode_or_exit(llama_context * ctx, llama_batch batch) {
    if (llama_decode(ctx, batch) != 0) {
        fprintf(stderr, "decode failed\n");
        exit(1);
    }
    llama_synchronize(ctx);
}

// Seconds for n generated tokens from an empty cache.
double generate(model_run & m, const std::vector<llama_token> & tokens, int n) {
    llama_kv_cache_clear(m.ctx);
    const double t0 = bench::now_s();
    for (int i = 0; i < n; ++i) {
        decode_or_exit(m.ctx, llama_batch_get_one(const_cast<llama_token *>(&tokens[i]), 1, i, 0));
    }
    return bench::now_s() - t0;
}

void run_round(model_run & m, const std::vector<llama_token> & tokens) {
    llama_context * ctx = m.ctx;
    llama_kv_cache_clear(ctx);
    double t0 = bench::now_s();
    decode_or_exit(ctx, llama_batch_get_one(const_cast<llama_token *>(tokens.data()), 512, 0, 0));
    m.pp_s.push_back(bench::now_s() - t0);

    const llama_decode_profile before = ctx->decode_profile;
    const double t                    = generate(m, tokens, n_gen);
    m.tg_s.push_back(t);
    const llama_decode_profile & after = ctx->decode_profile;
    llama_decode_profile & sum = m.tg_profile;
    sum.n_ubatch += after.n_ubatch - before.n_ubatch;
    sum.t_build_us += after.t_build_us - before.t_build_us;
    sum.t_alloc_us += after.t_alloc_us - before.t_alloc_us;
    sum.t_inputs_us += after.t_inputs_us - before.t_inputs_us;
    sum.t_compute_us += after.t_compute_us - before.t_compute_us;
    sum.t_output_us += after.t_output_us - before.t_output_us;
    m.tg_tokens += n_gen;
    m.tg_wall_us += (int64_t) (t * 1e6);
}

// The nodes of a generated token's graph (attending to the cache's first
// 32 cells), how many are products, and how many meet at the executor's
// barriers on nth threads.
void count_nodes(model_run & m, int nth, const std::vector<int> & counts) {
    llama_context & lctx = *m.ctx;
    llama_token tok      = 1;
    ggml_backend_sched_reset(lctx.sched);
    const uint32_t n_kv = lctx.kv_self.n;
    lctx.kv_self.n      = 32;
    struct ggml_cgraph * gf = LLAMA_NS::llama_build_graph_for_batch(lctx, llama_batch_get_one(&tok, 1, 0, 0), false);
    lctx.kv_self.n = n_kv;
    if (gf == nullptr) {
        return;
    }
    m.n_nodes = gf->n_nodes;
    for (int i = 0; i < gf->n_nodes; ++i) {
        const struct ggml_tensor * node = gf->nodes[i];
        m.n_mul_mat += node->op == GGML_OP_MUL_MAT;
        m.n_multi += GGML_NS::ggml_get_n_tasks(node, nth, nth) > 1;
        const struct ggml_tensor * w = node->src[0];
        if (node->op == GGML_OP_MUL_MAT && llama_get_model_tensor(m.model, w->name) == w) {
            m.token_weights.push_back({(const uint8_t *) w->data, ggml_nrows(w), w->nb[1],
                                       ggml_row_size(w->type, w->ne[0]),
                                       GGML_NS::llamafile_sgemm_row_group(w->type)});
        }
    }
    for (int c : counts) {
        std::vector<bool> multi;
        for (int i = 0; i < gf->n_nodes; ++i) {
            multi.push_back(GGML_NS::ggml_get_n_tasks(gf->nodes[i], c, c) > 1);
        }
        m.multi_by_count.push_back(multi);
    }
    ggml_backend_sched_reset(lctx.sched);
}

// The executor's floor for a token's node pattern: a chain of one-float
// additions (multi-task, one thread adds the float) where the token has a
// multi-task node and views (single-task, no kernel) elsewhere.
struct ggml_cgraph * floor_graph(struct ggml_context ** ctx_out, const std::vector<bool> & multi) {
    struct ggml_init_params params = {ggml_graph_overhead_custom(multi.size() + 2, false) +
                                          (multi.size() + 2) * (ggml_tensor_overhead() + 64),
                                      nullptr, false};
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * x    = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ((float *) x->data)[0]    = 0.0f;
    struct ggml_tensor * y    = x;
    for (bool mt : multi) {
        y = mt ? ggml_add(ctx, y, x) : ggml_view_1d(ctx, y, 1, 0);
    }
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx, multi.size() + 2, false);
    ggml_build_forward_expand(gf, y);
    if ((size_t) gf->n_nodes != multi.size()) {
        fprintf(stderr, "the floor graph has %d nodes, the token's %zu\n", gf->n_nodes, multi.size());
        exit(1);
    }
    *ctx_out = ctx;
    return gf;
}

// Seconds of one floor computation on nth threads, median of a few.
double floor_time(struct ggml_cgraph * gf, int nth) {
    ggml_cplan plan = ggml_graph_plan(gf, nth);
    std::vector<double> t;
    for (int r = 0; r < 11; ++r) {
        const double t0 = bench::now_s();
        ggml_graph_compute(gf, &plan);
        t.push_back(bench::now_s() - t0);
    }
    return median(t);
}

// Seconds of the token's weights read in bursts on nth threads (burst-read.h),
// less the time of its barriers alone (the floor has the executor's own).
double burst_time(const model_run & m, int nth) {
    const double barriers = bench::burst_read_s(m.token_weights, nth, true);
    return std::max(0.0, bench::burst_read_s(m.token_weights, nth) - barriers);
}

// A sweep round's tokens with the executor's node timing on and the
// profiling callback in place.
void profile_ops(model_run & m, const std::vector<llama_token> & tokens) {
    llama_context & lctx = *m.ctx;
    lctx.cparams.cb_eval           = profile_node;
    lctx.cparams.cb_eval_user_data = &m.ops;
    const int64_t before           = lctx.decode_profile.t_compute_us;
    GGML_NS::ggml_graph_set_node_timing(true);
    generate(m, tokens, g_sweep_tokens);
    GGML_NS::ggml_graph_set_node_timing(false);
    m.ops_compute_us += lctx.decode_profile.t_compute_us - before;
    lctx.cparams.cb_eval           = nullptr;
    lctx.cparams.cb_eval_user_data = nullptr;
}

void print_ops(const std::vector<model_run> & runs, int nth) {
    printf("\n# a generated token's computation by operation on %d threads: microseconds per token, summed over the\n"
           "# nodes (the executor's time per node within the token's one computation), and their share of the sum\n",
           nth);
    std::vector<std::pair<double, std::string>> order;
    for (const auto & o : runs[0].ops.us) {
        order.push_back({-o.second, o.first});
    }
    std::sort(order.begin(), order.end());
    printf("%-14s %6s", "operation", "nodes");
    for (const model_run & m : runs) {
        printf(" %15s", m.name.c_str());
    }
    printf("\n");
    auto per_token = [](const model_run & m, double us) { return m.ops.tokens > 0 ? us / (double) m.ops.tokens : 0.0; };
    std::vector<double> sums;
    for (const model_run & m : runs) {
        double sum = 0.0;
        for (const auto & o : m.ops.us) {
            sum += o.second;
        }
        sums.push_back(per_token(m, sum));
    }
    for (const auto & o : order) {
        const model_run & first = runs[0];
        const auto nodes_it = first.ops.nodes.find(o.second);
        printf("%-14s %6.0f", o.second.c_str(),
               first.ops.tokens > 0 ? (double) nodes_it->second / (double) first.ops.tokens : 0.0);
        for (size_t i = 0; i < runs.size(); ++i) {
            const auto it  = runs[i].ops.us.find(o.second);
            const double v = it == runs[i].ops.us.end() ? 0.0 : per_token(runs[i], it->second);
            printf(" %8.0f (%3.0f%%)", v, sums[i] > 0 ? 100.0 * v / sums[i] : 0.0);
        }
        printf("\n");
    }
    printf("%-14s %6s", "nodes' sum", "");
    for (double v : sums) {
        printf(" %15.0f", v);
    }
    printf("\n%-14s %6s", "computation", "");
    for (const model_run & m : runs) {
        printf(" %15.0f", per_token(m, (double) m.ops_compute_us));
    }
    printf("\n(computation: the decode call's graph computation, the team's start and join and the scheduler's part\n"
           "included)\n");
}

uint64_t burst_bytes(const model_run & m) {
    uint64_t b = 0;
    for (const bench::weight_rows & w : m.token_weights) {
        b += (uint64_t) w.rows * w.row_bytes;
    }
    return b;
}

void print_sweep(const std::vector<model_run> & runs, const std::vector<int> & counts,
                 const std::vector<std::vector<double>> & bw, int n_default) {
    printf("\n# thread sweep: medians of %d interleaved rounds of %d generated tokens per count and type; the common\n"
           "# parameters' default count is %d; multi: the token's multi-task nodes at the count; burst: the\n"
           "# token's weights read one matrix at a time, claimed as the products do (its bound: that time plus the\n"
           "# floor)\n",
           g_rounds, g_sweep_tokens, n_default);
    printf("%-7s %7s %6s %8s %9s %9s %9s %10s %7s %7s %9s %7s\n", "type", "threads", "multi", "tg t/s", "read GB/s",
           "raw t/s", "floor us", "proto t/s", "% raw", "% proto", "burst GB/s", "% burst");
    for (const model_run & m : runs) {
        size_t best = 0, dflt = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
            const double tps     = g_sweep_tokens / median(m.sweep_tg_s[i]);
            const double read    = median(bw[i]);
            const double raw_s   = (double) m.weight_bytes_per_token / (read * 1e9);
            const double floor_s = median(m.sweep_floor_s[i]);
            const double burst_s = median(m.sweep_burst_s[i]);
            const long multi     = std::count(m.multi_by_count[i].begin(), m.multi_by_count[i].end(), true);
            printf("%-7s %7d %6ld %8.2f %9.1f %9.2f %9.0f %10.2f %6.0f%% %6.0f%% %10.1f %6.0f%%\n", m.name.c_str(),
                   counts[i], multi, tps, read, 1.0 / raw_s, 1e6 * floor_s, 1.0 / (raw_s + floor_s), 100.0 * tps * raw_s,
                   100.0 * tps * (raw_s + floor_s), burst_s > 0 ? (double) burst_bytes(m) / burst_s / 1e9 : 0.0,
                   100.0 * tps * (burst_s + floor_s));
            if (median(m.sweep_tg_s[i]) < median(m.sweep_tg_s[best])) {
                best = i;
            }
            if (counts[i] == n_default) {
                dflt = i;
            }
        }
        const double ratio = median(m.sweep_tg_s[best]) / median(m.sweep_tg_s[dflt]);
        printf("%-7s fastest on %d threads; the default %d %s (%.0f%% of the fastest)\n", m.name.c_str(),
               counts[best], n_default, best == dflt ? "is the fastest" : "is not", 100.0 * ratio);
    }
}

} // namespace

int main(int argc, char ** argv) {
    bench::shape s;
    std::string dir = "/tmp";
    bool keep       = false;
    int nth         = (int) std::thread::hardware_concurrency();
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            s.n_layer      = 4;
            g_rounds       = 3;
            g_sweep_tokens = 16;
            n_gen          = 32;
        } else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            dir  = argv[++i];
            keep = true;
        } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            nth = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--quick] [--keep DIR] [--threads N]\n", argv[0]);
            return 2;
        }
    }

    llama_backend_init();
    llama_log_set(bench::quiet_log, nullptr);

    // the F16 file first: the Q4_K_M one is quantized from it
    const struct {
        ggml_type type;
        const char * name;
        llama_ftype ftype;
    } kinds[] = {
        {GGML_TYPE_F16, "f16", LLAMA_FTYPE_MOSTLY_F16},
        {GGML_TYPE_Q8_0, "q8_0", LLAMA_FTYPE_MOSTLY_Q8_0},
        {GGML_TYPE_Q4_0, "q4_0", LLAMA_FTYPE_MOSTLY_Q4_0},
        {GGML_TYPE_Q4_K, "q4_k_m", LLAMA_FTYPE_MOSTLY_Q4_K_M},
    };
    std::vector<model_run> runs;
    std::vector<std::string> paths;
    const std::string f16_path = dir + "/bench-llama-f16-" + std::to_string(s.n_layer) + ".gguf";
    for (const auto & k : kinds) {
        const std::string path = dir + "/bench-llama-" + k.name + "-" + std::to_string(s.n_layer) + ".gguf";
        struct stat st;
        if (!keep || stat(path.c_str(), &st) != 0) {
            bool ok = false;
            if (k.type == GGML_TYPE_Q4_K) {
                llama_model_quantize_params qp = llama_model_quantize_default_params();
                qp.nthread = nth;
                qp.ftype   = k.ftype;
                ok         = llama_model_quantize(f16_path.c_str(), path.c_str(), &qp) == 0;
            } else {
                ok = bench::write_model(path, s, k.type, nth);
            }
            if (!ok) {
                fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        model_run m;
        m.type = k.type;
        m.name = k.name;
        runs.push_back(m);
        paths.push_back(path);
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        if (!bench::cache_afresh(paths[i])) {
            fprintf(stderr, "cannot read %s\n", paths[i].c_str());
            return 1;
        }
        load(runs[i], paths[i], nth);
    }
    if (!keep) {
        for (const std::string & p : paths) {
            remove(p.c_str());
        }
    }

    std::vector<llama_token> tokens(512);
    for (size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = (llama_token) ((i * 7919 + 17) % s.n_vocab);
    }
    // warm-up: the mapped weights come into memory, the buffers grow
    for (model_run & m : runs) {
        run_round(m, tokens);
        m.pp_s.clear();
        m.tg_s.clear();
        m.tg_profile = llama_decode_profile();
        m.tg_tokens  = 0;
        m.tg_wall_us = 0;
    }

    std::vector<double> bw_read, team_s, node_s;
    for (int r = 0; r < g_rounds; ++r) {
        bw_read.push_back(bench::measure_bandwidth((size_t) 1 << 30, nth, 1).read_gbs);
        const executor_costs ec = measure_executor(nth);
        team_s.push_back(ec.team);
        node_s.push_back(ec.per_node);
        for (model_run & m : runs) {
            run_round(m, tokens);
        }
    }
    const int n_default         = LLAMA_NS::get_math_cpu_count();
    const std::vector<int> counts = bench::sweep_counts((int) std::thread::hardware_concurrency(), n_default);
    for (model_run & m : runs) {
        count_nodes(m, nth, counts);
    }
    const double read_gbs = median(bw_read);
    const double f16_rate = f16_matmul_gflops(s, nth);

    printf("llama shape: n_embd %" PRId64 ", n_ff %" PRId64 ", %" PRId64 " layers, %" PRId64 " heads, vocabulary %" PRId64
           "; %d threads; medians of %d interleaved rounds; load average %s\n",
           s.n_embd, s.n_ff, s.n_layer, s.n_head, s.n_vocab, nth, g_rounds, bench::load_average().c_str());
    printf("read bandwidth %.1f GB/s; F16 matrix product %" PRId64 "x%" PRId64 " at n = 512: %.1f GFLOP/s\n\n",
           read_gbs, s.n_embd, s.n_ff, f16_rate);
    const std::string tg_head = "tg" + std::to_string(n_gen) + " t/s";
    printf("%-7s %9s %10s %10s %10s %10s %9s %10s\n", "type", "size MiB", "pp512 t/s", "pp GFLOP/s", "% of F16",
           tg_head.c_str(), "bound t/s", "% of bound");
    double f16_pp = 0.0;
    for (const model_run & m : runs) {
        const double pp_tps    = 512 / median(m.pp_s);
        const double tg_tps    = n_gen / median(m.tg_s);
        const double pp_gflops = 2.0 * (double) (m.n_params - s.n_embd * s.n_vocab) * pp_tps / 1e9;
        const double bound     = read_gbs * 1e9 / (double) m.weight_bytes_per_token;
        if (m.type == GGML_TYPE_F16) {
            f16_pp = pp_tps;
        }
        printf("%-7s %9.0f %10.1f %10.1f %9.0f%% %10.2f %9.2f %9.0f%%\n", m.name.c_str(),
               (double) m.model_bytes / (1 << 20), pp_tps, pp_gflops, 100.0 * pp_gflops / f16_rate, tg_tps, bound,
               100.0 * tg_tps / bound);
    }
    printf("(%% of F16: the prompt rate beside the single F16 product; the F16 model's own pp512 is %.1f t/s)\n",
           f16_pp);

    printf("\n# a generated token's time, microseconds (mean over the rounds)\n");
    printf("executor on %d threads: team start and join %.1f us, synchronisation %.2f us per multi-task node\n",
           nth, 1e6 * median(team_s), 1e6 * median(node_s));
    printf("%-7s %7s %6s %6s %8s %8s %8s %8s %9s %9s %8s %8s %8s\n", "type", "nodes", "prods", "multi", "token",
           "build", "alloc", "inputs", "compute", "at bound", "sync", "output", "rest");
    for (const model_run & m : runs) {
        const double n  = (double) m.tg_tokens;
        const llama_decode_profile & p = m.tg_profile;
        const double build = p.t_build_us / n, alloc = p.t_alloc_us / n, inputs = p.t_inputs_us / n;
        const double compute = p.t_compute_us / n, output = p.t_output_us / n;
        const double token = (double) m.tg_wall_us / n;
        const double at_bound = 1e6 * (double) m.weight_bytes_per_token / (read_gbs * 1e9);
        // the executor's share of the computation: team start and join, and
        // the barriers of every multi-task node
        const double sync = 1e6 * (median(team_s) + m.n_multi * median(node_s));
        printf("%-7s %7d %6d %6d %8.0f %8.1f %8.1f %8.1f %9.0f %9.0f %8.0f %8.1f %8.1f\n", m.name.c_str(), m.n_nodes,
               m.n_mul_mat, m.n_multi, token, build, alloc, inputs, compute, at_bound, sync, output,
               token - build - alloc - inputs - compute - output);
    }
    fflush(stdout);

    for (model_run & m : runs) {
        profile_ops(m, tokens);
    }
    print_ops(runs, nth);
    fflush(stdout);

    // the sweep: every count once before the rounds (the work buffers grow)
    for (model_run & m : runs) {
        for (size_t i = 0; i < counts.size(); ++i) {
            struct ggml_context * fctx = nullptr;
            m.floor_gf.push_back(floor_graph(&fctx, m.multi_by_count.at(i)));
            m.floor_ctx.push_back(fctx);
            llama_set_n_threads(m.ctx, (uint32_t) counts[i], (uint32_t) counts[i]);
            generate(m, tokens, 2);
        }
        m.sweep_tg_s.assign(counts.size(), {});
        m.sweep_floor_s.assign(counts.size(), {});
        m.sweep_burst_s.assign(counts.size(), {});
    }
    std::vector<uint8_t> bw_buf((size_t) 1 << 30, 1);
    std::vector<std::vector<double>> sweep_bw(counts.size());
    for (int r = 0; r < g_rounds; ++r) {
        for (size_t i = 0; i < counts.size(); ++i) {
            sweep_bw[i].push_back(bench::read_gbs(bw_buf.data(), bw_buf.size(), counts[i]));
            for (model_run & m : runs) {
                m.sweep_floor_s[i].push_back(floor_time(m.floor_gf[i], counts[i]));
                m.sweep_burst_s[i].push_back(burst_time(m, counts[i]));
                llama_set_n_threads(m.ctx, (uint32_t) counts[i], (uint32_t) counts[i]);
                m.sweep_tg_s[i].push_back(generate(m, tokens, g_sweep_tokens));
            }
        }
    }
    print_sweep(runs, counts, sweep_bw, n_default);
    fflush(stdout);

    for (model_run & m : runs) {
        for (struct ggml_context * fctx : m.floor_ctx) {
            ggml_free(fctx);
        }
        llama_free(m.ctx);
        llama_free_model(m.model);
    }
    llama_backend_free();
    return 0;
}
