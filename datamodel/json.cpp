/*
 * Reads JSON leniently in one recursive pass and writes each value straight into the target's
 * members, with no intermediate tree. The document loop finds a value, value picks a parser by its
 * first character, and parseObject alternates between keys and values, recursing for nested
 * brackets. All of them share one position, and each expects it on the first character of what it
 * reads and leaves it behind that. Malformed input turns the result false but reading goes on;
 * only excessive nesting stops it, through tooDeep_.
 */
#include "datamodel/json.h"

#include <cstdint>

#include "datamodel/number.h"
#include "datamodel/object.h"

namespace dataModel::Json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isKeyChar(char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// Writes one to four bytes depending on the size of the code point: 0x20AC takes the third branch
// and becomes E2 82 AC. A surrogate left without its partner is encoded by that same branch.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Scans by position because a lookup by name would create the missing member in a GenericObject.
bool hasMemberNamed(IObject& object, std::string_view name) {
  const uint32_t count = object.size();
  for (uint32_t i = 0; i < count; ++i) {
    if (object[i].name() == name) return true;
  }
  return false;
}

// Legacy key names, unless the object already uses the old name itself.
std::string renamedKey(IObject& object, std::string key) {
  if (key == "VersionInfos" && !hasMemberNamed(object, key)) return "Manifest";
  if (key == "Order" && !hasMemberNamed(object, key)) return "Code";
  return key;
}

}  // namespace

bool isValueChar(char c) { return isKeyChar(c) || c == '.' || c == '+' || c == '-'; }

// Reads exactly four characters, so the caller must have checked that they exist. "00e9" gives
// 0xE9.
unsigned parseHex4(const char* digits) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = digits[i];
    unsigned d;
    if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      d = static_cast<unsigned char>(c) & 0xFu;  // not a hex digit: kept in range, value meaningless
    }
    value = (value << 4) | d;
  }
  return value;
}

