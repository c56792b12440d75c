/*
 * Opens a converter's destination and moves the finished file into place. A successful open has to
 * come before commit, and the two share the stream and the temporary name. Whatever is still set
 * when the object dies is closed and removed by the destructor.
 */
#include "rwkv-output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace lantern_rwkv {

rwkv_output_file::~rwkv_output_file() {
    if (file_ != nullptr) {
        fclose(file_);
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
    }
}

rwkv_output_file::open_result rwkv_output_file::open(const char * path, FILE * input) {
    path_ = path;
    struct stat out_st, in_st;
    const bool exists = stat(path, &out_st) == 0;
    if (exists && fstat(fileno(input), &in_st) == 0 && out_st.st_dev == in_st.st_dev &&
        out_st.st_ino == in_st.st_ino) {
        return SAME_AS_INPUT;
    }
    if (exists && !S_ISREG(out_st.st_mode)) {
        file_ = fopen(path, "wb");
        return file_ != nullptr ? OPENED : NOT_OPENED;
    }
    // A new name beside the output, created with the usual permissions of
    // a new file (the process's mask applies).
    static std::atomic<unsigned> counter{ 0 };
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; attempt++) {
        temp_ = path_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        // O_EXCL refuses a name that already exists, and the loop then tries the next counter
        // value.
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        // Forgets the name, so that the destructor does not delete a file this object never
        // created.
        temp_.clear();
        return NOT_OPENED;
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        close(fd);
        return NOT_OPENED;
    }
    return OPENED;
}

bool rwkv_output_file::commit() {
    const bool flushed = fflush(file_) == 0 && !ferror(file_);
    const bool closed = fclose(file_) == 0;
    // fclose gives up the stream even when it fails, so the pointer is cleared before any return
    // to prevent a second close.
    file_ = nullptr;
    if (!flushed || !closed) {
        return false;
    }
    if (temp_.empty()) {
        return true;
    }
    if (rename(temp_.c_str(), path_.c_str()) != 0) {
        return false;
    }
    temp_.clear();
    return true;
}

}  // namespace lantern_rwkv
