// The sampling functions against sampling_oracle.py, which computes their
// formulas in numpy over candidate arrays with ties, -inf entries, single
// candidates and equal logits; then the edge cases one by one.

#include "llama-fake-context.h"
#include "llama-test-util.h"

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <set>

using namespace llama_test;

namespace {

#ifndef SAMPLING_ORACLE
#error "SAMPLING_ORACLE names the oracle script"
#endif

// The oracle stores floats as the hex of their 32 bits, so a value arrives exactly, including NaN
// and the infinities, which JSON numbers cannot hold. "3f800000" is read in base 16 and its bits
// copied into a float, giving 1.0.
float f32(const json & hex) {
    const uint32_t u = (uint32_t) std::stoul(hex.get<std::string>(), nullptr, 16);
    float f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

// The tolerance is absolute up to a magnitude of 1 and relative above it: with tol 1e-6, an
// expected 0.01 allows a difference of 1e-6 and an expected 100 allows 1e-4. An expected NaN
// accepts only NaN, and an expected infinity only the same infinity; a NaN against a finite value
// fails the comparison.
bool near(float actual, float expected, float tol) {
    if (std::isnan(expected) || std::isinf(expected)) {
        return std::isnan(expected) ? std::isnan(actual) : actual == expected;
    }
    return std::fabs(actual - expected) <= tol * std::max(1.0f, std::fabs(expected));
}

// The script runs once, on the first call, and the parsed cases stay in a static for the later
// tests, so references into them remain valid. A failed run is reported in whichever test happens
// to call first.
const json & oracle_cases() {
    static json cases;
    static TempDir dir;
    if (cases.is_null()) {
        const std::string out = dir / "cases.json";
        const lantern_test::process_result run = lantern_test::run_process({LANTERN_PYTHON, SAMPLING_ORACLE, out});
        EXPECT_TRUE(run.ok()) << run;
        cases = read_json(out);
    }
    return cases;
}

// Owns the candidates and the array view that the sampling functions take. The view points into
// data, so a copy of this struct would still point at the original's vector. The functions reorder
// and cut the view in place: read arr.size afterwards, not data.size().
struct Candidates {
    std::vector<llama_token_data> data;
    llama_token_data_array arr;

    // logits must be at least as long as ids, since the loop runs over ids. The probabilities
    // start at 0 for the sampling function to fill in.
    Candidates(const std::vector<llama_token> & ids, const std::vector<float> & logits, bool sorted) {
        for (size_t i = 0; i < ids.size(); ++i) {
            data.push_back({ids[i], logits[i], 0.0f});
        }
        // Taken only after the last push_back, because a growing vector may move its storage and
        // leave the pointer dangling.
        arr = {data.data(), data.size(), sorted};
    }
    Candidates(const json & ids, const json & logits, bool sorted)
        : Candidates(ids.get<std::vector<llama_token>>(), floats(logits), sorted) {}

    // Static, so that the delegating constructor can call it before the object exists and the
    // mirostat and guidance tests can decode plain arrays.
    static std::vector<float> floats(const json & hex) {
        std::vector<float> out;
        for (const auto & h : hex) {
            out.push_back(f32(h));
        }
        return out;
    }
};

// Maps a case's function name to the call with that case's parameters. The context is null
// throughout, as none of these filters draws a random number.
void run_filter(const json & c, llama_token_data_array * a) {
    const std::string fn = c["fn"];
    const json & p       = c["params"];
    if (fn == "softmax") {
        llama_sample_softmax(nullptr, a);
    } else if (fn == "top_k") {
        llama_sample_top_k(nullptr, a, p["k"].get<int>(), p["min_keep"].get<size_t>());
    } else if (fn == "top_p") {
        llama_sample_top_p(nullptr, a, p["p"].get<float>(), p["min_keep"].get<size_t>());
    } else if (fn == "min_p") {
        llama_sample_min_p(nullptr, a, p["p"].get<float>(), p["min_keep"].get<size_t>());
    } else if (fn == "tail_free") {
        llama_sample_tail_free(nullptr, a, p["z"].get<float>(), p["min_keep"].get<size_t>());
    } else if (fn == "typical") {
        llama_sample_typical(nullptr, a, p["p"].get<float>(), p["min_keep"].get<size_t>());
    } else if (fn == "temp") {
        llama_sample_temp(nullptr, a, p["temp"].get<float>(), p["smoothing_factor"].get<float>());
    } else if (fn == "entropy") {
        llama_sample_entropy(nullptr, a, p["min_temp"].get<float>(), p["max_temp"].get<float>(),
                             p["exponent"].get<float>(), p["smoothing_factor"].get<float>());
    } else if (fn == "penalties") {
        const std::vector<llama_token> last = p["last"].get<std::vector<llama_token>>();
        llama_sample_repetition_penalties(nullptr, a, last.data(), p["last_n"].get<size_t>(),
                                          p["repeat"].get<float>(), p["freq"].get<float>(),
                                          p["present"].get<float>());
    } else {
        // FAIL returns from this helper only; the calling test goes on and compares the candidates
        // unfiltered.
        FAIL() << "unknown function " << fn;
    }
}

TEST(LlamaSampling, FiltersMatchTheFormulas) {
    int n_checked = 0;
    for (const json & c : oracle_cases()) {
        const std::string fn = c["fn"];
        // These kinds need a context or a different layout of the case and have tests of their
        // own.
        if (fn == "draws" || fn == "mirostat" || fn == "guidance") {
            continue;
        }
        Candidates cand(c["ids"], c["logits"], c["sorted"].get<bool>());
        const std::string where = fn + " " + c["params"].dump() + " on " + c["name"].get<std::string>();
        // Greedy returns a token instead of editing the array, so there is nothing further to
        // compare.
        if (fn == "greedy") {
            EXPECT_EQ(llama_sample_token_greedy(nullptr, &cand.arr), c["token"].get<llama_token>()) << where;
            continue;
        }
        run_filter(c, &cand.arr);
        // Fatal, because the loop below indexes the oracle's out_key by position up to this size.
        ASSERT_EQ(cand.arr.size, c["out_size"].get<size_t>()) << where;
        EXPECT_EQ(cand.arr.sorted, c["out_sorted"].get<bool>()) << where;
        std::set<llama_token> seen;
        for (size_t i = 0; i < cand.arr.size; ++i) {
            const llama_token_data & d = cand.arr.data[i];
            const std::string id       = std::to_string(d.id);
            // Without this check, one id repeated could stand in for two candidates with equal
            // keys and still pass the key comparison.
            ASSERT_TRUE(seen.insert(d.id).second) << where << ": id " << id << " twice";
            // Fatal as well: reading a missing key from a const json object is undefined.
            ASSERT_TRUE(c["out_key_by_id"].contains(id)) << where << ": id " << id;
            // the order: the key of the id at each place (candidates of equal
            // keys may trade places)
            EXPECT_TRUE(near(f32(c["out_key_by_id"][id]), f32(c["out_key"][i]), 1e-6f))
                << where << " at " << i << ": id " << id;
            EXPECT_TRUE(near(d.logit, f32(c["out_logit_by_id"][id]), 1e-6f))
                << where << " at " << i << ": logit " << d.logit << " of id " << id;
            if (c["check_p"].get<bool>()) {
                const float want = f32(c["out_p_by_id"][id]);
                EXPECT_TRUE(std::isnan(want) ? std::isnan(d.p) : std::fabs(d.p - want) <= 1e-6f)
                    << where << " at " << i << ": p " << d.p << " of id " << id << ", not " << want;
            }
        }
        n_checked++;
    }
    // Keeps the test from passing on an empty or truncated case list. Greedy cases leave the loop
    // before the counter and do not add to it.
    EXPECT_GT(n_checked, 1000);
}

// How far u lies from the cumulative sums beside token: last-bit differences
// of the oracle's probabilities may move a draw across a boundary that close.
double boundary_distance(const llama_token_data_array & a, llama_token token, double u) {
    // Dividing by the actual sum puts the boundaries on the same 0 to 1 scale as u, even when the
    // float probabilities do not add up to exactly 1.
    double sum = 0;
    for (size_t i = 0; i < a.size; ++i) {
        sum += a.data[i].p;
    }
    double cum  = 0;
    // Stays at 1.0 if the token is not among the candidates, which fails the caller's bound.
    double best = 1.0;
    for (size_t i = 0; i < a.size; ++i) {
        cum += a.data[i].p / sum;
        // Looks at the upper edge of the token's interval and at its lower edge, which is the
        // upper edge of the candidate before it. With probabilities 0.2, 0.5, 0.3, the second
        // token and u = 0.69, the edges are 0.2 and 0.7 and the result is 0.01.
        if (a.data[i].id == token || (i + 1 < a.size && a.data[i + 1].id == token)) {
            best = std::min(best, std::fabs(cum - u));
        }
    }
    return best;
}

TEST(LlamaSampling, DrawsFollowTheSeededGenerator) {
    FakeContext fake({}, false, 128);
    for (const json & c : oracle_cases()) {
        if (c["fn"] != "draws") {
            continue;
        }
        // One context serves all the cases, so the generator is restarted for each.
        llama_set_rng_seed(fake.ctx.get(), c["seed"].get<uint32_t>());
        int step = 0;
        for (const json & d : c["draws"]) {
            Candidates cand(d["ids"], d["logits"], false);
            const llama_token got  = llama_sample_token(fake.ctx.get(), &cand.arr);
            const llama_token want = d["token"].get<llama_token>();
            // A different token is accepted only if u lies within 1e-6 of an edge of the wanted
            // one. The next draw is not disturbed by it, because its candidates come from the case
            // and not from the token drawn.
            if (got != want) {
                EXPECT_LT(boundary_distance(cand.arr, want, d["u"].get<double>()), 1e-6)
                    << "seed " << c["seed"] << " draw " << step << ": " << got << " instead of " << want;
            }
            step++;
        }
    }
}

TEST(LlamaSampling, DrawMatchesTheStandardDiscreteDistribution) {
    FakeContext fake({}, false, 64);
    // This generator shadows the one in the context: both start from 77 and must advance equally
    // at every step. The logits come from a separate generator so that making them does not
    // advance this one.
    std::mt19937 rng(77);
    llama_set_rng_seed(fake.ctx.get(), 77);
    std::mt19937 weights_rng(5);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    for (int step = 0; step < 500; ++step) {
        // Runs through 1 to 23 candidates. With a single one (steps 0, 23, 46...) the draw must
        // still use up as much of the generator as the standard distribution does, or the steps
        // after it diverge.
        const size_t n = 1 + step % 23;
        std::vector<llama_token> ids(n);
        std::vector<float> logits(n);
        for (size_t i = 0; i < n; ++i) {
            ids[i]    = (llama_token) i;
            logits[i] = normal(weights_rng);
        }
        Candidates cand(ids, logits, false);
        const llama_token got = llama_sample_token(fake.ctx.get(), &cand.arr);
        // Read after the draw, since it is the sampling call that fills in the probabilities, and
        // in the order it left the array, so that an index from dist refers to the same candidate.
        std::vector<float> p;
        for (size_t i = 0; i < cand.arr.size; ++i) {
            p.push_back(cand.arr.data[i].p);
        }
        std::discrete_distribution<> dist(p.begin(), p.end());
        ASSERT_EQ(got, cand.arr.data[dist(rng)].id) << "step " << step;
    }
    EXPECT_EQ(fake.ctx->n_sample, 500);
}

TEST(LlamaSampling, MirostatCarriesMu) {
    for (const json & c : oracle_cases()) {
        if (c["fn"] != "mirostat") {
            continue;
        }
        FakeContext fake({}, false, c["n_vocab"].get<uint32_t>());
        llama_set_rng_seed(fake.ctx.get(), c["seed"].get<uint32_t>());
        float mu         = 10.0f;
        const int version = c["version"];
        int step         = 0;
        for (const json & s : c["steps"]) {
            std::vector<llama_token> ids(c["n_vocab"].get<size_t>());
            for (size_t i = 0; i < ids.size(); ++i) {
                ids[i] = (llama_token) i;
            }
            Candidates cand(ids, Candidates::floats(s["logits"]), false);
            // On the first step this checks that the oracle also began at 10; on later ones, that
            // its mu_in continues from its previous mu_out.
            ASSERT_TRUE(near(mu, f32(s["mu_in"]), 1e-5f)) << "step " << step;
            const llama_token tok =
                version == 1 ? llama_sample_token_mirostat(fake.ctx.get(), &cand.arr, c["tau"], c["eta"],
                                                           s["m"].get<int>(), &mu)
                             : llama_sample_token_mirostat_v2(fake.ctx.get(), &cand.arr, c["tau"], c["eta"], &mu);
            // Exact, with no allowance for a draw near a boundary, and fatal, because the
            // following steps depend on the state this one leaves.
            ASSERT_EQ(tok, s["token"].get<llama_token>()) << "mirostat v" << version << " step " << step;
            ASSERT_EQ(cand.arr.size, s["size_out"].get<size_t>()) << "step " << step;
            EXPECT_TRUE(near(mu, f32(s["mu_out"]), 1e-5f)) << "step " << step;
            // Continues from the oracle's value, so that rounding differences within the tolerance
            // do not add up over the steps.
            mu = f32(s["mu_out"]);
            step++;
        }
    }
}

TEST(LlamaSampling, GuidanceBlendsLogSoftmaxes) {
    for (const json & c : oracle_cases()) {
        if (c["fn"] != "guidance") {
            continue;
        }
        std::vector<float> logits = Candidates::floats(c["logits"]);
        std::vector<float> guide  = Candidates::floats(c["guidance"]);
        // The guidance call takes no length, so the context's vocabulary size has to match the
        // arrays. The result is written over logits.
        FakeContext fake({}, false, (uint32_t) logits.size());
        llama_sample_apply_guidance(fake.ctx.get(), logits.data(), guide.data(), c["scale"].get<float>());
        for (size_t i = 0; i < logits.size(); ++i) {
            EXPECT_TRUE(near(logits[i], f32(c["out"][i]), 1e-6f)) << i;
        }
    }
}

// The same seed gives the same candidates, and each id equals its index until a sampling function
// reorders them.
std::vector<llama_token_data> random_candidates(size_t n, uint32_t seed, float scale = 3.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<llama_token_data> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = {(llama_token) i, normal(rng), 0.0f};
    }
    return out;
}

TEST(LlamaSampling, SoftmaxTrustsTheSortedFlag) {
    std::vector<llama_token_data> d = {{0, 1.0f, 0}, {1, 3.0f, 0}, {2, 2.0f, 0}};
    // The flag claims a descending order that 1, 3, 2 does not have. A softmax that sorted anyway
    // would put id 1 first.
    llama_token_data_array a        = {d.data(), d.size(), true};
    llama_sample_softmax(nullptr, &a);
    EXPECT_EQ(d[0].id, 0);
    EXPECT_EQ(d[1].id, 1);
    // the first logit is taken as the largest
    EXPECT_GT(d[1].p, d[0].p);
}

TEST(LlamaSampling, TopKOfAVocabularyEqualsAFullSort) {
    // Adding one offset to every logit leaves the ranking essentially alone but centres the values
    // on 15 or -15 instead of 0, which exercises a selection that groups logits by value.
    for (const float offset : {0.0f, 15.0f, -15.0f}) {
        std::vector<llama_token_data> d = random_candidates(32000, 3);
        for (auto & x : d) {
            x.logit += offset;
        }
        std::vector<llama_token_data> want = d;
        std::stable_sort(want.begin(), want.end(), [](const auto & a, const auto & b) { return a.logit > b.logit; });
        llama_token_data_array a = {d.data(), d.size(), false};
        llama_sample_top_k(nullptr, &a, 300, 1);
        ASSERT_EQ(a.size, 300u);
        EXPECT_TRUE(a.sorted);
        for (size_t i = 0; i < 300; ++i) {
            ASSERT_EQ(d[i].id, want[i].id) << "offset " << offset << " at " << i;
        }
    }
}

TEST(LlamaSampling, NonFiniteLogitsKeepTheirPlaces) {
    // the bucket path and the sorts with -inf, +inf and NaN among the logits
    std::vector<llama_token_data> d = random_candidates(1000, 8);
    // Sets 143 of the 1000 logits to -inf. With one +inf and two NaN elsewhere, 854 finite ones
    // remain, so the best 500 need neither -inf nor NaN.
    for (size_t i = 0; i < d.size(); i += 7) {
        d[i].logit = -INFINITY;
    }
    d[10].logit = INFINITY;
    d[20].logit = NAN;
    d[30].logit = NAN;
    llama_token_data_array a = {d.data(), d.size(), false};
    llama_sample_top_k(nullptr, &a, 500, 1);
    ASSERT_EQ(a.size, 500u);
    EXPECT_EQ(d[0].id, 10);
    for (size_t i = 1; i < a.size; ++i) {
        // A comparison with NaN is false, so this also shows that no NaN got into the kept part.
        EXPECT_GE(d[i - 1].logit, d[i].logit) << i;
    }

    // The same for a full sort, where nothing is cut off: NaN has to end up last, with -inf just
    // before it.
    std::vector<llama_token_data> all = random_candidates(300, 9);
    all[5].logit             = NAN;
    all[6].logit             = -INFINITY;
    llama_token_data_array b = {all.data(), all.size(), false};
    llama_sample_softmax(nullptr, &b);
    EXPECT_TRUE(std::isnan(all.back().logit));
    EXPECT_EQ(all[all.size() - 2].logit, -INFINITY);
}

TEST(LlamaSampling, MirostatWithAnUnboundedKKeepsEverything) {
    FakeContext fake({}, false, 16);
    // every candidate equal: s is 0/0, so k is NaN
    std::vector<llama_token_data> d(16);
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = {(llama_token) i, 0.5f, 0.0f};
    }
    llama_token_data_array a = {d.data(), d.size(), false};
    float mu                 = 10.0f;
    // 100 is more than the 16 candidates, so the array's size has to limit the estimate too. Any
    // token may be drawn from equal candidates, hence only the range is checked.
    const llama_token tok    = llama_sample_token_mirostat(fake.ctx.get(), &a, 5.0f, 0.1f, 100, &mu);
    EXPECT_EQ(a.size, 16u);
    EXPECT_GE(tok, 0);
    EXPECT_LT(tok, 16);
}

