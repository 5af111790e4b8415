#include "brisko.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console.h"
#include "testutil.h"

namespace {

using testutil::RecordWithAction;
using testutil::StdoutCapture;
using testutil::TempDir;
using testutil::WriteFile;

// Fake actions: each call prints "<action> <name>" and is logged; a script
// per file name decides the outcome of each attempt.
class FakeActions {
 public:
  using Script = std::function<Error(int attempt, CryptomenData& data)>;
  // A script that reaches the held file itself: its record on disk.
  using FileScript = std::function<Error(int attempt, HarbourFile& file)>;

  void On(const std::string& cryptomenStr, Script script) { scripts_[cryptomenStr] = std::move(script); }
  void On(const std::string& cryptomenStr, FileScript script) {
    scripts_[cryptomenStr] = [this, cryptomenStr, script](int attempt, CryptomenData&) {
      return script(attempt, *held_[cryptomenStr]);
    };
  }

  // The order is positional and must match the fields of Actions. The functions hold a pointer to
  // this object, so it has to stay alive and in place while the run uses them.
  Actions Table() {
    return Actions{Recorder("push"), Recorder("pull"), Recorder("uncloud"), Recorder("annihilate")};
  }

  // "<kind> <name>" in call order, shared by the four recorders.
  std::vector<std::string> calls;
  // One "UploadCmd|mount|harbour" string per call. RunBrisko passes a default syntax, so the first
  // part is empty and the string starts with "|".
  std::vector<std::string> seenPaths;

 private:
  ActionFunc Recorder(const std::string& kind) {
    return [this, kind](const CloudClientSyntax& syntax, const std::string& mountDirPath,
                        Harbour& harbour, HarbourFile& harbourFile) {
      const std::string& cryptomenStr = harbourFile.cryptomenStr;
      CryptomenData& data = harbourFile.cryptomenData;
      PrintLine({kind, " ", cryptomenStr});
      calls.push_back(kind + " " + cryptomenStr);
      seenPaths.push_back(syntax.UploadCmd + "|" + mountDirPath + "|" + harbour.Path());
      held_[cryptomenStr] = &harbourFile;
      int attempt = ++attempts_[cryptomenStr];
      auto it = scripts_.find(cryptomenStr);
      return it == scripts_.end() ? Error() : it->second(attempt, data);
    };
  }

  std::map<std::string, Script> scripts_;
  std::map<std::string, HarbourFile*> held_;
  // Counted per file name, not per kind of action.
  std::map<std::string, int> attempts_;
};

// Both halves matter: a failure's detail is printed into out, while err holds what ended the run.
// Under retry and skip, a failed action shows up in out alone.
struct RunResult {
  Error err;
  std::string out;
};

// The capture has to start before the run and finish after it, so that the lines of the run and
// those of the fakes land in one text in their real order.
RunResult RunBrisko(const std::string& workDirPath, ErrorHandleType policy, FakeActions& fake,
                    const std::string& mountDirPath = "/mnt/cloud") {
  CloudClientSyntax syntax;
  StdoutCapture capture;
  Error err = RunHarbour(syntax, mountDirPath, workDirPath, policy, fake.Table());
  return {err, capture.Finish()};
}


// A name without a leading dot is not taken for a record, so the bad content of photo.jpg raises
// no error. The totals line is printed even when there is nothing to do.
TEST(Brisko, EmptyHarbourPrintsZeroTotals) {
  TempDir harbour;
  WriteFile(harbour / "photo.jpg", "not a record");
  FakeActions fake;
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleRetry, fake);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.out, "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n");
  EXPECT_TRUE(fake.calls.empty());
}

