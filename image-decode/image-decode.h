#pragma once

// Decoding untrusted PNG and JPEG bytes into 8-bit RGB pixels. Every other
// format is refused. A caller reads the header first, checks the declared
// size against its own limits, and only then decodes: no pixel memory is
// taken for an image that its caller would refuse.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image_decode {

// Decoded images never exceed this many bytes of RGB (3 * width * height);
// larger declared sizes are refused from the header.
constexpr uint64_t IMAGE_MAX_RGB_BYTES = uint64_t(1) << 30;

// What encoded bytes declare before any pixel is decoded: the size and the
// channels the file stores (1 grey, 2 grey and alpha, 3 colour, 4 colour and
// alpha; a PNG palette counts as colour, a PNG transparency chunk as alpha;
// a JPEG of three or four components counts 3).
struct image_header {
    int width    = 0;
    int height   = 0;
    int channels = 0;
};

// Reads the header of PNG or JPEG bytes; false for any other bytes, for a
// header that does not parse and for a size above IMAGE_MAX_RGB_BYTES.
bool read_image_header(const uint8_t * bytes, size_t size, image_header * header);

// Decodes bytes whose header read_image_header gave as header into
// 3 * width * height bytes of RGB, rows top to bottom (alpha dropped, grey
// repeated, 16-bit samples cut to their high byte, CMYK turned into RGB).
// false, with rgb unchanged, when the bytes do not decode to that header or
// the memory cannot be had.
bool decode_image_rgb(const uint8_t * bytes, size_t size, const image_header & header, std::vector<uint8_t> * rgb);

// The whole file at path, when it opens, reads completely and holds at most
// max_size bytes.
bool read_image_file(const char * path, size_t max_size, std::vector<uint8_t> * bytes);

} // namespace image_decode
