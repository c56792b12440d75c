// What a host reads from the third generation, over the F32 fixture of
// make_v3_models.py: capabilities, sizes, the logits (against the numpy
// forward pass) and embedding getters, the cache fill, the vocabulary
// export, the tensor list in file order, the timing record and printout
// (formats, counts and the clamps to 1, never clock values) and the build
// summary.

#include "llama-v3.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string path_of(const std::string & name) { return std::string(LLAMA_V3_MODELS_DIR) + "/" + name; }

// Each callback call adds one entry, its level and a copy of its text, so a test can count the
// lines and check their order. parse_printout reads it by index, which is why it has to be cleared
// before a printout.
std::vector<std::pair<int, std::string>> g_log;
void capture_log(llama_v3_log_level level, const char * text, void *) { g_log.emplace_back((int) level, text); }

// Each test gets its own context, so the cache fill, the counts and the times start from nothing
// whatever test ran before.
class LlamaV3Interface : public ::testing::Test {
  protected:
    void SetUp() override {
        // The check comes before the load, so absent fixtures are reported by name and not as a
        // null context.
        LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(path_of("f32.logits")),
                              "the v3 model fixtures (make_v3_models.py, numpy and torch)");
        llama_v3_log_set(capture_log, nullptr);
        llama_v3_context_params p = llama_v3_context_default_params();
        p.seed      = 1;
        // Sixteen positions cover the longest run here, positions 0 to 7, and are the size the
        // first test expects back.
        p.n_ctx     = 16;
        p.embedding = true;
        ctx_        = llama_v3_init_from_file(path_of("f32.bin").c_str(), p);
        ASSERT_NE(ctx_, nullptr);
        // Drops whatever the load logged: the timing tests expect a printout to begin at entry 0.
        g_log.clear();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so ctx_ starts as null and
        // is never read uninitialised here.
        llama_v3_free(ctx_);
        // The callback is set for the whole process, not per context; resetting it keeps later
        // messages out of g_log.
        llama_v3_log_set(nullptr, nullptr);
    }
    llama_v3_context * ctx_ = nullptr;
};

// The rows of f32.logits and f32.embd belong to these seven tokens in this order, so a change here
// needs new fixtures. Every id has to stay below the vocabulary size of 64.
const llama_v3_token k_tokens[] = { 1, 5, 9, 3, 7, 2, 11 };

