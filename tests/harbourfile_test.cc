// One harbour file's record through a step that may take a copy away: the
// claim that clears one side, written and flushed before the step, taken
// back where the step changed nothing, kept where it may have; the check
// before each step and each further attempt; and a second writer (the
// test, as Velkora would) whose record always keeps its words.
#include "harbourfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "actionframe.h"
#include "console.h"
#include "cryptomendata.h"
#include "harbour.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::kNearSalt;
using testscene::SampleImage;
using testscene::Scene;
using testscene::WithoutFarClaim;
using testutil::ReadFile;
using testutil::WriteFile;

// The sample record without its near copy's claim, every other byte kept.
std::string WithoutNearClaim(uint8_t action) {
  return testscene::Image(testscene::kFormatVer, false, kNearSalt, testscene::kNearTime, testscene::kNearSize, true,
                          testscene::kFarSalt, testscene::kFarTime, testscene::kFarSize, action);
}

// The harbour opened, and the file's record read and held, as the second
// pass holds it. The harbour must outlive the file.
struct Held {
  explicit Held(const Scene& scene) : opened(Harbour::Open(scene.Work())) {}
  HarbourFile& Read(const std::string& name) {
    Result<HarbourFile> read = HarbourFile::Read(opened.value(), name);
    EXPECT_FALSE(read.error()) << read.error().Text();
    held.emplace(std::move(read.value()));
    return *held;
  }
  Result<Harbour> opened;
  std::optional<HarbourFile> held;
};

// Each side's claim writes the record with that flag cleared and every
// other byte as read, and Unclaim puts the bytes read back; a record that
// claims no copy on that side is only checked, and nothing is written.
TEST(HarbourFileClaim, ClearsOneSideAndGoesBack) {
  struct Case {
    const char* what;
    HarbourFile::Side side;
    bool isNear;
    bool isFar;
    std::string claimed;  // the record on disk under the claim
  };
  const Case cases[] = {
      {"far", HarbourFile::Side::Far, true, true, WithoutFarClaim(true, ActionUncloud)},
      {"near", HarbourFile::Side::Near, true, true, WithoutNearClaim(ActionUncloud)},
      {"far, none claimed", HarbourFile::Side::Far, true, false, SampleImage(true, false, ActionUncloud)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    const std::string before = scene.Pending("f", ActionUncloud, {.isNear = c.isNear, .isFar = c.isFar});
    Held harbour(scene);
    HarbourFile& file = harbour.Read("f");

    ASSERT_FALSE(file.ClaimWithout(c.side));
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), c.claimed);
    EXPECT_EQ(file.Claimed(), c.claimed != before);
    // The record in memory is the action's to change; the claim is on disk.
    EXPECT_EQ(file.cryptomenData, file.AsRead());

    EXPECT_FALSE(file.Unclaim());
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), before);
    EXPECT_FALSE(file.Claimed());
    EXPECT_FALSE(file.AttemptsOver());
  }
}

// A claim kept stands: Unclaim writes nothing, and a further attempt
// starts from the record as last written, the claim included.
TEST(HarbourFileClaim, AKeptClaimStandsAndTheNextAttemptStartsFromIt) {
  Scene scene;
  scene.Pending("f", ActionPush, {});
  Held harbour(scene);
  HarbourFile& file = harbour.Read("f");
  ASSERT_FALSE(file.ClaimWithout(HarbourFile::Side::Far));
  file.KeepClaim();
  EXPECT_FALSE(file.Unclaim());
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), WithoutFarClaim(true, ActionPush));

  file.cryptomenData.Action = ActionNone;  // what a failed attempt left in memory
  ASSERT_FALSE(file.StartOver());
  EXPECT_FALSE(file.cryptomenData.IsFar);
  EXPECT_EQ(file.cryptomenData.Action, ActionPush);
  EXPECT_EQ(file.cryptomenData.FarSalt, testscene::kFarSalt);
}

