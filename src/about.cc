#include "about.h"

#include <string_view>

#include "console.h"

// Line 4 names the release that Velkora and its users know this program
// by, and stays as it is whatever the package's version (debian/changelog):
// the About text is read by people and scripts alike, byte for byte.
Error About() {
  PrintLines({
      "Zurozoz-uvidur - a wrapper of console cloud clients for Velkora",
      "Copyright (C) 2026 The Zurozoz-uvidur authors",
      "Releases are not signed: the project has no release signing key.",
      "Version 1.3.2 (2017.04.21)",
      "",
      "This program is free software: you can redistribute it and/or modify",
      "it under the terms of the GNU General Public License as published by",
      "the Free Software Foundation, either version 3 of the License, or",
      "(at your option) any later version.",
      "This program is distributed in the hope that it will be useful,",
      "but WITHOUT ANY WARRANTY; without even the implied warranty of",
      "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.",
      "See the GNU General Public License for more details.",
      "You should have received a copy of the GNU General Public License",
      "along with this program.  If not, see <https://www.gnu.org/licenses/>.",
      "",
      "Report bugs on the Zurozoz-uvidur project's issue tracker.",
  });
  return Error();
}

// Returns nothing, so the caller has to choose the exit status. The option names and the stated
// default are plain text, so a change to the accepted arguments must be repeated here by hand.
void PrintUsage() {
  PrintLines({
      "Usage:",
      "Zurozoz-uvidur <CloudClientSyntax.json> <HarbourDirPath> [--on-error-<retry^skip^halt>]",
      "or",
      "Zurozoz-uvidur <MountDirPath> <HarbourDirPath> [--on-error-<retry^skip^halt>]",
      "or",
      "Zurozoz-uvidur --about",
      "",
      "Examples:",
      "Zurozoz-uvidur \"D:/clouderSyntax.json\" \"D:/Data/Harbour\" --on-error-halt",
      "Zurozoz-uvidur clouderSyntax.json ~/harbour --on-error-skip",
      "Zurozoz-uvidur /mnt/cloud ~/somewhere/harbour --on-error-retry",
      "Zurozoz-uvidur --about      :)",
      "",
      "--on-error-retry is set by default",
  });
}
