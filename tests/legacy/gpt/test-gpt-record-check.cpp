// The ordered checks of a GPT-family tensor record: each outcome with the
// exact message of the loader's wording, the transposed-matrix and
// byte-size retries, and the check that comes first when a record is wrong
// in more than one way.

#include "gpt-record-check.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace legacy_gpt;

// A numbering of three types: 0 F32, 1 F16, 2 a 32-value block of 18 bytes.
bool test_type_size(int32_t type, size_t & bytes) {
    static const size_t sizes[] = {4, 2, 18};
    if (type < 0 || type > 2) {
        return false;
    }
    bytes = sizes[type];
    return true;
}

tensor_record make_record(const std::string & name, int32_t ne0, int32_t ne1, int32_t type) {
    tensor_record r;
    r.n_dims = ne1 == 1 ? 1 : 2;
    r.name = r.lookup_name = name;
    r.name_len = static_cast<int32_t>(name.size());
    r.type = type;
    r.ne[0] = ne0;
    r.ne[1] = ne1;
    r.nelements = ne0 * ne1;
    return r;
}

expected_tensor make_expected(int64_t ne0, int64_t ne1, size_t bytes_per_block, int64_t blck) {
    return expected_tensor{ne0, ne1, ne0 * ne1, static_cast<size_t>(ne0 * ne1 / blck) * bytes_per_block, blck};
}

const std::string fc_in = "transformer.h.0.mlp.fc_in.weight";
const std::string q_proj = "transformer.h.0.attn.q_proj.weight";
const std::string wte = "transformer.wte.weight";
const std::string blocks = "transformer.h.0.mlp.fc_out.weight";

const std::map<std::string, expected_tensor> model = {
    {fc_in, make_expected(8, 32, 2, 1)},
    {q_proj, make_expected(8, 8, 2, 1)},
    {wte, make_expected(8, 6, 2, 1)},
    {blocks, make_expected(32, 2, 18, 32)},
};

const loader_rules gptj = {"gptj_model_load", shape_wording::wide, true, false, false, test_type_size};
const loader_rules neox = {"gpt_neox_model_load", shape_wording::padded, false, true, false, test_type_size};
const loader_rules gpt2 = {"gpt2_model_load", shape_wording::plain, false, false, true, test_type_size};
const loader_rules gpt2_v1 = {"legacy_gpt2_model_load", shape_wording::plain, true, false, false, test_type_size};

TEST(GptRecordCheck, OutcomesAndMessages) {
    const struct {
        const loader_rules * rules;
        tensor_record record;
        std::string expected_name; // empty: the name maps to nothing
        record_check result;
        std::string err, out;
    } cases[] = {
        {&gptj, make_record(fc_in, 8, 32, 1), fc_in, record_check::ok, "", ""},
        {&gptj, make_record(blocks, 32, 2, 2), blocks, record_check::ok, "", ""},
        {&gptj, make_record("junk", 8, 32, 1), "", record_check::failed,
         "gptj_model_load: unknown tensor 'junk' in model file\n", ""},
        {&gptj, make_record(fc_in, 8, 31, 1), fc_in, record_check::failed,
         "gptj_model_load: tensor '" + fc_in + "' has wrong size in model file\n", ""},
        {&gptj, make_record(fc_in, 16, 16, 1), fc_in, record_check::failed,
         "gptj_model_load: tensor '" + fc_in + "' has wrong shape in model file: got [16, 16], expected [8, 32]\n", ""},
        {&neox, make_record(fc_in, 16, 16, 1), fc_in, record_check::failed,
         "gpt_neox_model_load: tensor '" + fc_in +
             "' has wrong shape in model file: got [   16,    16], expected [    8,    32]\n",
         ""},
        // a swapped matrix of a listed name asks for another reading ...
        {&gptj, make_record(fc_in, 32, 8, 1), fc_in, record_check::retry, "",
         "\nFound a transposed tensor. This could be an older or newer model. Retrying load..."},
        {&gpt2_v1, make_record(fc_in, 32, 8, 1), fc_in, record_check::retry, "",
         "\nFound a transposed tensor. This could be an older or newer model. Retrying load..."},
        // ... but not in a loader without that retry, nor for another name
        {&neox, make_record(fc_in, 32, 8, 1), fc_in, record_check::failed,
         "gpt_neox_model_load: tensor '" + fc_in +
             "' has wrong shape in model file: got [   32,     8], expected [    8,    32]\n",
         ""},
        {&gptj, make_record(wte, 6, 8, 1), wte, record_check::failed,
         "gptj_model_load: tensor '" + wte + "' has wrong shape in model file: got [6, 8], expected [8, 6]\n", ""},
        // a type outside the numbering, and a byte size that disagrees
        {&gptj, make_record(fc_in, 8, 32, 7), fc_in, record_check::failed,
         "gptj_model_load: unknown ftype 7 in model file\n", ""},
        {&gptj, make_record(fc_in, 8, 32, 0), fc_in, record_check::failed,
         "gptj_model_load: tensor '" + fc_in + "' has wrong size in model file: got 1024, expected 512\n", ""},
        {&neox, make_record(fc_in, 8, 32, 0), fc_in, record_check::retry,
         "gpt_neox_model_load: tensor '" + fc_in + "' has wrong size in model file: got 1024, expected 512\n", ""},
        {&gptj, make_record(blocks, 32, 2, 1), blocks, record_check::failed,
         "gptj_model_load: tensor '" + blocks + "' has wrong size in model file: got 4, expected 36\n", ""},
        // wrong in count and shape: the count speaks first, except where the
        // shape is checked first
        {&gptj, make_record(fc_in, 4, 4, 1), fc_in, record_check::failed,
         "gptj_model_load: tensor '" + fc_in + "' has wrong size in model file\n", ""},
        {&gpt2, make_record(fc_in, 4, 4, 1), fc_in, record_check::failed,
         "gpt2_model_load: tensor '" + fc_in + "' has wrong shape in model file: got [4, 4], expected [8, 32]\n", ""},
        {&gpt2, make_record(fc_in, 8, 32, 1), fc_in, record_check::ok, "", ""},
    };
    for (const auto & c : cases) {
        const expected_tensor * expected = c.expected_name.empty() ? nullptr : &model.at(c.expected_name);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const record_check got = check_record(*c.rules, c.record, expected);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string label = std::string(c.rules->name) + " " + c.record.name;
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.result)) << label;
        EXPECT_EQ(err, c.err) << label;
        EXPECT_EQ(out, c.out) << label;
    }
}

TEST(GptRecordCheck, CountMessageOfTheShapeFirstLoader) {
    // same shape, other count: only reachable with a record whose count
    // disagrees with its own dimensions, as a corrupt reader would give
    tensor_record r = make_record(fc_in, 8, 32, 1);
    r.nelements = 100;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_record(gpt2, r, &model.at(fc_in)), record_check::failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "gpt2_model_load: tensor '" + fc_in + "' has wrong size in model file. got 100, expected 256\n");
}

} // namespace