TEST_F(LlamaV3Interface, CapabilitiesSizesAndOutputs) {
    EXPECT_EQ(llama_v3_max_devices(), 16);
    EXPECT_TRUE(llama_v3_mmap_supported());
    EXPECT_TRUE(llama_v3_mlock_supported());
    EXPECT_EQ(llama_v3_n_vocab(ctx_), 64);
    EXPECT_EQ(llama_v3_n_ctx(ctx_), 16);
    EXPECT_EQ(llama_v3_n_embd(ctx_), 256);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx_), 0);

    // the last row of a batch of 6, then the 7th token alone, against numpy
    std::ifstream f(path_of("f32.logits"), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Seven rows of 64 floats are 1792 bytes. The check must stop the test before the memcpy,
    // which copies as many bytes as the file holds into a vector of exactly that size.
    ASSERT_EQ(bytes.size(), 7u * 64 * 4);
    std::vector<float> want(7 * 64);
    memcpy(want.data(), bytes.data(), bytes.size());
    // Six tokens from position 0 on two threads. The getter then holds one row, that of the last
    // token, so logit i is compared with want[320 + i], the sixth row.
    ASSERT_EQ(llama_v3_eval(ctx_, k_tokens, 6, 0, 2), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx_), 6);
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(llama_v3_get_logits(ctx_)[i], want[5 * 64 + i], 2e-3) << i;
    }
    // The seventh token is evaluated alone with six positions already cached. Agreement with row 6
    // of the full numpy pass (want[384 + i]) therefore also shows that the cached positions were
    // stored and read correctly.
    ASSERT_EQ(llama_v3_eval(ctx_, k_tokens + 6, 1, 6, 2), 0);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(ctx_), 7);
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(llama_v3_get_logits(ctx_)[i], want[6 * 64 + i], 2e-3) << i;
    }
    // the final norm of the last token
    std::ifstream e(path_of("f32.embd"), std::ios::binary);
    const std::vector<char> ebytes((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
    ASSERT_EQ(ebytes.size(), 7u * 256 * 4);
    std::vector<float> embd(7 * 256);
    memcpy(embd.data(), ebytes.data(), ebytes.size());
    // The getter must be non-null before the loop indexes it. The embedding is that of the seventh
    // token, so the comparison starts at float 6 * 256 = 1536 of the file.
    ASSERT_NE(llama_v3_get_embeddings(ctx_), nullptr);
    for (int i = 0; i < 256; ++i) {
        EXPECT_NEAR(llama_v3_get_embeddings(ctx_)[i], embd[6 * 256 + i], 2e-3) << i;
    }

    EXPECT_EQ(llama_v3_n_vocab(nullptr), 0);
    EXPECT_EQ(llama_v3_get_logits(nullptr), nullptr);
    EXPECT_EQ(llama_v3_get_kv_cache_token_count(nullptr), 0);
}

TEST_F(LlamaV3Interface, VocabularyExportAndTensorMap) {
    const int    n = 64;
    // Both arrays are eight entries longer than the vocabulary, so a write past entry 63 lands in
    // a slot the loop below checks.
    const char * strings[n + 8];
    float        scores[n + 8];
    // Room to spare, an exact fit, a short buffer, none and a negative one. The results are 64,
    // 64, 5, 0 and -3: a negative capacity comes back unchanged and nothing is written.
    for (int capacity : { n + 8, n, 5, 0, -3 }) {
        SCOPED_TRACE(capacity);
        // Null and 99 mark untouched slots. Neither can be a real entry, as the fixture's texts
        // are non-null and its scores are zero or negative.
        std::fill(std::begin(strings), std::end(strings), nullptr);
        std::fill(std::begin(scores), std::end(scores), 99.0f);
        const int got = llama_v3_get_vocab(ctx_, strings, scores, capacity);
        EXPECT_EQ(got, std::min(capacity, n));
        for (int i = 0; i < n + 8; ++i) {
            // Entries from the returned count on must still hold their marks. With -3 this branch
            // is taken for every i, so the whole of both arrays is checked.
            if (i >= got) {
                EXPECT_EQ(strings[i], nullptr);
                EXPECT_EQ(scores[i], 99.0f);
                continue;
            }
            // the maker's entries: three control texts, then "w<i>" scored -i
            EXPECT_STREQ(strings[i], i == 0 ? "<unk>" : i == 1 ? "<s>" : i == 2 ? "</s>" : ("w" + std::to_string(i)).c_str());
            EXPECT_EQ(scores[i], i < 3 ? 0.0f : -(float) i);
            // This compares pointers, not text: the export hands out the same strings as
            // llama_v3_token_to_str, not copies for the caller to free.
            EXPECT_EQ(strings[i], llama_v3_token_to_str(ctx_, i));
        }
    }

    // The order matters, since the map is compared index by index: three tensors of the whole
    // model, then nine for each of the two layers, 21 in all.
    std::vector<std::string> names = { "tok_embeddings.weight", "norm.weight", "output.weight" };
    for (int il = 0; il < 2; ++il) {
        const std::string p = "layers." + std::to_string(il) + ".";
        for (const char * m : { "attention_norm.weight", "attention.wq.weight", "attention.wk.weight",
                                "attention.wv.weight", "attention.wo.weight", "ffn_norm.weight",
                                "feed_forward.w1.weight", "feed_forward.w2.weight", "feed_forward.w3.weight" }) {
            names.push_back(p + m);
        }
    }
    const auto & map = llama_v3_internal_get_tensor_map(ctx_);
    // A fatal check, because the loop indexes map up to names.size().
    ASSERT_EQ(map.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(map[i].first, names[i]);
        ASSERT_NE(map[i].second, nullptr);
    }
}

// The five counter lines of the printout with their numbers.
struct printed {
    double load, sample, sample_per, prompt, prompt_per, eval, eval_per, total;
    int    n_sample, n_prompt, n_eval;
    // The rates stay text because they can be infinite, and a test compares the padded form
    // exactly.
    std::string sample_tps, prompt_tps, eval_tps;
};

// Reads the six entries of one printout by position: a bare newline, the load time, the sample,
// prompt and eval lines, and the total. A line that does not match adds a failure and leaves its
// fields at zero, so the caller still gets a usable struct.
printed parse_printout() {
    printed p{};
    EXPECT_EQ(g_log.size(), 6u);
    // The expectation above does not end the function, so this return is what keeps the indexing
    // below inside g_log.
    if (g_log.size() != 6) {
        return p;
    }
    for (const auto & l : g_log) {
        EXPECT_EQ(l.first, (int) LLAMA_V3_LOG_LEVEL_INFO);
    }
    EXPECT_EQ(g_log[0].second, "\n");
    // A number is exactly eight characters, padded on the left: seven and a final digit, as in "
    // 0.00", or five and "inf". A nine-character number such as 100000.00 does not match.
    const std::string num = "([ 0-9.]{7}[0-9]|[ 0-9.]{5}inf)";
    const std::regex load("llama_v3_print_timings:        load time = " + num + " ms\n");
    // Each num brings one capture group, so the groups are 1 the label, 2 the time, 3 the count, 4
    // the unit, 5 the time per token and 6 the rate. Another group in num would shift them all.
    const std::regex line(std::string("llama_v3_print_timings:(      sample| prompt eval|        eval) time = ") + num +
                          " ms / ([ 0-9]{4}[0-9]) (runs  |tokens) \\(" + num + " ms per token, " + num +
                          " tokens per second\\)\n");
    const std::regex total("llama_v3_print_timings:       total time = " + num + " ms\n");
    std::smatch m;
    if (std::regex_match(g_log[1].second, m, load)) {
        p.load = std::stod(m[1]);
    } else {
        ADD_FAILURE() << g_log[1].second;
    }
    // One row per counter line in printed order, with the fields of p that the line fills.
    struct {
        const char *  what;
        const char *  unit;
        double *      t;
        int *         n;
        double *      per;
        std::string * tps;
    } rows[] = { { "      sample", "runs  ", &p.sample, &p.n_sample, &p.sample_per, &p.sample_tps },
                 { " prompt eval", "tokens", &p.prompt, &p.n_prompt, &p.prompt_per, &p.prompt_tps },
                 { "        eval", "runs  ", &p.eval, &p.n_eval, &p.eval_per, &p.eval_tps } };
    for (int i = 0; i < 3; ++i) {
        // The match refers into the string held by g_log, so g_log must not change until the
        // groups have been read.
        if (!std::regex_match(g_log[2 + i].second, m, line)) {
            ADD_FAILURE() << g_log[2 + i].second;
            continue;
        }
        // The pattern accepts all three labels and both units in any mix; these two checks tie the
        // right pair to each position.
        EXPECT_EQ(m[1], rows[i].what);
        EXPECT_EQ(m[4], rows[i].unit);
        *rows[i].t   = std::stod(m[2]);
        *rows[i].n   = std::stoi(m[3]);
        *rows[i].per = std::stod(m[5]);
        *rows[i].tps = std::string(m[6]);
    }
    if (std::regex_match(g_log[5].second, m, total)) {
        p.total = std::stod(m[1]);
    } else {
        ADD_FAILURE() << g_log[5].second;
    }
    return p;
}

// No sampling or evaluation since the start: counts clamped to 1, times 0.
void expect_nothing_counted(const llama_v3_timings & t) {
    // A count of 1 keeps the per-token figure at 0 / 1 = 0, where a count of 0 would give 0 / 0,
    // which is not a number.
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_EQ(t.n_prompt_eval, 1);
    EXPECT_EQ(t.n_eval, 1);
    EXPECT_EQ(t.t_sample_ms, 0.0);
    EXPECT_EQ(t.t_prompt_eval_ms, 0.0);
    EXPECT_EQ(t.t_eval_ms, 0.0);
}

TEST_F(LlamaV3Interface, TimingsOfAFreshContextClampCountsToOne) {
    const llama_v3_timings t = llama_v3_get_timings(ctx_);
    expect_nothing_counted(t);
    EXPECT_GT(t.t_load_ms, 0.0);
    // never before the start, even within the millisecond the context was made
    EXPECT_GE(t.t_end_ms, t.t_start_ms);

    llama_v3_print_timings(ctx_);
    // zero times over one run: 0.00 ms per token and an infinite rate
    const char * const zero_lines[] = {
        "llama_v3_print_timings:      sample time =     0.00 ms /     1 runs   (    0.00 ms per token,      inf "
        "tokens per second)\n",
        "llama_v3_print_timings: prompt eval time =     0.00 ms /     1 tokens (    0.00 ms per token,      inf "
        "tokens per second)\n",
        "llama_v3_print_timings:        eval time =     0.00 ms /     1 runs   (    0.00 ms per token,      inf "
        "tokens per second)\n",
    };
    ASSERT_EQ(g_log.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_log[2 + i].second, zero_lines[i]);
    }
    const printed p = parse_printout();
    // The printout rounds to two decimals, so it may differ from the record by 0.005: 12.344 is
    // printed as 12.34. The limit leaves a little for floating point.
    EXPECT_NEAR(p.load, t.t_load_ms, 0.006);
    EXPECT_GE(p.total, 0.0);
}

