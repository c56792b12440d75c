// Type conversion between tensor data blocks and the GGUF export, read back
// by the library's reader and by a third-party parser.

#include "model.h"
#include "sd-test-util.h"
#include "stable-diffusion.h"
#include "test-oracle.h"
#include "util.h"

#include <sys/stat.h>

using namespace SD_NS;

namespace {

// Covers convert_tensor on rows in memory and convert on whole model files. The row test chains
// its steps, each using buffers filled by earlier ones, so their order matters. Each SdExport case
// starts from a scratch directory that an oracle script fills, exports a GGUF file there and reads
// names, types and shapes back without the data. One case also loads a tensor's values again and
// has a JavaScript parser list the same file.
TEST(SdConvert, RowConversions) {
    std::mt19937 rng(11);
    // Q4_0 packs 32 values to a block, so a row of 64 is two whole blocks.
    const int rows = 3, cols = 64, n = rows * cols;
    std::vector<float> src = lantern_test::randn(rng, n);

    // F32 -> F16 -> F32 reproduces the values to half precision.
    std::vector<ggml_fp16_t> h(n);
    std::vector<float> back(n);
    convert_tensor(src.data(), GGML_TYPE_F32, h.data(), GGML_TYPE_F16, rows, cols);
    convert_tensor(h.data(), GGML_TYPE_F16, back.data(), GGML_TYPE_F32, rows, cols);
    EXPECT_EQ(back, lantern_test::round_half(src));

    // F16 -> Q4_0 dequantizes first, then quantizes with unit importance.
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q4_0, cols) * rows), want(q.size());
    convert_tensor(h.data(), GGML_TYPE_F16, q.data(), GGML_TYPE_Q4_0, rows, cols);
    const std::vector<float> ones(cols, 1.0f);
    // The expected bytes start from back, the values after the F16 step, not from src, because
    // that is what the conversion sees. The ones are passed explicitly, since ggml quantizes by
    // another path when the importance is null, and the bytes could differ.
    ggml_quantize_chunk(GGML_TYPE_Q4_0, back.data(), want.data(), 0, rows, cols, ones.data());
    EXPECT_EQ(q, want);

    // Q4_0 -> F32 is the type's row dequantizer; same types copy.
    std::vector<float> deq(n), ref(n);
    convert_tensor(q.data(), GGML_TYPE_Q4_0, deq.data(), GGML_TYPE_F32, rows, cols);
    // All 192 values can go through in one call, because every row is made of whole blocks.
    ggml_internal_get_type_traits(GGML_TYPE_Q4_0).to_float(q.data(), ref.data(), n);
    EXPECT_EQ(deq, ref);
    std::vector<uint8_t> copy(q.size());
    convert_tensor(q.data(), GGML_TYPE_Q4_0, copy.data(), GGML_TYPE_Q4_0, rows, cols);
    EXPECT_EQ(copy, q);

    // Integer types on either side raise an error instead of stopping.
    std::vector<int32_t> ints(n);
    EXPECT_THROW(convert_tensor(ints.data(), GGML_TYPE_I32, back.data(), GGML_TYPE_F32, rows, cols), std::runtime_error);
    EXPECT_THROW(convert_tensor(src.data(), GGML_TYPE_F32, ints.data(), GGML_TYPE_I32, rows, cols), std::runtime_error);
}

class SdExport : public testing::Test {
protected:
    sd_test::scratch_dir dir;
    // Runs before every case, so each one has its own files, and a failed script stops the case
    // before its body.
    void SetUp() override { ASSERT_TRUE(sd_test::run_oracle("loader_fixtures.py", dir.path)); }

    // name -> (type, ne) of a GGUF file, through the library's reader.
    std::map<std::string, std::pair<int, std::vector<int64_t>>> read_back(const std::string & path) {
        std::map<std::string, std::pair<int, std::vector<int64_t>>> out;
        ggml_context * meta = nullptr;
        // The first field keeps gguf from loading tensor data; only descriptions of the tensors
        // are put into the context that meta receives.
        gguf_init_params params = { true, &meta };
        gguf_context * g = gguf_init_from_file(path.c_str(), params);
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The empty map
        // returned on failure then trips the callers' size checks.
        EXPECT_NE(g, nullptr);
        if (g == nullptr) {
            return out;
        }
        EXPECT_EQ(gguf_get_n_kv(g), 0);
        for (int i = 0; i < gguf_get_n_tensors(g); i++) {
            ggml_tensor * t = ggml_get_tensor(meta, gguf_get_tensor_name(g, i));
            out[t->name] = { t->type, { t->ne[0], t->ne[1], t->ne[2], t->ne[3] } };
        }
        gguf_free(g);
        // The context handed out through meta is not owned by the gguf context and has to be freed
        // separately.
        ggml_free(meta);
        return out;
    }
};

