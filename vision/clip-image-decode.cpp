// Decoding image files and image bytes into 8-bit RGB images with the
// library's PNG and JPEG decoder (image-decode). The header is read first, so
// that an image declaring a huge size is refused before any pixel memory is
// taken for it.

#include "ggml-guard.h"
#include "clip-impl.h"

#include "image-decode.h"

#include <climits>
#include <cstdio>

using namespace CLIP_NS;

namespace {

bool size_accepted(int nx, int ny, const char * fn) {
    if (nx < 1 || ny < 1 || nx > CLIP_IMAGE_MAX_SIDE || ny > CLIP_IMAGE_MAX_SIDE) {
        fprintf(stderr, "%s: an image of %d x %d pixels is outside 1 to %d pixels a side\n", fn, nx, ny,
                CLIP_IMAGE_MAX_SIDE);
        return false;
    }
    return true;
}

enum class decoded { ok, undecodable, refused };

// Decodes bytes into img; anything but ok leaves img unchanged, refused
// after saying why.
decoded decode_into(const unsigned char * bytes, size_t length, clip_image_u8 * img, const char * fn) {
    image_decode::image_header header;
    if (!image_decode::read_image_header(bytes, length, &header)) {
        return decoded::undecodable;
    }
    if (!size_accepted(header.width, header.height, fn)) {
        return decoded::refused;
    }
    std::vector<uint8_t> pixels;
    if (!image_decode::decode_image_rgb(bytes, length, header, &pixels)) {
        return decoded::undecodable;
    }
    img->pixels.swap(pixels);
    img->nx = header.width;
    img->ny = header.height;
    return decoded::ok;
}

} // namespace

extern "C" {

bool clip_image_load_from_file(const char * fname, struct clip_image_u8 * img) {
    const char * const export_name = __func__;
    return ggml_guard(false, ggml_guard_to_stderr(export_name), [&]() -> bool {
        decoded result = decoded::undecodable;
        std::vector<uint8_t> bytes;
        // lengths above INT_MAX were never decoded
        if (fname != nullptr && img != nullptr && image_decode::read_image_file(fname, (size_t) INT_MAX, &bytes)) {
            result = decode_into(bytes.data(), bytes.size(), img, export_name);
        }
        if (result == decoded::undecodable) {
            fprintf(stderr, "%s: failed to load image '%s'\n", export_name, fname ? fname : "(null)");
        }
        return result == decoded::ok;
    });
}

bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, struct clip_image_u8 * img) {
    const char * const export_name = __func__;
    return ggml_guard(false, ggml_guard_to_stderr(export_name), [&]() -> bool {
        // lengths above INT_MAX were never decoded
        decoded result = decoded::undecodable;
        if (bytes != nullptr && img != nullptr && bytes_length > 0 && bytes_length <= (size_t) INT_MAX) {
            result = decode_into(bytes, bytes_length, img, export_name);
        }
        if (result == decoded::undecodable) {
            fprintf(stderr, "%s: failed to decode image bytes\n", export_name);
        }
        return result == decoded::ok;
    });
}

} // extern "C"
