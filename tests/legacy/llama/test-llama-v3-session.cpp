// The third generation's state blobs and session files over the fixtures of
// make_v3_models.py: a saved and loaded session restores the logits, the
// cache and the engine bit for bit and the next evaluation and draw agree;
// a table of hostile files (one damaged field each, cuts at many offsets)
// is refused with a message and leaves the context, the token buffer and
// the count as they were; the file errors return false.

#include "legacy-llama-test-util.h"
#include "llama-v3-model.h"
#include "llama-v3.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string path_of(const std::string & name) { return std::string(LLAMA_V3_MODELS_DIR) + "/" + name; }

std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

// Used both as the evaluated prompt and as the token list stored in the session, where it takes 4
// * 6 = 24 bytes.
const std::vector<int32_t> kTokens = { 1, 5, 9, 3, 7, 2 };

// Contexts that exchange state need the same parameters: the cache type sets the size of the cache
// and all_logits the number of logit rows, and a state whose sizes differ is refused.
llama_v3_context_params params(bool kv_f16, bool all_logits) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed       = 7;
    p.n_ctx      = 16;
    p.kv_f16     = kv_f16;
    p.all_logits = all_logits;
    p.embedding  = true;
    return p;
}

// llama_v3_get_state_size is an upper bound that counts the whole cache, while the copy returns
// the bytes it really wrote. The buffer is allocated for the first and cut to the second.
std::vector<uint8_t> blob_of(llama_v3_context * ctx) {
    std::vector<uint8_t> out(llama_v3_get_state_size(ctx));
    out.resize(llama_v3_copy_state_data(ctx, out.data()));
    return out;
}

using legacy_llama_test::read_bytes;
using legacy_llama_test::write_bytes;

// Takes the most likely token from the last row of logits without a random draw. With all_logits
// and six tokens there are 384 floats and the row starts at 320; with a single row it starts at 0.
// The context must have been evaluated, or there is no row to point at.
int32_t greedy(llama_v3_context * ctx) {
    std::vector<llama_v3_token_data> c;
    const float * l = ctx->logits.data() + ctx->logits.size() - ctx->model->hparams.n_vocab;
    for (int32_t i = 0; i < (int32_t) ctx->model->hparams.n_vocab; i++) {
        c.push_back({ i, l[i], 0 });
    }
    // The array only points into c, which must stay alive and unresized during the call. The false
    // says that the candidates are not sorted.
    llama_v3_token_data_array a = { c.data(), c.size(), false };
    return llama_v3_sample_token_greedy(ctx, &a);
}

// Builds the same candidates as greedy but samples with the context's random engine, which moves
// on with each call. Two contexts agree only if they start from the same engine state and make the
// same draws.
int32_t draw(llama_v3_context * ctx) {
    std::vector<llama_v3_token_data> c;
    const float * l = ctx->logits.data() + ctx->logits.size() - ctx->model->hparams.n_vocab;
    for (int32_t i = 0; i < (int32_t) ctx->model->hparams.n_vocab; i++) {
        c.push_back({ i, l[i], 0 });
    }
    llama_v3_token_data_array a = { c.data(), c.size(), false };
    return llama_v3_sample_token(ctx, &a);
}

// Every test writes into a temporary directory of its own, which TearDown removes with all the
// session files in it.
class LlamaV3Session : public ::testing::Test {
  protected:
    void SetUp() override {
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("f32.bin")),
                              "the v3 model fixtures (make_v3_models.py)");
        g_log.clear();
        llama_v3_log_set(capture_log, nullptr);
        char tmpl[] = "/tmp/lantern-v3-session-XXXXXX";
        // mkdtemp replaces the X's in tmpl itself, so dir can only be set afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        llama_v3_log_set(nullptr, nullptr);
        lantern_test::remove_tree(dir);
    }
    std::string dir;
};

struct round_trip_case {
    const char * model;
    bool         kv_f16;
    bool         all_logits;
};

