// The third-generation LLaMA runtime's state blobs and session files with
// its key/value cache on a fake device, v alone or both v and k: what is
// saved is the device's cache (the host copies are poisoned and never read),
// laid out as the CPU lays it out; a restore reaches the device, so that the
// next token's logits are those of the uninterrupted run; a CPU blob goes
// through the device and back unchanged; and a refused blob or file changes
// nothing on the host or the device.

#include "legacy-llama-test-util.h"
#include "llama-v3-model.h"
#include "llama-v3.h"
#include "v3-cuda-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using legacy_llama_test::compare;
using legacy_llama_test::read_floats;

std::string path_of(const std::string & name) { return std::string(LLAMA_V3_MODELS_DIR) + "/" + name; }

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

constexpr size_t k_vocab  = 64;
constexpr int    k_prompt = 6;
const char *     k_model  = "f32.bin";

using bytes = std::vector<uint8_t>;

// A context over the f32 fixture with a half-precision cache of 16
// positions. With the cache on the device its host copies are overwritten
// with NaN bytes: a blob that still read them would carry NaN values.
llama_v3_context * open(int n_gpu_layers) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed         = 1;
    p.n_ctx        = 16;
    p.n_gpu_layers = n_gpu_layers;
    g_log.clear();
    llama_v3_context * ctx = llama_v3_init_from_file(path_of(k_model).c_str(), p);
    EXPECT_NE(ctx, nullptr) << g_log;
    if (ctx != nullptr) {
        for (ggml_v3_tensor * t : { ctx->kv_self.k, ctx->kv_self.v }) {
            if (t->backend != GGML_V3_BACKEND_CPU) {
                memset(t->data, 0xff, ggml_v3_nbytes(t));
            }
        }
    }
    return ctx;
}

const std::vector<int32_t> & tokens() {
    static const std::vector<int32_t> toks = legacy_llama_test::read_ints(path_of("tokens"));
    return toks;
}

void eval_prompt(llama_v3_context * ctx) { ASSERT_EQ(llama_v3_eval(ctx, tokens().data(), k_prompt, 0, 1), 0) << g_log; }

// The logits of the token after the prompt.
std::vector<float> eval_next(llama_v3_context * ctx) {
    EXPECT_EQ(llama_v3_eval(ctx, tokens().data() + k_prompt, 1, k_prompt, 1), 0) << g_log;
    return ctx->logits;
}

bytes blob_of(llama_v3_context * ctx) {
    bytes out(llama_v3_get_state_size(ctx));
    out.resize(llama_v3_copy_state_data(ctx, out.data()));
    EXPECT_FALSE(out.empty()) << g_log;
    return out;
}

bytes read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A blob's parts, read by its byte layout: the random engine's block, the
// logits, and the k and v caches of the filled positions as floats.
struct blob_parts {
    bytes              rng;
    std::vector<float> logits;
    int32_t            n_tokens = 0;
    std::vector<float> k, v;
};

blob_parts parse(const bytes & b) {
    blob_parts out;
    size_t pos  = 0;
    auto   take = [&](void * dst, size_t n) {
        EXPECT_LE(pos + n, b.size());
        if (pos + n <= b.size()) {
            memcpy(dst, b.data() + pos, n);
        }
        pos += n;
    };
    out.rng.resize(8 + 65536);
    take(out.rng.data(), out.rng.size());
    uint64_t cap = 0, size = 0, embd = 0, kv_size = 0;
    take(&cap, 8);
    take(&size, 8);
    out.logits.resize(size);
    take(out.logits.data(), size * 4);
    pos += (cap - size) * 4;
    take(&embd, 8);
    pos += embd * 4;
    take(&kv_size, 8);
    take(&out.n_tokens, 4);
    // the rest is k then v, of equal sizes, in half precision
    const size_t n = pos < b.size() ? (b.size() - pos) / 2 / sizeof(ggml_v3_fp16_t) : 0;
    EXPECT_GT(n, 0u);
    for (std::vector<float> * cache : { &out.k, &out.v }) {
        std::vector<ggml_v3_fp16_t> half(n);
        take(half.data(), n * sizeof(ggml_v3_fp16_t));
        for (ggml_v3_fp16_t h : half) {
            cache->push_back(ggml_v3_fp16_to_fp32(h));
        }
    }
    EXPECT_EQ(pos, b.size());
    return out;
}

// The device bytes and host bytes of the cache tensors the device holds,
// and the positions held.
struct cache_snapshot {
    std::vector<bytes> device, host;
    int                n = 0;
    bool operator==(const cache_snapshot & o) const { return device == o.device && host == o.host && n == o.n; }
};

