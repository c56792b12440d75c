#pragma once

// The tokenizer fixtures of make_spm_fixtures.py: hex texts and their ids.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace legacy_llama_test {

// The bytes of a hex text ("-" for none).
inline std::string unhex(const std::string & hex) {
    std::string out;
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
        out.push_back((char) std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

struct spm_case {
    std::string          name;
    std::string          text;
    std::vector<int32_t> ids;
};

// One case a line: name, hex text, ids.
inline std::vector<spm_case> read_cases(const std::string & path) {
    std::vector<spm_case> out;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        spm_case c;
        std::string hex;
        in >> c.name >> hex;
        c.text = unhex(hex);
        for (int32_t id; in >> id;) {
            c.ids.push_back(id);
        }
        out.push_back(c);
    }
    return out;
}

} // namespace legacy_llama_test
