// Both legacy LLaMA runtimes under the shapes of real use: many heads, long
// contexts, big batches and large vocabularies, on models of tiny width
// written in-process. The last positions of a context, over a cache filled
// as a long prompt would leave it, are evaluated in batches of the row's
// size; a second context evaluates them in smaller pieces, with the token at
// each checked position alone, and the logits there agree (bitwise in the
// second generation, whose products of these F16 and Q4_0 weights give a
// token the same values in any batch). Beside the table: the bounds the
// evaluators take their buffers' needs from against what a graph used,
// buffers too small for one token, and the deepest models a graph holds.
// One ctest entry per test: the runtimes keep process-wide state.

#include "legacy-llama-model-writer.h"
#include "llama-v2-model.h"
#include "llama-v3-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using legacy_llama_test::llama_file_desc;
using legacy_llama_test::variant;

struct shape_row {
    int      gen; // 2 or 3
    uint32_t n_head;
    int      n_ctx;
    int      batch;
    uint32_t n_vocab;
};

std::string row_name(const testing::TestParamInfo<shape_row> & info) {
    const shape_row & r = info.param;
    return "v" + std::to_string(r.gen) + "_h" + std::to_string(r.n_head) + "_ctx" + std::to_string(r.n_ctx) + "_b" +
           std::to_string(r.batch) + "_vocab" + std::to_string(r.n_vocab);
}

// A folder of this process's own, removed at the end.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/lantern-llama-shapes-XXXXXX";
        const char * d = mkdtemp(tmpl);
        path = d != nullptr ? d : "";
    }
    ~temp_dir() {
        if (!path.empty()) {
            const std::string cmd = "rm -rf '" + path + "'";
            (void) !std::system(cmd.c_str());
        }
    }
};

// The cache as a long prompt would have left it before the positions a row
// evaluates: the same small binary16 values in both contexts.
void fill_halves(void * data, size_t bytes, uint32_t state) {
    uint16_t * h = (uint16_t *) data;
    for (size_t i = 0; i < bytes / 2; i++) {
        state = state * 1664525u + 1013904223u;
        // magnitude in [2^-6, 2^-2), either sign
        h[i] = (uint16_t) (((state >> 31) << 15) | ((9u + (state >> 8) % 4u) << 10) | (state & 0x3ffu));
    }
}

// One context of either generation behind one interface.
struct runner {
    llama_v2_context * v2 = nullptr;
    llama_v3_context * v3 = nullptr;
    int                n_vocab = 0;

    runner(int gen, const std::string & path, int n_ctx, int n_batch = 512) {
        if (gen == 2) {
            SetQuantsUnshuffled(0);
            llama_v2_context_params p = llama_v2_context_default_params();
            p.seed  = 1;
            p.n_ctx = n_ctx;
            v2      = llama_v2_init_from_file(path.c_str(), p);
            n_vocab = v2 != nullptr ? llama_v2_n_vocab(v2) : 0;
        } else {
            llama_v3_context_params p = llama_v3_context_default_params();
            p.seed         = 1;
            p.n_ctx        = n_ctx;
            p.n_batch      = n_batch;
            p.rms_norm_eps = 1e-6f;
            v3             = llama_v3_init_from_file(path.c_str(), p);
            n_vocab        = v3 != nullptr ? llama_v3_n_vocab(v3) : 0;
        }
    }
    ~runner() {
        llama_v2_free(v2);
        llama_v3_free(v3);
    }
    bool ok() const { return v2 != nullptr || v3 != nullptr; }
    int eval(const int32_t * tokens, int n, int n_past) {
        return v2 != nullptr ? llama_v2_eval(v2, tokens, n, n_past, 1) : llama_v3_eval(v3, tokens, n, n_past, 1);
    }
    void fill_cache() {
        if (v2 != nullptr) {
            fill_halves(v2->model.kv_self.k->data, ggml_v2_nbytes(v2->model.kv_self.k), 11);
            fill_halves(v2->model.kv_self.v->data, ggml_v2_nbytes(v2->model.kv_self.v), 12);
        } else {
            fill_halves(v3->kv_self.k->data, ggml_v3_nbytes(v3->kv_self.k), 11);
            fill_halves(v3->kv_self.v->data, ggml_v3_nbytes(v3->kv_self.v), 12);
        }
    }
    std::vector<float> logits() const {
        const float * l = v2 != nullptr ? llama_v2_get_logits(v2) : llama_v3_get_logits(v3);
        return std::vector<float>(l, l + n_vocab);
    }
};

