// Loading projector files: the metadata printout byte for byte and per
// verbosity, the projector kinds, the hyperparameters and pinpoints, the
// getters, and a table of broken files that must each give NULL and a
// message naming what is wrong.

#include "clip-test-util.h"

using namespace clip_test;
using namespace CLIP_NS;

namespace {

// One row of the refusal table. The name becomes the file name "bad-<name>.gguf" in
// fixture_configs and the test name in the suite, so it has to be unique, even after punctuation
// is turned into underscores.
struct BadFile {
    const char * name;
    json         config;    // fields over the default fixture
    // Matched as a substring, so a row may give just the telling part of a longer message.
    const char * message;   // expected on standard error
    // Some checks are reached only when the summary is printed: the general.file_type rows need 1,
    // the others fail at 0 already.
    int          verbosity;
};

// Cycles through the alphabet, so the last letter tells where a string was cut: chars(40) ends in
// 'n', because 39 % 26 = 13.
std::string chars(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += (char) ('a' + i % 26);
    }
    return s;
}

// Builds a list holding a single [key, type, value] triple, the form the "kv" field of a config
// takes. The type is given apart from the value so that a row can store a key under a type the
// loader does not expect.
json kv(const char * key, const char * type, const json & value) {
    return json::array({ json::array({ key, type, value }) });
}

// json::array is spelled out because a braced list with one element can be taken for the element
// itself, and the field has to stay a list.
json drop_kv(const char * key) {
    return { { "drop_kv", json::array({ key }) } };
}

json drop_tensor(const char * name) {
    return { { "drop_tensors", json::array({ name }) } };
}

// The nested braces become an object, not an array, because nlohmann::json turns a list of pairs
// that start with a string into one: the result is {"reshape": {name: shape}}. A shape with one
// dimension has to be passed as json::array({ 47 }) to remain a list.
json reshape(const char * name, const json & shape) {
    return { { "reshape", { { name, shape } } } };
}

json retype(const char * name, const char * type) {
    return { { "retype", { { name, type } } } };
}

// A small LDP projector with the given fields over it.
json ldp(json over) {
    // An image size of 24 with a patch size of 1 gives the 24 x 24 patch grid the ldp projector
    // demands. With the default 28 and 14 the grid would be 2 x 2, and the load would stop there
    // before reaching the fault a row is about.
    json c = { { "kind", "ldp" }, { "projector_type", "ldp" }, { "image_size", 24 }, { "patch_size", 1 },
               { "n_layer", 2 }, { "n_embd_out", 16 } };
    // update replaces keys that are already set and adds the others, so a row can also override
    // the kind or the sizes above.
    c.update(over);
    return c;
}