// A mounted directory that shows the harbour's first record (the record
// itself, or a file of its bytes) is a view of the harbour: the run stops
// after the totals, before any action, whatever the policy. With nothing
// pending it does not look; a record of other bytes is no view.
TEST(Brisko, AViewOfTheHarbourStopsTheRunBeforeAnyAction) {
  TempDir harbour;
  TempDir copy;
  TempDir other;
  const std::string first = RecordWithAction(ActionNone);
  // The record that gives the view away has no action pending itself; .b supplies the pending one.
  // The comparison thus rests on the first record, not on the first one with work to do.
  WriteFile(harbour / ".a", first);
  WriteFile(copy / ".a", first);
  WriteFile(other / ".a", RecordWithAction(ActionPull));
  struct Case {
    std::string mount;
    bool pending;
    std::string wantErr;
  };
  const Case cases[] = {
      {harbour.Path(), true,
       "mounted dir " + harbour.Path() + " shows harbour dir " + harbour.Path() + ": same directory"},
      {copy.Path(), true, "mounted dir " + copy.Path() + " shows harbour dir " + harbour.Path() + ": same directory"},
      {other.Path(), true, ""},
      {harbour.Path(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount + (c.pending ? ", an action pending" : ", nothing pending"));
    // Rewritten for each case. Since .a holds ActionNone throughout, this file alone decides
    // whether anything is pending, and gives the "Push 1" in the totals.
    WriteFile(harbour / ".b", RecordWithAction(c.pending ? ActionPush : ActionNone));
    for (ErrorHandleType policy : {ErrorHandleType::ErrorHandleRetry, ErrorHandleType::ErrorHandleSkip, ErrorHandleType::ErrorHandleHalt}) {
      FakeActions fake;
      RunResult got = RunBrisko(harbour.Path(), policy, fake, c.mount);
      EXPECT_EQ(got.err.Text(), c.wantErr);
      // In the cases without an error the output differs (a push of b, or nothing pending), so
      // only the empty error is checked there.
      if (!c.wantErr.empty()) {
        EXPECT_EQ(got.out, "Push 1. Pull 0. Uncloud 0. Annihilate 0.\n");
        EXPECT_TRUE(fake.calls.empty());
      }
    }
  }
}

// The record looked for before the first action is the one with the oldest
// change time, which every cache of a view has seen, not the first in name
// order: a view that shows the old ".b" and not the new ".a" stops the run;
// one that shows only the new ".a" is not told here (the removals ask for
// their own records). An older ".0" that has a record of its own, "..0", is
// a harbour file as well, whose far copy rightly holds its bytes: it is
// passed over.
TEST(Brisko, TheViewCheckLooksForTheRecordWithTheOldestChangeTime) {
  TempDir harbour;
  TempDir oldShown;
  TempDir newShown;
  const std::string file = RecordWithAction(ActionNone, 7);
  WriteFile(harbour / ".0", file);
  WriteFile(oldShown / ".0", file);
  WriteFile(newShown / ".0", file);
  // Change times are told apart at the kernel's clock tick at worst.
  ::usleep(50 * 1000);
  const std::string old = RecordWithAction(ActionNone);
  WriteFile(harbour / ".b", old);
  WriteFile(oldShown / ".b", old);
  ::usleep(50 * 1000);
  WriteFile(harbour / "..0", RecordWithAction(ActionNone));
  const std::string young = RecordWithAction(ActionPush);
  WriteFile(harbour / ".a", young);
  WriteFile(newShown / ".a", young);
  struct Case {
    std::string mount;
    std::string wantErr;
  };
  const Case cases[] = {
      {oldShown.Path(), "mounted dir " + oldShown.Path() + " shows harbour dir " + harbour.Path() + ": same directory"},
      {newShown.Path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount);
    FakeActions fake;
    RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleSkip, fake, c.mount);
    EXPECT_EQ(got.err.Text(), c.wantErr);
    EXPECT_EQ(fake.calls, c.wantErr.empty() ? std::vector<std::string>{"push a"} : std::vector<std::string>{});
  }
}

// An action whose error says that the run must stop (a view of the harbour
// found at a removal) ends the run at once whatever the policy: no retry,
// no next file, and its error, unprinted, is the run's.
TEST(Brisko, AnErrorThatStopsTheRunEndsItWhateverThePolicy) {
  TempDir harbour;
  WriteFile(harbour / ".a", RecordWithAction(ActionUncloud));
  WriteFile(harbour / ".b", RecordWithAction(ActionPush));
  for (ErrorHandleType policy :
       {ErrorHandleType::ErrorHandleRetry, ErrorHandleType::ErrorHandleSkip, ErrorHandleType::ErrorHandleHalt}) {
    SCOPED_TRACE(static_cast<int>(policy));
    FakeActions fake;
    fake.On("a", [](int, CryptomenData&) { return Error::StoppingTheRun("mounted dir M shows harbour dir W: same directory"); });
    RunResult got = RunBrisko(harbour.Path(), policy, fake, "");
    EXPECT_EQ(got.err.Text(), "mounted dir M shows harbour dir W: same directory");
    EXPECT_EQ(fake.calls, std::vector<std::string>{"uncloud a"});
    EXPECT_EQ(got.out, "Push 1. Pull 0. Uncloud 1. Annihilate 0.\nuncloud a\n");
  }
}

