// v3 graph files (export, import, the record layout read by an independent
// parser); the hostile files, the graph table and the dot drawing in
// test-v3-graph-file-cases.cpp.

#include "test-oracle.h"
#include "test-v3-files.h"
#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using lantern_test::v3_context;

namespace {

// The v3 record sizes: a 64-byte name makes a 200-byte tensor header and a
// 240-byte node record.
const size_t header_size = 24;
const size_t leaf_size   = 200;
// The 40 bytes after the tensor header are ten 32-bit source indices. A node record carries no
// tensor data, so results have to be computed again after an import, while a leaf's bytes follow
// its header directly.
const size_t node_size   = 240;

std::string temp_path(const char * name) {
    return lantern_test::v3_temp_path("graph-io", name);
}

using lantern_test::read_whole_file;
using lantern_test::write_whole_file;

bool file_exists(const std::string & path) {
    return access(path.c_str(), F_OK) == 0;
}

void fill(ggml_v3_tensor * t, float scale) {
    for (int64_t i = 0; i < ggml_v3_nelements(t); i++) {
        // 7 and 23 share no factor, so the first 23 elements all differ before the pattern
        // repeats. With scale 0.125 element 1 is 7 * 0.125 - 1 = -0.125, and the values run from
        // -1 to 1.75 in steps that a float holds exactly.
        ggml_v3_set_f32_1d(t, (int) i, scale * (float) ((i * 7) % 23) - 1.0f);
    }
}

void compute(ggml_v3_cgraph * g, int n_threads) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(g, n_threads);
    // The plan only states how much scratch memory it needs; the caller supplies it, and the
    // vector has to live until the compute call returns.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_v3_graph_compute(g, &plan), 0);
}

std::vector<float> values(const ggml_v3_tensor * t) {
    std::vector<float> v;
    for (int64_t i = 0; i < ggml_v3_nelements(t); i++) {
        v.push_back(ggml_v3_get_f32_1d(t, (int) i));
    }
    return v;
}

// A graph with every kind of node the importer recreates specially.
struct sample_graph {
    // gf and out point into this context, so they are valid only as long as the sample_graph
    // itself.
    v3_context ctx{ 16 * 1024 * 1024 };
    ggml_v3_cgraph * gf;
    ggml_v3_tensor * out;

    sample_graph() {
        ggml_v3_tensor * a = ggml_v3_set_name(ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 12), "a");
        ggml_v3_tensor * b = ggml_v3_set_name(ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 6), "b");
        fill(a, 0.125f);
        fill(b, 0.25f);
        ggml_v3_tensor * sq = ggml_v3_set_name(ggml_v3_sqr(ctx, a), "sq");
        // rows 8 .. 11 of sq: 256 bytes in
        ggml_v3_tensor * view = ggml_v3_set_name(ggml_v3_view_2d(ctx, sq, 8, 4, sq->nb[1], 8 * sq->nb[1]), "rows");
        // Takes the 8 x 4 rows through a copy and reshapes the same 32 elements to 16 x 2.
        ggml_v3_tensor * r = ggml_v3_set_name(ggml_v3_reshape_2d(ctx, ggml_v3_cont(ctx, view), 16, 2), "reshaped");
        // The transpose only swaps extents and strides. The cont after it writes the elements out
        // in the new order, so a stride lost on import would change the result.
        ggml_v3_tensor * t = ggml_v3_set_name(ggml_v3_cont(ctx, ggml_v3_transpose(ctx, r)), "transposed");
        // b's 8 x 6 elements are seen as 4 x 2 x 6, then the first two axes are swapped, giving 2
        // x 4 x 6.
        ggml_v3_tensor * p = ggml_v3_set_name(
            ggml_v3_cont(ctx, ggml_v3_permute(ctx, ggml_v3_reshape_3d(ctx, b, 4, 2, 6), 1, 0, 2, 3)), "permuted");
        ggml_v3_tensor * mm = ggml_v3_set_name(ggml_v3_mul_mat(ctx, a, b), "mm");
        // Both side branches are summed to single values so that add1 can add them to the 12 x 6
        // product. This makes out depend on every branch, and one expand from out collects the
        // whole graph.
        ggml_v3_tensor * s  = ggml_v3_add(ctx, ggml_v3_sum(ctx, t), ggml_v3_sum(ctx, p));
        out = ggml_v3_set_name(ggml_v3_add1(ctx, mm, s), "out");
        gf = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(gf, out);
    }
};

