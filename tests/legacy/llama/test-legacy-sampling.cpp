// The samplers of both legacy generations against the float32 numpy
// rendering of make_sampling_cases.py: one table of cases, each a candidate
// list, a seed and a sampler chain, with the list, the picked id, mu and the
// engine's next output expected afterwards, run through the exported
// functions of each generation on a bare context.

#include "legacy-llama-test-util.h"
#include "llama-v2-model.h"
#include "llama-v2.h"
#include "llama-v3-model.h"
#include "llama-v3.h"
#include "llama.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds one block of the cases file, from its "case" line to its "end" line. The defaults stand
// for keys a block leaves out. For example, want_token stays -1, which is also what the runner
// holds when no picker has run.
struct sampler_case {
    std::string name;
    // The value 3 selects the third generation in the test; any other value runs the second.
    int         gen = 3;
    // Skips the comparison of ids, logits and p. The size, sorted flag, token, mu and next engine
    // output are still checked.
    bool        size_only = false;
    bool        sorted = false;
    // Kept in the third generation's record type for both generations; check_case copies it into
    // the type under test.
    std::vector<llama_v3_token_data> list;
    uint32_t    seed = 1;
    size_t      n_vocab = 0;
    std::vector<float> guide;
    float       mu = 0;
    // One inner vector per "op" line, sampler name first and its parameters after it, still as
    // text. runner::op parses them when the chain runs.
    std::vector<std::vector<std::string>> ops;
    size_t      want_size = 0;
    bool        want_sorted = false;
    std::vector<int32_t> want_ids;
    std::vector<float>   want_logits, want_p, want_guide;
    int32_t     want_token = -1;
    float       want_mu = 0;
    // The raw engine output expected after the chain. It exposes a sampler that draws too many or
    // too few values even when the picked id happens to be right.
    uint32_t    want_next = 0;
};

// Reads until an extraction fails, at the end of the line or at the first word that is no T. The
// stream is left failed, so nothing more can be read from that line afterwards.
template <typename T> std::vector<T> rest(std::istringstream & in) {
    std::vector<T> out;
    T v;
    while (in >> v) {
        out.push_back(v);
    }
    return out;
}

// strtof accepts "inf" and "-inf", which stream extraction into a float need not do. A word that
// is no number gives 0 rather than an error.
float to_float(const std::string & s) { return std::strtof(s.c_str(), nullptr); }

// Splits into words first and converts them after, so that an infinite value does not end the list
// early.
std::vector<float> floats(std::istringstream & in) {
    std::vector<float> out;
    for (const std::string & s : rest<std::string>(in)) {
        out.push_back(to_float(s));
    }
    return out;
}

