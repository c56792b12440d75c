/* A plain C caller of the vision projector that sees only its public
 * headers: it must compile as C, link every declared function from the
 * shared library, and get the failures of the entry points without a file. */

#include "clip.h"
#include "llava.h"
#include "test-c-api-check.h"

#include <stdio.h>

int main(void) {
    unsigned linked = 0;
    for (unsigned i = 0; i < lantern_api_function_count; i++) {
        linked += lantern_api_functions[i] != NULL;
    }
    struct clip_image_u8 * img = clip_image_u8_init();
    const unsigned char not_an_image[4] = { 1, 2, 3, 4 };
    struct clip_image_f32_batch batch = { NULL, 0 };
    const int ok = linked == lantern_api_function_count && img != NULL &&
                   !clip_image_load_from_bytes(not_an_image, sizeof(not_an_image), img) &&
                   clip_model_load("/nonexistent/projector.gguf", 0) == NULL &&
                   llava_image_embed_make_with_filename(NULL, 1, "/nonexistent/image.png") == NULL;
    clip_image_f32_batch_free(&batch);
    clip_image_u8_free(img);
    clip_free(NULL);
    printf("%u projector functions linked\n", lantern_api_function_count);
    return ok ? 0 : 1;
}
