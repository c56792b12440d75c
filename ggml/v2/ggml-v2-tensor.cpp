// Tensors of the second generation: the allocator's entries, duplicates
// and views, the one-element constants, fills, element access and names.

#include "ggml-v2-impl.h"

namespace ggml_v2 {

tensor * new_tensor_impl(context * ctx, ggml_v2_type type, int n_dims, const int64_t * ne, void * data) {
    return arena::new_tensor_impl(ctx, type, n_dims, ne, data);
}

tensor * new_tensor(context * ctx, ggml_v2_type type, int n_dims, const int64_t * ne) {
    return new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

tensor * new_tensor_1d(context * ctx, ggml_v2_type type, int64_t ne0) {
    return arena::new_tensor_nd(ctx, type, ne0);
}

tensor * new_tensor_2d(context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1);
}

tensor * new_tensor_3d(context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1, ne2);
}

tensor * new_tensor_4d(context * ctx, ggml_v2_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1, ne2, ne3);
}

tensor * new_i32(context * ctx, int32_t value) { return arena::new_i32(ctx, value); }
tensor * new_f32(context * ctx, float value) { return arena::new_f32(ctx, value); }
tensor * dup_tensor(context * ctx, const tensor * src) { return arena::dup_tensor(ctx, src); }

tensor * view_tensor(context * ctx, const tensor * src) {
    tensor * result = new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
    if (result != nullptr) {
        memcpy(result->nb, src->nb, sizeof(result->nb));
    }
    return result;
}

tensor * set_zero(tensor * t) {
    memset(t->data, 0, nbytes(t));
    return t;
}

tensor * set_i32(tensor * t, int32_t value) { return arena::fill(t, value, 0.0f, false); }
tensor * set_f32(tensor * t, float value) { return arena::fill(t, 0, value, true); }

int32_t get_i32_1d(const tensor * t, int i) { return arena::get_i32_1d(t, i); }
void set_i32_1d(const tensor * t, int i, int32_t value) { arena::set_1d(t, i, value, 0.0f, false); }
float get_f32_1d(const tensor * t, int i) { return arena::get_f32_1d(t, i); }
void set_f32_1d(const tensor * t, int i, float value) { arena::set_1d(t, i, 0, value, true); }

void * get_data(const tensor * t) { return t->data; }
float * get_data_f32(const tensor * t) { return (float *) t->data; }

const char * get_name(const tensor * t) { return t->name; }

char * set_name(tensor * t, const char * name) {
    strncpy(t->name, name, sizeof(t->name) - 1);
    t->name[sizeof(t->name) - 1] = '\0';
    return t->name;
}

} // namespace ggml_v2