// Holds the result of one import together with the two contexts behind it. The destructor frees
// both, so g and its tensors must not be used after that, and the object must not be copied, or
// the contexts would be freed twice.
struct imported {
    // Both start as null so that the destructor has defined values to pass on when the import
    // fails before setting them.
    ggml_v3_context * ctx_data = nullptr;
    ggml_v3_context * ctx_eval = nullptr;
    ggml_v3_cgraph * g = nullptr;
    std::string err;
    explicit imported(const std::string & path) {
        // gtest allows one stderr capture at a time, so an imported must not be created while a
        // test is already capturing stderr.
        testing::internal::CaptureStderr();
        g = ggml_v3_graph_import(path.c_str(), &ctx_data, &ctx_eval);
        err = testing::internal::GetCapturedStderr();
    }
    ~imported() {
        ggml_v3_free(ctx_data);
        ggml_v3_free(ctx_eval);
    }
};

// The export prints a table on stdout. It is captured on every call to keep the test log short and
// is handed out only when the caller asks for it. The caller removes the file at the returned
// path.
std::string export_quietly(const ggml_v3_cgraph * g, const char * name, std::string * out = nullptr) {
    const std::string path = temp_path(name);
    testing::internal::CaptureStdout();
    ggml_v3_graph_export(g, path.c_str());
    const std::string text = testing::internal::GetCapturedStdout();
    if (out) {
        *out = text;
    }
    return path;
}

TEST(V3GraphFile, RoundTripKeepsRecordsAndComputesTheSame) {
    sample_graph s;
    compute(s.gf, 2);
    const std::vector<float> want = values(s.out);

    std::string table;
    const std::string path = export_quietly(s.gf, "roundtrip.ggml", &table);
    // Comparing the position with 0 requires the table to begin with this text, not just to
    // contain it.
    EXPECT_EQ(table.find("\nmagic            67676d6c\nversion                 1\n"), 0u) << table;
    imported im(path);
    ASSERT_NE(im.g, nullptr) << im.err;
    ASSERT_EQ(im.g->n_nodes, s.gf->n_nodes);
    ASSERT_EQ(im.g->n_leafs, s.gf->n_leafs);
    for (int i = 0; i < s.gf->n_leafs; i++) {
        const ggml_v3_tensor * x = s.gf->leafs[i];
        const ggml_v3_tensor * y = im.g->leafs[i];
        EXPECT_EQ(memcmp(x->nb, y->nb, sizeof(x->nb)), 0) << i;
        // An assertion that stops the test, because the memcmp below reads the same number of
        // bytes from both tensors.
        ASSERT_EQ(ggml_v3_nbytes(x), ggml_v3_nbytes(y));
        EXPECT_EQ(memcmp(x->data, y->data, ggml_v3_nbytes(x)), 0) << "leaf " << i << " bytes";
    }
    for (int i = 0; i < s.gf->n_nodes; i++) {
        const ggml_v3_tensor * x = s.gf->nodes[i];
        const ggml_v3_tensor * y = im.g->nodes[i];
        // Only the description of a node is compared here. Its data is not in the file and has no
        // meaning in the imported graph until compute runs below.
        EXPECT_EQ(y->op, x->op) << i;
        EXPECT_EQ(y->type, x->type) << i;
        EXPECT_STREQ(y->name, x->name) << i;
        EXPECT_EQ(memcmp(x->ne, y->ne, sizeof(x->ne)), 0) << i;
        EXPECT_EQ(memcmp(x->nb, y->nb, sizeof(x->nb)), 0) << i;
        // The raw parameter bytes include what an operation needs besides its sources, such as the
        // byte offset of a view.
        EXPECT_EQ(memcmp(x->op_params, y->op_params, sizeof(x->op_params)), 0) << i;
    }
    EXPECT_NE(im.err.find("ggml_v3_graph_import: loaded leaf 0: '"), std::string::npos) << im.err;
    EXPECT_NE(im.err.find("ggml_v3_graph_import: loaded node 0: '"), std::string::npos) << im.err;

    // the view starts 256 bytes into its imported source; the permutation
    // keeps its strides
    ggml_v3_tensor * v = ggml_v3_graph_get_tensor(im.g, "rows");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->op, GGML_V3_OP_VIEW);
    // A row of sq is 8 floats, 32 bytes, so skipping 8 rows gives 256. Comparing pointers shows
    // that the view lies inside the imported source's memory and has no buffer of its own.
    EXPECT_EQ((char *) v->data, (char *) v->src[0]->data + 256);

    // Runs on three threads where the original used two. The inputs are multiples of 1/8 and 1/4,
    // so all products and sums here are small multiples of 1/64 and exact in a float; the results
    // can be compared for equality whatever the order of the additions.
    compute(im.g, 3);
    ggml_v3_tensor * out = ggml_v3_graph_get_tensor(im.g, "out");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(values(out), want);

    // and the imported graph writes the same file again
    const std::string path2 = export_quietly(im.g, "roundtrip2.ggml");
    // Comparing whole files also covers what the loops above leave out, such as the leafs' names
    // and the nodes' source indices.
    EXPECT_EQ(read_whole_file(path2), read_whole_file(path)) << "the second file differs";
    std::remove(path.c_str());
    std::remove(path2.c_str());
}