// Both fixture_configs, which has the files written, and the parameterised suite, which loads
// them, read this table. The local static is built by whichever asks first, so the two do not
// depend on the order of static initialisation.
const std::vector<BadFile> & bad_files() {
    // Some numbers are chosen to reach one check and pass the others. 8204 is 28 * 293, a proper
    // multiple refused for its size. 252 x 224 is 9 * 8 = 72 tiles, over the 64 allowed.
    // 3000000000 fits a u32 but not an int. The fixture has blocks 0 to 2, so larger block counts
    // must fail at block 3, even for 2147483647. Its positions number (28 / 14) squared plus one
    // class token, hence the expected [32, 5].
    static const std::vector<BadFile> t = {
        // required keys
        { "no-text-flag", drop_kv("clip.has_text_encoder"), "Missing required key: clip.has_text_encoder", 0 },
        { "no-vision-flag", drop_kv("clip.has_vision_encoder"), "Missing required key: clip.has_vision_encoder", 0 },
        { "no-gelu-flag", drop_kv("clip.use_gelu"), "Missing required key: clip.use_gelu", 0 },
        { "no-width", drop_kv("clip.vision.embedding_length"), "Missing required key: clip.vision.embedding_length", 0 },
        { "no-heads", drop_kv("clip.vision.attention.head_count"),
          "Missing required key: clip.vision.attention.head_count", 0 },
        { "no-ff", drop_kv("clip.vision.feed_forward_length"), "Missing required key: clip.vision.feed_forward_length",
          0 },
        { "no-blocks", drop_kv("clip.vision.block_count"), "Missing required key: clip.vision.block_count", 0 },
        { "no-size", drop_kv("clip.vision.image_size"), "Missing required key: clip.vision.image_size", 0 },
        { "no-patch", drop_kv("clip.vision.patch_size"), "Missing required key: clip.vision.patch_size", 0 },
        { "no-proj-dim", drop_kv("clip.vision.projection_dim"), "Missing required key: clip.vision.projection_dim", 0 },
        { "no-eps", drop_kv("clip.vision.attention.layer_norm_epsilon"),
          "Missing required key: clip.vision.attention.layer_norm_epsilon", 0 },
        { "no-mean", drop_kv("clip.vision.image_mean"), "Missing required key: clip.vision.image_mean", 0 },
        { "no-std", drop_kv("clip.vision.image_std"), "Missing required key: clip.vision.image_std", 0 },
        { "no-ftype", drop_kv("general.file_type"), "Missing required key: general.file_type", 1 },
        // keys of the wrong type or size
        { "size-i32", { { "kv", kv("clip.vision.image_size", "i32", 28) } },
          "key clip.vision.image_size has type i32, expected u32", 0 },
        { "eps-f64", { { "kv", kv("clip.vision.attention.layer_norm_epsilon", "f64", 1e-5) } },
          "key clip.vision.attention.layer_norm_epsilon has type f64, expected f32", 0 },
        { "gelu-u8", { { "kv", kv("clip.use_gelu", "u8", 1) } }, "key clip.use_gelu has type u8, expected bool", 0 },
        { "kind-u32", { { "kv", kv("clip.projector_type", "u32", 0) } },
          "key clip.projector_type has type u32, expected str", 0 },
        { "merge-u32", { { "kv", kv("clip.vision.mm_patch_merge_type", "u32", 1) } },
          "key clip.vision.mm_patch_merge_type has type u32, expected str", 0 },
        { "pinpoints-u32", { { "kv", kv("clip.vision.image_grid_pinpoints", "arr:u32", { 28, 56 }) } },
          "key clip.vision.image_grid_pinpoints is an array of u32, expected an array of i32", 0 },
        { "mean-f64", { { "kv", kv("clip.vision.image_mean", "arr:f64", { 0.5, 0.5, 0.5 }) } },
          "key clip.vision.image_mean is an array of f64, expected an array of f32", 0 },
        { "mean-short", { { "kv", kv("clip.vision.image_mean", "arr:f32", { 0.5, 0.5 }) } },
          "key clip.vision.image_mean has 2 elements, expected 3", 0 },
        { "std-scalar", { { "kv", kv("clip.vision.image_std", "f32", 0.5) } },
          "key clip.vision.image_std has type f32, expected arr", 0 },
        { "merge-long", { { "merge_type", chars(32) } }, "clip.vision.mm_patch_merge_type is longer than 31", 0 },
        { "ftype-str", { { "kv", kv("general.file_type", "str", "f16") } },
          "key general.file_type has type str, expected u32", 1 },
        { "size-huge", { { "kv", kv("clip.vision.image_size", "u32", 3000000000u) } },
          "key clip.vision.image_size = 3000000000 is out of range", 0 },
        // hyperparameters the graph divides by or sizes with
        { "patch-zero", { { "kv", kv("clip.vision.patch_size", "u32", 0) } },
          "clip.vision.image_size 28 and clip.vision.patch_size 0", 0 },
        { "patch-over-size", { { "kv", kv("clip.vision.image_size", "u32", 10) } },
          "clip.vision.image_size 10 and clip.vision.patch_size 14", 0 },
        { "size-over-max", { { "kv", kv("clip.vision.image_size", "u32", 9000) } },
          "clip.vision.image_size 9000 and clip.vision.patch_size 14", 0 },
        { "heads-zero", { { "kv", kv("clip.vision.attention.head_count", "u32", 0) } },
          "clip.vision.embedding_length 32 is no positive multiple of clip.vision.attention.head_count 0", 0 },
        { "heads-uneven", { { "kv", kv("clip.vision.attention.head_count", "u32", 3) } },
          "clip.vision.embedding_length 32 is no positive multiple of clip.vision.attention.head_count 3", 0 },
        { "blocks-zero", { { "kv", kv("clip.vision.block_count", "u32", 0) } }, "clip.vision.block_count is 0", 0 },
        { "eps-zero", { { "eps", 0.0 } }, "layer_norm_epsilon 0 is not a positive number", 0 },
        { "eps-negative", { { "eps", -1e-5 } }, "layer_norm_epsilon -1e-05 is not a positive number", 0 },
        { "std-zero", { { "std", { 0.25, 0.0, 0.25 } } }, "with no zero deviation", 0 },
        { "pinpoint-not-multiple", { { "pinpoints", { 28, 30 } } },
          "clip.vision.image_grid_pinpoints holds 30, which is no multiple of the image size 28", 0 },
        { "pinpoint-negative", { { "pinpoints", { -28, 28 } } }, "clip.vision.image_grid_pinpoints holds -28", 0 },
        { "pinpoint-huge", { { "pinpoints", { 28, 8204 } } }, "clip.vision.image_grid_pinpoints holds 8204", 0 },
        { "pinpoints-many-tiles", { { "pinpoints", { 28, 56, 252, 224 } } },
          "clip.vision.image_grid_pinpoints holds 252 x 224, more than 64 tiles of the image size 28", 0 },
        { "pinpoints-odd", { { "pinpoints", { 28, 56, 28 } } },
          "clip.vision.image_grid_pinpoints does not hold (width, height) pairs", 0 },
        // what the file holds
        { "text-encoder", { { "kv", kv("clip.has_text_encoder", "bool", 1) } },
          "only vision encoders with a LLaVA projector and no text encoder are supported", 0 },
        { "no-llava-flag", drop_kv("clip.has_llava_projector"),
          "only vision encoders with a LLaVA projector and no text encoder are supported", 0 },
        { "no-vision", { { "kv", kv("clip.has_vision_encoder", "bool", 0) } },
          "only vision encoders with a LLaVA projector and no text encoder are supported", 0 },
        { "kind-unknown", { { "projector_type", "mlp_norm" } },
          "clip_model_load: don't support projector with:  currently\n", 0 },
        { "kind-ldp-grid", { { "projector_type", "ldp" } },
          "clip_model_load: the ldp projector needs a 24 x 24 patch grid; clip.vision.image_size 28 and "
          "clip.vision.patch_size 14 give 2\n",
          0 },
        { "ldp-unpad", ldp({ { "merge_type", "spatial_unpad" } }),
          "clip.vision.mm_patch_merge_type spatial_unpad is not supported with the ldp projector", 0 },
        { "ldpv2-grid", { { "kind", "ldpv2" }, { "projector_type", "ldpv2" }, { "image_size", 48 } },
          "the ldpv2 projector needs a 24 x 24 patch grid", 0 },
        { "ldp-no-se", ldp({ { "drop_tensors", json::array({ "mm.model.mb_block.2.block.1.fc2.bias" }) } }),
          "get_tensor: unable to find tensor mm.model.mb_block.2.block.1.fc2.bias\n", 0 },
        { "ldp-kernel-shape", ldp({ { "reshape", { { "mm.model.mb_block.1.block.0.0.weight", { 5, 5, 1, 16 } } } } }),
          "tensor mm.model.mb_block.1.block.0.0.weight has shape [5, 5, 1, 16], expected [3, 3, 1, 16]", 0 },
        { "ldp-kernel-f32", ldp({ { "retype", { { "mm.model.mb_block.2.block.0.0.weight", "f32" } } } }),
          "tensor mm.model.mb_block.2.block.0.0.weight has type f32, which", 0 },
        { "ldp-pointwise-shape", ldp({ { "reshape", { { "mm.model.mb_block.2.block.2.0.weight", { 16, 8 } } } } }),
          "tensor mm.model.mb_block.2.block.2.0.weight has shape [16, 8, 1, 1], expected [16, 16, 1, 1]", 0 },
        { "ldpv2-no-peg", { { "kind", "ldpv2" }, { "projector_type", "ldpv2" }, { "image_size", 24 },
                            { "patch_size", 1 }, { "n_layer", 2 }, { "drop_tensors", json::array({ "mm.model.peg.0.bias" }) } },
          "get_tensor: unable to find tensor mm.model.peg.0.bias\n", 0 },
        // tensors
        { "no-patch-embd", drop_tensor("v.patch_embd.weight"),
          "clip_model_load: failed to load vision model tensors\nget_tensor: unable to find tensor v.patch_embd.weight\n",
          0 },
        { "no-pre-ln-bias", drop_tensor("v.pre_ln.bias"),
          "clip_model_load: failed to load vision model tensors\nget_tensor: unable to find tensor v.pre_ln.bias\n", 0 },
        { "no-mm0", drop_tensor("mm.0.weight"), "get_tensor: unable to find tensor mm.0.weight\n", 0 },
        { "no-mm2-bias", drop_tensor("mm.2.bias"),
          "clip_model_load: unable to find tensor mm.2.bias, which the projector's graph uses\n", 0 },
        { "no-mm2-weight", drop_tensor("mm.2.weight"), "unable to find tensor mm.2.weight, which", 0 },
        { "normed-no-mm4-bias", { { "kind", "mlp_normed" }, { "drop_tensors", json::array({ "mm.4.bias" }) } },
          "unable to find tensor mm.4.bias, which", 0 },
        { "normed-no-mm1", { { "kind", "mlp_normed" }, { "drop_tensors", json::array({ "mm.1.weight" }) } },
          "unable to find tensor mm.1.weight, which", 0 },
        { "no-block-bias", drop_tensor("v.blk.1.ffn_up.bias"), "get_tensor: unable to find tensor v.blk.1.ffn_up.bias\n",
          0 },
        { "blocks-beyond", { { "kv", kv("clip.vision.block_count", "u32", 1000) } },
          "get_tensor: unable to find tensor v.blk.3.attn_k.weight\n", 0 },
        { "blocks-huge", { { "kv", kv("clip.vision.block_count", "u32", 2147483647u) } },
          "get_tensor: unable to find tensor v.blk.3.attn_k.weight\n", 0 },
        { "q-shape", reshape("v.blk.0.attn_q.weight", { 32, 16 }),
          "tensor v.blk.0.attn_q.weight has shape [32, 16, 1, 1], expected [32, 32, 1, 1]", 0 },
        { "positions-shape", reshape("v.position_embd.weight", { 32, 4 }),
          "tensor v.position_embd.weight has shape [32, 4, 1, 1], expected [32, 5, 1, 1]", 0 },
        { "patch-shape", reshape("v.patch_embd.weight", { 7, 7, 3, 32 }),
          "tensor v.patch_embd.weight has shape [7, 7, 3, 32], expected [14, 14, 3, 32]", 0 },
        { "class-shape", reshape("v.class_embd", { 32, 2 }),
          "tensor v.class_embd has shape [32, 2, 1, 1], expected [32, 1, 1, 1]", 0 },
        { "mm2-bias-shape", reshape("mm.2.bias", json::array({ 47 })), "tensor mm.2.bias has shape [47, 1, 1, 1], expected [48, 1, 1, 1]",
          0 },
        { "ffn-bias-shape", reshape("v.blk.2.ffn_down.bias", json::array({ 63 })),
          "tensor v.blk.2.ffn_down.bias has shape [63, 1, 1, 1], expected [64, 1, 1, 1]", 0 },
        { "q-q8_1", retype("v.blk.0.attn_q.weight", "q8_1"),
          "tensor v.blk.0.attn_q.weight has type q8_1, which the encoder cannot use there", 0 },
        { "ln-f16", retype("v.blk.0.ln1.weight", "f16"), "tensor v.blk.0.ln1.weight has type f16, which", 0 },
        { "patch-f32", retype("v.patch_embd.weight", "f32"), "tensor v.patch_embd.weight has type f32, which", 0 },
        { "positions-i32", retype("v.position_embd.weight", "i32"), "tensor v.position_embd.weight has type i32, which",
          0 },
        { "no-tensors", { { "no_tensors", true } },
          "clip_model_load: failed to load vision model tensors\nget_tensor: unable to find tensor v.patch_embd.weight\n",
          0 },
        // the container itself
        { "truncated", { { "truncate", 64 } }, "failed to load CLIP model from", 0 },
    };
    return t;
}

