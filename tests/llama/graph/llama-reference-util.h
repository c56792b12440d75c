#pragma once

// Running the same scenario of decodes and cache edits through the runtime
// and through the independent reference forward pass (llama_reference.py,
// which models the half-precision tables and activation roundings of the
// kernels), and comparing the logits.

#include "llama-test-util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#ifndef LLAMA_REFERENCE
#error "LLAMA_REFERENCE names the reference script"
#endif

namespace llama_test {

constexpr int N_VOCAB = 320; // the fixtures' vocabulary

// One operation of a scenario, run by both the runtime and the reference.
struct Op {
    json spec;
};

inline Op decode_op(std::vector<llama_token> tokens, std::vector<llama_pos> pos,
                    std::vector<std::vector<llama_seq_id>> seqs, std::vector<bool> logits) {
    return {{{"op", "decode"}, {"tokens", tokens}, {"pos", pos}, {"seq_ids", seqs}, {"logits", logits}}};
}

inline Op seq_op(const char * op, llama_seq_id seq, llama_pos p0, llama_pos p1, llama_pos delta = 0) {
    json j = {{"op", op}, {"seq_id", seq}, {"p0", p0}, {"p1", p1}};
    if (std::string(op) == "seq_add") {
        j["delta"] = delta;
    }
    return {j};
}

inline Op sequence(int n, int salt, llama_pos pos0 = 0, llama_seq_id seq = 0) {
    std::vector<llama_token> t;
    std::vector<llama_pos> p;
    for (int i = 0; i < n; ++i) {
        t.push_back(1 + (i * 53 + salt * 17) % (N_VOCAB - 1));
        p.push_back(pos0 + i);
    }
    return decode_op(t, p, std::vector<std::vector<llama_seq_id>>(n, {seq}), std::vector<bool>(n, true));
}

using Rows = std::vector<std::vector<float>>;

// fields: more of the scenario's fields; width: the values of a row (the
// encoders' rows are embeddings).
inline Rows run_reference(const std::string & model, const std::vector<Op> & ops, const char * cache_type,
                          const json & fields = json::object(), int width = N_VOCAB) {
    TempDir dir;
    json scenario = {{"cache_type", cache_type}, {"ops", json::array()}};
    scenario.update(fields);
    for (const Op & op : ops) {
        scenario["ops"].push_back(op.spec);
    }
    {
        std::ofstream f(dir / "scenario.json");
        f << scenario.dump();
    }
    const lantern_test::process_result ref =
        lantern_test::run_process({LANTERN_PYTHON, LLAMA_REFERENCE, model, dir / "scenario.json", dir / "out.bin"});
    EXPECT_TRUE(ref.ok()) << ref;
    Rows rows;
    std::vector<char> bytes;
    {
        std::ifstream f(dir / "out.bin", std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    const size_t n = bytes.size() / (width * sizeof(float));
    for (size_t r = 0; r < n; ++r) {
        std::vector<float> row(width);
        memcpy(row.data(), bytes.data() + r * width * sizeof(float), width * sizeof(float));
        rows.push_back(row);
    }
    return rows;
}

// The batch of a decode operation.
inline Batch batch_of(const json & s) {
    Batch batch((int) s["tokens"].size());
    for (size_t i = 0; i < s["tokens"].size(); ++i) {
        batch.add(s["tokens"][i], s["pos"][i], s["seq_ids"][i].get<std::vector<llama_seq_id>>(),
                  (bool) s["logits"][i]);
    }
    return batch;
}

// setup: called with the new context before the first operation; params:
// with the context's parameters before it is made.
inline Rows run_runtime(const std::string & model_path, const std::vector<Op> & ops, ggml_type cache_type,
                        uint32_t n_ubatch = 512, const std::function<void(llama_context *)> & setup = {},
                        const std::function<void(llama_context_params &)> & params = {}) {
    Model model(model_path);
    EXPECT_NE(model.m, nullptr);
    if (model.m == nullptr) {
        return {};
    }
    llama_context_params cp = context_params(128);
    cp.n_ubatch             = n_ubatch;
    cp.type_k               = cache_type;
    cp.type_v               = cache_type;
    if (params) {
        params(cp);
    }
    Context ctx(model, cp);
    EXPECT_NE(ctx.c, nullptr);
    if (ctx.c == nullptr) {
        return {};
    }
    if (setup) {
        setup(ctx);
    }
    Rows rows;
    for (const Op & op : ops) {
        const json & s = op.spec;
        const std::string kind = s["op"];
        if (kind == "decode") {
            const Batch batch = batch_of(s);
            EXPECT_EQ(llama_decode(ctx, batch), 0);
            for (int i = 0; i < batch.b.n_tokens; ++i) {
                if (batch.b.logits[i]) {
                    const float * p = llama_get_logits_ith(ctx, i);
                    rows.emplace_back(p, p + N_VOCAB);
                }
            }
        } else if (kind == "seq_rm") {
            llama_kv_cache_seq_rm(ctx, s["seq_id"], s["p0"], s["p1"]);
        } else if (kind == "seq_add") {
            llama_kv_cache_seq_add(ctx, s["seq_id"], s["p0"], s["p1"], s["delta"]);
        } else if (kind == "seq_cp") {
            llama_kv_cache_seq_cp(ctx, s["seq_id_src"], s["seq_id_dst"], s["p0"], s["p1"]);
        } else if (kind == "defrag") { // the runtime's alone: it changes no result
            llama_kv_cache_defrag(ctx);
        }
    }
    return rows;
}

struct Comparison {
    double worst_row   = 0; // largest difference relative to the row's largest logit
    int argmax_differs = 0;
};

inline Comparison compare(const Rows & got, const Rows & want, const std::string & what) {
    Comparison c;
    EXPECT_EQ(got.size(), want.size());
    for (size_t r = 0; r < std::min(got.size(), want.size()); ++r) {
        float scale = 0;
        double diff = 0;
        if (got[r].size() != want[r].size()) {
            ADD_FAILURE() << "row " << r << " has " << got[r].size() << " values, " << want[r].size() << " wanted";
            continue;
        }
        for (size_t j = 0; j < want[r].size(); ++j) {
            scale = std::max(scale, std::fabs(want[r][j]));
            // a NaN must not vanish in the maximum
            const double d = std::fabs((double) got[r][j] - (double) want[r][j]);
            diff = std::isfinite(d) ? std::max(diff, d) : INFINITY;
        }
        c.worst_row = std::max(c.worst_row, diff / scale);
        const auto a = std::max_element(got[r].begin(), got[r].end()) - got[r].begin();
        const auto b = std::max_element(want[r].begin(), want[r].end()) - want[r].begin();
        c.argmax_differs += a != b;
    }
    printf("%-32s %zu rows, worst row %.2e of its largest logit, %d argmax differ\n", what.c_str(), got.size(),
           c.worst_row, c.argmax_differs);
    return c;
}

// The fixture name's logits from the runtime and the reference, with that
// cache type, within the llama bound: 1e-3 of each row's largest logit and
// the same largest logit.
inline void expect_matches_reference(const std::string & name, const std::vector<Op> & ops, ggml_type cache) {
    SCOPED_TRACE(name);
    const std::string path = FixtureFiles::path(name);
    const char * type      = cache == GGML_TYPE_F32 ? "f32" : "f16";
    const Comparison c =
        compare(run_runtime(path, ops, cache), run_reference(path, ops, type), name + " " + type + " cache");
    EXPECT_LT(c.worst_row, 1e-3);
    EXPECT_EQ(c.argmax_differs, 0);
}

// Prompts of two lengths, a second batch after them, and a single token.
inline std::vector<Op> prompt_scenario() {
    return {sequence(11, 1), sequence(5, 2, 11), sequence(1, 3, 16)};
}

} // namespace llama_test
