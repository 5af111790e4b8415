// Reading the string members of a JSON object: the rewrite of numbers that
// comes first, seen through the read.
#include "jsonmembers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// Every whole JSON number outside a string is read as 0, so that one beyond
// the range of a double is no failure in a member that fills nothing, and
// one in a member that fills a field fails as any number does; strings,
// their escapes included, and runs that are no whole JSON number stay as
// they were, so text that is not JSON stays not JSON.
TEST(ReadStringMembers, OnlyWholeNumbersOutsideStringsAreRewritten) {
  struct Case {
    const char* in;
    bool ok;
    std::string f;  // what the member "f" filled, by the end or the failure
  };
  const Case cases[] = {
      {R"({"a":1e400,"f":"x"})", true, "x"},
      {R"({"a":[-2E+999,0.5,12],"f":"x"})", true, "x"},
      {R"({"f":"1e400","m":-0})", true, "1e400"},
      {R"({"f":"\"5","k":7})", true, "\"5"},
      {R"({"f":1e400})", false, ""},
      {R"({"bad":01,"f":"x"})", false, ""},
      {R"({"b2":1.,"f":"x"})", false, ""},
      {R"({"b3":+1,"f":"x"})", false, ""},
      {R"({"b4":.5,"f":"x"})", false, ""},
      {R"({"b5":-,"f":"x"})", false, ""},
      {"", false, ""},
      {R"("unterminated 12)", false, ""},
  };
  for (const Case& c : cases) {
    std::string f;
    const bool ok = ReadStringMembers(c.in, [&f](std::string_view name) { return name == "f" ? &f : nullptr; });
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(f, c.f) << c.in;
  }
}

}  // namespace
