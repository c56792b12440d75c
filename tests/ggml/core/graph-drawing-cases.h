/*
 * Checks the text ggml produces about a graph: the table of ggml_graph_print and the Graphviz file
 * of ggml_graph_dump_dot. A drawing test usually builds tensors in its own context, dumps the
 * graph to a temporary file with stdout captured, reads the file back, searches it for exact
 * fragments and deletes it. Boxes are found by tensor address, so the context must outlive the
 * search, and their colours tell parameters, forward nodes and gradient nodes apart. Some drawings
 * also go through the real dot program, which catches syntax errors that fragment searches miss.
 * The graphs are built but not computed, so only values set by hand are expected.
 */
#pragma once

// The graph table and the dot drawing, the same for every generation: read
// after graph-file-cases.h (its suite names, temporary paths and file
// reads), with GRAPH_DRAWING_NAME defined to the generation's name of the
// drawing function, which starts its messages.

#include "test-oracle.h"
#include "test-process.h"

#include <unistd.h>

#include <memory>

namespace {

// Both expected messages start with it: the dot command on stdout and the open failure on stderr.
const std::string graph_drawing_name = GRAPH_DRAWING_NAME;

// Frees the context when its holder leaves scope, also when a test ends early; unique_ptr skips
// the call for a null context.
struct context_free {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using drawing_context = std::unique_ptr<ggml_context, context_free>;

// The null buffer makes ggml allocate the pool itself, and no_alloc is false so that tensors get
// data the tests can fill. Tensors, data and graphs all come out of mem_size; the tests with a
// backward graph ask for 16 MiB where the others take 1 MiB.
drawing_context drawing_init(size_t mem_size) {
    ggml_init_params params = { mem_size, nullptr, false };
    return drawing_context(ggml_init(params));
}

std::string read_text(const std::string & path) {
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// The drawing written quietly (what it says kept in *said when asked for).
std::string dump_quietly(const ggml_cgraph * gb, const ggml_cgraph * gf, const char * name,
                         std::string * said = nullptr) {
    const std::string path = temp_path(name);
    // gtest allows one stdout capture at a time, so it is closed straight after the dump.
    testing::internal::CaptureStdout();
    ggml_graph_dump_dot(gb, gf, path.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    if (said) {
        *said = out;
    }
    // The file stays on disk: the caller reads it and then removes it. The same name gives the
    // same path again.
    return path;
}

// The start of a tensor's box in the drawing, and of that box in `colour`.
std::string box_of(const ggml_tensor * t) {
    // The closing quote followed directly by a bracket matches a box only: an edge ending at the
    // tensor's gradient has the port :g between the two.
    char box[64];
    snprintf(box, sizeof(box), "  \"%p\" [", (const void *) t);
    return box;
}

// The style comes right after the bracket, so a match ties the colour to this very tensor and not
// to some other box.
std::string box_of(const ggml_tensor * t, const char * colour) {
    return box_of(t) + " style = filled; fillcolor = " + colour + ";";
}

// What the drawing says it wrote at `path`.
std::string dump_said(const std::string & path) {
    return graph_drawing_name + ": dot -Tpng " + path + " -o " + path + ".png && open " + path + ".png\n";
}

// The row indices 3 and -1.
ggml_tensor * rows_3_minus_1(ggml_context * c) {
    // Two elements stay within the four-value limit of the drawing, so both indices are printed.
    // The -1 shows that integers are printed signed; it is no usable row, which does no harm as
    // the graph is not computed.
    ggml_tensor * rows = ggml_new_tensor_1d(c, GGML_TYPE_I32, 2);
    ggml_set_i32_1d(rows, 0, 3);
    ggml_set_i32_1d(rows, 1, -1);
    return rows;
}

void expect_dot_accepts(const std::string & path) {
    LANTERN_ASSERT_ORACLE(access("/usr/bin/dot", X_OK) == 0, "graphviz dot");
    // The SVG is thrown away; only the exit status and stderr matter. A warning from dot fails the
    // test even when dot exits with success, because stderr must be empty.
    const lantern_test::process_result dot = lantern_test::run_process({ "/usr/bin/dot", "-Tsvg", path, "-o", "/dev/null" });
    EXPECT_TRUE(dot.ok()) << dot;
    EXPECT_EQ(dot.err, "");
}

TEST(GRAPH_FILE_SUITE(GraphPrint), UnrunGraphCountsOneMicrosecondPerNode) {
    drawing_context ctx = drawing_init(1024 * 1024);
    ggml_tensor * a = ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3), "in");
    ggml_tensor * x = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3);
    // Marking x before the additions are made gives both of them gradients, hence the g in their
    // rows. A parameter is listed as a node although its operation is NONE, so the table has three
    // nodes (x and two ADDs) and one leaf.
    ggml_set_param(ctx.get(), x);
    ggml_cgraph * gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, ggml_add(ctx.get(), ggml_add(ctx.get(), a, x), a));
    testing::internal::CaptureStdout();
    ggml_graph_print(gf);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("=== GRAPH ===\nn_nodes = 3\n"), 0u) << out;
    EXPECT_NE(out.find(" -   0: [     3,     1,     1]             NONE x (  0)"), std::string::npos) << out;
    EXPECT_NE(out.find(" -   1: [     3,     1,     1]              ADD g (  0)"), std::string::npos) << out;
    EXPECT_NE(out.find("n_leafs = 1\n -   0: [     3,     1]     NONE               in\n"), std::string::npos) << out;
    // Each node that has not run counts as 1 us: two ADDs give 0.002 ms and the single NONE gives
    // 0.001 ms.
    EXPECT_NE(out.find("perf_total_per_op_us[             ADD] =   0.002 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("perf_total_per_op_us[            NONE] =   0.001 ms\n"), std::string::npos) << out;
    EXPECT_NE(out.find("========================================\n"), std::string::npos);

    // The whole text is compared here, which also proves that operations without nodes get no
    // perf_total line.
    ggml_cgraph * empty = ggml_new_graph(ctx.get());
    testing::internal::CaptureStdout();
    ggml_graph_print(empty);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "=== GRAPH ===\nn_nodes = 0\nn_leafs = 0\n========================================\n");
}

