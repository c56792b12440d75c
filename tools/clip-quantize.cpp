// Rewrites a vision projector file with its weight matrices in a quantized
// type: clip-quantize IN.gguf OUT.gguf TYPE, TYPE a type number (2 Q4_0,
// 3 Q4_1, 6 Q5_0, 7 Q5_1, 8 Q8_0, 10 Q2_K ... 14 Q6_K, 20 IQ4_NL, 23 IQ4_XS).
// Exits 1 when the file is not written.

#include "clip.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char ** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IN.gguf OUT.gguf TYPE\n", argv[0]);
        return 1;
    }
    char * end = nullptr;
    const long type = strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || type < 0 || type > 1000) {
        fprintf(stderr, "%s: TYPE must be a type number, not '%s'\n", argv[0], argv[3]);
        return 1;
    }
    return clip_model_quantize(argv[1], argv[2], (int) type) ? 0 : 1;
}