// Dispatches on the first word of each line and fills c until "end" stores it. Lines with an
// unknown key are passed over. A file that cannot be opened gives an empty list, which the caller
// has to catch by counting the cases.
std::vector<sampler_case> read_cases(const std::string & path) {
    std::vector<sampler_case> cases;
    std::ifstream f(path);
    std::string line;
    sampler_case c;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        // Declared inside the loop so that a blank line leaves it empty and matches no branch,
        // instead of repeating the previous key.
        std::string key;
        in >> key;
        if (key == "case") {
            // The reset is needed because list and ops are appended to: without it a case would
            // inherit the candidates and the chain of the one before.
            c = sampler_case();
            std::string flags;
            in >> c.name >> c.gen >> flags;
            c.size_only = flags == "size-only";
        } else if (key == "list") {
            // The line carries the sorted flag, the count and then the pairs. For example, "list 0
            // 2 5 1.5 7 -inf" gives two unsorted candidates, id 5 with logit 1.5 and id 7 with
            // minus infinity.
            size_t n;
            int sorted;
            in >> sorted >> n;
            c.sorted = sorted != 0;
            for (size_t i = 0; i < n; i++) {
                int32_t id;
                std::string logit;
                in >> id >> logit;
                c.list.push_back({ id, to_float(logit), 0.0f });
            }
        } else if (key == "seed") {
            in >> c.seed;
        } else if (key == "nvocab") {
            in >> c.n_vocab;
        } else if (key == "guide") {
            // The count is read just to step over it, since floats takes whatever remains on the
            // line. Left unread, it would become the first guidance logit.
            size_t n;
            in >> n;
            c.guide = floats(in);
        } else if (key == "mu") {
            std::string v;
            in >> v;
            c.mu = to_float(v);
        } else if (key == "op") {
            // The order of the "op" lines in the file is the order in which the samplers run.
            c.ops.push_back(rest<std::string>(in));
        } else if (key == "want") {
            std::string what;
            in >> what;
            if (what == "size") {
                // Takes up the word that stands between the size and the flag.
                std::string s;
                int sorted;
                in >> c.want_size >> s >> sorted;
                c.want_sorted = sorted != 0;
            } else if (what == "ids") {
                c.want_ids = rest<int32_t>(in);
            } else if (what == "logits") {
                c.want_logits = floats(in);
            } else if (what == "p") {
                c.want_p = floats(in);
            } else if (what == "guide") {
                c.want_guide = floats(in);
            } else if (what == "token") {
                // The two key strings take up the words between the values, and mu goes through
                // text for the same reason as the logits.
                std::string mu_key, mu, next_key;
                in >> c.want_token >> mu_key >> mu >> next_key >> c.want_next;
                c.want_mu = to_float(mu);
            }
        } else if (key == "end") {
            // Stores a copy, so a block without its "end" line never reaches the list.
            cases.push_back(c);
        }
    }
    return cases;
}

// The exported samplers of both generations under one set of names, so
// that one runner drives either.
namespace api {
// Defines two overloads per sampler, told apart by the context and array types, so runner can call
// api::top_k(ctx, c, ...) without knowing its generation. The remaining arguments are passed by
// value and convert to the parameter types at the inner call.
#define LEGACY_SAMPLER_PAIR(name, v3fn, v2fn)                                                       \
    template <typename... A> auto name(llama_v3_context * c, llama_v3_token_data_array * a, A... args) { \
        return v3fn(c, a, args...);                                                                 \
    }                                                                                               \
    template <typename... A> auto name(llama_v2_context * c, llama_v2_token_data_array * a, A... args) { \
        return v2fn(c, a, args...);                                                                 \
    }
// The deduced return type is void for samplers that just edit the list and the token id for those
// that pick; returning a void call is allowed in C++.
LEGACY_SAMPLER_PAIR(softmax, llama_v3_sample_softmax, llama_v2_sample_softmax)
LEGACY_SAMPLER_PAIR(top_k, llama_v3_sample_top_k, llama_v2_sample_top_k)
LEGACY_SAMPLER_PAIR(top_p, llama_v3_sample_top_p, llama_v2_sample_top_p)
LEGACY_SAMPLER_PAIR(tail_free, llama_v3_sample_tail_free, llama_v2_sample_tail_free)
LEGACY_SAMPLER_PAIR(typical, llama_v3_sample_typical, llama_v2_sample_typical)
LEGACY_SAMPLER_PAIR(temperature, llama_v3_sample_temperature, llama_v2_sample_temperature)
LEGACY_SAMPLER_PAIR(repetition, llama_v3_sample_repetition_penalty, llama_v2_sample_repetition_penalty)
LEGACY_SAMPLER_PAIR(frequency, llama_v3_sample_frequency_and_presence_penalties,
                    llama_v2_sample_frequency_and_presence_penalties)
LEGACY_SAMPLER_PAIR(greedy, llama_v3_sample_token_greedy, llama_v2_sample_token_greedy)
LEGACY_SAMPLER_PAIR(draw, llama_v3_sample_token, llama_v2_sample_token)
LEGACY_SAMPLER_PAIR(mirostat, llama_v3_sample_token_mirostat, llama_v2_sample_token_mirostat)
LEGACY_SAMPLER_PAIR(mirostat2, llama_v3_sample_token_mirostat_v2, llama_v2_sample_token_mirostat_v2)
#undef LEGACY_SAMPLER_PAIR
inline void seed(llama_v3_context * c, uint32_t s) { llama_v3_set_rng_seed(c, s); }
// The second generation is given a signed seed, so values above 0x7FFFFFFF turn negative in the
// cast.
inline void seed(llama_v2_context * c, uint32_t s) { llama_v2_set_rng_seed(c, (int) s); }
} // namespace api

