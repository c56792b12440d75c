// Generation speed of the third-generation runtime on "ggjt" v3 files of
// about 0.5 GiB (Q4_0) and 1 GiB (Q8_0), beside the same weights as GGUF
// through the current runtime and the memory-bandwidth bound measured in the
// same run: a generated token reads every weight but the embedding once.
//
//   bench-llama-v3 [--quick] [--keep DIR]
//
// The GGUF files come from bench-model.h; the "ggjt" v3 files carry the
// same tensor bytes (both generations share the Q4_0 and Q8_0 blocks)
// under the older names.

#include "llama.h"
#include "llama-v3.h"

#include "bench-model.h"
#include "bench-util.h"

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

int g_rounds = 3;
const int n_gen = 64;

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Tokens per second of n_gen generated tokens (median of the rounds).
double current_tg(const std::string & path, int nth, uint64_t * weight_bytes) {
    llama_model_params mp = llama_model_default_params();
    mp.progress_callback  = [](float, void *) { return true; };
    llama_model * model   = llama_load_model_from_file(path.c_str(), mp);
    if (model == nullptr) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx     = 512;
    cp.n_threads = (uint32_t) nth;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    *weight_bytes = llama_model_size(model) - ggml_nbytes(llama_get_model_tensor(model, "token_embd.weight"));
    std::vector<double> t;
    for (int r = 0; r < g_rounds; ++r) {
        llama_kv_cache_clear(ctx);
        const double t0 = bench::now_s();
        for (int i = 0; i < n_gen; ++i) {
            llama_token tok = 1 + i;
            if (llama_decode(ctx, llama_batch_get_one(&tok, 1, i, 0)) != 0) {
                fprintf(stderr, "decode failed\n");
                exit(1);
            }
        }
        t.push_back(n_gen / (bench::now_s() - t0));
    }
    llama_free(ctx);
    llama_free_model(model);
    return median(t);
}

double v3_tg(const std::string & path, int nth) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx = 512;
    p.seed  = 1;
    llama_v3_context * ctx = llama_v3_init_from_file(path.c_str(), p);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot load %s\n", path.c_str());
        exit(1);
    }
    std::vector<double> t;
    for (int r = 0; r < g_rounds; ++r) {
        const double t0 = bench::now_s();
        for (int i = 0; i < n_gen; ++i) {
            const llama_v3_token tok = 1 + i;
            if (llama_v3_eval(ctx, &tok, 1, i, nth) != 0) {
                fprintf(stderr, "eval failed\n");
                exit(1);
            }
        }
        t.push_back(n_gen / (bench::now_s() - t0));
    }
    llama_v3_free(ctx);
    return median(t);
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
            g_rounds  = 1;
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
    const int nth = std::max(1, (int) std::thread::hardware_concurrency() / 2);
    llama_log_set(bench::quiet_log, nullptr);
    llama_v3_log_set(quiet_v3, nullptr);
    llama_backend_init();
    llama_v3_backend_init(false);

    const bench::bandwidth bw = bench::measure_bandwidth((size_t) 1 << 30, nth, 3);
    printf("llama shape: n_embd %lld, n_ff %lld, %lld layers, %lld heads, vocabulary %lld; %d threads; load %s\n",
           (long long) s.n_embd, (long long) s.n_ff, (long long) s.n_layer, (long long) s.n_head,
           (long long) s.n_vocab, nth, bench::load_average().c_str());
    printf("read bandwidth %.1f GB/s\n\n", bw.read_gbs);
    printf("%-6s %10s %12s %14s %12s %8s\n", "type", "file MiB", "bound t/s", "current t/s", "v3 t/s", "v3/cur");
    const struct {
        ggml_type   type;
        const char * name;
        uint32_t    ftype;
    } types[] = { { GGML_TYPE_Q4_0, "q4_0", 2 }, { GGML_TYPE_Q8_0, "q8_0", 7 } };
    for (const auto & t : types) {
        const std::string gguf = dir + "/" + t.name + ".gguf", ggjt = dir + "/" + t.name + ".ggjt3.bin";
        struct stat st;
        if (stat(gguf.c_str(), &st) != 0 && !bench::write_model(gguf, s, t.type, nth)) {
            fprintf(stderr, "cannot write %s\n", gguf.c_str());
            return 1;
        }
        if (stat(ggjt.c_str(), &st) != 0 && !write_ggjt3(gguf, ggjt, s, t.ftype)) {
            fprintf(stderr, "cannot write %s\n", ggjt.c_str());
            return 1;
        }
        stat(ggjt.c_str(), &st);
        uint64_t weight_bytes = 0;
        const double cur = current_tg(gguf, nth, &weight_bytes);
        const double v3  = v3_tg(ggjt, nth);
        printf("%-6s %10.0f %12.1f %14.2f %12.2f %7.0f%%\n", t.name, st.st_size / 1048576.0,
               bw.read_gbs * 1e9 / (double) weight_bytes, cur, v3, 100.0 * v3 / cur);
        if (!keep) {
            unlink(gguf.c_str());
            unlink(ggjt.c_str());
        }
    }
    if (!keep) {
        rmdir(dir.c_str());
    }
    printf("\n(bound: read bandwidth over the bytes of every weight but the embedding; %d generated tokens per round, "
           "median of %d rounds)\n", n_gen, g_rounds);
    return 0;
}
