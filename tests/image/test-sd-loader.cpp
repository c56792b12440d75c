// The model loader: registration of every source kind, detection, loading
// with conversion, the map form, the memory estimate, and hostile files.

#include "model.h"
#include "sd-test-util.h"
#include "util.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace SD_NS;

namespace {

// Runs the model loader over small files, some written by a fixture script and some by the tests
// themselves. Registering a source adds records to tensor_records; the version, weight type and
// memory queries work from those records, and load_tensors later reads the data from disk into
// destinations given by a callback or by a name map. Names are converted, fused tensors split and
// duplicates merged between the two stages. The suite shares one scratch directory, so a test that
// changes or creates a file uses a name of its own. The helper tests at the end need no files.
class SdLoader : public testing::Test {
protected:
    // A pointer, so that the directory's life runs from suite setup to suite teardown and not with
    // the program's static objects.
    static sd_test::scratch_dir * dir;
    static void SetUpTestSuite() {
        dir = new sd_test::scratch_dir();
        ASSERT_TRUE(sd_test::run_oracle("loader_fixtures.py", dir->path));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string file(const std::string & name) { return dir->file(name); }

    // Loads every record into a host F32 tensor made for it.
    static std::map<std::string, std::vector<float>> load_all(ModelLoader & loader, bool * ok = nullptr) {
        // The keys are "0", "1" and so on in the order the destinations were created, not record
        // names.
        std::map<std::string, std::vector<float>> out;
        // The context ends with this function, which is why the values are copied into vectors
        // before returning.
        lantern_test::context_holder ctx(64 << 20);
        bool r = loader.load_tensors(
            [&](const TensorStorage & t, ggml_tensor ** dst) {
                *dst = ggml_new_tensor(ctx, GGML_TYPE_F32, t.n_dims > 0 ? t.n_dims : 1, t.ne);
                // A scalar record has n_dims 0, which ggml cannot create, so it was made above as
                // one dimension of ne[0] = 1.
                return *dst != nullptr;
            },
            nullptr);
        // The tensors are read back by name once the load is over.
        for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            // The size is taken before the new entry is inserted, so the first tensor gets "0".
            out[std::to_string(out.size())] = std::vector<float>((float *) t->data, (float *) t->data + ggml_nelements(t));
        }
        // Callers that expect a failure pass ok; the map is returned either way.
        if (ok) {
            *ok = r;
        }
        return out;
    }
};

sd_test::scratch_dir * SdLoader::dir = nullptr;

std::vector<std::string> names_of(const std::vector<TensorStorage> & records) {
    std::vector<std::string> names;
    for (const auto & t : records) {
        names.push_back(t.name);
    }
    return names;
}

TEST_F(SdLoader, KeyOrderScalarsAndFiveDims) {
    ModelLoader order;
    ASSERT_TRUE(order.init_from_file(file("order.safetensors")));
    EXPECT_EQ(names_of(order.tensor_records), (std::vector<std::string>{ "a", "b" }));

    ModelLoader shapes;
    // The second argument is put in front of every name from this source, so "s" is registered as
    // "p.s".
    ASSERT_TRUE(shapes.init_from_file(file("shapes.safetensors"), "p."));
    ASSERT_EQ(shapes.tensor_records.size(), 2u);
    const TensorStorage & s = shapes.tensor_records[0];
    EXPECT_EQ(s.name, "p.s");
    EXPECT_EQ(s.n_dims, 0);
    // All sizes of a scalar are 1, so it still holds one F32 of 4 bytes although n_dims is 0.
    EXPECT_EQ(s.nbytes(), 4u);
    EXPECT_EQ(s.to_string(), "p.s | f32 | 0 [1, 1, 1, 1, 1]");
    // The text shows n_dims first and then all five sizes, fastest axis first, with unused axes as
    // 1.
    EXPECT_EQ(shapes.tensor_records[1].to_string(), "p.v | f32 | 4 [1, 4, 3, 2, 1]");

    ModelLoader bad;
    EXPECT_FALSE(bad.init_from_file(file("shape5-bad.safetensors")));
    EXPECT_TRUE(bad.tensor_records.empty());
    // The path stays listed although the source was refused; only the records are absent.
    EXPECT_EQ(bad.file_paths.size(), 1u);
}

TEST_F(SdLoader, Bf16WidensOnLoad) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("bf16.safetensors")));
    const TensorStorage & t = loader.tensor_records.at(0);
    EXPECT_EQ(t.type, GGML_TYPE_F32);
    EXPECT_TRUE(t.is_bf16);
    // The record has two sizes: nbytes is for the widened floats, 4 * 4 = 16, and file_nbytes for
    // what is read from disk, 4 * 2 = 8. Offsets and reads must use the second.
    EXPECT_EQ(t.nbytes(), 16u);
    EXPECT_EQ(t.file_nbytes(), 8u);
    EXPECT_EQ(t.to_string(), "w | bf16 | 1 [4, 1, 1, 1, 1]");
    bool ok = false;
    auto data = load_all(loader, &ok);
    ASSERT_TRUE(ok);
    // These values fit the 8 significant bits of bf16, so widening gives them back exactly and no
    // tolerance is needed.
    EXPECT_EQ(data["0"], (std::vector<float>{ 1.0f, -2.5f, 3.140625f, 0.0078125f }));
    // The 16 bits become the upper half of the float: 0x3f80 turns into 0x3f800000, which is 1.0.
    EXPECT_EQ(bf16_to_f32(0x3f80), 1.0f);
}

