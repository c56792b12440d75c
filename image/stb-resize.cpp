// The resize shim over stb_image_resize 0.97.
#include "stb-resize.h"

#include <stb/stb_image_resize.h>

// Passes one 8-bit resize to the library, with the layout's enum value serving as the channel
// count (STBIR_RGB is 3), and turns a zero result into a null pointer.
unsigned char * stbir_resize_uint8_linear(const unsigned char * input_pixels, int input_w, int input_h,
                                          int input_stride_in_bytes, unsigned char * output_pixels, int output_w,
                                          int output_h, int output_stride_in_bytes, stbir_pixel_layout pixel_layout) {
    const int ok = stbir_resize_uint8(input_pixels, input_w, input_h, input_stride_in_bytes, output_pixels, output_w,
                                      output_h, output_stride_in_bytes, (int) pixel_layout);
    return ok ? output_pixels : nullptr;
}
