// Generation speed of the third-generation runtime on "ggjt" v3 files of
// about 0.5 GiB (Q4_0) and 1 GiB (Q8_0), beside the same weights as GGUF
// through the current runtime and the memory-bandwidth bound measured in the
// same run: a generated token reads every weight but the embedding once.
// Both runtimes keep their model loaded while the thread count is swept
// (1, 2, 4, 8, every core and the common parameters' default), rounds
// interleaved over the counts and the runtimes (each in turn first; on one
// thread both on the same core), the read bandwidth taken at each count in
// each round; figures are medians of the rounds. Below each type's rows,
// the ratio on one thread and at each runtime's fastest count. Both files
// are cached afresh before they are loaded (bench-model.h).
//
//   bench-llama-v3 [--quick] [--keep DIR]
//     --quick: a quarter of the layers, fewer rounds and tokens
//
// The GGUF files come from bench-model.h; the "ggjt" v3 files carry the
// same tensor bytes (both generations share the Q4_0 and Q8_0 blocks)
// under the older names.

#include "llama.h"
#include "llama-v3.h"

#include "bench-model.h"
#include "bench-util.h"
#include "cpu-count.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int g_rounds = 5;
int g_n_gen  = 32; // generated tokens per round, runtime and thread count

std::string old_name(const std::string & name) {
    static const std::pair<const char *, const char *> map[] = {
        { "token_embd.weight", "tok_embeddings.weight" }, { "output_norm.weight", "norm.weight" },
        { "output.weight", "output.weight" },             { "attn_norm.weight", "attention_norm.weight" },
        { "attn_q.weight", "attention.wq.weight" },       { "attn_k.weight", "attention.wk.weight" },
        { "attn_v.weight", "attention.wv.weight" },       { "attn_output.weight", "attention.wo.weight" },
        { "ffn_norm.weight", "ffn_norm.weight" },         { "ffn_gate.weight", "feed_forward.w1.weight" },
        { "ffn_down.weight", "feed_forward.w2.weight" },  { "ffn_up.weight", "feed_forward.w3.weight" },
    };
    std::string prefix, rest = name;
    if (name.rfind("blk.", 0) == 0) {
        const size_t dot = name.find('.', 4);
        prefix = "layers." + name.substr(4, dot - 4) + ".";
        rest   = name.substr(dot + 1);
    }
    for (const auto & m : map) {
        if (rest == m.first) {
            return prefix + m.second;
        }
    }
    return std::string();
}

void put_u32(FILE * f, uint32_t v) { fwrite(&v, 4, 1, f); }

// The GGUF file's tensors as a "ggjt" v3 container.
bool write_ggjt3(const std::string & gguf_path, const std::string & out, const bench::shape & s, uint32_t ftype) {
    struct ggml_context * data = nullptr;
    struct gguf_init_params gp = { false, &data };
    struct gguf_context * gguf = gguf_init_from_file(gguf_path.c_str(), gp);
    if (gguf == nullptr) {
        return false;
    }
    FILE * f = fopen(out.c_str(), "wb");
    if (f == nullptr) {
        gguf_free(gguf);
        ggml_free(data);
        return false;
    }
    put_u32(f, 0x67676a74u);
    put_u32(f, 3);
    const uint32_t n_mult = 256;
    const uint32_t hp[7] = { (uint32_t) s.n_vocab, (uint32_t) s.n_embd, n_mult, (uint32_t) s.n_head,
                             (uint32_t) s.n_layer, (uint32_t) (s.n_embd / s.n_head), ftype };
    fwrite(hp, 4, 7, f);
    for (int64_t i = 0; i < s.n_vocab; ++i) {
        const std::string t = "t" + std::to_string(i);
        const float score = 0.0f;
        put_u32(f, (uint32_t) t.size());
        fwrite(t.data(), 1, t.size(), f);
        fwrite(&score, 4, 1, f);
    }
    bool ok = true;
    for (int i = 0; i < gguf_get_n_tensors(gguf) && ok; ++i) {
        const struct ggml_tensor * t = ggml_get_tensor(data, gguf_get_tensor_name(gguf, i));
        const std::string name = old_name(t->name);
        const uint32_t n_dims = t->ne[1] == 1 ? 1 : 2;
        put_u32(f, n_dims);
        put_u32(f, (uint32_t) name.size());
        // both generations number F32, Q4_0 and Q8_0 alike
        put_u32(f, (uint32_t) t->type);
        for (uint32_t d = 0; d < n_dims; ++d) {
            put_u32(f, (uint32_t) t->ne[d]);
        }
        fwrite(name.data(), 1, name.size(), f);
        static const char zeros[32] = {};
        fwrite(zeros, 1, (size_t) (-ftell(f) & 31), f);
        ok = fwrite(t->data, 1, ggml_nbytes(t), f) == ggml_nbytes(t);
    }
    ok = fclose(f) == 0 && ok;
    gguf_free(gguf);
    ggml_free(data);
    return ok;
}

