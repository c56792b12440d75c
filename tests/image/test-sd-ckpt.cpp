// The checkpoint reader against torch.save: the records of F32, F16, mixed,
// 0-D to 4-D and view checkpoints, their data through the loader's archive
// branch, the streams it refuses (the fuzz target's known-bad files among
// them: what only an unpickler would run, files without a tensor), and the
// sd-ckpt tool writing a GGUF file, or nothing for a file it refuses.

#include "model.h"
#include "sd-test-util.h"
#include "util.h"
#include "zip.h"

#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

using namespace SD_NS;

namespace {

using nlohmann::json;

struct fixture {
    std::string                                   path;
    json                                          expect;
    std::map<std::string, sd_test::fixture_tensor> values;
};

// Every fixture, written once per test program by one torch run.
const sd_test::scratch_dir & fixture_dir() {
    static sd_test::scratch_dir dir;
    static const bool made =
        sd_test::run_oracle("ckpt_fixture.py", dir.path,
                            { "float", "half", "mixed", "views", "transposed", "bf16", "proto4" });
    (void) made;
    return dir;
}

fixture make(const std::string & kind) {
    fixture f;
    f.path = fixture_dir().file("archive-" + kind + ".ckpt");
    std::ifstream j(f.path + ".json");
    f.expect = json::parse(j);
    f.values = sd_test::read_fixture(f.path + ".ref");
    return f;
}

// Loads every record into a host F32 tensor of its shape.
std::map<std::string, std::vector<float>> load_all(ModelLoader & loader) {
    std::map<std::string, std::vector<float>> out;
    ggml_init_params params = { 16 << 20, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    std::map<std::string, ggml_tensor *> made;
    EXPECT_TRUE(loader.load_tensors(
        [&](const TensorStorage & t, ggml_tensor ** dst) {
            *dst = ggml_new_tensor(ctx, GGML_TYPE_F32, t.n_dims > 0 ? t.n_dims : 1, t.ne);
            made[t.name] = *dst;
            return *dst != nullptr;
        },
        nullptr));
    for (auto & m : made) {
        const float * p = (const float *) m.second->data;
        out[m.first].assign(p, p + ggml_nelements(m.second));
    }
    ggml_free(ctx);
    return out;
}

void check_records(const ModelLoader & loader, const fixture & f) {
    const json & want = f.expect["records"];
    ASSERT_EQ(loader.tensor_records.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const TensorStorage & t = loader.tensor_records[i];
        const json &          w = want[i];
        SCOPED_TRACE(w["name"].get<std::string>());
        EXPECT_EQ(t.name, w["name"].get<std::string>());
        EXPECT_EQ(t.type, w["type"] == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_FALSE(t.is_bf16);
        const std::vector<int64_t> shape = w["shape"];
        EXPECT_EQ(t.n_dims, (int) shape.size());
        for (size_t d = 0; d < SD_MAX_DIMS; d++) {
            EXPECT_EQ(t.ne[d], d < shape.size() ? shape[shape.size() - 1 - d] : 1) << d;
        }
        EXPECT_EQ(t.index_in_zip, w["entry"].get<int>());
        EXPECT_EQ(t.offset, w["offset"].get<size_t>());
        EXPECT_EQ(t.file_index, 0u);
    }
}

TEST(SdCkpt, TorchCheckpointsGiveTheirRecordsAndData) {
    for (const char * kind : { "float", "half", "mixed", "views" }) {
        SCOPED_TRACE(kind);
        const fixture f = make(kind);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_ckpt_file(f.path));
        check_records(loader, f);
        const auto got = load_all(loader);
        ASSERT_EQ(got.size(), f.values.size());
        for (const auto & v : f.values) {
            ASSERT_EQ(got.count(v.first), 1u) << v.first;
            EXPECT_EQ(got.at(v.first), v.second.data) << v.first;
        }
    }
    // The single UNet tensor: 11,520 elements, all of its storage entry.
    const fixture f = make("float");
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_ckpt_file(f.path));
    ASSERT_EQ(loader.tensor_records.size(), 1u);
    EXPECT_EQ(loader.tensor_records[0].nbytes(), 46080u);
    EXPECT_EQ(loader.tensor_records[0].offset, 0u);
}

// Mixed storages come through the memo after their first use; a second
// scan does not inherit the first one's state.
TEST(SdCkpt, ScansAreIndependentAndPrefixed) {
    const fixture half  = make("half");
    const fixture mixed = make("mixed");
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_ckpt_file(half.path, "h."));
    ASSERT_TRUE(loader.init_from_ckpt_file(mixed.path, "m."));
    ASSERT_EQ(loader.tensor_records.size(), 1 + mixed.expect["records"].size());
    EXPECT_EQ(loader.tensor_records[0].name, "h.model.diffusion_model.input_blocks.0.0.weight");
    EXPECT_EQ(loader.tensor_records[1].name, "m.a.weight");
    EXPECT_EQ(loader.tensor_records[1].type, GGML_TYPE_F32);
    EXPECT_EQ(loader.tensor_records[1].file_index, 1u);
    const auto got = load_all(loader);
    EXPECT_EQ(got.at("m.i.half"), mixed.values.at("i.half").data);
    EXPECT_EQ(got.at("h.model.diffusion_model.input_blocks.0.0.weight"),
              half.values.at("model.diffusion_model.input_blocks.0.0.weight").data);
}

