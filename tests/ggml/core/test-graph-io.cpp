// Graph files (export, import and hostile files), the graph table and the
// dot drawing (graph-drawing-cases.h, shared with v3).

// This generation's graph-file numbers: a 128-byte name makes a 264-byte
// tensor header and a 304-byte node record.
#define GRAPH_FILE_SUITE(name) name
// The tests below rely on the same sizes: a 24-byte file header, 264 bytes for a tensor header,
// and 304 for a node record, which is that header plus ten 4-byte source indices. The define
// stands ahead of the include so that the shared cases can expand it.
#define GRAPH_FILE_LAYOUT { 24, 264, 304, 200, 264, 128, "ggml_graph_import" }
#include "graph-file-cases.h"
#define GRAPH_DRAWING_NAME "ggml_graph_dump_dot"
#include "graph-drawing-cases.h"

#include "test-oracle.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using lantern_test::context_holder;
using lantern_test::fill_tensor;

namespace {

// A graph with every kind of node the importer recreates specially.
struct sample_graph {
    // The graph and tensor pointers below refer to memory of this context, so they are valid only
    // as long as the sample_graph lives.
    context_holder ctx{ 16 * 1024 * 1024 };
    ggml_cgraph * gf;
    ggml_tensor * out;
    ggml_tensor * view;

    sample_graph() {
        ggml_tensor * a = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 12), "a");
        ggml_tensor * b = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 6), "b");
        std::vector<float> va(96), vb(48);
        for (size_t i = 0; i < va.size(); i++) {
            // The values are multiples of 1/8 from -1 to 1.75, which floats hold exactly. The ones
            // for b are multiples of 1/4 from -1 to 1.5.
            va[i] = 0.125f * (float) ((i * 7) % 23) - 1.0f;
        }
        for (size_t i = 0; i < vb.size(); i++) {
            vb[i] = 0.25f * (float) ((i * 5) % 11) - 1.0f;
        }
        fill_tensor(a, va);
        fill_tensor(b, vb);
        ggml_tensor * sq = ggml_set_name(ggml_sqr(ctx, a), "sq");
        // rows 8 .. 11 of sq: 256 bytes in
        view = ggml_set_name(ggml_view_2d(ctx, sq, 8, 4, sq->nb[1], 8 * sq->nb[1]), "rows");
        // The view's 8 x 4 = 32 elements become 16 x 2; a reshape has to keep the element count.
        ggml_tensor * r  = ggml_set_name(ggml_reshape_2d(ctx, ggml_cont(ctx, view), 16, 2), "reshaped");
        ggml_tensor * t  = ggml_set_name(ggml_cont(ctx, ggml_transpose(ctx, r)), "transposed");
        // The 48 elements of b become 4 x 2 x 6, and the permute swaps the first two axes to 2 x 4
        // x 6. ggml_cont then writes the reordered elements out contiguously.
        ggml_tensor * p  = ggml_set_name(ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, b, 4, 2, 6), 1, 0, 2, 3)),
                                         "permuted");
        ggml_tensor * mm = ggml_set_name(ggml_mul_mat(ctx, a, b), "mm");
        // The graph is built from out alone, so the transposed and permuted branches are in it
        // only because their sums feed this scalar.
        ggml_tensor * s  = ggml_add(ctx, ggml_sum(ctx, t), ggml_sum(ctx, p));
        out = ggml_set_name(ggml_add1(ctx, mm, s), "out");
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
    }
};

