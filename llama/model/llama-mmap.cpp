// Model files: plain file access, read-only mappings with page release,
// memory locking, and split file names.

#include "llama-mmap.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace LLAMA_NS {

// Wraps a stdio stream, maps its descriptor read-only, gives pages back or locks them in memory,
// and builds and parses split file names. A llama_file comes first; llama_mmap takes its
// descriptor and its size, which is measured once at open by seeking to the end and back.
// unmap_fragment and the llama_mmap destructor share the fragments list, so a range already
// released is not unmapped again. llama_mlock keeps its own address and length and needs init
// before lock_up_to. Failed opens, reads, writes and mappings throw, while failed advice,
// unmapping and locking are only logged.
llama_file::llama_file(const char * fname, const char * mode) {
    handle = ggml_fopen(fname, mode);
    if (handle == nullptr) {
        throw std::runtime_error(llama_format_string("failed to open %s: %s", fname, strerror(errno)));
    }
    seek(0, SEEK_END);
    size = tell();
    seek(0, SEEK_SET);
}

llama_file::~llama_file() {
    if (handle != nullptr) {
        fclose(handle);
    }
}

size_t llama_file::tell() const {
    const off_t ret = ftello(handle);
    GGML_ASSERT(ret != -1);
    return (size_t) ret;
}

void llama_file::seek(size_t offset, int whence) const {
    const int ret = fseeko(handle, (off_t) offset, whence);
    GGML_ASSERT(ret == 0);
}