TEST_F(SdLoader, Int64OnlyAsSkippedCounter) {
    ModelLoader skipped;
    ASSERT_TRUE(skipped.init_from_file(file("i64-skipped.safetensors")));
    // The file as a whole is accepted, with x as its single record.
    EXPECT_EQ(names_of(skipped.tensor_records), (std::vector<std::string>{ "x" }));
    ModelLoader bad;
    // Logging is turned up only around the capture, because the check reads the message from
    // stdout, and set back for the tests that follow.
    set_sd_log_level(1);
    const std::string log = sd_test::capture_stdout([&] { EXPECT_FALSE(bad.init_from_file(file("i64-bad.safetensors"))); });
    set_sd_log_level(0);
    EXPECT_NE(log.find("unsupported dtype 'I64'"), std::string::npos) << log;
}

TEST_F(SdLoader, DiffusersFolderWorkedNames) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("diffusers")));
    // One call on a folder registers three files, and the records of all of them land in the same
    // list.
    EXPECT_EQ(loader.file_paths.size(), 3u);
    std::vector<TensorStorage> processed;
    for (const auto & t : loader.tensor_records) {
        // Appends to processed, since one record can yield several; the loader's own records are
        // left as they were.
        preprocess_tensor(t, processed);
    }
    std::map<std::string, std::string> got;
    for (const auto & t : processed) {
        // Keyed by the converted name, so two records that converted to the same name would
        // collapse into one entry and show up in the size check.
        got[t.name] = t.to_string();
    }
    const char * want[] = {
        "model.diffusion_model.input_blocks.0.0.weight",
        "model.diffusion_model.time_embed.0.weight",
        "model.diffusion_model.input_blocks.4.1.proj_in.weight",
        "model.diffusion_model.input_blocks.8.0.in_layers.2.weight",
        "model.diffusion_model.middle_block.2.emb_layers.1.weight",
        "model.diffusion_model.output_blocks.2.1.conv.weight",
        "model.diffusion_model.output_blocks.5.2.conv.weight",
        "first_stage_model.decoder.up.3.block.2.nin_shortcut.weight",
        "first_stage_model.decoder.mid.attn_1.proj_out.weight",
        "first_stage_model.encoder.down.3.block.0.norm1.weight",
        "first_stage_model.encoder.down.0.downsample.conv.bias",
        "first_stage_model.post_quant_conv.weight",
        "cond_stage_model.transformer.text_model.final_layer_norm.weight",
        "cond_stage_model.transformer.text_model.encoder.layers.11.mlp.fc2.weight",
        "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
    };
    for (const char * n : want) {
        EXPECT_EQ(got.count(n), 1u) << n;
    }
    // The list above has 15 names, so together with the lookups this rules out any additional
    // name.
    EXPECT_EQ(got.size(), 15u);
    // The 2-D projection and VAE attention weights are widened to kernels.
    EXPECT_EQ(got["model.diffusion_model.input_blocks.4.1.proj_in.weight"],
              "model.diffusion_model.input_blocks.4.1.proj_in.weight | f32 | 4 [1, 1, 6, 6, 1]");
    EXPECT_EQ(got["first_stage_model.decoder.mid.attn_1.proj_out.weight"],
              "first_stage_model.decoder.mid.attn_1.proj_out.weight | f32 | 4 [1, 1, 4, 4, 1]");
    // The version is worked out from the loader's records, not from the processed copies made
    // here.
    EXPECT_EQ(loader.get_sd_version(), VERSION_1_x);
}

