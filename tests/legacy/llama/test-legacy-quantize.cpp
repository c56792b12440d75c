// The quantizers of both legacy generations over the fixtures of
// make_quantize_fixtures.py: every output is read to its end by the
// independent Python parser with the block sizes of the version it claims,
// is byte-identical with 1 and 8 threads, and loads again: third-generation
// outputs hold weights close to the F32 ones and evaluate close to the F32 model, second-generation ones are
// detected by the service as "ggjt" v2 and dequantize close to the weights,
// and a model in two part files gives the same bytes as the whole one. The
// refusals (bad file types, rows no block divides, requantizing, the input
// as the output) return 1 and leave no file behind.

#include "ggml-v2.h"
#include "gpttype_adapter.h"
#include "legacy-llama-test-util.h"
#include "llama-v2-model-loader.h"
#include "llama-v2.h"
#include "llama-v3-model.h"
#include "llama-v3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using legacy_llama_test::fixture_dir;
using legacy_llama_test::read_text;

// Serves twice: fixture_dir finds the fixtures by it, and parse_with_python runs the same script
// as the parser.
const char * kMaker = "make_quantize_fixtures.py";

std::string fixture(const std::string & name) { return fixture_dir(kMaker) + "/" + name; }

// A global, because the callback does not use its user pointer. Text piles up across calls, so a
// test clears it before a call whose messages it checks.
std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

class LegacyQuantize : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(fixture_dir(kMaker).empty()) << legacy_llama_test::fixture_failure(kMaker);
        g_log.clear();
        llama_v3_log_set(capture_log, nullptr);
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        // The name is copied into dir because the array ends with this function.
        char tmpl[] = "/tmp/lantern-quantize-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        llama_v3_log_set(nullptr, nullptr);
        lantern_test::remove_tree(dir);
    }
    // The names in the output folder: nothing but what a test put there.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        DIR * d = opendir(dir.c_str());
        while (dirent * e = readdir(d)) {
            // Skips "." and "..", along with other names that begin with a dot.
            if (e->d_name[0] != '.') {
                out.push_back(e->d_name);
            }
        }
        closedir(d);
        // readdir gives no particular order, while callers compare the result with a sorted list.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir;
};

// The parser's dump: "tensor <name hex> <type> <shape> ..." per record, or
// empty when it refused the file.
struct parsed {
    std::string version;
    // Keyed by name, so two records of one name would fold into one entry. The tests' check for 12
    // entries thus counts distinct names.
    std::map<std::string, int> types;
};

// Reads two hex digits per character, so "6e6f" becomes "no". Names travel in hex so that the
// parser's lines can be split at blanks whatever a name contains. A lone last digit is ignored.
std::string unhex(const std::string & h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += (char) std::stoi(h.substr(i, 2), nullptr, 16);
    }
    return out;
}

// Runs the fixture script in its parsing mode. The generation tells it which block sizes to apply,
// so a file of the wrong generation does not pass by accident of its header.
bool parse_with_python(int generation, const std::string & path, parsed * out) {
    const lantern_test::process_result run = lantern_test::run_process(
        { LANTERN_PYTHON, std::string(LEGACY_LLAMA_TESTS_DIR) + "/" + kMaker, "--parse", std::to_string(generation), path });
    if (!run.ok()) {
        // Records the process output and returns false, and the caller's ASSERT_TRUE then ends the
        // test.
        ADD_FAILURE() << run;
        return false;
    }
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key, name;
        l >> key;
        if (key == "version") {
            l >> out->version;
        } else if (key == "tensor") {
            // The fields after the type, such as the shape, are left unread, and lines with other
            // keys are skipped.
            int type;
            l >> name >> type;
            out->types[unhex(name)] = type;
        }
    }
    return true;
}

