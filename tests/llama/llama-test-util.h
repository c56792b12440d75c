#pragma once

// Helpers of the runtime's tests: model fixtures written by the independent
// Python writer, log capture, reading back what a loaded model holds, and
// the shared holders of models, contexts and batches.

#include "llama-test-holders.h"
#include "test-process.h"

#include "llama.h"

#include "llama-model.h"

#include <functional>

#include <gtest/gtest.h>

#define JSON_USE_IMPLICIT_CONVERSIONS 1
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef LANTERN_PYTHON
#define LANTERN_PYTHON "/usr/bin/python3"
#endif
#ifndef LLAMA_FIXTURE
#error "LLAMA_FIXTURE names the fixture writer"
#endif

namespace llama_test {

using json = nlohmann::json;

// A directory removed with everything in it when the object goes.
struct TempDir {
    std::string path;

    bool        made = false;

    TempDir() {
        char tmpl[] = "/tmp/lantern-llama-XXXXXX";
        const char * d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr) << "no folder for the test's files: " << strerror(errno);
        made = d != nullptr;
        path = made ? d : "/tmp";
    }
    ~TempDir() {
        // never the shared folder the test fell back to
        if (!made) {
            return;
        }
        const lantern_test::process_result rm = lantern_test::run_process({"rm", "-rf", "--", path});
        if (!rm.ok()) {
            fprintf(stderr, "could not remove %s: %s\n", path.c_str(), rm.err.c_str());
        }
    }
    std::string operator/(const std::string & name) const { return path + "/" + name; }
};

// Runs one of the Python file writers (WRITER CONFIG.json OUTDIR) on the
// configurations, kept in dir as cfg_name, writing into dir.
inline void run_writer(const char * writer, const TempDir & dir, const std::string & cfg_name, const json & configs) {
    const std::string cfg = dir / cfg_name;
    {
        std::ofstream f(cfg);
        f << configs.dump();
    }
    const lantern_test::process_result run = lantern_test::run_process({LANTERN_PYTHON, writer, cfg, dir.path});
    ASSERT_TRUE(run.ok()) << run;
}

// Writes the file sets the configurations describe into dir, in one run of
// the writer.
inline void write_fixtures(const TempDir & dir, const json & configs) {
    run_writer(LLAMA_FIXTURE, dir, "fixtures.json", configs);
}

// The fixtures of one test program: written once, before its first test,
// into a directory that goes after its last.
class FixtureFiles : public ::testing::Environment {
public:
    explicit FixtureFiles(std::function<json()> configs, std::function<void(const TempDir &)> finish = {})
        : configs_(std::move(configs)), finish_(std::move(finish)) {}

    void SetUp() override {
        dir_ = new TempDir();
        write_fixtures(*dir_, configs_());
        if (finish_) {
            finish_(*dir_);
        }
    }
    void TearDown() override {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string path(const std::string & name) { return *dir_ / name; }

private:
    std::function<json()> configs_;
    std::function<void(const TempDir &)> finish_;
    inline static TempDir * dir_ = nullptr;
};

// The path of one of the program's fixtures.
inline std::string fixture(const std::string & name) {
    return FixtureFiles::path(name);
}

inline json read_json(const std::string & path) {
    std::ifstream f(path);
    return json::parse(f);
}

// Everything the runtime logs while it lives, and the level of each line.
struct LogCapture {
    std::string all;
    std::string errors;
    std::string warnings;

    LogCapture() { llama_log_set(callback, this); }
    ~LogCapture() { llama_log_set(nullptr, nullptr); }

    static void callback(enum ggml_log_level level, const char * text, void * user_data) {
        auto * self = (LogCapture *) user_data;
        self->all += text;
        if (level == GGML_LOG_LEVEL_ERROR) {
            self->errors += text;
        } else if (level == GGML_LOG_LEVEL_WARN) {
            self->warnings += text;
        }
    }
};

inline uint64_t fnv1a64(const std::vector<uint8_t> & data) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : data) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

inline std::vector<uint8_t> tensor_bytes(const struct ggml_tensor * t) {
    std::vector<uint8_t> out(ggml_nbytes(t));
    ggml_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

} // namespace llama_test
