#pragma once

// What the graph tests of the second and first generations do alike, called
// from each generation's own test with its own cases and texts: a
// constructor's result against what it must be, a list of calls that stop
// with their conditions, the graph listing and the dot drawing.

#include "test-oracle.h"
#include "test-util.h"
#include "v1v2-generations.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace lantern_test {

// What a constructor's result must be.
template <class G> struct ctor_expect {
    decltype(G::tensor::op)   op;
    decltype(G::tensor::type) type;
    int                       n_dims;
    typename G::ne_t          ne[4];
    bool                      view; // shares the storage of `viewed`
    bool                      has_grad;
};

// A constructor applied to a: F32 {4, 3} without gradient and g: F32 {4, 3}
// with one; it sets *viewed to the tensor whose storage the result shares.
template <class G> struct ctor_case {
    const char * name;
    std::function<typename G::tensor *(typename G::context *, typename G::tensor * a, typename G::tensor * g,
                                       typename G::tensor ** viewed)>
                   build;
    ctor_expect<G> want;
};

template <class G> void expect_ctor_result(const ctor_case<G> & cc) {
    typename G::owned ctx = G::init(1 << 20);
    typename G::tensor * a = G::new_tensor(ctx.get(), false, { 4, 3 });
    typename G::tensor * g = G::new_tensor(ctx.get(), false, { 4, 3 });
    G::set_param(ctx.get(), g);
    typename G::tensor * viewed = nullptr;
    typename G::tensor * r = cc.build(ctx.get(), a, g, &viewed);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->op, cc.want.op);
    EXPECT_EQ(r->type, cc.want.type);
    EXPECT_EQ(r->n_dims, cc.want.n_dims);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r->ne[i], cc.want.ne[i]) << "ne[" << i << "]";
    }
    if (cc.want.view) {
        ASSERT_NE(viewed, nullptr);
        EXPECT_EQ(r->data, viewed->data);
    } else {
        EXPECT_NE(r->data, a->data);
        EXPECT_NE(r->data, g->data);
    }
    EXPECT_EQ(r->grad != nullptr, cc.want.has_grad);
    if (r->grad != nullptr) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(r->grad->ne[i], r->ne[i]) << "the gradient's ne[" << i << "]";
        }
        EXPECT_NE(r->grad->data, r->data);
    }
}

template <class G> std::string ctor_case_name(const testing::TestParamInfo<ctor_case<G>> & info) {
    std::string s = info.param.name;
    for (char & ch : s) {
        if (!isalnum((unsigned char) ch)) {
            ch = '_';
        }
    }
    return s;
}

// A call that must stop with the generation's assertion of `cond` (a
// regular expression).
struct death_case {
    const char *          what;
    std::function<void()> call;
    const char *          cond;
};

template <class G> void expect_deaths(const std::vector<death_case> & cases) {
    for (const death_case & d : cases) {
        EXPECT_ASSERT_DEATH(d.call(), std::string(G::kAssert) + d.cond) << d.what;
    }
}

template <class G> std::string printed(const typename G::cgraph * g) {
    testing::internal::CaptureStdout();
    G::graph_print(g);
    return testing::internal::GetCapturedStdout();
}

// Draws gf (no forward graph given) into a fresh folder under `dir_prefix`
// and checks what the drawing says, the file's start, `expect_text` on the
// file, that Graphviz reads it, and that a place that cannot be written
// gives a message, not an abort. `name` is the generation's name of the
// drawing function.
template <class G>
void expect_dot_drawing(const typename G::cgraph * gf, const char * dir_prefix, const std::string & name,
                        const std::function<void(const std::string & text)> & expect_text) {
    LANTERN_ASSERT_ORACLE(oracle_file_exists("/usr/bin/dot"), "graphviz (dot)");
    std::string dir = std::string(dir_prefix) + "-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/graph.dot";
    testing::internal::CaptureStdout();
    G::dump_dot(gf, nullptr, path.c_str());
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, name + ": dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n");
    std::ifstream f(path);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    expect_text(text);
    const process_result dot = run_process({ "dot", "-Tsvg", path, "-o", path + ".svg" });
    EXPECT_TRUE(dot.ok()) << dot << "\nthe file:\n" << text;
    std::remove((path + ".svg").c_str());
    std::remove(path.c_str());
    rmdir(dir.c_str());

    testing::internal::CaptureStderr();
    G::dump_dot(gf, gf, "/nonexistent-dir/graph.dot");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(name + ": cannot open"), std::string::npos);
}

} // namespace lantern_test