// Evaluates a fixed run of six tokens from an empty past, so two models can be compared number by
// number. An empty result means that the model did not load; callers check for that through the
// size.
std::vector<float> last_logits(const std::string & model) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed  = 1;
    p.n_ctx = 16;
    llama_v3_context * ctx = llama_v3_init_from_file(model.c_str(), p);
    EXPECT_NE(ctx, nullptr) << g_log;
    if (ctx == nullptr) {
        return {};
    }
    const std::vector<int32_t> tokens = { 1, 5, 9, 3, 7, 2 };
    EXPECT_EQ(llama_v3_eval(ctx, tokens.data(), (int) tokens.size(), 0, 2), 0) << g_log;
    // Copied before the context that owns the logits is freed on the next line.
    std::vector<float> out = ctx->logits;
    llama_v3_free(ctx);
    return out;
}

// The length of the difference divided by the length of want. For got { 3, 5 } and want { 3, 4 }
// that is sqrt(1 / 25) = 0.2. The loop runs over want, so got must be at least as long, and want
// must not be all zeros. Sums are kept in double so that many small squares are not lost.
double rel_l2(const std::vector<float> & got, const std::vector<float> & want) {
    double num = 0, den = 0;
    for (size_t i = 0; i < want.size(); i++) {
        num += ((double) got[i] - want[i]) * ((double) got[i] - want[i]);
        den += (double) want[i] * want[i];
    }
    return std::sqrt(num / den);
}

// Takes the file as raw 32-bit floats in the machine's byte order. Up to three bytes left over at
// the end are dropped.
std::vector<float> read_floats(const std::string & path) {
    const std::string b = read_text(path);
    std::vector<float> out(b.size() / 4);
    memcpy(out.data(), b.data(), out.size() * 4);
    return out;
}

// The largest relative L2 error of the model's matrices against the F32
// weights they were made from.
double worst_weight_error(const std::string & model) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.use_mmap = false;
    llama_v3_model * m = llama_v3_load_model_from_file(model.c_str(), p);
    EXPECT_NE(m, nullptr) << g_log;
    if (m == nullptr) {
        // Larger than any bound in the case table, so a model that fails to load also fails the
        // weight check.
        return INFINITY;
    }
    double worst = 0;
    for (const auto & [name, t] : m->named_tensors) {
        // Leaves out the norm vectors, which the quantizer keeps as F32.
        if (t->ne[1] == 1) {
            continue;
        }
        const std::vector<float> want = read_floats(fixture("weight-" + name));
        // Sized from the reference weights, and each conversion below writes that many values. The
        // element count of the tensor is compared with it separately.
        std::vector<float> got(want.size());
        EXPECT_EQ((size_t) ggml_v3_nelements(t), want.size()) << name;
        if (t->type == GGML_V3_TYPE_F32) {
            memcpy(got.data(), t->data, got.size() * 4);
        } else if (t->type == GGML_V3_TYPE_F16) {
            ggml_v3_fp16_to_fp32_row((const ggml_v3_fp16_t *) t->data, got.data(), (int) got.size());
        } else {
            // Quantized types bring their own decoder in ggml's type table; F32 is copied and F16
            // has its own row function above.
            ggml_v3_internal_get_type_traits(t->type).to_float(t->data, got.data(), (int) got.size());
        }
        // Keeps the largest error and not a mean, so one badly written matrix is not hidden by the
        // good ones.
        worst = std::max(worst, rel_l2(got, want));
    }
    llama_v3_free_model(m);
    return worst;
}

// One quantization to run, the types it must yield, and how far weights and logits may drift.
// special overrides matrix_type for the tensors it names.
struct v3_case {
    const char * input;
    llama_v3_ftype ftype;
    int matrix_type; // every 2-D weight not listed below
    std::map<std::string, int> special;
    double max_weight_error; // relative L2 of the worst matrix
    double max_rel_l2;       // of the logits against the F32 model's
};

