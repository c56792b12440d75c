// PNG through libpng. Decoding asks libpng for 8-bit RGB: palettes and grey
// expanded, alpha and transparency dropped, 16-bit samples cut to their
// high byte, no gamma applied. Only the chunks that carry pixels are read
// (IHDR, PLTE, tRNS, IDAT); every ancillary chunk is skipped unparsed.
//
// libpng reports errors by longjmp: the functions that set the jump point
// keep no object with a destructor alive across it.

#include "image-codecs.h"

#include <png.h>

#include <climits>
#include <csetjmp>
#include <cstring>

namespace image_decode {

namespace {

struct png_source {
    const uint8_t * next;
    size_t          left;
};

void read_source(png_structp png, png_bytep out, size_t length) {
    auto * src = (png_source *) png_get_io_ptr(png);
    if (length > src->left) {
        png_error(png, "truncated");
    }
    memcpy(out, src->next, length);
    src->next += length;
    src->left -= length;
}

[[noreturn]] void fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void quiet(png_structp, png_const_charp) {}

// The channels the file stores, as image_header counts them: a
// transparency chunk counts as alpha.
int stored_channels(png_structp png, png_infop info) {
    const int trns = png_get_valid(png, info, PNG_INFO_tRNS) ? 1 : 0;
    switch (png_get_color_type(png, info)) {
        case PNG_COLOR_TYPE_GRAY:       return 1 + trns;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB:        return 3 + trns;
        case PNG_COLOR_TYPE_RGB_ALPHA:  return 4;
        case PNG_COLOR_TYPE_PALETTE:    return 3 + trns;
        default:                        return 0;
    }
}

// Reads the signature and the chunks before the pixel data into header; with
// rgb set, also the pixels, which must be 8-bit RGB of header's size.
bool read_png(const uint8_t * bytes, size_t size, image_header * header, uint8_t * rgb) {
    png_source  src  = { bytes, size };
    png_structp png  = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, quiet);
    png_infop   info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, read_source);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    const int channels = stored_channels(png, info);
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX || channels == 0) {
        png_error(png, "bad header");
    }
    if (rgb == nullptr) {
        header->width    = (int) width;
        header->height   = (int) height;
        header->channels = channels;
        png_destroy_read_struct(&png, &info, nullptr);
        return true;
    }
    if ((int) width != header->width || (int) height != header->height || channels != header->channels) {
        png_error(png, "header changed");
    }

    png_set_strip_16(png);
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != (size_t) 3 * width) {
        png_error(png, "not RGB");
    }
    // Interlaced images: every pass writes its own pixels into the rows, so
    // the last pass leaves each row complete.
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, rgb + (size_t) 3 * width * y, nullptr);
        }
    }
    // what follows the pixel data is not needed, so IEND is not waited for
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

bool is_png(const uint8_t * bytes, size_t size) {
    return size >= 8 && png_sig_cmp(bytes, 0, 8) == 0;
}

bool read_png_header(const uint8_t * bytes, size_t size, image_header * header) {
    return read_png(bytes, size, header, nullptr);
}

bool decode_png_rgb(const uint8_t * bytes, size_t size, const image_header & header, uint8_t * rgb) {
    image_header expect = header;
    return read_png(bytes, size, &expect, rgb);
}

} // namespace image_decode