// Each element describes one GGUF file by the fields that differ from the default fixture, and
// "name" is the file name the tests pass to FixtureFiles::path. The good files come first, then
// one file per row of bad_files.
json fixture_configs() {
    json c = json::array();
    c.push_back({ { "name", "base.gguf" } });
    // Holds scalars and arrays of many types for the metadata printout. The strings of 50 and 40
    // characters lie on either side of the cut, and others hold newlines, quotes and a backslash
    // to exercise the escaping. Together with the pinpoints this adds 16 + 1 keys to the 18 of the
    // base file.
    c.push_back({ { "name", "dump.gguf" },
                  { "dump", true },
                  { "pos_type", "f16" },
                  { "pinpoints", { 28, 56, 56, 28 } },
                  { "kv",
                    { { "test.long", "str", chars(50) },
                      { "test.exact", "str", chars(40) },
                      { "test.newline", "str", "first line\nsecond" },
                      { "test.u8", "u8", 200 },
                      { "test.i8", "i8", -5 },
                      { "test.u16", "u16", 65000 },
                      { "test.i16", "i16", -300 },
                      { "test.u64", "u64", 1099511627776ull },
                      { "test.i64", "i64", -1099511627776ll },
                      { "test.f64", "f64", 3.25 },
                      { "test.strs", "arr:str", { "a\"b", "c\\d", "plain" } },
                      { "test.nl_strs", "arr:str", json::array({ "x\ny" }) },
                      { "test.ints", "arr:i32", { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 } },
                      { "test.bytes", "arr:u8", { 1, 2 } },
                      { "test.bools", "arr:bool", { 1, 0 } },
                      { "test.empty", "arr:f32", json::array() } } } });
    c.push_back({ { "name", "grid.gguf" },
                  { "pinpoints", { 28, 56, 56, 28 } },
                  { "merge_type", "spatial_unpad" },
                  { "newline", true } });
    // Forty values, 28, 56, 84, 28 and so on, eight more than the 32 the loader keeps. All are
    // multiples of the image size 28, so the pinpoint checks accept them.
    json many = json::array();
    for (int i = 0; i < 40; ++i) {
        many.push_back(28 * (1 + i % 3));
    }
    c.push_back({ { "name", "pinpoints-long.gguf" }, { "pinpoints", many } });
    // The zero in third place ends the copied list, so the valid numbers after it must not show up
    // in the loaded grid.
    c.push_back({ { "name", "pinpoints-zero.gguf" }, { "pinpoints", { 28, 56, 0, 28, 56, 28 } } });
    c.push_back({ { "name", "normed.gguf" }, { "kind", "mlp_normed" } });
    c.push_back({ { "name", "mlp-key.gguf" }, { "projector_type", "mlp" } });
    // Adds mm.2.weight to a normed projector without a matching bias, for the check in
    // ProjectorKinds that such a half group is accepted.
    c.push_back({ { "name", "normed-mm2.gguf" },
                  { "kind", "mlp_normed" },
                  { "extra_tensors", json::array({ json::array({ "mm.2.weight", "f32", { 40, 48 } }) }) } });
    c.push_back({ { "name", "nodesc.gguf" }, { "drop_kv", json::array({ "general.description" }) } });
    // A null general_name makes a file without a model name, and file type 8 has to be printed as
    // q8_0.
    c.push_back({ { "name", "noname.gguf" }, { "general_name", nullptr }, { "file_type", 8 } });
    c.push_back({ { "name", "ftype-big.gguf" }, { "file_type", 30 } });
    // Small widths keep the file small despite its 24 blocks. The hidden size has to remain a
    // multiple of the head count, here 8 / 2 = 4.
    c.push_back({ { "name", "blocks24.gguf" }, { "hidden", 8 }, { "n_head", 2 }, { "n_ff", 8 }, { "n_layer", 24 } });
    for (const BadFile & b : bad_files()) {
        // A copy, since the table is shared with the test suite and must keep its rows as they
        // are.
        json cfg = b.config;
        // IsRefusedWithAMessage builds the same "bad-" name again; change both places together.
        cfg["name"] = std::string("bad-") + b.name + ".gguf";
        c.push_back(cfg);
    }
    return c;
}