TEST_F(SdLoader, FusedProjectionSplitsIntoThirds) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("openclip.safetensors")));
    EXPECT_EQ(loader.get_sd_version(), VERSION_2_x);
    std::map<std::string, ggml_tensor *> tensors;
    lantern_test::context_holder ctx(1 << 20);
    const std::string base = "cond_stage_model.transformer.text_model.encoder.layers.7.self_attn.";
    for (const char * p : { "q", "k", "v" }) {
        // The map names the three separate projections, while the file holds one fused tensor; the
        // load has to split it to fill them.
        tensors[base + p + "_proj.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1024);
        tensors[base + p + "_proj.weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    }
    const TensorStorage * fused = nullptr;
    for (const auto & t : loader.tensor_records) {
        if (ends_with(t.name, "attn.in_proj_bias")) {
            // Points into tensor_records, so no further source may be registered while it is in
            // use.
            fused = &t;
        }
    }
    ASSERT_NE(fused, nullptr);
    std::vector<TensorStorage> processed;
    preprocess_tensor(*fused, processed);
    ASSERT_EQ(processed.size(), 3u);
    // The parts are described by offsets into the same file data, so no copy is needed to split.
    // Each bias part has 1024 floats, 4096 bytes, which puts the parts at 0, 4096 and 8192 from
    // the start.
    const size_t base_offset = fused->offset;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(processed[i].offset - base_offset, (size_t) i * 4096);
        EXPECT_EQ(processed[i].ne[0], 1024);
    }
    // The token embedding is not in the map: reported and skipped.
    ASSERT_TRUE(loader.load_tensors(tensors, nullptr));
    const char * parts[] = { "q", "k", "v" };
    for (int i = 0; i < 3; i++) {
        const float * b = (const float *) tensors[base + parts[i] + "_proj.bias"]->data;
        // The fixture's values count upwards through the fused tensor, so the first value shows
        // where a part was cut: the third bias runs from 2048 to 3071.
        EXPECT_EQ(b[0], 1024.0f * i);
        EXPECT_EQ(b[1023], 1024.0f * i + 1023);
        const float * w = (const float *) tensors[base + parts[i] + "_proj.weight"]->data;
        // Each weight part has 4 * 4 = 16 values, so the parts begin with 0, 16 and 32.
        EXPECT_EQ(w[0], 16.0f * i);
    }
}

TEST_F(SdLoader, LaterVaeFileOverridesAndConverts) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("model.safetensors")));
    // Registered second on purpose: when two records end up with the same name, the later source
    // wins.
    ASSERT_TRUE(loader.init_from_file(file("vae.safetensors"), "vae."));
    EXPECT_EQ(loader.get_sd_version(), VERSION_1_x);
    EXPECT_EQ(loader.get_sd_wtype(), GGML_TYPE_F16);
    int offered = 0;
    lantern_test::context_holder ctx(16 << 20);
    ggml_tensor * conv_in = nullptr;
    ggml_tensor * time_embed = nullptr;
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage & t, ggml_tensor ** dst) {
            // The callback sees converted names, so the record registered under "vae." arrives
            // here as "first_stage_model.". The counter shows that both sources together offer
            // this name once.
            if (t.name == "first_stage_model.decoder.conv_in.weight") {
                offered++;
                conv_in = *dst = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, 2, 2);
            }
            if (t.name == "model.diffusion_model.time_embed.0.weight") {
                // A row of 320 fills ten Q8_0 blocks of 32, so the record can be quantized while
                // loading.
                time_embed = *dst = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 320, 4);
            }
            // Returning true without setting *dst passes over the record, and the load still
            // counts as a success.
            return true;
        },
        nullptr));
    EXPECT_EQ(offered, 1);
    ASSERT_NE(conv_in, nullptr);
    EXPECT_EQ(ggml_fp16_to_fp32(((ggml_fp16_t *) conv_in->data)[0]), 2.0f); // the VAE file's value
    ASSERT_NE(time_embed, nullptr);
    std::vector<float> back(320 * 4);
    // Quantized data has to be decoded before it can be compared. The first and last of the 1280
    // values are checked, with a tolerance because Q8_0 is lossy.
    ggml_internal_get_type_traits(GGML_TYPE_Q8_0).to_float(time_embed->data, back.data(), 320 * 4);
    EXPECT_NEAR(back[0], 0.5f, 1e-3);
    EXPECT_NEAR(back[1279], 0.5f, 1e-3);
}