TEST_F(LlamaV3Session, SaveAndLoadRestoreTheContextBitForBit) {
    // The three cases cover the three weight types, both cache types, and a single row as well as
    // all rows of logits.
    for (const round_trip_case tc : { round_trip_case{ "f32.bin", true, false }, round_trip_case{ "f16.bin", false, true },
                                      round_trip_case{ "q4_0.bin", true, true } }) {
        SCOPED_TRACE(tc.model);
        const std::string session = dir + "/s.ggsn";
        llama_v3_context * a = llama_v3_init_from_file(path_of(tc.model).c_str(), params(tc.kv_f16, tc.all_logits));
        llama_v3_context * b = llama_v3_init_from_file(path_of(tc.model).c_str(), params(tc.kv_f16, tc.all_logits));
        ASSERT_NE(a, nullptr) << g_log;
        ASSERT_NE(b, nullptr) << g_log;
        // With another seed in b, the equal draws at the end can only come from the engine state
        // in the file.
        llama_v3_set_rng_seed(b, 1234); // a different engine state to be overwritten
        ASSERT_EQ(llama_v3_eval(a, kTokens.data(), (int) kTokens.size(), 0, 2), 0) << g_log;
        (void) draw(a); // the engine moves on before the save
        ASSERT_TRUE(llama_v3_save_session_file(a, session.c_str(), kTokens.data(), kTokens.size())) << g_log;
        const std::vector<uint8_t> saved = blob_of(a);

        // The value -7 is no token, so a slot the load failed to fill would show in the
        // comparison.
        std::vector<int32_t> tokens(kTokens.size(), -7);
        size_t n = 0;
        ASSERT_TRUE(llama_v3_load_session_file(b, session.c_str(), tokens.data(), tokens.size(), &n)) << g_log;
        EXPECT_EQ(n, kTokens.size());
        EXPECT_EQ(tokens, kTokens);
        // Compares the whole state at once: the engine, the logits, the embedding and the cache.
        EXPECT_EQ(blob_of(b), saved);
        EXPECT_EQ(b->logits, a->logits);
        EXPECT_EQ(b->embedding, a->embedding);
        EXPECT_EQ(b->kv_self.n, (int) kTokens.size());

        // the next step: same greedy token, same logits, same draw
        const int32_t next = greedy(a);
        EXPECT_EQ(greedy(b), next);
        // Both contexts go on at position 6 with the same token. The result depends on the cached
        // positions, so equal logits show that the restored cache is usable and not only equal in
        // size.
        ASSERT_EQ(llama_v3_eval(a, &next, 1, (int) kTokens.size(), 2), 0);
        ASSERT_EQ(llama_v3_eval(b, &next, 1, (int) kTokens.size(), 2), 0);
        EXPECT_EQ(b->logits, a->logits);
        EXPECT_EQ(draw(b), draw(a));

        // the session file is the header, the record, the tokens and the blob
        const std::vector<uint8_t> file = read_bytes(session);
        // Magic and version take 8 bytes, the hparams 52, the token count 4 and the tokens 24, so
        // the blob starts at byte 88.
        ASSERT_EQ(file.size(), 8 + 52 + 4 + 4 * kTokens.size() + saved.size());
        EXPECT_EQ(memcmp(file.data(), "nsgg\x01\0\0\0", 8), 0);
        // The hparams are stored as they lie in memory, so changing the order or size of that
        // struct's fields also changes the file format.
        EXPECT_EQ(memcmp(file.data() + 8, &a->model->hparams, 52), 0);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), file.end() - (std::ptrdiff_t) saved.size()));

        // the bare blob round trip
        llama_v3_free(b);
        // A new context, so that nothing restored from the session file can hide a field the blob
        // reader misses.
        b = llama_v3_init_from_file(path_of(tc.model).c_str(), params(tc.kv_f16, tc.all_logits));
        // Taken again, because a has evaluated and drawn since the first blob.
        const std::vector<uint8_t> blob = blob_of(a);
        EXPECT_EQ(llama_v3_set_state_data(b, blob.data()), blob.size());
        EXPECT_EQ(blob_of(b), blob);
        llama_v3_free(a);
        llama_v3_free(b);
    }
}