// A backward graph over SET and ACC: SET's symbol carries an escaped '>',
// ACC's a bare one.
struct dot_graph {
    // Declared first, so the pool exists before the constructor body runs. The raw pointers below
    // point into it and are valid only as long as this struct.
    drawing_context ctx = drawing_init(16 * 1024 * 1024);
    ggml_tensor * x;
    ggml_tensor * y;
    ggml_cgraph * gf;
    ggml_cgraph * gb;
    dot_graph() {
        ggml_context * c = ctx.get();
        x = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), "x");
        ggml_set_param(c, x);
        ggml_tensor * c4 = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), "c<4>");
        // One element more than the drawing shows, and the only tensor filled with a 5, so a 5 in
        // the file means that the limit was missed.
        ggml_tensor * c5 = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 5), "c5");
        for (int i = 0; i < 5; i++) {
            if (i < 4) {
                ggml_set_f32_1d(c4, i, (float) (i + 1));
            }
            ggml_set_f32_1d(c5, i, (float) (i + 1));
        }
        // With 4-byte floats, ACC at byte 4 adds c5's first two values to elements 1 and 2, and
        // SET at byte 8 overwrites element 2 with c5's second value. The strides of 16 are one
        // full row of four floats.
        y = ggml_set_1d(c, ggml_acc(c, ggml_mul(c, x, c4), ggml_view_1d(c, c5, 2, 0), 16, 16, 16, 4),
                        ggml_view_1d(c, c5, 1, 4), 8);
        // The backward pass starts from a single value, so the squares are summed to a scalar.
        ggml_tensor * f = ggml_sum(c, ggml_sqr(c, y));
        // The graph needs room for gradients (the true) before a backward graph can be built from
        // it.
        gf = ggml_new_graph_custom(c, 256, true);
        ggml_build_forward_expand(gf, f);
        // The copy is taken after gf is complete, so gb starts with the forward nodes and the
        // backward expansion appends to them.
        gb = ggml_graph_dup(c, gf);
        ggml_build_backward_expand(c, gf, gb, false);
    }
};

