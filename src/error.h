// The program's one error value: a single line of text, empty when there is
// no error. Every operation that can fail returns one, last, and never throws.
#pragma once

#include <string>
#include <utility>

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // True when an error is held.
  explicit operator bool() const { return !text_.empty(); }
  const std::string& Text() const { return text_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

// A value together with the error that came with it; the error is last, and
// the value is not to be used when the error holds something.
template <class T>
struct Result {
  T value{};
  Error err;
};

// "operation path: reason", the form of every error passed on from the system.
Error SystemError(const char* operation, const std::string& path, int errnoValue);