// A context that never evaluated: no logits, a zeroed logits region, no
// positions and no cache data, but the cache's size.
TEST_F(LlamaV3Session, FreshContextBlob) {
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("f32.bin").c_str(), params(true, false));
    ASSERT_NE(ctx, nullptr);
    const std::vector<uint8_t> b = blob_of(ctx);
    const size_t cap = ctx->logits.capacity();
    const size_t emb = ctx->embedding.size();
    // The fixed part is 8 for the length of the engine text, 65536 for its block, 16 for the
    // capacity and size of the logits, 8 for the embedding size, 8 for the cache size and 4 for
    // the positions: 65580 bytes.
    ASSERT_EQ(b.size(), 65580 + 4 * cap + 4 * emb);
    // The reported size includes the full cache buffer. With no positions filled the blob carries
    // none of it, so the two differ by exactly that buffer.
    EXPECT_EQ(llama_v3_get_state_size(ctx), b.size() + ctx->kv_self.buf.size);
    uint64_t v;
    memcpy(&v, b.data() + 8 + 65536, 8);
    EXPECT_EQ(v, cap);
    memcpy(&v, b.data() + 8 + 65536 + 8, 8);
    EXPECT_EQ(v, 0u);
    const size_t logits_at = 8 + 65536 + 16;
    // The region has room for the full capacity even when no logits exist. Writing zeros there
    // makes blobs of equal states equal byte for byte, which the comparisons in these tests rely
    // on.
    EXPECT_TRUE(std::all_of(b.begin() + logits_at, b.begin() + logits_at + 4 * cap, [](uint8_t x) { return x == 0; }));
    const size_t kv_at = logits_at + 4 * cap + 8 + 4 * emb;
    memcpy(&v, b.data() + kv_at, 8);
    EXPECT_EQ(v, ctx->kv_self.buf.size);
    int32_t ntok;
    memcpy(&ntok, b.data() + kv_at + 8, 4);
    EXPECT_EQ(ntok, 0);
    llama_v3_free(ctx);
}

struct hostile_case {
    std::string name;
    std::vector<uint8_t> bytes;
    const char * message;
    // The token capacity passed to the load, which for one case is far larger than the real
    // buffer.
    size_t capacity;
};

