// Image embeddings from encoded image bytes and from image files, and their
// release.

#include "clip-impl.h"
#include "llava.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace CLIP_NS {

namespace {

// The whole file in a new malloc'd array; false (with a message) on any
// failure, including a file that delivers fewer bytes than its size.
bool load_file_to_bytes(const char * path, unsigned char ** bytes_out, long * size_out) {
    const char * fn = "load_file_to_bytes";
    FILE * file = fopen(path, "rb");
    if (file == nullptr) {
        fprintf(stderr, "%s: can't read file %s\n", fn, path);
        return false;
    }
    // Stays -1 when the seek fails, and ftell also gives -1 on failure, so the single range test
    // below catches both.
    long size = -1;
    if (fseek(file, 0, SEEK_END) == 0) {
        size = ftell(file);
    }
    // the length goes on as an int32
    if (size < 0 || size > INT32_MAX || fseek(file, 0, SEEK_SET) != 0) {
        fprintf(stderr, "%s: can't read file %s\n", fn, path);
        fclose(file);
        return false;
    }
    // malloc(0) may return null, which would look like lack of memory, so an empty file gets one
    // byte. It loads successfully with size 0 and is turned down later by the length test on the
    // bytes.
    unsigned char * bytes = (unsigned char *) malloc(size > 0 ? (size_t) size : 1);
    if (bytes == nullptr) {
        fprintf(stderr, "%s: failed to alloc %ld bytes for file %s\n", fn, size, path);
        perror("Memory allocation error");
        fclose(file);
        return false;
    }
    // Cleared so that the read error message doesn't show a code left by an earlier call.
    errno = 0;
    const size_t got = fread(bytes, 1, (size_t) size, file);
    if (ferror(file)) {
        fprintf(stderr, "error: read error: %s\n", strerror(errno));
    } else if (got != (size_t) size) {
        fprintf(stderr, "error: unexpectedly reached end of file\n");
    }
    // Taken before fclose, because the stream can't be queried afterwards. The caller's outputs
    // are written only when this holds.
    const bool ok = !ferror(file) && got == (size_t) size;
    fclose(file);
    if (!ok) {
        free(bytes);
        return false;
    }
    *bytes_out = bytes;
    *size_out  = size;
    return true;
}

} // namespace

} // namespace CLIP_NS

extern "C" {

// Decodes the bytes to pixels, has them encoded into rows and wraps the rows in a new struct. The
// caller owns the result and releases it with llava_image_embed_free; null means failure.
struct llava_image_embed * llava_image_embed_make_with_bytes(struct clip_context * ctx_clip, int n_threads,
                                                             const unsigned char * image_bytes,
                                                             int image_bytes_length) {
    clip_image_u8 * img = clip_image_u8_init();
    if (img == nullptr) {
        return nullptr;
    }
    // The length is tested before the cast, since -1 as a size_t would become a huge count.
    if (image_bytes_length <= 0 || !clip_image_load_from_bytes(image_bytes, (size_t) image_bytes_length, img)) {
        clip_image_u8_free(img);
        fprintf(stderr, "%s: can't load image from bytes, is it a valid image?", __func__);
        return nullptr;
    }
    float * rows   = nullptr;
    int     n_rows = 0;
    const bool ok  = llava_image_embed_make_with_clip_img(ctx_clip, n_threads, img, &rows, &n_rows);
    // Released before the result is tested, so success and failure share this one call.
    clip_image_u8_free(img);
    if (!ok) {
        fprintf(stderr, "%s: coulnd't embed the image\n", __func__);
        return nullptr;
    }
    // Until this struct exists the rows belong to this function, hence the free when the
    // allocation fails.
    auto * embed = (llava_image_embed *) malloc(sizeof(llava_image_embed));
    if (embed == nullptr) {
        free(rows);
        return nullptr;
    }
    embed->rows   = rows;
    embed->n_rows = n_rows;
    return embed;
}

struct llava_image_embed * llava_image_embed_make_with_filename(struct clip_context * ctx_clip, int n_threads,
                                                                const char * image_path) {
    unsigned char * bytes = nullptr;
    long            size  = 0;
    if (image_path == nullptr || !CLIP_NS::load_file_to_bytes(image_path, &bytes, &size)) {
        fprintf(stderr, "%s: failed to load %s\n", __func__, image_path ? image_path : "(null)");
        return nullptr;
    }
    // The cast loses nothing, as the loader refuses sizes above INT32_MAX.
    llava_image_embed * embed = llava_image_embed_make_with_bytes(ctx_clip, n_threads, bytes, (int) size);
    free(bytes);
    return embed;
}

// Accepts null. The rows go first because their pointer is read from the struct.
void llava_image_embed_free(struct llava_image_embed * embed) {
    if (embed != nullptr) {
        free(embed->rows);
        free(embed);
    }
}

} // extern "C"
