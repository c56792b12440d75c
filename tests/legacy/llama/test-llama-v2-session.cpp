// The second generation over the fixtures of make_v2_models.py: a saved and
// loaded session restores the logits, the cache and the engine bit for bit
// and the next evaluation and draw agree; damaged files are refused with
// the context, the token buffer and the count unchanged; file errors return
// false. Besides, the quantizer's "ggjt" v2 output of an F32 file loads as
// that format and evaluates close to the F32 model.

#include "ggml-v2.h"
#include "legacy-llama-test-util.h"
#include "llama-v2-model.h"
#include "llama-v2.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string path_of(const std::string & name) { return std::string(LLAMA_V2_MODELS_DIR) + "/" + name; }

const std::vector<int32_t> kTokens = { 1, 5, 9, 3, 7 };

// The seed is fixed so that runs repeat. With embedding on, the saved state also has embedding
// values in it, which the offset arithmetic of the damaged-file test counts. all_logits keeps its
// default, so after an evaluation the context's logits are one row, that of the last token.
llama_v2_context_params params() {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.seed      = 3;
    p.n_ctx     = 16;
    p.embedding = true;
    return p;
}

// The reported state size serves as the allocation, and the vector is then cut to the byte count
// the copy returns. Comparisons therefore cover only bytes that were written, never the unused
// tail.
std::vector<uint8_t> blob_of(llama_v2_context * ctx) {
    std::vector<uint8_t> out(llama_v2_get_state_size(ctx));
    out.resize(llama_v2_copy_state_data(ctx, out.data()));
    return out;
}

using legacy_llama_test::read_bytes;
using legacy_llama_test::write_bytes;

// Takes the last n_vocab floats, so it picks the final row whether the context kept one row or
// several. The context needs an evaluation or a loaded session first, because the pointer
// arithmetic assumes at least one full row.
std::vector<llama_v2_token_data> candidates(llama_v2_context * ctx) {
    std::vector<llama_v2_token_data> c;
    const int n_vocab = llama_v2_n_vocab(ctx);
    const float * l   = ctx->logits.data() + ctx->logits.size() - n_vocab;
    for (int32_t i = 0; i < n_vocab; i++) {
        c.push_back({ i, l[i], 0 });
    }
    return c;
}

// The array only points into c, so c has to outlive the sampler call. Greedy picks the highest
// logit and draws no random number, which lets the tests compare logits without moving the engine.
int32_t greedy(llama_v2_context * ctx) {
    auto c = candidates(ctx);
    llama_v2_token_data_array a = { c.data(), c.size(), false };
    return llama_v2_sample_token_greedy(ctx, &a);
}

// Sampling consumes the context's random engine. The round-trip test relies on that twice: to move
// the engine off its seed state before saving, and to show afterwards that both engines continue
// alike.
int32_t draw(llama_v2_context * ctx) {
    auto c = candidates(ctx);
    llama_v2_token_data_array a = { c.data(), c.size(), false };
    return llama_v2_sample_token(ctx, &a);
}

class LlamaV2Session : public ::testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("ggmf-f32.bin")),
                              "the v2 model fixtures (make_v2_models.py)");
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a string literal. Each test gets its own directory, and TearDown removes
        // it with all session files inside.
        char tmpl[] = "/tmp/lantern-v2-session-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { lantern_test::remove_tree(dir); }
    std::string dir;
};