// A k-quant's 256-value blocks fill the token embedding's rows of 768 but not
// the UNet's rows of 320: those are written in F16, whole.
TEST_F(SdExport, KQuantKeepsRowsThatAreNotWholeBlocksInF16) {
    const std::string out = dir.file("out-q4_k.gguf");
    ASSERT_TRUE(convert(dir.file("model.safetensors").c_str(), dir.file("vae.safetensors").c_str(), out.c_str(),
                        SD_TYPE_Q4_K));
    const auto got = read_back(out);
    ASSERT_EQ(got.size(), 5u);
    int quantized = 0;
    for (const auto & t : got) {
        // ne[0] is the row length: 768 % 256 is 0, while 320 % 256 leaves 64.
        const bool whole = t.second.second[0] % 256 == 0;
        EXPECT_EQ(t.second.first, whole ? GGML_TYPE_Q4_K : GGML_TYPE_F16) << t.first;
        quantized += whole;
    }
    EXPECT_EQ(got.at("model.diffusion_model.time_embed.0.weight").first, GGML_TYPE_F16);
    // Without this count the loop would also pass if no tensor at all had been quantized.
    EXPECT_EQ(quantized, 1);
}

TEST_F(SdExport, Q4_0KeepsShortRowsInF16AndTheParserAgrees) {
    const std::string out = dir.file("out.gguf");
    ASSERT_TRUE(convert(dir.file("model.safetensors").c_str(), dir.file("vae.safetensors").c_str(), out.c_str(),
                        SD_TYPE_Q4_0));
    auto got = read_back(out);
    ASSERT_EQ(got.size(), 5u);
    // Blocks of 32 divide 320 into ten, so this tensor is quantized here although Q4_K leaves it
    // in F16.
    EXPECT_EQ(got["model.diffusion_model.time_embed.0.weight"].first, GGML_TYPE_Q4_0);
    EXPECT_EQ(got["model.diffusion_model.input_blocks.1.1.proj_in.weight"].first, GGML_TYPE_F16); // widened, ne[0] 1
    EXPECT_EQ(got["model.diffusion_model.input_blocks.1.1.proj_in.weight"].second,
              (std::vector<int64_t>{ 1, 1, 320, 320 }));
    EXPECT_EQ(got["model.diffusion_model.out.2.bias"].first, GGML_TYPE_F16);
    EXPECT_EQ(got["first_stage_model.decoder.conv_in.weight"].first, GGML_TYPE_F16);

    // The VAE file's data were written for the shared name.
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(out));
    lantern_test::context_holder ctx(1 << 24);
    ggml_tensor * conv_in = nullptr;
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage & t, ggml_tensor ** dst) {
            // Only this tensor gets a destination. The callback returns true for the others too,
            // so that loading goes on.
            if (t.name == "first_stage_model.decoder.conv_in.weight") {
                conv_in = *dst = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, 1, 2, 2);
            }
            return true;
        },
        nullptr));
    ASSERT_NE(conv_in, nullptr);
    // Index 3 is the last of the 1 * 1 * 2 * 2 values. A 2 there shows that the data came from the
    // VAE file, not from the model file.
    EXPECT_EQ(((float *) conv_in->data)[3], 2.0f);

    // The third-party parser reads the names, types and shapes back.
    const std::string js_dir = LANTERN_JS_DIR;
    LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(js_dir + "/node_modules/@huggingface/gguf"),
                          "the npm package @huggingface/gguf in " << js_dir);
    const std::string script = dir.file("read.js");
    {
        // The inner scope closes the stream, so the script is completely on disk before node reads
        // it.
        std::ofstream js(script);
        js << "const { gguf } = require(process.argv[2] + '/node_modules/@huggingface/gguf');\n"
              "gguf(process.argv[3], { allowLocalFile: true }).then(({ metadata, tensorInfos }) => {\n"
              "  const lines = [`version ${metadata.version} kv ${metadata.kv_count}`];\n"
              "  for (const t of tensorInfos) lines.push([t.name, t.dtype, ...t.shape.map(String)].join(' '));\n"
              "  console.log(lines.sort().join('\\n'));\n"
              "}).catch((e) => { console.error(e); process.exit(1); });\n";
    }
    // In node, argv[0] and argv[1] are the program and the script, so js_dir arrives as argv[2]
    // and the GGUF path as argv[3].
    const lantern_test::process_result node = lantern_test::run_process({ "node", script, js_dir, out });
    ASSERT_TRUE(node.ok()) << node;
    const std::string & text = node.out;
    std::string want;
    std::vector<std::string> lines;
    for (auto & pair : got) {
        std::vector<int64_t> ne = pair.second.second;
        // The reader fills shapes up to four dimensions with ones, which the parser does not
        // report. {320, 1, 1, 1} becomes 320, while {1, 1, 320, 320} stays whole because only
        // trailing ones go. One dimension is kept in any case.
        while (ne.size() > 1 && ne.back() == 1) {
            ne.pop_back();
        }
        std::string line = pair.first + " " + std::to_string(pair.second.first);
        for (int64_t v : ne) {
            line += " " + std::to_string(v);
        }
        lines.push_back(line);
    }
    lines.push_back("version 3 kv 0");
    // The script sorts its lines too, the version line among them, so the order of tensors in the
    // file does not matter.
    std::sort(lines.begin(), lines.end());
    for (auto & l : lines) {
        want += l + "\n";
    }
    EXPECT_EQ(text, want);
}

