#include "clientcommand.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using Args = std::vector<std::string>;
using testutil::TempDir;

// Splitting comes first, so blanks inside a value cannot create arguments, and a template with n
// blanks gives n + 1 of them. The pairs are then applied in list order to each argument.
TEST(BuildClientArgs, SplitsAtEveryBlankThenReplacesInOrder) {
  struct Case {
    const char* name;
    std::string cmdTemplate;
    ReplacementList replacements;
    Args want;
  };
  const std::string_view fileName = PlaceholderFileName;
  const std::string_view filePath = PlaceholderFilePath;
  const std::string_view dirPath = PlaceholderDirPath;
  // In the overlap case the first 12 characters match and become "<<". With the remaining
  // "FILENAME>>" that spells the placeholder again, but the scan has moved on, so it stays. In the
  // later-pair case the name first becomes "x<<DIRPATH>>y", and the second pair then turns it into
  // "x/wy".
  const Case cases[] = {
      {"blank in a value stays in one argument",
       "put <<FILEPATH>> backup/",
       {{filePath, "/h/my file.txt"}},
       {"put", "/h/my file.txt", "backup/"}},
      {"two blanks give an empty argument", "rm  now", {}, {"rm", "", "now"}},
      {"leading blank", " rm", {}, {"", "rm"}},
      {"trailing blank", "rm ", {}, {"rm", ""}},
      {"a single blank", " ", {}, {"", ""}},
      {"no blank", "--all", {}, {"--all"}},
      {"empty template", "", {}, {""}},
      {"tabs are ordinary characters", "get\ta\t b", {}, {"get\ta\t", "b"}},
      {"inside a word, twice in a word",
       "--name=<<FILENAME>> <<FILENAME>>.<<FILENAME>>.bak",
       {{fileName, "a.txt"}},
       {"--name=a.txt", "a.txt.a.txt.bak"}},
      {"placeholders without a pair stay literal",
       "put <<FILEPATH>> <<FILENAME>> <<DIRPATH>>",
       {{filePath, "/h/a"}},
       {"put", "/h/a", "<<FILENAME>>", "<<DIRPATH>>"}},
      {"empty value", "--name=<<FILENAME>>", {{fileName, ""}}, {"--name="}},
      {"inserted value is not scanned again by its pair",
       "<<FILENAME>>+<<FILENAME>>",
       {{fileName, "<<FILENAME>>"}},
       {"<<FILENAME>>+<<FILENAME>>"}},
      {"occurrences do not overlap", "<<FILENAME>>FILENAME>>", {{fileName, "<<"}}, {"<<FILENAME>>"}},
      {"a later pair replaces what an earlier one inserted",
       "get <<FILENAME>> <<DIRPATH>>",
       {{fileName, "x<<DIRPATH>>y"}, {dirPath, "/w"}},
       {"get", "x/wy", "/w"}},
      {"an earlier pair never sees what a later one inserts",
       "get <<FILENAME>> <<DIRPATH>>",
       {{fileName, "f"}, {dirPath, "/w<<FILENAME>>"}},
       {"get", "f", "/w<<FILENAME>>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildClientArgs(c.cmdTemplate, c.replacements), c.want);
  }
}

class RunClientCommandTest : public ::testing::Test {
 protected:
  // The test's clients, and the system's own directories for what their
  // scripts run: nothing of the build machine's PATH.
  RunClientCommandTest() : path_(dir_ / "bin" + ":/usr/bin:/bin") {}

  void SetUp() override {
    // The directory has to exist before the scripts are written. The recorder's brackets make
    // empty arguments visible, and its redirection starts the side file anew on each run, so one
    // case does not see another's arguments.
    testutil::MakeDir(dir_ / "bin");
    // Records its arguments, then speaks on the shared standard output.
    testutil::WriteExecutable(dir_ / "bin/recorder",
                              "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + Record() +
                                  "'\necho 'recorder ran'\n");
    testutil::WriteExecutable(dir_ / "bin/failer", "#!/bin/sh\necho 'failer ran'\nexit 1\n");
  }

  std::string Record() const { return dir_ / "args"; }

  TempDir dir_;
  testutil::ScopedPath path_;
};

TEST_F(RunClientCommandTest, EchoesThenRunsTheClientFoundOnPath) {
  struct Case {
    std::string cmdTemplate;
    ReplacementList replacements;
    std::string wantOut;
    std::string wantRecord;
  };
  // The echo joins the arguments with single blanks. " rm  <<FILENAME>> " splits into an empty
  // argument, "rm", an empty one, "a.txt" and an empty one, which gives two blanks before and
  // after "rm" and one at the end.
  const Case cases[] = {
      {"put <<FILEPATH>> backup/",
       {{PlaceholderFilePath, "/h/my file.txt"}},
       "> recorder put /h/my file.txt backup/\nrecorder ran\n",
       "[put]\n[/h/my file.txt]\n[backup/]\n"},
      {" rm  <<FILENAME>> ",
       {{PlaceholderFileName, "a.txt"}},
       "> recorder  rm  a.txt \nrecorder ran\n",
       "[]\n[rm]\n[]\n[a.txt]\n[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdTemplate);
    testutil::StdoutCapture capture;
    Error err = RunClientCommand("recorder", c.cmdTemplate, c.replacements);
    std::string out = capture.Finish();

    EXPECT_EQ(err.Text(), "");
    // The name as written, not the path found; our line before the client's.
    EXPECT_EQ(out, c.wantOut);
    // The echoed line cannot show whether a blank lies inside an argument or between two; the side
    // file can.
    EXPECT_EQ(testutil::ReadFile(Record()), c.wantRecord);
  }
}

TEST_F(RunClientCommandTest, EchoesAlsoWhenTheClientFails) {
  struct Case {
    std::string appName;
    std::string wantOut;
    std::string wantErr;
  };
  // A program that cannot be started gives a "start" error, one that exits with a non-zero status
  // a "run" error. The last case names the client by its full path, which needs no PATH search and
  // appears unchanged in both the echo and the error.
  const Case cases[] = {
      {"zu-no-such-client", "> zu-no-such-client rm a.txt\n",
       "start zu-no-such-client: No such file or directory"},
      {"failer", "> failer rm a.txt\nfailer ran\n", "run failer: exit status 1"},
      {dir_ / "bin/failer", "> " + (dir_ / "bin/failer") + " rm a.txt\nfailer ran\n",
       "run " + (dir_ / "bin/failer") + ": exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appName);
    testutil::StdoutCapture capture;
    Error err = RunClientCommand(c.appName, "rm <<FILENAME>>", {{PlaceholderFileName, "a.txt"}});
    std::string out = capture.Finish();

    EXPECT_EQ(out, c.wantOut);
    EXPECT_EQ(err.Text(), c.wantErr);
  }
}

}  // namespace