TEST_F(SdLoader, MapFormShapeErrorsMissingNamesAndIgnores) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("model.safetensors")));
    lantern_test::context_holder ctx(16 << 20);
    std::map<std::string, ggml_tensor *> tensors;
    tensors["model.diffusion_model.out.2.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // This name is not among the records listed in the memory estimate test, yet the load
    // succeeds. Compare the ".never" entry below, whose absence makes the load fail.
    tensors["alphas_cumprod"]                   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1000);
    // The entries are beginnings of names, not whole names. Between them they cover the other
    // records of the file, so no "unknown tensor" line may appear.
    std::set<std::string> ignore = { "first_stage_model.", "model.diffusion_model.input_blocks",
                                     "model.diffusion_model.time_embed", "cond_stage_model" };
    set_sd_log_level(1);
    std::string log = sd_test::capture_stdout([&] { EXPECT_TRUE(loader.load_tensors(tensors, nullptr, ignore)); });
    EXPECT_EQ(log.find("unknown tensor"), std::string::npos) << log;
    EXPECT_FLOAT_EQ(((float *) tensors["model.diffusion_model.out.2.bias"]->data)[0], 0.125f);

    // The check runs in the other direction here: a map entry for which the file has no record is
    // an error, as its tensor would stay unfilled.
    tensors["model.diffusion_model.never"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    log = sd_test::capture_stdout([&] { EXPECT_FALSE(loader.load_tensors(tensors, nullptr, ignore)); });
    EXPECT_NE(log.find("tensor 'model.diffusion_model.never' not in model file"), std::string::npos) << log;
    // Removed so that the next failure can come only from the wrong shape.
    tensors.erase("model.diffusion_model.never");

    // Replaces the entry with 8 elements, where the file has 4. The message must give both shapes,
    // so that a user can see which side is off.
    tensors["model.diffusion_model.out.2.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    log = sd_test::capture_stdout([&] { EXPECT_FALSE(loader.load_tensors(tensors, nullptr, ignore)); });
    EXPECT_NE(log.find("tensor 'model.diffusion_model.out.2.bias' has wrong shape in model file: got [4, 1, 1, 1], "
                       "expected [8, 1, 1, 1]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("load tensors from file failed"), std::string::npos);

    // Without the ignore list the other names are reported, not fatal.
    tensors["model.diffusion_model.out.2.bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    log = sd_test::capture_stdout([&] { EXPECT_TRUE(loader.load_tensors(tensors, nullptr)); });
    EXPECT_NE(log.find("unknown tensor 'first_stage_model.decoder.conv_in.weight | f32 | 4 [1, 1, 2, 2, 1]' in model file"),
              std::string::npos)
        << log;
    set_sd_log_level(0);
}

TEST_F(SdLoader, MemoryEstimateFallsBackToF16ForShortRows) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("model.safetensors")));
    // Records after conversion: conv_in [1,1,2,2] f32, time_embed [320,4] f16,
    // proj_in widened [1,1,320,320] f16, out.2.bias [4] f32, token embedding
    // [768, 3] f32.
    const size_t q4_row = 320 / 32 * 18;
    // Each record costs its data plus 128 bytes. The widened kernels have rows of one value and
    // the bias has a row of 4, so those are counted as F16 at two bytes a value. Only time_embed,
    // 4 * 180 = 720, and the token embedding, 3 * 24 * 18 = 1296, are counted as Q4_0. The sum is
    // 207472.
    const size_t want_q4 = (4 * 2 + 128) + (4 * q4_row + 128) + (320 * 320 * 2 + 128) + (4 * 2 + 128) +
                           (3 * (768 / 32) * 18 + 128);
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q4_0), want_q4);
    // 256-value blocks fill only the token embedding's rows of 768
    const size_t want_q4_k = (4 * 2 + 128) + (320 * 4 * 2 + 128) + (320 * 320 * 2 + 128) + (4 * 2 + 128) +
                             (3 * (768 / 256) * 144 + 128);
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q4_K), want_q4_k);
    // Without a type the records are counted in their own types: four F32 values take 16 bytes
    // here instead of the 8 above.
    const size_t want_keep = (16 + 128) + (320 * 4 * 2 + 128) + (320 * 320 * 2 + 128) + (16 + 128) +
                             (768 * 3 * 4 + 128);
    EXPECT_EQ(loader.get_params_mem_size(nullptr), want_keep);
    ModelLoader empty;
    // With no records the size is zero, and the version and type queries return their COUNT
    // values, which callers must treat as "not found".
    EXPECT_EQ(empty.get_params_mem_size(nullptr), 0u);
    EXPECT_EQ(empty.get_sd_version(), VERSION_COUNT);
    EXPECT_EQ(empty.get_sd_wtype(), GGML_TYPE_COUNT);
}