TEST_F(SdExport, KeepTypesDiffusersNamesAndBadArguments) {
    const std::string out = dir.file("keep.gguf");
    // SD_TYPE_COUNT stands for no tensor type; here it asks for each tensor to keep the type it
    // was read with.
    ASSERT_TRUE(convert(dir.file("bf16.safetensors").c_str(), "", out.c_str(), SD_TYPE_COUNT));
    auto got = read_back(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got["w"].first, GGML_TYPE_F32); // BF16 arrives as F32

    const std::string folder_out = dir.file("folder.gguf");
    // The input may be a folder in the Diffusers layout, whose tensor names are translated to the
    // single-file ones. A null VAE path means none, just as the empty string does above.
    ASSERT_TRUE(convert(dir.file("diffusers").c_str(), nullptr, folder_out.c_str(), SD_TYPE_F16));
    got = read_back(folder_out);
    EXPECT_EQ(got.count("model.diffusion_model.input_blocks.0.0.weight"), 1u);
    EXPECT_EQ(got["model.diffusion_model.input_blocks.0.0.weight"].first, GGML_TYPE_F16);

    // Unwritable output, unreadable input, null paths and integer targets
    // report false; nothing is left behind.
    EXPECT_FALSE(convert(dir.file("bf16.safetensors").c_str(), "", dir.file("no/such/dir/x.gguf").c_str(), SD_TYPE_F16));
    EXPECT_FALSE(convert(dir.file("missing.safetensors").c_str(), "", dir.file("m.gguf").c_str(), SD_TYPE_F16));
    EXPECT_FALSE(convert(dir.file("bf16.safetensors").c_str(), dir.file("missing").c_str(), dir.file("m.gguf").c_str(),
                         SD_TYPE_F16));
    EXPECT_FALSE(convert(nullptr, "", dir.file("m.gguf").c_str(), SD_TYPE_F16));
    EXPECT_FALSE(convert(dir.file("bf16.safetensors").c_str(), "", nullptr, SD_TYPE_F16));
    EXPECT_FALSE(convert(dir.file("bf16.safetensors").c_str(), "", dir.file("m.gguf").c_str(), SD_TYPE_I32));
    struct stat st;
    // The failing calls share m.gguf as their target, so one look at the end covers them: a
    // nonzero stat means the file does not exist.
    EXPECT_NE(stat(dir.file("m.gguf").c_str(), &st), 0);
}

} // namespace