FixtureFiles * fixtures = nullptr;
// The initialiser registers the environment before main starts the tests, and GoogleTest owns it
// from then on. It has to stand below fixture_configs, whose table it uses.
const auto *   env = ::testing::AddGlobalTestEnvironment(fixtures = new FixtureFiles(fixture_configs));

// The lines of text that start with prefix.
std::string lines_with(const std::string & text, const std::string & prefix) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Stepping past the newline keeps it in the line, and a last line without one runs to the
        // end of the text. For "ab\ncd" the pieces are "ab\n" and "cd". The end always lies beyond
        // pos, so the loop advances.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(pos, end - pos);
        // compare clips its count to the length of the line, so a line shorter than the prefix
        // simply does not match.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            out += line;
        }
        pos = end;
    }
    return out;
}

} // namespace

// Compares the printed key and type lines with the text file stored beside the fixture, then
// repeats a few lines literally, so that an error shared by the loader and the description would
// still be noticed.
TEST(ClipLoad, TheKeyValueDumpMatchesItsDescription) {
    Output o;
    context_ptr ctx(load_quiet(FixtureFiles::path("dump.gguf"), 0, &o));
    ASSERT_NE(ctx, nullptr) << o.err;
    const std::vector<uint8_t> expect_bytes = read_bytes(FixtureFiles::path("dump.gguf.dump.txt"));
    const std::string expect(expect_bytes.begin(), expect_bytes.end());
    // The trailing dash and space in the prefix leave out the loader's other messages, which begin
    // with the same function name.
    const std::string dump = lines_with(o.out, "clip_model_load: - ");
    EXPECT_EQ(dump, expect);
    // a few lines spelled out
    EXPECT_NE(dump.find("= abcdefghijklmnopqrstuvwxyzabcdefghijk...\n"), std::string::npos);
    // Forty characters are printed whole, while the string of 50 above is cut to 37 characters
    // plus three dots, again 40 in all.
    EXPECT_NE(dump.find("= abcdefghijklmnopqrstuvwxyzabcdefghijklmn\n"), std::string::npos);
    // The newline inside the value is printed as a backslash and an n, so a key takes one line and
    // lines_with can select it.
    EXPECT_NE(dump.find(" str              = first line\\nsecond\n"), std::string::npos);
    EXPECT_NE(dump.find(" arr[str,3]       = [\"a\\\"b\", \"c\\\\d\", \"plain\"]\n"), std::string::npos);
    EXPECT_NE(dump.find(" arr[f32,0]       = []\n"), std::string::npos);
    // The two f16 tensors are the patch kernel, which is f16 by default, and the one that pos_type
    // changes.
    EXPECT_NE(dump.find("clip_model_load: - type  f16:    2 tensors\n"), std::string::npos);
    // 35 keys are the base file's 18, the 16 test keys and the pinpoints.
    EXPECT_NE(o.out.find("clip_model_load: loaded meta data with 35 key-value pairs and 59 tensors from "),
              std::string::npos);
}