// ".B" comes before ".b" because 'B' is 0x42 and 'b' is 0x62. The first pass fixes the numbers
// after the slashes: two pushes (B and g) and one of each other kind. The second pass raises the
// numbers before them, with a progress line after each success. The halt policy would turn
// anything counted as a failure into an error.
TEST(Brisko, CountsThenDispatchesInByteOrder) {
  TempDir harbour;
  WriteFile(harbour / ".b", RecordWithAction(ActionPull));
  WriteFile(harbour / ".B", RecordWithAction(ActionPush));
  // A code that matches no action is reported once in each pass, enters no total, and is no
  // failure even under halt. ActionNone in .d passes silently.
  WriteFile(harbour / ".c", RecordWithAction(9));
  WriteFile(harbour / ".d", RecordWithAction(ActionNone));
  WriteFile(harbour / ".e", RecordWithAction(ActionUncloud));
  WriteFile(harbour / ".f", RecordWithAction(ActionAnnihilate));
  WriteFile(harbour / ".g", RecordWithAction(ActionPush));
  WriteFile(harbour / "b", "harbour files themselves are passed over");
  FakeActions fake;
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleHalt, fake);
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.out,
            "\"c\": unknown action!\n"
            "Push 2. Pull 1. Uncloud 1. Annihilate 1.\n"
            "push B\n"
            "Pushed 1 / 2. Pulled 0 / 1. Unclouded 0 / 1. Annihilated 0 / 1.\n"
            "pull b\n"
            "Pushed 1 / 2. Pulled 1 / 1. Unclouded 0 / 1. Annihilated 0 / 1.\n"
            "\"c\": unknown action!\n"
            "uncloud e\n"
            "Pushed 1 / 2. Pulled 1 / 1. Unclouded 1 / 1. Annihilated 0 / 1.\n"
            "annihilate f\n"
            "Pushed 1 / 2. Pulled 1 / 1. Unclouded 1 / 1. Annihilated 1 / 1.\n"
            "push g\n"
            "Pushed 2 / 2. Pulled 1 / 1. Unclouded 1 / 1. Annihilated 1 / 1.\n");
  // Every action gets the run's arguments unchanged.
  for (const std::string& seen : fake.seenPaths) EXPECT_EQ(seen, "|/mnt/cloud|" + harbour.Path());
}

// Attempts 1 and 2 fail and attempt 3 succeeds, yet the file counts once, "Pushed 1 / 1". A failed
// attempt prints its error but no progress line.
TEST(Brisko, RetryRepeatsUntilSuccess) {
  TempDir harbour;
  WriteFile(harbour / ".a", RecordWithAction(ActionPush));
  FakeActions fake;
  fake.On("a", [](int attempt, CryptomenData&) { return attempt < 3 ? Error("boom " + std::to_string(attempt)) : Error(); });
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleRetry, fake);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.out,
            "Push 1. Pull 0. Uncloud 0. Annihilate 0.\n"
            "push a\nError: boom 1\n"
            "push a\nError: boom 2\n"
            "push a\n"
            "Pushed 1 / 1. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n");
}

// A further attempt starts from the record as the run last wrote it (a
// pull, here), not from what the failed attempt left in memory (an
// annihilate), and dispatches on its code.
TEST(Brisko, RetryStartsFromTheRecordLastWritten) {
  TempDir harbour;
  WriteFile(harbour / ".a", RecordWithAction(ActionPush));
  FakeActions fake;
  fake.On("a", FakeActions::FileScript([](int attempt, HarbourFile& file) {
            if (attempt == 1) {
              CryptomenData written = file.cryptomenData;
              written.Action = ActionPull;
              if (Error err = file.WriteRecord(written, HarbourFile::Keep::Open)) return err;
              file.cryptomenData.Action = ActionAnnihilate;
              return Error("changed");
            }
            return Error();
          }));
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleRetry, fake);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.out,
            "Push 1. Pull 0. Uncloud 0. Annihilate 0.\n"
            "push a\nError: changed\n"
            "pull a\n"
            "Pushed 0 / 1. Pulled 1 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n");
  EXPECT_EQ(testutil::ReadFile(harbour / ".a"), RecordWithAction(ActionPull));
}

