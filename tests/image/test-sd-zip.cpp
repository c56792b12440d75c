// The zip layer against Python's zipfile in both directions: archives we
// write read there with their byte layout (data descriptors, the
// local extra field, the ZIP64 end records), archives it writes read here,
// appending, deletion offsets, memory archives, creation from files,
// extraction that stays inside its folder, and archives that are refused.

#include "sd-test-util.h"
#include "zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace {

using nlohmann::json;

std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string & path, const std::vector<uint8_t> & bytes) {
    std::ofstream(path, std::ios::binary).write((const char *) bytes.data(), (std::streamsize) bytes.size());
}

std::string hex(const void * data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = ((const uint8_t *) data)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::string hex_le(uint64_t v, int bytes) {
    uint8_t b[8];
    for (int i = 0; i < bytes; i++) {
        b[i] = (uint8_t) (v >> (8 * i));
    }
    return hex(b, (size_t) bytes);
}

json oracle(const sd_test::scratch_dir & dir, const std::vector<std::string> & args) {
    const std::string out = dir.file("oracle.json");
    sd_test::run_oracle("zip_oracle.py", out, args);
    std::ifstream f(out);
    return json::parse(f);
}

std::string make_fixture(const sd_test::scratch_dir & dir, const std::string & kind,
                         const std::vector<std::string> & extra = {}) {
    const std::string path = dir.file(kind + ".zip");
    std::vector<std::string> args = { "make", kind };
    args.insert(args.end(), extra.begin(), extra.end());
    sd_test::run_oracle("zip_oracle.py", path, args);
    return path;
}

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = (uint8_t) (((i * seed) >> 3) ^ (i % 7 == 0 ? i : 0));
    }
    return v;
}

