#pragma once

#include <string>

#include "datamodel/v1/manifest.h"

namespace dataModel::Json {

// Deepest nesting of arrays and objects read; the reader recurses per level on a small task stack.
constexpr unsigned kMaxDepth = 32;

// Tolerant reader: fills target in place through its members. Returns false when the text was
// malformed anywhere (what could be read is kept) or nested deeper than kMaxDepth (reading stops
// there).
bool deserialize(const std::string& text, v1::ManifestProject& target);

// A character that starts or continues a bare token.
bool isValueChar(char c);
// Four characters as hexadecimal digits, most significant first.
unsigned parseHex4(const char* digits);

}  // namespace dataModel::Json
