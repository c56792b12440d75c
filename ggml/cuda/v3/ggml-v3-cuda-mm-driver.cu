// The multi-device row-sliced driver of the v3 offload's matrix products:
// every device that holds rows of src0 (only the main device for a whole
// weight) runs the slice operation over its rows, for batches of src1
// columns on its own streams. The main device prepares src1 (and its q8_1
// form) once; the other devices copy the columns from it and send their
// results back to the main device or the host; events order the streams.

#include "ggml-v3-cuda-common.cuh"

#include <algorithm>

namespace ggml_v3_cuda {

namespace {

// Columns per batch when a split weight spans more than one device.
constexpr int64_t MUL_MAT_SRC1_COL_STRIDE = 128;

constexpr size_t q8_1_ts = 36; // bytes of a q8_1 block
constexpr int64_t q8_1_bs = 32; // values of a q8_1 block

// The bytes of `columns` q8_1 columns of `padded` values.
size_t q8_1_bytes(int64_t columns, int64_t padded) {
    return (size_t) (columns * padded / q8_1_bs) * q8_1_ts;
}

// What one device works on; the holders give their blocks back in the
// reverse order of allocation when the record ends.
struct dev_data {
    ggml_v3_cuda_pool_alloc<char> src0_dd_alloc;
    ggml_v3_cuda_pool_alloc<float> src1_ddf_alloc;
    ggml_v3_cuda_pool_alloc<char> src1_ddq_alloc;
    ggml_v3_cuda_pool_alloc<float> dst_dd_alloc;

    char * src0_dd = nullptr;
    float * src1_ddf = nullptr;
    char * src1_ddq = nullptr;
    float * dst_dd = nullptr;

