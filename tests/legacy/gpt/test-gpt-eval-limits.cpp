// The GPT-family evaluators where users take them: many heads near the end
// of the context with a big batch, against the same positions evaluated in
// small pieces and the last one alone (the third generation's layers
// outgrow the scratch buffers of their first call, the others' their work
// buffer); the deepest model each generation's graph holds loads and
// evaluates, one layer more is refused at load; GPT-J files of real width
// load; weight types without routines, and heads of odd width where the
// rotation takes whole pairs, are refused at load; NaN values
// pass through the quantized products; and the bound each evaluator sizes
// its pool by holds what its graph takes. Files are
// written at test time (gpt-model-writer.h); ctest runs each case in a
// process of its own (the evaluators keep process-wide buffers).

#include "gpt-model-writer.h"
#include "gpt-runtimes.h"
#include "test-temp-dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using gpt_model_writer::desc;
using gpt_runtimes::runtime;

// Writes s into the test's folder; the path, or "" on failure.
std::string written(const desc & s, const std::string & name) {
    const std::string path = lantern_test::process_temp_dir() + "/" + name;
    return gpt_model_writer::write_file(path, gpt_model_writer::write_model(s)) ? path : "";
}

double max_difference(const std::vector<float> & a, const std::vector<float> & b) {
    double d = a.size() == b.size() && !a.empty() ? 0.0 : INFINITY;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        d = std::isfinite(a[i]) && std::isfinite(b[i]) ? std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]))
                                                       : INFINITY;
    }
    return d;
}

// few threads: the tests run side by side
constexpr int n_threads = 2;

// -- many heads near the end of the context -------------------------------------------

struct long_case {
    FileFormat format;
    int32_t n_embd, n_head, n_ctx, ftype;
    int n_past, n_batch;
};

// Heads of width 2 and a batch whose scores alone ((n_past + N) x N x
// n_head floats) pass the 256 MiB the buffers start with: the third
// generation's GPT-J and GPT-2/NeoX layers pass their first scratch buffers
// (512 MiB, 256 MiB) and grow them, MPT's (1 GiB) hold its four copies of
// the scores; the second generation's pool grows past its start.
const long_case long_cases[] = {
    {FF_GPT2_V2, 64, 32, 4096, 2, 3584, 512},     {FF_GPTJ_V3, 128, 64, 4096, 2001, 3584, 512},
    {FF_GPT2_V3, 64, 32, 4096, 2007, 3584, 512},  {FF_NEOX_V3, 64, 32, 4096, 2001, 3584, 512},
    {FF_MPT, 64, 16, 4096, 2002, 3584, 512},
};

class LongContext : public testing::TestWithParam<long_case> {};

TEST_P(LongContext, BigBatchEqualsSmallPieces) {
    const long_case & c = GetParam();
    desc s;
    s.format = c.format;
    s.n_vocab = 64;
    s.n_ctx = c.n_ctx;
    s.n_embd = c.n_embd;
    s.n_head = c.n_head;
    s.n_rot = 2;
    s.n_layer = 1;
    s.ftype = c.ftype;
    s.clip_qkv = 6.0f;
    s.seed = 7;
    const std::string path = written(s, "long.bin");
    ASSERT_FALSE(path.empty());
    const runtime rt = gpt_runtimes::runtime_of(c.format);
    ASSERT_EQ(rt.load(path, c.n_ctx), MODEL_LOAD_SUCCESS);
    ASSERT_EQ(rt.n_ctx(), c.n_ctx);
    ASSERT_EQ(c.n_past + c.n_batch, c.n_ctx); // the batch ends at the last position

    // the positions before the batch hold keys and values already
    rt.fill_memory(5);
    const std::vector<int> tokens = gpt_runtimes::tokens_of(c.n_ctx, s.n_vocab, 11);
    auto slice = [&](int from, int n) { return std::vector<int>(tokens.begin() + from, tokens.begin() + from + n); };
    size_t mem_per_token = 0;
    std::vector<float> batch;
    ASSERT_TRUE(rt.eval(n_threads, c.n_past, slice(c.n_past, c.n_batch), batch, mem_per_token, true));
    ASSERT_EQ(batch.size(), static_cast<size_t>(s.n_vocab));

    // the same positions again in pieces of 128, then the last one alone
    std::vector<float> pieces;
    for (int at = c.n_past; at < c.n_ctx; at += 128) {
        ASSERT_TRUE(rt.eval(n_threads, at, slice(at, 128), pieces, mem_per_token, true)) << "piece at " << at;
    }
    std::vector<float> last;
    ASSERT_TRUE(rt.eval(n_threads, c.n_ctx - 1, slice(c.n_ctx - 1, 1), last, mem_per_token, true));

    // the logits lie within a few units: what differs is the order of sums
    // and, rarely, a half rounding of a key or value
    EXPECT_LT(max_difference(batch, pieces), 1e-4);
    EXPECT_LT(max_difference(batch, last), 1e-4);
    // one position past the end is refused
    EXPECT_FALSE(rt.eval(n_threads, c.n_ctx, slice(0, 1), last, mem_per_token, true));
    rt.release();
}

