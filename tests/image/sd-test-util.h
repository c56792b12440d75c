#pragma once

// Helpers of the image-stack tests: running a committed Python oracle that
// writes a safetensors file, reading that file back, and capturing what the
// stack prints.

#include "json.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef SD_ORACLE_DIR
#define SD_ORACLE_DIR "."
#endif

namespace sd_test {

struct fixture_tensor {
    std::vector<int64_t> shape; // torch order, slowest first
    std::vector<float>   data;
};

// A scratch directory removed with its files at the end of the scope.
struct scratch_dir {
    std::string path;
    bool        made = false;
    scratch_dir() {
        char tmpl[] = "/tmp/lantern-sd-XXXXXX";
        const char * p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr) << "no folder for the test's files: " << strerror(errno);
        made = p != nullptr;
        path = made ? p : "/tmp";
    }
    // never the shared folder the test fell back to
    ~scratch_dir() {
        if (made) {
            lantern_test::remove_tree(path);
        }
    }
    std::string file(const std::string & name) const { return path + "/" + name; }
};

// Runs oracles/<script> with the output path and the extra arguments.
inline bool run_oracle(const std::string & script, const std::string & out_path,
                       const std::vector<std::string> & args = {}) {
    std::vector<std::string> argv = { LANTERN_PYTHON, std::string(SD_ORACLE_DIR) + "/" + script, out_path };
    argv.insert(argv.end(), args.begin(), args.end());
    const lantern_test::process_result run = lantern_test::run_process(argv);
    EXPECT_TRUE(run.ok()) << run;
    return run.ok();
}

// F32 tensors of a safetensors file written by the oracles.
inline std::map<std::string, fixture_tensor> read_fixture(const std::string & path) {
    std::map<std::string, fixture_tensor> out;
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 8) {
        ADD_FAILURE() << "short fixture " << path;
        return out;
    }
    uint64_t n = 0;
    memcpy(&n, bytes.data(), 8);
    const nlohmann::json header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + 8 + (ptrdiff_t) n);
    const char * data = bytes.data() + 8 + n;
    for (auto it = header.begin(); it != header.end(); ++it) {
        if (it.key() == "__metadata__") {
            continue;
        }
        EXPECT_EQ(it.value()["dtype"], "F32") << it.key();
        fixture_tensor t;
        t.shape = it.value()["shape"].get<std::vector<int64_t>>();
        const uint64_t b = it.value()["data_offsets"][0], e = it.value()["data_offsets"][1];
        t.data.resize((e - b) / sizeof(float));
        memcpy(t.data.data(), data + b, e - b);
        out[it.key()] = std::move(t);
    }
    return out;
}

// A host F32 tensor of a fixture array (its torch shape reversed into the
// library's order).
inline ggml_tensor * host_tensor(ggml_context * ctx, const fixture_tensor & t) {
    int64_t ne[4] = { 1, 1, 1, 1 };
    const size_t n = t.shape.size();
    for (size_t i = 0; i < n; i++) {
        ne[i] = t.shape[n - 1 - i];
    }
    ggml_tensor * out = ggml_new_tensor(ctx, GGML_TYPE_F32, (int) std::max<size_t>(n, 1), ne);
    // A fixture the oracle never wrote (it failed or was killed) fails the
    // test instead of being read past its end.
    if (t.data.size() != (size_t) ggml_nelements(out)) {
        ADD_FAILURE() << "fixture array of " << t.data.size() << " values for a tensor of " << ggml_nelements(out);
        memset(out->data, 0, ggml_nbytes(out));
        return out;
    }
    memcpy(out->data, t.data.data(), ggml_nbytes(out));
    return out;
}

// A listing of "<tree> <name> <sizes in torch order>" lines: tree -> name
// -> the sizes in the library's order, padded to four (a fifth torch size,
// always 1, dropped as the loader drops it).
inline std::map<std::string, std::map<std::string, std::vector<int64_t>>> read_listing(const std::string & path) {
    std::map<std::string, std::map<std::string, std::vector<int64_t>>> listing;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        std::istringstream ss(line);
        std::string tree, name;
        ss >> tree >> name;
        std::vector<int64_t> shape;
        for (int64_t v; ss >> v;) {
            shape.push_back(v);
        }
        if (shape.size() == 5) {
            shape.pop_back();
        }
        std::reverse(shape.begin(), shape.end());
        shape.resize(4, 1);
        listing[tree][name] = shape;
    }
    return listing;
}

// Everything the callable prints on standard output.
inline std::string capture_stdout(const std::function<void()> & fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline int count_occurrences(const std::string & text, const std::string & what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) {
        n++;
    }
    return n;
}

// The largest |got - want| over max(1, |want|).
inline double max_rel_error(const std::vector<float> & got, const std::vector<float> & want) {
    EXPECT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); i++) {
        const double scale = std::max(1.0, (double) std::fabs(want[i]));
        worst = std::max(worst, std::fabs((double) got[i] - want[i]) / scale);
    }
    return worst;
}

} // namespace sd_test
