// Host-side tensor utilities, tiled processing of large images and the
// sinusoidal size embedding.
#define SD_SOURCE SD_SOURCE_PREFIX "ggml_extend"
#include "ggml_extend.h"

#include "util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace SD_NS {

// Works on tensors from the host side: converts images between interleaved pixels and planar
// tensors, does element-wise arithmetic, processes large images tile by tile and fills sinusoidal
// embeddings. element_offset turns four indices into a byte offset through the tensor's strides;
// the single-element read and write use it, and the image conversions and the tiler are built on
// those two. The in-place helpers and the embedding use the data pointer directly, so they need
// contiguous F32 tensors in host memory. The tiler leaves the real work to its callback and owns
// nothing but a temporary context for two tiles.
static size_t element_offset(const ggml_tensor * t, int i0, int i1, int i2, int i3) {
    return (size_t) i3 * t->nb[3] + (size_t) i2 * t->nb[2] + (size_t) i1 * t->nb[1] + (size_t) i0 * t->nb[0];
}

void tensor_write_f32(ggml_tensor * tensor, float value, int i0, int i1, int i2, int i3) {
    // Writing goes straight through the data pointer, unlike reading, so the tensor must be in
    // host memory.
    SD_ASSERT(tensor->nb[0] == sizeof(float));
    *(float *) ((char *) tensor->data + element_offset(tensor, i0, i1, i2, i3)) = value;
}

float tensor_read_f32(ggml_tensor * tensor, int i0, int i1, int i2, int i3) {
    const size_t offset = element_offset(tensor, i0, i1, i2, i3);
    // A tensor with a backend buffer may be in device memory, where its data pointer can't be
    // dereferenced, so the backend copies the value out.
    if (tensor->buffer != nullptr) {
        float value;
        ggml_backend_tensor_get(tensor, &value, offset, sizeof(float));
        return value;
    }
    SD_ASSERT(tensor->nb[0] == sizeof(float));
    return *(float *) ((char *) tensor->data + offset);
}

// Interleaved RGB of the output's size into planar [W, H, 3, N].
template <typename T> static void interleaved_to_tensor(const T * image, ggml_tensor * output, float scale) {
    const int64_t width    = output->ne[0];
    const int64_t height   = output->ne[1];
    const int64_t channels = output->ne[2];
    SD_ASSERT(channels == 3 && output->type == GGML_TYPE_F32);
    for (int iy = 0; iy < height; iy++) {
        for (int ix = 0; ix < width; ix++) {
            for (int k = 0; k < channels; k++) {
                // A scale of exactly 1 means the values are taken as they are. For bytes, 255
                // becomes 1.0 and 51 becomes 0.2. In an image 4 wide, the blue value at x = 1, y =
                // 1 is element (1 * 4 + 1) * 3 + 2 = 17.
                const float value = scale == 1.0f ? (float) image[(iy * width + ix) * channels + k]
                                                  : image[(iy * width + ix) * channels + k] / scale;
                // The fourth index stays 0, so only the first image of a batch is filled.
                tensor_write_f32(output, value, ix, iy, k);
            }
        }
    }
}

void image_u8_to_tensor(const uint8_t * image, ggml_tensor * output) {
    interleaved_to_tensor(image, output, 255.0f);
}

void image_f32_to_tensor(const float * image, ggml_tensor * output) {
    interleaved_to_tensor(image, output, 1.0f);
}

uint8_t * tensor_to_image_u8(ggml_tensor * input) {
    const int64_t width    = input->ne[0];
    const int64_t height   = input->ne[1];
    const int64_t channels = input->ne[2];
    SD_ASSERT(channels == 3 && input->type == GGML_TYPE_F32);
    // The caller owns this array and releases it with free(); null means the allocation failed.
    uint8_t * image = (uint8_t *) malloc((size_t) (width * height * channels));
    if (image == nullptr) {
        return nullptr;
    }
    for (int iy = 0; iy < height; iy++) {
        for (int ix = 0; ix < width; ix++) {
            for (int k = 0; k < channels; k++) {
                const float value = tensor_read_f32(input, ix, iy, k);
                // 0.5 gives 127.5 and is cut to 127. Converting a float outside the byte range is
                // undefined in C++, which is why callers clamp to 0..1 first.
                image[(iy * width + ix) * channels + k] = (uint8_t) (value * 255.0f);
            }
        }
    }
    return image;
}

