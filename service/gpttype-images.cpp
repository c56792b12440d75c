// Images in generation requests: the projector of a GGUF model, the
// request's images as embedding rows, their placeholder tokens and the rows
// fed to the language model in place of the placeholders.

#include "gpttype_images.h"

#include "gpttype_adapter.h"
#include "clip.h"
#include "llava.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The rows reach this code as a plain C buffer, so they go back with free; the default deleter of
// unique_ptr would call delete on them.
struct FreeRows {
    void operator()(float * rows) const { free(rows); }
};

struct llava_image {
    std::string base64_text;
    int         token_count = 0; // embedding rows
    // from the projector, released at the next request (or with the
    // process's state)
    std::unique_ptr<float, FreeRows> embedding;
    // Set when the image is encoded, taken back when all placeholders are dropped for lack of
    // room. Evaluation feeds only images that still have it.
    bool        placed = false; // its placeholders are in the request's tokens
};

clip_context *           clip_context_ptr = nullptr;
clip_image_u8 *          clip_work_image  = nullptr;
std::vector<llava_image> llava_images;
// The base64 texts of the last request's images, joined in order. Clearing it makes the next
// request with images count as changed.
std::string              last_images_text;
// Alternates between -998 and -999, so that a cached context holding placeholders of other images
// differs from the new tokens.
int32_t                  image_placeholder_token = -998;

} // namespace

bool gpttype_load_projector(const std::string & path, const llama_model * model) {
    // The old projector goes first, so a failed load leaves none behind and encoding then yields
    // no tokens.
    gpttype_unload_projector();
    printf("\nAttempting to apply Multimodal Projector: %s\n", path.c_str());
    clip_context_ptr = clip_model_load(path.c_str(), 1);
    if (clip_context_ptr == nullptr) {
        fprintf(stderr, "%s: error: failed to load mmproj model!\n", "gpttype_load_model");
        return false;
    }
    const int n_proj = clip_n_mmproj_embd(clip_context_ptr);
    const int n_embd = llama_n_embd(model);
    // The projector's rows take the place of token embeddings, so both widths must be equal.
    if (n_proj != n_embd) {
        fprintf(stderr, "%s: mmproj embedding mismatch (%d and %d)! Make sure you use the correct mmproj file!\n",
                "gpttype_load_model", n_proj, n_embd);
        gpttype_unload_projector();
        return false;
    }
    clip_work_image = clip_image_u8_init();
    if (clip_work_image == nullptr) {
        gpttype_unload_projector();
        return false;
    }
    return true;
}

void gpttype_unload_projector() {
    llava_images.clear();
    clip_image_u8_free(clip_work_image);
    clip_work_image = nullptr;
    clip_free(clip_context_ptr);
    clip_context_ptr = nullptr;
    // The same pictures sent after a new load must still count as changed, since their rows may
    // come from another projector.
    last_images_text.clear();
}

// Must run before the encoding, which works on the list filled here. The previous request's rows
// are released with the old list.
void gpttype_read_request_images(const generation_inputs & inputs, int debug_mode) {
    llava_images.clear();
    std::string all_text;
    for (const char * text : inputs.images) {
        if (text == nullptr || text[0] == '\0') {
            continue;
        }
        llava_image img;
        img.base64_text = text;
        all_text += img.base64_text;
        llava_images.push_back(std::move(img));
    }
    // other images: the context's placeholders of the old ones no longer
    // match
    if (all_text != last_images_text) {
        // Starting at -998, a first picture switches to -999; the same picture again keeps -999,
        // and another one, or none, switches back to -998.
        image_placeholder_token = image_placeholder_token == -998 ? -999 : -998;
        last_images_text        = all_text;
        if (debug_mode == 1) {
            printf("\nLLAVA images changed, existing cache invalidated");
        }
    }
}

