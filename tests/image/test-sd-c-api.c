/* A plain C caller of the image stack that sees only its public headers: it
 * must compile as C, link every declared function from the shared library,
 * read the information functions and round-trip a zip archive in memory. */

#include "stable-diffusion.h"
#include "zip.h"
#include "test-c-api-check.h"

#include <stdlib.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    if (!lantern_api_functions_link()) {
        return 1;
    }
    const char * info = sd_get_system_info();
    const int ok = strncmp(info, "System Info: \n", 14) == 0 && sd_get_num_physical_cores() > 0 &&
                   strcmp(sd_type_name(SD_TYPE_Q4_0), "q4_0") == 0 && strcmp(sampling_methods_str[DPMPP2M], "DPM++ (2M)") == 0 &&
                   strcmp(schedule_str[KARRAS], "karras") == 0 && strcmp(rng_type_to_str[CUDA_RNG], "cuda") == 0 &&
                   strcmp(modes_str[1], "img2img") == 0 && new_sd_ctx("", "", "", "", "", "", false, false, false, 1,
                                                                      SD_TYPE_F16, CUDA_RNG, DEFAULT, false) == NULL;
    free_sd_ctx(NULL);

    zip_t * w = zip_stream_open(NULL, 0, 6, 'w');
    void * bytes = NULL;
    size_t size = 0;
    int zip_ok = w != NULL && zip_entry_open(w, "a.txt") == 0 && zip_entry_write(w, "hello", 5) == 0 &&
                 zip_entry_close(w) == 0 && zip_stream_copy(w, &bytes, &size) > 0;
    zip_stream_close(w);
    zip_t * r = zip_ok ? zip_stream_open((const char *) bytes, size, 0, 'r') : NULL;
    char text[5];
    zip_ok = r != NULL && zip_entry_open(r, "A.TXT") == 0 && zip_entry_noallocread(r, text, 5) == 5 &&
             memcmp(text, "hello", 5) == 0 && strcmp(zip_strerror(-21), "out of memory") == 0;
    zip_stream_close(r);
    free(bytes);
    printf("%u image-stack functions linked\n", lantern_api_function_count);
    return ok && zip_ok ? 0 : 1;
}