// Loads the same file at verbosity 0 to 3 and keeps the four outputs side by side, so that each
// block of text can be checked both where it must appear and where it must not.
TEST(ClipLoad, VerbosityAddsTheSummaryTheHyperparametersAndTheTensors) {
    const std::string path = FixtureFiles::path("base.gguf");
    Output o[4];
    for (int v = 0; v < 4; ++v) {
        // The context is released at the end of each round; only the captured text is needed
        // afterwards.
        context_ptr ctx(load_quiet(path, v, &o[v]));
        ASSERT_NE(ctx, nullptr) << o[v].err;
    }
    const std::string summary = "clip_model_load: model name:   tiny clip\n"
                                "clip_model_load: description:  tiny vision projector\n"
                                "clip_model_load: GGUF version: 3\n"
                                "clip_model_load: alignment:    32\n"
                                "clip_model_load: n_tensors:    59\n"
                                "clip_model_load: n_kv:         18\n"
                                "clip_model_load: ftype:        f16\n"
                                "\n";
    // The pinpoints line ends right after its colon because the base file has none, and the blank
    // before the line break is part of the expected text.
    const std::string hparams = "\nclip_model_load: vision model hparams\n"
                                "image_size         28\n"
                                "patch_size         14\n"
                                "v_hidden_size      32\n"
                                "v_n_intermediate   64\n"
                                "v_projection_dim   48\n"
                                "v_n_head           4\n"
                                "v_n_layer          3\n"
                                "v_eps              0.000010\n"
                                "v_image_mean       0.481455 0.457828 0.408211\n"
                                "v_image_std        0.268630 0.261303 0.275777\n"
                                "v_image_grid_pinpoints: \n"
                                "v_mm_patch_merge_type: flat\n";
    EXPECT_EQ(o[0].out.find("model name"), std::string::npos);
    // Comparing at position 0 also demands that nothing is printed ahead of the summary.
    EXPECT_EQ(o[1].out.compare(0, summary.size(), summary), 0) << o[1].out;
    EXPECT_EQ(o[1].out.find(hparams), std::string::npos);
    EXPECT_NE(o[2].out.find(hparams), std::string::npos) << o[2].out;
    EXPECT_NE(o[1].out.find("clip_model_load: text_encoder:   0\n"
                            "clip_model_load: vision_encoder: 1\n"
                            "clip_model_load: llava_projector:  1\n"
                            "clip_model_load: model size:     0.15 MB\n"),
              std::string::npos);
    for (int v = 0; v < 4; ++v) {
        EXPECT_NE(o[v].out.find("clip_model_load: CLIP using CPU backend\n"), std::string::npos);
        EXPECT_NE(o[v].out.find("clip_model_load: params backend buffer size =   0.15 MB (59 tensors)\n"),
                  std::string::npos);
        EXPECT_NE(o[v].out.find("clip_model_load: compute allocated memory: "), std::string::npos);
        // Compares two truth values: the tensor list must be empty below verbosity 3 and present
        // at 3.
        EXPECT_EQ(lines_with(o[v].out, "clip_model_load: tensor[").empty(), v < 3);
        // The pinpoints are optional. Their absence is reported on standard error at each
        // verbosity, yet the load succeeds.
        EXPECT_NE(o[v].err.find("key clip.vision.image_grid_pinpoints not found in file\n"), std::string::npos);
    }
    const std::string tensors = lines_with(o[3].out, "clip_model_load: tensor[");
    // Each tensor takes one line, so the newlines add up to the tensor count of the summary.
    EXPECT_EQ(std::count(tensors.begin(), tensors.end(), '\n'), 59);
    // The size follows from the shape and type: 14 * 14 * 3 * 32 = 18816 values of two bytes are
    // 37632 bytes. The offset 128 is a multiple of the alignment 32.
    EXPECT_NE(tensors.find("clip_model_load: tensor[1]: n_dims = 4, name = v.patch_embd.weight, tensor_size=37632, "
                           "offset=128, shape:[14, 14, 3, 32], type = f16\n"),
              std::string::npos);
}

