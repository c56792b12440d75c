// Reading an image file whole, for decoding from memory.

#include "image-decode.h"

#include <cstdio>
#include <new>
#include <sys/stat.h>

namespace image_decode {

bool read_image_file(const char * path, size_t max_size, std::vector<uint8_t> * bytes) {
    if (path == nullptr || bytes == nullptr) {
        return false;
    }
    FILE * file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    // only a regular file has a size to trust (a folder opens too)
    struct stat st;
    bool ok = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              (uint64_t) st.st_size <= max_size;
    if (ok) {
        try {
            std::vector<uint8_t> data((size_t) st.st_size);
            // one byte more than the size shows a file that grew meanwhile
            uint8_t extra = 0;
            ok = fread(data.data(), 1, data.size(), file) == data.size() && fread(&extra, 1, 1, file) == 0 &&
                 !ferror(file);
            if (ok) {
                bytes->swap(data);
            }
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    fclose(file);
    return ok;
}

} // namespace image_decode
