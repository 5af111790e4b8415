// The built binary given a cloud client syntax file as its mode path: each
// refusal prints its two lines and ends with status 1 before the harbour path
// is looked at; a usable file starts client-command mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "testutil.h"

namespace {

using e2eharbour::Harbour;
using testutil::Ended;
using testutil::RunProgram;

const char kValidSyntax[] =
    R"({"AppName":"sync-client","UploadCmd":"put <<FILEPATH>> backup/",)"
    R"("DownloadCmd":"get backup/<<FILENAME>> <<DIRPATH>>","RemoveCmd":"delete backup/<<FILENAME>>"})";

std::string Refusal(const std::string& errorText, const std::string& modePath) {
  return "Error: " + errorText + "\nCannot get cloud client syntax from \"" + modePath + "\"!\n";
}

TEST(SyntaxFile, RefusedFilesPrintTwoLines) {
  Harbour harbour;
  struct Case {
    const char* name;
    std::string fileData;
    std::string errorText;
  };
  // One or two rows per kind of refusal: app names, templates, JSON. The unit
  // tests of the loader have every refusal text; here the file's name, with
  // or without ".json", must not matter.
  const std::vector<Case> cases = {
      {"both.json", R"({"AppName":"a","RemoveAppName":"r","UploadCmd":"u","DownloadCmd":"d","RemoveCmd":"r"})",
       "single app name XOR upload, download, remove app names must be specified!"},
      {"no-download-app", R"({"UploadAppName":"u","RemoveAppName":"r","UploadCmd":"u","DownloadCmd":"d","RemoveCmd":"r"})",
       "download app name not specified!"},
      {"no-cmds.json", R"({"AppName":"a"})", "upload command-line not specified!"},
      {"no-remove-cmd.txt", R"({"AppName":"a","UploadCmd":"u","DownloadCmd":"d"})",
       "remove command-line not specified!"},
      {"not-json.json", "AppName=a\n", "cannot json-unmarshal file data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = harbour.Path(c.name);
    testutil::WriteFile(path, c.fileData);
    // The harbour path does not exist: it must not be reached.
    Ended got = RunProgram({path, harbour.Path("no-harbour")});
    EXPECT_EQ(got.out, Refusal(c.errorText, path));
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exitStatus, 1);
  }
}

// A device that never ends is refused after a bounded read.
TEST(SyntaxFile, EndlessDeviceRefused) {
  Harbour harbour;
  Ended got = RunProgram({"/dev/zero", harbour.Work()});
  EXPECT_EQ(got.out, Refusal("cannot read file", "/dev/zero"));
  EXPECT_EQ(got.exitStatus, 1);
}

TEST(SyntaxFile, ValidFileStartsClientCommandMode) {
  Harbour harbour;
  testutil::WriteFile(harbour.SyntaxFile(), kValidSyntax);
  Ended got = RunProgram(harbour.Args(false, ""));
  EXPECT_EQ(got.out, "Push 0. Pull 0. Uncloud 0. Annihilate 0.\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.exitStatus, 0);
}

}  // namespace