TEST(ClipLoad, FileTypesAndNames) {
    Output o;
    context_ptr q8(load_quiet(FixtureFiles::path("noname.gguf"), 1, &o));
    ASSERT_NE(q8, nullptr);
    // A file without a name loses the whole line in the summary rather than showing an empty one.
    EXPECT_EQ(o.out.find("model name"), std::string::npos);
    EXPECT_NE(o.out.find("clip_model_load: ftype:        q8_0\n"), std::string::npos);
    // a file type that is no tensor type has no name
    context_ptr big(load_quiet(FixtureFiles::path("ftype-big.gguf"), 1, &o));
    ASSERT_NE(big, nullptr);
    EXPECT_NE(o.out.find("clip_model_load: ftype:        unknown\n"), std::string::npos);
}

// The same file loads at verbosity 0 and fails at 1, because the description is looked up only for
// printing. Raising the verbosity can therefore turn a working load into a failed one.
TEST(ClipLoad, TheDescriptionIsRequiredOnlyForTheSummary) {
    context_ptr quiet(load_quiet(FixtureFiles::path("nodesc.gguf"), 0));
    EXPECT_NE(quiet, nullptr);
    Output o;
    context_ptr loud(load_quiet(FixtureFiles::path("nodesc.gguf"), 1, &o));
    EXPECT_EQ(loud, nullptr);
    // Both messages are matched as one string, which fixes their order: first the key that was not
    // found, then the refusal.
    EXPECT_NE(o.err.find("key general.description not found in file\nMissing required key: general.description\n"),
              std::string::npos)
        << o.err;
}

