#pragma once

// The link check of a first- or second-generation export table: every row's name,
// and every data symbol named besides, resolves in the shared library.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace lantern_test {

struct exported_name {
    const char * name;
    const void * address; // the wrapper as this program links it
};

template <size_t N>
void expect_all_exported(const exported_name (&table)[N], std::initializer_list<const char *> data_symbols) {
    void * lib = dlopen(LANTERN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> missing;
    for (const exported_name & e : table) {
        EXPECT_NE(e.address, nullptr) << e.name;
        if (dlsym(lib, e.name) == nullptr) {
            missing.push_back(e.name);
        }
    }
    for (const char * data : data_symbols) {
        if (dlsym(lib, data) == nullptr) {
            missing.push_back(data);
        }
    }
    EXPECT_TRUE(missing.empty()) << "not exported: " << testing::PrintToString(missing);
    dlclose(lib);
}

} // namespace lantern_test