void llama_file::read_raw(void * ptr, size_t len) const {
    // For a zero length fread returns 0, which the last check would report as end of file.
    if (len == 0) {
        return;
    }
    errno = 0;
    // The whole length is requested as one item, so the result is 1 or 0: with 3 bytes left, a
    // 4-byte read gives 0.
    const size_t ret = fread(ptr, len, 1, handle);
    if (ferror(handle)) {
        throw std::runtime_error(llama_format_string("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

uint32_t llama_file::read_u32() const {
    uint32_t ret;
    // The bytes are copied as stored, so the value is read in the host's byte order.
    read_raw(&ret, sizeof(ret));
    return ret;
}

void llama_file::write_raw(const void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    const size_t ret = fwrite(ptr, len, 1, handle);
    if (ret != 1) {
        throw std::runtime_error(llama_format_string("write error: %s", strerror(errno)));
    }
}

void llama_file::write_u32(uint32_t val) const {
    write_raw(&val, sizeof(val));
}

llama_mmap::llama_mmap(const llama_file * file, size_t prefetch, bool numa) {
    size = file->size;
    const int fd = fileno(file->handle);
    int flags = MAP_SHARED;
    if (numa) {
        // Turns off both MAP_POPULATE and the WILLNEED advice below.
        prefetch = 0;
    }
    // a failed advice only costs speed
    if (int ret = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL)) {
        // The posix_ advice calls return the error number instead of setting errno.
        llama_log_warn("warning: posix_fadvise(.., POSIX_FADV_SEQUENTIAL) failed: %s\n", strerror(ret));
    }
    if (prefetch > 0) {
        flags |= MAP_POPULATE;
    }
    addr = mmap(nullptr, file->size, PROT_READ, flags, fd, 0);
    // mmap rejects a zero length, so an empty file also ends here.
    if (addr == MAP_FAILED) {
        throw std::runtime_error(llama_format_string("mmap failed: %s", strerror(errno)));
    }
    if (prefetch > 0) {
        // The default prefetch is the largest size_t, so the minimum keeps the advice within the
        // file.
        if (int ret = posix_madvise(addr, std::min(file->size, prefetch), POSIX_MADV_WILLNEED)) {
            llama_log_warn("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(ret));
        }
    }
    if (numa) {
        if (int ret = posix_madvise(addr, file->size, POSIX_MADV_RANDOM)) {
            llama_log_warn("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(ret));
        }
    }
    fragments.emplace_back(0, file->size);
}

// With 4096-byte pages, [5000, 13000) shrinks to [8192, 12288), and a mapping of [0, 20000) is
// left as [0, 8192) and [12288, 20000). Pages only partly inside the range stay mapped because
// their other bytes may still be needed.
void llama_mmap::unmap_fragment(size_t first, size_t last) {
    const size_t page_size = (size_t) sysconf(_SC_PAGESIZE);
    // only whole pages can be released
    first = (first + page_size - 1) & ~(page_size - 1);
    last  = last & ~(page_size - 1);
    if (last <= first) {
        return;
    }
    if (munmap((char *) addr + first, last - first)) {
        llama_log_warn("warning: munmap failed: %s\n", strerror(errno));
    }

    std::vector<std::pair<size_t, size_t>> kept;
    for (const auto & frag : fragments) {
        // The split case must be tested first: such a range also meets the next two conditions,
        // and either would keep just one of its sides.
        if (frag.first < first && frag.second > last) {
            kept.emplace_back(frag.first, first);
            kept.emplace_back(last, frag.second);
        } else if (frag.first < first && frag.second > first) {
            kept.emplace_back(frag.first, first);
        } else if (frag.first < last && frag.second > last) {
            kept.emplace_back(last, frag.second);
        } else if (frag.first >= first && frag.second <= last) {
            // released whole
        } else {
            kept.push_back(frag);
        }
    }
    fragments = std::move(kept);
}

llama_mmap::~llama_mmap() {
    // Each start is 0 or a rounded cut, so it meets munmap's need for a page-aligned address.
    for (const auto & frag : fragments) {
        if (munmap((char *) addr + frag.first, frag.second - frag.first)) {
            llama_log_warn("warning: munmap failed: %s\n", strerror(errno));
        }
    }
}

llama_mlock::~llama_mlock() {
    if (size != 0 && munlock(addr, size)) {
        llama_log_warn("warning: failed to munlock buffer: %s\n", strerror(errno));
    }
}

void llama_mlock::init(void * ptr) {
    // One object serves one region: a second init, or one after locking, trips the assertion.
    GGML_ASSERT(addr == NULL && size == 0);
    addr = ptr;
}

void llama_mlock::lock_up_to(size_t target_size) {
    GGML_ASSERT(addr);
    if (failed) {
        return;
    }
    const size_t granularity = (size_t) sysconf(_SC_PAGESIZE);
    // size holds whole pages, so small steps often cost nothing. With 4096-byte pages, a target of
    // 5000 locks 8192 bytes, 8000 then does nothing, and 10000 locks 4096 more.
    target_size = (target_size + granularity - 1) & ~(granularity - 1);
    if (target_size <= size) {
        return;
    }
    const size_t len = target_size - size;
    if (!mlock((char *) addr + size, len)) {
        size = target_size;
        return;
    }
    // Saved before getrlimit, which may overwrite errno.
    const int err = errno;
    const char * hint = "";
    struct rlimit lock_limit;
    // The hint appears only if raising the soft limit by len would reach or pass the hard limit:
    // with both at 65536 it is shown, with an unlimited hard limit it is not.
    if (err == ENOMEM && !getrlimit(RLIMIT_MEMLOCK, &lock_limit) && lock_limit.rlim_max <= lock_limit.rlim_cur + len) {
        hint = "Try increasing RLIMIT_MEMLOCK ('ulimit -l' as root).\n";
    }
    llama_log_warn("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s", len, size,
                   strerror(err), hint);
    // size still covers only what was locked earlier, which is what the destructor unlocks.
    failed = true;
}

} // namespace LLAMA_NS

using namespace LLAMA_NS;

int llama_split_path(char * split_path, size_t maxlen, const char * path_prefix, int split_no, int split_count) {
    static const char * const SPLIT_PATH_FORMAT = "%s-%05d-of-%05d.gguf";
    // split_no counts from zero but is printed from one: "model", 0 and 3 give
    // "model-00001-of-00003.gguf", and the result is 25. With a maxlen of 10 the buffer holds
    // "model-000" and the result is 9.
    const int len = snprintf(split_path, maxlen, SPLIT_PATH_FORMAT, path_prefix, split_no + 1, split_count);
    if (len <= 0) {
        return 0;
    }
    // the text in the buffer, which snprintf may have cut
    return maxlen == 0 ? 0 : (int) strlen(split_path);
}

int llama_split_prefix(char * split_prefix, size_t maxlen, const char * split_path, int split_no, int split_count) {
    // Two ten-digit numbers make 30 characters, so they fit with the terminator.
    char postfix[32];
    snprintf(postfix, sizeof(postfix), "-%05d-of-%05d.gguf", split_no + 1, split_count);
    const size_t path_len    = strlen(split_path);
    const size_t postfix_len = strlen(postfix);
    // A path that is nothing but the postfix counts as no match, and this test also keeps the
    // subtraction from wrapping.
    if (path_len <= postfix_len || path_len - postfix_len > (size_t) INT_MAX) {
        return 0;
    }
    const size_t prefix_len = path_len - postfix_len;
    if (strcmp(split_path + prefix_len, postfix) != 0) {
        return 0;
    }
    if (maxlen > 0) {
        const size_t n = std::min(maxlen - 1, prefix_len);
        memcpy(split_prefix, split_path, n);
        split_prefix[n] = 0;
    }
    // Unlike llama_split_path, this is the full prefix length even if the copy was cut, so a
    // result of maxlen or more signals truncation.
    return (int) prefix_len;
}
