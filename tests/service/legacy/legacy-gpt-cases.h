#pragma once

// The cases make_gpt_fixtures.py writes for the GPT-family formats, as the
// service tests read them, and the greedy request they are checked with.

#include "service/service-test-util.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace legacy_gpt_test {

using namespace service_test;


inline std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One case of the fixture writer: the model, its prompt, the oracle's
// pieces and the settings of the load.
struct Case {
    std::string name;
    std::string prompt;
    std::vector<std::string> pieces;
    int force = 0;
    float rope_scale = 0.0f;
    float rope_base = 0.0f;
    int positions = 0; // what the load must settle the context to
};

inline std::string unhex(const std::string & hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((char) std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline Case read_case(const std::string & name) {
    Case c;
    c.name = name;
    c.prompt = read_file(model_path(name + ".prompt"));
    std::istringstream pieces(read_file(model_path(name + ".pieces")));
    for (std::string line; std::getline(pieces, line);) {
        c.pieces.push_back(unhex(line));
    }
    std::istringstream load(read_file(model_path(name + ".load")));
    for (std::string key; load >> key;) {
        if (key == "force") {
            load >> c.force;
        } else if (key == "rope") {
            load >> c.rope_scale >> c.rope_base;
        } else if (key == "positions") {
            load >> c.positions;
        }
    }
    return c;
}

#define REQUIRE_FIXTURE(name)                                                                      \
    LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(model_path(std::string(name) + ".bin")), \
                          "numpy for make_gpt_fixtures.py (ctest entries service-legacy-gpt-models)")

// A greedy request: the most likely token each time, nothing that changes
// the logits, the end of stream banned (the oracle's continuations never
// reach it).
inline Request greedy_request(const std::string & prompt, int ctx) {
    Request r(prompt, 8);
    r.greedy();
    r.in.repeat_penalty = 1.0f;
    r.in.allow_eos = false;
    r.in.ctx_size = ctx;
    return r;
}

// The streamed pieces of the last request.
inline std::vector<std::string> streamed() {
    std::vector<std::string> out;
    for (int i = 0; i < get_stream_count(); ++i) {
        out.push_back(new_token(i));
    }
    return out;
}

inline std::string joined(const std::vector<std::string> & pieces) {
    std::string s;
    for (const std::string & p : pieces) {
        s += p;
    }
    return s;
}

inline void expect_oracle_continuation(const Case & c, int ctx) {
    const Result res = run(greedy_request(c.prompt, ctx));
    ASSERT_EQ(res.status, 1) << c.name;
    EXPECT_EQ(streamed(), c.pieces) << c.name;
    EXPECT_EQ(res.text, joined(c.pieces)) << c.name;
    EXPECT_EQ(get_last_token_count(), (int) c.pieces.size()) << c.name;
}

// A case's test name: its file's, with underscores.
template <class P> std::string file_name(const ::testing::TestParamInfo<P> & info) {
    std::string s = info.param.file;
    for (char & ch : s) {
        ch = ch == '-' ? '_' : ch;
    }
    return s;
}

} // namespace legacy_gpt_test
