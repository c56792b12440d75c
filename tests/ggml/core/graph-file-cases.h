#pragma once

// What the graph-file tests of every generation share: one source read under
// each generation's names (the v3 test is compiled under the v3 renames,
// tests/ggml/v3/CMakeLists.txt). Before including it a test defines
//   GRAPH_FILE_SUITE(name)  its suite names (the v3 suites carry a V3 prefix)
//   GRAPH_FILE_LAYOUT       its generation's numbers (a graph_file_layout)
// and instantiates HostileGraphFile with shared_hostile_cases() and the
// cases of its own generation.

#include "ggml.h"
#include "test-temp-dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A generation's graph-file numbers: the record sizes follow from its name
// length (a tensor header is 72 bytes of fields, the name, 64 bytes of
// parameters; a node record adds ten source indices).
struct graph_file_layout {
    size_t header;     // the file header
    size_t leaf;       // a tensor header (a leaf record, before its data)
    size_t node;       // a node record
    size_t params;     // the parameters within a record
    size_t sources;    // the source indices within a node record
    size_t name;       // the name field
    const char * importer; // the importer's name, which starts its messages
};

const graph_file_layout graph_file_gen = GRAPH_FILE_LAYOUT;

std::string temp_path(const char * name) {
    return lantern_test::process_temp_dir() + "/" + name;
}

std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

// The graph computed on n_threads; 0 when it ran.
int compute(ggml_cgraph * g, int n_threads) {
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    return (int) ggml_graph_compute(g, &plan);
}

std::vector<float> values(const ggml_tensor * t) {
    std::vector<float> v;
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        v.push_back(ggml_get_f32_1d(t, (int) i));
    }
    return v;
}

struct imported {
    ggml_context * ctx_data = nullptr;
    ggml_context * ctx_eval = nullptr;
    ggml_cgraph * g = nullptr;
    std::string err;
    explicit imported(const std::string & path) {
        testing::internal::CaptureStderr();
        g = ggml_graph_import(path.c_str(), &ctx_data, &ctx_eval);
        err = testing::internal::GetCapturedStderr();
    }
    ~imported() {
        ggml_free(ctx_data);
        ggml_free(ctx_eval);
    }
};

// The graph written to a file of the process's folder (its table printout
// kept in *out when asked for).
std::string export_quietly(const ggml_cgraph * g, const char * name, std::string * out = nullptr) {
    const std::string path = temp_path(name);
    testing::internal::CaptureStdout();
    ggml_graph_export(g, path.c_str());
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) {
        *out = text;
    }
    return path;
}

// -- hostile files: every one is refused with a message, never a crash

struct file_offsets {
    size_t leaf[2];
    size_t node[3];
};

// Leafs a [4, 3] and b [4]; nodes sq = a * a, v = view of sq (4 floats at 16
// bytes), out = v + b.
std::vector<uint8_t> hostile_base(file_offsets * offs) {
    ggml_init_params params = { 1024 * 1024, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * a = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3), "a");
    ggml_tensor * b = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "b");
    for (int i = 0; i < 12; i++) {
        ggml_set_f32_1d(a, i, 1.5f);
    }
    for (int i = 0; i < 4; i++) {
        ggml_set_f32_1d(b, i, (float) (i + 1));
    }
    ggml_tensor * sq  = ggml_mul(ctx, a, a);
    ggml_tensor * v   = ggml_view_1d(ctx, sq, 4, 16);
    ggml_tensor * out = ggml_add(ctx, v, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    EXPECT_EQ(gf->n_leafs, 2);
    EXPECT_EQ(gf->n_nodes, 3);
    const std::string path = export_quietly(gf, "base.ggml");
    ggml_free(ctx);
    std::vector<uint8_t> f = read_file(path);
    std::remove(path.c_str());
    offs->leaf[0] = graph_file_gen.header;
    offs->leaf[1] = offs->leaf[0] + graph_file_gen.leaf + 48;
    offs->node[0] = offs->leaf[1] + graph_file_gen.leaf + 16;
    offs->node[1] = offs->node[0] + graph_file_gen.node;
    offs->node[2] = offs->node[1] + graph_file_gen.node;
    EXPECT_EQ(f.size(), offs->node[2] + graph_file_gen.node);
    return f;
}