TEST_F(SdLoader, DuplicatesKeepFirstPositionAndLastFields) {
    std::vector<TensorStorage> v(4);
    const char * names[] = { "A", "B", "A", "C" };
    for (int i = 0; i < 4; i++) {
        v[i].name   = names[i];
        // The offset doubles as a mark of which entry the fields came from.
        v[i].offset = (size_t) i;
    }
    remove_duplicates(v);
    ASSERT_EQ(names_of(v), (std::vector<std::string>{ "A", "B", "C" }));
    // The second "A", entry 2, overwrites the fields of the first, but the result stays at index 0
    // and ahead of "B". This is what lets a later file replace a tensor without changing the
    // order.
    EXPECT_EQ(v[0].offset, 2u);
}

TEST_F(SdLoader, ShortReadFailsTheLoad) {
    // A copy is cut instead of model.safetensors itself, which other tests in the suite still
    // read.
    const std::string path = file("truncated.safetensors");
    {
        std::ifstream src(file("model.safetensors"), std::ios::binary);
        std::ofstream dst(path, std::ios::binary);
        // The inner scope closes both streams, so the whole copy is on disk before it is
        // registered.
        dst << src.rdbuf();
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    struct stat st;
    stat(path.c_str(), &st);
    // The cut comes after registration. Made earlier, it would trip the range checks on the
    // header, and the short read during loading would not be reached.
    ASSERT_EQ(truncate(path.c_str(), st.st_size - 100), 0);
    // Starts as true, so a false afterwards must come from the load.
    bool ok = true;
    load_all(loader, &ok);
    EXPECT_FALSE(ok);
}

TEST_F(SdLoader, DestinationMustFitTheRecord) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("order.safetensors")));
    lantern_test::context_holder ctx(1 << 20);
    // Has room for 16 tensor headers and no data, so tensors made in it have a null data pointer.
    lantern_test::context_holder meta(16 * ggml_tensor_overhead(), true);
    const struct {
        const char * what;
        std::function<ggml_tensor *()> make;
    } cases[] = {
        { "too small, same type", [&] { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1); } },
        { "element count differs", [&] { return ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 9); } },
        { "rows not whole blocks", [&] { return ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 32); } },
        { "no memory", [&] { return ggml_new_tensor_1d(meta, GGML_TYPE_F32, 3); } },
    };
    for (const auto & c : cases) {
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage &, ggml_tensor ** dst) {
                *dst = c.make();
                // The callback reports success in every case, so the refusal has to come from the
                // loader's own check of the destination.
                return true;
            },
            nullptr))
            << c.what;
    }
}

