/*
 * Maps a model file into memory and pins a growing prefix of a buffer in RAM. The mapping is
 * required, so its failure throws, whereas access advice and locking are optional and only print
 * warnings. A lock is given its start by init() and then extended by grow_to(). It should be
 * destroyed before the memory it covers is unmapped.
 */
#include "llama-legacy-mmap.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace legacy_llama {

legacy_mmap::legacy_mmap(const legacy_file * file, size_t prefetch, bool numa) {
    size = file->size;
    const int fd = fileno(file->fp);
    int flags = MAP_SHARED;
    const bool v2 = file->gen == generation::v2;
    // Must precede the tests below: with prefetch at 0, the WILLNEED advice is skipped.
    if (numa) {
        prefetch = 0;
    }
    if (v2 || prefetch >= file->size) {
        flags |= MAP_POPULATE;
    }
    addr = mmap(nullptr, file->size, PROT_READ, flags, fd, 0);
    if (addr == MAP_FAILED) {
        throw std::runtime_error(llama_util_format("mmap failed: %s", strerror(errno)));
    }
    if (prefetch > 0) {
        const size_t len = v2 || prefetch > file->size ? file->size : prefetch;
        const int rc = posix_madvise(addr, len, POSIX_MADV_WILLNEED);
        // posix_madvise returns the error number itself and does not set errno, so rc is what gets
        // printed.
        if (rc != 0) {
            fprintf(stderr, "warning: madvise(.., MADV_WILLNEED) failed: %s\n", strerror(rc));
        }
    }
    if (numa) {
        const int rc = posix_madvise(addr, file->size, POSIX_MADV_RANDOM);
        if (rc != 0) {
            fprintf(stderr, "warning: madvise(.., MADV_RANDOM) failed: %s\n", strerror(rc));
        }
    }
}

legacy_mmap::~legacy_mmap() { munmap(addr, size); }

legacy_mlock::~legacy_mlock() {
    if (size != 0 && munlock(addr, size) != 0) {
        fprintf(stderr, "warning: failed to munlock buffer: %s\n", strerror(errno));
    }
}

void legacy_mlock::init(void * ptr) {
    // Allows one start address per lock, set before anything is locked.
    LLAMA_LEGACY_ASSERT(gen, addr == NULL && size == 0);
    addr = ptr;
}

void legacy_mlock::grow_to(size_t target_size) {
    LLAMA_LEGACY_ASSERT(gen, addr);
    if (failed_already) {
        return;
    }
    const size_t granularity = (size_t) sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, relying on the page size being a power of two: 5000 with 4096-byte
    // pages gives 9095 & ~4095 = 8192.
    target_size = (target_size + granularity - 1) & ~(granularity - 1);
    if (target_size <= size) {
        return;
    }
    const size_t asked = target_size - size;
    // Only the part beyond the locked prefix is requested; size advances on success alone, so the
    // destructor unlocks just what was locked.
    if (mlock((char *) addr + size, asked) == 0) {
        size = target_size;
        return;
    }
    // Saved at once, because getrlimit may overwrite errno before the message is printed.
    const int err = errno;
    const char * suggestion = "";
    struct rlimit lock_limit;
    if (err == ENOMEM && getrlimit(RLIMIT_MEMLOCK, &lock_limit) == 0 &&
        lock_limit.rlim_max <= lock_limit.rlim_cur + asked) {
        suggestion = "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
    }
    fprintf(stderr, "warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s", asked,
            size, strerror(err), suggestion);
    failed_already = true;
}

} // namespace legacy_llama
