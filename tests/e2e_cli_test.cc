// The built binary's start-up: usage, About, options and path refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::Run;
using testutil::RunOutcome;
using testutil::TempDir;

RunOutcome RunProgram(std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), ZU_BINARY);
  return Run(args, cwd);
}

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
    RunOutcome got = RunProgram(args);
    EXPECT_EQ(got.out, kUsage);
    EXPECT_EQ(got.exitStatus, 1);
    EXPECT_EQ(got.err, "");
  }
}

}  // namespace
