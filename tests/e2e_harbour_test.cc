// The built binary's harbour run in mounted-directory mode: listing, passes,
// totals and the lines of the run itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e_harbour.h"
#include "testutil.h"

namespace {

using e2eharbour::Harbour;
using testutil::ReadFile;
using testutil::RecordWithAction;
using testutil::Ended;
using testutil::RunProgram;
using testutil::WriteFile;

// Every byte of the records but the action code: a record the program
// rewrote would show, as it stores true as 1.
constexpr uint8_t kFill = 0x5A;

TEST(HarbourRun, NothingPendingChangesNothing) {
  Harbour harbour("harbour");
  WriteFile(harbour.Cryptomen("settled"), RecordWithAction(0, kFill));
  WriteFile(harbour.Cryptomen("strange"), RecordWithAction(200, kFill));
  WriteFile(harbour.Near("settled"), "data");
  WriteFile(harbour.Near("loose"), "no record");
  // The paths as given, relative to the working directory, end in "/".
  for (const char* policy : {"--on-error-retry", "--on-error-skip", "--on-error-halt"}) {
    Ended got = RunProgram({"mount/", "harbour/", policy}, harbour.Root());
    EXPECT_EQ(got.out,
              "\"strange\": unknown action!\n"
              "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n"
              "\"strange\": unknown action!\n");
    EXPECT_EQ(got.exitStatus, 0);
  }
  EXPECT_EQ(ReadFile(harbour.Cryptomen("settled")), RecordWithAction(0, kFill));
  EXPECT_EQ(ReadFile(harbour.Cryptomen("strange")), RecordWithAction(200, kFill));
  EXPECT_EQ(ReadFile(harbour.Near("settled")), "data");
}

TEST(HarbourRun, UnreadableRecordSinksTheRunBeforeAnyAction) {
  Harbour harbour("harbour");
  WriteFile(harbour.Cryptomen("a"), RecordWithAction(3, kFill));  // an uncloud, never carried out
  WriteFile(harbour.Cryptomen("b"), RecordWithAction(1, kFill) + "!");
  WriteFile(harbour.Mounted("a"), "far copy");
  Ended got = RunProgram({"mount", "harbour"}, harbour.Root());
  EXPECT_EQ(got.out,
            "Error: wrong file size\n"
            "Error: cannot get cryptomen data from \".b\"\n"
            "Brisko sank!\n");
  EXPECT_EQ(got.exitStatus, 1);
  EXPECT_EQ(ReadFile(harbour.Mounted("a")), "far copy");
  EXPECT_EQ(ReadFile(harbour.Cryptomen("a")), RecordWithAction(3, kFill));
}

}  // namespace
