// JPEG through libjpeg-turbo with its default decoding (accurate integer
// transform, smooth upsampling), grey, YCbCr and RGB files converted to RGB
// by the library, CMYK and YCCK files received as CMYK and turned into RGB
// here. A file that ends before its image does is refused; other data
// errors that the library decodes past (bytes between markers, a bad
// progression) keep the pixels it gives.
//
// libjpeg reports errors by longjmp: the functions that set the jump point
// keep no object with a destructor alive across it.

#include "image-codecs.h"

#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <csetjmp>

#include <jpeglib.h>
#include <jerror.h>

namespace image_decode {

namespace {

// More scans than any encoder writes. Each scan passes over the whole
// image, so a file of many tiny scans would otherwise cost time far beyond
// its size.
constexpr int JPEG_MAX_SCANS = 500;

struct jpeg_errors {
    jpeg_error_mgr     mgr;
    jpeg_progress_mgr  progress;
    jmp_buf            jump;
};

[[noreturn]] void fail(j_common_ptr cinfo) {
    longjmp(((jpeg_errors *) cinfo->err)->jump, 1);
}

// Warnings are not printed; the one that says the data ran out fails the
// decode.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        fail(cinfo);
    }
}

void limit_scans(j_common_ptr cinfo) {
    if (((j_decompress_ptr) cinfo)->input_scan_number > JPEG_MAX_SCANS) {
        fail(cinfo);
    }
}

// The channels image_header counts for the file's components; 0 for
// components this decoder does not turn into RGB.
int stored_channels(const jpeg_decompress_struct & cinfo) {
    switch (cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE: return cinfo.num_components == 1 ? 1 : 0;
        case JCS_YCbCr:
        case JCS_RGB:       return cinfo.num_components == 3 ? 3 : 0;
        case JCS_CMYK:
        case JCS_YCCK:      return cinfo.num_components == 4 ? 3 : 0;
        default:            return 0;
    }
}

// One CMYK sample pair to a colour channel: the light that the ink and the
// black let through, c * k / 255 rounded. CMYK files are read in Adobe's
// polarity (255 is no ink), the one their writers use, with or without the
// Adobe marker.
inline uint8_t cmyk_channel(unsigned c, unsigned k) {
    const unsigned t = c * k + 128;
    return (uint8_t) ((t + (t >> 8)) >> 8);
}

// Reads the header into header; with rgb set, also the pixels, which must
// come out at header's size.
bool read_jpeg(const uint8_t * bytes, size_t size, image_header * header, uint8_t * rgb, uint8_t * row) {
    jpeg_decompress_struct cinfo  = {};
    jpeg_errors            errors = {};
    cinfo.err                        = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit            = fail;
    errors.mgr.emit_message          = on_message;
    errors.progress.progress_monitor = limit_scans;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &errors.progress;
    jpeg_mem_src(&cinfo, bytes, (unsigned long) size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        fail((j_common_ptr) &cinfo);
    }
    const int channels = stored_channels(cinfo);
    if (channels == 0 || cinfo.image_width < 1 || cinfo.image_height < 1) {
        fail((j_common_ptr) &cinfo);
    }
    if (rgb == nullptr) {
        header->width    = (int) cinfo.image_width;
        header->height   = (int) cinfo.image_height;
        header->channels = channels;
        jpeg_destroy_decompress(&cinfo);
        return true;
    }
    if ((int) cinfo.image_width != header->width || (int) cinfo.image_height != header->height ||
        channels != header->channels) {
        fail((j_common_ptr) &cinfo);
    }

    const bool cmyk = cinfo.num_components == 4;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != cinfo.image_width || cinfo.output_height != cinfo.image_height ||
        cinfo.output_components != (cmyk ? 4 : 3)) {
        fail((j_common_ptr) &cinfo);
    }
    const size_t width = cinfo.output_width;
    while (cinfo.output_scanline < cinfo.output_height) {
        uint8_t * out = rgb + 3 * width * cinfo.output_scanline;
        JSAMPROW  dst = cmyk ? row : out;
        if (jpeg_read_scanlines(&cinfo, &dst, 1) != 1) {
            fail((j_common_ptr) &cinfo);
        }
        for (size_t x = 0; cmyk && x < width; ++x) {
            const uint8_t * s = row + 4 * x;
            out[3 * x + 0] = cmyk_channel(s[0], s[3]);
            out[3 * x + 1] = cmyk_channel(s[1], s[3]);
            out[3 * x + 2] = cmyk_channel(s[2], s[3]);
        }
    }
    // the rest of the file holds no pixels, so EOI is not waited for
    jpeg_destroy_decompress(&cinfo);
    return true;
}

} // namespace

bool is_jpeg(const uint8_t * bytes, size_t size) {
    return size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

bool read_jpeg_header(const uint8_t * bytes, size_t size, image_header * header) {
    return read_jpeg(bytes, size, header, nullptr, nullptr);
}

bool decode_jpeg_rgb(const uint8_t * bytes, size_t size, const image_header & header, uint8_t * rgb, uint8_t * row) {
    image_header expect = header;
    return read_jpeg(bytes, size, &expect, rgb, row);
}

} // namespace image_decode