TEST(GraphFile, RoundTripComputesTheSameResults) {
    sample_graph s;
    ASSERT_EQ(compute(s.gf, 2), GGML_STATUS_SUCCESS);
    // The results are copied out before the export and serve as the reference for both imported
    // graphs. They are compared exactly, without a tolerance.
    const std::vector<float> want = values(s.out);

    const std::string path = export_quietly(s.gf, "roundtrip.ggml");
    imported im(path);
    // This has to be an ASSERT: a failed import leaves a null graph, which the next lines would
    // dereference. The captured messages are printed to show the reason.
    ASSERT_NE(im.g, nullptr) << im.err;
    EXPECT_EQ(im.g->n_nodes, s.gf->n_nodes);
    EXPECT_EQ(im.g->n_leafs, s.gf->n_leafs);
    for (int i = 0; i < s.gf->n_nodes; i++) {
        EXPECT_EQ(im.g->nodes[i]->op, s.gf->nodes[i]->op) << i;
        EXPECT_STREQ(im.g->nodes[i]->name, s.gf->nodes[i]->name) << i;
        EXPECT_TRUE(ggml_are_same_shape(im.g->nodes[i], s.gf->nodes[i])) << i;
    }
    // The captured import output also holds a line for each loaded tensor; the first leaf and the
    // first node stand for the rest.
    EXPECT_NE(im.err.find("ggml_graph_import: loaded leaf 0: '"), std::string::npos);
    EXPECT_NE(im.err.find("ggml_graph_import: loaded node 0: '"), std::string::npos);

    ASSERT_EQ(compute(im.g, 3), GGML_STATUS_SUCCESS);
    ggml_tensor * out = ggml_graph_get_tensor(im.g, "out");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(values(out), want);

    // the view starts 256 bytes into its imported source
    ggml_tensor * v = ggml_graph_get_tensor(im.g, "rows");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->op, GGML_OP_VIEW);
    // The subtraction is in bytes, hence the char pointers. The imported view must point into its
    // source's memory and not hold a copy: 8 rows of 8 floats are 256 bytes.
    EXPECT_EQ((char *) v->data, (char *) v->src[0]->data + 256);

    // and the imported graph survives another round trip
    const std::string path2 = export_quietly(im.g, "roundtrip2.ggml");
    // Comparing whole files also covers fields that the checks above don't look at, since what the
    // import lost or changed would show up as a different byte.
    EXPECT_EQ(read_file(path2), read_file(path)) << "the second file differs";
    imported im2(path2);
    ASSERT_NE(im2.g, nullptr) << im2.err;
    ASSERT_EQ(compute(im2.g, 1), GGML_STATUS_SUCCESS);
    EXPECT_EQ(values(ggml_graph_get_tensor(im2.g, "out")), want);
    // The files are removed only when the test gets this far; a failed ASSERT returns early and
    // leaves them for inspection.
    std::remove(path.c_str());
    std::remove(path2.c_str());
}

// A copy into a strided view of a cache, as a model's graph writes its keys:
// the copy node's rows lie a cache row apart, further than its own sizes
// reach. It imports with memory for that reach and computes the same values.
TEST(GraphFile, CopyIntoAStridedViewImportsAndComputes) {
    context_holder ctx{ 1024 * 1024 };
    ggml_tensor * src   = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2), "src");
    ggml_tensor * cache = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 4), "cache");
    fill_tensor(src, { 1, 2, 3, 4, 5, 6 });
    fill_tensor(cache, std::vector<float>(32, 0.0f));
    // A cache row is 8 * 4 = 32 bytes, so the view starts 64 bytes in and takes the first 3 of the
    // 8 floats in rows 2 and 3.
    ggml_tensor * dst = ggml_view_2d(ctx, cache, 3, 2, cache->nb[1], 2 * cache->nb[1]);
    ggml_tensor * cpy = ggml_set_name(ggml_cpy(ctx, ggml_scale(ctx, src, 2.0f), dst), "cpy");
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, cpy);
    // The precondition of the test: from its first to its last byte the copy spans 32 + 3 * 4 = 44
    // bytes, while its 6 floats alone need 24.
    ASSERT_GT(ggml_nbytes(cpy), (size_t) ggml_nelements(cpy) * sizeof(float));

    const std::string path = export_quietly(gf, "strided-copy.ggml");
    imported im(path);
    ASSERT_NE(im.g, nullptr) << im.err;
    ASSERT_EQ(compute(im.g, 2), GGML_STATUS_SUCCESS);
    ggml_tensor * got = ggml_graph_get_tensor(im.g, "cpy");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->op, GGML_OP_CPY);
    // The stride has to survive the import. A packed row of 12 bytes would give the right values
    // but no longer the layout of the cache.
    EXPECT_EQ(got->nb[1], cache->nb[1]);
    std::vector<float> v;
    for (int64_t r = 0; r < 2; r++) {
        for (int64_t c = 0; c < 3; c++) {
            // The elements are addressed through the strides, since reading 6 floats in a row
            // would run into the 20-byte gap after the first three.
            v.push_back(*(const float *) ((const char *) got->data + r * got->nb[1] + c * got->nb[0]));
        }
    }
    EXPECT_EQ(v, (std::vector<float>{ 2, 4, 6, 8, 10, 12 }));
    std::remove(path.c_str());
}