    int64_t row_low = 0;
    int64_t row_high = 0;
};

bool on_gpu(const ggml_v3_tensor * t) {
    return t->backend == GGML_V3_BACKEND_GPU || t->backend == GGML_V3_BACKEND_GPU_SPLIT;
}

} // namespace

void ggml_v3_cuda_op_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_mul_mat_t op, const bool convert_src1_to_q8_1) {
    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];

    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t nrows1 = ggml_v3_nrows(src1);

    GGML_V3_ASSERT(ne03 == ne13);

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int nb2 = (int) dst->nb[2];
    const int nb3 = (int) dst->nb[3];

    GGML_V3_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
    GGML_V3_ASSERT(ne12 >= ne02 && ne12 % ne02 == 0);

    const int64_t i02_divisor = ne12 / ne02;

    const size_t src0_ts = ggml_v3_type_size(src0->type);
    const int64_t src0_bs = ggml_v3_blck_size(src0->type);
    const bool src0_on_device = on_gpu(src0);
    const bool src0_is_contiguous = ggml_v3_is_contiguous(src0);
    const bool src1_is_contiguous = ggml_v3_is_contiguous(src1);
    const int64_t src1_padded_col_size =
        ne10 % MATRIX_ROW_PADDING == 0 ? ne10 : ne10 - ne10 % MATRIX_ROW_PADDING + MATRIX_ROW_PADDING;

    const bool split = src0->backend == GGML_V3_BACKEND_GPU_SPLIT;
    GGML_V3_ASSERT(!(split && ne02 > 1));
    GGML_V3_ASSERT(!(split && ne03 > 1));
    GGML_V3_ASSERT(!(split && ne02 < ne12));

    ggml_tensor_extra_gpu * src0_extra = split ? (ggml_tensor_extra_gpu *) src0->extra : nullptr;
    const int main_device = g_main_device_v3;

    dev_data dev[GGML_V3_CUDA_MAX_DEVICES];
    for (int id = 0; id < g_device_count_v3; ++id) {
        dev[id].row_low = 0;
        dev[id].row_high = ne01;
        if (split) {
            ggml_v3_get_row_split(&dev[id].row_low, &dev[id].row_high, src0, id);
        }
    }
    // The devices that compute a slice. The main device also prepares src1
    // (and its q8_1 form) when it holds no rows of a split weight, since the
    // others copy the columns from there.
    auto computes = [&](int id) {
        return (split || id == main_device) && dev[id].row_low != dev[id].row_high;
    };
    auto prepares = [&](int id) { return computes(id) || (split && id == main_device); };

    int used_devices = 0;
    for (int id = 0; id < g_device_count_v3; ++id) {
        if (!prepares(id)) {
            continue;
        }
        used_devices += computes(id) ? 1 : 0;

        const bool src1_on_device = src1->backend == GGML_V3_BACKEND_GPU && id == main_device;
        const bool dst_on_device = dst->backend == GGML_V3_BACKEND_GPU && id == main_device;

        ggml_v3_cuda_set_device(id);
        cudaStream_t stream = g_cudaStreams_v3[id][0];

        if (src0_on_device && src0_is_contiguous) {
            dev[id].src0_dd = (char *) ggml_v3_cuda_device_data(src0, id);
        } else if (computes(id)) {
            // packed rows, then the fill the quantized kernels may read past
            // the last row, zeroed
            const size_t packed = (size_t) (ne00 * src0_ts / src0_bs) * ne01 * ne02 * ne03;
            const size_t fill = ne00 % MATRIX_ROW_PADDING == 0
                                    ? 0
                                    : (MATRIX_ROW_PADDING - ne00 % MATRIX_ROW_PADDING) * src0_ts / src0_bs;
            dev[id].src0_dd = dev[id].src0_dd_alloc.alloc(packed + fill);
            if (fill > 0) {
                CUDA_CHECK_V3(cudaMemsetAsync(dev[id].src0_dd + packed, 0, fill, stream));
            }
        }

        if (src1_on_device && src1_is_contiguous) {
            dev[id].src1_ddf = (float *) ggml_v3_cuda_device_data(src1, id);
        } else {
            dev[id].src1_ddf = dev[id].src1_ddf_alloc.alloc(ggml_v3_nelements(src1));
        }

        if (convert_src1_to_q8_1) {
            dev[id].src1_ddq = dev[id].src1_ddq_alloc.alloc(q8_1_bytes(nrows1, src1_padded_col_size));
            if (src1_on_device && src1_is_contiguous) {
                ggml_v3_quantize_row_q8_1_cuda(dev[id].src1_ddf, dev[id].src1_ddq, ne10, nrows1, src1_padded_col_size,
                                               stream);
                CUDA_CHECK_V3(cudaGetLastError());
            }
        }

        if (dst_on_device) {
            dev[id].dst_dd = (float *) ggml_v3_cuda_device_data(dst, id);
        } else if (computes(id)) {
            const size_t size_dst_ddf = split ? (dev[id].row_high - dev[id].row_low) * ne1 : ggml_v3_nelements(dst);
            dev[id].dst_dd = dev[id].dst_dd_alloc.alloc(size_dst_ddf);
        }
    }

    // src1 is ready on the main device: the other devices wait for this
    // event, also when a single device other than the main one holds every
    // row. A split weight gets the main device's event here when the main
    // device holds none of its rows (the upload made events only where
    // rows are).
    if (split && (used_devices > 1 || !computes(main_device))) {
        ggml_v3_cuda_set_device(main_device);
        cudaEvent_t & ready = src0_extra->events[main_device][0];
        if (ready == nullptr) {
            CUDA_CHECK_V3(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming));
        }
        CUDA_CHECK_V3(cudaEventRecord(src0_extra->events[main_device][0], g_cudaStreams_v3[main_device][0]));
    }

    const int64_t src1_col_stride = split && used_devices > 1 ? MUL_MAT_SRC1_COL_STRIDE : ne11;
    for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
        const int64_t is = split ? (src1_col_0 / src1_col_stride) % MAX_STREAMS : 0;
        const int64_t src1_ncols = std::min(src1_col_stride, ne11 - src1_col_0);

        for (int id = 0; id < g_device_count_v3; ++id) {
            if (!computes(id)) {
                continue;
            }
            const bool src1_on_device = src1->backend == GGML_V3_BACKEND_GPU && id == main_device;
            const bool dst_on_device = dst->backend == GGML_V3_BACKEND_GPU && id == main_device;
            const int64_t row_diff = dev[id].row_high - dev[id].row_low;

            ggml_v3_cuda_set_device(id);
            cudaStream_t stream = g_cudaStreams_v3[id][is];

            // wait for src1 on the main device
            if (split && (id != main_device || is != 0)) {
                CUDA_CHECK_V3(cudaStreamWaitEvent(stream, src0_extra->events[main_device][0], 0));
            }

            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                const int64_t i03 = i0 / ne12;
                const int64_t i02 = i0 % ne12;

                const size_t src1_ddq_i_offset = q8_1_bytes(i0 * ne11 + src1_col_0, src1_padded_col_size);

                char * src0_dd_i = dev[id].src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * src0_ts) / src0_bs;
                float * src1_ddf_i = dev[id].src1_ddf + (i0 * ne11 + src1_col_0) * ne10;
                char * src1_ddq_i = dev[id].src1_ddq + src1_ddq_i_offset;
                float * dst_dd_i = dev[id].dst_dd + (i0 * ne1 + src1_col_0) * (dst_on_device ? ne0 : row_diff);

                // the main device's result buffer holds every row
                if (dst->backend == GGML_V3_BACKEND_GPU && id == main_device) {
                    dst_dd_i += dev[id].row_low;
                }

                // the columns of this batch
                if (src1->backend == GGML_V3_BACKEND_GPU && src1_is_contiguous) {
                    if (id != main_device) {
                        if (convert_src1_to_q8_1) {
                            char * src1_ddq_i_source = dev[main_device].src1_ddq + src1_ddq_i_offset;
                            CUDA_CHECK_V3(cudaMemcpyPeerAsync(src1_ddq_i, id, src1_ddq_i_source, main_device,
                                                              src1_ncols * src1_padded_col_size * q8_1_ts / q8_1_bs,
                                                              stream));
                        } else {
                            float * src1_ddf_i_source = (float *) ggml_v3_cuda_device_data(src1, main_device);
                            src1_ddf_i_source += (i0 * ne11 + src1_col_0) * ne10;
                            CUDA_CHECK_V3(cudaMemcpyPeerAsync(src1_ddf_i, id, src1_ddf_i_source, main_device,
                                                              src1_ncols * ne10 * sizeof(float), stream));
                        }
                    }
                } else if (src1->backend == GGML_V3_BACKEND_CPU || (src1_on_device && !src1_is_contiguous)) {
                    CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0,
                                                             src1_col_0 + src1_ncols, stream));
                } else {
                    GGML_V3_ASSERT(false);
                }

                if (convert_src1_to_q8_1 && (src1->backend == GGML_V3_BACKEND_CPU || !src1_is_contiguous)) {
                    ggml_v3_quantize_row_q8_1_cuda(src1_ddf_i, src1_ddq_i, ne10, src1_ncols, src1_padded_col_size,
                                                   stream);
                    CUDA_CHECK_V3(cudaGetLastError());
                }

                // each src0 matrix is brought once, at its first use
                if (src1_col_0 == 0 && !(src0_on_device && src0_is_contiguous) && i02 % i02_divisor == 0) {
                    CUDA_CHECK_V3(ggml_v3_cuda_cpy_tensor_2d(src0_dd_i, src0, i03, i02 / i02_divisor,
                                                             dev[id].row_low, dev[id].row_high, stream));
                }

                op(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, dev[id].row_low, dev[id].row_high,
                   src1_ncols, src1_padded_col_size, stream);
                CUDA_CHECK_V3(cudaGetLastError());

                // the result to where dst lives
                if (!dst_on_device) {
                    void * dst_off_device = nullptr;
                    cudaMemcpyKind kind = cudaMemcpyDeviceToHost;
                    if (dst->backend == GGML_V3_BACKEND_CPU) {
                        dst_off_device = dst->data;
                        kind = cudaMemcpyDeviceToHost;
                    } else if (dst->backend == GGML_V3_BACKEND_GPU) {
                        dst_off_device = ggml_v3_cuda_device_data(dst, main_device);
                        kind = cudaMemcpyDeviceToDevice;
                    } else {
                        GGML_V3_ASSERT(false);
                    }
                    GGML_V3_ASSERT(dst->nb[1] == ne0 * sizeof(float));
                    float * dhf_dst_i = (float *) ((char *) dst_off_device + i02 * nb2 + i03 * nb3);
                    dhf_dst_i += src1_col_0 * ne0;
                    if (split) {
                        dhf_dst_i += dev[id].row_low;
                        if (kind == cudaMemcpyDeviceToDevice) {
                            // a plain 2-D copy can fail between the memory
                            // pools of two devices
                            cudaMemcpy3DPeerParms p = {};
                            p.dstDevice = main_device;
                            p.dstPtr = make_cudaPitchedPtr(dhf_dst_i, ne0 * sizeof(float), row_diff, src1_ncols);
                            p.srcDevice = id;
                            p.srcPtr = make_cudaPitchedPtr(dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
                            p.extent = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
                            CUDA_CHECK_V3(cudaMemcpy3DPeerAsync(&p, stream));
                        } else {
                            CUDA_CHECK_V3(cudaMemcpy2DAsync(dhf_dst_i, ne0 * sizeof(float), dst_dd_i,
                                                            row_diff * sizeof(float), row_diff * sizeof(float),
                                                            src1_ncols, kind, stream));
                        }
                    } else {
                        CUDA_CHECK_V3(cudaMemcpyAsync(dhf_dst_i, dst_dd_i, src1_ncols * ne0 * sizeof(float), kind,
                                                      stream));
                    }
                }

                // the slice's end, for the main device to wait for
                if (split && (id != main_device || is != 0)) {
                    CUDA_CHECK_V3(cudaEventRecord(src0_extra->events[id][is], stream));
                }
            }
        }
    }

    // the main device's stream 0 orders all later work after every slice
    if (split && g_device_count_v3 > 1) {
        const int64_t is_max = std::min<int64_t>((ne11 + MUL_MAT_SRC1_COL_STRIDE - 1) / MUL_MAT_SRC1_COL_STRIDE,
                                                 MAX_STREAMS);
        ggml_v3_cuda_set_device(main_device);
        for (int id = 0; id < g_device_count_v3; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int64_t is = 0; is < is_max; ++is) {
                CUDA_CHECK_V3(cudaStreamWaitEvent(g_cudaStreams_v3[main_device][0], src0_extra->events[id][is], 0));
            }
        }
    }

    if (dst->backend == GGML_V3_BACKEND_CPU) {
        ggml_v3_cuda_set_device(main_device);
        CUDA_CHECK_V3(cudaDeviceSynchronize());
    }
}

} // namespace ggml_v3_cuda