std::string format_name(const testing::TestParamInfo<long_case> & info) {
    return "ff" + std::to_string(static_cast<int>(info.param.format));
}

INSTANTIATE_TEST_SUITE_P(Formats, LongContext, testing::ValuesIn(long_cases), format_name);

// -- the deepest graph -------------------------------------------------------------------

class Depth : public testing::TestWithParam<FileFormat> {};

// Tiny layers: the graph's node count depends on the depth alone (MPT's
// clamp adds a node to each layer).
desc deep_model(FileFormat format, int32_t n_layer) {
    desc s;
    s.format = format;
    s.n_vocab = 8;
    s.n_ctx = 16;
    s.n_embd = 32;
    s.n_head = gpt_model_writer::generation_of(format) == 1 ? 1 : 2;
    s.n_rot = 2;
    s.n_layer = n_layer;
    s.ftype = gpt_model_writer::generation_of(format) == 3 ? 2000 : 0;
    s.clip_qkv = 2.0f;
    return s;
}

TEST_P(Depth, GraphHoldsItsDeepestModelAndNoDeeper) {
    const runtime rt = gpt_runtimes::runtime_of(GetParam());
    const int32_t deepest = (rt.graph.capacity - rt.graph.fixed) / rt.graph.per_layer;
    const std::string fits = written(deep_model(GetParam(), deepest), "deepest.bin");
    const std::string deeper = written(deep_model(GetParam(), deepest + 1), "deeper.bin");
    ASSERT_FALSE(fits.empty() || deeper.empty());

    ASSERT_EQ(rt.load(fits, 16), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> logits;
    for (bool scratch : {false, true}) {
        EXPECT_TRUE(rt.eval(1, 0, {1, 2, 3}, logits, mem_per_token, scratch));
        EXPECT_EQ(logits.size(), 8u);
    }
    rt.release();

    testing::internal::CaptureStderr();
    EXPECT_EQ(rt.load(deeper, 16), MODEL_LOAD_FAIL);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::to_string(deepest + 1) + " layers need a graph of"), std::string::npos) << err;
}

std::string depth_name(const testing::TestParamInfo<FileFormat> & info) {
    return "ff" + std::to_string(static_cast<int>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Formats, Depth,
                         testing::Values(FF_GPTJ_V1_TRANSPOSED, FF_GPTJ_V1, FF_GPTJ_V2, FF_GPTJ_V3, FF_GPT2_V1,
                                         FF_GPT2_V2, FF_GPT2_V3, FF_NEOX_V2, FF_NEOX_V2_UNSHUFFLED, FF_NEOX_V3, FF_MPT),
                         depth_name);

// -- wide layers -------------------------------------------------------------------------

class Wide : public testing::TestWithParam<FileFormat> {};

// A whole GPT-J file of realistic width: its records' own bytes (leading
// words, dimensions, names) are far fewer than its n_embd, so the bytes
// the loader requires of the file must not count more than the tensors'.
TEST_P(Wide, GptjLayersOfRealWidthLoad) {
    const runtime rt = gpt_runtimes::runtime_of(GetParam());
    desc s;
    s.format = GetParam();
    s.n_vocab = 16;
    s.n_ctx = 8;
    s.n_embd = 512;
    s.n_head = 16;
    s.n_rot = 8;
    s.n_layer = 2;
    s.ftype = rt.generation == 3 ? 2001 : 1;
    const std::string path = written(s, "wide.bin");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(rt.load(path, 8), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> logits;
    ASSERT_TRUE(rt.eval(n_threads, 0, {3, 1}, logits, mem_per_token, true));
    EXPECT_EQ(logits.size(), 16u);
    EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float x) { return std::isfinite(x); }));
    rt.release();
}

