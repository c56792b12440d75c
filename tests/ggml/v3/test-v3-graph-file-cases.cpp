// What the v3 graph-file tests share with the current generation, compiled
// here under the v3 names: the hostile files (../core/graph-file-cases.h,
// with those only v3 names), the graph table and the dot drawing
// (../core/graph-drawing-cases.h).

// The v3 graph-file numbers: a 64-byte name makes a 200-byte tensor header
// and a 240-byte node record.
#define GRAPH_FILE_SUITE(name) V3##name
#define GRAPH_FILE_LAYOUT { 24, 200, 240, 136, 200, 64, "ggml_v3_graph_import" }
#include "../core/graph-file-cases.h"
#define GRAPH_DRAWING_NAME "ggml_v3_graph_dump_dot"
#include "../core/graph-drawing-cases.h"

namespace {

INSTANTIATE_TEST_SUITE_P(
    Files, V3HostileGraphFile,
    ::testing::ValuesIn(shared_hostile_cases({
        // 21 is the first number past the v3 types
        hostile_case{ "leaf_type_past_the_v3_types", [](auto & f, auto & o) { put<uint32_t>(f, o.leaf[0], 21); },
                      "leaf 0 has an invalid type 21" },
        hostile_case{ "node_op_past_the_v3_ops", [](auto & f, auto & o) {
                          put<uint32_t>(f, o.node[0] + 4, GGML_OP_COUNT);
                      }, "node 0 has an invalid operation 72" },
    })),
    hostile_case_name);

} // namespace