// The files differ in projector but share the sizes, so the getters must agree: (28 / 14) squared
// = 4 patches of width 48.
TEST(ClipLoad, ProjectorKinds) {
    const struct {
        const char *   file;
        projector_type kind;
        int            width;
    } kinds[] = {
        { "base.gguf", PROJECTOR_MLP, 48 },
        { "mlp-key.gguf", PROJECTOR_MLP, 48 },
        { "normed.gguf", PROJECTOR_MLP_NORMED, 48 },
        { "normed-mm2.gguf", PROJECTOR_MLP_NORMED, 48 },
    };
    for (const auto & k : kinds) {
        context_ptr ctx(load_quiet(FixtureFiles::path(k.file)));
        ASSERT_NE(ctx, nullptr) << k.file;
        EXPECT_EQ(ctx->proj_type, k.kind) << k.file;
        EXPECT_EQ(clip_n_mmproj_embd(ctx.get()), k.width);
        EXPECT_EQ(clip_n_patches(ctx.get()), 4);
        // 4 patches * 48 floats * 4 bytes = 768 bytes.
        EXPECT_EQ(clip_embd_nbytes(ctx.get()), 4u * 48 * 4);
    }
    // an MLP-normed file's mm.2 group is optional: a weight without its bias
    // is kept
    context_ptr ctx(load_quiet(FixtureFiles::path("normed-mm2.gguf")));
    ASSERT_NE(ctx, nullptr);
    // The extra weight must be kept even though its bias is null, so code that uses mm_2_w cannot
    // conclude from it that mm_2_b exists. The mm.4 bias is different: the table of broken files
    // shows that a normed projector is refused without it.
    EXPECT_NE(ctx->mm_2_w, nullptr);
    EXPECT_EQ(ctx->mm_2_b, nullptr);
    EXPECT_NE(ctx->mm_4_b, nullptr);
}