class LegacyLlamaShapes : public testing::TestWithParam<shape_row> {};

TEST_P(LegacyLlamaShapes, BatchesEqualSmallerPiecesAtChosenPositions) {
    const shape_row r = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());

    // head width 2: the attention's cost is per score, whatever the width
    llama_file_desc s;
    s.var         = r.gen == 2 ? variant::ggjt1 : variant::ggjt3;
    s.n_vocab     = r.n_vocab;
    s.n_embd      = 2 * r.n_head;
    s.n_mult      = 32;
    s.n_head      = r.n_head;
    s.n_layer     = 1;
    s.n_rot       = 2;
    s.ftype       = 1;
    s.matrix_type = 1; // F16
    // a vocabulary of 300000 in 4-bit blocks where the width takes them
    s.embd_type   = s.n_embd % 32 == 0 ? 2 : 1;
    s.output_type = s.embd_type;
    const std::string path = dir.path + "/model.bin";
    ASSERT_TRUE(legacy_llama_test::save_file(path, legacy_llama_test::write_llama_model(s)));

    std::vector<int32_t> prompt(r.n_ctx);
    uint32_t state = 7;
    for (auto & t : prompt) {
        state = state * 1664525u + 1013904223u;
        t     = (int32_t) ((state >> 8) % r.n_vocab);
    }

    // The last positions of the context: one batch of the row's size (two
    // where their scores and logits are few, 4 single tokens for batch 1)
    // over a filled cache; the positions checked are the ends of the
    // batches.
    const bool cheap     = r.n_head == 4 && r.n_vocab == 512 && 2 * r.batch <= r.n_ctx;
    const int  n_batches = r.batch == 1 ? 4 : cheap ? 2 : 1;
    const int first     = r.n_ctx - n_batches * r.batch;
    ASSERT_GE(first, 0);

    std::vector<int>                checked;
    std::vector<std::vector<float>> want;
    {
        runner a(r.gen, path, r.n_ctx, r.batch);
        ASSERT_TRUE(a.ok());
        a.fill_cache();
        for (int past = first; past < r.n_ctx; past += r.batch) {
            ASSERT_EQ(a.eval(prompt.data() + past, r.batch, past), 0) << "batch at " << past;
            checked.push_back(past + r.batch - 1);
            want.push_back(a.logits());
        }
    }
    if (r.batch == 1) {
        // single tokens are the reference of the others
        checked.erase(checked.begin(), checked.end() - 1);
        want.erase(want.begin(), want.end() - 1);
    }

    runner b(r.gen, path, r.n_ctx, r.batch);
    ASSERT_TRUE(b.ok());
    b.fill_cache();
    int past = first;
    for (size_t k = 0; k < checked.size(); k++) {
        while (past < checked[k]) {
            const int n = std::min(61, checked[k] - past);
            ASSERT_EQ(b.eval(prompt.data() + past, n, past), 0) << "piece at " << past;
            past += n;
        }
        ASSERT_EQ(b.eval(prompt.data() + past, 1, past), 0) << "token at " << past;
        past++;
        const std::vector<float> got = b.logits();
        ASSERT_EQ(got.size(), want[k].size());
        double worst = 0, largest = 0;
        for (size_t i = 0; i < got.size(); i++) {
            worst   = std::max(worst, (double) std::fabs(got[i] - want[k][i]));
            largest = std::max(largest, (double) std::fabs(want[k][i]));
        }
        if (r.gen == 2) {
            EXPECT_EQ(got, want[k]) << "position " << checked[k] << ": largest difference " << worst;
        } else {
            // the third generation's products of a batch round the
            // activations otherwise than a single token's
            EXPECT_LE(worst, 1e-3 * std::max(1.0, largest)) << "position " << checked[k];
        }
    }
}

