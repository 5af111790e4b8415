// Which console lines share a write: the built binary under strace, one
// file per run, every action in both modes. A line must be out before the
// work after it (a client run, a copy, a removal in the cloud, a record
// write, the end of the action), and lines with nothing done between them
// go out together.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_harbour.h"
#include "faultutil.h"
#include "scene.h"
#include "testutil.h"

namespace {

using testscene::kAnnihilate;
using testscene::kPull;
using testscene::kPush;
using testscene::kUncloud;
using e2eharbour::Harbour;

// The program's writes to standard output, each split into its lines
// (strace's escapes: "\n" ends a line, "\"" is a quote).
std::vector<std::vector<std::string>> ConsoleWrites(const Harbour& scene, const std::vector<std::string>& args,
                                                    std::string& out) {
  const std::string log = scene.Path("writes.log");
  std::vector<std::string> argv{testutil::FindOnPath("strace"), "-qq", "-o", log, "-s", "100000",
                                "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=write", ZU_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::Ended ran = testutil::RunBounded(argv);
  EXPECT_EQ(ran.exitStatus, 0) << ran.out;
  out = ran.out;
  std::vector<std::vector<std::string>> writes;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::string head = "write(1, \"";
    if (line.rfind(head, 0) != 0) continue;
    const size_t end = line.rfind("\", ");
    std::string text = line.substr(head.size(), end - head.size());
    text = testutil::ReplaceAll(text, "\\\"", "\"");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find("\\n", start)) != std::string::npos; start = at + 2) {
      lines.push_back(text.substr(start, at - start));
    }
    EXPECT_EQ(start, text.size()) << "a write that does not end a line: " << text;
    writes.push_back(lines);
  }
  return writes;
}

// Each write as the beginnings of its lines, one "|" between lines, one
// write a string.
std::vector<std::string> Shape(const std::vector<std::vector<std::string>>& writes,
                               const std::vector<std::vector<std::string>>& want) {
  std::vector<std::string> shape;
  for (size_t w = 0; w < writes.size(); ++w) {
    std::string joined;
    for (size_t l = 0; l < writes[w].size(); ++l) {
      // Each line cut to the length of the beginning it is compared with.
      std::string line = writes[w][l];
      if (w < want.size() && l < want[w].size()) line = line.substr(0, want[w][l].size());
      joined += (l ? "|" : "") + line;
    }
    shape.push_back(joined);
  }
  return shape;
}

std::vector<std::string> Joined(const std::vector<std::vector<std::string>>& want) {
  std::vector<std::string> joined;
  for (const auto& write : want) {
    std::string text;
    for (size_t l = 0; l < write.size(); ++l) text += (l ? "|" : "") + write[l];
    joined.push_back(text);
  }
  return joined;
}

TEST(ConsoleWrites, EveryActionInBothModesWritesItsLinesInTheseGroups) {
  if (std::string why = faultutil::StraceUnusable(); !why.empty()) GTEST_SKIP() << why;
  const std::string totals = "Push ";
  const std::string progress = "Pushed ";
  struct Case {
    const char* what;
    bool mounted;
    uint8_t action;
    bool guard;  // the record holds the copy the action works from
    std::vector<std::vector<std::string>> writes;
  };
  const std::vector<Case> cases = {
      {"push, mounted", true, kPush, true,
       {{totals}, {"", "\"f\": pushing...", "Copying \"f\" to mounted dir..."}, {"Done."}, {progress}}},
      {"pull, mounted", true, kPull, true,
       {{totals}, {"", "\"f\": pulling...", "Copying \"f\" from mounted dir..."}, {"Done."}, {progress}}},
      {"uncloud, mounted", true, kUncloud, true,
       {{totals}, {"", "\"f\": unclouding...", "Removing \"f\" from mounted dir..."}, {"Done."}, {progress}}},
      {"annihilate, mounted", true, kAnnihilate, true,
       {{totals}, {"", "\"f\": annihilating...", "Removing \"f\" from mounted dir..."}, {"Done."}, {progress}}},
      // The record claims no far copy before the remove command: the lines
      // go out before that write.
      {"push, client", false, kPush, true,
       {{totals}, {"", "\"f\": pushing...", "Removing old (if any)..."}, {"> "}, {"Uploading new...", "> "},
        {progress}}},
      // Nothing is written to the record before the download: the lines go
      // out with the echo line.
      {"pull, client", false, kPull, true,
       {{totals}, {"", "\"f\": pulling...", "Removing old (if any)...", "Downloading new...", "> "}, {progress}}},
      {"uncloud, client", false, kUncloud, true, {{totals}, {"", "\"f\": unclouding..."}, {"> "}, {progress}}},
      {"annihilate, client", false, kAnnihilate, true,
       {{totals}, {"", "\"f\": annihilating..."}, {"> "}, {progress}}},
      {"push, not near", true, kPush, false, {{totals}, {"", "\"f\": pushing...", "Not near."}, {progress}}},
      {"pull, not far", false, kPull, false, {{totals}, {"", "\"f\": pulling...", "Not far."}, {progress}}},
      {"annihilate, not far", false, kAnnihilate, false,
       {{totals}, {"", "\"f\": annihilating...", "Not far."}, {progress}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harbour scene;
    (void)scene.WriteClientSyntax();
    const bool isNear = c.action == kPush ? c.guard : true;
    const bool isFar = c.action == kPush ? true : c.guard;
    scene.Pending("f", c.action,
                  {.near = "near bytes", .far = "far bytes", .mounted = c.mounted, .isNear = isNear, .isFar = isFar});
    std::string out;

    const auto writes = ConsoleWrites(
        scene, scene.Args(c.mounted, "--on-error-halt"), out);

    EXPECT_EQ(Shape(writes, c.writes), Joined(c.writes)) << out;
  }
}

}  // namespace
