// Loading the cloud client syntax file: how JSON members fill the record,
// which texts are refused, and the checks made on the filled record.
#include "cloudclientsyntax.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

// Shows a record field by field when a comparison fails.
static void PrintTo(const CloudClientSyntax& r, std::ostream* os) {
  *os << "{AppName=\"" << r.AppName << "\" UploadAppName=\"" << r.UploadAppName << "\" DownloadAppName=\""
      << r.DownloadAppName << "\" RemoveAppName=\"" << r.RemoveAppName << "\" UploadCmd=\"" << r.UploadCmd
      << "\" DownloadCmd=\"" << r.DownloadCmd << "\" RemoveCmd=\"" << r.RemoveCmd << "\"}";
}

namespace {

using testutil::TempDir;

// One text covers broken JSON, a top level that is neither an object nor null, and a field given a
// wrong kind of value. The tests compare error texts whole, so adding a detail such as an offset
// to the loader's message would fail all those rows.
const char kUnmarshal[] = "cannot json-unmarshal file data";
// Wanted as soon as AppName and one of the three separate names are both non-empty, even when both
// hold the same text.
const char kXor[] = "single app name XOR upload, download, remove app names must be specified!";
// The upload name is the first of the three to be checked, so this is also the answer to a record
// with nothing in it, as from "{}" or a top-level null.
const char kNoUploadApp[] = "upload app name not specified!";

// The three templates, to be spliced into an object after other members.
const char kCmds[] = R"("UploadCmd":"up <<FILEPATH>>","DownloadCmd":"down <<FILENAME>> <<DIRPATH>>","RemoveCmd":"rm <<FILENAME>>")";

// The comma is added here, so the members must be a non-empty list without a comma at its end: an
// empty string would give "{,", which is no JSON. That is why the row without app names passes an
// ignored Comment member. The templates come last, and a row about one of them can put its own
// ahead of them.
std::string WithCmds(const std::string& members) { return "{" + members + "," + kCmds + "}"; }

// The three templates set below are the decoded values of kCmds. Change both together, or the
// successful rows built with WithCmds no longer match.
CloudClientSyntax Record(std::string appName, std::string upload, std::string download, std::string remove) {
  CloudClientSyntax r;
  r.AppName = std::move(appName);
  r.UploadAppName = std::move(upload);
  r.DownloadAppName = std::move(download);
  r.RemoveAppName = std::move(remove);
  r.UploadCmd = "up <<FILEPATH>>";
  r.DownloadCmd = "down <<FILENAME>> <<DIRPATH>>";
  r.RemoveCmd = "rm <<FILENAME>>";
  return r;
}

// A record loaded from AppName alone: the three app names copy it.
CloudClientSyntax Single(const std::string& name) { return Record(name, name, name, name); }

// One row of the table: the text of a file and what loading it must give. Rows are filled by
// position, so the order of the fields matters. A refused row leaves its record as {}.
struct Case {
  const char* what;
  // A std::string and not a C string, because some rows hold a NUL byte that must reach the file
  // together with whatever follows it.
  std::string fileData;
  std::string wantErr;   // empty: the load succeeds
  CloudClientSyntax want;  // compared only on success
};

// A row that breaks two rules at once fixes which check comes first: "{}" lacks both names and
// templates and must be refused for the upload app name. Changing the order of the loader's checks
// therefore changes the wanted errors here.
std::vector<Case> Cases() {
  // 100000 arrays, one inside the other. At 200000 bytes the text stays well under the loader's
  // limit of 1 MiB, so the row tests depth and not size. A parser that calls itself once a level
  // could run out of stack here.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  return {
      // The checks on the record, in their order.
      {"app name and templates", WithCmds(R"("AppName":"sync-client")"), "", Single("sync-client")},
      {"three app names", WithCmds(R"("UploadAppName":"u","DownloadAppName":"d","RemoveAppName":"r")"), "",
       Record("", "u", "d", "r")},
      {"app name with the same upload app name", WithCmds(R"("AppName":"c","UploadAppName":"c")"), kXor, {}},
      {"app name with download app name", WithCmds(R"("AppName":"c","DownloadAppName":"d")"), kXor, {}},
      {"app name with remove app name", WithCmds(R"("RemoveAppName":"r","AppName":"c")"), kXor, {}},
      {"no app name at all", WithCmds(R"("Comment":"")"), kNoUploadApp, {}},
      {"no download app name", WithCmds(R"("UploadAppName":"u","RemoveAppName":"r")"),
       "download app name not specified!", {}},
      {"no remove app name", WithCmds(R"("UploadAppName":"u","DownloadAppName":"d")"),
       "remove app name not specified!", {}},
      {"neither app names nor templates", "{}", kNoUploadApp, {}},
      {"app names without templates", R"({"UploadAppName":"u","DownloadAppName":"d","RemoveAppName":"r"})",
       "upload command-line not specified!", {}},
      {"no download template", R"({"AppName":"c","UploadCmd":"x","RemoveCmd":"x"})",
       "download command-line not specified!", {}},
      {"no remove template", R"({"AppName":"c","UploadCmd":"x","DownloadCmd":"x"})",
       "remove command-line not specified!", {}},
      {"empty string counts as absent", WithCmds(R"("AppName":"c","UploadAppName":"")"), "", Single("c")},
      {"templates of one blank are present", R"({"AppName":"c","UploadCmd":" ","DownloadCmd":" ","RemoveCmd":" "})",
       "", [] {
         // Built by hand in a lambda that is called on the spot, since Record() would put in the
         // usual templates.
         CloudClientSyntax r;
         r.AppName = r.UploadAppName = r.DownloadAppName = r.RemoveAppName = "c";
         // Present means not empty: a single blank passes the check and must come back untrimmed.
         r.UploadCmd = r.DownloadCmd = r.RemoveCmd = " ";
         return r;
       }()},

      // A template may hold only the placeholders its use replaces: any
      // other text of the form <<WORD>> would reach the client as written.
      // Checked last, upload first.
      {"file name in the upload template",
       R"({"AppName":"c","UploadCmd":"copyto <<FILEPATH>> remote:b/<<FILENAME>>","DownloadCmd":"d","RemoveCmd":"r"})",
       "placeholder <<FILENAME>> is not replaced in upload command-line!", {}},
      {"harbour path in the upload template",
       R"({"AppName":"c","UploadCmd":"put <<FILEPATH>> <<DIRPATH>>","DownloadCmd":"d","RemoveCmd":"r"})",
       "placeholder <<DIRPATH>> is not replaced in upload command-line!", {}},
      {"file path in the download template",
       R"({"AppName":"c","UploadCmd":"u","DownloadCmd":"get <<FILEPATH>>","RemoveCmd":"r"})",
       "placeholder <<FILEPATH>> is not replaced in download command-line!", {}},
      {"file path in the remove template",
       R"({"AppName":"c","UploadCmd":"u","DownloadCmd":"d","RemoveCmd":"rm <<FILEPATH>>"})",
       "placeholder <<FILEPATH>> is not replaced in remove command-line!", {}},
      {"harbour path in the remove template",
       R"({"AppName":"c","UploadCmd":"u","DownloadCmd":"d","RemoveCmd":"rm x<<DIRPATH>>y"})",
       "placeholder <<DIRPATH>> is not replaced in remove command-line!", {}},
      {"misspelt placeholder after a good one",
       R"({"AppName":"c","UploadCmd":"u","DownloadCmd":"get <<FILENAME>>/<<FILNAME>>","RemoveCmd":"r"})",
       "placeholder <<FILNAME>> is not replaced in download command-line!", {}},
      {"upload checked before remove",
       R"({"AppName":"c","UploadCmd":"<<x_1>>","DownloadCmd":"d","RemoveCmd":"<<FILEPATH>>"})",
       "placeholder <<x_1>> is not replaced in upload command-line!", {}},
      {"the template checks come after the app names", R"({"UploadCmd":"<<FILENAME>>","DownloadCmd":"d","RemoveCmd":"r"})",
       kNoUploadApp, {}},
      {"angle brackets that are no placeholder",
       R"({"AppName":"c","UploadCmd":"<<>> << FILEPATH>> <<a-b>> <<<FILEPATH>>> <<FILEPATH>","DownloadCmd":"d","RemoveCmd":"r"})",
       "", [] {
         CloudClientSyntax r;
         r.AppName = r.UploadAppName = r.DownloadAppName = r.RemoveAppName = "c";
         // Loading changes nothing in a template, so the text is wanted back as written. None of
         // its pieces may be refused: no word between the brackets, a blank before the word, a
         // hyphen in it, one bracket too many around a placeholder that upload does replace, and a
         // closing bracket too few.
         r.UploadCmd = "<<>> << FILEPATH>> <<a-b>> <<<FILEPATH>>> <<FILEPATH>";
         r.DownloadCmd = "d";
         r.RemoveCmd = "r";
         return r;
       }()},

      // Member names: exact, else without regard to letter case; the last
      // member that fills a field wins; others are ignored.
      {"appname fills AppName", WithCmds(R"("appname":"c")"), "", Single("c")},
      {"every field matched without regard to case",
       R"({"uploadappname":"u","DOWNLOADAPPNAME":"d","removeAPPname":"r",)"
       R"("uploadcmd":"up <<FILEPATH>>","DownloadCMD":"down <<FILENAME>> <<DIRPATH>>","REMOVEcmd":"rm <<FILENAME>>"})",
       "", Record("", "u", "d", "r")},
      {"exact name then other case: the later wins", WithCmds(R"("AppName":"exact","APPNAME":"later")"), "",
       Single("later")},
      {"other case then exact name: the later wins", WithCmds(R"("APPNAME":"first","AppName":"later")"), "",
       Single("later")},
      {"repeated member: the last wins", WithCmds(R"("AppName":"a","AppName":"b")"), "", Single("b")},
      {"null leaves the field as it was", WithCmds(R"("AppName":"c","appname":null)"), "", Single("c")},
      {"null counts as absent", WithCmds(R"("AppName":"c","UploadAppName":null)"), "", Single("c")},
      {"name spelt with an escape", WithCmds(R"("App\u004eame":"c")"), "", Single("c")},
      {"near names are not fields", WithCmds(R"("AppName ":"x","App_Name":"y","UploadAppName":"u")"),
       "download app name not specified!", {}},
      {"ignored members of any value",
       WithCmds(R"("Comment":{"AppName":"inner","UploadCmd":5},"Note":[1,{"RemoveAppName":"x"}],"N":7,)"
                R"("B":true,"Z":null,"F":-1.5e-3,"Big":1e400,"Neg":[-2E+999],"AppName":"c")"),
       "", Single("c")},
      {"deep nesting in an ignored member", WithCmds(R"("Deep":)" + deep + R"(,"AppName":"c")"), "", Single("c")},

      // Values: strings with their escapes decoded; anything else fails.
      {"escapes decoded", R"({"AppName":"\u0041pp","UploadCmd":"put\/x \"q\" a\\b","DownloadCmd":"\t","RemoveCmd":"\u00e9\ud83d\ude00"})",
       "", [] {
         CloudClientSyntax r;
         r.AppName = r.UploadAppName = r.DownloadAppName = r.RemoveAppName = "App";
         r.UploadCmd = "put/x \"q\" a\\b";
         // The file holds a backslash and a "t", which decode to one tab. A raw tab inside a
         // string is refused in a later row.
         r.DownloadCmd = "\t";
         r.RemoveCmd = "\xC3\xA9\xF0\x9F\x98\x80";
         return r;
       }()},
      {"number-like text in a string kept", R"({"AppName":"1e400","UploadCmd":"-0 12","DownloadCmd":"x","RemoveCmd":"x"})",
       "", [] {
         CloudClientSyntax r;
         // Outside quotes, 1e400 is accepted in an ignored member and refused as a field's value.
         // Inside quotes it is plain text and must keep its characters, as must the "-0" below.
         r.AppName = r.UploadAppName = r.DownloadAppName = r.RemoveAppName = "1e400";
         r.UploadCmd = "-0 12";
         r.DownloadCmd = r.RemoveCmd = "x";
         return r;
       }()},
      {"number value", WithCmds(R"("AppName":1)"), kUnmarshal, {}},
      {"number value beyond a double", WithCmds(R"("AppName":"c","UploadCmd":1e400)"), kUnmarshal, {}},
      {"true value", WithCmds(R"("AppName":true)"), kUnmarshal, {}},
      {"false value through a case-insensitive name", WithCmds(R"("appNAME":false)"), kUnmarshal, {}},
      {"object value", WithCmds(R"("AppName":{})"), kUnmarshal, {}},
      {"array value", WithCmds(R"("AppName":["c"])"), kUnmarshal, {}},
      {"bad value after the field was set", WithCmds(R"("AppName":"c","AppName":0)"), kUnmarshal, {}},

      // The text as a whole.
      {"white space around the object", "\n\t " + WithCmds(R"("AppName":"c")") + " \r\n", "", Single("c")},
      {"top-level null", " null ", kNoUploadApp, {}},
      {"empty file", "", kUnmarshal, {}},
      {"only white space", " \n", kUnmarshal, {}},
      {"byte-order mark", "\xEF\xBB\xBF" + WithCmds(R"("AppName":"c")"), kUnmarshal, {}},
      {"text after the object", WithCmds(R"("AppName":"c")") + "x", kUnmarshal, {}},
      {"second object", WithCmds(R"("AppName":"c")") + "{}", kUnmarshal, {}},
      {"NUL after the object", WithCmds(R"("AppName":"c")") + std::string(1, '\0'), kUnmarshal, {}},
      {"NUL and text after the object", WithCmds(R"("AppName":"c")") + std::string(1, '\0') + "x", kUnmarshal, {}},
      {"unterminated object", R"({"AppName":"c")", kUnmarshal, {}},
      {"trailing comma", "{" + std::string(kCmds) + R"(,"AppName":"c",})", kUnmarshal, {}},
      {"comment", R"({/*c*/)" + std::string(kCmds) + R"(,"AppName":"c"})", kUnmarshal, {}},
      {"top-level array", "[" + WithCmds(R"("AppName":"c")") + "]", kUnmarshal, {}},
      {"top-level string", R"("AppName")", kUnmarshal, {}},
      {"top-level number", "5", kUnmarshal, {}},
      {"top-level true", "true", kUnmarshal, {}},
      {"top-level false", "false", kUnmarshal, {}},
      {"number with a leading zero", WithCmds(R"("AppName":"c","N":01)"), kUnmarshal, {}},
      {"number ending in a dot", WithCmds(R"("AppName":"c","N":1.)"), kUnmarshal, {}},
      {"number with a plus", WithCmds(R"("AppName":"c","N":+1)"), kUnmarshal, {}},
      {"number starting with a dot", WithCmds(R"("AppName":"c","N":.5)"), kUnmarshal, {}},
      {"lone minus", WithCmds(R"("AppName":"c","N":-)"), kUnmarshal, {}},
      {"raw control character in a string", WithCmds("\"AppName\":\"a\tb\""), kUnmarshal, {}},
      {"invalid UTF-8 in an ignored string", WithCmds("\"AppName\":\"c\",\"Comment\":\"\xFF\""), kUnmarshal, {}},
      {"single quotes", WithCmds(R"('AppName':'c')"), kUnmarshal, {}},
      // A NUL would cut a program's name or argument short at launch.
      {"escaped NUL in a field", WithCmds(R"("AppName":"c\u0000rm")"), kUnmarshal, {}},
      {"escaped NUL in an ignored member", WithCmds(R"("AppName":"c","Note":"\u0000")"), "", Single("c")},
  };
}