// Overwrites bytes in place without a range check, so at + 8 must lie inside the buffer.
void put_u64(std::vector<uint8_t> & b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }
void put_u32(std::vector<uint8_t> & b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

TEST_F(LlamaV3Session, HostileFilesAreRefusedAndChangeNothing) {
    const std::string good_path = dir + "/good.ggsn";
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("f16.bin").c_str(), params(true, false));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(llama_v3_eval(ctx, kTokens.data(), 4, 0, 2), 0);
    ASSERT_TRUE(llama_v3_save_session_file(ctx, good_path.c_str(), kTokens.data(), 4));
    const std::vector<uint8_t> good = read_bytes(good_path);
    // a different state in the context than in the file
    ASSERT_EQ(llama_v3_eval(ctx, kTokens.data() + 1, 5, 0, 2), 0);
    (void) draw(ctx);
    // This state differs from the one in the file, so even a partly applied load would show
    // against it.
    const std::vector<uint8_t> before = blob_of(ctx);

    // Offset of the blob in a file with four tokens: 8 + 52 + 4 + 16 = 80. The offsets below
    // follow from it in file order and must move together if the layout changes.
    const size_t blob     = 8 + 52 + 4 + 16;
    const size_t rng_text = blob + 8;
    const size_t logits   = rng_text + 65536;
    const size_t cap      = ctx->logits.capacity();
    // Skips the two 8-byte logits fields and the region itself, which is sized by capacity and not
    // by the number of logits in use.
    const size_t emb      = logits + 16 + 4 * cap;
    const size_t kv       = emb + 8 + 4 * ctx->embedding.size();
    // Every edit starts from a fresh copy of the good file, so each case carries only its own
    // damage.
    auto edit = [&](auto f) {
        std::vector<uint8_t> b = good;
        f(b);
        return b;
    };
    // Several values sit right at a limit. Token 64 is the first id outside a vocabulary of 64,
    // and 65537 is one more than the engine block holds. A count of 0x3FFFFFFF passes the capacity
    // check by one, so the file's length has to stop it. Seventeen positions exceed the context,
    // while 16 fit it but need more cache data than the four saved positions supply.
    std::vector<hostile_case> cases = {
        { "magic", edit([](auto & b) { b[0] ^= 1; }), "unknown (magic, version) for session file", 16 },
        { "version-2", edit([](auto & b) { put_u32(b, 4, 2); }), "unknown (magic, version) for session file: 6767736e, 00000002", 16 },
        { "hparams", edit([](auto & b) { b[8 + 4] ^= 1; }), "model hparams didn't match from session file!", 16 },
        { "capacity-one-short", good, "token count in session file exceeded capacity! 4 > 3", 3 },
        { "token-count-past-the-file", edit([](auto & b) { put_u32(b, 60, 0x3FFFFFFF); }), "cut short", 0x40000000 },
        { "token-past-vocabulary", edit([](auto & b) { put_u32(b, 64, 64); }), "outside the vocabulary", 16 },
        { "token-negative", edit([](auto & b) { put_u32(b, 68, 0xFFFFFFFF); }), "outside the vocabulary", 16 },
        { "rng-size-past-block", edit([&](auto & b) { put_u64(b, blob, 65537); }), "exceeds 65536", 16 },
        { "rng-size-huge", edit([&](auto & b) { put_u64(b, blob, ~0ull); }), "exceeds", 16 },
        { "rng-text-garbage", edit([&](auto & b) { memcpy(b.data() + rng_text, "x!", 2); }), "does not parse", 16 },
        { "rng-text-short", edit([&](auto & b) { put_u64(b, blob, 10); }), "does not parse", 16 },
        { "logits-capacity", edit([&](auto & b) { put_u64(b, logits, cap + 1); }), "logits capacity", 16 },
        { "logits-size-past-capacity", edit([&](auto & b) { put_u64(b, logits + 8, cap + 1); }), "exceed their capacity", 16 },
        { "embedding-size", edit([&](auto & b) { put_u64(b, emb, 3); }), "embedding size 3", 16 },
        { "kv-size", edit([&](auto & b) { put_u64(b, kv, 12345); }), "cache size 12345", 16 },
        { "kv-size-zero", edit([&](auto & b) { put_u64(b, kv, 0); }), "cache size 0", 16 },
        { "kv-ntok-negative", edit([&](auto & b) { put_u32(b, kv + 8, 0xFFFFFFFF); }), "cache positions", 16 },
        { "kv-ntok-past-context", edit([&](auto & b) { put_u32(b, kv + 8, 17); }), "cache positions", 16 },
        { "kv-ntok-past-the-data", edit([&](auto & b) { put_u32(b, kv + 8, 16); }), "cut short", 16 },
        { "state-too-big", edit([&](auto & b) { b.resize(b.size() + llama_v3_get_state_size(ctx)); }), "too big", 16 },
    };
    // cuts: every offset of the header and the first fields, then through
    // the blob, and next to every field boundary
    std::vector<size_t> cuts;
    // Cuts at every length from 0 to 103, that is through the header, the tokens, the engine's
    // length and the start of its text.
    for (size_t at = 0; at < blob + 24; at++) {
        cuts.push_back(at);
    }
    for (size_t at = blob + 24; at < good.size(); at += 509) {
        cuts.push_back(at);
    }
    // Each offset is tried with its two neighbours. The last one is the size minus 2, so the
    // longest cut lacks one byte; the size itself would be the intact file.
    for (const size_t at : { logits, logits + 8, logits + 16, emb, emb + 8, kv, kv + 8, kv + 12, good.size() - 2 }) {
        cuts.insert(cuts.end(), { at - 1, at, at + 1 });
    }
    for (const size_t at : cuts) {
        cases.push_back({ "cut-at-" + std::to_string(at), std::vector<uint8_t>(good.begin(), good.begin() + (std::ptrdiff_t) at), "", 16 });
    }

    const std::string bad_path = dir + "/bad.ggsn";
    // All cases share one context, so a refused file must also leave it fit for the next.
    for (const hostile_case & tc : cases) {
        SCOPED_TRACE(tc.name);
        write_bytes(bad_path, tc.bytes);
        g_log.clear();
        // There are 16 slots even where the stated capacity is larger, so the loader has to refuse
        // the file before it writes any token.
        std::vector<int32_t> tokens(16, -7);
        size_t n = 99;
        EXPECT_FALSE(llama_v3_load_session_file(ctx, bad_path.c_str(), tokens.data(), tc.capacity, &n));
        EXPECT_NE(g_log, "");
        EXPECT_NE(g_log.find(tc.message), std::string::npos) << g_log;
        EXPECT_EQ(n, 99u);
        EXPECT_EQ(tokens, std::vector<int32_t>(16, -7));
        // Fatal, because once the state has changed, every later comparison with before would fail
        // too.
        ASSERT_EQ(blob_of(ctx), before);
    }

    // the same blobs through the exported blob reader
    for (const char * name : { "rng-size-past-block", "logits-size-past-capacity", "kv-ntok-past-context" }) {
        SCOPED_TRACE(name);
        for (const hostile_case & tc : cases) {
            if (tc.name == name) {
                // The reader is given a pointer and no length, so the buffer must hold a complete
                // blob. The three named cases keep their full length and only carry a bad field;
                // the cut files could not be used here.
                EXPECT_EQ(llama_v3_set_state_data(ctx, tc.bytes.data() + blob), 0u);
                EXPECT_EQ(blob_of(ctx), before);
            }
        }
    }
    // and the good one still loads
    std::vector<int32_t> tokens(16);
    size_t n = 0;
    // After all the refusals the same context still accepts the intact file.
    EXPECT_TRUE(llama_v3_load_session_file(ctx, good_path.c_str(), tokens.data(), 16, &n)) << g_log;
    EXPECT_EQ(n, 4u);
    llama_v3_free(ctx);
}

TEST_F(LlamaV3Session, FileErrorsReturnFalse) {
    llama_v3_context * ctx = llama_v3_init_from_file(path_of("f32.bin").c_str(), params(true, false));
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> tokens(4);
    size_t n = 0;
    EXPECT_FALSE(llama_v3_load_session_file(ctx, (dir + "/missing").c_str(), tokens.data(), 4, &n));
    EXPECT_NE(g_log.find("error loading session file: failed to open"), std::string::npos) << g_log;
    g_log.clear();
    // The device opens without trouble and the writing fails, so this goes through another path
    // than the missing directory below.
    EXPECT_FALSE(llama_v3_save_session_file(ctx, "/dev/full", kTokens.data(), kTokens.size()));
    EXPECT_NE(g_log.find("write error: No space left on device"), std::string::npos) << g_log;
    // Cleared because the first case also logged "failed to open" and each check should see only
    // its own message.
    g_log.clear();
    EXPECT_FALSE(llama_v3_save_session_file(ctx, (dir + "/no/such/dir").c_str(), kTokens.data(), 1));
    EXPECT_NE(g_log.find("failed to open"), std::string::npos) << g_log;
    llama_v3_free(ctx);
}

} // namespace
