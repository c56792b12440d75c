#pragma once

// Base64 text to bytes, for the images that requests carry: the service's
// and the image stack's.

#include <string>
#include <vector>

// The bytes of the standard-alphabet text; padding or any character outside
// the alphabet ends the data, and a last group of one character is dropped.
std::vector<unsigned char> osrl_base64_decode(const std::string & encoded);
