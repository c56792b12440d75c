// Reading an image file whole, for decoding from memory.

#include "image-decode.h"

#include <cstdio>
#include <new>

namespace imageio {

bool read_image_file(const char * path, size_t max_size, std::vector<uint8_t> * bytes) {
    if (path == nullptr || bytes == nullptr) {
        return false;
    }
    FILE * file = fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    bool ok = false;
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    if (size >= 0 && (unsigned long) size <= max_size && fseek(file, 0, SEEK_SET) == 0) {
        try {
            std::vector<uint8_t> data((size_t) size);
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

} // namespace imageio
