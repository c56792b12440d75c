// The row-sliced matrix-product driver: every device that holds rows of
// src0 computes its slice for chunks of src1 columns on its own streams; the
// context's (main) device prepares src1 (and its q8_1 form) once, the other
// devices copy the columns they need from it and send their results back
// into dst on the main device; events order the devices' streams.

#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "q8_1.cuh"
#include "quantize.cuh"

#include <algorithm>

namespace ggml_cuda {

namespace {

// A split product over several devices takes src1 in chunks of this many
// columns, spread over the streams of each device.
constexpr int64_t SRC1_COL_CHUNK = 128;

// What one device works on.
struct dev_data {
    ggml_cuda_pool_alloc<char> src0_dd_alloc;
    ggml_cuda_pool_alloc<float> src1_ddf_alloc;
    ggml_cuda_pool_alloc<char> src1_ddq_alloc;
    ggml_cuda_pool_alloc<float> dst_dd_alloc;

    char * src0_dd = nullptr;
    float * src1_ddf = nullptr;
    char * src1_ddq = nullptr;
    float * dst_dd = nullptr;

    int64_t row_low = 0;
    int64_t row_high = 0;
};

// The bytes of nrows q8_1 columns of padded values.
size_t q8_1_bytes(int64_t nrows, int64_t padded) {
    return (size_t) nrows * padded / QK8_1 * sizeof(block_q8_1);
}

} // namespace

cudaError_t ggml_cuda_cpy_tensor_2d(void * dst, const ggml_tensor * src, const int64_t i3, const int64_t i2,
                                    const int64_t i1_low, const int64_t i1_high, cudaStream_t stream) {
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src->buffer));
    const char * x = (const char *) src->data + i3 * src->nb[3] + i2 * src->nb[2] + i1_low * src->nb[1];
    const int64_t i1_diff = i1_high - i1_low;
    const size_t ts = ggml_type_size(src->type);
    const int64_t bs = ggml_blck_size(src->type);
    const size_t row_bytes = ts * src->ne[0] / bs;
    if (src->nb[0] == ts) {
        if (src->nb[1] == row_bytes) {
            return cudaMemcpyAsync(dst, x, i1_diff * row_bytes, cudaMemcpyDeviceToDevice, stream);
        }
        return cudaMemcpy2DAsync(dst, row_bytes, x, src->nb[1], row_bytes, i1_diff, cudaMemcpyDeviceToDevice,
                                 stream);
    }
    for (int64_t i1 = 0; i1 < i1_diff; ++i1) {
        const void * rx = x + i1 * src->nb[1];
        void * rd = (char *) dst + i1 * row_bytes;
        const cudaError_t r = cudaMemcpy2DAsync(rd, ts / bs, rx, src->nb[0], ts / bs, src->ne[0],
                                                cudaMemcpyDeviceToDevice, stream);
        if (r != cudaSuccess) {
            return r;
        }
    }
    return cudaSuccess;
}