TEST(GRAPH_FILE_SUITE(GraphDot), GradientsArePortsAndTheFileIsValid) {
    dot_graph d;
    std::string said;
    const std::string path = dump_quietly(d.gb, d.gf, "backward.dot", &said);
    EXPECT_EQ(said, dump_said(path));
    const std::string dot = read_text(path);
    EXPECT_EQ(dot.find("digraph G {\n  newrank = true;\n  rankdir = LR;\n"), 0u);
    // The closing brace proves that the file was written to its end.
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");

    EXPECT_NE(dot.find(box_of(d.x, "yellow")), std::string::npos) << "the parameter is yellow";
    // a gradient node has no box of its own
    EXPECT_EQ(dot.find(box_of(d.y->grad)), std::string::npos);
    EXPECT_NE(dot.find("style = dashed"), std::string::npos);
    // Edges to a gradient end at the g port of the tensor's box instead of at a box for the
    // gradient.
    EXPECT_NE(dot.find(":g [ arrowhead = empty; style = dashed;"), std::string::npos);
    // four values shown, five not
    EXPECT_NE(dot.find("c\\<4\\> (f32)|CONST"), std::string::npos) << dot;
    EXPECT_NE(dot.find(" | (1.0e+00, 2.0e+00, 3.0e+00, 4.0e+00)\"; ]"), std::string::npos) << dot;
    EXPECT_EQ(dot.find("5.0e+00"), std::string::npos);
    expect_dot_accepts(path);
    std::remove(path.c_str());
}

TEST(GRAPH_FILE_SUITE(GraphDot), WithoutForwardGraphGradientNodesAreGreen) {
    // The same gb is drawn twice, and only the forward graph argument differs. With null there is
    // nothing to tell the two kinds of node apart by, so lightblue must be absent.
    dot_graph d;
    const std::string path = dump_quietly(d.gb, nullptr, "nogf.dot");
    const std::string dot = read_text(path);
    EXPECT_EQ(dot.find("lightblue"), std::string::npos);
    EXPECT_NE(dot.find("fillcolor = green"), std::string::npos);
    std::remove(path.c_str());

    // with the forward graph, the backward nodes that carry gradients of
    // their own are told apart
    dump_quietly(d.gb, d.gf, "nogf.dot");
    // The second dump reused the name, so path still points at the new file.
    EXPECT_NE(read_text(path).find("fillcolor = lightblue"), std::string::npos);
    std::remove(path.c_str());
}

// A forward node is green with the forward graph given as well; a gradient
// is the g port of its tensor.
TEST(GRAPH_FILE_SUITE(GraphDot), BackwardGraphTellsForwardFromGradientNodes) {
    drawing_context ctx = drawing_init(16 * 1024 * 1024);
    ggml_context * c = ctx.get();
    ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), "x");
    ggml_set_param(c, x);
    ggml_tensor * k = ggml_new_tensor_1d(c, GGML_TYPE_F32, 4);
    ggml_set_f32(k, 2.0f);
    ggml_tensor * y = ggml_mul(c, x, k);
    ggml_tensor * f = ggml_sum(c, ggml_sqr(c, y));
    ggml_cgraph * gf = ggml_new_graph_custom(c, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_graph_dup(c, gf);
    ggml_build_backward_expand(c, gf, gb, false);

    const std::string path = dump_quietly(gb, gf, "forward-and-backward.dot");
    const std::string dot = read_text(path);
    // y is in gb too, but being found in gf makes it green; lightblue is left for nodes that only
    // gb holds.
    EXPECT_NE(dot.find(box_of(y, "green")), std::string::npos) << dot;
    EXPECT_NE(dot.find("fillcolor = lightblue"), std::string::npos) << dot;
    EXPECT_EQ(dot.find(box_of(y->grad)), std::string::npos);
    EXPECT_NE(dot.find(":g [ arrowhead = empty; style = dashed;"), std::string::npos) << dot;
    expect_dot_accepts(path);
    std::remove(path.c_str());
}