TEST(ClipLoad, Getters) {
    context_ptr base(load_quiet(FixtureFiles::path("base.gguf")));
    context_ptr grid(load_quiet(FixtureFiles::path("grid.gguf")));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(clip_image_size(base.get()), 28);
    EXPECT_EQ(clip_patch_size(base.get()), 14);
    EXPECT_EQ(clip_hidden_size(base.get()), 32);
    EXPECT_STREQ(clip_patch_merge_type(base.get()), "flat");
    // A leading zero stands for an empty list; the getter still returns a readable array.
    EXPECT_EQ(clip_image_grid(base.get())[0], 0);
    EXPECT_EQ(clip_get_newline_tensor(base.get()), nullptr);
    // The crop resolution comes out equal to the image size of 28.
    EXPECT_EQ(base->hparams.image_crop_resolution, 28);

    EXPECT_STREQ(clip_patch_merge_type(grid.get()), "spatial_unpad");
    const int32_t * pinpoints = clip_image_grid(grid.get());
    // Reads one value beyond the two pairs to make sure that a zero ends the list.
    EXPECT_EQ(std::vector<int32_t>(pinpoints, pinpoints + 5), (std::vector<int32_t>{ 28, 56, 56, 28, 0 }));
    ASSERT_NE(clip_get_newline_tensor(grid.get()), nullptr);
    EXPECT_STREQ(clip_get_newline_tensor(grid.get())->name, "model.image_newline");
}

TEST(ClipLoad, PinpointsAreCopiedUpToTheFirstZeroAndAtMost32) {
    context_ptr many(load_quiet(FixtureFiles::path("pinpoints-long.gguf")));
    ASSERT_NE(many, nullptr);
    for (int i = 0; i < 32; ++i) {
        // The same formula that fills pinpoints-long.gguf, so a shifted or reordered copy fails at
        // its index.
        EXPECT_EQ(clip_image_grid(many.get())[i], 28 * (1 + i % 3)) << i;
    }
    // Two numbers make one candidate, so the 32 copied values give 16.
    EXPECT_EQ(clip_grid_candidates(*many).size(), 16u);
    context_ptr zero(load_quiet(FixtureFiles::path("pinpoints-zero.gguf")));
    ASSERT_NE(zero, nullptr);
    // The file holds 28, 56, 0, 28, 56, 28. Reading six values shows that those after the zero
    // were left out rather than copied behind it.
    EXPECT_EQ(std::vector<int32_t>(clip_image_grid(zero.get()), clip_image_grid(zero.get()) + 6),
              (std::vector<int32_t>{ 28, 56, 0, 0, 0, 0 }));
}

TEST(ClipLoad, EveryBlockIsLoaded) {
    context_ptr ctx(load_quiet(FixtureFiles::path("blocks24.gguf")));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->layers.size(), 24u);
    // The last block has index 23. Checking its tensor by name shows that it was bound to its own
    // data and not to that of another block.
    EXPECT_STREQ(ctx->layers[23].ffn_up_b->name, "v.blk.23.ffn_up.bias");
}

// Holds no state of its own; it only passes the table row to the test through GetParam.
class ClipBadFile : public ::testing::TestWithParam<BadFile> {};

// A refused file must give both a null context and its message, so a load that fails for some
// other reason does not pass.
TEST_P(ClipBadFile, IsRefusedWithAMessage) {
    Output o;
    clip_context * ctx = load_quiet(FixtureFiles::path(std::string("bad-") + GetParam().name + ".gguf"),
                                    GetParam().verbosity, &o);
    EXPECT_EQ(ctx, nullptr);
    // Releases the context should a load succeed against expectation; on the expected null it must
    // do nothing, as the last test also requires.
    clip_free(ctx);
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Table, ClipBadFile, ::testing::ValuesIn(bad_files()),
                         [](const testing::TestParamInfo<BadFile> & info) {
                             std::string n = info.param.name;
                             for (char & c : n) {
                                 // GoogleTest accepts only letters, digits and underscores in
                                 // parameter names, so "q-q8_1" becomes "q_q8_1". The cast is
                                 // needed because isalnum is undefined for negative char values.
                                 c = isalnum((unsigned char) c) ? c : '_';
                             }
                             return n;
                         });

// Covers failures ahead of any metadata: a path that does not exist, a file that is not in the
// GGUF format, and a null path.
TEST(ClipLoad, NoFileAndNoProjectorFile) {
    Output o;
    EXPECT_EQ(load_quiet("/nonexistent/mmproj.gguf", 1, &o), nullptr);
    EXPECT_NE(o.err.find("clip_model_load: failed to load CLIP model from /nonexistent/mmproj.gguf. Does this file "
                         "exist?\n"),
              std::string::npos);
    TempDir dir;
    {
        // The inner scope closes the stream, so the text has reached the file before the loader
        // opens it.
        std::ofstream f(dir / "text.gguf");
        f << "this is no GGUF file";
    }
    EXPECT_EQ(load_quiet(dir / "text.gguf", 0, &o), nullptr);
    EXPECT_NE(o.err.find("failed to load CLIP model from"), std::string::npos);
    EXPECT_EQ(clip_model_load(nullptr, 0), nullptr);
    clip_free(nullptr);
}
