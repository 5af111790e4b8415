#include "main.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::StdoutCapture;
using testutil::TempDir;

struct BriskoCall {
  CloudClientSyntax syntax;
  std::string mountDirPath;
  std::string workDirPath;
  ErrorHandleType errorHandleType = ErrorHandleRetry;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::optional<BriskoCall> call;
};

Outcome RunMain(const std::vector<std::string>& args, Error briskoErr = Error()) {
  Outcome outcome;
  StdoutCapture capture;
  outcome.status = Main(args, [&](const CloudClientSyntax& syntax, const std::string& mountDirPath,
                                  const std::string& workDirPath, ErrorHandleType errorHandleType) {
    outcome.call = BriskoCall{syntax, mountDirPath, workDirPath, errorHandleType};
    return briskoErr;
  });
  outcome.out = capture.Finish();
  return outcome;
}

TEST(RemoveTrailingSlash, RemovesOneSlashOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"harbour/", "harbour"}, {"harbour", "harbour"}, {"harbour//", "harbour/"}, {"harbour\\", "harbour\\"},
      {"", ""},                {"/", "/"},             {"//", "/"},               {"D:/", "D:"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RemoveTrailingSlash(in), want) << in;
}

TEST(Main, AboutOnlyAsTheSingleArgument) {
  Outcome about = RunMain({"--about"});
  EXPECT_EQ(about.status, 0);
  EXPECT_EQ(about.out.substr(0, 64), "Zurozoz-uvidur - a wrapper of console cloud clients for Velkora\n");
  EXPECT_FALSE(about.call);

  // Followed by more, "--about" is only a mode path that does not exist.
  Outcome asPath = RunMain({"--about", "/nonexistent-harbour"});
  EXPECT_EQ(asPath.status, 1);
  EXPECT_EQ(asPath.out,
            "Error: stat --about: No such file or directory\n"
            "Cannot get info about \"--about\"!\n");
}

TEST(Main, OptionsSetThePolicy) {
  TempDir dir;
  const std::pair<std::vector<std::string>, ErrorHandleType> cases[] = {
      {{dir.Path(), dir.Path()}, ErrorHandleRetry},
      {{dir.Path(), dir.Path(), "--on-error-retry"}, ErrorHandleRetry},
      {{dir.Path(), dir.Path(), "--on-error-skip"}, ErrorHandleSkip},
      {{dir.Path(), dir.Path(), "--on-error-halt"}, ErrorHandleHalt},
  };
  for (const auto& [args, want] : cases) {
    Outcome got = RunMain(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    ASSERT_TRUE(got.call);
    EXPECT_EQ(got.call->errorHandleType, want);
  }
}

TEST(Main, BadOptionsAreRefusedBeforeAnyPathIsExamined) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/no/mode", "/no/harbour", "--on-error-Skip"}, "Unknown option \"--on-error-Skip\"!\n"},
      {{"/no/mode", "/no/harbour", "on-error-halt"}, "Unknown option \"on-error-halt\"!\n"},
      {{"/no/mode", "/no/harbour", ""}, "Unknown option \"\"!\n"},
      {{"--on-error-skip", "/no/mode", "/no/harbour/"}, "Unknown option \"/no/harbour/\"!\n"},
      {{"/no/mode", "/no/harbour", "--on-error-skip", "x"}, "Too many options!\n"},
      {{"/no/mode", "/no/harbour", "--bogus", "x", "y"}, "Too many options!\n"},
  };
  for (const auto& [args, want] : cases) {
    Outcome got = RunMain(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, want);
    EXPECT_FALSE(got.call);
  }
}

TEST(Main, DirectoryModePathSelectsMountedMode) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud.json");
  testutil::MakeDir(dir / "harbour");
  Outcome got = RunMain({dir / "cloud.json/", dir / "harbour/"});
  EXPECT_EQ(got.status, 0);
  ASSERT_TRUE(got.call);
  EXPECT_EQ(got.call->mountDirPath, dir / "cloud.json");
  EXPECT_EQ(got.call->workDirPath, dir / "harbour");
  EXPECT_EQ(got.call->syntax, CloudClientSyntax{});
}

TEST(Main, PathFailures) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::WriteFile(dir / "file", "x");
  const std::string cloud = dir / "cloud";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // Only the mode path is examined when neither exists.
      {{dir / "none/", dir / "nowhere"},
       "Error: stat " + dir / "none" + ": No such file or directory\nCannot get info about \"" + dir / "none" +
           "\"!\n"},
      {{cloud, dir / "nowhere/"},
       "Error: stat " + dir / "nowhere" + ": No such file or directory\nCannot get info about \"" +
           dir / "nowhere" + "\"!\n"},
      {{cloud, dir / "file/"}, "Cannot work with \"" + dir / "file" + "\": not a dir!\n"},
      {{cloud, dir / "file/x"},
       "Error: stat " + dir / "file/x" + ": Not a directory\nCannot get info about \"" + dir / "file/x" + "\"!\n"},
  };
  for (const auto& [args, want] : cases) {
    Outcome got = RunMain(args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, want);
    EXPECT_FALSE(got.call);
  }
}

TEST(Main, BriskoErrorSinksTheRun) {
  TempDir dir;
  Outcome got = RunMain({dir.Path(), dir.Path()}, Error("halted on failed action for \"a b\""));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "Error: halted on failed action for \"a b\"\nBrisko sank!\n");
}

}  // namespace
