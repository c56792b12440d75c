// Files, mappings with page release, memory locks and split file names.

#include "llama-test-util.h"

#include "llama-mmap.h"

#include <sys/mman.h>
#include <sys/resource.h>

using namespace LLAMA_NS;

namespace {

// Byte i holds i * 7 % 251. The pattern repeats every 251 bytes, which no page size is a multiple
// of, so neighbouring pages start with different bytes and data read from the wrong page shows up.
std::string write_file(const llama_test::TempDir & dir, const char * name, size_t size) {
    const std::string path = dir / name;
    FILE * f = fopen(path.c_str(), "wb");
    for (size_t i = 0; i < size; ++i) {
        fputc((int) (i * 7 % 251), f);
    }
    fclose(f);
    return path;
}

} // namespace

TEST(LlamaFiles, ReadsAndTheirErrors) {
    llama_test::TempDir dir;
    const std::string path = write_file(dir, "six.bin", 6);
    llama_file file(path.c_str(), "rb");
    EXPECT_EQ(file.size, 6u);
    uint32_t v = 0;
    // Four of the six bytes are taken here. The next read of four finds only two left and must
    // throw instead of returning a short read.
    file.read_raw(&v, 4);
    EXPECT_EQ(file.tell(), 4u);
    try {
        file.read_raw(&v, 4);
        FAIL() << "read past the end";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "unexpectedly reached end of file");
    }
    // Position 6 is the end of the file. A read of zero bytes there is no end-of-file error and
    // must not touch the destination.
    file.seek(6, SEEK_SET);
    uint8_t untouched = 0xAB;
    file.read_raw(&untouched, 0);
    EXPECT_EQ(untouched, 0xAB);

    try {
        llama_file missing((dir / "missing.bin").c_str(), "rb");
        FAIL() << "opened a missing file";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open " + (dir / "missing.bin") + ": No such file or directory");
    }

    const std::string out = dir / "out.bin";
    {
        // The inner block ends the writer before the file is opened again, so the reader's size
        // counts all that was written: 4 bytes of integer and 2 of text.
        llama_file w(out.c_str(), "wb");
        w.write_u32(0x67677371);
        w.write_raw("ab", 2);
    }
    llama_file r(out.c_str(), "rb");
    EXPECT_EQ(r.size, 6u);
    EXPECT_EQ(r.read_u32(), 0x67677371u);
}

TEST(LlamaFiles, MappingReleasesWholePagesOnly) {
    llama_test::TempDir dir;
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const std::string path = write_file(dir, "pages.bin", 8 * page);
    llama_file file(path.c_str(), "rb");
    llama_mmap mapping(&file, 0, false);
    ASSERT_EQ(mapping.fragments.size(), 1u);
    EXPECT_EQ(((const uint8_t *) mapping.addr)[page + 3], (uint8_t) ((page + 3) * 7 % 251));

    using frags = std::vector<std::pair<size_t, size_t>>;
    // Fragments are half-open byte ranges counted from mapping.addr. A release rounds its start up
    // and its end down to page borders, so [0, 100) shrinks to nothing.
    mapping.unmap_fragment(0, 100); // no whole page
    EXPECT_EQ(mapping.fragments, (frags{{0, 8 * page}}));
    mapping.unmap_fragment(1, 2 * page); // only [page, 2 page)
    EXPECT_EQ(mapping.fragments, (frags{{0, page}, {2 * page, 8 * page}}));
    mapping.unmap_fragment(4 * page, 5 * page); // the middle splits a fragment
    EXPECT_EQ(mapping.fragments, (frags{{0, page}, {2 * page, 4 * page}, {5 * page, 8 * page}}));
    // The range runs over a gap released earlier. It removes the first fragment whole, skips the
    // gap and cuts one page off the front of the next.
    mapping.unmap_fragment(0, 3 * page);
    EXPECT_EQ(mapping.fragments, (frags{{3 * page, 4 * page}, {5 * page, 8 * page}}));
    // what is still mapped is still readable
    EXPECT_EQ(((const uint8_t *) mapping.addr)[3 * page], (uint8_t) (3 * page * 7 % 251));
    unsigned char vec = 0;
    // mincore fails on addresses that are not mapped, so a nonzero result shows that the page is
    // really gone and not just dropped from the list.
    EXPECT_NE(mincore((uint8_t *) mapping.addr + page, page, &vec), 0); // released
    mapping.unmap_fragment(0, 8 * page);
    EXPECT_TRUE(mapping.fragments.empty());
}

TEST(LlamaFiles, LockGrowsByWholePages) {
    std::vector<uint8_t> mem(1 << 16);
    llama_mlock lock;
    // init only sets the start address; the lock then grows through the lock_up_to calls. The
    // buffer's 64 KiB hold the four pages locked below for pages of up to 16 KiB.
    lock.init(mem.data());
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    lock.lock_up_to(1);
    if (lock.failed) {
        // only a lock limit below the pages this test locks excuses a failure
        struct rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
        ASSERT_LT(limit.rlim_cur, 4 * page) << "locking one page failed although the lock limit allows it";
        GTEST_SKIP() << "the lock limit of this process is below four pages";
    }
    EXPECT_EQ(lock.size, page);
    lock.lock_up_to(page / 2); // below what is locked: nothing
    EXPECT_EQ(lock.size, page);
    // One byte past three pages rounds up to a fourth. The target counts from the start of the
    // buffer, not from what is already locked.
    lock.lock_up_to(3 * page + 1);
    EXPECT_EQ(lock.size, 4 * page);
}

TEST(LlamaFiles, SplitNames) {
    char buf[64];
    // The split number counts from 0 but is printed from 1, so 0 of 3 gives 00001. The result is
    // the length without the terminator: 8 for the prefix and 20 for the suffix.
    EXPECT_EQ(llama_split_path(buf, sizeof(buf), "/m/model", 0, 3), 28);
    EXPECT_STREQ(buf, "/m/model-00001-of-00003.gguf");
    EXPECT_EQ(llama_split_path(buf, sizeof(buf), "/m/model", 2, 3), 28);
    EXPECT_STREQ(buf, "/m/model-00003-of-00003.gguf");

    char prefix[64] = "unchanged";
    EXPECT_EQ(llama_split_prefix(prefix, sizeof(prefix), "/m/model-00001-of-00003.gguf", 0, 3), 8);
    EXPECT_STREQ(prefix, "/m/model");
    strcpy(prefix, "unchanged");
    // Split 1 of 3 would need the suffix -00002-of-00003.gguf. A mismatch returns 0 and leaves the
    // buffer as it was.
    EXPECT_EQ(llama_split_prefix(prefix, sizeof(prefix), "/m/model-00001-of-00003.gguf", 1, 3), 0);
    EXPECT_STREQ(prefix, "unchanged");
    char small[4];
    // The result is the full prefix length even when the buffer is too small: 8 is returned, while
    // only three characters and the terminator are stored.
    EXPECT_EQ(llama_split_prefix(small, sizeof(small), "/m/model-00001-of-00003.gguf", 0, 3), 8);
    EXPECT_STREQ(small, "/m/");
    // An empty prefix counts as no match, and so does a suffix that is not at the very end of the
    // name, as in the next check.
    EXPECT_EQ(llama_split_prefix(prefix, sizeof(prefix), "-00001-of-00003.gguf", 0, 3), 0);
    EXPECT_EQ(llama_split_prefix(prefix, sizeof(prefix), "x-00001-of-00003.gguf.bak", 0, 3), 0);
}