// Reads the file by its byte layout with Python's struct module and prints
// one line per record: kind, type, op, ne, nb, name, the first parameter
// word and (for nodes) the sources; the header first.
const char * struct_parser = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
out = []
magic, version, n_leafs, n_nodes, size_eval = struct.unpack_from('<IIIIQ', b, 0)
out.append('header %x %d %d %d %d' % (magic, version, n_leafs, n_nodes, size_eval))
pos = 24
def tensor(pos):
    typ, op = struct.unpack_from('<II', b, pos)
    pairs = struct.unpack_from('<8Q', b, pos + 8)
    ne, nb = pairs[0::2], pairs[1::2]
    name = b[pos + 72:pos + 136].split(b'\0')[0].decode()
    p0, = struct.unpack_from('<i', b, pos + 136)
    return typ, op, ne, nb, name, p0
def nbytes(typ, ne, nb):
    # F32, F16 and I32 records only
    size = {0: 4, 1: 2, 20: 4}[typ]
    for i in range(4):
        size += (ne[i] - 1) * nb[i]
    return size
for i in range(n_leafs):
    typ, op, ne, nb, name, p0 = tensor(pos)
    pos += 200
    n = nbytes(typ, ne, nb)
    data = struct.unpack_from('<%df' % (n // 4), b, pos) if typ == 0 else ()
    pos += n
    out.append('leaf %d %d %s %s %s %d %s' % (typ, op, list(ne), list(nb), name, p0, ' '.join('%g' % x for x in data)))
for i in range(n_nodes):
    typ, op, ne, nb, name, p0 = tensor(pos)
    src = struct.unpack_from('<10i', b, pos + 200)
    pos += 240
    out.append('node %d %d %s %s %s %d %s' % (typ, op, list(ne), list(nb), name, p0, list(src)))
assert pos == len(b), (pos, len(b))
open(sys.argv[2], 'w').write('\n'.join(out) + '\n')
)PY";

// Prints the four numbers the way Python prints a list, for example "[3, 2, 1, 1]", because the
// expected text is compared with the parser's output character by character.
std::string list_text(const int64_t * v) {
    return "[" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", " +
           std::to_string(v[3]) + "]";
}

// Strides are size_t and extents int64_t; this overload converts the strides so that both get the
// same format.
std::string list_text(const size_t * v) {
    const int64_t w[4] = { (int64_t) v[0], (int64_t) v[1], (int64_t) v[2], (int64_t) v[3] };
    return list_text(w);
}

TEST(V3GraphFile, PythonStructParserReadsTheLayout) {
    v3_context ctx(1024 * 1024);
    ggml_v3_tensor * a = ggml_v3_set_name(ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 3, 2), "a");
    ggml_v3_tensor * b = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 3), "b");
    for (int i = 0; i < 6; i++) {
        // Halves and whole numbers print exactly and briefly with %g, so the expected leaf lines
        // can be written by hand.
        ggml_v3_set_f32_1d(a, i, 0.5f * (float) i);
    }
    for (int i = 0; i < 3; i++) {
        ggml_v3_set_f32_1d(b, i, -1.0f - (float) i);
    }
    ggml_v3_tensor * sq = ggml_v3_set_name(ggml_v3_sqr(ctx, a), "sq");
    // Three floats starting 12 bytes in, which is the second row of sq.
    ggml_v3_tensor * v  = ggml_v3_set_name(ggml_v3_view_1d(ctx, sq, 3, 12), "v");
    ggml_v3_tensor * r  = ggml_v3_set_name(ggml_v3_add(ctx, v, b), "r");
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, r);
    // The counts are settled first because the expected text below names two leafs and reads nodes
    // 0 to 2.
    ASSERT_EQ(gf->n_leafs, 2);
    ASSERT_EQ(gf->n_nodes, 3);

    const std::string path = export_quietly(gf, "layout.ggml");
    const std::vector<uint8_t> f = read_whole_file(path);
    // 24 + 400 for the headers, 24 + 12 bytes of leaf data and 720 for the nodes: 1180 bytes, with
    // no padding between records.
    EXPECT_EQ(f.size(), header_size + 2 * leaf_size + 24 + 12 + 3 * node_size);
    const std::vector<uint8_t> text = lantern_test::run_python(struct_parser, f.data(), f.size());
    const std::string got(text.begin(), text.end());

    // The last header number adds up the nodes' data, each rounded up to 16 bytes: sq's 24 bytes
    // count as 32, and v and r with 12 bytes each count as 16. The view is counted although it
    // shares sq's memory.
    std::string want = "header 67676d6c 1 2 3 " + std::to_string(32 + 16 + 16) + "\n";
    want += "leaf 0 0 [3, 2, 1, 1] [4, 12, 24, 24] a 0 0 0.5 1 1.5 2 2.5\n";
    want += "leaf 0 0 [3, 1, 1, 1] [4, 12, 12, 12] b 0 -1 -2 -3\n";
    // Sources are numbered with the leafs first and the nodes after them: a is 0, b is 1, sq is 2,
    // v is 3. So sq reads 0, v reads 2, r reads 3 and 1, and -1 marks an unused slot.
    const int idx[3][3] = { { 0, -1, -1 }, { 2, -1, -1 }, { 3, 1, -1 } };
    for (int i = 0; i < 3; i++) {
        const ggml_v3_tensor * n = gf->nodes[i];
        // The operation's number is taken from the graph, so the expected text does not depend on
        // the order of the enum.
        want += "node 0 " + std::to_string((int) n->op) + " " + list_text(n->ne) + " " + list_text(n->nb) + " " +
                n->name + " " + std::to_string(n->op_params[0]) + " [" + std::to_string(idx[i][0]) + ", " +
                std::to_string(idx[i][1]) + ", " + std::to_string(idx[i][2]);
        // A record has ten source slots; idx gives the first three and the other seven are unused.
        for (int j = 3; j < 10; j++) {
            want += ", -1";
        }
        want += "]\n";
    }
    EXPECT_EQ(got, want);
    // the view's offset is its first parameter word
    EXPECT_EQ(gf->nodes[1]->op, GGML_V3_OP_VIEW);
    EXPECT_EQ(gf->nodes[1]->op_params[0], 12);
    std::remove(path.c_str());
}