// Runs one case's chain through the exported functions of ctx's generation.
template <typename Ctx, typename Array> struct runner {
    Ctx * ctx;
    // Present for both generations, but used by the "guidance" op alone, which exists in the
    // third.
    llama_v3_context * guidance;
    // Stays -1 until a picker runs; a later picker in the same chain overwrites it.
    int32_t token = -1;
    // Passed by address to both Mirostats, so the value one op leaves is what the next one starts
    // from.
    float mu = 0;

    // Words after op[0] are positional and are not counted first, so an op line must carry all its
    // parameters. It returns void because FAIL needs that.
    void op(const std::vector<std::string> & op, Array * c) {
        const std::string & name = op[0];
        auto num   = [&](size_t i) { return to_float(op[i]); };
        auto count = [&](size_t i) { return (size_t) std::stoll(op[i]); };
        // Turns the tail of the line into token ids. With "repeat 1.1 5 9", num(1) is 1.1 and
        // ids(2) is { 5, 9 }.
        auto ids   = [&](size_t from) {
            std::vector<int32_t> out;
            for (size_t i = from; i < op.size(); i++) {
                out.push_back(std::stoi(op[i]));
            }
            return out;
        };
        if (name == "softmax") {
            api::softmax(ctx, c);
        } else if (name == "top_k") {
            api::top_k(ctx, c, std::stoi(op[1]), count(2));
        } else if (name == "top_p") {
            api::top_p(ctx, c, num(1), count(2));
        } else if (name == "tail_free") {
            api::tail_free(ctx, c, num(1), count(2));
        } else if (name == "typical") {
            api::typical(ctx, c, num(1), count(2));
        } else if (name == "temp") {
            api::temperature(ctx, c, num(1));
        } else if (name == "repeat") {
            // Kept in a named variable so that the pointer given to the sampler stays valid during
            // the call.
            const auto last = ids(2);
            api::repetition(ctx, c, last.data(), last.size(), num(1));
        } else if (name == "freq") {
            // Two penalties come before the ids here, so the ids start at word 3 and not 2.
            const auto last = ids(3);
            api::frequency(ctx, c, last.data(), last.size(), num(1), num(2));
        } else if (name == "guidance") {
            // The branch must be dropped at compile time: the guidance function takes
            // third-generation types and would not compile with a second-generation context.
            if constexpr (std::is_same<Ctx, llama_v3_context>::value) {
                llama_v3_sample_classifier_free_guidance(ctx, c, guidance, num(1));
            } else {
                FAIL() << "the second generation has no guidance";
            }
        } else if (name == "greedy") {
            token = api::greedy(ctx, c);
        } else if (name == "draw") {
            token = api::draw(ctx, c);
        } else if (name == "mirostat") {
            token = api::mirostat(ctx, c, num(1), num(2), std::stoi(op[3]), &mu);
        } else if (name == "mirostat2") {
            token = api::mirostat2(ctx, c, num(1), num(2), &mu);
        } else {
            // FAIL records the failure and leaves this method only; check_case still goes on to
            // the next op.
            FAIL() << "unknown sampler " << name;
        }
    }
};

// Decides which ops should raise the context's n_sample, so it must list the same names as the
// branches of runner::op that set token.
bool is_picker(const std::string & name) {
    return name == "greedy" || name == "draw" || name == "mirostat" || name == "mirostat2";
}