// A second writer that rewrites the record between two attempts (Velkora
// setting a pull while the push fails) ends the file's attempts before the
// next one: the record is checked first, and its words stay. The same
// record rewritten with its own bytes is no change.
TEST(Brisko, ARecordRewrittenBetweenAttemptsEndsThem) {
  struct Case {
    const char* what;
    std::string rewrite;
    std::string wantOut;
  };
  TempDir harbour;
  const Case cases[] = {
      {"rewritten to a pull", RecordWithAction(ActionPull),
       "push a\nError: boom\nError: cryptomen " + harbour.Path() + "/.a changed meanwhile; left to the next run\n"
       "push b\nPushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"},
      {"rewritten with the same bytes", RecordWithAction(ActionPush),
       "push a\nError: boom\npush a\nPushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"
       "push b\nPushed 2 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(harbour / ".a", RecordWithAction(ActionPush));
    WriteFile(harbour / ".b", RecordWithAction(ActionPush));
    FakeActions fake;
    const std::string record = harbour / ".a";
    const std::string rewrite = c.rewrite;
    fake.On("a", [record, rewrite](int attempt, CryptomenData&) {
      if (attempt > 1) return Error();
      WriteFile(record, rewrite);
      return Error("boom");
    });
    RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleRetry, fake);
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.out, "Push 2. Pull 0. Uncloud 0. Annihilate 0.\n" + c.wantOut);
    EXPECT_EQ(testutil::ReadFile(record), c.rewrite);
  }
}

// An action that brought the record up to date in memory but could not write
// it back: the next attempt meets ActionNone, and the file's attempts end
// there, uncounted, with the pending action still on disk.
TEST(Brisko, RetryEndsAfterAFailedWriteBack) {
  TempDir harbour;
  WriteFile(harbour / ".a", RecordWithAction(ActionPush));
  WriteFile(harbour / ".b", RecordWithAction(ActionPush));
  FakeActions fake;
  // This script fails at whatever attempt it is called, so only the cleared action can end the
  // retries. The run then goes on to b.
  fake.On("a", [](int, CryptomenData& data) {
    data.Action = ActionNone;
    return Error("cannot write cryptomen");
  });
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleRetry, fake);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.out,
            "Push 2. Pull 0. Uncloud 0. Annihilate 0.\n"
            "push a\nError: cannot write cryptomen\n"
            "push b\n"
            "Pushed 1 / 2. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n");
  EXPECT_EQ(testutil::ReadFile(harbour / ".a"), RecordWithAction(ActionPush));
}

// The failure of b costs one attempt and leaves the count as it was, so c brings it from 1 to 2 of
// 3. The run still returns no error.
TEST(Brisko, SkipTriesOnceAndGoesOn) {
  TempDir harbour;
  for (const char* name : {".a", ".b", ".c"}) WriteFile(harbour / name, RecordWithAction(ActionPush));
  FakeActions fake;
  fake.On("b", [](int, CryptomenData&) { return Error("no way"); });
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleSkip, fake);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.out,
            "Push 3. Pull 0. Uncloud 0. Annihilate 0.\n"
            "push a\n"
            "Pushed 1 / 3. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"
            "push b\nError: no way\n"
            "push c\n"
            "Pushed 2 / 3. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n");
}

// The action's own message is printed, while the returned error names the file without its dot.
// Nothing follows the failure: no progress line for b and no call for c.
TEST(Brisko, HaltStopsAtTheFirstFailure) {
  TempDir harbour;
  for (const char* name : {".a", ".b", ".c"}) WriteFile(harbour / name, RecordWithAction(ActionUncloud));
  FakeActions fake;
  fake.On("b", [](int, CryptomenData&) { return Error("no way"); });
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleHalt, fake);
  EXPECT_EQ(got.err.Text(), "halted on failed action for \"b\"");
  EXPECT_EQ(got.out,
            "Push 0. Pull 0. Uncloud 3. Annihilate 0.\n"
            "uncloud a\n"
            "Pushed 0 / 0. Pulled 0 / 0. Unclouded 1 / 3. Annihilated 0 / 0.\n"
            "uncloud b\nError: no way\n");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"uncloud a", "uncloud b"}));
}