TEST(V3GraphFile, GraphWithoutLeafsAndEmptyGraph) {
    v3_context ctx(1024 * 1024);
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    std::string path = export_quietly(gf, "empty.ggml");
    EXPECT_EQ(read_whole_file(path).size(), header_size);
    {
        // The inner block frees the imported contexts before the file is removed and the test goes
        // on.
        imported im(path);
        ASSERT_NE(im.g, nullptr) << im.err;
        EXPECT_EQ(im.g->n_nodes, 0);
        EXPECT_EQ(im.g->n_leafs, 0);
    }
    std::remove(path.c_str());

    // a node without sources: its sources are node indices offset by 0
    ggml_v3_tensor * n0 = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    // Setting an operation by hand makes the graph builder list this tensor as a node; without one
    // it would be a leaf, and the count of zero leafs below would not hold.
    n0->op = GGML_V3_OP_SQR;
    n0->src[0] = nullptr;
    ggml_v3_tensor * n1 = ggml_v3_add(ctx, n0, n0);
    ggml_v3_build_forward_expand(gf, n1);
    ASSERT_EQ(gf->n_leafs, 0);
    path = export_quietly(gf, "noleafs.ggml");
    const std::vector<uint8_t> f = read_whole_file(path);
    ASSERT_EQ(f.size(), header_size + 2 * node_size);
    int32_t src[2];
    // Skips the file header, the first node and the second node's tensor header: 24 + 240 + 200 =
    // 464. leaf_size serves here as the length of the tensor header, which leafs and nodes share.
    memcpy(src, f.data() + header_size + node_size + leaf_size, sizeof(src));
    // With no leafs, index 0 is the first node, and n1 uses it for both of its sources.
    EXPECT_EQ(src[0], 0);
    EXPECT_EQ(src[1], 0);
    std::remove(path.c_str());
}