TEST_F(LlamaV2Session, SaveAndLoadRestoreTheContextBitForBit) {
    for (const char * model : { "ggmf-f32.bin", "ggjt1-q4_0.bin" }) {
        SCOPED_TRACE(model);
        const std::string session = dir + "/s.ggsn";
        llama_v2_context * a = llama_v2_init_from_file(path_of(model).c_str(), params());
        llama_v2_context * b = llama_v2_init_from_file(path_of(model).c_str(), params());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // A different seed gives the second context a different engine state, so equal states and
        // equal draws later can only come from the loaded session.
        llama_v2_set_rng_seed(b, 77);
        ASSERT_EQ(llama_v2_eval(a, kTokens.data(), (int) kTokens.size(), 0, 2), 0);
        (void) draw(a);
        ASSERT_TRUE(llama_v2_save_session_file(a, session.c_str(), kTokens.data(), kTokens.size()));
        const std::vector<uint8_t> saved = blob_of(a);
        const std::vector<uint8_t> file  = read_bytes(session);
        // Eight bytes of magic and version, 32 of hyperparameters, a four-byte count and the
        // tokens precede the state. For five tokens that is 8 + 32 + 4 + 20 = 64 bytes, and the
        // file must hold nothing beyond the state after them.
        ASSERT_EQ(file.size(), 8 + 32 + 4 + 4 * kTokens.size() + saved.size());
        EXPECT_EQ(memcmp(file.data() + 8, &a->model.hparams, 32), 0);

        std::vector<int32_t> tokens(8, -7);
        size_t n = 0;
        ASSERT_TRUE(llama_v2_load_session_file(b, session.c_str(), tokens.data(), tokens.size(), &n));
        EXPECT_EQ(n, kTokens.size());
        EXPECT_TRUE(std::equal(kTokens.begin(), kTokens.end(), tokens.begin()));
        EXPECT_EQ(blob_of(b), saved);
        EXPECT_EQ(llama_v2_get_kv_cache_token_count(b), (int) kTokens.size());

        const int32_t next = greedy(a);
        // The second context has not evaluated anything yet, so its choice rests on the restored
        // logits alone. The evaluation that follows starts at position 5 and so reads the restored
        // cache as well.
        EXPECT_EQ(greedy(b), next);
        ASSERT_EQ(llama_v2_eval(a, &next, 1, (int) kTokens.size(), 2), 0);
        ASSERT_EQ(llama_v2_eval(b, &next, 1, (int) kTokens.size(), 2), 0);
        EXPECT_EQ(b->logits, a->logits);
        EXPECT_EQ(draw(b), draw(a));
        llama_v2_free(a);
        llama_v2_free(b);
    }
}

TEST_F(LlamaV2Session, DamagedFilesAndFileErrorsChangeNothing) {
    llama_v2_context * ctx = llama_v2_init_from_file(path_of("ggmf-f32.bin").c_str(), params());
    ASSERT_NE(ctx, nullptr);
    const std::string good_path = dir + "/good.ggsn";
    ASSERT_EQ(llama_v2_eval(ctx, kTokens.data(), 3, 0, 2), 0);
    ASSERT_TRUE(llama_v2_save_session_file(ctx, good_path.c_str(), kTokens.data(), 3));
    const std::vector<uint8_t> good = read_bytes(good_path);
    // The context moves on to five tokens while the good file holds three. Its state now differs
    // from the file's, so a refused load that had copied even part of the file would show in the
    // comparison with this snapshot.
    ASSERT_EQ(llama_v2_eval(ctx, kTokens.data(), 5, 0, 2), 0);
    const std::vector<uint8_t> before = blob_of(ctx);

    // With three tokens the state starts at 8 + 32 + 4 + 12 = 56. The cache section lies behind
    // the engine's length and its 65536-byte block, two logit counts, the logits and the
    // embedding. The logits take up their capacity in the file, not their size.
    const size_t blob = 8 + 32 + 4 + 12;
    const size_t kv   = blob + 8 + 65536 + 16 + 4 * ctx->logits.capacity() + 8 + 4 * ctx->embedding.size();
    std::vector<std::vector<uint8_t>> bad;
    // Every edit starts from a fresh copy of the good file and overwrites four bytes, so each bad
    // file has a single defect and a refusal can be tied to it.
    auto edit = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        memcpy(b.data() + at, &v, 4);
        bad.push_back(b);
    };
    edit(4, 2);           // version
    edit(8 + 4, 12345);   // n_ctx of the record
    edit(40, 100);        // token count past the file
    edit(44, 1u << 30);   // a token outside the vocabulary
    edit(blob, 70000);    // engine text past its block
    edit(kv + 8, 17);     // cache positions past the context
    edit(kv, 3);          // cache size
    // The cuts end inside the version word, the token count, the engine block and the cache size,
    // and one byte before the end, so a short read is met in different sections of the file.
    for (const size_t cut : { (size_t) 6, (size_t) 43, blob + 100, kv + 4, good.size() - 1 }) {
        bad.emplace_back(good.begin(), good.begin() + (std::ptrdiff_t) cut);
    }
    const std::string bad_path = dir + "/bad.ggsn";
    for (size_t i = 0; i < bad.size(); i++) {
        SCOPED_TRACE(i);
        write_bytes(bad_path, bad[i]);
        // The -7 entries and the 99 are marker values: if a refused load stored a token or a count
        // before noticing the damage, they would be gone.
        std::vector<int32_t> tokens(8, -7);
        size_t n = 99;
        EXPECT_FALSE(llama_v2_load_session_file(ctx, bad_path.c_str(), tokens.data(), tokens.size(), &n));
        EXPECT_EQ(n, 99u);
        EXPECT_EQ(tokens, std::vector<int32_t>(8, -7));
        ASSERT_EQ(blob_of(ctx), before);
    }
    std::vector<int32_t> tokens(8);
    size_t n = 0;
    EXPECT_FALSE(llama_v2_load_session_file(ctx, good_path.c_str(), tokens.data(), 2, &n)); // capacity one short
    EXPECT_FALSE(llama_v2_load_session_file(ctx, (dir + "/missing").c_str(), tokens.data(), 8, &n));
    // /dev/full can be opened for writing but fails writes with a no-space error, so this reaches
    // the failure after a successful open.
    EXPECT_FALSE(llama_v2_save_session_file(ctx, "/dev/full", kTokens.data(), kTokens.size()));
    EXPECT_EQ(blob_of(ctx), before);
    // The undamaged file still loads into the same context, which shows that the refusals came
    // from the damage and left the context usable.
    EXPECT_TRUE(llama_v2_load_session_file(ctx, good_path.c_str(), tokens.data(), 8, &n));
    EXPECT_EQ(n, 3u);
    llama_v2_free(ctx);
}

