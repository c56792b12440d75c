// The CUDA backend object: its interface, asynchronous copies and events,
// its creation and registration.

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-context.cuh"
#include "ggml-cuda-graph.cuh"

#include "ggml-cuda.h"

#include <cstdio>

namespace ggml_cuda {

namespace {

ggml_guid_t ggml_backend_cuda_guid() {
    static ggml_guid guid = { 0x2c, 0xdd, 0xe8, 0x1c, 0x65, 0xb3, 0x65, 0x73,
                              0x6a, 0x12, 0x88, 0x61, 0x1c, 0xc9, 0xdc, 0x25 };
    return &guid;
}

ggml_backend_cuda_context & cuda_ctx(ggml_backend_t backend) {
    return *static_cast<ggml_backend_cuda_context *>(backend->context);
}

const char * ggml_backend_cuda_name(ggml_backend_t backend) {
    return cuda_ctx(backend).name.c_str();
}

void ggml_backend_cuda_free(ggml_backend_t backend) {
    delete static_cast<ggml_backend_cuda_context *>(backend->context);
    delete backend;
}

ggml_backend_buffer_type_t ggml_backend_cuda_get_default_buffer_type(ggml_backend_t backend) {
    return ggml_backend_cuda_buffer_type(cuda_ctx(backend).device);
}

void ggml_backend_cuda_set_tensor_async(ggml_backend_t backend, ggml_tensor * tensor, const void * data,
                                        size_t offset, size_t size) {
    ggml_backend_cuda_context & ctx = cuda_ctx(backend);
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    GGML_ASSERT(buf->buft == ggml_backend_cuda_buffer_type(ctx.device) && "unsupported buffer type");
    CUDA_CHECK(cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice, ctx.stream()));
}

void ggml_backend_cuda_get_tensor_async(ggml_backend_t backend, const ggml_tensor * tensor, void * data,
                                        size_t offset, size_t size) {
    ggml_backend_cuda_context & ctx = cuda_ctx(backend);
    ggml_backend_buffer_t buf = tensor->view_src ? tensor->view_src->buffer : tensor->buffer;
    GGML_ASSERT(buf->buft == ggml_backend_cuda_buffer_type(ctx.device) && "unsupported buffer type");
    CUDA_CHECK(cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost,
                               ctx.stream()));
}

bool ggml_backend_cuda_cpy_tensor_async(ggml_backend_t backend_src, ggml_backend_t backend_dst,
                                        const ggml_tensor * src, ggml_tensor * dst) {
    GGML_ASSERT(ggml_backend_is_cuda(backend_src) || ggml_backend_is_cuda(backend_dst));
    if (!ggml_backend_buffer_is_cuda(src->buffer) || !ggml_backend_buffer_is_cuda(dst->buffer)) {
        return false;
    }
    // both buffers are device buffers, so both backends are CUDA backends
    ggml_backend_cuda_context & cuda_ctx_src = cuda_ctx(backend_src);
    ggml_backend_cuda_context & cuda_ctx_dst = cuda_ctx(backend_dst);
    if (backend_src == backend_dst) {
        CUDA_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(dst), cudaMemcpyDeviceToDevice,
                                   cuda_ctx_dst.stream()));
        return true;
    }
    ggml_backend_buffer_t buf_src = src->view_src ? src->view_src->buffer : src->buffer;
    ggml_backend_buffer_t buf_dst = dst->view_src ? dst->view_src->buffer : dst->buffer;
    GGML_ASSERT(cuda_ctx_src.device == ggml_backend_cuda_buffer_device(buf_src));
    GGML_ASSERT(cuda_ctx_dst.device == ggml_backend_cuda_buffer_device(buf_dst));

    if (cuda_ctx_src.device == cuda_ctx_dst.device) {
        CUDA_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(dst), cudaMemcpyDeviceToDevice,
                                   cuda_ctx_dst.stream()));
    } else {
        CUDA_CHECK(cudaMemcpyPeerAsync(dst->data, ggml_cuda_device_ordinal(cuda_ctx_dst.device), src->data,
                                       ggml_cuda_device_ordinal(cuda_ctx_src.device),
                                       ggml_nbytes(dst), cuda_ctx_src.stream()));
    }
    // the destination's later work waits for the copy on the source stream
    if (cuda_ctx_src.copy_event == nullptr) {
        ggml_cuda_set_device(cuda_ctx_src.device);
        CUDA_CHECK(cudaEventCreateWithFlags(&cuda_ctx_src.copy_event, cudaEventDisableTiming));
    }
    CUDA_CHECK(cudaEventRecord(cuda_ctx_src.copy_event, cuda_ctx_src.stream()));
    CUDA_CHECK(cudaStreamWaitEvent(cuda_ctx_dst.stream(), cuda_ctx_src.copy_event, 0));
    return true;
}