// Integer GGUF data cannot be converted to floats: the load fails, the
// process goes on.
TEST_F(SdLoader, GgufRecordsAndConversionErrors) {
    const std::string path = file("ints.gguf");
    {
        lantern_test::context_holder ctx(1 << 20);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 2);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
        // Names are set before gguf_add_tensor, which takes the name from the tensor. The data is
        // read when the file is written, so ctx has to live until then.
        ggml_set_name(a, "ints");
        ggml_set_name(b, "halves");
        memset(a->data, 0, ggml_nbytes(a));
        for (int i = 0; i < 8; i++) {
            ((ggml_fp16_t *) b->data)[i] = ggml_fp32_to_fp16((float) i);
        }
        gguf_context * g = gguf_init_empty();
        gguf_add_tensor(g, a);
        gguf_add_tensor(g, b);
        // The false asks for the tensor data as well as the metadata.
        ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
        gguf_free(g);
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, "g."));
    ASSERT_EQ(loader.tensor_records.size(), 2u);
    // An I32 record is accepted at registration; the trouble begins only when the load asks for
    // floats.
    EXPECT_EQ(loader.tensor_records[0].to_string(), "g.ints | i32 | 2 [4, 2, 1, 1, 1]");
    EXPECT_EQ(loader.tensor_records[1].to_string(), "g.halves | f16 | 1 [8, 1, 1, 1, 1]");
    set_sd_log_level(1);
    bool ok = true;
    // load_all creates F32 destinations, and that is what forces the conversion of the integer
    // record.
    const std::string log = sd_test::capture_stdout([&] { load_all(loader, &ok); });
    set_sd_log_level(0);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("type i32 unsupported for integer quantization: no dequantization available"),
              std::string::npos)
        << log;
}