void ggml_cuda_op_mul_mat(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                          ggml_tensor * dst, ggml_cuda_mul_mat_slice_fn op, const bool convert_src1_to_q8_1) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t nrows1 = ggml_nrows(src1);

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const size_t nb2 = dst->nb[2];
    const size_t nb3 = dst->nb[3];

    GGML_ASSERT(ne03 == ne13);
    GGML_ASSERT(ggml_backend_buffer_is_cuda(dst->buffer));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src1->buffer));
    // src1 is prepared and dst assembled on the context's device
    const int src1_dev = ggml_backend_cuda_buffer_device(src1->buffer);
    const int dst_dev = ggml_backend_cuda_buffer_device(dst->buffer);
    GGML_ASSERT(src1_dev == ctx.device && dst_dev == ctx.device);
    GGML_ASSERT(src1->type == GGML_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
    GGML_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);

    const int64_t i02_divisor = ne12 / ne02;
    const size_t ts0 = ggml_type_size(src0->type);
    const int64_t bs0 = ggml_blck_size(src0->type);
    const bool src0_is_contiguous = ggml_is_contiguous(src0);
    const bool src1_is_contiguous = ggml_is_contiguous(src1);
    const int64_t src1_padded_col_size = ggml_cuda_padded_col_size(ne10);

    const bool split = ggml_backend_buffer_is_cuda_split(src0->buffer);
    GGML_ASSERT(!(split && ne02 > 1));
    GGML_ASSERT(!(split && ne03 > 1));
    GGML_ASSERT(!(split && ne02 < ne12));

    ggml_tensor_extra_gpu * src0_extra = split ? (ggml_tensor_extra_gpu *) src0->extra : nullptr;
    const float * tensor_split = split ? ggml_backend_cuda_split_buffer_type_split(src0->buffer->buft) : nullptr;

    const int device_count = ggml_cuda_info().device_count;
    dev_data dev[GGML_CUDA_MAX_DEVICES];
    for (int id = 0; id < device_count; ++id) {
        dev[id].row_low = 0;
        dev[id].row_high = ne01;
        if (split) {
            ggml_cuda_get_row_split(&dev[id].row_low, &dev[id].row_high, src0, tensor_split, id);
        }
    }
    // the devices that compute a slice; the main device prepares src1 even
    // when it holds no rows, since the others copy it from there
    auto computes = [&](int id) { return split ? dev[id].row_low != dev[id].row_high : id == ctx.device; };
    auto prepares = [&](int id) { return computes(id) || id == ctx.device; };

    int used_devices = 0;
    for (int id = 0; id < device_count; ++id) {
        if (!prepares(id)) {
            continue;
        }
        used_devices += computes(id) ? 1 : 0;
        const bool on_main = id == ctx.device;
        ggml_cuda_set_device(id);
        cudaStream_t stream = ctx.stream(id, 0);

        if (src0_is_contiguous) {
            dev[id].src0_dd = split ? (char *) src0_extra->data_device[id] : (char *) src0->data;
        } else {
            // packed densely, with the fill after the last row that the
            // quantized kernels may read, zeroed
            const size_t packed = ggml_row_size(src0->type, ne00) * ne01 * ne02 * ne03;
            const size_t fill = ne00 % MATRIX_ROW_PADDING == 0
                                    ? 0
                                    : ggml_row_size(src0->type, MATRIX_ROW_PADDING - ne00 % MATRIX_ROW_PADDING);
            dev[id].src0_dd = dev[id].src0_dd_alloc.alloc(ctx.pool(id), packed + fill);
            if (fill > 0) {
                CUDA_CHECK(cudaMemsetAsync(dev[id].src0_dd + packed, 0, fill, stream));
            }
        }

        if (on_main && src1_is_contiguous) {
            dev[id].src1_ddf = (float *) src1->data;
        } else {
            dev[id].src1_ddf = dev[id].src1_ddf_alloc.alloc(ctx.pool(id), ggml_nelements(src1));
        }

        if (convert_src1_to_q8_1) {
            dev[id].src1_ddq = dev[id].src1_ddq_alloc.alloc(ctx.pool(id), q8_1_bytes(nrows1, src1_padded_col_size));
            if (on_main && src1_is_contiguous) {
                quantize_row_q8_1_cuda(dev[id].src1_ddf, dev[id].src1_ddq, ne10, nrows1, src1_padded_col_size, stream);
                CUDA_CHECK(cudaGetLastError());
            }
        }

        if (on_main) {
            dev[id].dst_dd = (float *) dst->data;
        } else {
            const size_t size_dst_ddf = split ? (dev[id].row_high - dev[id].row_low) * ne1 : ggml_nelements(dst);
            dev[id].dst_dd = dev[id].dst_dd_alloc.alloc(ctx.pool(id), size_dst_ddf);
        }
    }

    // the moment src1 (and its q8_1 form) is ready on the main device; a
    // split weight's tensor has this event even when the main device holds
    // none of its rows
    if (split) {
        ggml_cuda_set_device(ctx.device);
        cudaEvent_t & ready = src0_extra->events[ctx.device][0];
        if (ready == nullptr) {
            CUDA_CHECK(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming));
        }
        CUDA_CHECK(cudaEventRecord(ready, ctx.stream()));
    }

    const int64_t src1_col_stride = split && used_devices > 1 ? SRC1_COL_CHUNK : ne11;
    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
        const int64_t is = split ? (src1_col_0 / src1_col_stride) % GGML_CUDA_MAX_STREAMS : 0;
        const int64_t src1_ncols = std::min(src1_col_stride, ne11 - src1_col_0);

        for (int id = 0; id < device_count; ++id) {
            if (!computes(id)) {
                continue;
            }
            const bool on_main = id == ctx.device;
            const int64_t row_diff = dev[id].row_high - dev[id].row_low;

            ggml_cuda_set_device(id);
            cudaStream_t stream = ctx.stream(id, (int) is);

            // wait for src1 on the main device
            if (split && (!on_main || is != 0)) {
                CUDA_CHECK(cudaStreamWaitEvent(stream, src0_extra->events[ctx.device][0], 0));
            }

            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;

                const size_t src1_ddq_i_offset = q8_1_bytes(i0 * ne11 + src1_col_0, src1_padded_col_size);

                char * src0_dd_i = dev[id].src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * ts0 / bs0);
                float * src1_ddf_i = dev[id].src1_ddf + (i0 * ne11 + src1_col_0) * ne10;
                char * src1_ddq_i = dev[id].src1_ddq + src1_ddq_i_offset;
                float * dst_dd_i = dev[id].dst_dd + (i0 * ne1 + src1_col_0) * (on_main ? ne0 : row_diff);
                if (on_main) {
                    dst_dd_i += dev[id].row_low;
                }

                if (src1_is_contiguous) {
                    if (!on_main) {
                        // this chunk's columns from the main device
                        const int ordinal = ggml_cuda_device_ordinal(id);
                        const int ordinal_main = ggml_cuda_device_ordinal(ctx.device);
                        if (convert_src1_to_q8_1) {
                            const char * src1_ddq_i_source = dev[ctx.device].src1_ddq + src1_ddq_i_offset;
                            CUDA_CHECK(cudaMemcpyPeerAsync(src1_ddq_i, ordinal, src1_ddq_i_source, ordinal_main,
                                                           q8_1_bytes(src1_ncols, src1_padded_col_size), stream));
                        } else {
                            const float * src1_ddf_i_source =
                                (const float *) src1->data + (i0 * ne11 + src1_col_0) * ne10;
                            CUDA_CHECK(cudaMemcpyPeerAsync(src1_ddf_i, ordinal, src1_ddf_i_source, ordinal_main,
                                                           src1_ncols * ne10 * sizeof(float), stream));
                        }
                    }
                } else if (on_main) {
                    CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0,
                                                       src1_col_0 + src1_ncols, stream));
                } else {
                    // a strided src1 can only be read where it lives
                    GGML_ASSERT(false);
                }

                if (convert_src1_to_q8_1 && !src1_is_contiguous) {
                    quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, ne10, src1_ncols, src1_padded_col_size, stream);
                    CUDA_CHECK(cudaGetLastError());
                }

                // each src0 matrix is packed once, at its first use
                if (src1_col_0 == 0 && !src0_is_contiguous && i02 % i02_divisor == 0) {
                    CUDA_CHECK(ggml_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02 / i02_divisor, dev[id].row_low,
                                                       dev[id].row_high, stream));
                }

                op(ctx, src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, dev[id].row_low,
                   dev[id].row_high, src1_ncols, src1_padded_col_size, stream);
                CUDA_CHECK(cudaGetLastError());

                // the slice of another device goes into dst on the main device
                if (!on_main) {
                    GGML_ASSERT(dst->nb[1] == ne0 * sizeof(float));
                    float * dhf_dst_i = (float *) ((char *) dst->data + i02 * nb2 + i03 * nb3);
                    dhf_dst_i += src1_col_0 * ne0 + dev[id].row_low;
                    cudaMemcpy3DPeerParms p = {};
                    p.dstDevice = ggml_cuda_device_ordinal(ctx.device);
                    p.dstPtr = make_cudaPitchedPtr(dhf_dst_i, ne0 * sizeof(float), row_diff, src1_ncols);
                    p.srcDevice = ggml_cuda_device_ordinal(id);
                    p.srcPtr = make_cudaPitchedPtr(dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
                    p.extent = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
                    CUDA_CHECK(cudaMemcpy3DPeerAsync(&p, stream));
                }

                // the slice's end, for the main stream to wait for
                if (split && (!on_main || is != 0)) {
                    CUDA_CHECK(cudaEventRecord(src0_extra->events[id][is], stream));
                }
            }
        }
    }

    // the main stream waits for every stream the chunks used
    if (split && device_count > 1) {
        ggml_cuda_set_device(ctx.device);
        const int64_t chunks = (ne11 + src1_col_stride - 1) / src1_col_stride;
        const int64_t waited_streams = std::min<int64_t>(chunks, GGML_CUDA_MAX_STREAMS);
        for (int id = 0; id < device_count; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int64_t is = 0; is < waited_streams; ++is) {
                CUDA_CHECK(cudaStreamWaitEvent(ctx.stream(), src0_extra->events[id][is], 0));
            }
        }
    }
}

} // namespace ggml_cuda