// Both runtimes on one pair of files, loaded once; the seconds of every
// round per thread count.
struct pair_run {
    llama_model * model = nullptr;
    llama_context * ctx = nullptr;
    llama_v3_context * v3 = nullptr;
    uint64_t weight_bytes = 0; // read per token: every weight but the embedding
    std::vector<std::vector<double>> cur_s, v3_s;
};

void open_pair(pair_run & p, const std::string & gguf, const std::string & ggjt, size_t n_counts) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void *) { return true; };
    p.model               = llama_load_model_from_file(gguf.c_str(), mp);
    if (p.model == nullptr) {
        fprintf(stderr, "cannot load %s\n", gguf.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = 512;
    p.ctx    = llama_new_context_with_model(p.model, cp);
    p.weight_bytes = llama_model_size(p.model) - ggml_nbytes(llama_get_model_tensor(p.model, "token_embd.weight"));
    llama_v3_context_params vp = llama_v3_context_default_params();
    vp.n_ctx = 512;
    vp.seed  = 1;
    p.v3     = llama_v3_init_from_file(ggjt.c_str(), vp);
    if (p.ctx == nullptr || p.v3 == nullptr) {
        fprintf(stderr, "cannot open %s or %s\n", gguf.c_str(), ggjt.c_str());
        exit(1);
    }
    p.cur_s.assign(n_counts, {});
    p.v3_s.assign(n_counts, {});
}

// Seconds of n generated tokens from an empty cache through the current
// runtime on nth threads.
double current_tg(pair_run & p, int nth, int n) {
    llama_set_n_threads(p.ctx, (uint32_t) nth, (uint32_t) nth);
    llama_kv_cache_clear(p.ctx);
    const double t0 = bench::now_s();
    for (int i = 0; i < n; ++i) {
        llama_token tok = 1 + i;
        if (llama_decode(p.ctx, llama_batch_get_one(&tok, 1, i, 0)) != 0) {
            fprintf(stderr, "decode failed\n");
            exit(1);
        }
    }
    return bench::now_s() - t0;
}

// The same through the third-generation runtime (past tokens overwritten).
double v3_tg(pair_run & p, int nth, int n) {
    const double t0 = bench::now_s();
    for (int i = 0; i < n; ++i) {
        const llama_v3_token tok = 1 + i;
        if (llama_v3_eval(p.v3, &tok, 1, i, nth) != 0) {
            fprintf(stderr, "eval failed\n");
            exit(1);
        }
    }
    return bench::now_s() - t0;
}

void close_pair(pair_run & p) {
    llama_free(p.ctx);
    llama_free_model(p.model);
    llama_v3_free(p.v3);
}

void quiet_v3(llama_v3_log_level level, const char * text, void *) {
    if (level == LLAMA_V3_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

} // namespace

int main(int argc, char ** argv) {
    std::string dir;
    bench::shape s;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            s.n_layer = 4;
            g_rounds  = 3;
            g_n_gen   = 16;
        } else if (strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--quick] [--keep DIR]\n", argv[0]);
            return 2;
        }
    }
    const bool keep = !dir.empty();
    if (!keep) {
        char tmpl[] = "/tmp/bench-llama-v3-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    const int n_cores = std::max(1, (int) std::thread::hardware_concurrency());
    const int n_default = LLAMA_NS::get_math_cpu_count();
    const std::vector<int> counts = bench::sweep_counts(n_cores, n_default);
    llama_log_set(bench::quiet_log, nullptr);
    llama_v3_log_set(quiet_v3, nullptr);
    llama_backend_init();
    llama_v3_backend_init(false);

    printf("llama shape: n_embd %lld, n_ff %lld, %lld layers, %lld heads, vocabulary %lld; medians of %d interleaved\n"
           "rounds of %d generated tokens per runtime and thread count; load %s\n\n",
           (long long) s.n_embd, (long long) s.n_ff, (long long) s.n_layer, (long long) s.n_head,
           (long long) s.n_vocab, g_rounds, g_n_gen, bench::load_average().c_str());
    printf("%-6s %10s %8s %10s %12s %14s %12s %8s\n", "type", "file MiB", "threads", "read GB/s", "bound t/s",
           "current t/s", "v3 t/s", "v3/cur");
    const struct {
        ggml_type   type;
        const char * name;
        uint32_t    ftype;
    } types[] = { { GGML_TYPE_Q4_0, "q4_0", 2 }, { GGML_TYPE_Q8_0, "q8_0", 7 } };
    std::vector<uint8_t> bw_buf((size_t) 1 << 30, 1);
    for (const auto & t : types) {
        const std::string gguf = dir + "/" + t.name + ".gguf", ggjt = dir + "/" + t.name + ".ggjt3.bin";
        struct stat st;
        if (stat(gguf.c_str(), &st) != 0 && !bench::write_model(gguf, s, t.type, n_cores)) {
            fprintf(stderr, "cannot write %s\n", gguf.c_str());
            return 1;
        }
        if (stat(ggjt.c_str(), &st) != 0 && !write_ggjt3(gguf, ggjt, s, t.ftype)) {
            fprintf(stderr, "cannot write %s\n", ggjt.c_str());
            return 1;
        }
        stat(ggjt.c_str(), &st);
        if (!bench::cache_afresh(gguf) || !bench::cache_afresh(ggjt)) {
            fprintf(stderr, "cannot read %s or %s\n", gguf.c_str(), ggjt.c_str());
            return 1;
        }
        pair_run p;
        open_pair(p, gguf, ggjt, counts.size());
        // warm-up: the mapped weights come in, the buffers grow
        for (int c : counts) {
            current_tg(p, c, 2);
            v3_tg(p, c, 2);
        }
        std::vector<std::vector<double>> bw(counts.size());
        for (int r = 0; r < g_rounds; ++r) {
            for (size_t i = 0; i < counts.size(); ++i) {
                bw[i].push_back(bench::read_gbs(bw_buf.data(), bw_buf.size(), counts[i]));
                // one thread: both runtimes on the same core, which goes
                // first alternating by round
                const bench::one_core core(counts[i] == 1);
                bench::in_turn(
                    r, [&] { p.cur_s[i].push_back(current_tg(p, counts[i], g_n_gen)); },
                    [&] { p.v3_s[i].push_back(v3_tg(p, counts[i], g_n_gen)); });
            }
        }
        size_t best_cur = 0, best_v3 = 0;
        for (size_t i = 0; i < counts.size(); ++i) {
            const double cur = g_n_gen / bench::median(p.cur_s[i]), v3 = g_n_gen / bench::median(p.v3_s[i]);
            const double read = bench::median(bw[i]);
            printf("%-6s %10.0f %8d %10.1f %12.2f %14.2f %12.2f %7.0f%%\n", t.name, st.st_size / 1048576.0,
                   counts[i], read, read * 1e9 / (double) p.weight_bytes, cur, v3, 100.0 * v3 / cur);
            if (bench::median(p.cur_s[i]) < bench::median(p.cur_s[best_cur])) best_cur = i;
            if (bench::median(p.v3_s[i]) < bench::median(p.v3_s[best_v3])) best_v3 = i;
        }
        const double cur1 = bench::median(p.cur_s[0]), v31 = bench::median(p.v3_s[0]);
        const double curb = bench::median(p.cur_s[best_cur]), v3b = bench::median(p.v3_s[best_v3]);
        printf("%-6s v3/cur on %d thread: %.0f%%; at the best counts (current %d, v3 %d threads): %.2f against %.2f t/s, "
               "%.0f%%\n", t.name, counts[0], 100.0 * cur1 / v31, counts[best_cur], counts[best_v3], g_n_gen / v3b,
               g_n_gen / curb, 100.0 * curb / v3b);
        close_pair(p);
        if (!keep) {
            unlink(gguf.c_str());
            unlink(ggjt.c_str());
        }
    }
    if (!keep) {
        rmdir(dir.c_str());
    }
    printf("\n(bound: read bandwidth at the count over the bytes of every weight but the embedding; v3/cur: the v3 rate\n"
           "over the current one)\n");
    return 0;
}
