// The names the benchmark harbours use: f000000, f000001, ... (at least six
// digits, more when the count needs them), so that lay_harbour, spawn_loop
// and the scripts agree on them without reading a directory.
#pragma once

#include <cstdio>
#include <string>

inline int NameDigits(long count) {
  int digits = 6;
  for (long limit = 1000000; count > limit; limit *= 10) ++digits;
  return digits;
}

inline std::string HarbourName(long index, long count) {
  char name[32];
  std::snprintf(name, sizeof name, "f%0*ld", NameDigits(count), index);
  return name;
}
