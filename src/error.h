// The program's one error value: a single line of text, or success. Every
// operation that can fail returns one, last, and never throws.
#pragma once

#include <cassert>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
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

  // The program is stopping (a stop signal, the console's reader gone):
  // nothing more is done, and nothing said but the failure given, where
  // the stopped attempt has one that must be told. Every caller passes it
  // up as it is, to the program's entry, which alone ends the program, by
  // the signal. It stops the run too.
  static Error Stop(const Error& toTell) {
    Error err = StoppingTheRun(toTell.Text());
    err.stop_ = true;
    return err;
  }
  static Error Stop() { return Stop(Error()); }

  // True when an error is held.
  explicit operator bool() const { return failed_; }
  const std::string& Text() const { return text_; }
  bool StopsTheRun() const { return stopsTheRun_; }
  bool IsStop() const { return stop_; }

 private:
  bool failed_ = false;
  bool stopsTheRun_ = false;
  bool stop_ = false;
  std::string text_;
};

// A value, or the error that took its place, never both: a failure holds
// no value, so none is ever made up to stand beside an error. Built
// implicitly from either (`return value;`, `return SystemError(...);`).
// Reading the value where an error is held is a fault of the caller: a
// debug build stops there and then, saying so, and a release build stops
// too, since there is no value to hand out.
template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
    requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error>)
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}
  // A failure; success has a value to give.
  Result(Error failure) : err_(std::move(failure)) { assert(err_ && "a Result built from success without a value"); }
  // The failure, or success where a value is held.
  const Error& error() const { return err_; }
  T& value() & {
    CheckNoError();
    return *value_;
  }
  const T& value() const& {
    CheckNoError();
    return *value_;
  }
  T&& value() && {
    CheckNoError();
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;

  void CheckNoError() const {
    assert(!err_ && "a Result's value read beside its error");
    if (!value_) std::abort();
  }

  Error err_;
};

// "operation path: reason", the form of every error passed on from the system.
Error SystemError(const char* operation, const std::string& path, int errnoValue);
