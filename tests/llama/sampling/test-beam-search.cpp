// Beam search on a tiny model against a plain beam search written here: at
// every step the beams the callback sees (with the prefix already decoded in
// front) are the n most probable extensions, each sequence's probabilities
// computed afresh in a second context. Then the edge cases: width one,
// no steps, ended beams, refused widths.

#include "llama-test-util.h"

#include "llama-context.h"

#include <algorithm>
#include <cmath>
#include <map>

using namespace llama_test;

namespace {

const auto * const g_env = ::testing::AddGlobalTestEnvironment(
    new FixtureFiles([] { return json::array({{{"name", "beam.gguf"}, {"n_vocab", 300}, {"seed", 5}}}); }));

const std::vector<llama_token> PROMPT = {1, 40, 77, 123};

// The contexts of these tests: 128 cells, seed 1.
llama_context_params params() {
    llama_context_params p = context_params(128);
    p.seed                 = 1;
    return p;
}

// One model for every test (kept for the program); each test gets contexts
// of its own.
llama_model * shared_model() {
    static llama_model * shared = llama_load_model_from_file(fixture("beam.gguf").c_str(), quiet_params());
    return shared;
}

struct Runtime {
    llama_model * model = shared_model();
    Context ctx{model, params()};   // searched in
    Context fresh{model, params()}; // the oracle's: every sequence from scratch

    Runtime() {
        std::vector<llama_token> prompt = PROMPT;
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(prompt.data(), (int32_t) prompt.size(), 0, 0)), 0);
    }

    // The next-token probabilities after the prompt and tokens.
    std::vector<float> probabilities(const std::vector<llama_token> & tokens) {
        std::vector<llama_token> all = PROMPT;
        all.insert(all.end(), tokens.begin(), tokens.end());
        llama_kv_cache_clear(fresh);
        EXPECT_EQ(llama_decode(fresh, llama_batch_get_one(all.data(), (int32_t) all.size(), 0, 0)), 0);
        const float * logits = llama_get_logits(fresh);
        const int n_vocab    = llama_n_vocab(model);
        double max_l         = *std::max_element(logits, logits + n_vocab);
        double sum           = 0;
        for (int i = 0; i < n_vocab; ++i) {
            sum += std::exp(logits[i] - max_l);
        }
        std::vector<float> p(n_vocab);
        for (int i = 0; i < n_vocab; ++i) {
            p[i] = (float) (std::exp(logits[i] - max_l) / sum);
        }
        return p;
    }
};

struct Beam {
    std::vector<llama_token> tokens; // after the prompt
    double p;
    bool eob;
};

// One step of a plain beam search: every open beam extended by every token,
// ended beams carried, the n most probable kept and renormalised.
std::vector<Beam> oracle_step(Runtime & rt, const std::vector<Beam> & beams, size_t n) {
    std::vector<Beam> all;
    for (const Beam & b : beams) {
        if (b.eob) {
            all.push_back(b);
            continue;
        }
        const std::vector<float> p = rt.probabilities(b.tokens);
        for (size_t t = 0; t < p.size(); ++t) {
            Beam next = b;
            next.tokens.push_back((llama_token) t);
            next.p = b.p * p[t];
            all.push_back(next);
        }
    }
    std::sort(all.begin(), all.end(), [](const Beam & a, const Beam & b) { return a.p > b.p; });
    all.resize(std::min(n, all.size()));
    double sum = 0;
    for (const Beam & b : all) {
        sum += b.p;
    }
    for (Beam & b : all) {
        b.p /= sum;
    }
    return all;
}

// What the callbacks saw, as whole sequences after the prompt.
struct Recorder {
    std::vector<llama_token> decoded; // common prefixes taken so far
    std::vector<std::vector<Beam>> steps;
    std::vector<size_t> prefix_lengths;
    std::vector<Beam> last;
    int calls     = 0;
    // edits the callback makes: beam index -> eob, at a step
    std::function<void(int step, llama_beams_state &)> edit;

