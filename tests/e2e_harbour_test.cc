// The built binary's harbour run in mounted-directory mode: listing, passes,
// totals and the lines of the run itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e_program.h"
#include "testutil.h"

namespace {

using testutil::ReadFile;
using testutil::RecordWithAction;
using testutil::Ended;
using testutil::RunProgram;
using testutil::TempDir;
using testutil::WriteFile;

// Every byte of the records but the action code: a record the program
// rewrote would show, as it stores true as 1.
constexpr uint8_t kFill = 0x5A;

TEST(HarbourRun, NothingPendingChangesNothing) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::MakeDir(dir / "harbour");
  WriteFile(dir / "harbour/.settled", RecordWithAction(0, kFill));
  WriteFile(dir / "harbour/.strange", RecordWithAction(200, kFill));
  WriteFile(dir / "harbour/settled", "data");
  WriteFile(dir / "harbour/loose", "no record");
  for (const char* policy : {"--on-error-retry", "--on-error-skip", "--on-error-halt"}) {
    Ended got = RunProgram({"cloud/", "harbour/", policy}, dir.Path());
    EXPECT_EQ(got.out,
              "\"strange\": unknown action!\n"
              "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n"
              "\"strange\": unknown action!\n");
    EXPECT_EQ(got.exitStatus, 0);
  }
  EXPECT_EQ(ReadFile(dir / "harbour/.settled"), RecordWithAction(0, kFill));
  EXPECT_EQ(ReadFile(dir / "harbour/.strange"), RecordWithAction(200, kFill));
  EXPECT_EQ(ReadFile(dir / "harbour/settled"), "data");
}

TEST(HarbourRun, UnreadableRecordSinksTheRunBeforeAnyAction) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::MakeDir(dir / "harbour");
  WriteFile(dir / "harbour/.a", RecordWithAction(3, kFill));  // an uncloud, never carried out
  WriteFile(dir / "harbour/.b", RecordWithAction(1, kFill) + "!");
  WriteFile(dir / "cloud/a", "far copy");
  Ended got = RunProgram({"cloud", "harbour"}, dir.Path());
  EXPECT_EQ(got.out,
            "Error: wrong file size\n"
            "Error: cannot get cryptomen data from \".b\"\n"
            "Brisko sank!\n");
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(ReadFile(dir / "cloud/a"), "far copy");
  EXPECT_EQ(ReadFile(dir / "harbour/.a"), RecordWithAction(3, kFill));
}

}  // namespace