// Takes the file apart by fixed offsets, so a change to the format fails here even when export and
// import still agree with each other.
TEST(GraphFile, LayoutAndSourceIndices) {
    context_holder ctx(1024 * 1024);
    ggml_tensor * a = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "a");
    fill_tensor(a, { 1, 2, 3, 4 });
    ggml_tensor * n0 = ggml_sqr(ctx, a);
    ggml_tensor * n1 = ggml_add(ctx, n0, a);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, n1);

    const std::string path = export_quietly(gf, "layout.ggml");
    const std::vector<uint8_t> f = read_file(path);
    // The parts are the file header, the leaf's header with its 16 data bytes, and two node
    // records, 912 bytes together. Node records carry no data.
    ASSERT_EQ(f.size(), 24u + 264u + 16u + 2 * 304u);
    const uint8_t magic[4] = { 0x6C, 0x6D, 0x67, 0x67 };
    EXPECT_EQ(memcmp(f.data(), magic, 4), 0);
    uint32_t hdr[4];
    uint64_t eval;
    // The fields are copied out instead of read through a cast pointer, which keeps clear of
    // alignment and aliasing rules. hdr[0] is the magic checked above.
    memcpy(hdr, f.data(), 16);
    memcpy(&eval, f.data() + 16, 8);
    EXPECT_EQ(hdr[1], 1u);
    EXPECT_EQ(hdr[2], 1u);
    EXPECT_EQ(hdr[3], 2u);
    // The eval size counts the node results, 2 * 4 floats = 32 bytes; the leaf's 16 bytes are not
    // part of it.
    EXPECT_EQ(eval, 32u);
    float data[4];
    memcpy(data, f.data() + 24 + 264, 16);
    EXPECT_EQ(data[3], 4.0f);
    int32_t src[10];
    // Skips the file header, the leaf (264 + 16 = 280), the first node record and the second
    // record's tensor header. The ten indices from byte 872 end exactly at byte 912.
    memcpy(src, f.data() + 24 + 280 + 304 + 264, sizeof(src));
    // Source indices number the leafs first and the nodes after them, so node i is n_leafs + i. An
    // unused slot holds -1.
    EXPECT_EQ(src[0], 1 + 0); // the first node, after the one leaf
    EXPECT_EQ(src[1], 0);     // the leaf
    EXPECT_EQ(src[2], -1);
    std::remove(path.c_str());
}

TEST(GraphFile, GraphWithoutNodes) {
    context_holder ctx(1024 * 1024);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    fill_tensor(a, { 1, 2, 3 });
    ggml_cgraph * gf = ggml_new_graph(ctx);
    // The tensor has no operation, so the expansion places it as a leaf and the graph has no node
    // to evaluate.
    ggml_build_forward_expand(gf, a);
    ASSERT_EQ(gf->n_nodes, 0);
    const std::string path = export_quietly(gf, "leafonly.ggml");
    // Three floats take 12 bytes and the file ends right after them, so leaf data is not padded.
    EXPECT_EQ(read_file(path).size(), 24u + 264u + 12u);
    imported im(path);
    ASSERT_NE(im.g, nullptr) << im.err;
    EXPECT_EQ(im.g->n_nodes, 0);
    ASSERT_EQ(im.g->n_leafs, 1);
    EXPECT_EQ(values(im.g->leafs[0]), (std::vector<float>{ 1, 2, 3 }));
    std::remove(path.c_str());
}