template <typename T> void put(std::vector<uint8_t> & f, size_t at, T v) {
    memcpy(f.data() + at, &v, sizeof(v));
}

// Record fields: type 0, op 4, ne[d] 8 + 16 d, nb[d] 16 + 16 d, name 72,
// then the parameters and the sources at the generation's offsets.
struct hostile_case {
    const char * name;
    std::function<void(std::vector<uint8_t> &, const file_offsets &)> mutate;
    std::string message; // expected in the error text
};

class GRAPH_FILE_SUITE(HostileGraphFile) : public ::testing::TestWithParam<hostile_case> {};

TEST_P(GRAPH_FILE_SUITE(HostileGraphFile), IsRefusedWithAMessage) {
    const hostile_case & c = GetParam();
    file_offsets o;
    std::vector<uint8_t> f = hostile_base(&o);
    c.mutate(f, o);
    const std::string path = temp_path("hostile.ggml");
    write_file(path, f);
    {
        imported im(path);
        EXPECT_EQ(im.g, nullptr) << c.name;
        EXPECT_NE(im.err.find(c.message), std::string::npos) << c.name << ": " << im.err;
    }
    std::remove(path.c_str());
}

std::string hostile_case_name(const ::testing::TestParamInfo<hostile_case> & info) {
    return info.param.name;
}

