// Where a harbour file's copies, record and side copies live.
#include "harbourpaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HarbourPaths, JoinedWithASlashAndNeverNormalised) {
  EXPECT_EQ(NearCopyPath("/h/", "my file"), "/h//my file");
  EXPECT_EQ(MountedFarCopyPath("/m", "f"), "/m/f");
  EXPECT_EQ(CryptomenFilePath("/h", ".f"), "/h/..f");
}

// A side name never begins with ".", never passes 254 bytes, and cuts a long
// name at a character boundary, or at the byte limit where none is left
// (once, such a name came out as ".pull-aside", a record's name).
TEST(PullSideName, NeverADotNameNorTooLong) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes of UTF-8
  std::string euros;
  for (int i = 0; i < 90; ++i) euros += euro;
  struct Case {
    std::string name;
    int attempt;
    std::string want;
  };
  const Case cases[] = {
      {"report", 0, "report.pull-aside"},
      {"report", 1, "report.pull-aside.1"},
      {"report", 12, "report.pull-aside.12"},
      {".x", 0, "_.x.pull-aside"},
      {"..", 0, "_...pull-aside"},
      {std::string(250, 'n'), 0, std::string(243, 'n') + ".pull-aside"},
      {std::string(250, 'n'), 3, std::string(241, 'n') + ".pull-aside.3"},
      {std::string(".") + std::string(250, 'n'), 0, std::string("_.") + std::string(241, 'n') + ".pull-aside"},
      // 243 bytes of room: 81 whole characters, not 81 and a third.
      {euros, 0, euros.substr(0, 243) + ".pull-aside"},
      {std::string("a") + euros, 0, std::string("a") + euros.substr(0, 240) + ".pull-aside"},
      // Not UTF-8: continuation bytes from byte 1 on, as legacy encodings give.
      {std::string("a") + std::string(243, '\x80'), 0, std::string("a") + std::string(242, '\x80') + ".pull-aside"},
      {std::string("a") + std::string(250, '\xBF'), 2, std::string("a") + std::string(240, '\xBF') + ".pull-aside.2"},
      {std::string(250, '\x80'), 0, std::string(243, '\x80') + ".pull-aside"},
      {std::string(".") + std::string(250, '\x80'), 0, std::string("_.") + std::string(241, '\x80') + ".pull-aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " #" + std::to_string(c.attempt));
    const std::string got = PullSideName(c.name, c.attempt);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 254u);
    EXPECT_NE(got[0], '.');
  }
}

}  // namespace