// The rows share one path, each writing its text over the last. The checks are EXPECT and not
// ASSERT, so a failing row does not keep the later ones from running, and the trace names the row
// that failed.
TEST(LoadClientSyntax, FileContents) {
  TempDir dir;
  const std::string path = dir / "syntax.json";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    testutil::WriteFile(path, c.fileData);
    Result<CloudClientSyntax> got = LoadClientSyntax(path);
    // A successful load reads as an empty error text, so this one comparison covers both outcomes.
    EXPECT_EQ(got.error().Text(), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

// Three different causes with one answer: a name that does not exist, a directory, which Linux
// lets a program open for reading but not read, and an empty path.
TEST(LoadClientSyntax, UnreadablePaths) {
  TempDir dir;
  testutil::MakeDir(dir / "sub");
  // The last element is spelled std::string() because the elements of a braced list in a range-for
  // must all have the same type.
  for (const std::string& path : {dir / "missing.json", dir / "sub", std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LoadClientSyntax(path).error().Text(), "cannot read file");
  }
}

// The loader reads at most 1 MiB; a file above that is refused without
// being read whole, however large it is.
TEST(LoadClientSyntax, SizeCap) {
  TempDir dir;
  // 1 << 20 is 1048576 bytes, the largest size that must still load.
  const size_t cap = size_t{1} << 20;
  const std::string object = WithCmds(R"("AppName":"c")");

  const std::string atCap = dir / "at-cap.json";
  // White space after the object is valid JSON, so the blanks bring the file to exactly the limit
  // without changing what it means.
  testutil::WriteFile(atCap, object + std::string(cap - object.size(), ' '));
  Result<CloudClientSyntax> got = LoadClientSyntax(atCap);
  EXPECT_EQ(got.error().Text(), "");
  EXPECT_EQ(got.value(), Single("c"));

  const std::string overCap = dir / "over-cap.json";
  // One blank more, 1048577 bytes. The text is still valid JSON, so its size is the one reason
  // left to refuse it.
  testutil::WriteFile(overCap, object + std::string(cap - object.size() + 1, ' '));
  EXPECT_EQ(LoadClientSyntax(overCap).error().Text(), "cannot read file");

  // Sparse: five gibibytes that take no room on the disk.
  const std::string huge = dir / "huge.json";
  testutil::WriteFile(huge, object);
  // truncate() lengthens the file here, and the added part reads as NUL bytes. The shift is done
  // in off_t because 5 << 30 does not fit a 32-bit int. This must be an ASSERT: if the file were
  // not lengthened, it would be a small valid one and the next check would mislead.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{5} << 30), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LoadClientSyntax(huge).error().Text(), "cannot read file");
  // A coarse bound: a refusal that does not read the file takes a tiny part of it, even on a slow
  // machine. The steady clock keeps a change of the system time from upsetting the measure.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A syntax file may be a pipe that its writer fills a moment later: a
// process substitution, or /dev/stdin.
TEST(LoadClientSyntax, WaitsForALateWriterOfAPipe) {
  TempDir dir;
  const std::string fifo = dir / "syntax.json";
  // Asserted before the thread starts: leaving the test with a thread not yet joined would end the
  // whole program.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string object = WithCmds(R"("AppName":"c")");
  std::thread writer([&] {
    // The delay lets the loader get to the pipe first. A loader that opened it without blocking
    // would find no writer, read an end of file at once and take the text for empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Opening a FIFO for writing blocks until a reader has it open, so writer and loader meet here
    // whichever comes first.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // The text is far smaller than a pipe's buffer, so one write takes it whole. Closing the
    // descriptor afterwards gives the loader its end of file; without that it would go on waiting.
    if (::write(fd, object.data(), object.size()) < 0) ADD_FAILURE() << "write to the pipe failed";
    ::close(fd);
  });
  Result<CloudClientSyntax> got = LoadClientSyntax(fifo);
  // The thread uses fifo and object by reference, so it must have ended before they go out of
  // scope. Joining ahead of the checks also puts a failed write in the report before them.
  writer.join();
  EXPECT_EQ(got.error().Text(), "");
  EXPECT_EQ(got.value(), Single("c"));
}

}  // namespace
