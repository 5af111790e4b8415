// The built binary's start-up: the About text, and the refusals that the
// unit tests run through Main.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_cases.h"
#include "e2e_harbour.h"
#include "testutil.h"

namespace {

using testutil::Ended;
using testutil::RunProgram;
using testutil::TempDir;

// Line 4 is fixed: it stays "Version 1.3.2 (2017.04.21)" whatever version
// the package has risen to.
const char kAbout[] =
    "Zurozoz-uvidur - a wrapper of console cloud clients for Velkora\n"
    "Copyright (C) 2026 The Zurozoz-uvidur authors\n"
    "Releases are not signed: the project has no release signing key.\n"
    "Version 1.3.2 (2017.04.21)\n"
    "\n"
    "This program is free software: you can redistribute it and/or modify\n"
    "it under the terms of the GNU General Public License as published by\n"
    "the Free Software Foundation, either version 3 of the License, or\n"
    "(at your option) any later version.\n"
    "This program is distributed in the hope that it will be useful,\n"
    "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
    "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n"
    "See the GNU General Public License for more details.\n"
    "You should have received a copy of the GNU General Public License\n"
    "along with this program.  If not, see <https://www.gnu.org/licenses/>.\n"
    "\n"
    "Report bugs on the Zurozoz-uvidur project's issue tracker.\n";

TEST(About, PrintsTheAboutText) {
  Ended got = RunProgram({"--about"});
  EXPECT_EQ(got.out, kAbout);
  EXPECT_EQ(got.exitStatus, 0);
}

// The shared table of refusals, through the built binary, from another
// working directory than the test's.
TEST(Refusals, PrintTheirLinesAndEndWithStatusOne) {
  // One directory serves all the cases, both as the base handed to the table and as the working
  // directory. A case that changed it would affect the ones after it.
  TempDir dir;
  // The directory and the plain file are made before the table's cases run, so that arguments can
  // name paths that exist.
  testutil::MakeDir(dir / "cloud");
  testutil::WriteFile(dir / "file", "x");
  for (const clicases::Refusal& c : clicases::Refusals(dir)) {
    // The empty check comes first because a case may have no arguments at all, and args[0] would
    // then read past the end.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " ...");
    Ended got = RunProgram(c.args, dir.Path());
    // Refusals are expected on standard output, and the error stream has to stay empty.
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.exitStatus, 1);
    EXPECT_EQ(got.err, "");
  }
}

}  // namespace