    static void callback(void * data, llama_beams_state state) {
        auto * self = (Recorder *) data;
        std::vector<Beam> beams;
        for (size_t i = 0; i < state.n_beams; ++i) {
            const llama_beam_summary & v = state.beam_views[i];
            Beam b{self->decoded, v.p, v.eob};
            b.tokens.insert(b.tokens.end(), v.tokens, v.tokens + v.n_tokens);
            beams.push_back(b);
        }
        if (state.last_call) {
            EXPECT_EQ(state.n_beams, 1u);
            EXPECT_EQ(state.common_prefix_length, state.beam_views[0].n_tokens);
            self->last = beams;
        } else {
            self->steps.push_back(beams);
            self->prefix_lengths.push_back(state.common_prefix_length);
            if (self->edit) {
                self->edit(self->calls, state);
            }
            // the shared front is decoded after the callback
            const llama_beam_summary & v = state.beam_views[0];
            self->decoded.insert(self->decoded.end(), v.tokens, v.tokens + state.common_prefix_length);
        }
        self->calls++;
    }
};

// The beams as a map from sequence to probability.
std::map<std::vector<llama_token>, double> as_map(const std::vector<Beam> & beams) {
    std::map<std::vector<llama_token>, double> out;
    for (const Beam & b : beams) {
        out[b.tokens] = b.p;
    }
    return out;
}

void expect_same_beams(const std::vector<Beam> & got, const std::vector<Beam> & want, int step) {
    const auto g = as_map(got);
    const auto w = as_map(want);
    ASSERT_EQ(g.size(), w.size()) << "step " << step;
    for (const auto & [tokens, p] : w) {
        const auto it = g.find(tokens);
        ASSERT_NE(it, g.end()) << "step " << step << ": a beam of the oracle is missing";
        EXPECT_NEAR(it->second, p, 1e-3 * p + 1e-6) << "step " << step;
    }
}

TEST(BeamSearch, AgreesWithAPlainBeamSearch) {
    for (const size_t n_beams : {(size_t) 1, (size_t) 3, (size_t) 5}) {
        for (const bool end_one : {false, true}) {
            if (end_one && n_beams == 1) {
                continue;
            }
            Runtime rt;
            Recorder rec;
            // at the second call the least probable beam is marked ended
            std::vector<llama_token> ended;
            if (end_one) {
                rec.edit = [&](int call, llama_beams_state & state) {
                    if (call != 1) {
                        return;
                    }
                    size_t worst = 0;
                    for (size_t i = 1; i < state.n_beams; ++i) {
                        worst = state.beam_views[i].p < state.beam_views[worst].p ? i : worst;
                    }
                    state.beam_views[worst].eob = true;
                    ended                       = rec.steps.back()[worst].tokens;
                };
            }
            const int n_steps = 5;
            llama_beam_search(rt.ctx, Recorder::callback, &rec, n_beams, (int32_t) PROMPT.size(), n_steps);

            std::vector<Beam> beams = {{{}, 1.0, false}};
            for (size_t step = 0; step < rec.steps.size(); ++step) {
                expect_same_beams(rec.steps[step], beams, (int) step);
                double sum = 0;
                for (const Beam & b : rec.steps[step]) {
                    sum += b.p;
                }
                EXPECT_NEAR(sum, 1.0, 1e-5);
                for (Beam & b : beams) {
                    b.eob = b.eob || (!ended.empty() && b.tokens == ended);
                }
                beams = oracle_step(rt, beams, n_beams);
            }
            const auto best = std::max_element(beams.begin(), beams.end(), [](const Beam & a, const Beam & b) {
                return a.p < b.p || (a.p == b.p && !a.eob && b.eob);
            });
            if (rec.steps.size() < (size_t) n_steps) {
                // stopped early: the best beam had ended
                EXPECT_TRUE(end_one);
                EXPECT_TRUE(best->eob);
            }
            // the best beam at the end, with the prefixes decoded before it
            ASSERT_EQ(rec.last.size(), 1u);
            EXPECT_EQ(rec.last[0].tokens, best->tokens) << "width " << n_beams;

            // the cache holds the prompt and the decoded prefixes in sequence 0
            EXPECT_EQ(llama_kv_cache_seq_pos_max(rt.ctx, 0), (llama_pos) (PROMPT.size() + rec.decoded.size()) - 1);
            EXPECT_EQ(rt.ctx->n_sample, 1);
        }
    }
}

