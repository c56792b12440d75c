#pragma once

// Host buffers of the legacy LLaMA runtimes (weight arenas, caches, compute
// and scratch memory). Without a device there is no pinned memory: a plain
// array, never zero-filled, so that the large reservations stay untouched
// pages.

#include <cstddef>
#include <cstdint>
#include <new>

namespace legacy_llama {

struct legacy_buffer {
    uint8_t * addr      = nullptr;
    bool      is_pinned = false;
    size_t    size      = 0;

    legacy_buffer() = default;
    ~legacy_buffer() { delete[] addr; }
    legacy_buffer(const legacy_buffer &) = delete;
    legacy_buffer & operator=(const legacy_buffer &) = delete;

    // Throws std::bad_alloc when the block cannot be had.
    void resize(size_t n) {
        delete[] addr;
        addr = nullptr;
        size = 0;
        addr = new uint8_t[n];
        size = n;
    }

    // false (and an empty buffer) when the block cannot be had.
    bool try_resize(size_t n) {
        delete[] addr;
        addr = new (std::nothrow) uint8_t[n];
        size = addr != nullptr ? n : 0;
        return addr != nullptr;
    }

    // At least n bytes, the contents not kept; false (and the buffer as it
    // was) when a larger block cannot be had.
    bool grow_to(size_t n) {
        if (n <= size) {
            return true;
        }
        uint8_t * bigger = new (std::nothrow) uint8_t[n];
        if (bigger == nullptr) {
            return false;
        }
        delete[] addr;
        addr = bigger;
        size = n;
        return true;
    }
};

} // namespace legacy_llama
