#pragma once

// What the GPT-family evaluator tests share: a reference script (run once
// per build folder by a fixture test) writes the fixtures, their expected
// logits (one row of n_vocab float32 per token, from an independent numpy
// pass) and a manifest; the tests load each case, compare logits, and load
// each hostile file expecting its status and message.

#include "test-oracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gpt_eval_test {

struct eval_case {
    std::string name;
    int gen = 0;
    std::vector<std::string> options; // words after the generation up to the tokens marker
    std::vector<int> tokens;
};

struct hostile_case {
    std::string name, message; // message "-": any
    int gen = 0, status = 0;
    std::vector<std::string> options;
};

struct fixtures {
    std::string dir;
    std::vector<eval_case> cases;
    std::vector<hostile_case> hostile;
};

// Reads the manifest the reference script wrote into dir:
//   case NAME GEN [OPTION ...] : TOKEN ...
//   hostile NAME GEN STATUS MESSAGE [OPTION ...] (spaces written as ~)
// False when there is none (the script failed or its oracle is missing).
inline bool read_fixtures(const std::string & dir, fixtures & f) {
    f.dir = dir;
    std::ifstream manifest(f.dir + "/manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "case") {
            eval_case c;
            in >> c.name >> c.gen;
            std::string w;
            while (in >> w && w != ":") {
                c.options.push_back(w);
            }
            int t;
            while (in >> t) {
                c.tokens.push_back(t);
            }
            f.cases.push_back(c);
        } else if (kind == "hostile") {
            hostile_case h;
            in >> h.name >> h.gen >> h.status >> h.message;
            for (char & ch : h.message) {
                ch = ch == '~' ? ' ' : ch;
            }
            if (h.message == "-") {
                h.message.clear();
            }
            std::string w;
            while (in >> w) {
                h.options.push_back(w);
            }
            f.hostile.push_back(h);
        }
    }
    return !f.cases.empty();
}

// The value of option key=VALUE, or fallback.
inline int option_value(const std::vector<std::string> & options, const std::string & key, int fallback) {
    for (const auto & x : options) {
        if (x.compare(0, key.size() + 1, key + "=") == 0) {
            return std::atoi(x.c_str() + key.size() + 1);
        }
    }
    return fallback;
}

inline std::vector<float> read_logits(const std::string & path) {
    std::vector<float> v;
    FILE * fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        return v;
    }
    float x;
    while (fread(&x, sizeof x, 1, fp) == 1) {
        v.push_back(x);
    }
    fclose(fp);
    return v;
}

// Largest absolute difference between got and row `row` of the expected
// rows of n_vocab values.
inline double max_error(const std::vector<float> & got, const std::vector<float> & expected, size_t row,
                        size_t n_vocab) {
    double err = got.size() == n_vocab ? 0.0 : INFINITY;
    for (size_t i = 0; i < n_vocab && i < got.size(); ++i) {
        err = std::fmax(err, std::fabs(static_cast<double>(got[i]) - expected[row * n_vocab + i]));
    }
    return err;
}

// The standard output and error a call printed.
template <typename F> std::string captured_output(F && call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    const std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

} // namespace gpt_eval_test