TEST(LlamaSampling, MirostatV2BelowEverySurpriseKeepsOne) {
    FakeContext fake({}, false, 100);
    std::vector<llama_token_data> d = random_candidates(100, 4);
    llama_token_data_array a        = {d.data(), d.size(), false};
    // A surprise is -log2 of a probability, above 0 for any probability below 1, so all 100
    // candidates exceed this mu. The one that is kept is renormalized to probability 1.
    float mu                        = 0.0f;
    llama_sample_token_mirostat_v2(fake.ctx.get(), &a, 5.0f, 0.1f, &mu);
    EXPECT_EQ(a.size, 1u);
    EXPECT_FLOAT_EQ(a.data[0].p, 1.0f);
}

TEST(LlamaSampling, EdgeCasesOfTheFilters) {
    // min-p keeps exactly min_keep when fewer pass
    {
        std::vector<llama_token_data> d = {{0, 0.0f, 0}, {1, 5.0f, 0}, {2, -3.0f, 0}, {3, 1.0f, 0}};
        llama_token_data_array a        = {d.data(), d.size(), false};
        // Passing takes a logit of at least 5 + ln 0.9, about 4.9, which only id 1 has. The next
        // two by logit, ids 3 and 0, fill up to min_keep, and id 2 is dropped.
        llama_sample_min_p(nullptr, &a, 0.9f, 3);
        ASSERT_EQ(a.size, 3u);
        EXPECT_TRUE(a.sorted);
        EXPECT_EQ(d[0].id, 1);
        EXPECT_EQ(d[1].id, 3);
        EXPECT_EQ(d[2].id, 0);
    }
    // repetition penalty: -2.0 becomes -2.2 and 2.2 becomes 2.0
    {
        std::vector<llama_token_data> d = {{0, -2.0f, 0}, {1, 2.2f, 0}, {2, 1.0f, 0}};
        // Starts as sorted so that the check below can see the flag being cleared: changed logits
        // may no longer be in order.
        llama_token_data_array a        = {d.data(), d.size(), true};
        const llama_token last[]        = {0, 1};
        // A negative logit is multiplied, because dividing -2.0 by 1.1 would give about -1.82 and
        // favour the repeated token. Id 2 is not among the last tokens and keeps its logit.
        llama_sample_repetition_penalties(nullptr, &a, last, 2, 1.1f, 0.0f, 0.0f);
        EXPECT_FLOAT_EQ(d[0].logit, -2.2f);
        EXPECT_FLOAT_EQ(d[1].logit, 2.0f);
        EXPECT_FLOAT_EQ(d[2].logit, 1.0f);
        EXPECT_FALSE(a.sorted);
    }
    // temperature with smoothing on one candidate only divides
    {
        std::vector<llama_token_data> d = {{0, 3.0f, 0}};
        llama_token_data_array a        = {d.data(), d.size(), false};
        llama_sample_temp(nullptr, &a, 2.0f, 0.5f);
        EXPECT_FLOAT_EQ(d[0].logit, 1.5f);
        EXPECT_FALSE(a.sorted);
    }
    // entropy: a uniform distribution takes the highest temperature
    {
        std::vector<llama_token_data> d(10);
        for (size_t i = 0; i < d.size(); ++i) {
            d[i] = {(llama_token) i, 2.0f, 0.0f};
        }
        llama_token_data_array a = {d.data(), d.size(), false};
        // Ten equal candidates have the maximum entropy, a normalized 1, so the temperature is 0.5
        // + (4.0 - 0.5) * 1 = 4 and the logit 2.0 becomes 0.5.
        llama_sample_entropy(nullptr, &a, 0.5f, 4.0f, 1.0f, 0.0f);
        EXPECT_NEAR(d[0].logit, 0.5f, 1e-6f);
    }
    // greedy: the first of two equal highest
    {
        // The ids differ from the indices, so returning a position instead of an id would show.
        std::vector<llama_token_data> d = {{7, 1.0f, 0}, {8, 4.0f, 0}, {9, 4.0f, 0}};
        llama_token_data_array a        = {d.data(), d.size(), false};
        EXPECT_EQ(llama_sample_token_greedy(nullptr, &a), 8);
    }
}