INSTANTIATE_TEST_SUITE_P(Formats, Wide, testing::Values(FF_GPTJ_V1_TRANSPOSED, FF_GPTJ_V1, FF_GPTJ_V2, FF_GPTJ_V3),
                         depth_name);

// Loads the file s describes: refused with message when !loads, else a
// model that evaluates two tokens.
void expect_refused_or_evaluated(const desc & s, bool loads, const std::string & message) {
    const runtime rt = gpt_runtimes::runtime_of(s.format);
    const std::string path = written(s, "model.bin");
    ASSERT_FALSE(path.empty());
    testing::internal::CaptureStderr();
    const ModelLoadStatus status = rt.load(path, 64);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!loads) {
        EXPECT_EQ(status, MODEL_LOAD_FAIL);
        EXPECT_NE(err.find(message), std::string::npos) << err;
        return;
    }
    ASSERT_EQ(status, MODEL_LOAD_SUCCESS) << err;
    size_t mem_per_token = 0;
    std::vector<float> logits;
    EXPECT_TRUE(rt.eval(n_threads, 0, {1, 2}, logits, mem_per_token, true));
    EXPECT_EQ(logits.size(), static_cast<size_t>(s.n_vocab));
    rt.release();
}

// -- weight types without routines -------------------------------------------------------

struct weight_case {
    FileFormat format;
    int32_t ftype;
    bool loads;
};

class Weights : public testing::TestWithParam<weight_case> {};

// The third generation's iq2 types have no routines, the second
// generation's Q4_2 and Q4_3 none in the new block order: such files are
// refused by their file type (their first evaluation stopped the process),
// Q4_2 and Q4_3 in the legacy order load and evaluate.
TEST_P(Weights, TypesWithoutRoutinesAreRefused) {
    const weight_case & c = GetParam();
    desc s;
    s.format = c.format;
    s.n_embd = 256; // whole blocks of 256
    s.n_head = 4;
    s.ftype = c.ftype;
    expect_refused_or_evaluated(s, c.loads, "(bad ftype value " + std::to_string(c.ftype % 1000) + ")");
}

const weight_case weight_cases[] = {
    {FF_GPTJ_V3, 2015, false},           {FF_GPT2_V3, 2016, false},           {FF_NEOX_V3, 2015, false},
    {FF_MPT, 2016, false},               {FF_GPTJ_V2_UNSHUFFLED, 1005, false}, {FF_GPT2_V2_UNSHUFFLED, 1006, false},
    {FF_NEOX_V2_UNSHUFFLED, 1005, false}, {FF_GPTJ_V2, 5, true},              {FF_GPT2_V2, 6, true},
    {FF_NEOX_V2, 5, true},
};

std::string weight_name(const testing::TestParamInfo<weight_case> & info) {
    return "ff" + std::to_string(static_cast<int>(info.param.format)) + "_" + std::to_string(info.param.ftype);
}

INSTANTIATE_TEST_SUITE_P(Formats, Weights, testing::ValuesIn(weight_cases), weight_name);

// -- odd head widths ---------------------------------------------------------------------

class OddHeads : public testing::TestWithParam<weight_case> {};

// Heads of width 3 with a rotation of 2: the second generation's GPT-J
// rotation takes rows of whole pairs (its first evaluation stopped the
// process), the others rotate the first pair of each head.
TEST_P(OddHeads, RefusedWhereTheRotationTakesWholePairs) {
    const weight_case & c = GetParam();
    desc s;
    s.format = c.format;
    s.n_embd = 6;
    s.n_head = 2;
    s.n_rot = 2;
    s.ftype = c.ftype;
    expect_refused_or_evaluated(s, c.loads, "(the head width is odd)");
}

const weight_case odd_cases[] = {
    {FF_GPTJ_V2, 1, false},   {FF_GPTJ_V2_UNSHUFFLED, 1001, false},
    {FF_GPTJ_V3, 2001, true}, {FF_NEOX_V2_UNSHUFFLED, 1001, true},
    {FF_NEOX_V3, 2001, true},
};

INSTANTIATE_TEST_SUITE_P(Formats, OddHeads, testing::ValuesIn(odd_cases), weight_name);

// -- values that are no number -----------------------------------------------------------

class NanValues : public testing::TestWithParam<weight_case> {};

