// What the fuzz targets share: a check that stops the run with a message, and
// scratch files in a directory of the process's own, removed at exit.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

// A failed check aborts, which libFuzzer reports as a crash and saves the
// input that caused it.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzzutil {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "FUZZ FAILURE: %s\n", what);
  std::abort();
}

inline std::string& ScratchDir() {
  static std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zu-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  return dir;
}

inline void RemoveScratchDir() {
  for (const char* name : {"a", "b"}) unlink((ScratchDir() + "/" + name).c_str());
  rmdir(ScratchDir().c_str());
}

// The path of scratch file "a" or "b".
inline std::string ScratchPath(const char* name) {
  // The directory's name is made before the handler is registered, so that
  // it is destroyed after the handler has run.
  static const bool registered = (ScratchDir(), std::atexit(RemoveScratchDir) == 0);
  (void)registered;
  return ScratchDir() + "/" + name;
}

inline void WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  FUZZ_CHECK(out.good());
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  FUZZ_CHECK(in.good());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace fuzzutil