// The logits belong to the context, so they are copied out before it is freed. A failed load gives
// an empty vector, which callers check through its size.
std::vector<float> last_row(const std::string & model, const std::vector<int32_t> & toks) {
    llama_v2_context * ctx = llama_v2_init_from_file(model.c_str(), params());
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) {
        return {};
    }
    EXPECT_EQ(llama_v2_eval(ctx, toks.data(), (int) toks.size(), 0, 2), 0);
    std::vector<float> out = ctx->logits;
    llama_v2_free(ctx);
    return out;
}

TEST_F(LlamaV2Session, QuantizedGgjtV2OutputEvaluatesCloseToF32) {
    const std::vector<float> reference = last_row(path_of("ggmf-f32.bin"), kTokens);
    ASSERT_FALSE(reference.empty());
    // the service reads "ggjt" v2 files in the new nibble layout; bounds
    // about twice what a correct build shows
    SetQuantsUnshuffled(1);
    // The measure is the root of the summed squared differences over the summed squared reference
    // values. A reference of (3, 4) against (3, 4.5) gives sqrt(0.25 / 25) = 0.1. Coarser types
    // get wider bounds.
    for (const auto & [ftype, bound] : { std::pair<llama_v2_ftype, double>{ LLAMA_V2_FTYPE_MOSTLY_Q8_0, 0.02 },
                                         std::pair<llama_v2_ftype, double>{ LLAMA_V2_FTYPE_MOSTLY_Q5_1, 0.1 },
                                         std::pair<llama_v2_ftype, double>{ LLAMA_V2_FTYPE_MOSTLY_Q4_0, 0.2 } }) {
        SCOPED_TRACE(ftype);
        const std::string out = dir + "/q.bin";
        ASSERT_EQ(llama_v2_model_quantize(path_of("ggmf-f32.bin").c_str(), out.c_str(), ftype, 4), 0);
        const std::vector<float> got = last_row(out, kTokens);
        ASSERT_EQ(got.size(), reference.size());
        double num = 0, den = 0;
        for (size_t i = 0; i < got.size(); i++) {
            num += ((double) got[i] - reference[i]) * ((double) got[i] - reference[i]);
            den += (double) reference[i] * reference[i];
        }
        printf("ftype %d: logits relative L2 %.4f\n", (int) ftype, std::sqrt(num / den));
        EXPECT_LE(std::sqrt(num / den), bound);
    }
    // The switch is process-wide, and the session fixture does not reset it, so the test puts it
    // back itself.
    SetQuantsUnshuffled(0);
}

} // namespace