// Hand-made safetensors files that must be refused with a clear result.
TEST_F(SdLoader, HostileSafetensorsAreRefused) {
    // Builds the layout by hand: an 8-byte header length, the JSON header and filler data. A
    // nonzero declared replaces the true length, so make("{}", 0, 1000) is a 10-byte file that
    // claims a header of 1000.
    auto make = [](const std::string & header, size_t data_bytes, uint64_t declared = 0) {
        std::string bytes(8, '\0');
        const uint64_t n = declared ? declared : header.size();
        memcpy(&bytes[0], &n, 8);
        return bytes + header + std::string(data_bytes, '\x11');
    };
    // Most cases break one rule in an otherwise plausible file. In "size product overflows" both
    // sizes are 2^32, whose product 2^64 wraps to 0 in 64 bits. In "bf16 size disagrees" two
    // values need 4 bytes on disk, while 8 would be their widened size. In "overlapping ranges"
    // the members claim bytes 0 to 8 and 4 to 12.
    const struct {
        const char * what;
        std::string  bytes;
    } cases[] = {
        { "header length beyond the file", make("{}", 0, 1000) },
        { "header length above the cap", make("{}", 0, SAFETENSORS_MAX_HEADER + 1) },
        { "not json", make("{\"a\":", 4) },
        { "not an object", make("[1, 2, 3]", 4) },
        { "info not an object", make("{\"a\": 3}", 4) },
        { "dtype missing", make("{\"a\":{\"shape\":[1],\"data_offsets\":[0,4]}}", 4) },
        { "dtype a number", make("{\"a\":{\"dtype\":1,\"shape\":[1],\"data_offsets\":[0,4]}}", 4) },
        { "shape not an array", make("{\"a\":{\"dtype\":\"F32\",\"shape\":1,\"data_offsets\":[0,4]}}", 4) },
        { "shape of texts", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[\"1\"],\"data_offsets\":[0,4]}}", 4) },
        { "negative size", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[-1],\"data_offsets\":[0,4]}}", 4) },
        { "zero size", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[0,0]}}", 4) },
        { "fractional size", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1.5],\"data_offsets\":[0,4]}}", 4) },
        { "six dimensions", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1,1,1,1,1,1],\"data_offsets\":[0,4]}}", 4) },
        { "size product overflows",
          make("{\"a\":{\"dtype\":\"F32\",\"shape\":[4294967296,4294967296],\"data_offsets\":[0,4]}}", 4) },
        { "rows beyond 32 bits", make("{\"a\":{\"dtype\":\"F16\",\"shape\":[4294967296,1],\"data_offsets\":[0,4]}}", 4) },
        { "offsets missing one", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0]}}", 4) },
        { "offsets reversed", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[4,0]}}", 4) },
        { "offsets negative", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[-4,0]}}", 4) },
        { "range past the end", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]}}", 4) },
        { "offset overflows",
          make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[18446744073709551612,18446744073709551615]}}",
               4) },
        { "size disagrees", make("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,4]}}", 8) },
        { "bf16 size disagrees", make("{\"a\":{\"dtype\":\"BF16\",\"shape\":[2],\"data_offsets\":[0,8]}}", 8) },
        { "overlapping ranges",
          make("{\"a\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[0,8]},"
               "\"b\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[4,12]}}",
               12) },
        { "unsupported dtype", make("{\"a\":{\"dtype\":\"F64\",\"shape\":[1],\"data_offsets\":[0,8]}}", 8) },
        { "unsupported dtype after a good member",
          make("{\"a\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]},"
               "\"b\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[4,5]}}",
               5) },
    };
    for (const auto & c : cases) {
        // The same file is overwritten for each case, and the braces on the next line close the
        // stream so that the bytes are on disk before the loader opens it.
        const std::string path = file("hostile.safetensors");
        { std::ofstream(path, std::ios::binary) << c.bytes; }
        ModelLoader loader;
        // The safetensors reader is called directly first, so the refusal is its own and not that
        // of the format test in init_from_file, which is tried afterwards.
        EXPECT_FALSE(loader.init_from_safetensors_file(path, "m.")) << c.what;
        // A failed source leaves no records behind.
        EXPECT_TRUE(loader.tensor_records.empty()) << c.what;
        EXPECT_FALSE(loader.init_from_file(path)) << c.what;
    }
    // An empty object is no safetensors file for the format test, but reads
    // as a source without tensors.
    const std::string path = file("empty.safetensors");
    { std::ofstream(path, std::ios::binary) << make("{}", 1); }
    EXPECT_FALSE(is_safetensors_file(path));
    ModelLoader loader;
    // Success with no records is a valid outcome, so callers cannot take an empty list as a sign
    // of failure.
    EXPECT_TRUE(loader.init_from_safetensors_file(path, ""));
    EXPECT_TRUE(loader.tensor_records.empty());
    EXPECT_FALSE(is_gguf_file(file("missing")));
    EXPECT_FALSE(loader.init_from_file(file("missing")));
}

TEST_F(SdLoader, FailedVaeRegistrationIsRolledBack) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(file("model.safetensors")));
    const size_t before = loader.tensor_records.size();
    EXPECT_FALSE(loader.init_from_file(file("i64-bad.safetensors"), "vae."));
    // Any records the failed source had added are taken out again and the earlier ones stay, so
    // the loader can still be used with its first file.
    EXPECT_EQ(loader.tensor_records.size(), before);
    // As with a single refused file, the path remains in the list.
    EXPECT_EQ(loader.file_paths.size(), 2u);
}

// A registration that fails says why in a user's words: no such file, not a
// model file, or a source of a known kind that its reader refuses.
TEST_F(SdLoader, FailedRegistrationSaysWhy) {
    { std::ofstream(file("notes.txt")) << "not a model\n"; }
    { std::ofstream(file("cut.gguf"), std::ios::binary) << "GGUF\x03"; }
    // An existing empty directory is enough to be taken for a diffusers folder; the reason then
    // speaks of its model files.
    ASSERT_EQ(mkdir(file("empty-folder").c_str(), 0755), 0);
    const struct {
        std::string path, why;
    } cases[] = {
        { file("none.safetensors"), "No such file or directory" },
        { file("notes.txt"), "it is not a model file (neither safetensors, GGUF nor a diffusers folder)" },
        { file("i64-bad.safetensors"), "it is a safetensors file that cannot be read" },
        { file("cut.gguf"), "it is a GGUF file that cannot be read" },
        { file("empty-folder"), "it is a diffusers folder whose model files cannot be read" },
    };
    for (const auto & c : cases) {
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(c.path)) << c.path;
        // The whole text is compared, so a change of wording in the loader has to be made here
        // too.
        EXPECT_EQ(loader.failure, c.why) << c.path;
    }
}

