#include "rwkv.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <unordered_map>

std::vector<std::string> rwkv_vocab;

namespace {

std::string utf8(unsigned code) {
    std::string out;
    if (code < 0x80) {
        out += (char) code;
    } else {
        out += (char) (0xC0 | (code >> 6));
        out += (char) (0x80 | (code & 0x3F));
    }
    return out;
}

// Bytes 33..126, 161..172 and 174..255 stand for themselves as characters;
// the 68 others, in increasing order, for U+0100 onwards.
std::vector<std::string> byte_alphabet() {
    std::vector<std::string> out(256);
    unsigned next = 0x100;
    for (unsigned b = 0; b < 256; b++) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        out[b] = utf8(printable ? b : next++);
    }
    return out;
}

// Decodes a line of the plain file: an alphabet entry at the current place
// becomes its byte, anything else stays as it is.
std::string decode_plain(const std::string & line) {
    static const std::unordered_map<std::string, char> bytes = [] {
        std::unordered_map<std::string, char> out;
        for (size_t b = 0; b < special.size(); b++) {
            out[special[b]] = (char) b;
        }
        return out;
    }();
    std::string out;
    for (size_t i = 0; i < line.size();) {
        // No entry is a prefix of another: at most one of the two matches.
        auto two = i + 1 < line.size() ? bytes.find(line.substr(i, 2)) : bytes.end();
        if (two != bytes.end()) {
            out += two->second;
            i += 2;
            continue;
        }
        auto one = bytes.find(line.substr(i, 1));
        out += one != bytes.end() ? one->second : line[i];
        i += 1;
    }
    return out;
}

// Decodes a line of the world file; false for a piece without a number.
bool decode_world(const std::string & line, std::string & out) {
    out.clear();
    for (size_t i = 0; i < line.size(); i += 2) {
        const std::string piece = line.substr(i, 2);
        char * end;
        const long value = strtol(piece.c_str(), &end, 16);
        if (end == piece.c_str()) {
            return false;
        }
        out += (char) (value & 0xFF);
    }
    return true;
}

}  // namespace

std::vector<std::string> special = byte_alphabet();

void read_rwkv_vocab() {
    const std::string path = executable_path + "rwkv_vocab.embd";
    printf("\nReading vocab from %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printf("Unable to open RWKV vocab file");
        return;
    }
    std::string line;
    while (!file.eof() && !file.fail()) {
        std::getline(file, line);
        rwkv_vocab.push_back(decode_plain(line));
    }
}

void read_rwkv_world_vocab() {
    const std::string path = executable_path + "rwkv_world_vocab.embd";
    printf("\nReading world vocab from %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printf("Unable to open RWKV world vocab file");
        return;
    }
    const size_t first = rwkv_vocab.size();
    rwkv_vocab.push_back("<<UNUSED_TOKEN>>");
    std::string line, text;
    for (size_t number = 1; !file.eof() && !file.fail(); number++) {
        std::getline(file, line);
        if (!decode_world(line, text)) {
            // A half-read vocabulary would pass for a whole one.
            printf("\nInvalid hex in RWKV world vocab line %zu", number);
            rwkv_vocab.resize(first);
            return;
        }
        rwkv_vocab.push_back(text);
    }
}