void tensor_add_in_place(ggml_tensor * a, ggml_tensor * b) {
    // Only the element counts are compared. The loop pairs elements by flat position, so both
    // tensors need the same layout.
    SD_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    const int64_t n = ggml_nelements(a);
    float * pa = (float *) a->data;
    const float * pb = (const float *) b->data;
    for (int64_t i = 0; i < n; i++) {
        pa[i] += pb[i];
    }
}

void tensor_scale_in_place(ggml_tensor * a, float s) {
    const int64_t n = ggml_nelements(a);
    float * pa = (float *) a->data;
    for (int64_t i = 0; i < n; i++) {
        pa[i] *= s;
    }
}

void tensor_clamp_in_place(ggml_tensor * a, float lo, float hi) {
    const int64_t n = ggml_nelements(a);
    float * pa = (float *) a->data;
    for (int64_t i = 0; i < n; i++) {
        // A NaN fails both comparisons and passes through unchanged.
        pa[i] = pa[i] < lo ? lo : (pa[i] > hi ? hi : pa[i]);
    }
}

float read_scalar_tensor(ggml_tensor * tensor) {
    SD_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16);
    if (tensor->type == GGML_TYPE_F32) {
        float value;
        ggml_backend_tensor_get(tensor, &value, 0, sizeof(float));
        return value;
    }
    // A half float is fetched as its raw two bytes and widened on the host.
    ggml_fp16_t value;
    ggml_backend_tensor_get(tensor, &value, 0, sizeof(value));
    return ggml_fp16_to_fp32(value);
}