// Compares one field of the first n records, the logit or p. The want list must hold at least n
// values.
template <typename Data> void expect_near_all(const std::vector<float> & want, const Data * got, size_t n, bool logit) {
    for (size_t i = 0; i < n; i++) {
        const float g = logit ? got[i].logit : got[i].p;
        // Infinities are compared exactly, because the difference of two equal infinities is NaN
        // and would fail a nearness check.
        if (std::isinf(want[i])) {
            EXPECT_EQ(g, want[i]) << "entry " << i;
        } else {
            // The tolerance is absolute up to magnitude 1 and relative above it: 2e-6 for a wanted
            // 0.3, but 4e-5 for a wanted 20.
            EXPECT_NEAR(g, want[i], 2e-6f * std::max(1.0f, std::fabs(want[i]))) << (logit ? "logit" : "p") << " of entry " << i;
        }
    }
}

// Seeds a fresh context, runs the whole chain on one list and compares just the final state, so a
// wrong step in the middle shows up in what it leaves behind.
template <typename Ctx, typename Data, typename Array> void check_case(const sampler_case & tc) {
    // a bare context: the engine, the counters and the vocabulary size
    std::unique_ptr<Ctx> ctx(new Ctx);
    llama_v3_model model3;
    // The third generation's context points to a model, the second's contains one, so the
    // vocabulary size is set in two ways.
    if constexpr (std::is_same<Ctx, llama_v3_context>::value) {
        model3.hparams.n_vocab = (uint32_t) tc.n_vocab;
        ctx->model = &model3;
    } else {
        ctx->model.hparams.n_vocab = (uint32_t) tc.n_vocab;
    }
    llama_v3_context guidance;
    guidance.logits = tc.guide;
    api::seed(ctx.get(), tc.seed);

    // Rebuilt record by record because the generations have separate record types.
    std::vector<Data> data;
    for (const auto & d : tc.list) {
        data.push_back({ d.id, d.logit, d.p });
    }
    // The array points into data and does not own it, so data must not grow or shrink from here
    // on.
    Array c = { data.data(), data.size(), tc.sorted };
    runner<Ctx, Array> run{ ctx.get(), &guidance };
    run.mu = tc.mu;
    int pickers = 0;
    for (const auto & op : tc.ops) {
        run.op(op, &c);
        pickers += is_picker(op[0]);
    }

    // Stops the case on a wrong size, since the loops below index the wanted lists by c.size.
    ASSERT_EQ(c.size, tc.want_size);
    EXPECT_EQ(c.sorted, tc.want_sorted);
    // The samplers must work in place and shorten the list through its size, not by switching to
    // another buffer.
    EXPECT_EQ(c.data, data.data());
    EXPECT_EQ(run.token, tc.want_token);
    EXPECT_NEAR(run.mu, tc.want_mu, 1e-5f * std::max(1.0f, std::fabs(tc.want_mu)));
    // a picker on an empty list counts nothing and draws nothing
    EXPECT_EQ(ctx->n_sample, tc.list.empty() ? 0 : pickers);
    // Reading the output advances the engine, so this comes after the chain has run and is done
    // once.
    EXPECT_EQ(ctx->rng(), tc.want_next);
    if (!tc.size_only) {
        for (size_t i = 0; i < c.size; i++) {
            EXPECT_EQ(c.data[i].id, tc.want_ids[i]) << "entry " << i;
        }
        expect_near_all(tc.want_logits, c.data, c.size, true);
        expect_near_all(tc.want_p, c.data, c.size, false);
    }
    // An empty wanted guide means the case does not look at the guidance logits.
    if (!tc.want_guide.empty()) {
        ASSERT_EQ(guidance.logits.size(), tc.want_guide.size());
        for (size_t i = 0; i < tc.want_guide.size(); i++) {
            EXPECT_NEAR(guidance.logits[i], tc.want_guide[i], 2e-6f * std::max(1.0f, std::fabs(tc.want_guide[i])));
        }
    }
}

