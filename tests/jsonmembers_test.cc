// Reading the string members of a JSON object: the rewrite of numbers that
// comes first, on its own.
#include "jsonmembers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Every whole JSON number outside a string becomes 0 padded with blanks, so
// that the text keeps its length and its shape; anything else stays.
TEST(ZeroNumbers, OnlyWholeNumbersOutsideStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1e400})", R"({"a":0    })"},
      {R"([-2E+999,0.5,12])", R"([0      ,0  ,0 ])"},
      {R"({"n":"1e400","m":-0})", R"({"n":"1e400","m":0 })"},
      {R"({"esc":"\"5","k":7})", R"({"esc":"\"5","k":0})"},
      {R"({"bad":01,"b2":1.,"b3":+1,"b4":.5,"b5":-})", R"({"bad":01,"b2":1.,"b3":+1,"b4":.5,"b5":-})"},
      {"", ""},
      {R"("unterminated 12)", R"("unterminated 12)"},
  };
  for (const auto& [in, want] : cases) {
    std::string text = in;
    ZeroNumbers(text);
    EXPECT_EQ(text, want) << in;
  }
}

}  // namespace