TEST_F(LlamaV3Interface, TimingsCountEvaluationsAndReset) {
    // A batch of several tokens counts as prompt and a single token as a run: these three calls
    // give 6 prompt tokens and 2 runs.
    ASSERT_EQ(llama_v3_eval(ctx_, k_tokens, 6, 0, 2), 0);
    ASSERT_EQ(llama_v3_eval(ctx_, k_tokens + 6, 1, 6, 2), 0);
    ASSERT_EQ(llama_v3_eval(ctx_, k_tokens + 6, 1, 7, 2), 0);
    const llama_v3_timings t = llama_v3_get_timings(ctx_);
    EXPECT_EQ(t.n_prompt_eval, 6);
    EXPECT_EQ(t.n_eval, 2);
    EXPECT_EQ(t.n_sample, 1);
    EXPECT_GT(t.t_prompt_eval_ms, 0.0);
    EXPECT_GT(t.t_eval_ms, 0.0);

    // Removes anything logged so far, so that the printout is exactly the six entries
    // parse_printout wants.
    g_log.clear();
    llama_v3_print_timings(ctx_);
    const printed p = parse_printout();
    EXPECT_EQ(p.n_prompt, 6);
    EXPECT_EQ(p.n_eval, 2);
    EXPECT_EQ(p.n_sample, 1);
    EXPECT_EQ(p.sample_tps, "     inf");
    // the per-token and per-second figures follow from the printed totals
    // (each printed to 0.005)
    EXPECT_NEAR(p.prompt_per, p.prompt / 6, 0.006);
    EXPECT_NEAR(p.eval_per, p.eval / 2, 0.006);
    // Six tokens in p.prompt milliseconds are 6000 / p.prompt per second, 3000 for 2.00 ms. At 0.1
    // ms the rounding of the printed time is already 5 percent of it, so shorter times are left
    // out, and with them a division by zero.
    if (p.prompt > 0.1) {
        EXPECT_NEAR(std::stod(p.prompt_tps) / (6000.0 / p.prompt), 1.0, 0.1);
    }

    // The load happens once per context, so a reset keeps its time to the last bit while the
    // counts and the other times start over.
    const double load_ms = t.t_load_ms;
    llama_v3_reset_timings(ctx_);
    const llama_v3_timings r = llama_v3_get_timings(ctx_);
    expect_nothing_counted(r);
    EXPECT_EQ(r.t_load_ms, load_ms);
    EXPECT_GE(r.t_start_ms, t.t_start_ms);
    EXPECT_GE(r.t_end_ms, r.t_start_ms);

    // a null context prints nothing and reads as zeros
    g_log.clear();
    llama_v3_print_timings(nullptr);
    llama_v3_reset_timings(nullptr);
    EXPECT_TRUE(g_log.empty());
    // The clamp to 1 belongs to a real context; without one the count is a plain 0.
    EXPECT_EQ(llama_v3_get_timings(nullptr).n_eval, 0);
}

TEST(LlamaV3SystemInfo, FeaturesOfTheBuild) {
    // the build's flags: AVX2, FMA and F16C (so AVX and SSE3), nothing of
    // AVX-512 or the other architectures; BLAS only where the GPU offload
    // is built in
    const std::string want = "AVX = 1 | AVX2 = 1 | AVX512 = 0 | AVX512_VBMI = 0 | AVX512_VNNI = 0 | FMA = 1 | "
                             "NEON = 0 | ARM_FMA = 0 | F16C = 1 | FP16_VA = 0 | WASM_SIMD = 0 | BLAS = " LLAMA_V3_BUILD_BLAS
                             " | SSE3 = 1 | VSX = 0 | ";
    // The text is copied before the second call, since both calls return the same pointer.
    // Comparing it again afterwards shows that a repeated call rebuilds the text and does not
    // append to it.
    const char * first = llama_v3_print_system_info();
    EXPECT_EQ(std::string(first), want);
    const char * second = llama_v3_print_system_info();
    EXPECT_EQ(second, first);
    EXPECT_EQ(std::string(second), want);
}

} // namespace