TEST_F(LegacyQuantize, ThirdGenerationOutputsParseReloadAndEvaluate) {
    // The F32 model itself sets the standard, also for cases that start from the F16 or the older
    // file.
    const std::vector<float> reference = last_logits(fixture("model-ggjt3.bin"));
    ASSERT_FALSE(reference.empty());
    const std::vector<v3_case> cases = {
        // bounds about 1.5 times what a correct build shows; the logits of
        // this small random model move about four times as far as its weights
        { "model-ggjt3.bin", LLAMA_V3_FTYPE_MOSTLY_Q4_0, GGML_V3_TYPE_Q4_0, {}, 0.12, 0.5 },
        { "model-ggjt3.bin", LLAMA_V3_FTYPE_MOSTLY_Q8_0, GGML_V3_TYPE_Q8_0, {}, 0.008, 0.045 },
        { "model-ggjt3-f16.bin", LLAMA_V3_FTYPE_MOSTLY_Q5_1, GGML_V3_TYPE_Q5_1, {}, 0.055, 0.2 },
        { "model-ggjt1.bin", LLAMA_V3_FTYPE_MOSTLY_Q5_0, GGML_V3_TYPE_Q5_0, {}, 0.065, 0.2 },
        { "model-ggjt3-f16.bin", LLAMA_V3_FTYPE_ALL_F32, GGML_V3_TYPE_F32, {}, 4e-4, 2e-3 },
        // rows of 64 refuse k-quants: the embedding falls back to Q4_0 and
        // the output to F16; the one wv and w2 get Q6_K (the first layer)
        { "model-ggjt3.bin", LLAMA_V3_FTYPE_MOSTLY_Q4_K_M, GGML_V3_TYPE_Q4_K,
          { { "tok_embeddings.weight", GGML_V3_TYPE_Q4_0 }, { "output.weight", GGML_V3_TYPE_F16 },
            { "layers.0.attention.wv.weight", GGML_V3_TYPE_Q6_K }, { "layers.0.feed_forward.w2.weight", GGML_V3_TYPE_Q6_K } },
          0.12, 0.4 },
    };
    for (const v3_case & tc : cases) {
        SCOPED_TRACE(std::string(tc.input) + " ftype " + std::to_string(tc.ftype));
        std::vector<std::string> outs;
        // Each thread count gets its own output file, since both contents are compared and both
        // names are expected in the folder afterwards.
        for (const int threads : { 1, 8 }) {
            llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
            p.ftype   = tc.ftype;
            p.nthread = threads;
            const std::string out = dir + "/out-" + std::to_string(threads) + ".bin";
            g_log.clear();
            ASSERT_EQ(llama_v3_model_quantize(fixture(tc.input).c_str(), out.c_str(), &p), 0) << g_log;
            outs.push_back(read_text(out));
        }
        // Compared inside EXPECT_TRUE, so a mismatch prints this message and not two binary files.
        EXPECT_TRUE(outs[0] == outs[1]) << "1 and 8 threads differ";
        parsed pr;
        ASSERT_TRUE(parse_with_python(3, dir + "/out-1.bin", &pr));
        EXPECT_EQ(pr.version, "4"); // "ggjt" v3 in the parser's numbering
        ASSERT_EQ(pr.types.size(), 12u);
        for (const auto & [name, type] : pr.types) {
            const bool vector = name.find("norm") != std::string::npos;
            const auto it = tc.special.find(name);
            // The order of the choice matters: a norm is F32 whatever the case says, then a listed
            // exception wins, then the common type. With Q4_K_M, output.weight is therefore
            // expected as F16 and a matrix not listed as Q4_K.
            const int want = vector ? GGML_V3_TYPE_F32 : it != tc.special.end() ? it->second : tc.matrix_type;
            EXPECT_EQ(type, want) << name;
        }
        const double weight_error = worst_weight_error(dir + "/out-1.bin");
        EXPECT_LE(weight_error, tc.max_weight_error);
        const std::vector<float> got = last_logits(dir + "/out-1.bin");
        // Must be fatal, because rel_l2 indexes got by the length of the reference. It also
        // catches the empty result of a model that did not load.
        ASSERT_EQ(got.size(), reference.size());
        EXPECT_LE(rel_l2(got, reference), tc.max_rel_l2);
        // Prints the measured errors on passing runs too, so they can be set against the bounds in
        // the table.
        printf("ftype %d: worst weight error %.4f, logits relative L2 %.4f\n", (int) tc.ftype, weight_error,
               rel_l2(got, reference));
        EXPECT_EQ(files(), (std::vector<std::string>{ "out-1.bin", "out-8.bin" }));
        // The folder has to be empty again, or the listing check of the next case would find old
        // names.
        unlink((dir + "/out-1.bin").c_str());
        unlink((dir + "/out-8.bin").c_str());
    }
}