TEST(LlamaSampling, SameSeedSameTokens) {
    FakeContext fake({}, false, 500);
    std::vector<llama_token> runs[2];
    for (auto & run : runs) {
        // Both runs share one context, so reseeding alone must be enough to repeat the tokens.
        llama_set_rng_seed(fake.ctx.get(), 99);
        for (int step = 0; step < 50; ++step) {
            // Rebuilt at each step, seeded by the step number, because the filters reorder and
            // rescale the array in place.
            std::vector<llama_token_data> d = random_candidates(500, (uint32_t) step, 1.0f);
            llama_token_data_array a        = {d.data(), d.size(), false};
            llama_sample_top_k(nullptr, &a, 40, 1);
            llama_sample_temp(nullptr, &a, 0.8f, 0.0f);
            run.push_back(llama_sample_token(fake.ctx.get(), &a));
        }
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(LlamaSampling, ContextsAreCharged) {
    FakeContext fake({}, false, 4000);
    std::vector<llama_token_data> d = random_candidates(4000, 1);
    llama_token_data_array a        = {d.data(), d.size(), false};
    fake.ctx->t_sample_us           = 0;
    fake.ctx->n_sample              = 0;
    llama_sample_softmax(fake.ctx.get(), &a);
    llama_sample_token_greedy(fake.ctx.get(), &a);
    llama_sample_token(fake.ctx.get(), &a);
    // Three calls but a count of 2: softmax adds its time and not a sample, also when the draw
    // runs it internally.
    EXPECT_EQ(fake.ctx->n_sample, 2);
    // Zero is allowed, as the calls may finish within the clock's resolution.
    EXPECT_GE(fake.ctx->t_sample_us, 0);
}

} // namespace
