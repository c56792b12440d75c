#pragma once

// The steps of the Canny edge map behind the exported preprocess_canny, on
// host F32 tensors (ne[0] = x fastest, rows top first).

#include "sd-impl.h"

namespace SD_NS {

// 2-D cross-correlation of a single-channel image with a kernel, stride 1,
// zero padding on both axes; input and output may be the same tensor. False
// when the work memory cannot be had.
bool convolve(ggml_tensor * input, ggml_tensor * output, ggml_tensor * kernel, int padding);
void gaussian_kernel(ggml_tensor * kernel);
void grayscale(ggml_tensor * rgb_img, ggml_tensor * grayscale);
void prop_hypot(ggml_tensor * x, ggml_tensor * y, ggml_tensor * h);
void prop_arctan2(ggml_tensor * x, ggml_tensor * y, ggml_tensor * h);
// Scales to a largest element of 1; a tensor whose largest element is not
// above 0 is left as it is.
void normalize_tensor(ggml_tensor * g);
void non_max_supression(ggml_tensor * result, ggml_tensor * G, ggml_tensor * D);
void threshold_hystersis(ggml_tensor * img, float high_threshold, float low_threshold, float weak, float strong);

} // namespace SD_NS
