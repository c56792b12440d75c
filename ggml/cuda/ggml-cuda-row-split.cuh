#pragma once

// The row-sliced matrix-product driver of every generation: each device
// that holds rows of src0 (only the main device for a whole weight) runs
// the slice operation over its rows, for chunks of src1 columns on its own
// streams. The main device prepares src1 (and its q8_1 form) once, the
// other devices copy the columns they need from it and send their results
// back to where dst lives; events order the devices' streams.
//
// Besides the hooks of ggml-cuda-generation.cuh the adapter G supplies:
//   check_operands(src0, src1, dst)   its own assertions on the operands'
//                                     types and places
//   device_count(), peer(id)          its devices; the runtime's number of
//                                     device id for peer copies
//   is_split(t), split_record(t)      whether src0's rows are split over the
//                                     devices, and its per-device record
//                                     (events[device][stream])
//   row_range(t, id, &low, &high)     the rows of split src0 on device id
//   resident(t)                       whether t's data lives on the devices
//                                     (src1 and dst on the main device,
//                                     src0 whole there or split); else on
//                                     the host
//   data(t, id)                       t's data on device id
//   cpy_tensor_2d(dst, t, i3, i2, low, high, stream)
//                                     rows low..high-1 of matrix (i2, i3)
//                                     of t, packed, to dst on the current
//                                     device; the first failing status
//   quantize_q8_1(x, y, kx, ky, kx_padded, stream)
//                                     ky rows of kx floats as q8_1 rows of
//                                     kx_padded values
//   slice(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i,
//         row_low, row_high, src1_ncols, src1_padded_col_size, stream)
//                                     the slice operation
//   matrix_row_padding                values a quantized device row is
//                                     readable up to a multiple of
//   result_stride                     the type dst's nb[2] and nb[3] are
//                                     read as
//   ready_event_always                whether a split product records the
//                                     main device's ready event also when
//                                     no other device waits for it
//   waited_streams(ne11, stride)      how many streams of each device the
//                                     main stream waits for at the end

#include "ggml-cuda-generation.cuh"

#include "ggml-quants-blocks.h"

#include <algorithm>
#include <cstdint>