void ggml_backend_cuda_synchronize(ggml_backend_t backend) {
    CUDA_CHECK(cudaStreamSynchronize(cuda_ctx(backend).stream()));
}

ggml_backend_event_t ggml_backend_cuda_event_new(ggml_backend_t backend) {
    ggml_cuda_set_device(cuda_ctx(backend).device);
    cudaEvent_t event;
    CUDA_CHECK(cudaEventCreateWithFlags(&event, cudaEventDisableTiming));
    return new ggml_backend_event{ backend, event };
}

void ggml_backend_cuda_event_free(ggml_backend_event_t event) {
    CUDA_CHECK(cudaEventDestroy(static_cast<cudaEvent_t>(event->context)));
    delete event;
}

void ggml_backend_cuda_event_record(ggml_backend_event_t event) {
    CUDA_CHECK(cudaEventRecord(static_cast<cudaEvent_t>(event->context), cuda_ctx(event->backend).stream()));
}

void ggml_backend_cuda_event_wait(ggml_backend_t backend, ggml_backend_event_t event) {
    if (!ggml_backend_is_cuda(event->backend)) {
        GGML_ASSERT(false);
    }
    CUDA_CHECK(cudaStreamWaitEvent(cuda_ctx(backend).stream(), static_cast<cudaEvent_t>(event->context), 0));
}

void ggml_backend_cuda_event_synchronize(ggml_backend_event_t event) {
    CUDA_CHECK(cudaEventSynchronize(static_cast<cudaEvent_t>(event->context)));
}

const ggml_backend_i ggml_backend_cuda_interface = {
    /* .get_name                = */ ggml_backend_cuda_name,
    /* .free                    = */ ggml_backend_cuda_free,
    /* .get_default_buffer_type = */ ggml_backend_cuda_get_default_buffer_type,
    /* .set_tensor_async        = */ ggml_backend_cuda_set_tensor_async,
    /* .get_tensor_async        = */ ggml_backend_cuda_get_tensor_async,
    /* .cpy_tensor_async        = */ ggml_backend_cuda_cpy_tensor_async,
    /* .synchronize             = */ ggml_backend_cuda_synchronize,
    /* .graph_plan_create       = */ nullptr,
    /* .graph_plan_free         = */ nullptr,
    /* .graph_plan_compute      = */ nullptr,
    /* .graph_compute           = */ ggml_backend_cuda_graph_compute,
    /* .supports_op             = */ ggml_backend_cuda_supports_op,
    /* .offload_op              = */ ggml_backend_cuda_offload_op,
    /* .event_new               = */ ggml_backend_cuda_event_new,
    /* .event_free              = */ ggml_backend_cuda_event_free,
    /* .event_record            = */ ggml_backend_cuda_event_record,
    /* .event_wait              = */ ggml_backend_cuda_event_wait,
    /* .event_synchronize       = */ ggml_backend_cuda_event_synchronize,
};

ggml_backend_t ggml_backend_reg_cuda_init(const char * params, void * user_data) {
    return ggml_backend_cuda_init((int) (intptr_t) user_data);
}

} // namespace

int ggml_backend_cuda_get_device(ggml_backend_t backend) {
    return cuda_ctx(backend).device;
}

} // namespace ggml_cuda

using namespace ggml_cuda;

extern "C" {

ggml_backend_t ggml_backend_cuda_init(int device) {
    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        fprintf(stderr, "%s: error: invalid device %d\n", __func__, device);
        return nullptr;
    }
    // nothing of the runtime yet: streams, handles and pools come on first use
    return new ggml_backend{
        /* .guid    = */ ggml_backend_cuda_guid(),
        /* .iface   = */ ggml_backend_cuda_interface,
        /* .context = */ new ggml_backend_cuda_context(device),
    };
}

bool ggml_backend_is_cuda(ggml_backend_t backend) {
    return backend != nullptr && ggml_guid_matches(*backend->guid, *ggml_backend_cuda_guid());
}

int ggml_backend_cuda_reg_devices(void) {
    const int device_count = ggml_backend_cuda_get_device_count();
    for (int i = 0; i < device_count; i++) {
        char name[128];
        snprintf(name, sizeof(name), "%s%d", "CUDA", i);
        ggml_backend_register(name, ggml_backend_reg_cuda_init, ggml_backend_cuda_buffer_type(i),
                              (void *) (intptr_t) i);
    }
    return device_count;
}

void ggml_cuda_set_mul_mat_q(bool mul_mat_q) {
    ggml_cuda_set_mmq_flag(mul_mat_q);
}

} // extern "C"