// Dequantizes a second-generation tensor with the new nibble layout.
std::vector<float> dequantize_v2(const legacy_llama::llama_v2_load_tensor & t) {
    // Expects a two-dimensional tensor; the caller skips the others. The cast comes before the
    // product, so it is worked out in size_t and not in 32 bits.
    const size_t n = (size_t) t.ne[0] * t.ne[1];
    std::vector<float> out(n);
    // The decoder is looked up by the tensor's own type. The data must already have been read to
    // t.data.
    ggml_v2_internal_get_quantize_fn(t.type).dequantize_row(t.data, out.data(), (int) n);
    return out;
}

// Simpler than v3_case: a second-generation file type gives one type to all matrices, so no
// exceptions are listed.
struct v2_case {
    const char * input;
    llama_v2_ftype ftype;
    int type;
    double max_rel;
};

TEST_F(LegacyQuantize, SecondGenerationOutputsAreGgjtV2WithWholeTensors) {
    const std::vector<v2_case> cases = {
        { "model-ggjt1.bin", LLAMA_V2_FTYPE_MOSTLY_Q4_0, GGML_V2_TYPE_Q4_0, 0.12 },
        { "model-ggjt1.bin", LLAMA_V2_FTYPE_MOSTLY_Q4_1, GGML_V2_TYPE_Q4_1, 0.12 },
        { "model-ggjt1.bin", LLAMA_V2_FTYPE_MOSTLY_Q5_0, GGML_V2_TYPE_Q5_0, 0.06 },
        { "model-ggjt1.bin", LLAMA_V2_FTYPE_MOSTLY_Q5_1, GGML_V2_TYPE_Q5_1, 0.06 },
        { "model-ggjt1.bin", LLAMA_V2_FTYPE_MOSTLY_Q8_0, GGML_V2_TYPE_Q8_0, 0.01 },
        { "model-split.bin", LLAMA_V2_FTYPE_MOSTLY_Q4_0, GGML_V2_TYPE_Q4_0, 0.12 },
    };
    // Filled by the first Q4_0 case, the whole model, and compared with by the later one, the
    // split model. The whole model therefore has to stay ahead of it in the table.
    std::string whole_q4_0;
    for (const v2_case & tc : cases) {
        SCOPED_TRACE(std::string(tc.input) + " ftype " + std::to_string(tc.ftype));
        std::vector<std::string> outs;
        for (const int threads : { 1, 8 }) {
            const std::string out = dir + "/out-" + std::to_string(threads) + ".bin";
            ASSERT_EQ(llama_v2_model_quantize(fixture(tc.input).c_str(), out.c_str(), tc.ftype, threads), 0);
            outs.push_back(read_text(out));
        }
        EXPECT_TRUE(outs[0] == outs[1]) << "1 and 8 threads differ";
        const std::string out = dir + "/out-1.bin";
        // The magic is a 32-bit number stored low byte first, so "ggjt" appears as "tjgg" in the
        // file. The version 2 follows in the same byte order, which makes eight bytes.
        EXPECT_EQ(memcmp(outs[0].data(), "tjgg\x02\0\0\0", 8), 0);
        parsed pr;
        ASSERT_TRUE(parse_with_python(2, out, &pr));
        EXPECT_EQ(pr.version, "3"); // "ggjt" v2 in the parser's numbering
        ASSERT_EQ(pr.types.size(), 12u);
        for (const auto & [name, type] : pr.types) {
            EXPECT_EQ(type, name.find("norm") != std::string::npos ? (int) GGML_V2_TYPE_F32 : tc.type) << name;
        }
        // Asks the detector the service uses, so an output is known to be recognised there and not
        // just by the parser and the loader.
        EXPECT_EQ(check_file_format(out, nullptr), FF_LLAMA_GGJT2);
        if (tc.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_0) {
            if (whole_q4_0.empty()) {
                whole_q4_0 = outs[0];
            } else {
                EXPECT_TRUE(outs[0] == whole_q4_0) << "the part files do not join to the whole model";
            }
        }

        // the weights read back through the second-generation loader
        legacy_llama::llama_v2_model_loader ml(out, false, false);
        // One buffer serves each matrix in turn. This loader has no ggml context, so the test
        // provides the memory itself.
        std::vector<uint8_t> buf;
        for (auto & t : ml.tensors_map.tensors) {
            if (t.ne.size() != 2) {
                continue;
            }
            SCOPED_TRACE(t.name);
            buf.resize(t.size);
            // Taken after the resize, which may move the buffer; load_data_for then writes t.size
            // bytes through this pointer.
            t.data = buf.data();
            ml.load_data_for(t);
            const std::vector<float> want = read_floats(fixture("weight-" + t.name));
            const std::vector<float> got  = dequantize_v2(t);
            // Has to stop the test on a mismatch, as rel_l2 reads got up to the length of want.
            ASSERT_EQ(got.size(), want.size());
            EXPECT_LE(rel_l2(got, want), tc.max_rel);
        }
        EXPECT_EQ(files(), (std::vector<std::string>{ "out-1.bin", "out-8.bin" }));
        unlink(out.c_str());
        unlink((dir + "/out-8.bin").c_str());
    }
}