TEST(LegacySamplers, EqualTheNumpyRendering) {
    const std::string & dir = legacy_llama_test::fixture_dir("make_sampling_cases.py");
    ASSERT_FALSE(dir.empty()) << legacy_llama_test::fixture_failure("make_sampling_cases.py");
    LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(dir + "/cases"), "the sampler cases of make_sampling_cases.py");
    const std::vector<sampler_case> cases = read_cases(dir + "/cases");
    // Without a lower bound, an unreadable or cut file would give few or no cases and the test
    // would pass having checked nothing.
    ASSERT_GE(cases.size(), 80u);
    for (const sampler_case & tc : cases) {
        SCOPED_TRACE(tc.name + " v" + std::to_string(tc.gen));
        tc.gen == 3 ? check_case<llama_v3_context, llama_v3_token_data, llama_v3_token_data_array>(tc)
                    : check_case<llama_v2_context, llama_v2_token_data, llama_v2_token_data_array>(tc);
    }
}

// Two contexts seeded alike draw the same sequence; the reseeding rules of
// the third generation keep every value but 0xFFFFFFFF.
TEST(LegacySamplers, SeedingAndRepeatability) {
    llama_v3_context a, b;
    // One below the value the reseeding treats specially, so it must reach the engine unchanged.
    llama_v3_set_rng_seed(&a, 0xFFFFFFFEu);
    std::mt19937 want(0xFFFFFFFEu);
    EXPECT_EQ(a.rng(), want());
    llama_v3_set_rng_seed(&a, 99);
    llama_v3_set_rng_seed(&b, 99);
    for (int i = 0; i < 20; i++) {
        std::vector<llama_v3_token_data> da, db;
        for (int t = 0; t < 30; t++) {
            // The logits depend on the round as well as on the id, so the 20 draws do not all see
            // the same distribution.
            da.push_back({ t, std::sin(t * 1.7f + i) * 3, 0 });
        }
        // Each context gets its own copy, because sampling edits the list it is given.
        db = da;
        llama_v3_token_data_array ca = { da.data(), da.size(), false }, cb = { db.data(), db.size(), false };
        EXPECT_EQ(llama_v3_sample_token(&a, &ca), llama_v3_sample_token(&b, &cb));
    }
    EXPECT_EQ(a.n_sample, 20);
    // the pickers refuse to run without a context
    llama_v3_token_data one = { 3, 1.0f, 0 };
    llama_v3_token_data_array c = { &one, 1, false };
    float mu = 1;
    EXPECT_EQ(llama_v3_sample_token(nullptr, &c), -1);
    EXPECT_EQ(llama_v3_sample_token_mirostat_v2(nullptr, &c, 1, 1, &mu), -1);
    // Greedy needs no random number, so it still answers without a context, with the id of the
    // single entry.
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &c), 3);
}

// NaN logits from a host sort last instead of breaking the sort.
TEST(LegacySamplers, NanLogitsSortLast) {
    std::vector<llama_v3_token_data> d;
    for (int t = 0; t < 200; t++) {
        // The multiples of 7 below 200 run from 0 to 196, which makes 29 NaN entries and leaves
        // 171 real ones, the bound used in the loops below.
        d.push_back({ t, t % 7 == 0 ? NAN : (float) ((t * 37) % 101), 0 });
    }
    llama_v3_token_data_array c = { d.data(), d.size(), false };
    // With k = 0 the whole list is kept, so this call serves as a plain sort, and it works without
    // a context.
    llama_v3_sample_top_k(nullptr, &c, 0, 0);
    ASSERT_EQ(c.size, 200u);
    for (size_t i = 0; i < 171; i++) {
        EXPECT_FALSE(std::isnan(c.data[i].logit)) << i;
    }
    for (size_t i = 171; i < 200; i++) {
        EXPECT_TRUE(std::isnan(c.data[i].logit)) << i;
    }
}

