// Chooses the decoder from the leading bytes and bounds the pixel memory a
// header may ask for.

#include "image-decode.h"

#include "image-codecs.h"

#include <new>

namespace image_decode {

// The header is parsed into a local and copied out only after every check, so a false return
// leaves *header as it was.
bool read_image_header(const uint8_t * bytes, size_t size, image_header * header) {
    if (bytes == nullptr || header == nullptr) {
        return false;
    }
    image_header h;
    bool ok = false;
    if (is_png(bytes, size)) {
        ok = read_png_header(bytes, size, &h);
    } else if (is_jpeg(bytes, size)) {
        ok = read_jpeg_header(bytes, size, &h);
    }
    // both sides are positive ints here, so the product cannot overflow
    if (!ok || h.width < 1 || h.height < 1 || 3 * (uint64_t) h.width * (uint64_t) h.height > IMAGE_MAX_RGB_BYTES) {
        return false;
    }
    *header = h;
    return true;
}

bool decode_image_rgb(const uint8_t * bytes, size_t size, const image_header & header, std::vector<uint8_t> * rgb) {
    // The size is checked again because header comes from the caller and decides the allocation:
    // 640 x 480 takes 921600 bytes.
    if (bytes == nullptr || rgb == nullptr || header.width < 1 || header.height < 1 ||
        3 * (uint64_t) header.width * (uint64_t) header.height > IMAGE_MAX_RGB_BYTES) {
        return false;
    }
    try {
        std::vector<uint8_t> pixels((size_t) 3 * header.width * header.height);
        bool ok = false;
        if (is_png(bytes, size)) {
            ok = decode_png_rgb(bytes, size, header, pixels.data());
        } else if (is_jpeg(bytes, size)) {
            // Four CMYK bytes per pixel. The buffer is owned here because the decoder leaves by
            // longjmp on errors and may hold no object with a destructor.
            std::vector<uint8_t> row((size_t) 4 * header.width);
            ok = decode_jpeg_rgb(bytes, size, header, pixels.data(), row.data());
        }
        if (ok) {
            // Swapped only after a full decode, so a failure part way leaves the caller's pixels
            // unchanged.
            rgb->swap(pixels);
        }
        return ok;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

} // namespace image_decode