cache_snapshot snapshot(const llama_v3_context * ctx) {
    cache_snapshot s;
    for (const ggml_v3_tensor * t : { ctx->kv_self.k, ctx->kv_self.v }) {
        if (t->backend != GGML_V3_BACKEND_CPU) {
            s.device.push_back(v3_cuda_test::read_device(v3_cuda_test::device_data(t, 0), ggml_v3_nbytes(t)));
        }
        const uint8_t * h = (const uint8_t *) t->data;
        s.host.emplace_back(h, h + ggml_v3_nbytes(t));
    }
    s.n = ctx->kv_self.n;
    return s;
}

struct placement_case {
    int  n_gpu_layers;
    bool k_on_gpu; // v is on the GPU in both
};

const placement_case k_placements[] = { { 4, false }, { 5, true } };

class V3CudaLlamaSession : public testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("f32.logits")),
                              "the v3 model fixtures (make_v3_models.py, numpy and torch)");
        llama_v3_log_set(capture_log, nullptr);
        v3_cuda_test::start({ v3_cuda_test::fake_device("Fake A", 8, 6, 8, true) });
        // each case runs in a process of its own, and the cases run side
        // by side: a shared folder would let one case read another's file
        char tmpl[] = "/tmp/lantern-v3-cuda-session-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        llama_v3_log_set(nullptr, nullptr);
        testing::internal::CaptureStderr(); // the fake names each buffer it frees
        ggml_cuda_fake::reset({});
        testing::internal::GetCapturedStderr();
    }
    std::string file(const char * name) const { return dir_ + "/" + name + ".bin"; }

    // The placement asked for is the one made.
    static void expect_placed(const llama_v3_context * ctx, const placement_case & pc) {
        EXPECT_NE(ctx->kv_self.v->backend, GGML_V3_BACKEND_CPU);
        EXPECT_EQ(ctx->kv_self.k->backend != GGML_V3_BACKEND_CPU, pc.k_on_gpu);
    }

    std::string dir_;
};

// After a prompt, the blob and the session file of a context with its cache
// on the device hold that cache in the CPU's layout: the same bytes but for
// the rounding of the computation, and no NaN from the poisoned host copies.
TEST_F(V3CudaLlamaSession, SavedStateIsTheDevicesCache) {
    llama_v3_context * cpu = open(0);
    ASSERT_NE(cpu, nullptr);
    eval_prompt(cpu);
    const bytes cpu_blob = blob_of(cpu);
    ASSERT_TRUE(llama_v3_save_session_file(cpu, file("cpu").c_str(), tokens().data(), k_prompt)) << g_log;
    llama_v3_free(cpu);
    const blob_parts want = parse(cpu_blob);
    ASSERT_EQ(want.n_tokens, k_prompt);

    for (const placement_case & pc : k_placements) {
        SCOPED_TRACE(std::to_string(pc.n_gpu_layers) + " GPU layers");
        llama_v3_context * gpu = open(pc.n_gpu_layers);
        ASSERT_NE(gpu, nullptr);
        expect_placed(gpu, pc);
        eval_prompt(gpu);
        const bytes gpu_blob = blob_of(gpu);
        ASSERT_EQ(gpu_blob.size(), cpu_blob.size());
        const blob_parts got = parse(gpu_blob);
        EXPECT_EQ(got.rng, want.rng);
        EXPECT_EQ(got.n_tokens, k_prompt);
        EXPECT_LT(compare(got.logits, want.logits, k_vocab).rel_l2, 1e-3);
        EXPECT_LT(compare(got.k, want.k, got.k.size()).rel_l2, 1e-3);
        EXPECT_LT(compare(got.v, want.v, got.v.size()).rel_l2, 1e-3);

        // the file: the CPU's header and tokens, then this blob
        ASSERT_TRUE(llama_v3_save_session_file(gpu, file("gpu").c_str(), tokens().data(), k_prompt)) << g_log;
        const bytes cpu_file = read_file(file("cpu"));
        const bytes gpu_file = read_file(file("gpu"));
        const size_t head    = 8 + 52 + 4 + 4 * k_prompt;
        ASSERT_EQ(gpu_file.size(), head + gpu_blob.size());
        EXPECT_TRUE(std::equal(gpu_file.begin(), gpu_file.begin() + head, cpu_file.begin()));
        EXPECT_TRUE(std::equal(gpu_file.begin() + head, gpu_file.end(), gpu_blob.begin()));
        llama_v3_free(gpu);
    }
}

