#pragma once

// The one resize call of the image service, in the form of the newer stb
// resizer's linear-colour function, over Debian's stb_image_resize 0.97
// (linear colour, edge clamp, Catmull-Rom when enlarging, Mitchell when
// reducing).

typedef enum {
    STBIR_RGB = 3,
} stbir_pixel_layout;

// Returns output, or null when the resize fails. A stride of 0 means tightly
// packed rows.
unsigned char * stbir_resize_uint8_linear(const unsigned char * input_pixels, int input_w, int input_h,
                                          int input_stride_in_bytes, unsigned char * output_pixels, int output_w,
                                          int output_h, int output_stride_in_bytes, stbir_pixel_layout pixel_layout);
