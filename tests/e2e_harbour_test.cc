// The built binary's harbour run in mounted-directory mode: listing, passes,
// totals and the lines of the run itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::RunOutcome;
using testutil::TempDir;
using testutil::WriteFile;

std::string Record(unsigned char action) {
  std::string bytes(100, '\x5A');
  bytes[99] = static_cast<char>(action);
  return bytes;
}

RunOutcome RunProgram(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), ZU_BINARY);
  return testutil::Run(args, cwd);
}

TEST(HarbourRun, NothingPendingChangesNothing) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::MakeDir(dir / "harbour");
  WriteFile(dir / "harbour/.settled", Record(0));
  WriteFile(dir / "harbour/.strange", Record(200));
  WriteFile(dir / "harbour/settled", "data");
  WriteFile(dir / "harbour/loose", "no record");
  for (const char* policy : {"--on-error-retry", "--on-error-skip", "--on-error-halt"}) {
    RunOutcome got = RunProgram({"cloud/", "harbour/", policy}, dir.Path());
    EXPECT_EQ(got.out,
              "\"strange\": unknown action!\n"
              "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n"
              "\"strange\": unknown action!\n");
    EXPECT_EQ(got.exitStatus, 0);
  }
  EXPECT_EQ(ReadFile(dir / "harbour/.settled"), Record(0));
  EXPECT_EQ(ReadFile(dir / "harbour/.strange"), Record(200));
  EXPECT_EQ(ReadFile(dir / "harbour/settled"), "data");
}

TEST(HarbourRun, UnreadableRecordSinksTheRunBeforeAnyAction) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::MakeDir(dir / "harbour");
  WriteFile(dir / "harbour/.a", Record(3));  // an uncloud, never carried out
  WriteFile(dir / "harbour/.b", Record(1) + "!");
  WriteFile(dir / "cloud/a", "far copy");
  RunOutcome got = RunProgram({"cloud", "harbour"}, dir.Path());
  EXPECT_EQ(got.out,
            "Error: wrong file size\n"
            "Error: cannot get cryptomen data from \".b\"\n"
            "Brisko sank!\n");
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(ReadFile(dir / "cloud/a"), "far copy");
  EXPECT_EQ(ReadFile(dir / "harbour/.a"), Record(3));
}

}  // namespace
