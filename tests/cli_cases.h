// The start-up refusals as one table, run through Main by the unit tests and
// through the built binary by the end-to-end tests: the same arguments give
// the same lines and exit status 1, and the harbour run is never reached.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"

namespace clicases {

inline const char kUsage[] =
    "Usage:\n"
    "Zurozoz-uvidur <CloudClientSyntax.json> <HarbourDirPath> [--on-error-<retry^skip^halt>]\n"
    "or\n"
    "Zurozoz-uvidur <MountDirPath> <HarbourDirPath> [--on-error-<retry^skip^halt>]\n"
    "or\n"
    "Zurozoz-uvidur --about\n"
    "\n"
    "Examples:\n"
    "Zurozoz-uvidur \"D:/clouderSyntax.json\" \"D:/Data/Harbour\" --on-error-halt\n"
    "Zurozoz-uvidur clouderSyntax.json ~/harbour --on-error-skip\n"
    "Zurozoz-uvidur /mnt/cloud ~/somewhere/harbour --on-error-retry\n"
    "Zurozoz-uvidur --about      :)\n"
    "\n"
    "--on-error-retry is set by default\n";

struct Refusal {
  std::vector<std::string> args;
  std::string out;
};

// dir holds the directory "cloud" and the regular file "file".
inline std::vector<Refusal> Refusals(const testutil::TempDir& dir) {
  const std::string cloud = dir / "cloud";
  auto notFound = [](const std::string& path, const std::string& reason) {
    return "Error: stat " + path + ": " + reason + "\nCannot get info about \"" + path + "\"!\n";
  };
  return {
      // Too few arguments, or "--about" not alone or not as written.
      {{}, kUsage},
      {{"--About"}, kUsage},
      {{"-about"}, kUsage},
      {{"/tmp"}, kUsage},
      {{""}, kUsage},
      {{"--about", dir / "nowhere"}, notFound("--about", "No such file or directory")},
      // Options, refused before any path is examined.
      {{"/no/mode", "/no/harbour", "--on-error-Skip"}, "Unknown option \"--on-error-Skip\"!\n"},
      {{"/no/mode", "/no/harbour", "--ON-ERROR-HALT"}, "Unknown option \"--ON-ERROR-HALT\"!\n"},
      {{"/no/mode", "/no/harbour", "on-error-halt"}, "Unknown option \"on-error-halt\"!\n"},
      {{"/no/mode", "/no/harbour", ""}, "Unknown option \"\"!\n"},
      {{"--on-error-skip", "/no/mode", "/no/harbour/"}, "Unknown option \"/no/harbour/\"!\n"},
      {{"/no/mode", "/no/harbour", "--on-error-skip", "x"}, "Too many options!\n"},
      {{"/no/mode", "/no/harbour", "--bogus", "x", "y"}, "Too many options!\n"},
      // Paths: only the mode path is examined when neither exists; one
      // trailing "/" goes.
      {{dir / "none/", dir / "nowhere"}, notFound(dir / "none", "No such file or directory")},
      {{cloud + "/", dir / "nowhere/"}, notFound(dir / "nowhere", "No such file or directory")},
      {{cloud, dir / "file/"}, "Cannot work with \"" + dir / "file" + "\": not a dir!\n"},
      {{cloud, dir / "file/x"}, notFound(dir / "file/x", "Not a directory")},
  };
}

}  // namespace clicases