TEST(SdCkpt, RefusedAndSkippedTensors) {
    sd_test::scratch_dir dir;
    set_sd_log_level(1);
    for (const char * kind : { "transposed", "proto4" }) {
        const fixture f = make(kind);
        ModelLoader loader;
        std::string log;
        bool ok = true;
        log = sd_test::capture_stdout([&] { ok = loader.init_from_ckpt_file(f.path); });
        EXPECT_FALSE(ok) << kind;
        EXPECT_TRUE(loader.tensor_records.empty()) << kind;
        if (std::string(kind) == "proto4") {
            EXPECT_NE(log.find("Unsupported protocol"), std::string::npos);
        } else {
            EXPECT_NE(log.find("tensor 't.weight' is not contiguous"), std::string::npos);
        }
    }
    // BF16 storages are not read: the tensor is left out with a message.
    const fixture bf16 = make("bf16");
    ModelLoader loader;
    std::string log = sd_test::capture_stdout([&] { EXPECT_TRUE(loader.init_from_ckpt_file(bf16.path)); });
    check_records(loader, bf16);
    EXPECT_NE(log.find("skipping tensor 'b.weight' (BFloat16Storage"), std::string::npos);
    set_sd_log_level(0);

    // The dispatch of init_from_file does not take checkpoints.
    ModelLoader plain;
    EXPECT_FALSE(plain.init_from_file(bf16.path));
    EXPECT_TRUE(is_zip_file(bf16.path));
    EXPECT_FALSE(is_zip_file(bf16.path + ".ref"));
    EXPECT_FALSE(plain.init_from_ckpt_file(dir.file("missing.ckpt")));
}

// Damaged pickle streams end the scan with a refusal, never outside the
// data: every prefix of a real stream, and single-byte changes to it.
TEST(SdCkpt, DamagedStreamsAreRefused) {
    const fixture f = make("mixed");
    zip_t * zip = zip_open(f.path.c_str(), 0, 'r');
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_entry_open(zip, "archive-mixed/data.pkl"), 0);
    void * buf = nullptr;
    size_t size = 0;
    ASSERT_GT(zip_entry_read(zip, &buf, &size), 0);
    const std::vector<uint8_t> pkl((uint8_t *) buf, (uint8_t *) buf + size);
    free(buf);
    {
        ModelLoader loader;
        EXPECT_TRUE(loader.parse_data_pkl(pkl.data(), pkl.size(), zip, "archive-mixed/", 0, ""));
        EXPECT_EQ(loader.tensor_records.size(), f.expect["records"].size());
    }
    for (size_t n = 2; n < pkl.size(); n++) {
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_data_pkl(pkl.data(), n, zip, "archive-mixed/", 0, "")) << n;
    }
    // Unread opcodes (INST, OBJ, STACK_GLOBAL, EXT1), a protocol other than
    // 2, and no protocol marker at all.
    for (int op : { (int) 'i', (int) 'o', 0x93, 0x82 }) {
        std::vector<uint8_t> bad = pkl;
        bad[2] = (uint8_t) op;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_data_pkl(bad.data(), bad.size(), zip, "archive-mixed/", 0, "")) << op;
    }
    std::vector<uint8_t> proto3 = pkl;
    proto3[1] = 3;
    ModelLoader loader;
    EXPECT_FALSE(loader.parse_data_pkl(proto3.data(), proto3.size(), zip, "archive-mixed/", 0, ""));
    const uint8_t plain_text[] = "not a pickle";
    EXPECT_TRUE(loader.parse_data_pkl(plain_text, sizeof(plain_text), zip, "archive-mixed/", 0, ""));
    // Storages looked up in another folder are missing.
    EXPECT_FALSE(loader.parse_data_pkl(pkl.data(), pkl.size(), zip, "elsewhere/", 0, ""));
    EXPECT_TRUE(loader.tensor_records.empty());
    zip_close(zip);
    EXPECT_EQ(find_char((const uint8_t *) "ab\ncd", 5, '\n'), 2);
    EXPECT_EQ(find_char((const uint8_t *) "ab\ncd", 2, '\n'), -1);
}