TEST(Brisko, UnreadableRecordStopsTheFirstPassBeforeAnyAction) {
  TempDir harbour;
  WriteFile(harbour / ".a", RecordWithAction(ActionPush));
  WriteFile(harbour / ".b", RecordWithAction(ActionPush));
  // One byte short of a whole record, whose action byte sits at offset 99. Good records stand on
  // both sides of it, to show that neither earlier nor later ones are acted on.
  WriteFile(harbour / ".c", std::string(99, '\0'));
  WriteFile(harbour / ".d", RecordWithAction(ActionPush));
  WriteFile(harbour / ".e", RecordWithAction(ActionPush));
  for (ErrorHandleType policy : {ErrorHandleType::ErrorHandleRetry, ErrorHandleType::ErrorHandleSkip, ErrorHandleType::ErrorHandleHalt}) {
    FakeActions fake;
    RunResult got = RunBrisko(harbour.Path(), policy, fake);
    // The error policy covers failed actions, not unreadable records, so the outcome is the same
    // under all three. The totals line is missing because the counting pass did not finish.
    EXPECT_EQ(got.err.Text(), "cannot get cryptomen data from \".c\"");
    EXPECT_EQ(got.out, "Error: wrong file size\n");
    EXPECT_TRUE(fake.calls.empty());
  }
}

// The leading dot alone makes an entry count as a record, even when it is a directory. Reading it
// then fails, and skip does not pass over it.
TEST(Brisko, DotDirectoryStopsTheRun) {
  TempDir harbour;
  testutil::MakeDir(harbour / "..hidden");
  FakeActions fake;
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleSkip, fake);
  EXPECT_EQ(got.err.Text(), "cannot get cryptomen data from \"..hidden\"");
  EXPECT_EQ(got.out, "Error: cannot read data from file\n");
}

// The entry "..." would stand for the harbour file "..", the harbour's own
// parent: a whole, valid record there is still never used.
TEST(Brisko, RecordForDotDotIsNeverUsed) {
  TempDir harbour;
  WriteFile(harbour / "...", RecordWithAction(ActionPull));
  FakeActions fake;
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleSkip, fake);
  EXPECT_EQ(got.err.Text(), "cannot get cryptomen data from \"...\"");
  EXPECT_EQ(got.out, "Error: cannot read data from file\n");
  EXPECT_TRUE(fake.calls.empty());
}

// The second pass reads every record again: an earlier action's changes to a
// later file are what counts, and a record spoiled meanwhile stops the run.
TEST(Brisko, SecondPassReadsRecordsAfresh) {
  TempDir harbour;
  WriteFile(harbour / ".a", RecordWithAction(ActionPush));
  WriteFile(harbour / ".b", RecordWithAction(ActionPush));
  WriteFile(harbour / ".c", RecordWithAction(ActionPush));
  FakeActions fake;
  // The changes go to the files, not to the record in memory. b was counted as a push but is
  // annihilated, hence "Annihilated 1 / 0"; c now holds 7 bytes and fails the size check, which
  // retry does not repeat.
  fake.On("a", [&harbour](int, CryptomenData&) {
    WriteFile(harbour / ".b", RecordWithAction(ActionAnnihilate));
    WriteFile(harbour / ".c", "spoiled");
    return Error();
  });
  RunResult got = RunBrisko(harbour.Path(), ErrorHandleType::ErrorHandleRetry, fake);
  EXPECT_EQ(got.err.Text(), "cannot get cryptomen data from \".c\"");
  EXPECT_EQ(got.out,
            "Push 3. Pull 0. Uncloud 0. Annihilate 0.\n"
            "push a\n"
            "Pushed 1 / 3. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 0 / 0.\n"
            "annihilate b\n"
            "Pushed 1 / 3. Pulled 0 / 0. Unclouded 0 / 0. Annihilated 1 / 0.\n"
            "Error: wrong file size\n");
}

// The path was never created, so listing fails before either pass. Unlike an unreadable record,
// this prints no "Error:" line, and the reason is only in the returned error.
TEST(Brisko, UnlistableHarbourPrintsNothing) {
  TempDir dir;
  FakeActions fake;
  RunResult got = RunBrisko(dir / "vanished", ErrorHandleType::ErrorHandleRetry, fake);
  EXPECT_EQ(got.err.Text(), "cannot get list of files");
  EXPECT_EQ(got.out, "");
}

}  // namespace