std::vector<shape_row> rows() {
    std::vector<shape_row> out;
    for (int gen : { 2, 3 }) {
        for (uint32_t n_head : { 4u, 32u }) {
            for (int n_ctx : { 512, 4096, 16384 }) {
                for (int batch : { 1, 512, 2048 }) {
                    for (uint32_t n_vocab : { 512u, 300000u }) {
                        // A batch longer than the context is the
                        // context's. Batches of 2048 take 1 GiB of buffers
                        // (the third generation's) at 16384 positions and
                        // 20 s of logits with a vocabulary of 300000, as
                        // 32 heads at 16384 positions do with it: their
                        // splits are those of the rows at 4096 positions,
                        // of batches of 512 and of fewer heads.
                        const bool costly = batch == 2048 && (n_ctx == 16384 || n_vocab == 300000);
                        if (batch > n_ctx || costly || (n_head == 32 && n_ctx == 16384 && n_vocab == 300000)) {
                            continue;
                        }
                        out.push_back({ gen, n_head, n_ctx, batch, n_vocab });
                    }
                }
            }
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, LegacyLlamaShapes, testing::ValuesIn(rows()), row_name);

// A small model of either generation in the folder: n_layer layers of
// width 64 (4 heads), F16 matrices.
std::string small_model(const temp_dir & dir, int gen, uint32_t n_layer = 1) {
    llama_file_desc s;
    s.var         = gen == 2 ? variant::ggjt1 : variant::ggjt3;
    s.n_vocab     = 96;
    s.n_embd      = 64;
    s.n_head      = 4;
    s.n_rot       = 16;
    s.n_layer     = n_layer;
    s.ftype       = 1;
    s.matrix_type = 1;
    s.embd_type   = 1;
    s.output_type = 1;
    const std::string path = dir.path + "/small-" + std::to_string(gen) + "-" + std::to_string(n_layer) + ".bin";
    return legacy_llama_test::save_file(path, legacy_llama_test::write_llama_model(s)) ? path : "";
}

std::vector<int32_t> some_tokens(int n, uint32_t n_vocab) {
    std::vector<int32_t> out(n);
    for (int i = 0; i < n; i++) {
        out[i] = (int32_t) ((7u * i + 3u) % n_vocab);
    }
    return out;
}

// What a graph used of each buffer (the scratch buffers' high-water marks,
// and the compute buffer's fill measured once) against the bound the
// evaluator takes it from: never above it, and close to it, so that
// batches are split only where they must be.
TEST(LegacyLlamaBuffers, GraphsStayWithinTheirBoundsAndCloseToThem) {
    temp_dir dir;
    for (int gen : { 2, 3 }) {
        const std::string path = small_model(dir, gen, 2);
        ASSERT_FALSE(path.empty());
        for (const auto & c : { std::make_pair(1, 0), std::make_pair(9, 0), std::make_pair(24, 40) }) {
            const int n = c.first, past = c.second;
            SCOPED_TRACE(testing::Message() << "v" << gen << ": " << n << " tokens at " << past);
            runner r(gen, path, 128);
            ASSERT_TRUE(r.ok());
            const std::vector<int32_t> toks = some_tokens(n, 96);
            ASSERT_EQ(r.eval(toks.data(), n, past), 0);
            legacy_llama::eval_sizes need;
            size_t used[3];
            if (gen == 2) {
                need    = legacy_llama::llama_v2_eval_needs(*r.v2, n, past, 1);
                used[0] = r.v2->buf_max_size[0];
                used[1] = r.v2->buf_max_size[1];
                used[2] = r.v2->mem_per_token * n;
            } else {
                need    = legacy_llama::llama_v3_eval_needs(*r.v3, n, past, false);
                used[0] = r.v3->scratch_high_water[0];
                used[1] = r.v3->scratch_high_water[1];
                used[2] = r.v3->mem_per_token * n;
            }
            // the fill per token is rounded down
            const size_t bound[3] = { need.scratch0, need.scratch1, need.compute };
            const size_t slack[3] = { 1024, 1024, 64u * 1024 };
            for (int i = 0; i < 3; i++) {
                EXPECT_LE(used[i], bound[i]) << "buffer " << i;
                EXPECT_LE(bound[i], used[i] + (i == 2 ? (size_t) n : 0) + slack[i]) << "buffer " << i;
            }
        }
    }
}

// Buffers that hold a few tokens' graphs split a batch into sub-batches
// that fit; buffers too small for one token grow to what one token at the
// batch's last position needs. Both give the logits of buffers that fit.
TEST(LegacyLlamaBuffers, TooSmallBuffersSplitTheBatchOrGrow) {
    temp_dir dir;
    for (int gen : { 2, 3 }) {
        SCOPED_TRACE(gen == 2 ? "v2" : "v3");
        const std::string path = small_model(dir, gen);
        ASSERT_FALSE(path.empty());
        const std::vector<int32_t> toks = some_tokens(40, 96);
        runner whole(gen, path, 64);
        ASSERT_TRUE(whole.ok());
        ASSERT_EQ(whole.eval(toks.data(), 40, 0), 0);
        const std::vector<float> want = whole.logits();

        for (bool one_token_fits : { true, false }) {
            SCOPED_TRACE(one_token_fits ? "split" : "grown");
            runner r(gen, path, 64);
            ASSERT_TRUE(r.ok());
            legacy_llama::eval_sizes three;
            legacy_llama::eval_buffers bufs;
            if (gen == 2) {
                three = legacy_llama::llama_v2_eval_needs(*r.v2, 3, 37, 1);
                bufs  = { &r.v2->buf_scratch[0], &r.v2->buf_scratch[1], &r.v2->buf_compute };
            } else {
                three = legacy_llama::llama_v3_eval_needs(*r.v3, 3, 37, false);
                bufs  = { &r.v3->scratch_bufs[0], &r.v3->scratch_bufs[1], &r.v3->compute_buf };
            }
            // the buffers of a sub-batch of 3 at the end, or of 1 byte
            ASSERT_TRUE(bufs.scratch0->try_resize(one_token_fits ? three.scratch0 : 1));
            ASSERT_TRUE(bufs.scratch1->try_resize(one_token_fits ? three.scratch1 : 1));
            ASSERT_TRUE(bufs.compute->try_resize(one_token_fits ? three.compute : 1));
            ASSERT_EQ(r.eval(toks.data(), 40, 0), 0);
            const std::vector<float> got = r.logits();
            double worst = 0;
            for (size_t i = 0; i < got.size(); i++) {
                worst = std::max(worst, (double) std::fabs(got[i] - want[i]));
            }
            if (gen == 2) {
                EXPECT_EQ(got, want);
            } else {
                EXPECT_LE(worst, 1e-3);
            }
            const legacy_llama::eval_sizes one =
                gen == 2 ? legacy_llama::llama_v2_eval_needs(*r.v2, 1, 39, 1)
                         : legacy_llama::llama_v3_eval_needs(*r.v3, 1, 39, false);
            EXPECT_EQ(bufs.scratch0->size, one_token_fits ? three.scratch0 : one.scratch0);
            EXPECT_EQ(bufs.compute->size, one_token_fits ? three.compute : one.compute);
        }
    }
}

// The deepest models whose graphs the tensor libraries hold load and
// evaluate: 104 layers in the second generation (4096 nodes), whose next
// depth is refused at load, and 80 in the third (8192 nodes; its size
// classes end there).
TEST(LegacyLlamaDepth, TheDeepestGraphsEvaluate) {
    temp_dir dir;
    for (const auto & c : { std::make_pair(2, 104u), std::make_pair(3, 80u) }) {
        SCOPED_TRACE(c.second);
        if (c.first == 2) {
            EXPECT_EQ(legacy_llama::llama_v2_max_layers(), 104);
        }
        const std::string path = small_model(dir, c.first, c.second);
        ASSERT_FALSE(path.empty());
        runner r(c.first, path, 32);
        ASSERT_TRUE(r.ok());
        const std::vector<int32_t> toks = some_tokens(8, 96);
        EXPECT_EQ(r.eval(toks.data(), 7, 0), 0);
        EXPECT_EQ(r.eval(toks.data() + 7, 1, 7), 0);
    }
    const std::string deeper = small_model(dir, 2, 105);
    ASSERT_FALSE(deeper.empty());
    testing::internal::CaptureStderr();
    runner r(2, deeper, 32);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok());
    EXPECT_NE(err.find("n_layer = 105 is more than the 104 layers an evaluation graph holds"), std::string::npos)
        << err;
}

} // namespace
