#pragma once

// Included once by a test program whose checks ask for impossible
// allocations: under the address sanitizer too they give null, so that the
// library's own report of them is what the tests see.

#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"))) const char * __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif
