// The built binary run as a user runs it, for the end-to-end tests: their
// target alone is given the binary's path as ZU_BINARY.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"

#ifndef ZU_BINARY
#error "ZU_BINARY, the path of the built program, is given to the end-to-end tests only"
#endif

namespace testutil {

// Runs the program with the arguments in directory cwd (empty: ours) and
// waits for it, at most seconds.
inline Ended RunProgram(std::vector<std::string> args, const std::string& cwd = "", double seconds = 20) {
  args.insert(args.begin(), ZU_BINARY);
  return RunBounded(args, seconds, cwd);
}

}  // namespace testutil
