#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dataModel {

// Text conversions shared by the property setters, the JSON reader and the array wrappers.
// None of them throws or logs.
std::string toString(double value);
double toNumber(const std::string& text);
long long toInteger(std::string_view text);
bool toBoolean(const std::string& text);
bool isIndex(std::string_view text);
uint32_t toIndex(std::string_view text);

}  // namespace dataModel
