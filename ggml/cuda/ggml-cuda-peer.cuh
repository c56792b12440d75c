#pragma once

// The peer mappings between the main device and the others that the CUDA
// backend and the v3 offload share: on for batches of at most
// PEER_MAX_BATCH_SIZE columns, where activations go between the devices
// directly, off above. The adapter G supplies device_count(),
// set_device(id) and peer(id) (the runtime's number of device id) as static
// functions and cuda_error (ggml-cuda-generation.cuh). The runtime's
// "already enabled" or "not enabled" answer is no failure in either
// generation: the mappings belong to the process, so one that the other
// generation (or a model loaded earlier) made is already in the state asked
// for.

#include "ggml-cuda-generation.cuh"

namespace ggml_cuda_gen {

constexpr int PEER_MAX_BATCH_SIZE = 128;

// Turns the mappings on or off for a batch of n_tokens columns; `enabled`
// holds the generation's current setting. Waits for every device before a
// change. Returns whether the setting changed. `func` names the caller in
// reports.
template <typename G> bool set_peer_access(const char * func, int n_tokens, int main_device, bool & enabled) {
    const bool enable_peer_access = n_tokens <= PEER_MAX_BATCH_SIZE;
    if (enabled == enable_peer_access) {
        return false;
    }
    const int device_count = G::device_count();
    for (int id = 0; id < device_count; ++id) {
        G::set_device(id);
        GGML_CUDA_GEN_CHECK(G, func, cudaDeviceSynchronize());
    }
    for (int id = 0; id < device_count; ++id) {
        G::set_device(id);
        for (int id_other = 0; id_other < device_count; ++id_other) {
            if (id == id_other || (id != main_device && id_other != main_device)) {
                continue;
            }
            const int ordinal = G::peer(id);
            const int ordinal_other = G::peer(id_other);
            int can_access_peer;
            GGML_CUDA_GEN_CHECK(G, func, cudaDeviceCanAccessPeer(&can_access_peer, ordinal, ordinal_other));
            if (!can_access_peer) {
                continue;
            }
            const cudaError_t err = enable_peer_access ? cudaDeviceEnablePeerAccess(ordinal_other, 0)
                                                       : cudaDeviceDisablePeerAccess(ordinal_other);
            const cudaError_t repeat =
                enable_peer_access ? cudaErrorPeerAccessAlreadyEnabled : cudaErrorPeerAccessNotEnabled;
            if (err == repeat) {
                cudaGetLastError(); // the state asked for is there
            } else {
                GGML_CUDA_GEN_CHECK(G, func, err);
            }
        }
    }
    enabled = enable_peer_access;
    return true;
}

} // namespace ggml_cuda_gen