TEST(SdLoaderHelpers, ByteReadersAndTypes) {
    // The fourth byte has its top bit set, so the 32-bit read comes out negative; that shows the
    // sign is kept. All readers take the lowest byte first.
    const uint8_t b[8] = { 0x01, 0x02, 0x03, 0x84, 0x05, 0x06, 0x07, 0x08 };
    EXPECT_EQ(read_u64(b), 0x0807060584030201ull);
    EXPECT_EQ(read_int(b), (int32_t) 0x84030201u);
    EXPECT_EQ(read_short(b), 0x0201);
    EXPECT_EQ(str_to_ggml_type("F16"), GGML_TYPE_F16);
    // BF16 maps to the type it has after widening; the record's is_bf16 flag is what keeps the
    // difference.
    EXPECT_EQ(str_to_ggml_type("BF16"), GGML_TYPE_F32);
    EXPECT_EQ(str_to_ggml_type("F32"), GGML_TYPE_F32);
    // COUNT stands for a dtype without a matching type, so it must be checked before it is used as
    // one.
    EXPECT_EQ(str_to_ggml_type("I64"), GGML_TYPE_COUNT);
    // Widened in place: the floats take the bytes of the halves.
    std::vector<float> buf(4);
    const uint16_t halves[4] = { 0x3f80, 0xc000, 0x4049, 0x0000 };
    memcpy(buf.data(), halves, sizeof(halves));
    // The halves fill bytes 0 to 7 of a 16-byte buffer. Going forwards, writing float 0 to bytes 0
    // to 3 would destroy half 1 in bytes 2 and 3 before it was read, so the order of conversion
    // matters.
    bf16_to_f32_vec((const uint16_t *) (void *) buf.data(), buf.data(), 4);
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[1], -2.0f);
    EXPECT_EQ(buf[3], 0.0f);
    EXPECT_STREQ(model_version_to_str[VERSION_XL], "XL");
}

TEST(SdLoaderHelpers, VersionDetectionOrderAndWidths) {
    // Fills tensor_records directly, so detection can be tested on names and widths without any
    // file.
    auto version_of = [](std::vector<std::pair<std::string, int64_t>> records) {
        ModelLoader loader;
        for (auto & r : records) {
            TensorStorage t;
            t.name   = r.first;
            t.ne[0]  = r.second;
            t.n_dims = 2;
            loader.tensor_records.push_back(t);
        }
        return loader.get_sd_version();
    };
    // Both lists hold the same two names, and the one that comes first decides: XL here, SVD when
    // they are swapped. The order of records is therefore part of the result.
    EXPECT_EQ(version_of({ { "cond_stage_model.1.x", 1 }, { "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor", 1 } }),
              VERSION_XL);
    EXPECT_EQ(version_of({ { "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor", 1 }, { "cond_stage_model.1.x", 1 } }),
              VERSION_SVD);
    // A token embedding of width 1280 settles no version by itself.
    EXPECT_EQ(version_of({ { "cond_stage_model.model.token_embedding.weight", 1280 } }), VERSION_COUNT);
    // Token embeddings behave differently from the marker names above: the width of 768 comes
    // first, yet the later 1024 decides.
    EXPECT_EQ(version_of({ { "text_model.embeddings.token_embedding.weight", 768 },
                           { "te.text_model.embeddings.token_embedding.weight", 1024 } }),
              VERSION_2_x);
    ModelLoader biases;
    TensorStorage t;
    t.name = "model.diffusion_model.time_embed.0.bias";
    biases.tensor_records.push_back(t);
    // A bias alone says nothing about the weight type, so the answer is COUNT even though the
    // record belongs to the diffusion model.
    EXPECT_EQ(biases.get_sd_wtype(), GGML_TYPE_COUNT);
}

} // namespace