TEST_F(LegacyQuantize, RefusalsLeaveNoFile) {
    // a copy of the input, also reached through a hard link and a symlink
    const std::string input = dir + "/in.bin";
    const lantern_test::process_result cp = lantern_test::run_process({ "cp", "--", fixture("model-ggjt3.bin"), input });
    ASSERT_TRUE(cp.ok()) << cp;
    // Both links give the input a second path, so comparing path strings would not reveal that
    // input and output are one file.
    ASSERT_EQ(link(input.c_str(), (dir + "/hard.bin").c_str()), 0);
    ASSERT_EQ(symlink(input.c_str(), (dir + "/soft.bin").c_str()), 0);
    const std::string original = read_text(input);
    // Holds hard.bin, in.bin and soft.bin; the final listing is built from it.
    const std::vector<std::string> before = files();

    llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
    p.ftype = LLAMA_V3_FTYPE_MOSTLY_Q4_0;
    for (const char * out : { "in.bin", "hard.bin", "soft.bin" }) {
        SCOPED_TRACE(out);
        g_log.clear();
        EXPECT_EQ(llama_v3_model_quantize(input.c_str(), (dir + "/" + out).c_str(), &p), 1);
        EXPECT_NE(g_log.find("is the input file itself"), std::string::npos) << g_log;
        EXPECT_EQ(llama_v2_model_quantize(input.c_str(), (dir + "/" + out).c_str(), LLAMA_V2_FTYPE_MOSTLY_Q4_0, 2), 1);
        // Opening the output for writing would cut the input to nothing, so a refusal has to come
        // before that. The content is read again after both generations have tried.
        EXPECT_TRUE(read_text(input) == original);
    }

    // The file type is a plain int here so that values such as 99, which no quantizer accepts, fit
    // in the table.
    struct v3_refusal {
        std::string input;
        int ftype;
        bool requantize;
        const char * message;
    };
    // A file that is already quantized, made while p still asks for Q4_0. It is the input of the
    // requantizing cases below.
    const std::string q4 = dir + "/q4.bin";
    ASSERT_EQ(llama_v3_model_quantize(input.c_str(), q4.c_str(), &p), 0);
    // The two inputs with rows of 33 values take different paths. Q4_0 works in blocks of 32,
    // which leaves one value over, and the refusal names the tensor; Q6_K is a k-quant and has a
    // message of its own.
    const std::vector<v3_refusal> v3_cases = {
        { fixture("row33-ggjt3.bin"), LLAMA_V3_FTYPE_MOSTLY_Q4_0, false, "tensor 'layers.0.extra.weight' has rows of 33 values" },
        { fixture("row33-ggjt3.bin"), LLAMA_V3_FTYPE_MOSTLY_Q6_K, false, "Unsupported tensor size encountered" },
        { input, 4, false, "invalid output file type 4" },
        { input, 99, false, "invalid output file type 99" },
        { q4, LLAMA_V3_FTYPE_MOSTLY_Q8_0, false, "requantizing from type q4_0 is disabled" },
        { dir + "/missing.bin", LLAMA_V3_FTYPE_MOSTLY_Q8_0, false, "failed to open" },
    };
    for (const v3_refusal & tc : v3_cases) {
        SCOPED_TRACE(tc.message);
        g_log.clear();
        // p is shared by the whole test, so both fields are set anew for each case.
        p.ftype            = (llama_v3_ftype) tc.ftype;
        p.allow_requantize = tc.requantize;
        // All cases aim at the same out.bin, and the listing at the end shows that none of them
        // left it behind.
        EXPECT_EQ(llama_v3_model_quantize(tc.input.c_str(), (dir + "/out.bin").c_str(), &p), 1);
        // Checks the common opening and the specific reason apart, since a reason may carry
        // further text such as a path.
        EXPECT_NE(g_log.find("llama_v3_model_quantize: failed to quantize: "), std::string::npos) << g_log;
        EXPECT_NE(g_log.find(tc.message), std::string::npos) << g_log;
    }
    // requantizing when allowed
    p.ftype            = LLAMA_V3_FTYPE_MOSTLY_Q8_0;
    p.allow_requantize = true;
    // The same input and file type were refused in the table above, so the flag alone makes the
    // difference.
    EXPECT_EQ(llama_v3_model_quantize(q4.c_str(), (dir + "/re.bin").c_str(), &p), 0) << g_log;
    unlink((dir + "/re.bin").c_str());
    // an output folder that does not exist
    g_log.clear();
    // Input and settings are fine here, so what fails is opening the output.
    EXPECT_EQ(llama_v3_model_quantize(input.c_str(), (dir + "/no/such/out.bin").c_str(), &p), 1);
    EXPECT_NE(g_log.find("failed to open"), std::string::npos) << g_log;

    struct v2_refusal {
        std::string input;
        int ftype;
    };
    const std::string v2_q4 = dir + "/v2-q4.bin";
    ASSERT_EQ(llama_v2_model_quantize(fixture("model-ggjt1.bin").c_str(), v2_q4.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q4_0, 2), 0);
    // These return 1 for different reasons: rows of 33 values, file types this quantizer does not
    // write, an input that is already quantized, a tensor name that occurs twice, and a missing
    // input.
    for (const v2_refusal & tc : { v2_refusal{ fixture("row33-ggjt1.bin"), LLAMA_V2_FTYPE_MOSTLY_Q4_0 },
                                   v2_refusal{ fixture("model-ggjt1.bin"), LLAMA_V2_FTYPE_MOSTLY_Q4_2 },
                                   v2_refusal{ fixture("model-ggjt1.bin"), LLAMA_V2_FTYPE_MOSTLY_Q4_3 },
                                   v2_refusal{ fixture("model-ggjt1.bin"), LLAMA_V2_FTYPE_MOSTLY_F16 },
                                   v2_refusal{ v2_q4, LLAMA_V2_FTYPE_MOSTLY_Q8_0 },
                                   v2_refusal{ fixture("dup-ggjt1.bin"), LLAMA_V2_FTYPE_MOSTLY_Q8_0 },
                                   v2_refusal{ dir + "/missing.bin", LLAMA_V2_FTYPE_MOSTLY_Q8_0 } }) {
        SCOPED_TRACE(tc.input + " " + std::to_string(tc.ftype));
        EXPECT_EQ(llama_v2_model_quantize(tc.input.c_str(), (dir + "/out.bin").c_str(), (llama_v2_ftype) tc.ftype, 2), 1);
    }
    std::vector<std::string> want = before;
    want.push_back("q4.bin");
    want.push_back("v2-q4.bin");
    // The two quantized inputs were appended at the end, while files() returns sorted names: hard,
    // in, q4, soft, v2-q4.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(), want);
}