// A blob or session file restored into a fresh context puts its cache on
// the device: the next token gives the uninterrupted run's logits (and the
// CPU's), and a CPU blob read back out of the device is unchanged.
TEST_F(V3CudaLlamaSession, RestoredStateContinuesOnTheDevice) {
    llama_v3_context * cpu = open(0);
    ASSERT_NE(cpu, nullptr);
    eval_prompt(cpu);
    const bytes cpu_blob = blob_of(cpu);
    const std::vector<float> cpu_next = eval_next(cpu);
    llama_v3_free(cpu);

    for (const placement_case & pc : k_placements) {
        SCOPED_TRACE(std::to_string(pc.n_gpu_layers) + " GPU layers");
        llama_v3_context * a = open(pc.n_gpu_layers);
        ASSERT_NE(a, nullptr);
        eval_prompt(a);
        const bytes blob = blob_of(a);
        ASSERT_TRUE(llama_v3_save_session_file(a, file("a").c_str(), tokens().data(), k_prompt)) << g_log;
        const std::vector<float> uninterrupted = eval_next(a);
        llama_v3_free(a);
        EXPECT_LT(compare(uninterrupted, cpu_next, k_vocab).rel_l2, 1e-3);

        llama_v3_context * b = open(pc.n_gpu_layers);
        ASSERT_NE(b, nullptr);
        expect_placed(b, pc);
        EXPECT_EQ(llama_v3_set_state_data(b, blob.data()), blob.size()) << g_log;
        EXPECT_EQ(b->kv_self.n, k_prompt);
        EXPECT_EQ(eval_next(b), uninterrupted);
        llama_v3_free(b);

        llama_v3_context * c = open(pc.n_gpu_layers);
        ASSERT_NE(c, nullptr);
        std::vector<llama_v3_token> toks(16, -1);
        size_t n = 0;
        ASSERT_TRUE(llama_v3_load_session_file(c, file("a").c_str(), toks.data(), toks.size(), &n)) << g_log;
        EXPECT_EQ(n, (size_t) k_prompt);
        EXPECT_TRUE(std::equal(toks.begin(), toks.begin() + k_prompt, tokens().begin()));
        EXPECT_EQ(eval_next(c), uninterrupted);
        llama_v3_free(c);

        // the CPU's blob through the device and back, then on from it
        llama_v3_context * d = open(pc.n_gpu_layers);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(llama_v3_set_state_data(d, cpu_blob.data()), cpu_blob.size()) << g_log;
        EXPECT_EQ(blob_of(d), cpu_blob);
        EXPECT_LT(compare(eval_next(d), cpu_next, k_vocab).rel_l2, 1e-3);
        llama_v3_free(d);
    }
}

// A blob or file the context refuses leaves the device's cache, its host
// copy and the positions held as they were.
TEST_F(V3CudaLlamaSession, ARefusedStateLeavesTheDeviceCacheAlone) {
    for (const placement_case & pc : k_placements) {
        SCOPED_TRACE(std::to_string(pc.n_gpu_layers) + " GPU layers");
        llama_v3_context * a = open(pc.n_gpu_layers);
        ASSERT_NE(a, nullptr);
        eval_prompt(a);
        bytes blob = blob_of(a);
        ASSERT_TRUE(llama_v3_save_session_file(a, file("a").c_str(), tokens().data(), k_prompt)) << g_log;
        llama_v3_free(a);

        // more positions than the context has: the count follows the
        // random engine, the logits, the embedding and the cache size
        uint64_t cap = 0;
        memcpy(&cap, blob.data() + 8 + 65536, 8);
        const size_t n_pos = 8 + 65536 + 8 + 8 + cap * 4 + 8 + 8;
        const int32_t too_many = 17;
        memcpy(blob.data() + n_pos, &too_many, 4);

        // the file cut inside its cache
        bytes cut = read_file(file("a"));
        cut.resize(cut.size() - 100);
        {
            std::ofstream f(file("cut"), std::ios::binary);
            f.write((const char *) cut.data(), (std::streamsize) cut.size());
        }

        llama_v3_context * b = open(pc.n_gpu_layers);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(llama_v3_eval(b, tokens().data() + 2, 3, 0, 1), 0) << g_log;
        const cache_snapshot before = snapshot(b);
        ASSERT_EQ(before.n, 3);
        ASSERT_EQ(before.device.size(), pc.k_on_gpu ? 2u : 1u);

        EXPECT_EQ(llama_v3_set_state_data(b, blob.data()), 0u);
        EXPECT_NE(g_log.find("17 cache positions are outside the context's 0 to 16"), std::string::npos) << g_log;
        EXPECT_TRUE(snapshot(b) == before);

        std::vector<llama_v3_token> toks(16, -1);
        size_t n = 99;
        EXPECT_FALSE(llama_v3_load_session_file(b, file("cut").c_str(), toks.data(), toks.size(), &n));
        EXPECT_NE(g_log.find("the cache is cut short"), std::string::npos) << g_log;
        EXPECT_EQ(n, 99u);
        EXPECT_TRUE(snapshot(b) == before);
        llama_v3_free(b);
    }
}

} // namespace
