/*
 * Wraps a C stream so that callers get either the whole block they asked for or an exception. The
 * constructor measures the size once, and remaining() and read_string() check lengths against that
 * value. The methods are const yet move the shared stream position, so the order of calls matters.
 */
#include "llama-legacy-file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace legacy_llama {

legacy_file::legacy_file(const char * path, const char * mode, generation gen_) : gen(gen_) {
    fp = fopen(path, mode);
    if (fp == nullptr) {
        throw std::runtime_error(llama_util_format("failed to open %s: %s", path, strerror(errno)));
    }
    seek(0, SEEK_END);
    size = tell();
    seek(0, SEEK_SET);
}

legacy_file::~legacy_file() {
    if (fp != nullptr) {
        fclose(fp);
    }
}

size_t legacy_file::tell() const {
    const long ret = ftell(fp);
    LLAMA_LEGACY_ASSERT(gen, ret != -1);
    return (size_t) ret;
}

void legacy_file::seek(size_t offset, int whence) const {
    const int ret = fseek(fp, (long) offset, whence);
    LLAMA_LEGACY_ASSERT(gen, ret == 0);
}

size_t legacy_file::remaining() const {
    const size_t pos = tell();
    // The position can lie past the size measured at open, for instance while writing a new file;
    // the test then gives 0 instead of a wrapped huge number.
    return pos < size ? size - pos : 0;
}

void legacy_file::read_raw(void * ptr, size_t len) const {
    // fread returns 0 for an empty block, which the check below would take for the end of the
    // file.
    if (len == 0) {
        return;
    }
    // Cleared so that the message cannot carry an error left over from an earlier call.
    errno = 0;
    // One item of len bytes, so a partial read also counts as 0.
    const size_t got = fread(ptr, len, 1, fp);
    if (ferror(fp)) {
        throw std::runtime_error(llama_util_format("read error: %s", strerror(errno)));
    }
    if (got != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

uint32_t legacy_file::read_u32() const {
    uint32_t v;
    read_raw(&v, sizeof(v));
    return v;
}

std::string legacy_file::read_string(uint32_t len) const {
    // never size a buffer beyond what the file still holds
    if (len > remaining()) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    std::string s(len, '\0');
    read_raw(&s[0], len);
    return s;
}

void legacy_file::write_raw(const void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    const size_t ret = fwrite(ptr, len, 1, fp);
    if (ret != 1) {
        throw std::runtime_error(llama_util_format("write error: %s", strerror(errno)));
    }
}

} // namespace legacy_llama