// The records form of the third generation's Mirostats (the generation
// service's, over the current runtime's records with the request's
// generator) draws as the context form does from a context seeded alike:
// the same ids, the same mu bits and the same kept list, m = 1 (no estimate:
// one entry kept) and a mu below every surprise included; an empty list gives
// -1 and leaves the generator as it was.
TEST(LegacySamplers, RecordsMirostatDrawsAsTheContextForm) {
    const uint32_t n_vocab = 50;
    llama_v3_model model;
    model.hparams.n_vocab = n_vocab;
    // One Mirostat setting. m matters to variant 1 only; the rows of variant 2 leave it at 0.
    struct draw_case {
        int variant;
        int32_t m;
        float mu;
    };
    const draw_case cases[] = { { 1, 100, 6.0f }, { 1, 1, 6.0f }, { 1, 0, 3.0f }, { 2, 0, 6.0f }, { 2, 0, 0.01f } };
    for (const draw_case & dc : cases) {
        SCOPED_TRACE("mirostat " + std::to_string(dc.variant) + " m " + std::to_string(dc.m));
        llama_v3_context ctx;
        ctx.model = &model;
        llama_v3_set_rng_seed(&ctx, 7);
        std::mt19937 rng(7);
        // Each form carries its own mu through the 12 steps, so a difference in one step also
        // affects the steps after it.
        float mu_ctx = dc.mu, mu_rec = dc.mu;
        for (int step = 0; step < 12; step++) {
            std::vector<llama_v3_token_data> a;
            std::vector<llama_token_data> b;
            for (int t = 0; t < (int) n_vocab; t++) {
                const float logit = std::sin(t * 2.3f + step) * 4 + (t % 5 == 0 ? 2.0f : 0.0f);
                a.push_back({ t, logit, 0 });
                b.push_back({ t, logit, 0 });
            }
            llama_v3_token_data_array ca = { a.data(), a.size(), false };
            llama_token_data_array cb = { b.data(), b.size(), false };
            const int32_t x = dc.variant == 1 ? llama_v3_sample_token_mirostat(&ctx, &ca, 5.0f, 0.1f, dc.m, &mu_ctx)
                                              : llama_v3_sample_token_mirostat_v2(&ctx, &ca, 5.0f, 0.1f, &mu_ctx);
            const int32_t y = dc.variant == 1
                                  ? llama_v3_sample_records_mirostat(rng, n_vocab, &cb, 5.0f, 0.1f, dc.m, &mu_rec)
                                  : llama_v3_sample_records_mirostat_v2(rng, &cb, 5.0f, 0.1f, &mu_rec);
            ASSERT_EQ(x, y) << "step " << step;
            // Compares the bits, which is stricter than float equality: 0 and -0 would count as
            // equal there.
            ASSERT_EQ(std::memcmp(&mu_ctx, &mu_rec, sizeof(float)), 0) << "step " << step;
            ASSERT_EQ(ca.size, cb.size);
            // With m = 1 a single entry is kept at each step. The small starting mu guarantees
            // that for step 0 only, because mu is updated afterwards and may let more entries in.
            if ((dc.variant == 1 && dc.m == 1) || (dc.mu < 0.1f && step == 0)) {
                EXPECT_EQ(cb.size, 1u);
            }
            for (size_t i = 0; i < cb.size; i++) {
                EXPECT_EQ(a[i].id, b[i].id);
                EXPECT_EQ(std::memcmp(&a[i].p, &b[i].p, sizeof(float)), 0);
            }
        }
        // Equal next outputs show that both forms took the same number of values from their
        // generators.
        EXPECT_EQ(ctx.rng(), rng());
    }
    // The second generator is never handed to a sampler and serves as the reference for the last
    // check.
    std::mt19937 rng(3), untouched(3);
    llama_token_data_array empty = { nullptr, 0, false };
    float mu = 1.0f;
    EXPECT_EQ(llama_v3_sample_records_mirostat(rng, n_vocab, &empty, 5.0f, 0.1f, 100, &mu), -1);
    EXPECT_EQ(llama_v3_sample_records_mirostat_v2(rng, &empty, 5.0f, 0.1f, &mu), -1);
    EXPECT_EQ(mu, 1.0f);
    EXPECT_EQ(rng(), untouched());
}

} // namespace