// The progress both quantizers print, in each generation's words: a line
// per tensor (copied ones with their size, quantized ones with both sizes
// and the 16-bin histogram), then the totals and the whole histogram.
struct progress_case {
    const char * name;
    const char * internal;
    const char * quantizing; // the words before the sizes
    // A plain function pointer; the lambdas below capture nothing and so convert to it. Each one
    // hides where its generation writes progress and hands the text back through log.
    int (*run)(const std::string & in, const std::string & out, std::string * log);
};

TEST_F(LegacyQuantize, ProgressLinesAreEachGenerationsOwn) {
    const std::vector<progress_case> cases = {
        { "v2", "llama_v2_model_quantize_internal", "quantizing .. ",
          [](const std::string & in, const std::string & out, std::string * log) {
              // The second generation prints to standard error, so its text is captured there. The
              // capture must end before the lambda returns, whatever the result was.
              testing::internal::CaptureStderr();
              const int rc = llama_v2_model_quantize(in.c_str(), out.c_str(), LLAMA_V2_FTYPE_MOSTLY_Q4_0, 2);
              *log = testing::internal::GetCapturedStderr();
              return rc;
          } },
        { "v3", "llama_v3_model_quantize_internal", "quantizing to q4_0 .. ",
          [](const std::string & in, const std::string & out, std::string * log) {
              llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
              p.ftype   = LLAMA_V3_FTYPE_MOSTLY_Q4_0;
              p.nthread = 2;
              // The third generation reports through the callback that SetUp installed, so the
              // global log is emptied first and copied afterwards.
              g_log.clear();
              const int rc = llama_v3_model_quantize(in.c_str(), out.c_str(), &p);
              *log = g_log;
              return rc;
          } },
    };
    const std::string size = " *[0-9]+\\.[0-9]+ MB";
    // Sixteen fractions with three decimals and a blank after each, such as "0.062 ". The last one
    // has its blank too, which is why the line break follows it directly in the patterns.
    const std::string hist = "([01]\\.[0-9]{3} ){16}";
    for (const progress_case & tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string out = dir + "/out.bin";
        std::string log;
        ASSERT_EQ(tc.run(fixture("model-ggjt1.bin"), out, &log), 0) << log;
        // A copied tensor shows one size and no histogram. Requiring "norm.weight" at the end of
        // the name ties this form to the vectors.
        const std::regex copied("\\[ *[0-9]+/ *12\\] +[a-z0-9_.]*norm\\.weight - +[0-9 x]+, type = +f32, size =" + size +
                                "\n");
        // Shows the size before and after, with the histogram behind. The words of the generation
        // in between keep lines of the copied form from matching.
        const std::regex quantized("\\[ *[0-9]+/ *12\\] +[a-z0-9_.]+weight - +[0-9 x]+, type = +f32, " +
                                   std::string(tc.quantizing) + "size =" + size + " ->" + size + " \\| hist: " + hist +
                                   "\n");
        // Counts matches that do not overlap by walking the iterator to its end.
        const auto count = [&](const std::regex & re) {
            return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
        };
        // Three copied and nine quantized lines make up the 12 tensors of the model, so none is
        // missing or reported twice.
        EXPECT_EQ(count(copied), 3) << log;
        EXPECT_EQ(count(quantized), 9) << log;
        EXPECT_NE(log.find("llama: saving model to " + out + "\n"), std::string::npos) << log;
        // One pattern spans the three closing lines, which fixes their order and leaves no room
        // for text between them. The $ wants the histogram line to close the log.
        const std::regex totals(std::string(tc.internal) + ": model size  =" + size + "\n" + tc.internal +
                                ": quant size  =" + size + "\n" + tc.internal + ": hist: " + hist + "\n$");
        EXPECT_TRUE(std::regex_search(log, totals)) << log;
        unlink(out.c_str());
    }
}

} // namespace