// A file's values are not checked: NaN weights make NaN activations, which
// the products of quantized weights quantize in turn (the first generation
// into 4-bit rows, the later ones into 8-bit blocks). The evaluation runs
// to its end (the sanitizers watch the conversions) and its logits are
// what NaN makes of them.
TEST_P(NanValues, QuantizedProductsTakeThem) {
    const weight_case & c = GetParam();
    const runtime rt = gpt_runtimes::runtime_of(c.format);
    desc s;
    s.format = c.format;
    s.n_head = rt.generation == 1 ? 1 : 4;
    s.n_layer = 2;
    s.ftype = c.ftype;
    s.nan_values = true;
    const std::string path = written(s, "nan.bin");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(rt.load(path, 64), MODEL_LOAD_SUCCESS);
    size_t mem_per_token = 0;
    std::vector<float> logits;
    EXPECT_TRUE(rt.eval(n_threads, 0, {1, 2, 3}, logits, mem_per_token, true));
    EXPECT_EQ(logits.size(), 16u);
    rt.release();
}

const weight_case nan_cases[] = {
    {FF_GPTJ_V1, 2, true}, {FF_GPTJ_V1, 3, true},    {FF_GPTJ_V2, 2, true},
    {FF_NEOX_V2, 9, true}, {FF_GPT2_V3, 2008, true}, {FF_MPT, 2002, true},
};

INSTANTIATE_TEST_SUITE_P(Formats, NanValues, testing::ValuesIn(nan_cases), weight_name);

// -- the pool bound ----------------------------------------------------------------------

class PoolBound : public testing::TestWithParam<FileFormat> {};

// The pool an evaluation took (mem_per_token measured on a call that finds
// it 0: the used bytes / N) against the bound its evaluator sized the pool
// by, for shapes whose scores and activations outweigh every fixed part,
// with the layers in the pool and, in the third generation, in scratch.
TEST_P(PoolBound, HoldsWhatTheGraphTakes) {
    const FileFormat format = GetParam();
    const runtime rt = gpt_runtimes::runtime_of(format);
    const bool v1 = rt.generation == 1;
    desc s;
    s.format = format;
    s.n_vocab = 40;
    s.n_ctx = 512;
    s.n_embd = v1 ? 128 : 64;
    s.n_head = v1 ? 4 : 16;
    s.n_rot = 2;
    s.n_layer = 3;
    s.ftype = rt.generation == 3 ? 2001 : 1;
    s.clip_qkv = 3.0f;
    const std::string path = written(s, "bound.bin");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(rt.load(path, 512), MODEL_LOAD_SUCCESS);
    const size_t graph_overhead = rt.generation == 3 ? ggml_v3_graph_overhead_custom(rt.graph.capacity, false) : 0;
    const struct { int n_past, n_batch; } shapes[] = {{0, 64}, {384, 128}, {500, 12}};
    for (bool scratch : {false, true}) {
        if (scratch && rt.generation != 3) {
            continue;
        }
        for (const auto & shape : shapes) {
            size_t mem_per_token = 0;
            std::vector<float> logits;
            ASSERT_TRUE(rt.eval(n_threads, shape.n_past, gpt_runtimes::tokens_of(shape.n_batch, s.n_vocab, 3), logits,
                                mem_per_token, scratch));
            const size_t used = mem_per_token * static_cast<size_t>(shape.n_batch);
            const legacy_gpt::graph_extent e = {s.n_layer,    s.n_embd,      s.n_head,  s.n_vocab,
                                                shape.n_past, shape.n_batch, n_threads, scratch};
            const legacy_gpt::graph_need need =
                legacy_gpt::graph_need_of(rt.graph, e, rt.tensor_overhead, graph_overhead);
            EXPECT_LE(used, need.pool) << "n_past " << shape.n_past << ", N " << shape.n_batch << ", scratch "
                                       << scratch;
        }
    }
    rt.release();
}

INSTANTIATE_TEST_SUITE_P(Formats, PoolBound,
                         testing::Values(FF_GPTJ_V1_TRANSPOSED, FF_GPTJ_V1, FF_GPTJ_V2, FF_GPTJ_V3, FF_GPT2_V1,
                                         FF_GPT2_V2, FF_GPT2_V3, FF_NEOX_V2, FF_NEOX_V3, FF_MPT),
                         depth_name);

} // namespace