// A second writer at each point: before the claim, under the claim before
// it goes back, and between two attempts. Each time the writer's record
// stays, the error says the record changed and is left to the next run, and
// the file's attempts end.
TEST(HarbourFileClaim, ASecondWritersRecordKeepsItsWords) {
  enum class When { BeforeTheClaim, UnderTheClaim, BetweenAttempts };
  const char* const names[] = {"before the claim", "under the claim", "between attempts"};
  for (When when : {When::BeforeTheClaim, When::UnderTheClaim, When::BetweenAttempts}) {
    SCOPED_TRACE(names[static_cast<int>(when)]);
    Scene scene;
    scene.Pending("f", ActionUncloud, {});
    const std::string velkoras = SampleImage(true, true, ActionPull);
    Held harbour(scene);
    HarbourFile& file = harbour.Read("f");
    const std::string changed = "cryptomen " + scene.Work() + "/.f changed meanwhile; left to the next run";

    Error err;
    switch (when) {
      case When::BeforeTheClaim:
        WriteFile(scene.Cryptomen("f"), velkoras);
        err = file.ClaimWithout(HarbourFile::Side::Far);
        break;
      case When::UnderTheClaim:
        ASSERT_FALSE(file.ClaimWithout(HarbourFile::Side::Far));
        WriteFile(scene.Cryptomen("f"), velkoras);
        err = file.Unclaim();
        break;
      case When::BetweenAttempts:
        WriteFile(scene.Cryptomen("f"), velkoras);
        err = file.StartOver();
        break;
    }

    EXPECT_EQ(err.Text(), changed);
    EXPECT_TRUE(file.AttemptsOver());
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), velkoras);
    EXPECT_EQ(file.CheckBeforeStep().Text(), changed);
  }
}

// The rule every claimed step goes through: the record claims less while
// the step runs; a step that failed and changed nothing puts the bytes read
// back, one that may have changed something (or succeeded) keeps the claim;
// a claim that cannot be made keeps the step from running.
TEST(StepUnderClaim, PutsTheRecordBackOnlyWhereTheCopyIsAsItWas) {
  struct Case {
    const char* what;
    const char* stepErr;  // "" for success
    CopyTouched touched;
    std::string wantRecord;
  };
  const std::string before = SampleImage(true, true, ActionUncloud);
  const std::string claimed = WithoutFarClaim(true, ActionUncloud);
  const Case cases[] = {
      {"failed, nothing changed", "remove: no", CopyTouched::No, before},
      {"failed, perhaps changed", "flush: no", CopyTouched::Perhaps, claimed},
      {"succeeded", "", CopyTouched::Perhaps, claimed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scene scene;
    scene.Pending("f", ActionUncloud, {});
    Held harbour(scene);
    HarbourFile& file = harbour.Read("f");
    std::string seen;

    testutil::StdoutCapture capture;
    Error err = StepUnderClaim(file, HarbourFile::Side::Far, [&] {
      seen = ReadFile(scene.Cryptomen("f"));
      return *c.stepErr != '\0' ? StepOutcome{Error(c.stepErr), c.touched} : StepOutcome{};
    });
    (void)capture.Finish();

    EXPECT_EQ(seen, claimed) << "the step runs under the claim";
    EXPECT_EQ(err.Text(), c.stepErr);
    EXPECT_EQ(ReadFile(scene.Cryptomen("f")), c.wantRecord);
    EXPECT_FALSE(file.Claimed());
  }

  // A record changed before the claim: the step never runs.
  Scene scene;
  scene.Pending("f", ActionUncloud, {});
  Held harbour(scene);
  HarbourFile& file = harbour.Read("f");
  WriteFile(scene.Cryptomen("f"), SampleImage(true, true, ActionPull));
  bool ran = false;
  Error err = StepUnderClaim(file, HarbourFile::Side::Far, [&] {
    ran = true;
    return StepOutcome{};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(err.Text(), "cryptomen " + scene.Work() + "/.f changed meanwhile; left to the next run");
  EXPECT_EQ(ReadFile(scene.Cryptomen("f")), SampleImage(true, true, ActionPull));
}

}  // namespace
