// The image records and their batches.

#include "clip-impl.h"

#include <new>

namespace {

// Both batch kinds own one array of records.
template <typename Batch>
void free_batch(Batch * batch) {
    if (batch != nullptr && batch->n_images > 0) {
        delete[] batch->images;
        batch->images   = nullptr;
        batch->n_images = 0;
    }
}

} // namespace

extern "C" {

struct clip_image_u8 * clip_image_u8_init(void) {
    return new (std::nothrow) clip_image_u8();
}

struct clip_image_f32 * clip_image_f32_init(void) {
    return new (std::nothrow) clip_image_f32();
}

void clip_image_u8_free(struct clip_image_u8 * img) {
    delete img;
}

void clip_image_f32_free(struct clip_image_f32 * img) {
    delete img;
}

void clip_image_u8_batch_free(struct clip_image_u8_batch * batch) {
    free_batch(batch);
}

void clip_image_f32_batch_free(struct clip_image_f32_batch * batch) {
    free_batch(batch);
}

} // extern "C"
