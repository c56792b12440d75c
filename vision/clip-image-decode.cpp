// Decoding image files and image bytes into 8-bit RGB images with stb_image
// (Debian's libstb, linked into the library). The header is read first, so
// that an image declaring a huge size is refused before any pixel memory is
// taken for it.

#include "clip-impl.h"

#include <stb/stb_image.h>

#include <climits>
#include <cstdio>
#include <stdexcept>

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

// Moves decoded RGB pixels into img and releases them; false (img
// unchanged) when their copy cannot be made.
bool take_pixels(stbi_uc * data, int nx, int ny, clip_image_u8 * img, const char * fn) {
    bool ok = size_accepted(nx, ny, fn);
    if (ok) {
        try {
            img->pixels.assign(data, data + (size_t) 3 * nx * ny);
            img->nx = nx;
            img->ny = ny;
        } catch (const std::exception & e) {
            fprintf(stderr, "%s: %s\n", fn, e.what());
            ok = false;
        }
    }
    stbi_image_free(data);
    return ok;
}

} // namespace

extern "C" {

bool clip_image_load_from_file(const char * fname, struct clip_image_u8 * img) {
    int nx = 0, ny = 0, nc = 0;
    if (fname == nullptr || img == nullptr || !stbi_info(fname, &nx, &ny, &nc)) {
        fprintf(stderr, "%s: failed to load image '%s'\n", __func__, fname ? fname : "(null)");
        return false;
    }
    if (!size_accepted(nx, ny, __func__)) {
        return false;
    }
    stbi_uc * data = stbi_load(fname, &nx, &ny, &nc, 3);
    if (data == nullptr) {
        fprintf(stderr, "%s: failed to load image '%s'\n", __func__, fname);
        return false;
    }
    return take_pixels(data, nx, ny, img, __func__);
}

bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, struct clip_image_u8 * img) {
    // the decoder takes an int length
    int nx = 0, ny = 0, nc = 0;
    if (bytes == nullptr || img == nullptr || bytes_length == 0 || bytes_length > (size_t) INT_MAX ||
        !stbi_info_from_memory(bytes, (int) bytes_length, &nx, &ny, &nc)) {
        fprintf(stderr, "%s: failed to decode image bytes\n", __func__);
        return false;
    }
    if (!size_accepted(nx, ny, __func__)) {
        return false;
    }
    stbi_uc * data = stbi_load_from_memory(bytes, (int) bytes_length, &nx, &ny, &nc, 3);
    if (data == nullptr) {
        fprintf(stderr, "%s: failed to decode image bytes\n", __func__);
        return false;
    }
    return take_pixels(data, nx, ny, img, __func__);
}

} // extern "C"