// Returns one placeholder per embedding row, in image order. An image that fails is skipped and
// the others still go through.
std::vector<int32_t> gpttype_encode_images(int n_threads, int n_ctx, int debug_mode) {
    std::vector<int32_t> image_tokens;
    if (clip_context_ptr == nullptr || clip_work_image == nullptr) {
        return image_tokens;
    }
    for (size_t i = 0; i < llava_images.size(); ++i) {
        llava_image & img = llava_images[i];
        const std::vector<unsigned char> bytes = osrl_base64_decode(img.base64_text);
        if (!clip_image_load_from_bytes(bytes.data(), bytes.size(), clip_work_image)) {
            printf("\nError: Clip image %d failed to load!", (int) i);
            continue;
        }
        // Count and pointer start empty, so a failure that writes neither ends in the exclusion
        // below.
        img.token_count = 0;
        float * rows    = nullptr;
        if (!llava_image_embed_make_with_clip_img(clip_context_ptr, n_threads, clip_work_image, &rows,
                                                  &img.token_count)) {
            printf("\nError: Clip image %d failed to create embd!", (int) i);
        }
        img.embedding.reset(rows);
        if (debug_mode == 1) {
            printf("\nLLAVA Clip Embed %i used Tokens: %d", (int) i, img.token_count);
        }
        // Each image is measured alone here: with a context of 2048, two images of 1500 rows both
        // pass, and their sum is checked only at placement.
        if (img.token_count > 0 && img.token_count < n_ctx) {
            image_tokens.insert(image_tokens.end(), (size_t) img.token_count, image_placeholder_token);
            img.placed = true;
        } else {
            printf("\nWarning: LLAVA Image excluded - Context size too low or not enough clip tokens!\n");
        }
    }
    return image_tokens;
}

void gpttype_place_image_tokens(const std::vector<int32_t> & image_tokens, std::vector<int32_t> & memory_tokens,
                                bool has_start, int32_t start_id, int n_ctx, int n_predict) {
    if (image_tokens.empty()) {
        return;
    }
    // With a context of 2048 and 512 tokens to predict, 1532 image tokens still pass and 1533 are
    // dropped.
    if (n_ctx < (int) image_tokens.size() + n_predict + 4) {
        printf("\nWarning: Too many LLaVA tokens, max context exceeded! They will be ignored!\n");
        // nothing of theirs is fed
        for (llava_image & img : llava_images) {
            img.placed = false;
        }
        return;
    }
    // The start token has to stay first, so it is taken off here and put back ahead of the images.
    if (has_start && !memory_tokens.empty() && memory_tokens[0] == start_id) {
        memory_tokens.erase(memory_tokens.begin());
    }
    memory_tokens.insert(memory_tokens.begin(), image_tokens.begin(), image_tokens.end());
    if (has_start) {
        memory_tokens.insert(memory_tokens.begin(), start_id);
    }
    const int room = n_ctx - n_predict - 4;
    // The cut takes tokens from the end. In the same example the room is 1532: a start token, 1500
    // placeholders and 100 memory tokens make 1601, and the last 69 memory tokens go.
    if (n_ctx < (int) memory_tokens.size() + n_predict + 4 && room < (int) memory_tokens.size()) {
        memory_tokens.resize((size_t) std::max(0, room));
    }
}

// Both ids count, whichever one is current.
bool gpttype_is_image_placeholder(int32_t token) {
    return token == -998 || token == -999;
}

// Feeds the rows for one run of placeholders, which must cover all placed images together.
bool gpttype_eval_images(llama_context * ctx, int n_batch, int run_length, bool show_progress, int32_t * n_past) {
    // images that were excluded have no placeholders and are not fed
    int total = 0;
    for (const llava_image & img : llava_images) {
        total += img.placed ? img.token_count : 0;
    }
    // Two placed images of 576 rows need a run of 1152. With any other length, rows and positions
    // would not line up, so nothing is fed.
    if (run_length != total) {
        last_images_text.clear();
        fprintf(stderr, "\nLLAVA image tokens mismatch at %d! (%d vs %d tokens)\n", *n_past, run_length, total);
        return false;
    }
    for (size_t k = 0; k < llava_images.size(); ++k) {
        const llava_image & img = llava_images[k];
        if (!img.placed) {
            continue;
        }
        if (show_progress) {
            printf("\rProcessing LLaVa Embedding %d (%d tokens)", (int) k + 1, img.token_count);
        }
        // Only borrows the rows; the image keeps ownership.
        const llava_image_embed rows = { img.embedding.get(), img.token_count };
        int pos = *n_past;
        const bool ok = llava_eval_image_embed(ctx, &rows, n_batch, &pos);
        *n_past = pos;
        // The position has already been written back, so after a failure the caller sees the value
        // the evaluation left.
        if (!ok) {
            fprintf(stderr, "\n%s : failed to eval image\n", "osrl_eval_image");
            last_images_text.clear();
            fprintf(stderr, "\nFailed to eval llava image at %d!\n", *n_past);
            return false;
        }
    }
    return true;
}
