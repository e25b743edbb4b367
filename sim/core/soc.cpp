#include "sim/soc.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/board.h"

namespace sim::soc {

namespace {

enum class Value { Words, Number, Hex };

// The settings the file takes, one row each: the name, the words it takes (and, for a number,
// what kind). A model never sees a line the table refuses: it keeps its default.
struct Setting {
  const char* name;
  Value value;
  const char* words;  // separated by '|'
};

constexpr Setting kSettings[] = {
    {"efuse", Value::Words, "burnt"},
    {"jtag", Value::Words, "disabled"},
    {"idcode", Value::Number, ""},
    {"seed", Value::Hex, "never-ready"},
    {"seed-delay-ms", Value::Number, ""},
    {"chip", Value::Words, "absent|failing"},
    {"phy", Value::Words, "absent"},
    {"pcap", Value::Words, "init-stuck-low|init-stuck-high|dma-error|done-never|busy"},
};

bool isNumber(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  try {
    size_t used = 0;
    std::stoull(text, &used, 0);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

bool isSeed(const std::string& text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

bool takes(const Setting& s, const std::string& value) {
  if (s.value == Value::Number && isNumber(value)) return true;
  if (s.value == Value::Hex && isSeed(value)) return true;
  std::istringstream words(s.words);
  for (std::string w; std::getline(words, w, '|');)
    if (w == value) return true;
  return false;
}

// "burnt", "absent or failing", "16 hex digits or never-ready".
std::string described(const Setting& s) {
  std::vector<std::string> parts;
  if (s.value == Value::Number) parts.push_back("a number");
  if (s.value == Value::Hex) parts.push_back("16 hex digits");
  std::istringstream words(s.words);
  for (std::string w; std::getline(words, w, '|');) parts.push_back(w);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i)
    out += (i == 0 ? "" : i + 1 == parts.size() ? " or " : ", ") + parts[i];
  return out;
}

const Setting* rowOf(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.name) return &s;
  return nullptr;
}

// The file's lines, without the carriage returns of a file written elsewhere.
std::vector<std::string> lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::vector<std::string> problems() {
  const auto path = board_dir() / kFileName;
  std::vector<std::string> out;
  unsigned n = 0;
  for (const std::string& line : lines(path)) {
    ++n;
    if (line.empty()) continue;
    const std::string where = path.string() + " line " + std::to_string(n) + " \"" + line + "\"";
    const size_t eq = line.find('=');
    const Setting* setting = eq == std::string::npos ? nullptr : rowOf(line.substr(0, eq));
    if (!setting) {
      std::string names;
      for (const Setting& s : kSettings) names += std::string(names.empty() ? "" : ", ") + s.name;
      out.push_back(where + " is not a setting (" + names + "); ignored");
    } else if (!takes(*setting, line.substr(eq + 1))) {
      out.push_back(where + ": " + setting->name + " takes " + described(*setting) + "; ignored");
    }
  }
  return out;
}

std::optional<std::string> setting(const std::string& name) {
  for (const std::string& line : lines(board_dir() / kFileName)) {
    const size_t eq = line.find('=');
    const Setting* row = rowOf(line.substr(0, eq));
    if (eq != std::string::npos && row && name == row->name && takes(*row, line.substr(eq + 1)))
      return line.substr(eq + 1);
  }
  return std::nullopt;
}

uint64_t number(const std::string& name, uint64_t fallback) {
  const auto text = setting(name);
  if (!text || text->empty()) return fallback;
  try {
    size_t used = 0;
    const uint64_t v = std::stoull(*text, &used, 0);
    // Rejects trailing text: for "5ms" only one character is used, so the fallback is returned.
    return used == text->size() ? v : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace sim::soc