namespace {

// One pass over the text; position advances in place.
class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text) {}

  // Several top-level values in a row are all read into the same root. Text without any value,
  // even empty text, counts as success.
  bool document(Property& root) {
    bool result = true;
    while (position_ < text_.size() && !tooDeep_) {
      const char c = text_[position_];
      if (isValueChar(c) || c == '"' || c == '[' || c == '{') {
        if (!value(root, 0)) result = false;
      } else {
        // Stray characters between values, closing brackets included, are skipped without turning
        // the result false.
        ++position_;
      }
    }
    return result && !tooDeep_;
  }

 private:
  bool value(Property& member, unsigned depth) {
    const char c = text_[position_];
    if (c == '"') return parseString(member);
    // The outermost bracket gets depth 1, so kMaxDepth levels are accepted and the next one is
    // refused.
    if (c == '[' || c == '{') return parseObject(member, depth + 1);
    parseOther(member);
    return true;
  }

  void parseOther(Property& target) {
    const size_t start = position_;
    bool integral = true;
    while (position_ < text_.size() && isValueChar(text_[position_])) {
      // A minus sign anywhere keeps the token integral, while a dot, plus or letter does not:
      // "-12" goes to toInteger, "1e5" to toNumber, and an unknown word such as "abc" ends as 0.0.
      if (!isDigit(text_[position_]) && text_[position_] != '-') integral = false;
      ++position_;
    }
    const std::string token = text_.substr(start, position_ - start);
    if (token == "true") {
      target.setBoolean(true);
    } else if (token == "null") {
      target.setUndefined();
    } else if (token == "false") {
      target.setBoolean(false);
    } else if (integral) {
      target.setInteger(toInteger(token));
    } else {
      target.setNumber(toNumber(token));
    }
  }

  // Stores what was read even if the closing quote is missing; the return value tells the two
  // cases apart.
  bool parseString(Property& target) {
    const size_t length = text_.size();
    ++position_;  // opening quote
    std::string out;
    bool closed = false;
    while (position_ < length) {
      const char c = text_[position_];
      if (c == '"') {
        ++position_;
        closed = true;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++position_;
        continue;
      }
      if (position_ + 1 >= length) {  // a backslash as the last character
        position_ = length;
        break;
      }
      const char e = text_[position_ + 1];
      position_ += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': unicodeEscape(out); break;
        // Covers the escaped quote, backslash and slash, and keeps the letter of an unknown
        // escape.
        default: out.push_back(e); break;
      }
    }
    target.setString(std::move(out));
    return closed;
  }

  // After "\u": one UTF-16 unit, or a surrogate pair, written as UTF-8.
  void unicodeEscape(std::string& out) {
    const size_t length = text_.size();
    // The subtraction can't wrap: position_ is at most the length after the two characters of the
    // escape were consumed.
    if (length - position_ < 4) return;  // too short: what follows is ordinary text
    uint32_t unit = parseHex4(text_.data() + position_);
    position_ += 4;
    // Six more characters are needed for the second half, a backslash, the u and four digits.
    if (unit >= 0xD800 && unit <= 0xDBFF && length - position_ >= 6 && text_[position_] == '\\' &&
        text_[position_ + 1] == 'u') {
      const uint32_t low = parseHex4(text_.data() + position_ + 2);
      // Only a low surrogate completes the pair; anything else is read as an escape of its own.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        position_ += 6;
      }
    }
    appendUtf8(out, unit);
  }

  // Keys are read outside parseObject so that the recursive frame stays small.
  __attribute__((noinline)) void bareKey(IObject& object, std::string& key) {
    const size_t start = position_;
    while (position_ < text_.size() && isKeyChar(text_[position_])) ++position_;
    key = renamedKey(object, text_.substr(start, position_ - start));
  }

  __attribute__((noinline)) bool quotedKey(std::string& key) {
    // A temporary property lets keys share the escape handling of string values.
    Property holder("", PropertyType::Undefined, true);
    const bool closed = parseString(holder);
    key = holder.asString();
    return closed;
  }

  // Objects that keep their own elements take nested values through append.
  __attribute__((noinline)) bool appendNested(IObject& object, unsigned depth) {
    // The position moves only inside the callback, so an object that reports custom elements has
    // to call it, or the caller's loop would meet the same bracket again.
    bool ok = true;
    object.append([&](Property& into) { ok = parseObject(into, depth + 1); });
    return ok;
  }

  bool parseObject(Property& target, unsigned depth) {
    if (depth > kMaxDepth) {
      // The bracket is not consumed; the flag is what ends the loops of every enclosing level and
      // of document.
      tooDeep_ = true;
      return false;
    }
    // An existing object is kept, which is how typed records are filled in place; anything else is
    // replaced by a generic object.
    if (!target.isObject()) target.setObject(Property::Object(std::make_shared<GenericObject>()));
    const Property::Object object = target.asObject();

    const bool arrayMode = text_[position_] == '[';
    ++position_;
    // Array elements are added behind those already present, unless the schema is fixed: reading
    // [7] into a vector of two elements writes position 2, while a fixed schema is filled from
    // position 0.
    uint32_t next = object->isFixedSchema() ? 0 : object->size();
    bool result = true;
    bool expectingKey = !arrayMode;
    std::string key;

    while (position_ < text_.size() && !tooDeep_) {
      const char c = text_[position_];
      // Either closing bracket ends the current level, whichever kind opened it.
      if (c == ']' || c == '}') {
        ++position_;
        return result;
      }
      if (expectingKey) {
        if (isValueChar(c)) {
          expectingKey = false;
          if (!isLetter(c) && c != '_') {
            // Nothing is consumed here, so the next round reads the same token as a value under
            // the last key, or under the empty key if there was none yet.
            result = false;  // not a key: read as the current key's value
            continue;
          }
          bareKey(*object, key);
        } else if (c == '"') {
          expectingKey = false;
          if (!quotedKey(key)) result = false;
        } else if (c == '[' || c == '{') {
          expectingKey = false;
          result = false;
        } else {
          ++position_;
        }
        continue;
      }

      // Colons, commas and white space are all skipped alike, so missing or repeated separators
      // are no error.
      if (!isValueChar(c) && c != '"' && c != '[' && c != '{') {
        ++position_;
        continue;
      }
      if (object->hasCustomElements() && (c == '[' || c == '{')) {
        if (!appendNested(*object, depth)) result = false;
      } else {
        Property member = arrayMode ? (*object)[next++] : (*object)[std::string_view(key)];
        if (!value(member, depth)) result = false;
      }
      // Keys and values alternate strictly within an object; in array mode the flag stays false
      // throughout.
      if (!arrayMode) expectingKey = true;
    }
    // Reached when the text ends before the closing bracket or the nesting limit was hit.
    return false;
  }

  const std::string& text_;
  size_t position_ = 0;
  bool tooDeep_ = false;
};

}  // namespace

bool deserialize(const std::string& text, v1::ManifestProject& target) {
  // The root refers to the caller's project without owning it, so members are written directly
  // into it.
  Property root("", Property::Value(Property::Object::unowned(target)), false);
  return Reader(text).document(root);
}

}  // namespace dataModel::Json
