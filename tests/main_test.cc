/*
 * Runs Main in-process with a callback in place of the real work, and checks the exit status, the
 * printed text and the arguments handed over. The Main tests go through RunMain, which captures
 * stdout around the call and returns all three in one Outcome. RemoveTrailingSlash is called
 * directly.
 */
#include "main.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_cases.h"
#include "testutil.h"

namespace {

using testutil::StdoutCapture;
using testutil::TempDir;

struct BriskoCall {
  CloudClientSyntax syntax;
  std::string mountDirPath;
  std::string workDirPath;
  ErrorHandleType errorHandleType = ErrorHandleType::ErrorHandleRetry;
};

struct Outcome {
  // Main is expected to give 0 or 1, so -1 cannot pass for either.
  int status = -1;
  std::string out;
  // Stays empty unless Main invokes the callback, which is how a test tells a refused command line
  // from a run.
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

// "harbour//" keeps one of its two slashes, a backslash does not count as a slash, and a lone "/"
// stays, as removing it would leave an empty path.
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
  // The first line is 64 bytes with its newline; text after it is not compared.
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
      {{dir.Path(), dir.Path()}, ErrorHandleType::ErrorHandleRetry},
      {{dir.Path(), dir.Path(), "--on-error-retry"}, ErrorHandleType::ErrorHandleRetry},
      {{dir.Path(), dir.Path(), "--on-error-skip"}, ErrorHandleType::ErrorHandleSkip},
      {{dir.Path(), dir.Path(), "--on-error-halt"}, ErrorHandleType::ErrorHandleHalt},
  };
  for (const auto& [args, want] : cases) {
    Outcome got = RunMain(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(got.call);
    EXPECT_EQ(got.call->errorHandleType, want);
  }
}

// The shared table of refusals, through Main.
TEST(Main, RefusalsPrintTheirLinesAndNeverRunTheHarbour) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud");
  testutil::WriteFile(dir / "file", "x");
  for (const clicases::Refusal& c : clicases::Refusals(dir)) {
    // The argument list may be empty, so args[0] is read only after that check.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " ...");
    Outcome got = RunMain(c.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, c.out);
    EXPECT_FALSE(got.call);
  }
}

TEST(Main, DirectoryModePathSelectsMountedMode) {
  TempDir dir;
  testutil::MakeDir(dir / "cloud.json");
  testutil::MakeDir(dir / "harbour");
  // A directory is mounted even when its name ends in ".json". Both paths arrive without their
  // trailing slash, and the syntax keeps its default values.
  Outcome got = RunMain({dir / "cloud.json/", dir / "harbour/"});
  EXPECT_EQ(got.status, 0);
  ASSERT_TRUE(got.call);
  EXPECT_EQ(got.call->mountDirPath, dir / "cloud.json");
  EXPECT_EQ(got.call->workDirPath, dir / "harbour");
  EXPECT_EQ(got.call->syntax, CloudClientSyntax{});
}

TEST(Main, BriskoErrorSinksTheRun) {
  TempDir dir;
  // Here the callback does run and its error decides the result: status 1, with the error text
  // printed unchanged, inner quotes included.
  Outcome got = RunMain({dir.Path(), dir.Path()}, Error("halted on failed action for \"a b\""));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "Error: halted on failed action for \"a b\"\nBrisko sank!\n");
}

}  // namespace
