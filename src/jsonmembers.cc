#include "jsonmembers.h"

#include <cstddef>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool IsJsonNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!(i < text.size() && text[i] >= '1' && text[i] <= '9') || !digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// Fills the fields from the parser's events in file order. Only members of
// the top-level object are looked at; whatever is nested in a member that
// fills no field is stepped over.
class MemberReader {
 public:
  explicit MemberReader(const MemberTarget& targetFor) : targetFor_(targetFor) {}

  bool null() { return Value(Kind::Null); }
  bool boolean(bool) { return Value(Kind::Other); }
  bool number_integer(json::number_integer_t) { return Value(Kind::Other); }
  bool number_unsigned(json::number_unsigned_t) { return Value(Kind::Other); }
  bool number_float(json::number_float_t, const json::string_t&) { return Value(Kind::Other); }
  bool binary(json::binary_t&) { return false; }

  bool string(json::string_t& text) {
    if (depth_ == 1 && target_ != nullptr) {
      // A NUL would cut the text short where it becomes a program's name or
      // argument.
      if (text.find('\0') != std::string::npos) return false;
      *target_ = text;
      target_ = nullptr;
      return true;
    }
    return Value(Kind::Other);
  }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return Container();
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;
    return Container();
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }

  bool key(json::string_t& name) {
    if (depth_ == 1) target_ = targetFor_(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Kind { Null, Other };

  // A scalar value. At the top a null stands for an object without members;
  // in the object a null leaves its field as it was.
  bool Value(Kind kind) {
    if (depth_ == 0) return kind == Kind::Null;
    if (depth_ == 1 && target_ != nullptr) {
      target_ = nullptr;
      return kind == Kind::Null;
    }
    return true;
  }

  // An object or array inside the top-level object.
  bool Container() {
    if (depth_ == 1 && target_ != nullptr) return false;
    ++depth_;
    return true;
  }

  const MemberTarget& targetFor_;
  size_t depth_ = 0;                // containers open around the next event
  std::string* target_ = nullptr;   // the field the current member's value fills
};

// Every number outside the strings of text becomes 0, blanks keeping its
// length, before the text is read. Why: the JSON library refuses a number
// beyond the range of a double, yet a member we ignore may hold any JSON
// value, and no number is ever used (a number that fills a field fails
// whatever it is). Only a run that is a whole valid JSON number is touched,
// so text that is not JSON stays not JSON; strings are stepped over escape
// by escape, which agrees with the library up to the first error it could
// find.
void ZeroNumbers(std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += (text[i] == '\\') ? 2 : 1;
      ++i;
    } else if (IsNumberChar(text[i])) {
      size_t end = i;
      while (end < text.size() && IsNumberChar(text[end])) ++end;
      if (IsJsonNumber(std::string_view(text).substr(i, end - i))) {
        text[i] = '0';
        for (size_t j = i + 1; j < end; ++j) text[j] = ' ';
      }
      i = end;
    } else {
      ++i;
    }
  }
}

}  // namespace

bool ReadStringMembers(std::string jsonText, const MemberTarget& targetFor) noexcept {
  // The library would step over a UTF-8 byte-order mark without a word, and
  // takes a NUL byte for the end of the text. JSON allows neither: a NUL is
  // no token, and inside a string it would be a raw control character.
  if (jsonText.starts_with("\xEF\xBB\xBF")) return false;
  if (jsonText.find('\0') != std::string::npos) return false;
  // The library reports its errors to the reader, but it may still throw
  // (running out of memory, for one).
  try {
    ZeroNumbers(jsonText);
    MemberReader reader(targetFor);
    return json::sax_parse(jsonText, &reader, json::input_format_t::json, true, false);
  } catch (...) {
    return false;
  }
}