TEST(V3GraphFile, LeafWithoutHostDataIsRefusedWithoutAFile) {
    v3_context ctx(1024 * 1024, true);
    ggml_v3_tensor * a = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4), "weights");
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, ggml_v3_sqr(ctx, a));

    // The cases share one tensor and run in order. "device" gives it data and another backend for
    // good, so "no data" has to come first. The host array is static because the tensor keeps
    // pointing to it after the lambda returns.
    struct {
        const char * name;
        std::function<void()> place;
        const char * message;
    } cases[] = {
        { "no data", [] {}, "ggml_v3_graph_export: leaf 0 ('weights') has no data\n" },
        { "device", [&] { static float host[4]; a->data = host; a->backend = GGML_V3_BACKEND_GPU; },
          "ggml_v3_graph_export: leaf 0 ('weights') is not in host memory\n" },
    };
    for (const auto & c : cases) {
        c.place();
        const std::string path = temp_path("nodata.ggml");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ggml_v3_graph_export(gf, path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        // Equality with the whole captured text also shows that nothing else was written to
        // stderr.
        EXPECT_EQ(err, c.message) << c.name;
        // A refused export must not leave an empty or half-written file behind.
        EXPECT_FALSE(file_exists(path)) << c.name;
    }
}

TEST(V3GraphFile, UnwritableExportAndMissingImport) {
    v3_context ctx(1024 * 1024);
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The directory does not exist, so opening the file fails whatever the graph holds; an empty
    // graph is enough.
    ggml_v3_graph_export(gf, "/nonexistent-dir/graph.ggml");
    const std::string err = testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "ggml_v3_graph_export: failed to open /nonexistent-dir/graph.ggml\n");

    // Also runs the destructor after a failed import, with the contexts as the import left them.
    imported im("/nonexistent/graph.ggml");
    EXPECT_EQ(im.g, nullptr);
    EXPECT_EQ(im.err, "ggml_v3_graph_import: failed to open /nonexistent/graph.ggml\n");
}

// -- hostile files, the graph table and the dot drawing:
// test-v3-graph-file-cases.cpp

} // namespace