TEST(GRAPH_FILE_SUITE(GraphDot), ForwardNodesConstantsAndIntegerLeafs) {
    drawing_context ctx = drawing_init(1024 * 1024);
    ggml_context * c = ctx.get();
    ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), "x");
    ggml_set_param(c, x);
    ggml_tensor * c4 = ggml_set_name(ggml_new_tensor_1d(c, GGML_TYPE_F32, 4), "c<4>");
    for (int i = 0; i < 4; i++) {
        ggml_set_f32_1d(c4, i, (float) (i + 1));
    }
    ggml_tensor * y = ggml_mul(c, x, c4);
    // Left unfilled on purpose: its eight elements are over the limit, so no undefined values
    // reach the drawing.
    ggml_tensor * w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 2, 4);
    ggml_cgraph * gf = ggml_new_graph(c);
    ggml_build_forward_expand(gf, ggml_sum(c, ggml_sqr(c, y)));
    // Expanding again adds to the same graph, so one drawing covers float and integer constants.
    ggml_build_forward_expand(gf, ggml_get_rows(c, w, rows_3_minus_1(c)));

    std::string said;
    const std::string path = dump_quietly(gf, nullptr, "forward.dot", &said);
    EXPECT_EQ(said, dump_said(path));
    const std::string dot = read_text(path);
    EXPECT_EQ(dot.find("digraph G {\n  newrank = true;\n  rankdir = LR;\n"), 0u);
    EXPECT_NE(dot.find(box_of(x, "yellow")), std::string::npos) << dot;
    EXPECT_NE(dot.find(box_of(y, "green")), std::string::npos) << dot;
    EXPECT_NE(dot.find("c\\<4\\> (f32)|CONST"), std::string::npos) << dot;
    EXPECT_NE(dot.find(" | (1.0e+00, 2.0e+00, 3.0e+00, 4.0e+00)\"; ]"), std::string::npos) << dot;
    EXPECT_NE(dot.find("(i32)|CONST"), std::string::npos) << dot;
    EXPECT_NE(dot.find(" | (3, -1)\"; ]"), std::string::npos) << dot;
    expect_dot_accepts(path);
    std::remove(path.c_str());
}

TEST(GRAPH_FILE_SUITE(GraphDot), IntegerLeafValuesAndUnnamedTensors) {
    drawing_context ctx = drawing_init(1024 * 1024);
    ggml_context * c = ctx.get();
    ggml_tensor * w = ggml_new_tensor_2d(c, GGML_TYPE_F32, 2, 4);
    ggml_cgraph * gf = ggml_new_graph(c);
    // Sources are visited in order, so w becomes leaf_0 and the indices leaf_1, names given while
    // the graph is built.
    ggml_build_forward_expand(gf, ggml_get_rows(c, w, rows_3_minus_1(c)));
    const std::string path = dump_quietly(gf, nullptr, "rows.dot");
    const std::string dot = read_text(path);
    EXPECT_NE(dot.find("leaf_1 (i32)|CONST 1 [2, 1] | (3, -1)\"; ]"), std::string::npos) << dot;
    // eight elements: no values
    EXPECT_NE(dot.find("leaf_0 (f32)|CONST 0 [2, 4]\"; ]"), std::string::npos) << dot;
    // No parameter lies behind this node, so it has no gradient and stays white. Two indices into
    // rows of two values give the shape [2, 2].
    EXPECT_NE(dot.find("fillcolor = white; shape = record; label=\"node_0 (f32)|0 [2, 2] | <x>get_rows(x)\"; ]"),
              std::string::npos) << dot;
    expect_dot_accepts(path);
    std::remove(path.c_str());
}

TEST(GRAPH_FILE_SUITE(GraphDot), UnwritableFileIsReportedNotFatal) {
    dot_graph d;
    testing::internal::CaptureStderr();
    // The folder does not exist, so opening fails and no file is left to remove. The call has to
    // return for the checks below to run.
    ggml_graph_dump_dot(d.gf, nullptr, "/nonexistent-dir/graph.dot");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(graph_drawing_name + ": failed to open /nonexistent-dir/graph.dot"), std::string::npos) << err;
}

} // namespace