std::vector<std::string> corpus_files(const std::string & prefix) {
    std::vector<std::string> found;
    DIR * d = opendir(SD_CKPT_CORPUS);
    EXPECT_NE(d, nullptr);
    for (dirent * e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        if (std::string(e->d_name).rfind(prefix, 0) == 0) {
            found.push_back(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A seed of the fuzz target as a checkpoint: a whole archive as it is, a
// stream as the data.pkl of an archive of the target's storages.
std::string seed_checkpoint(const sd_test::scratch_dir & dir, const std::string & name) {
    const std::string path = std::string(SD_CKPT_CORPUS) + "/" + name;
    if (!ends_with(name, ".pkl")) {
        return path;
    }
    std::ifstream f(path, std::ios::binary);
    const std::string stream((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string out = dir.file(name + ".ckpt");
    zip_t * zip = zip_open(out.c_str(), 0, 'w');
    EXPECT_NE(zip, nullptr);
    const std::vector<uint8_t> storage(4096, 0x3c);
    const size_t sizes[] = { 0, 24, 64, 4096 };
    for (int i = 0; i < 4; i++) {
        zip_entry_open(zip, ("archive/data/" + std::to_string(i)).c_str());
        zip_entry_write(zip, storage.data(), sizes[i]);
        zip_entry_close(zip);
    }
    zip_entry_open(zip, "archive/data.pkl");
    zip_entry_write(zip, stream.data(), stream.size());
    zip_entry_close(zip);
    zip_close(zip);
    return out;
}

// Every known-bad seed is refused and leaves no record; the good seeds give
// their tensors. The files only an unpickler would act on are refused for
// the global they name, whatever else they hold, and files that describe
// no tensor for that.
TEST(SdCkpt, KnownBadSeedsAreRefused) {
    sd_test::scratch_dir dir;
    set_sd_log_level(1);
    const std::map<std::string, std::string> reasons = {
        { "bad-global-system-in-dict.pkl", "the global posix.system is not one a tensor file names" },
        { "bad-global-system-alone.pkl", "the global posix.system is not one a tensor file names" },
        { "bad-rebuild-swapped.pkl", "the global posix.system is not one a tensor file names" },
        { "bad-rebuild-not-a-rebuild.pkl", "a persistent id that is not a storage" },
        { "bad-checkpoint-system.ckpt", "the global posix.system is not one a tensor file names" },
        { "bad-checkpoint-system-alone.ckpt", "the global posix.system is not one a tensor file names" },
        { "bad-checkpoint-empty-pickle.ckpt", "holds no tensor" },
        { "bad-no-tensors.pkl", "holds no tensor" },
    };
    const std::vector<std::string> bad = corpus_files("bad-");
    EXPECT_EQ(bad.size(), 31u);
    size_t explained = 0;
    for (const std::string & name : bad) {
        ModelLoader loader;
        bool ok = true;
        const std::string path = seed_checkpoint(dir, name);
        const std::string log = sd_test::capture_stdout([&] { ok = loader.init_from_ckpt_file(path); });
        EXPECT_FALSE(ok) << name;
        EXPECT_TRUE(loader.tensor_records.empty()) << name;
        auto reason = reasons.find(name);
        if (reason != reasons.end()) {
            EXPECT_NE(log.find(reason->second), std::string::npos) << name << log;
            explained++;
        }
    }
    EXPECT_EQ(explained, reasons.size());
    for (const std::string & name : corpus_files("ok-")) {
        ModelLoader loader;
        const std::string path = seed_checkpoint(dir, name);
        sd_test::capture_stdout([&] { EXPECT_TRUE(loader.init_from_ckpt_file(path)) << name; });
        EXPECT_FALSE(loader.tensor_records.empty()) << name;
    }
    set_sd_log_level(0);
}

// A checkpoint whose storage entry is shorter than its tensors is refused
// at registration; loading never reads past an entry.
TEST(SdCkpt, StorageEntriesMustHoldTheirTensors) {
    sd_test::scratch_dir dir;
    const fixture f = make("float");
    // Rewrite the archive with the storage cut short.
    zip_t * in  = zip_open(f.path.c_str(), 0, 'r');
    const std::string cut = dir.file("cut.ckpt");
    zip_t * out = zip_open(cut.c_str(), 0, 'w');
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    for (int64_t i = 0; i < zip_entries_total(in); i++) {
        ASSERT_EQ(zip_entry_openbyindex(in, (size_t) i), 0);
        std::string name = zip_entry_name(in);
        void * buf = nullptr;
        size_t size = 0;
        zip_entry_read(in, &buf, &size);
        if (name.find("/data/0") != std::string::npos) {
            size = 40000;
        }
        name.replace(0, name.find('/'), "cut");
        ASSERT_EQ(zip_entry_open(out, name.c_str()), 0);
        zip_entry_write(out, buf, size);
        zip_entry_close(out);
        free(buf);
        zip_entry_close(in);
    }
    zip_close(in);
    zip_close(out);
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_ckpt_file(cut));
    EXPECT_TRUE(loader.tensor_records.empty());

    // A record whose offset and size reach past its entry fails the load.
    ModelLoader good;
    ASSERT_TRUE(good.init_from_ckpt_file(f.path));
    good.tensor_records[0].offset = 4;
    ggml_init_params params = { 1 << 20, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    EXPECT_FALSE(good.load_tensors(
        [&](const TensorStorage & t, ggml_tensor ** dst) {
            *dst = ggml_new_tensor(ctx, t.type, t.n_dims, t.ne);
            return true;
        },
        nullptr));
    ggml_free(ctx);
}

// The tool lists entries and tensors and writes the tensors as GGUF, which
// the GGUF reader gives back with torch's values.
TEST(SdCkpt, ToolListsAndWritesGguf) {
    sd_test::scratch_dir dir;
    const fixture f = make("mixed");
    const std::string tool = SD_CKPT_TOOL;
    using lantern_test::run_process;
    const lantern_test::process_result listed = run_process({ tool, "entries", f.path });
    ASSERT_TRUE(listed.ok()) << listed;
    const std::string & entries = listed.out;
    EXPECT_NE(entries.find(" archive-mixed/data.pkl\n"), std::string::npos);
    EXPECT_NE(entries.find(" archive-mixed/data/0\n"), std::string::npos);
    const lantern_test::process_result described = run_process({ tool, "tensors", f.path });
    ASSERT_TRUE(described.ok()) << described;
    const std::string & tensors = described.out;
    EXPECT_NE(tensors.find("c.three | f32 | 3 [4, 3, 2, 1, 1]"), std::string::npos);
    EXPECT_NE(tensors.find(std::to_string(f.expect["records"].size()) + " tensors"), std::string::npos);

    const std::string gguf = dir.file("out.gguf");
    const lantern_test::process_result written = run_process({ tool, "gguf", f.path, gguf, "f32" });
    ASSERT_TRUE(written.ok()) << written;
    ggml_context * meta = nullptr;
    gguf_init_params params = { false, &meta };
    gguf_context * ctx = gguf_init_from_file(gguf.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(ctx), (int) f.values.size());
    for (const auto & v : f.values) {
        ggml_tensor * got = ggml_get_tensor(meta, v.first.c_str());
        ASSERT_NE(got, nullptr) << v.first;
        ASSERT_EQ(got->type, GGML_TYPE_F32);
        ASSERT_EQ((size_t) ggml_nelements(got), v.second.data.size());
        EXPECT_EQ(memcmp(got->data, v.second.data.data(), ggml_nbytes(got)), 0) << v.first;
    }
    gguf_free(ctx);
    ggml_free(meta);
    EXPECT_GT(run_process({ tool, "tensors", dir.file("missing") }).status, 0);
    EXPECT_GT(run_process({ tool }).status, 0);

    // A refused checkpoint is a failure, and nothing is written.
    for (const char * name : { "bad-checkpoint-system.ckpt", "bad-checkpoint-empty-pickle.ckpt" }) {
        const std::string bad = std::string(SD_CKPT_CORPUS) + "/" + name;
        const std::string out = dir.file(std::string(name) + ".gguf");
        EXPECT_GT(run_process({ tool, "gguf", bad, out }).status, 0) << name;
        struct stat st;
        EXPECT_NE(stat(out.c_str(), &st), 0) << name;
        EXPECT_GT(run_process({ tool, "tensors", bad }).status, 0) << name;
    }
}

} // namespace