// The cases every generation refuses alike; `more` are the generation's own.
std::vector<hostile_case> shared_hostile_cases(std::vector<hostile_case> more) {
    const uint64_t big = (uint64_t) 1 << 40;
    const std::string importer = graph_file_gen.importer;
    const size_t params  = graph_file_gen.params;
    const size_t sources = graph_file_gen.sources;
    std::vector<hostile_case> cases = {
        hostile_case{ "empty", [](auto & f, auto &) { f.clear(); }, "too short" },
        hostile_case{ "bad_magic", [](auto & f, auto &) { f[0] = 0x47; f[1] = 0x47; f[2] = 0x55; f[3] = 0x46; },
                      importer + ": invalid magic number, got 46554747" },
        // the magic spelled "ggml" with version 2
        hostile_case{ "version_2", [](auto & f, auto &) { put<uint32_t>(f, 4, 2); },
                      importer + ": invalid version number" },
        hostile_case{ "truncated_leaf_record", [](auto & f, auto & o) { f.resize(o.leaf[1] + 100); }, "invalid counts" },
        hostile_case{ "leaf_data_beyond_file", [](auto & f, auto & o) { put<uint64_t>(f, o.leaf[1] + 8, 400); },
                      "data of leaf 1 does not fit the file" },
        hostile_case{ "truncated_node", [](auto & f, auto &) { f.resize(f.size() - 1); }, "file ends inside node 2" },
        hostile_case{ "trailing_bytes", [](auto & f, auto &) { f.push_back(0); }, "unexpected bytes" },
        hostile_case{ "huge_leaf_count", [](auto & f, auto &) { put<uint32_t>(f, 8, 0xFFFFFFFFu); }, "invalid counts" },
        hostile_case{ "more_leafs_than_records", [](auto & f, auto &) { put<uint32_t>(f, 8, 3); }, "invalid" },
        hostile_case{ "eval_size_mismatch", [](auto & f, auto &) { put<uint64_t>(f, 16, 16); }, "invalid eval size" },
        // a few hundred bytes describing a node of 2^60 bytes, with a header
        // that agrees
        hostile_case{ "node_larger_than_memory", [](auto & f, auto & o) {
                          put<uint64_t>(f, o.node[2] + 8, (uint64_t) 1 << 58);
                          put<uint64_t>(f, 16, 48 + 16 + ((uint64_t) 1 << 60));
                      }, "more than the" },
        // 4 is a retired type slot
        hostile_case{ "leaf_retired_type", [](auto & f, auto & o) { put<uint32_t>(f, o.leaf[1], 4); },
                      "leaf 1 has an invalid type 4" },
        hostile_case{ "leaf_with_operation", [](auto & f, auto & o) { put<uint32_t>(f, o.leaf[0] + 4, GGML_OP_ADD); },
                      "leaf 0 has operation" },
        hostile_case{ "negative_size", [](auto & f, auto & o) { put<uint64_t>(f, o.node[0] + 8, (uint64_t) 1 << 63); },
                      "node 0 has an invalid size" },
        hostile_case{ "size_overflow", [big](auto & f, auto & o) {
                          put<uint64_t>(f, o.node[0] + 8, big);
                          put<uint64_t>(f, o.node[0] + 24, big);
                      }, "node 0 has an invalid size" },
        hostile_case{ "partial_block", [](auto & f, auto & o) { put<uint32_t>(f, o.leaf[1], GGML_TYPE_Q4_0); },
                      "leaf 1 has an invalid size" },
        hostile_case{ "leaf_strides_beyond_data", [](auto & f, auto & o) { put<uint64_t>(f, o.leaf[0] + 32, 1000); },
                      "data of leaf 0 does not fit" },
        // a node owns what its strides reach: a reach of 3 * 2^58 bytes, with
        // a header that agrees, is more than any machine's memory
        hostile_case{ "node_strides_beyond_memory", [](auto & f, auto & o) {
                          put<uint64_t>(f, o.node[2] + 16, (uint64_t) 1 << 58);
                          put<uint64_t>(f, 16, 48 + 16 + ((uint64_t) 3 << 58) + 16);
                      }, "more than the" },
        hostile_case{ "view_offset_beyond_source", [params](auto & f, auto & o) {
                          put<uint64_t>(f, o.node[1] + params, 40);
                      }, "node 1 reaches beyond" },
        hostile_case{ "view_without_source", [sources](auto & f, auto & o) {
                          put<int32_t>(f, o.node[1] + sources, -1);
                      }, "view node 1 has no source" },
        hostile_case{ "view_larger_than_source", [](auto & f, auto & o) {
                          put<uint64_t>(f, o.node[1] + 8, 100);
                          put<uint64_t>(f, 16, 48 + 400 + 16);
                      }, "node 1 does not fit" },
        hostile_case{ "source_is_itself", [sources](auto & f, auto & o) {
                          put<int32_t>(f, o.node[0] + sources, 2 + 0);
                      }, "node 0 has an invalid source index 2" },
        hostile_case{ "source_is_later_node", [sources](auto & f, auto & o) {
                          put<int32_t>(f, o.node[1] + sources, 2 + 2);
                      }, "node 1 has an invalid source index 4" },
        hostile_case{ "source_far_out", [sources](auto & f, auto & o) {
                          put<int32_t>(f, o.node[2] + sources + 36, 0x7FFFFFFF);
                      }, "node 2 has an invalid source index" },
    };
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

// A name that fills its field without a terminator is cut one short.
TEST(GRAPH_FILE_SUITE(GraphFile), UnterminatedNameIsCutAndAccepted) {
    file_offsets o;
    std::vector<uint8_t> f = hostile_base(&o);
    memset(f.data() + o.leaf[0] + 72, 'A', graph_file_gen.name);
    const std::string path = temp_path("name.ggml");
    write_file(path, f);
    imported im(path);
    ASSERT_NE(im.g, nullptr) << im.err;
    EXPECT_EQ(strlen(im.g->leafs[0]->name), graph_file_gen.name - 1);
    ASSERT_EQ(compute(im.g, 1), 0);
    EXPECT_EQ(values(im.g->nodes[2]), (std::vector<float>{ 3.25f, 4.25f, 5.25f, 6.25f }));
    std::remove(path.c_str());
}

} // namespace
