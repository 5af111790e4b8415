// The program's one error value: a single line of text, or success. Every
// operation that can fail returns one, last, and never throws.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure. Whether an error is held never depends on the text, so a
  // failure whose reason came out empty still reads as a failure.
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when an error is held.
  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// A value together with the error that came with it; the error is last, and
// the value is not to be used when the error holds something.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

// "operation path: reason", the form of every error passed on from the system.
Error SystemError(const char* operation, const std::string& path, int errnoValue);
