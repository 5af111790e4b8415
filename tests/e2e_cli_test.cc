// The built binary's start-up: usage, About, options and path refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_program.h"
#include "testutil.h"

namespace {

using testutil::Ended;
using testutil::RunProgram;
using testutil::TempDir;

const char kUsage[] =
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

TEST(Usage, TooFewArgumentsPrintUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--About"}, {"-about"}, {"/tmp"}, {""}}) {
    Ended got = RunProgram(args);
    EXPECT_EQ(got.out, kUsage);
    EXPECT_EQ(got.exitStatus, 1);
    EXPECT_EQ(got.err, "");
  }
}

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

TEST(Refusals, OptionsAndPaths) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::WriteFile(dir / "file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--about", "x"}, "Error: stat --about: No such file or directory\nCannot get info about \"--about\"!\n"},
      {{"a", "b", "--ON-ERROR-HALT"}, "Unknown option \"--ON-ERROR-HALT\"!\n"},
      {{"a", "b", "--on-error-halt", "--on-error-halt"}, "Too many options!\n"},
      {{"none/", "nowhere"}, "Error: stat none: No such file or directory\nCannot get info about \"none\"!\n"},
      {{"cloud/", "nowhere/"},
       "Error: stat nowhere: No such file or directory\nCannot get info about \"nowhere\"!\n"},
      {{"cloud", "file/"}, "Cannot work with \"file\": not a dir!\n"},
  };
  for (const Case& c : cases) {
    Ended got = RunProgram(c.args, dir.Path());
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.exitStatus, 1);
  }
}

}  // namespace