TEST(BeamSearch, WidthOneDecodesEveryToken) {
    Runtime rt;
    Recorder rec;
    llama_beam_search(rt.ctx, Recorder::callback, &rec, 1, (int32_t) PROMPT.size(), 4);
    ASSERT_EQ(rec.steps.size(), 4u);
    for (size_t s = 0; s < rec.steps.size(); ++s) {
        // after the first step the single beam holds one undecoded token
        EXPECT_EQ(rec.prefix_lengths[s], s == 0 ? 0u : 1u) << s;
    }
    // greedy decoding
    std::vector<llama_token> greedy;
    for (int s = 0; s < 4; ++s) {
        const std::vector<float> p = rt.probabilities(greedy);
        greedy.push_back((llama_token) (std::max_element(p.begin(), p.end()) - p.begin()));
    }
    EXPECT_EQ(rec.last[0].tokens, greedy);
}

TEST(BeamSearch, NoStepsGiveTheInitialBeam) {
    Runtime rt;
    Recorder rec;
    llama_beam_search(rt.ctx, Recorder::callback, &rec, 2, (int32_t) PROMPT.size(), 0);
    EXPECT_EQ(rec.calls, 1);
    ASSERT_EQ(rec.last.size(), 1u);
    EXPECT_TRUE(rec.last[0].tokens.empty());
    EXPECT_EQ(rec.last[0].p, 1.0);
}

TEST(BeamSearch, EndedBeams) {
    {
        // every beam ended at the second call: the search stops before the third
        Runtime rt;
        Recorder rec;
        rec.edit = [](int call, llama_beams_state & state) {
            if (call == 1) {
                for (size_t i = 0; i < state.n_beams; ++i) {
                    state.beam_views[i].eob = true;
                }
            }
        };
        llama_beam_search(rt.ctx, Recorder::callback, &rec, 3, (int32_t) PROMPT.size(), 10);
        EXPECT_EQ(rec.steps.size(), 2u);
    }
    {
        // the best beam ended, with its probability raised: the search stops
        // at the next step and ends with it
        Runtime rt;
        Recorder rec;
        std::vector<llama_token> ended;
        rec.edit = [&](int call, llama_beams_state & state) {
            if (call == 2) {
                state.beam_views[1].eob = true;
                state.beam_views[1].p   = 2.0f;
                ended                   = rec.steps.back()[1].tokens;
            }
        };
        llama_beam_search(rt.ctx, Recorder::callback, &rec, 3, (int32_t) PROMPT.size(), 10);
        EXPECT_EQ(rec.steps.size(), 3u);
        ASSERT_EQ(rec.last.size(), 1u);
        EXPECT_EQ(rec.last[0].tokens, ended);
        EXPECT_TRUE(rec.last[0].eob);
    }
}

TEST(BeamSearch, RefusedWidths) {
    Runtime rt;
    for (const size_t n_beams : {(size_t) 0, (size_t) 301}) {
        Recorder rec;
        LogCapture log;
        llama_beam_search(rt.ctx, Recorder::callback, &rec, n_beams, (int32_t) PROMPT.size(), 3);
        EXPECT_EQ(rec.calls, 0);
        EXPECT_NE(log.errors.find("beams over a vocabulary of 300 tokens"), std::string::npos);
    }
    Recorder rec;
    llama_beam_search(rt.ctx, Recorder::callback, &rec, 300, (int32_t) PROMPT.size(), 1);
    EXPECT_EQ(rec.calls, 2);
}

} // namespace
