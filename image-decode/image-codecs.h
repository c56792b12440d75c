#pragma once

// The two decoders behind image-decode.h. Each reads its own format only;
// the header functions fill the width, height and stored channels, the
// decode functions write exactly 3 * width * height bytes at rgb and fail
// when the bytes declare anything other than header.

#include "image-decode.h"

namespace image_decode {

bool is_png(const uint8_t * bytes, size_t size);
bool read_png_header(const uint8_t * bytes, size_t size, image_header * header);
bool decode_png_rgb(const uint8_t * bytes, size_t size, const image_header & header, uint8_t * rgb);

bool is_jpeg(const uint8_t * bytes, size_t size);
bool read_jpeg_header(const uint8_t * bytes, size_t size, image_header * header);
// row is scratch space of 4 * header.width bytes.
bool decode_jpeg_rgb(const uint8_t * bytes, size_t size, const image_header & header, uint8_t * rgb, uint8_t * row);

} // namespace image_decode
