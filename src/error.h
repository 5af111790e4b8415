// The program's one error value: a single line of text, or success. Every
// operation that can fail returns one, last, and never throws.
#pragma once

#include <cassert>
#include <string>
#include <utility>

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure. Whether an error is held never depends on the text, so a
  // failure whose reason came out empty still reads as a failure.
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}
  // A failure after which nothing more may be done, whatever the error
  // policy says: the harbour run ends with it at once, as its own error.
  static Error StoppingTheRun(std::string text) {
    Error err(std::move(text));
    err.stopsTheRun_ = true;
    return err;
  }

  // True when an error is held.
  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }
  bool StopsTheRun() const { return stopsTheRun_; }

 private:
  bool failed_ = false;
  bool stopsTheRun_ = false;
  std::string text_;
};

// A value, or the error that took its place: the value can be read only
// where no error is held. Reading it beside an error is a fault of the
// caller, and stops a debug build at once; a release build hands out the
// value as it was left (a default one).
template <class T>
class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(T value, Error failure) : value_(std::move(value)), err(std::move(failure)) {}

  T& value() & {
    CheckNoError();
    return value_;
  }
  const T& value() const& {
    CheckNoError();
    return value_;
  }
  T&& value() && {
    CheckNoError();
    return std::move(value_);
  }

 private:
  T value_{};

  void CheckNoError() const { assert(!err && "a Result's value read beside its error"); }

 public:
  Error err;
};

// "operation path: reason", the form of every error passed on from the system.
Error SystemError(const char* operation, const std::string& path, int errnoValue);