bool exists(const std::string & path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(SdZip, ErrorTextsLevelsAndModes) {
    EXPECT_EQ(zip_strerror(0), nullptr);
    EXPECT_EQ(zip_strerror(-33), nullptr);
    EXPECT_STREQ(zip_strerror(-21), "out of memory");
    EXPECT_STREQ(zip_strerror(-1), "not initialized");
    EXPECT_STREQ(zip_strerror(-32), "cannot initialize writer from reader");

    sd_test::scratch_dir dir;
    const std::string path = dir.file("a.zip");
    const struct {
        const char * name;
        int          level;
        char         mode;
        int          err;
    } refused[] = {
        { path.c_str(), 11, 'w', -5 }, { path.c_str(), 6, 'x', -4 }, { "", 6, 'w', -22 },
        { nullptr, 6, 'r', -22 },      { path.c_str(), 0, 'r', -30 }, { path.c_str(), 0, 'a', -30 },
    };
    for (const auto & r : refused) {
        int err = 1;
        EXPECT_EQ(zip_openwitherror(r.name, r.level, r.mode, &err), nullptr);
        EXPECT_EQ(err, r.err) << r.level << " " << r.mode;
    }
    EXPECT_EQ(zip_is64(nullptr), -1);
    EXPECT_EQ(zip_entries_total(nullptr), -1);
    zip_close(nullptr);

    // Level -1 deflates (6); 16 has a level of 0 in its low bits and stores.
    for (int level : { -1, 16 }) {
        zip_t * zip = zip_open(path.c_str(), level, 'w');
        ASSERT_NE(zip, nullptr);
        EXPECT_EQ(zip_entry_openbyindex(zip, 0), -4);
        ASSERT_EQ(zip_entry_open(zip, "x"), 0);
        const std::vector<uint8_t> data(1000, 'a');
        ASSERT_EQ(zip_entry_write(zip, data.data(), data.size()), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
        zip_close(zip);
        const json got = oracle(dir, { "read", path });
        EXPECT_EQ(got["entries"][0]["method"], level < 0 ? 8 : 0);
        EXPECT_EQ(got["entries"][0]["data"], hex(data.data(), data.size()));
    }
}

TEST(SdZip, WrittenArchiveReadsInPythonWithItsLayout) {
    sd_test::scratch_dir dir;
    const std::string source = dir.file("file.txt");
    write_bytes(source, pattern(20000, 5));
    chmod(source.c_str(), 0640);
    const std::vector<uint8_t> small = { 'h', 'e', 'l', 'l', 'o' };
    const std::vector<uint8_t> big   = pattern(300000, 11);

    for (int level : { 0, 6, 10 }) {
        SCOPED_TRACE(level);
        const std::string path = dir.file("w.zip");
        zip_t * zip = zip_open(path.c_str(), level, 'w');
        ASSERT_NE(zip, nullptr);
        // No entry is open: neither closing nor writing touches the archive.
        EXPECT_LT(zip_entry_close(zip), 0);
        EXPECT_LT(zip_entry_write(zip, small.data(), small.size()), 0);
        EXPECT_EQ(zip_entries_total(zip), 0);

        ASSERT_EQ(zip_entry_open(zip, "a\\b.txt"), 0);
        EXPECT_STREQ(zip_entry_name(zip), "a/b.txt");
        EXPECT_EQ(zip_entry_index(zip), 0);
        ASSERT_EQ(zip_entry_write(zip, small.data(), small.size()), 0);
        EXPECT_EQ(zip_entry_write(zip, nullptr, 4), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
        ASSERT_EQ(zip_entry_open(zip, "dir/"), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
        ASSERT_EQ(zip_entry_open(zip, "empty"), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
        ASSERT_EQ(zip_entry_open(zip, "big.bin"), 0);
        for (size_t at = 0; at < big.size(); at += 100000) {
            ASSERT_EQ(zip_entry_write(zip, big.data() + at, 100000), 0);
        }
        EXPECT_EQ(zip_entry_size(zip), big.size());
        ASSERT_EQ(zip_entry_close(zip), 0);
        ASSERT_EQ(zip_entry_open(zip, "file.txt"), 0);
        ASSERT_EQ(zip_entry_fwrite(zip, source.c_str()), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
        EXPECT_EQ(zip_entries_total(zip), 5);
        EXPECT_EQ(zip_is64(zip), 1);
        zip_close(zip);

        const json got = oracle(dir, { "read", path });
        ASSERT_TRUE(got["bad"].is_null());
        const std::vector<std::pair<std::string, std::vector<uint8_t>>> want = {
            { "a/b.txt", small }, { "dir/", {} }, { "empty", {} }, { "big.bin", big }, { "file.txt", pattern(20000, 5) },
        };
        ASSERT_EQ(got["entries"].size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got["entries"][i]["name"], want[i].first);
            EXPECT_EQ(got["entries"][i]["data"], hex(want[i].second.data(), want[i].second.size()));
            EXPECT_EQ(got["entries"][i]["method"], level ? 8 : 0);
        }
        EXPECT_TRUE(got["entries"][1]["is_dir"].get<bool>());

        const json layout = oracle(dir, { "layout", path });
        ASSERT_TRUE(layout.contains("zip64"));
        EXPECT_EQ(layout["zip64"]["signature"], 0x06064b50);
        EXPECT_EQ(layout["zip64"]["record_size"], 44);
        EXPECT_EQ(layout["zip64"]["entries"], 5);
        EXPECT_EQ(layout["zip64"]["record_end"], layout["zip64"]["locator_offset"]);
        EXPECT_EQ(layout["zip64"]["locator_offset"].get<int64_t>() + 20, layout["end_offset"].get<int64_t>());
        EXPECT_EQ(layout["end_offset"].get<int64_t>() + 22, layout["size"].get<int64_t>());
        for (size_t i = 0; i < want.size(); i++) {
            const json & l = layout["local"][i];
            const json & c = layout["central"][i];
            EXPECT_EQ(l["flags"], 0x0808);
            EXPECT_EQ(l["crc"], 0);
            EXPECT_EQ(l["comp_size"], 0);
            EXPECT_EQ(l["size"], 0);
            EXPECT_EQ(l["extra"], "01000000");
            EXPECT_EQ(l["need"], level ? 20 : 0);
            const std::string descriptor = "504b0708" + hex_le(c["crc"], 4) + hex_le(c["comp_size"], 8) +
                                           hex_le(want[i].second.size(), 8);
            EXPECT_EQ(l["descriptor"], descriptor) << i;
            EXPECT_EQ(c["flags"], 0x0808);
            EXPECT_EQ(c["extra"], "01000000");
            EXPECT_EQ(c["crc"], got["entries"][i]["crc"]);
        }
        EXPECT_NE(layout["central"][1]["external_attr"].get<uint32_t>() & 0x10, 0u);
        EXPECT_EQ(layout["central"][4]["external_attr"].get<uint32_t>() >> 16, 0100640u);

        // Our own reader agrees.
        zip_t * r = zip_open(path.c_str(), 0, 'r');
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(zip_entries_total(r), 5);
        EXPECT_EQ(zip_is64(r), 1);
        ASSERT_EQ(zip_entry_open(r, "big.bin"), 0);
        void * buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(zip_entry_read(r, &buf, &size), (int64_t) big.size());
        EXPECT_EQ(memcmp(buf, big.data(), big.size()), 0);
        free(buf);
        zip_close(r);
    }
}

TEST(SdZip, ReadsPythonArchives) {
    sd_test::scratch_dir dir;
    const std::string path = make_fixture(dir, "mixed");
    const json want = oracle(dir, { "read", path });
    const std::vector<uint8_t> bytes = file_bytes(path);
    zip_t * from_file = zip_open(path.c_str(), 0, 'r');
    zip_t * from_mem  = zip_stream_open((const char *) bytes.data(), bytes.size(), 0, 'r');
    for (zip_t * zip : { from_file, from_mem }) {
        ASSERT_NE(zip, nullptr);
        EXPECT_EQ(zip_is64(zip), 0);
        ASSERT_EQ(zip_entries_total(zip), (int64_t) want["entries"].size());
        for (size_t i = 0; i < want["entries"].size(); i++) {
            const json & w = want["entries"][i];
            ASSERT_EQ(zip_entry_openbyindex(zip, i), 0);
            EXPECT_EQ(zip_entry_name(zip), w["name"].get<std::string>());
            EXPECT_EQ(zip_entry_index(zip), (int64_t) i);
            EXPECT_EQ(zip_entry_size(zip), w["size"].get<uint64_t>());
            EXPECT_EQ(zip_entry_comp_size(zip), w["comp_size"].get<uint64_t>());
            EXPECT_EQ(zip_entry_crc32(zip), w["crc"].get<uint32_t>());
            EXPECT_EQ(zip_entry_isdir(zip), w["is_dir"].get<bool>() ? 1 : 0);
            void * buf = nullptr;
            size_t size = 0;
            const int64_t n = zip_entry_read(zip, &buf, &size);
            if (w["is_dir"].get<bool>()) {
                EXPECT_EQ(n, -17);
            } else {
                ASSERT_EQ(n, (int64_t) w["size"].get<uint64_t>());
                EXPECT_EQ(hex(buf, size), w["data"].get<std::string>());
                free(buf);
            }
            EXPECT_EQ(zip_entry_close(zip), 0);
        }
        EXPECT_EQ(zip_entry_openbyindex(zip, want["entries"].size()), -10);
        // Names: case-insensitive unless asked, backslashes as "/".
        EXPECT_EQ(zip_entry_open(zip, "upper/case.txt"), 0);
        EXPECT_EQ(zip_entry_opencasesensitive(zip, "upper/case.txt"), -3);
        EXPECT_EQ(zip_entry_name(zip), nullptr);
        EXPECT_EQ(zip_entry_opencasesensitive(zip, "UPPER\\CASE.TXT"), 0);
        EXPECT_EQ(zip_entry_open(zip, "missing"), -3);
        EXPECT_EQ(zip_entry_open(zip, nullptr), -2);
        EXPECT_EQ(zip_entry_open(zip, ""), -2);

        // Into a caller buffer (exact and one byte short), a file and a
        // callback.
        ASSERT_EQ(zip_entry_open(zip, "folder/inner.dat"), 0);
        const size_t size = (size_t) zip_entry_size(zip);
        std::vector<uint8_t> buf(size);
        EXPECT_EQ(zip_entry_noallocread(zip, buf.data(), size), (int64_t) size);
        EXPECT_EQ(hex(buf.data(), size), want["entries"][3]["data"].get<std::string>());
        EXPECT_EQ(zip_entry_noallocread(zip, buf.data(), size - 1), -18);
        const std::string out = dir.file("inner.out");
        EXPECT_EQ(zip_entry_fread(zip, out.c_str()), 0);
        EXPECT_EQ(file_bytes(out), buf);
        std::vector<uint8_t> streamed;
        auto collect = [](void * arg, uint64_t offset, const void * data, size_t n) -> size_t {
            auto * v = (std::vector<uint8_t> *) arg;
            EXPECT_EQ(offset, v->size());
            v->insert(v->end(), (const uint8_t *) data, (const uint8_t *) data + n);
            return n;
        };
        EXPECT_EQ(zip_entry_extract(zip, collect, &streamed), 0);
        EXPECT_EQ(streamed, buf);
        auto refuse = [](void *, uint64_t, const void *, size_t) -> size_t { return 0; };
        EXPECT_EQ(zip_entry_extract(zip, refuse, nullptr), -10);
        EXPECT_EQ(zip_entry_close(zip), 0);
    }
    zip_close(from_file);
    zip_stream_close(from_mem);
    int err = 0;
    EXPECT_EQ(zip_stream_openwitherror((const char *) bytes.data(), bytes.size(), 0, 'w', &err), nullptr);
    EXPECT_EQ(err, -4);
    EXPECT_EQ(zip_stream_openwitherror(nullptr, 0, 0, 'r', &err), nullptr);
    EXPECT_EQ(err, -4);
    EXPECT_EQ(zip_stream_openwitherror(nullptr, 0, 12, 'w', &err), nullptr);
    EXPECT_EQ(err, -5);
}

TEST(SdZip, MemoryArchivesRoundTrip) {
    sd_test::scratch_dir dir;
    zip_t * zip = zip_stream_open(nullptr, 0, 6, 'w');
    ASSERT_NE(zip, nullptr);
    const std::vector<uint8_t> data = pattern(50000, 3);
    for (const char * name : { "one.bin", "sub/two.bin" }) {
        ASSERT_EQ(zip_entry_open(zip, name), 0);
        ASSERT_EQ(zip_entry_write(zip, data.data(), data.size()), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
    }
    void * buf = nullptr;
    size_t size = 0;
    const int64_t n = zip_stream_copy(zip, &buf, &size);
    ASSERT_GT(n, 0);
    EXPECT_EQ((size_t) n, size);
    zip_stream_close(zip);
    EXPECT_EQ(zip_stream_copy(nullptr, &buf, &size), -1);

    const std::string path = dir.file("mem.zip");
    write_bytes(path, std::vector<uint8_t>((uint8_t *) buf, (uint8_t *) buf + size));
    const json got = oracle(dir, { "read", path });
    ASSERT_TRUE(got["bad"].is_null());
    ASSERT_EQ(got["entries"].size(), 2u);
    EXPECT_EQ(got["entries"][1]["name"], "sub/two.bin");
    EXPECT_EQ(got["entries"][1]["data"], hex(data.data(), data.size()));

    const std::string out = dir.file("out");
    ASSERT_EQ(zip_stream_extract((const char *) buf, size, out.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(file_bytes(out + "/sub/two.bin"), data);
    EXPECT_EQ(zip_stream_extract(nullptr, size, out.c_str(), nullptr, nullptr), -1);
    free(buf);
}

TEST(SdZip, AppendKeepsTheOldEntries) {
    sd_test::scratch_dir dir;
    const std::string path = make_fixture(dir, "mixed");
    const json before = oracle(dir, { "read", path });
    for (int round = 0; round < 2; round++) {
        zip_t * zip = zip_open(path.c_str(), 6, 'a');
        ASSERT_NE(zip, nullptr);
        const std::string name = "added" + std::to_string(round) + ".txt";
        ASSERT_EQ(zip_entry_open(zip, name.c_str()), 0);
        ASSERT_EQ(zip_entry_write(zip, name.data(), name.size()), 0);
        ASSERT_EQ(zip_entry_close(zip), 0);
        zip_close(zip);
    }
    const json after = oracle(dir, { "read", path });
    ASSERT_TRUE(after["bad"].is_null());
    ASSERT_EQ(after["entries"].size(), before["entries"].size() + 2);
    for (size_t i = 0; i < before["entries"].size(); i++) {
        EXPECT_EQ(after["entries"][i]["data"], before["entries"][i]["data"]);
        EXPECT_EQ(after["entries"][i]["offset"], before["entries"][i]["offset"]);
    }
    EXPECT_EQ(after["entries"].back()["data"], hex("added1.txt", 10));
}

TEST(SdZip, DeletionMovesLaterEntriesDown) {
    sd_test::scratch_dir dir;
    const std::string path = make_fixture(dir, "five");
    const json before = oracle(dir, { "read", path });
    const json layout = oracle(dir, { "layout", path });
    std::vector<int64_t> offset, length;
    for (const auto & e : before["entries"]) {
        offset.push_back(e["offset"]);
    }
    for (size_t i = 0; i < 5; i++) {
        length.push_back((i + 1 < 5 ? offset[i + 1] : layout["end"]["cd_offset"].get<int64_t>()) - offset[i]);
    }

    zip_t * reader = zip_open(path.c_str(), 0, 'r');
    char * names[] = { (char *) "entry1.bin", (char *) "entry3.bin" };
    EXPECT_EQ(zip_entries_delete(reader, names, 2), -4);
    zip_close(reader);
    zip_t * zip = zip_open(path.c_str(), 0, 'd');
    ASSERT_NE(zip, nullptr);
    EXPECT_EQ(zip_entries_delete(nullptr, names, 2), -1);
    EXPECT_EQ(zip_entries_delete(zip, nullptr, 1), -1);
    EXPECT_EQ(zip_entries_delete(zip, nullptr, 0), 0);
    EXPECT_EQ(zip_entries_delete(zip, names, 2), 2);
    EXPECT_EQ(zip_entries_total(zip), 3);
    zip_close(zip);

    const json after = oracle(dir, { "read", path });
    ASSERT_TRUE(after["bad"].is_null());
    ASSERT_EQ(after["entries"].size(), 3u);
    const size_t kept[]    = { 0, 2, 4 };
    const int64_t moved[]  = { 0, length[1], length[1] + length[3] };
    for (size_t k = 0; k < 3; k++) {
        const json & e = after["entries"][k];
        EXPECT_EQ(e["name"], before["entries"][kept[k]]["name"]);
        EXPECT_EQ(e["data"], before["entries"][kept[k]]["data"]);
        EXPECT_EQ(e["offset"].get<int64_t>(), offset[kept[k]] - moved[k]);
    }
    // Nothing of the old archive is left behind the new end.
    const json new_layout = oracle(dir, { "layout", path });
    EXPECT_EQ(new_layout["end_offset"].get<int64_t>() + 22, new_layout["size"].get<int64_t>());

    // A name not in the archive deletes nothing; the file stays as it was.
    const std::vector<uint8_t> unchanged = file_bytes(path);
    zip = zip_open(path.c_str(), 0, 'd');
    char * absent[] = { (char *) "nothing" };
    EXPECT_EQ(zip_entries_delete(zip, absent, 1), 0);
    zip_close(zip);
    EXPECT_EQ(file_bytes(path), unchanged);

    // Deleting every entry (listed with a backslash) leaves an empty archive.
    zip = zip_open(path.c_str(), 0, 'd');
    char * all[] = { (char *) "entry0.bin", (char *) "entry2.bin", (char *) "entry4.bin" };
    EXPECT_EQ(zip_entries_delete(zip, all, 3), 3);
    zip_close(zip);
    EXPECT_EQ(oracle(dir, { "read", path })["entries"].size(), 0u);

    // The entries move in file order whatever order the directory lists
    // them in, and offsets kept in ZIP64 fields are lowered there.
    for (const char * kind : { "reordered", "z64offsets" }) {
        SCOPED_TRACE(kind);
        const std::string odd = make_fixture(dir, kind);
        const json was = oracle(dir, { "read", odd });
        std::map<std::string, int64_t> old_offset;
        for (const auto & e : was["entries"]) {
            old_offset[e["name"]] = e["offset"];
        }
        const int64_t gap = old_offset["entry2.bin"] - old_offset["entry1.bin"];
        zip = zip_open(odd.c_str(), 0, 'd');
        char * second[] = { (char *) "entry1.bin" };
        EXPECT_EQ(zip_entries_delete(zip, second, 1), 1);
        zip_close(zip);
        const json now = oracle(dir, { "read", odd });
        ASSERT_TRUE(now["bad"].is_null());
        ASSERT_EQ(now["entries"].size(), 4u);
        for (const auto & e : now["entries"]) {
            const int64_t before = old_offset[e["name"]];
            EXPECT_EQ(e["offset"].get<int64_t>(), before > old_offset["entry1.bin"] ? before - gap : before) << e["name"];
        }
    }

    const std::string mixed = make_fixture(dir, "mixed");
    zip = zip_open(mixed.c_str(), 0, 'd');
    char * inner[] = { (char *) "folder\\inner.dat" };
    EXPECT_EQ(zip_entries_delete(zip, inner, 1), 1);
    zip_close(zip);
    const json rest = oracle(dir, { "read", mixed });
    ASSERT_TRUE(rest["bad"].is_null());
    EXPECT_EQ(rest["entries"].size(), 6u);
}

TEST(SdZip, ExtractionStaysInsideItsFolder) {
    sd_test::scratch_dir dir;
    const std::string names = make_fixture(dir, "names", { "../../x", "/abs/path", "a//b", "./c/./d", "e/../f" });
    const std::string out = dir.file("p/q/out");
    ASSERT_EQ(zip_extract(names.c_str(), out.c_str(), nullptr, nullptr), 0);
    for (const char * f : { "/x", "/abs/path", "/a/b", "/c/d", "/e/f" }) {
        EXPECT_TRUE(exists(out + f)) << f;
    }
    EXPECT_FALSE(exists(dir.file("p/x")));
    EXPECT_EQ(file_bytes(out + "/a/b"), std::vector<uint8_t>({ 'c', 'o', 'n', 't', 'e', 'n', 't', ' ', 'o', 'f', ' ',
                                                               'a', '/', '/', 'b' }));

    // A callback below 0 stops after that file, with success.
    const std::string first = dir.file("first");
    int calls = 0;
    auto stop = [](const char *, void * arg) -> int {
        ++*(int *) arg;
        return -1;
    };
    EXPECT_EQ(zip_extract(names.c_str(), first.c_str(), stop, &calls), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(exists(first + "/x"));
    EXPECT_FALSE(exists(first + "/abs"));

    // Links: inside targets are made; absolute or escaping ones are refused,
    // and nothing is written through a link.
    const struct {
        std::vector<std::string> entries;
        int                      result;
    } cases[] = {
        { { "target.txt", "-", "good", "target.txt", "sub/rel", "../target.txt" }, 0 },
        { { "abs", "/etc" }, -24 },
        { { "esc", "../../x" }, -24 },
        { { "sub/esc", "../../x" }, -24 },
        { { "a", ".", "a/x", "-" }, -23 },
        { { "target.txt", "-", "t", "target.txt", "t", "-" }, -19 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(lantern_test::command_line(cases[i].entries));
        const std::string archive = make_fixture(dir, "links", cases[i].entries);
        const std::string target  = dir.file("links" + std::to_string(i));
        EXPECT_EQ(zip_extract(archive.c_str(), target.c_str(), nullptr, nullptr), cases[i].result);
    }
    char link[64] = {};
    ASSERT_GT(readlink(dir.file("links0/good").c_str(), link, sizeof(link) - 1), 0);
    EXPECT_STREQ(link, "target.txt");
    EXPECT_EQ(file_bytes(dir.file("links0/sub/rel")).size(), 18u);
    EXPECT_FALSE(exists(dir.file("links1/abs")));
    EXPECT_FALSE(exists(dir.file("links4/x")));
    EXPECT_EQ(file_bytes(dir.file("links5/target.txt")).size(), 18u);

    // Only permission bits are applied.
    const std::string modes = make_fixture(dir, "modes");
    const std::string mout  = dir.file("modes-out");
    ASSERT_EQ(zip_extract(modes.c_str(), mout.c_str(), nullptr, nullptr), 0);
    struct stat st;
    ASSERT_EQ(stat((mout + "/setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((mout + "/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Paths that do not fit are refused, never cut.
    const std::string long_name(600, 'n');
    const std::string longer = make_fixture(dir, "names", { long_name });
    EXPECT_EQ(zip_extract(longer.c_str(), dir.file("long").c_str(), nullptr, nullptr), -2);
    EXPECT_EQ(zip_extract(names.c_str(), std::string(600, 'd').c_str(), nullptr, nullptr), -2);
    EXPECT_EQ(zip_extract(nullptr, out.c_str(), nullptr, nullptr), -22);
    EXPECT_EQ(zip_extract(dir.file("missing.zip").c_str(), out.c_str(), nullptr, nullptr), -1);
}

TEST(SdZip, CreateFromFiles) {
    sd_test::scratch_dir dir;
    const std::string f1 = dir.file("one.txt"), f2 = dir.file("two.bin"), missing = dir.file("missing");
    write_bytes(f1, { '1' });
    write_bytes(f2, pattern(9000, 9));
    chmod(f1.c_str(), 0444);
    const std::string path = dir.file("c.zip");
    const char * with_gap[] = { f1.c_str(), missing.c_str(), f2.c_str() };
    EXPECT_EQ(zip_create(path.c_str(), with_gap, 3), -19);
    json got = oracle(dir, { "read", path });
    ASSERT_TRUE(got["bad"].is_null());
    ASSERT_EQ(got["entries"].size(), 1u);
    EXPECT_EQ(got["entries"][0]["name"], "one.txt");
    // Unix mode 0444 and the DOS read-only bit.
    EXPECT_EQ(got["entries"][0]["external_attr"].get<uint32_t>(), (0100444u << 16) | 1u);

    const char * both[] = { f1.c_str(), f2.c_str() };
    EXPECT_EQ(zip_create(path.c_str(), both, 2), 0);
    got = oracle(dir, { "read", path });
    ASSERT_EQ(got["entries"].size(), 2u);
    const std::vector<uint8_t> two = pattern(9000, 9);
    EXPECT_EQ(got["entries"][1]["data"], hex(two.data(), two.size()));
    EXPECT_EQ(zip_create(nullptr, both, 2), -22);
    EXPECT_EQ(zip_create("", both, 2), -22);
    const char * null_name[] = { nullptr };
    EXPECT_EQ(zip_create(path.c_str(), null_name, 1), -2);
}

// Archives whose records disagree with their bytes are refused at open;
// damaged data fails the read, not the process.
TEST(SdZip, InconsistentArchivesAreRefused) {
    sd_test::scratch_dir dir;
    const std::string path = make_fixture(dir, "five");
    const std::vector<uint8_t> good = file_bytes(path);
    const json layout = oracle(dir, { "layout", path });
    const size_t end = layout["end_offset"], cd = layout["end"]["cd_offset"];
    // Central record i starts at cd + the sum of the earlier record sizes
    // (46 + a 10-byte name each).
    auto record = [&](size_t i) { return cd + i * (46 + 10); };
    auto put32 = [](std::vector<uint8_t> & b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) {
            b[at + i] = (uint8_t) (v >> (8 * i));
        }
    };
    const struct {
        const char *                                 what;
        std::function<void(std::vector<uint8_t> &)> mutate;
    } cases[] = {
        { "more entries than the directory holds", [&](std::vector<uint8_t> & b) { b[end + 10] = 0xFF; b[end + 8] = 0xFF; } },
        { "directory beyond the end records", [&](std::vector<uint8_t> & b) { put32(b, end + 16, (uint32_t) end); } },
        { "stored entry whose sizes differ", [&](std::vector<uint8_t> & b) { put32(b, record(2) + 24, 1u << 30); } },
        { "overlapping entries", [&](std::vector<uint8_t> & b) { put32(b, record(2) + 42, layout["central"][1]["offset"]); } },
        { "entry data past the directory", [&](std::vector<uint8_t> & b) { put32(b, record(4) + 20, 100000); put32(b, record(4) + 24, 100000); } },
        { "no end record", [&](std::vector<uint8_t> & b) { b.resize(end + 10); } },
        { "bad record signature", [&](std::vector<uint8_t> & b) { b[record(3)] = 'X'; } },
    };
    for (const auto & c : cases) {
        std::vector<uint8_t> bad = good;
        c.mutate(bad);
        const std::string p = dir.file("bad.zip");
        write_bytes(p, bad);
        EXPECT_EQ(zip_open(p.c_str(), 0, 'r'), nullptr) << c.what;
        EXPECT_EQ(zip_stream_open((const char *) bad.data(), bad.size(), 0, 'r'), nullptr) << c.what;
    }
    // A damaged byte of data fails the CRC check.
    std::vector<uint8_t> flipped = good;
    flipped[(size_t) layout["central"][1]["offset"].get<int64_t>() + 30 + 10 + 5] ^= 1;
    zip_t * zip = zip_stream_open((const char *) flipped.data(), flipped.size(), 0, 'r');
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zip_entry_openbyindex(zip, 1), 0);
    void * buf = nullptr;
    EXPECT_EQ(zip_entry_read(zip, &buf, nullptr), 0);
    EXPECT_EQ(buf, nullptr);
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(zip_entry_noallocread(zip, out.data(), out.size()), -18);
    zip_stream_close(zip);
}

} // namespace
