// The listing: which names it keeps, and their order as bytes.
#include "namelist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testutil.h"

namespace {

using testutil::MakeDir;
using testutil::TempDir;
using testutil::WriteFile;

TEST(ListDirectory, KeepsTheNamesWithThePrefixSortedAsBytes) {
  TempDir dir;
  for (const char* name : {"b", ".b", "a", ".a", "...", ".\xc3\xa9", ".Z", "x.y", "..x"}) WriteFile(dir / name, "");
  MakeDir(dir / ".dir");
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"...", "..x", ".Z", ".a", ".b", ".dir", ".\xc3\xa9", "a", "b", "x.y"}},
      {".", {"...", "..x", ".Z", ".a", ".b", ".dir", ".\xc3\xa9"}},
      {"..", {"...", "..x"}},
      {"x", {"x.y"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    Result<NameList> got = ListDirectory(Place(dir.Path()), c.prefix);
    ASSERT_FALSE(got.error()) << got.error().Text();
    std::vector<std::string> names;
    for (std::string_view name : got.value()) names.emplace_back(name);
    EXPECT_EQ(names, c.want) << "prefix \"" << c.prefix << "\"";
  }
}

// The sort decides most comparisons on each name's first eight bytes: names
// that share them, names shorter than eight bytes that begin other names,
// and bytes above 0x7f in those eight must still come out in byte order.
TEST(NameList, SortsAsBytesWhereverTheNamesDiffer) {
  std::mt19937 random(20261216);
  const std::string stems[] = {"", ".", ".photo-0", ".photo-00", "\xc3\xa9t\xc3\xa9", ".\x7f\x80\xff"};
  const char alphabet[] = {'0', '1', 'a', 'A', '.', '-', '\x7f', '\x80', '\xc3', '\xff'};
  std::vector<std::string> names;
  NameList list;
  for (int i = 0; i < 3000; ++i) {
    std::string name = stems[random() % std::size(stems)];
    size_t extra = random() % 12;
    if (name.empty() && extra == 0) extra = 1;
    for (size_t k = 0; k < extra; ++k) name += alphabet[random() % std::size(alphabet)];
    names.push_back(name);
    ASSERT_TRUE(list.Add(name));
  }
  list.Sort();
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  ASSERT_EQ(list.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(list[i], names[i]) << "at " << i;
}

}  // namespace