void process_image_in_tiles(ggml_tensor * input, ggml_tensor * output, int scale, int tile_size,
                            const TileCallback & on_processing, float tile_overlap_factor) {
    const int input_width   = (int) input->ne[0];
    const int input_height  = (int) input->ne[1];
    const int output_width  = (int) output->ne[0];
    const int output_height = (int) output->ne[1];
    SD_ASSERT(input_width % 2 == 0 && input_height % 2 == 0 && output_width % 2 == 0 && output_height % 2 == 0);

    // A tile of 64 with a factor of 0.5 gives an overlap of 32 and a step of 32. A factor of 1
    // leaves a step of 0, which the check below refuses.
    const int overlap = (int) (tile_size * tile_overlap_factor);
    const int step    = tile_size - overlap;
    // Tiles must fit the input and advance, and the output must be the
    // scaled input: otherwise tile offsets would go negative or the walk
    // would not end.
    if (tile_size < 1 || scale < 1 || step < 1 || input_width < tile_size || input_height < tile_size ||
        output_width != input_width * scale || output_height != input_height * scale) {
        log_message("tiling of %dx%d by %d tiles is not possible", input_width, input_height, tile_size);
        return;
    }

    const size_t in_channels  = (size_t) input->ne[2];
    const size_t out_channels = (size_t) output->ne[2];
    const size_t out_tile     = (size_t) tile_size * scale;
    // The context holds the tile data itself, so it needs room for both tiles plus tensor records.
    // With tile 64, scale 8, 4 channels in and 3 out, that is 16384 + 786432 floats, about 3.06
    // MB.
    const size_t mem_size =
        ((size_t) tile_size * tile_size * in_channels + out_tile * out_tile * out_channels) * sizeof(float) +
        3 * ggml_tensor_overhead();
    log_message("tile work buffer size: %.2f MB", mem_size / 1024.f / 1024.f);
    ggml_init_params params = { mem_size, nullptr, false };
    ggml_context * tiles_ctx = ggml_init(params);
    if (tiles_ctx == nullptr) {
        log_message("ggml_init() failed");
        return;
    }
    ggml_tensor * input_tile  = ggml_new_tensor_4d(tiles_ctx, GGML_TYPE_F32, tile_size, tile_size, input->ne[2], 1);
    ggml_tensor * output_tile = ggml_new_tensor_4d(tiles_ctx, GGML_TYPE_F32, (int64_t) out_tile,
                                                   (int64_t) out_tile, output->ne[2], 1);
    // The setup call gets the input tile for its shape; no pixels have been copied into it yet.
    on_processing(input_tile, nullptr, true);

    // An estimate that serves only the progress display. A 128x128 input with tile 64 and step 32
    // gives 16, while the walk visits 3 x 3 = 9 tiles.
    const int num_tiles = (input_width * input_height) / (step * step);
    log_message("processing %i tiles", num_tiles);
    pretty_progress(1, num_tiles, 0.0f);

    int   tile_count = 1;
    float last_time  = 0.0f;
    bool  last_y     = false;
    for (int y = 0; y < input_height && !last_y; y += step) {
        // A tile that would reach or pass the edge is moved back to end exactly on it, and the
        // walk stops after it. With height 100, tile 64 and step 32, the rows start at 0, 32 and
        // 36. Columns work the same way.
        if (y + tile_size >= input_height) {
            y      = input_height - tile_size;
            last_y = true;
        }
        bool last_x = false;
        for (int x = 0; x < input_width && !last_x; x += step) {
            if (x + tile_size >= input_width) {
                x      = input_width - tile_size;
                last_x = true;
            }
            const int64_t t1 = ggml_time_ms();
            SD_ASSERT(input->type == GGML_TYPE_F32 && output->type == GGML_TYPE_F32);
            for (int iy = 0; iy < tile_size; iy++) {
                for (int ix = 0; ix < tile_size; ix++) {
                    for (int k = 0; k < input->ne[2]; k++) {
                        tensor_write_f32(input_tile, tensor_read_f32(input, x + ix, y + iy, k), ix, iy, k);
                    }
                }
            }
            on_processing(input_tile, output_tile, false);

            const int x0    = x * scale;
            const int y0    = y * scale;
            // The overlap in output pixels: 32 input pixels at scale 8 make a band of 256.
            const int band  = overlap * scale;
            SD_ASSERT(input->type == GGML_TYPE_F32 && output->type == GGML_TYPE_F32);
            for (int iy = 0; iy < output_tile->ne[1]; iy++) {
                for (int ix = 0; ix < output_tile->ne[0]; ix++) {
                    for (int k = 0; k < output_tile->ne[2]; k++) {
                        float v = tensor_read_f32(output_tile, ix, iy, k);
                        if (band > 0) {
                            const float old = tensor_read_f32(output, x0 + ix, y0 + iy, k);
                            // The output already holds what earlier tiles wrote, which relies on
                            // the walk going left to right, then top to bottom. At ix = 0 the old
                            // value stays, and at ix = 64 of a 256 band the new tile counts for a
                            // quarter. Where the left and top bands meet, the left one decides.
                            if (x0 > 0 && ix < band) {
                                v = old + (v - old) * ((float) ix / band);
                            } else if (y0 > 0 && iy < band) {
                                v = old + (v - old) * ((float) iy / band);
                            }
                        }
                        tensor_write_f32(output, v, x0 + ix, y0 + iy, k);
                    }
                }
            }
            const int64_t t2 = ggml_time_ms();
            last_time        = (t2 - t1) / 1000.0f;
            pretty_progress(tile_count, num_tiles, last_time);
            tile_count++;
        }
    }
    // Since num_tiles is an estimate, the walk can finish below it; this brings the display to its
    // end.
    if (tile_count < num_tiles) {
        pretty_progress(num_tiles, num_tiles, last_time);
    }
    ggml_free(tiles_ctx);
}

void fill_sinusoidal_embedding(std::vector<float> values, ggml_tensor * embedding) {
    const int half = 128;
    const int dim  = 256;
    std::vector<float> freqs(half);
    for (int j = 0; j < half; j++) {
        // The frequencies fall geometrically from 1 at j = 0 through 0.01 at j = 64 towards
        // 1/10000.
        freqs[j] = (float) exp(-log(10000.0) * j / half);
    }
    std::vector<float> out(values.size() * dim, 0.0f);
    for (size_t i = 0; i < values.size(); i++) {
        for (int j = 0; j < half; j++) {
            const float arg     = values[i] * freqs[j];
            // Each row holds 128 cosines followed by 128 sines, so a value of 0 gives 128 ones and
            // then 128 zeros.
            out[i * dim + j]        = cosf(arg);
            out[i * dim + half + j] = sinf(arg);
        }
    }
    // The length comes from the tensor, so it must not hold more than values.size() * 256 floats,
    // or the copy would read past the end of out.
    memcpy(embedding->data, out.data(), ggml_nbytes(embedding));
}

} // namespace SD_NS