namespace ggml_cuda_gen {

// A split product over several devices takes src1 in chunks of this many
// columns, spread over the streams of each device.
constexpr int64_t SRC1_COL_CHUNK = 128;

// The bytes of `columns` q8_1 columns of `padded` values.
inline size_t q8_1_bytes(int64_t columns, int64_t padded) {
    return (size_t) (columns * padded / QK8_1) * sizeof(ggml_blocks::block_q8_1<half>);
}

template <typename G> class row_split_product {
  public:
    using tensor = typename G::tensor;

    // `func` names the product in failure reports.
    row_split_product(G & gen, const char * func, const tensor * src0, const tensor * src1, tensor * dst,
                      bool convert_src1_to_q8_1)
        : gen(gen), func(func), src0(src0), src1(src1), dst(dst), convert_src1_to_q8_1(convert_src1_to_q8_1) {}

    // Queues dst = src0 x src1; with dst on the host, waits for it.
    void run() {
        check_shapes();
        find_row_ranges();
        for (int id = 0; id < device_count; ++id) {
            if (prepares(id)) {
                used_devices += computes(id) ? 1 : 0;
                prepare(id);
            }
        }
        record_src1_ready();
        src1_col_stride = split && used_devices > 1 ? SRC1_COL_CHUNK : ne11;
        for (int64_t src1_col_0 = 0; src1_col_0 < ne11; src1_col_0 += src1_col_stride) {
            run_chunk(src1_col_0);
        }
        wait_for_slices();
        if (!gen.resident(dst)) {
            gen.set_device(main_device);
            GGML_CUDA_GEN_CHECK(G, func, cudaDeviceSynchronize());
        }
        // the holders give their blocks back device by device from the
        // highest, each in the order dst, q8_1, src1, src0
    }

  private:
    // What one device works on.
    struct dev_data {
        typename G::template pool_alloc<char> src0_dd_alloc;
        typename G::template pool_alloc<float> src1_ddf_alloc;
        typename G::template pool_alloc<char> src1_ddq_alloc;
        typename G::template pool_alloc<float> dst_dd_alloc;

        char * src0_dd = nullptr;
        float * src1_ddf = nullptr;
        char * src1_ddq = nullptr;
        float * dst_dd = nullptr;

        int64_t row_low = 0;
        int64_t row_high = 0;
    };

    G & gen;
    const char * const func;
    const tensor * const src0;
    const tensor * const src1;
    tensor * const dst;
    const bool convert_src1_to_q8_1;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne11 = src1->ne[1];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const typename G::result_stride nb2 = (typename G::result_stride) dst->nb[2];
    const typename G::result_stride nb3 = (typename G::result_stride) dst->nb[3];

    const int main_device = gen.main_device();
    const int device_count = gen.device_count();

    int64_t i02_divisor = 1;
    size_t ts0 = 0;
    int64_t bs0 = 1;
    bool src0_in_place = false; // src0 is read where it lives
    bool src1_is_contiguous = false;
    bool src1_on_main = false;  // src1 lives on the main device, else on the host
    int64_t src1_padded_col_size = 0;
    bool split = false;
    decltype(gen.split_record(src0)) src0_extra = nullptr;

    dev_data dev[G::max_devices];
    int used_devices = 0;
    int64_t src1_col_stride = 0;

    // The devices that compute a slice. The main device also prepares src1
    // (and its q8_1 form) when it holds no rows of a split weight, since
    // the others copy the columns from there.
    bool computes(int id) const { return (split || id == main_device) && dev[id].row_low != dev[id].row_high; }
    bool prepares(int id) const { return computes(id) || (split && id == main_device); }

    bool src1_on(int id) const { return src1_on_main && id == main_device; }
    bool dst_on(int id) const { return gen.resident(dst) && id == main_device; }

    void check_shapes() {
        GGML_CUDA_GEN_ASSERT(G, ne03 == ne13);
        gen.check_operands(src0, src1, dst);
        GGML_CUDA_GEN_ASSERT(G, ne12 >= ne02 && ne12 % ne02 == 0);

        i02_divisor = ne12 / ne02;
        ts0 = G::type_size(src0);
        bs0 = G::blck_size(src0);
        src0_in_place = gen.resident(src0) && G::is_contiguous(src0);
        src1_is_contiguous = G::is_contiguous(src1);
        src1_on_main = gen.resident(src1);
        constexpr int64_t padding = G::matrix_row_padding;
        src1_padded_col_size = ne10 % padding == 0 ? ne10 : ne10 + padding - ne10 % padding;

        split = gen.is_split(src0);
        GGML_CUDA_GEN_ASSERT(G, !(split && ne02 > 1));
        GGML_CUDA_GEN_ASSERT(G, !(split && ne03 > 1));
        GGML_CUDA_GEN_ASSERT(G, !(split && ne02 < ne12));
        src0_extra = split ? gen.split_record(src0) : nullptr;
    }

    void find_row_ranges() {
        for (int id = 0; id < device_count; ++id) {
            dev[id].row_low = 0;
            dev[id].row_high = ne01;
            if (split) {
                gen.row_range(src0, id, &dev[id].row_low, &dev[id].row_high);
            }
        }
    }

    // The device's operands: in place where they are, else pool blocks.
    void prepare(int id) {
        dev_data & d = dev[id];
        gen.set_device(id);
        cudaStream_t stream = gen.stream(id, 0);

        if (src0_in_place) {
            d.src0_dd = (char *) gen.data(src0, id);
        } else if (computes(id)) {
            // packed rows, then the fill the quantized kernels may read past
            // the last row, zeroed
            const size_t packed = G::row_size(src0, ne00) * ne01 * ne02 * ne03;
            const int64_t rest = ne00 % G::matrix_row_padding;
            const size_t fill = rest == 0 ? 0 : G::row_size(src0, G::matrix_row_padding - rest);
            d.src0_dd = gen.alloc(d.src0_dd_alloc, id, packed + fill);
            if (fill > 0) {
                GGML_CUDA_GEN_CHECK(G, func, cudaMemsetAsync(d.src0_dd + packed, 0, fill, stream));
            }
        }

        if (src1_on(id) && src1_is_contiguous) {
            d.src1_ddf = (float *) gen.data(src1, id);
        } else {
            d.src1_ddf = gen.alloc(d.src1_ddf_alloc, id, G::nelements(src1));
        }

        if (convert_src1_to_q8_1) {
            const int64_t nrows1 = G::nrows(src1);
            d.src1_ddq = gen.alloc(d.src1_ddq_alloc, id, q8_1_bytes(nrows1, src1_padded_col_size));
            if (src1_on(id) && src1_is_contiguous) {
                G::quantize_q8_1(d.src1_ddf, d.src1_ddq, ne10, nrows1, src1_padded_col_size, stream);
                GGML_CUDA_GEN_CHECK(G, func, cudaGetLastError());
            }
        }

        if (dst_on(id)) {
            d.dst_dd = (float *) gen.data(dst, id);
        } else if (computes(id)) {
            const size_t size_dst_ddf = split ? (d.row_high - d.row_low) * ne1 : G::nelements(dst);
            d.dst_dd = gen.alloc(d.dst_dd_alloc, id, size_dst_ddf);
        }
    }

    // The moment src1 (and its q8_1 form) is ready on the main device, for
    // the other devices to wait for. A split weight gets the main device's
    // event here when the main device holds none of its rows.
    void record_src1_ready() {
        if (!split || !(G::ready_event_always || used_devices > 1 || !computes(main_device))) {
            return;
        }
        gen.set_device(main_device);
        cudaEvent_t & ready = src0_extra->events[main_device][0];
        if (ready == nullptr) {
            GGML_CUDA_GEN_CHECK(G, func, cudaEventCreateWithFlags(&ready, cudaEventDisableTiming));
        }
        GGML_CUDA_GEN_CHECK(G, func, cudaEventRecord(ready, gen.stream(main_device, 0)));
    }

    // The columns src1_col_0 .. src1_col_0 + src1_col_stride - 1 on every
    // device that computes.
    void run_chunk(int64_t src1_col_0) {
        const int is = split ? (int) ((src1_col_0 / src1_col_stride) % G::max_streams) : 0;
        const int64_t src1_ncols = std::min(src1_col_stride, ne11 - src1_col_0);

        for (int id = 0; id < device_count; ++id) {
            if (!computes(id)) {
                continue;
            }
            gen.set_device(id);
            cudaStream_t stream = gen.stream(id, is);

            // wait for src1 on the main device
            if (split && (id != main_device || is != 0)) {
                GGML_CUDA_GEN_CHECK(G, func, cudaStreamWaitEvent(stream, src0_extra->events[main_device][0], 0));
            }
            for (int64_t i0 = 0; i0 < ne13 * ne12; ++i0) {
                run_slice(id, is, src1_col_0, src1_ncols, i0, stream);
            }
        }
    }

    // Device id's rows of src0 matrix i0 / i02_divisor times the chunk's
    // columns of src1 matrix i0.
    void run_slice(int id, int is, int64_t src1_col_0, int64_t src1_ncols, int64_t i0, cudaStream_t stream) {
        const dev_data & d = dev[id];
        const int64_t i03 = i0 / ne12;
        const int64_t i02 = i0 % ne12;
        const int64_t row_diff = d.row_high - d.row_low;
        const size_t src1_ddq_i_offset = q8_1_bytes(i0 * ne11 + src1_col_0, src1_padded_col_size);

        char * src0_dd_i = d.src0_dd + (i0 / i02_divisor) * (ne01 * ne00 * ts0 / bs0);
        float * src1_ddf_i = d.src1_ddf + (i0 * ne11 + src1_col_0) * ne10;
        char * src1_ddq_i = d.src1_ddq + src1_ddq_i_offset;
        float * dst_dd_i = d.dst_dd + (i0 * ne1 + src1_col_0) * (dst_on(id) ? ne0 : row_diff);
        // the main device's result holds every row
        if (dst_on(id)) {
            dst_dd_i += d.row_low;
        }

        bring_src1_columns(id, i03, i02, src1_col_0, src1_ncols, src1_ddf_i, src1_ddq_i, src1_ddq_i_offset, i0,
                           stream);

        if (convert_src1_to_q8_1 && (!src1_on_main || !src1_is_contiguous)) {
            G::quantize_q8_1(src1_ddf_i, src1_ddq_i, ne10, src1_ncols, src1_padded_col_size, stream);
            GGML_CUDA_GEN_CHECK(G, func, cudaGetLastError());
        }

        // each src0 matrix is brought once, at its first use
        if (src1_col_0 == 0 && !src0_in_place && i02 % i02_divisor == 0) {
            GGML_CUDA_GEN_CHECK(G, func, G::cpy_tensor_2d(src0_dd_i, src0, i03, i02 / i02_divisor, d.row_low,
                                                          d.row_high, stream));
        }

        gen.slice(src0, src1, dst, src0_dd_i, src1_ddf_i, src1_ddq_i, dst_dd_i, d.row_low, d.row_high, src1_ncols,
                  src1_padded_col_size, stream);
        GGML_CUDA_GEN_CHECK(G, func, cudaGetLastError());

        if (!dst_on(id)) {
            send_result(id, i03, i02, src1_col_0, src1_ncols, dst_dd_i, stream);
        }

        // the slice's end, for the main stream to wait for
        if (split && (id != main_device || is != 0)) {
            GGML_CUDA_GEN_CHECK(G, func, cudaEventRecord(src0_extra->events[id][is], stream));
        }
    }

    // The chunk's columns of src1 matrix (i02, i03) on device id: copied
    // from the main device (in their q8_1 form when the slice reads that),
    // or packed from where they are.
    void bring_src1_columns(int id, int64_t i03, int64_t i02, int64_t src1_col_0, int64_t src1_ncols,
                            float * src1_ddf_i, char * src1_ddq_i, size_t src1_ddq_i_offset, int64_t i0,
                            cudaStream_t stream) {
        if (src1_on_main && src1_is_contiguous) {
            if (id == main_device) {
                return;
            }
            const int peer = gen.peer(id);
            const int peer_main = gen.peer(main_device);
            if (convert_src1_to_q8_1) {
                const char * src1_ddq_i_source = dev[main_device].src1_ddq + src1_ddq_i_offset;
                GGML_CUDA_GEN_CHECK(G, func,
                                    cudaMemcpyPeerAsync(src1_ddq_i, peer, src1_ddq_i_source, peer_main,
                                                        q8_1_bytes(src1_ncols, src1_padded_col_size), stream));
            } else {
                const float * src1_ddf_i_source = dev[main_device].src1_ddf + (i0 * ne11 + src1_col_0) * ne10;
                GGML_CUDA_GEN_CHECK(G, func,
                                    cudaMemcpyPeerAsync(src1_ddf_i, peer, src1_ddf_i_source, peer_main,
                                                        src1_ncols * ne10 * sizeof(float), stream));
            }
        } else if (!src1_on_main || (src1_on(id) && !src1_is_contiguous)) {
            GGML_CUDA_GEN_CHECK(G, func, G::cpy_tensor_2d(src1_ddf_i, src1, i03, i02, src1_col_0,
                                                          src1_col_0 + src1_ncols, stream));
        } else {
            // a strided src1 can only be read where it lives
            GGML_CUDA_GEN_ASSERT(G, false);
        }
    }

    // The slice's result from device id into dst where it lives: on the
    // main device, or on the host.
    void send_result(int id, int64_t i03, int64_t i02, int64_t src1_col_0, int64_t src1_ncols,
                     const float * dst_dd_i, cudaStream_t stream) {
        const bool on_device = gen.resident(dst);
        void * dst_off_device = on_device ? gen.data(dst, main_device) : dst->data;
        const cudaMemcpyKind kind = on_device ? cudaMemcpyDeviceToDevice : cudaMemcpyDeviceToHost;
        GGML_CUDA_GEN_ASSERT(G, dst->nb[1] == ne0 * sizeof(float));
        float * dhf_dst_i = (float *) ((char *) dst_off_device + i02 * nb2 + i03 * nb3);
        dhf_dst_i += src1_col_0 * ne0;
        if (!split) {
            GGML_CUDA_GEN_CHECK(G, func, cudaMemcpyAsync(dhf_dst_i, dst_dd_i, src1_ncols * ne0 * sizeof(float), kind,
                                                         stream));
            return;
        }
        const int64_t row_diff = dev[id].row_high - dev[id].row_low;
        dhf_dst_i += dev[id].row_low;
        if (kind == cudaMemcpyDeviceToDevice) {
            // a plain 2-D copy can fail between the memory pools of two
            // devices
            cudaMemcpy3DPeerParms p = {};
            p.dstDevice = gen.peer(main_device);
            p.dstPtr = make_cudaPitchedPtr(dhf_dst_i, ne0 * sizeof(float), row_diff, src1_ncols);
            p.srcDevice = gen.peer(id);
            p.srcPtr = make_cudaPitchedPtr((void *) dst_dd_i, row_diff * sizeof(float), row_diff, src1_ncols);
            p.extent = make_cudaExtent(row_diff * sizeof(float), src1_ncols, 1);
            GGML_CUDA_GEN_CHECK(G, func, cudaMemcpy3DPeerAsync(&p, stream));
        } else {
            GGML_CUDA_GEN_CHECK(G, func, cudaMemcpy2DAsync(dhf_dst_i, ne0 * sizeof(float), dst_dd_i,
                                                           row_diff * sizeof(float), row_diff * sizeof(float),
                                                           src1_ncols, kind, stream));
        }
    }

    // The main stream orders all later work after every slice.
    void wait_for_slices() {
        if (!split || device_count <= 1) {
            return;
        }
        gen.set_device(main_device);
        const int64_t waited_streams = G::waited_streams(ne11, src1_col_stride);
        for (int id = 0; id < device_count; ++id) {
            if (dev[id].row_low == dev[id].row_high) {
                continue;
            }
            for (int64_t is = 0; is < waited_streams; ++is) {
                GGML_CUDA_GEN_CHECK(G, func,
                                    cudaStreamWaitEvent(gen.stream(main_device, 0), src0_extra->events[id][is], 0));
            }
        }
    }
};

} // namespace ggml_cuda_gen
