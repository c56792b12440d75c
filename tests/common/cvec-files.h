/*
 * Builds sets of GGUF tensor files from values held in memory. A set becomes one JSON list of path
 * and description pairs, with names and tensor bytes as hex text, and a short Python script reads
 * that list and has the writer module produce the files. A test makes its tensors first, by hand
 * or as seeded random directions, then passes them on with a scratch directory, which must already
 * exist because nothing here creates it.
 */
#pragma once

// Control-vector files for the tests, written by the independent Python GGUF
// writer (tests/ggml/gguf/gguf_writer.py) in one run per set of files.

#include "ggml.h"
#include "test-process.h"

#define JSON_USE_IMPLICIT_CONVERSIONS 1
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifndef LANTERN_PYTHON
#define LANTERN_PYTHON "/usr/bin/python3"
#endif
#ifndef GGUF_WRITER
#error "GGUF_WRITER names the independent GGUF writer"
#endif

namespace cvec_test {

using json = nlohmann::json;

struct Tensor {
    std::string          name;
    enum ggml_type       type = GGML_TYPE_F32;
    std::vector<int64_t> ne;
    std::vector<float>   values; // stored as the type says
};

// Two lower-case digits per byte, high half first, so 0x4a becomes "4a". JSON strings must be
// valid UTF-8, which raw tensor bytes need not be.
inline std::string hex(const void * data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t * p = (const uint8_t *) data;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

inline json describe(const std::vector<Tensor> & tensors) {
    // files written by control-vector tools name the model family they
    // were made for; the loader reads no metadata
    const std::string hint_key = "controlvector.model_hint", hint = "llama";
    const json kv = json::array({ { { "key", hex(hint_key.data(), hint_key.size()) },
                                    { "type", 8 /* string */ },
                                    { "value", hex(hint.data(), hint.size()) } } });
    json desc = { { "version", 3 }, { "alignment", 32 }, { "kv", kv }, { "tensors", json::array() } };
    for (const Tensor & t : tensors) {
        std::string data;
        // Values are held as floats and narrowed here, so 1.0 takes two bytes instead of four.
        // Other types go out as raw 32-bit floats, so type has to be F32 or F16 for the data to
        // agree with its label.
        if (t.type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h;
            for (float v : t.values) {
                h.push_back(ggml_fp32_to_fp16(v));
            }
            data = hex(h.data(), h.size() * sizeof(ggml_fp16_t));
        } else {
            data = hex(t.values.data(), t.values.size() * sizeof(float));
        }
        desc["tensors"].push_back({ { "name", hex(t.name.data(), t.name.size()) },
                                    { "ne", t.ne },
                                    { "type", (int) t.type },
                                    { "data", data } });
    }
    return desc;
}

// Writes each (path, tensors) pair as a GGUF file.
inline void write_files(const std::string & dir, const std::vector<std::pair<std::string, std::vector<Tensor>>> & files) {
    json list = json::array();
    for (const auto & f : files) {
        list.push_back({ f.first, describe(f.second) });
    }
    const std::string list_path = dir + "/cvec-files.json";
    // The temporary stream closes at the end of the statement, so the list is on disk before
    // Python starts.
    std::ofstream(list_path) << list.dump();
    const std::string writer = GGUF_WRITER;
    const std::string script =
        "import sys, json; sys.path.insert(0, sys.argv[2]); import gguf_writer\n"
        "for path, desc in json.load(open(sys.argv[1])):\n"
        "    open(path, 'wb').write(gguf_writer.write_gguf(desc))\n";
    const std::string script_path = dir + "/write-cvec.py";
    std::ofstream(script_path) << script;
    // The writer's path is cut at its last slash and the directory becomes the import path, so
    // GGUF_WRITER needs a directory part.
    const lantern_test::process_result run =
        lantern_test::run_process({ LANTERN_PYTHON, script_path, list_path, writer.substr(0, writer.rfind('/')) });
    // On failure this returns from write_files alone; the calling test goes on unless it checks
    // for fatal failures.
    ASSERT_TRUE(run.ok()) << run;
}

// A one-dimensional f32 direction of n random values.
inline Tensor direction(const std::string & name, int64_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Tensor t{ name, GGML_TYPE_F32, { n }, {} };
    for (int64_t i = 0; i < n; ++i) {
        t.values.push_back(dist(rng));
    }
    return t;
}

} // namespace cvec_test
