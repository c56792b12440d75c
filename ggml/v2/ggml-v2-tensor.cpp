// The names of the second generation's tensors.

#include "ggml-v2-impl.h"

namespace ggml_v2 {

const char * get_name(const tensor * t) { return t->name; }

char * set_name(tensor * t, const char * name) {
    strncpy(t->name, name, sizeof(t->name) - 1);
    t->name[sizeof(t->name) - 1] = '\0';
    return t->name;
}

} // namespace ggml_v2