TEST(GraphFile, EmptyGraphAndUnwritableExport) {
    context_holder ctx(1024 * 1024);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    const std::string path = export_quietly(gf, "empty.ggml");
    // Without leafs and nodes just the file header is left, and the import must accept it as a
    // valid graph.
    EXPECT_EQ(read_file(path).size(), 24u);
    {
        // The inner scope ends the life of the imported graph before its file is removed.
        imported im(path);
        ASSERT_NE(im.g, nullptr) << im.err;
        EXPECT_EQ(im.g->n_nodes, 0);
        EXPECT_EQ(im.g->n_leafs, 0);
    }
    std::remove(path.c_str());

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The directory doesn't exist, so opening fails whatever rights the test runs with. The export
    // has to report it and return.
    ggml_graph_export(gf, "/nonexistent-dir/graph.ggml");
    const std::string err = testing::internal::GetCapturedStderr();
    // The text is not used, but the capture must be ended: googletest allows one stdout capture at
    // a time.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("ggml_graph_export: failed to open /nonexistent-dir/graph.ggml"), std::string::npos) << err;
}

// The operation is set after the graph is built. Set earlier, it would make the expansion place
// the tensor as a node, and the check on leafs would not be reached.
TEST(GraphFileDeath, LeafWithAnOperationStopsTheExport) {
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1024 * 1024);
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
            ggml_cgraph * gf = ggml_new_graph(ctx);
            ggml_build_forward_expand(gf, ggml_sqr(ctx, a));
            gf->leafs[0]->op = GGML_OP_SQR;
            ggml_graph_export(gf, "/dev/null");
        },
        "GGML_ASSERT: .*: cgraph->leafs\\[i\\]->op == GGML_OP_NONE");
}

// The hostile files only this generation's tests name (the shared ones in
// graph-file-cases.h).
INSTANTIATE_TEST_SUITE_P(
    Files, HostileGraphFile,
    ::testing::ValuesIn(shared_hostile_cases({
        hostile_case{ "short_header", [](auto & f, auto &) { f.resize(23); }, "too short" },
        hostile_case{ "huge_node_count", [](auto & f, auto &) { put<uint32_t>(f, 12, 0x7FFFFFFFu); }, "invalid counts" },
        hostile_case{ "fewer_nodes_than_records", [](auto & f, auto &) { put<uint32_t>(f, 12, 2); }, "unexpected bytes" },
        hostile_case{ "eval_size_huge", [](auto & f, auto &) { put<uint64_t>(f, 16, (uint64_t) 1 << 62); },
                      "invalid eval size" },
        hostile_case{ "leaf_type_out_of_range", [](auto & f, auto & o) { put<uint32_t>(f, o.leaf[0], 99); },
                      "leaf 0 has an invalid type 99" },
        hostile_case{ "node_type_out_of_range", [](auto & f, auto & o) { put<uint32_t>(f, o.node[2], 0xFFFFFFFFu); },
                      "node 2 has an invalid type" },
        hostile_case{ "node_op_out_of_range", [](auto & f, auto & o) { put<uint32_t>(f, o.node[0] + 4, GGML_OP_COUNT); },
                      "node 0 has an invalid operation" },
        hostile_case{ "stride_overflow", [](auto & f, auto & o) { put<uint64_t>(f, o.leaf[0] + 32, ~(uint64_t) 0); },
                      "leaf 0 has an invalid size" },
        // the header's eval size follows the changed reach of the view
        hostile_case{ "view_strides_beyond_source", [](auto & f, auto & o) {
                          put<uint64_t>(f, o.node[1] + 16, 64);
                          // The header must agree with the changed record, 48 + 208 + 16 = 272
                          // bytes. Otherwise the import would stop at the eval size and not at the
                          // node's reach, which is the message expected here.
                          put<uint64_t>(f, 16, 48 + 208 + 16);
                      }, "node 1 reaches beyond" },
        hostile_case{ "reshape_other_count", [](auto & f, auto & o) { put<uint32_t>(f, o.node[1] + 4, GGML_OP_RESHAPE); },
                      "node 1 does not fit" },
        hostile_case{ "source_below_minus_one", [](auto & f, auto & o) { put<int32_t>(f, o.node[2] + 268, -2); },
                      "node 2 has an invalid source index -2" },
    })),
    hostile_case_name);

TEST(GraphFile, MissingFileGivesNull) {
    // No graph file is opened here, so the helper must cope with a null graph from its
    // construction to its end.
    imported im("/nonexistent/graph.ggml");
    EXPECT_EQ(im.g, nullptr);
    EXPECT_NE(im.err.find("ggml_graph_import: failed to open /nonexistent/graph.ggml"), std::string::npos);
}

} // namespace
