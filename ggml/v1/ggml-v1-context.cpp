// Contexts and tensors of the first generation over the shared legacy
// arena: pools taken as given (no rounding), 32-bit extents, strides of a
// view computed afresh, element access.

#include "ggml-v1-impl.h"

namespace ggml_v1 {

// Adds this generation's two prefixes to the report. The line and the condition text come from the
// caller, the source name from the macro as expanded here.
void assert_fail(int line, const char * cond) {
    legacy::assert_fail("GGML_V1_", "ggml_v1_", GGML_SOURCE_NAME, line, cond);
}

context * init(ggml_v1_init_params params) { return arena::init(params); }
void free_context(context * ctx) { arena::release(ctx); }
size_t used_mem(const context * ctx) { return arena::used_mem(ctx); }
size_t set_scratch(context * ctx, ggml_v1_scratch scratch) { return arena::set_scratch(ctx, scratch); }
void print_object(const ggml_v1_object * obj) { arena::print_object(obj); }
void print_objects(const context * ctx) { arena::print_objects(ctx); }

// Common entry for tensors with or without storage of their own: new_tensor passes a null data
// pointer, view_tensor passes the bytes of an existing tensor.
tensor * new_tensor_impl(context * ctx, ggml_v1_type type, int n_dims, const int32_t * ne, void * data) {
    return arena::new_tensor_impl(ctx, type, n_dims, ne, data);
}

tensor * new_tensor(context * ctx, ggml_v1_type type, int n_dims, const int32_t * ne) {
    return new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

tensor * new_tensor_1d(context * ctx, ggml_v1_type type, int ne0) { return arena::new_tensor_nd(ctx, type, ne0); }

tensor * new_tensor_2d(context * ctx, ggml_v1_type type, int ne0, int ne1) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1);
}

tensor * new_tensor_3d(context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1, ne2);
}

tensor * new_tensor_4d(context * ctx, ggml_v1_type type, int ne0, int ne1, int ne2, int ne3) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1, ne2, ne3);
}

tensor * new_i32(context * ctx, int32_t value) { return arena::new_i32(ctx, value); }
tensor * new_f32(context * ctx, float value) { return arena::new_f32(ctx, value); }
tensor * dup_tensor(context * ctx, const tensor * src) { return arena::dup_tensor(ctx, src); }

// The view's strides are those of a contiguous tensor, whatever src's are.
tensor * view_tensor(context * ctx, const tensor * src) {
    // Handing over src->data makes both tensors share bytes, so a write through one shows in the
    // other. With fresh strides an index can reach another byte: for a transposed F32 src of
    // extents [3, 2] and strides [8, 4], element (1, 0) is at byte 8, but in the view at byte 4.
    return new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
}

tensor * set_zero(tensor * t) {
    // One run of zero bytes serves every plain type, since all bits clear is 0 both as an integer
    // and as a float.
    memset(t->data, 0, nbytes(t));
    return t;
}

// fill takes an integer and a float value, and the last argument tells which one counts; the other
// is a filler. set_1d follows the same convention.
tensor * set_i32(tensor * t, int32_t value) { return arena::fill(t, value, 0.0f, false); }
tensor * set_f32(tensor * t, float value) { return arena::fill(t, 0, value, true); }

int32_t get_i32_1d(const tensor * t, int i) { return arena::get_i32_1d(t, i); }
// The const covers the tensor's description only; the element behind its data pointer is written.
void set_i32_1d(const tensor * t, int i, int32_t value) { arena::set_1d(t, i, value, 0.0f, false); }
float get_f32_1d(const tensor * t, int i) { return arena::get_f32_1d(t, i); }
void set_f32_1d(const tensor * t, int i, float value) { arena::set_1d(t, i, 0, value, true); }

void * get_data(const tensor * t) { return t->data; }
// A plain cast without conversion, so the result is meaningful only for F32 data.
float * get_data_f32(const tensor * t) { return (float *) t->data; }

} // namespace ggml_v1
